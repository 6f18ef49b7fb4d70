// Counts events a client can cause at will (a refused connection, a failed handshake, a wrong
// password) so that they are logged at most once per interval, with the count, however fast
// they come.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vek::server {

class IntervalCounter {
 public:
  explicit IntervalCounter(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Counts one event. When a report is due (the first event, then at most one per interval),
  // returns the events counted since the last report, this one included; otherwise nothing.
  std::optional<std::uint64_t> Count(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::duration interval_;
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_;
  bool reported_ = false;
};

}  // namespace vek::server
