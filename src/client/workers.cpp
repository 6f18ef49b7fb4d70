/*
 * Start wraps each task so that its exception lands in a locked slot, which Wait empties and
 * rethrows once all threads are joined.
 */
#include "client/workers.h"

#include <utility>

namespace vek::client {

void Workers::Start(std::function<void()> task) {
  std::function<void()> guarded = [faults = faults_, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      std::lock_guard lock(faults->mu);
      if (!faults->first) faults->first = std::current_exception();
    }
  };
  threads_.reserve(threads_.size() + 1);  // so that a thread once started is always kept
  threads_.push_back(start_ ? start_(std::move(guarded)) : std::jthread(std::move(guarded)));
}

void Workers::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // With the list and the slot both emptied, Start can be used again for another round.
  threads_.clear();
  std::exception_ptr first;
  {
    std::lock_guard lock(faults_->mu);
    first = std::exchange(faults_->first, nullptr);
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace vek::client
