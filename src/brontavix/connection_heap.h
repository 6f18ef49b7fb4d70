// connectionHeap: a node's pool of idle connections, split into sub-heaps with a lock each.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "brontavix/connection.h"
#include "brontavix/error.h"

namespace brontavix {

// A fixed ring of connection slots under one lock. The stored connections occupy the slots after
// `tail` up to and including `head` (modulo the slot count); the newest is at `head`, the oldest
// at `tail + 1`. The heap owns the connections it stores. Every member may be called from any
// thread.
class singleConnectionHeap {
 public:
  explicit singleConnectionHeap(std::uint32_t size);
  singleConnectionHeap(const singleConnectionHeap&) = delete;
  singleConnectionHeap& operator=(const singleConnectionHeap&) = delete;

  // Stores `conn` as the newest connection and takes it (conn becomes null); false, leaving conn
  // with the caller, when the heap is full or has no slots.
  bool Offer(std::unique_ptr<Connection>& conn);
  // Takes the newest connection out, or null when the heap is empty or has no slots.
  std::unique_ptr<Connection> Poll();
  // Closes and drops the oldest connection when it is closed or idle; false when the heap is
  // empty, has no slots, or the oldest connection is connected and not idle.
  bool DropIdleTail();
  // The number of stored connections.
  std::uint32_t Len() const;
  // Closes every stored connection and leaves the heap without slots: every later Offer is
  // refused and every Poll yields nothing.
  void cleanup();

 private:
  mutable std::mutex mutex_;
  std::uint32_t head_ = 0;
  std::uint32_t tail_ = 0;
  std::vector<std::unique_ptr<Connection>> data_;
  std::uint32_t size_;
  bool full_ = false;
};

// The pool of one node: as many sub-heaps as there are processors (at most the capacity), so that
// concurrent callers, who start at different sub-heaps through their hint, rarely share a lock.
// Every member may be called from any thread; each operation locks one sub-heap at a time.
class connectionHeap {
 public:
  // Builds a pool of capacity `maxSize` that idle trimming keeps at `minSize` or more, with
  // min(maxSize, processors) sub-heaps of maxSize / count slots and one more sub-heap for the
  // remainder. `processors` 0 means the machine's processor count. Fails with a PARAMETER_ERROR:
  // "minSize is bigger than maxSize for connection heap", or "Heap size cannot be less than 1"
  // for a capacity below 1.
  static std::expected<std::unique_ptr<connectionHeap>, Error> newConnectionHeap(
      int minSize, int maxSize, unsigned processors = 0);

  // Offers `conn` to the sub-heaps from hint mod n on, wrapping; true (conn taken) at the first
  // that stores it.
  bool Offer(std::unique_ptr<Connection>& conn, std::uint8_t hint);
  // The newest connection of the first sub-heap, from hint mod n on, that has one.
  std::unique_ptr<Connection> Poll(std::uint8_t hint);
  // Closes the oldest idle connections beyond minSize, sub-heap by sub-heap.
  void DropIdle();
  int Cap() const { return maxSize_; }
  // Connections stored in sub-heap `hint` (0 for a sub-heap that does not exist).
  std::uint32_t Len(std::size_t hint) const;
  std::uint32_t LenAll() const;
  // Closes everything and refuses every later Offer.
  void cleanup();

  // Slot counts of the sub-heaps, in order (for tests of the layout).
  std::vector<std::uint32_t> Layout() const { return layout_; }

 private:
  connectionHeap(int minSize, int maxSize, std::vector<std::uint32_t> layout);

  int maxSize_;
  int minSize_;
  std::vector<std::uint32_t> layout_;
  std::vector<std::unique_ptr<singleConnectionHeap>> heaps_;
};

}  // namespace brontavix
