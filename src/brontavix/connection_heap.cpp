/*
 * Keeps idle connections in several small rings, each under its own mutex, and hands them back
 * newest first within a ring. A caller's hint picks the ring to try first, and the search moves on
 * to the others when that one is full or empty. Trimming works from the opposite end, so the
 * connections stored longest go first. Connections are closed after the ring's lock is released,
 * and cleanup leaves each ring in a state that refuses further offers.
 */
#include "brontavix/connection_heap.h"

#include <algorithm>
#include <thread>

namespace brontavix {

singleConnectionHeap::singleConnectionHeap(std::uint32_t size) : data_(size), size_(size) {}

bool singleConnectionHeap::Offer(std::unique_ptr<Connection>& conn) {
  std::lock_guard lock(mutex_);
  // head_ equals tail_ both in an empty and in a full ring, so full_ tells the two apart. With 3
  // slots, offers fill slots 1, 2 and 0; the third brings head_ back to tail_ and sets full_.
  if (full_ || size_ == 0) return false;
  head_ = (head_ + 1) % size_;
  full_ = head_ == tail_;
  data_[head_] = std::move(conn);
  return true;
}

std::unique_ptr<Connection> singleConnectionHeap::Poll() {
  std::lock_guard lock(mutex_);
  if (size_ == 0 || (head_ == tail_ && !full_)) return nullptr;
  std::unique_ptr<Connection> conn = std::move(data_[head_]);
  full_ = false;
  head_ = head_ == 0 ? size_ - 1 : head_ - 1;
  return conn;
}

bool singleConnectionHeap::DropIdleTail() {
  std::unique_ptr<Connection> dropped;
  {
    std::lock_guard lock(mutex_);
    if (size_ == 0 || (head_ == tail_ && !full_)) return false;
    const std::uint32_t oldest = (tail_ + 1) % size_;
    Connection* conn = data_[oldest].get();
    // A closed connection goes whatever its idle time; a live one that is not idle ends the
    // trimming of this ring.
    if (conn != nullptr && conn->IsConnected() && !conn->isIdle()) return false;
    tail_ = oldest;
    dropped = std::move(data_[oldest]);
    full_ = false;
  }
  // Closed outside the lock: closing may log and moves the node's counters.
  if (dropped) dropped->Close();
  return true;
}

std::uint32_t singleConnectionHeap::Len() const {
  std::lock_guard lock(mutex_);
  if (full_) return size_;
  if (head_ >= tail_) return head_ - tail_;
  // head_ has wrapped: with 3 slots, tail_ 2 and head_ 1, slots 0 and 1 are in use and 1 + 3 - 2
  // gives 2.
  return head_ + size_ - tail_;
}

void singleConnectionHeap::cleanup() {
  std::vector<std::unique_ptr<Connection>> stored;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : data_) {
      if (c) stored.push_back(std::move(c));
    }
    data_.clear();
    size_ = 0;
    // Full with zero slots makes Offer refuse, Poll return null and Len report 0, so a connection
    // offered late stays with its caller.
    full_ = true;
    head_ = tail_ = 0;
  }
  for (auto& c : stored) c->Close();
}

connectionHeap::connectionHeap(int minSize, int maxSize, std::vector<std::uint32_t> layout)
    : maxSize_(maxSize), minSize_(minSize), layout_(std::move(layout)) {
  heaps_.reserve(layout_.size());
  for (std::uint32_t slots : layout_) {
    heaps_.push_back(std::make_unique<singleConnectionHeap>(slots));
  }
}

std::expected<std::unique_ptr<connectionHeap>, Error> connectionHeap::newConnectionHeap(
    int minSize, int maxSize, unsigned processors) {
  if (maxSize < minSize) {
    // Fixed text
    return std::unexpected(newError(ResultCode::PARAMETER_ERROR,
                                    "minSize is bigger than maxSize for connection heap"));
  }
  if (maxSize < 1) {
    // Fixed text
    return std::unexpected(
        newError(ResultCode::PARAMETER_ERROR, "Heap size cannot be less than 1"));
  }
  // hardware_concurrency may return 0 when the count is unknown; the minimum of 1 keeps the
  // division below valid.
  if (processors == 0) processors = std::max(1u, std::thread::hardware_concurrency());
  const int count = std::min(maxSize, static_cast<int>(processors));
  const int perHeap = maxSize / count;
  if (perHeap < 1) {
    // Fixed text
    return std::unexpected(
        newError(ResultCode::PARAMETER_ERROR, "Heap size cannot be less than 1"));
  }
  std::vector<std::uint32_t> layout(static_cast<std::size_t>(count),
                                    static_cast<std::uint32_t>(perHeap));
  // Capacity 11 with 4 processors gives four rings of 2 and a fifth of 3, so the slots add up to
  // maxSize.
  if (const int rest = maxSize - count * perHeap; rest > 0) {
    layout.push_back(static_cast<std::uint32_t>(rest));
  }
  return std::unique_ptr<connectionHeap>(new connectionHeap(minSize, maxSize, std::move(layout)));
}

bool connectionHeap::Offer(std::unique_ptr<Connection>& conn, std::uint8_t hint) {
  const std::size_t n = heaps_.size();
  const std::size_t start = hint % n;
  for (std::size_t i = 0; i < n; ++i) {
    // A refused offer leaves conn untouched, so the next ring can be tried with it.
    if (heaps_[(start + i) % n]->Offer(conn)) return true;
  }
  return false;
}

std::unique_ptr<Connection> connectionHeap::Poll(std::uint8_t hint) {
  const std::size_t n = heaps_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (auto conn = heaps_[(hint + i) % n]->Poll()) return conn;
  }
  return nullptr;
}

void connectionHeap::DropIdle() {
  // The signed type lets the result go negative: 2 stored with minSize_ 5 gives -3 and nothing is
  // dropped, where unsigned subtraction would wrap to a huge excess.
  std::int64_t excess = static_cast<std::int64_t>(LenAll()) - minSize_;
  if (excess <= 0) return;
  for (auto& heap : heaps_) {
    while (excess > 0 && heap->DropIdleTail()) --excess;
    if (excess == 0) return;
  }
}

std::uint32_t connectionHeap::Len(std::size_t hint) const {
  return hint < heaps_.size() ? heaps_[hint]->Len() : 0;
}

std::uint32_t connectionHeap::LenAll() const {
  std::uint32_t total = 0;
  for (const auto& heap : heaps_) total += heap->Len();
  return total;
}

void connectionHeap::cleanup() {
  for (auto& heap : heaps_) heap->cleanup();
}

}  // namespace brontavix
