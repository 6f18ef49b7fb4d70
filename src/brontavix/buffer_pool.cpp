/*
 * Keeps returned byte buffers on a mutex-guarded stack, last in, first out, for reuse.
 */
#include "brontavix/buffer_pool.h"

namespace brontavix {

BufferPool& BufferPool::Default() {
  static BufferPool pool;
  return pool;
}

std::vector<std::uint8_t> BufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      // A reused buffer comes back with its old length and contents.
      std::vector<std::uint8_t> b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::vector<std::uint8_t>(DefaultBufferSize);
}

bool BufferPool::Put(std::vector<std::uint8_t>&& buffer) {
  if (buffer.size() < DefaultBufferSize || buffer.size() > MaxBufferSize) return false;
  std::lock_guard lock(mu_);
  // On false the buffer has not been moved from and stays with the caller.
  if (free_.size() >= maxPooled_) return false;
  free_.push_back(std::move(buffer));
  return true;
}

std::size_t BufferPool::Pooled() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace brontavix
