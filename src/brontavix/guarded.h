// Guarded: a published value behind a reader/writer lock, read as a snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace brontavix {

// Holds one immutable value of T. Readers take the current value as a shared snapshot and never
// see it change; writers replace it as a whole. Every member may be called from any thread.
template <class T>
class Guarded {
 public:
  Guarded() : value_(std::make_shared<const T>()) {}
  explicit Guarded(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The current value (never null).
  std::shared_ptr<const T> Get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  // Publishes `value` in place of the current one.
  void Set(T value) { Set(std::make_shared<const T>(std::move(value))); }
  void Set(std::shared_ptr<const T> value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace brontavix
