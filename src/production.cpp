// The PRODUCTION build setting, compiled into the executable that links this file.
#include "vek/build_settings.h"

#ifndef VEK_PRODUCTION
#error "VEK_PRODUCTION must be defined"
#endif

namespace vek::build {

std::string_view Production() { return VEK_PRODUCTION; }

}  // namespace vek::build
