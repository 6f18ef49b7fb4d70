/*
 * Resolves the timeout of an info request, replacing zero or negative values by the default.
 */
#include "brontavix/info_policy.h"

namespace brontavix {

std::chrono::nanoseconds InfoPolicy::EffectiveTimeout() const {
  return Timeout.count() > 0 ? Timeout : kDefaultInfoTimeout;
}

InfoPolicy NewInfoPolicy() { return InfoPolicy{kDefaultInfoTimeout}; }

}  // namespace brontavix
