// InfoPolicy: the settings of one info request.
#pragma once

#include <chrono>

namespace brontavix {

// Settings of one info request. A plain value.
struct InfoPolicy {
  // Timeout of the whole request; 0 or less means kDefaultInfoTimeout.
  std::chrono::nanoseconds Timeout{0};
  // Timeout, with the default applied.
  std::chrono::nanoseconds EffectiveTimeout() const;
};

inline constexpr std::chrono::nanoseconds kDefaultInfoTimeout = std::chrono::seconds(2);

// A policy with a 2-second timeout.
InfoPolicy NewInfoPolicy();

}  // namespace brontavix
