// The process-wide pool of connection scratch buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace brontavix {

inline constexpr std::size_t DefaultBufferSize = 65536;
inline constexpr std::size_t MaxBufferSize = 125829120;  // 120 MiB

// A thread-safe pool of byte buffers. Get hands out a pooled buffer or a new one of
// DefaultBufferSize bytes; Put takes a buffer back when its length is within
// [DefaultBufferSize, MaxBufferSize] and drops any other. At most `maxPooled` buffers are kept;
// further ones are freed. Every member may be called from any thread.
class BufferPool {
 public:
  explicit BufferPool(std::size_t maxPooled = 64) : maxPooled_(maxPooled) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The pool shared by all connections.
  static BufferPool& Default();

  std::vector<std::uint8_t> Get();
  // Returns true when the buffer was kept.
  bool Put(std::vector<std::uint8_t>&& buffer);
  std::size_t Pooled() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::size_t maxPooled_;
};

}  // namespace brontavix
