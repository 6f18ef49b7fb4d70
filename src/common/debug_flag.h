// The debug-logging switch: off in shipped builds; set with -DDebugFlag=ON for development.
#pragma once

#include "vek/build_settings.h"

namespace vek::common {

inline constexpr bool DebugFlag = build::kDebugFlag;

}  // namespace vek::common
