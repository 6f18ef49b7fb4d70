// The table of open connections and the counter behind the server's rate-limited warnings.
#include <algorithm>

#include "log/logger.h"
#include "server/check_pool.h"
#include "server/session_internal.h"

namespace vek::server {

// Admits connections against three limits, on all open ones, on those of one client and on
// unfinished handshakes, and closes older connections to make room. Admit takes a slot under
// mutex_ and returns its id, which Attach, SetIdle, HandshakeDone and Release later use to find
// it. Idle and handshaking slots also stand in lists kept oldest first, whose fronts are the ones
// closed. The open count total_ is handed in as a shared atomic, so it can be changed from outside
// this table. The warnings go through IntervalCounter, which folds bursts into one line.
ConnectionTable::ConnectionTable(const ServerLimits& limits,
                                 std::shared_ptr<std::atomic<std::size_t>> total)
    : max_(limits.maxConnections),
      perClient_(std::min(limits.maxConnections, limits.maxConnectionsPerClient)),
      maxHandshakes_(std::max<std::size_t>(1, limits.maxHandshakes)),
      total_(std::move(total)) {}

// Undoes all that Admit and SetIdle recorded for a slot, and must run under mutex_. The slot is
// erased last because its list positions and client key are read first; the iterator is invalid
// afterwards.
void ConnectionTable::free(std::unordered_map<Id, Slot>::iterator slot) {
  if (slot->second.idle) idle_.erase(slot->second.idlePosition);
  if (slot->second.handshaking) handshaking_.erase(slot->second.handshakePosition);
  auto address = perAddress_.find(slot->second.client);
  if (address != perAddress_.end() && --address->second == 0) perAddress_.erase(address);
  slots_.erase(slot);
  total_->fetch_sub(1);
}

std::optional<ConnectionTable::Id> ConnectionTable::Admit(const std::string& address,
                                                          bool handshake) {
  // IPv6 clients are counted by /64 network, so two addresses in one /64 share a single perClient_
  // allowance.
  const std::string client = AddressKey(address);
  std::shared_ptr<Evictable> evicted;
  std::shared_ptr<Evictable> evictedHandshake;
  Id id = 0;
  {
    std::lock_guard lock(mutex_);
    auto mine = perAddress_.find(client);
    const std::size_t held = mine == perAddress_.end() ? 0 : mine->second;
    // Tested before anything is evicted, so a client at its own limit cannot cost another its idle
    // connection.
    if (held >= perClient_) {
      noteRefusal();
      return std::nullopt;
    }
    if (total_->load() >= max_) {
      // Full: the connection idle the longest makes room, if there is one.
      if (idle_.empty()) {
        noteRefusal();
        return std::nullopt;
      }
      auto oldest = slots_.find(idle_.front());
      // The pointer is empty when no session was attached or it is already gone; the slot is freed
      // all the same.
      evicted = oldest->second.session.lock();
      free(oldest);
    }
    // maxHandshakes_ is at least 1, so the list has a front whenever this holds.
    if (handshake && handshaking_.size() >= maxHandshakes_) {
      auto oldest = slots_.find(handshaking_.front());
      evictedHandshake = oldest->second.session.lock();
      free(oldest);
    }
    // Ids count up and are not handed out again, so a late call with an evicted id finds no slot.
    id = next_++;
    ++perAddress_[client];
    Slot& slot = slots_.emplace(id, Slot{client, {}, false, {}, false, {}}).first->second;
    if (handshake) {
      slot.handshaking = true;
      slot.handshakePosition = handshaking_.insert(handshaking_.end(), id);
    }
    peak_ = std::max(peak_, total_->fetch_add(1) + 1);
  }
  // Evict runs after mutex_ is released, so a session may call back into the table from it.
  if (evicted) {
    evicted->Evict();
    noteEviction();
  }
  if (evictedHandshake) {
    evictedHandshake->Evict();
    noteHandshakeEviction();
  }
  return id;
}

void ConnectionTable::HandshakeDone(Id id) {
  std::lock_guard lock(mutex_);
  auto slot = slots_.find(id);
  if (slot == slots_.end() || !slot->second.handshaking) return;
  slot->second.handshaking = false;
  handshaking_.erase(slot->second.handshakePosition);
}

std::size_t ConnectionTable::Handshaking() const {
  std::lock_guard lock(mutex_);
  return handshaking_.size();
}

std::size_t ConnectionTable::TakePeak() {
  std::lock_guard lock(mutex_);
  // With a peak of 9 and 4 open now, this returns 9 and the next period starts from 4.
  const std::size_t peak = std::max(peak_, total_->load());
  peak_ = total_->load();
  return peak;
}

void ConnectionTable::Attach(Id id, std::weak_ptr<Evictable> session) {
  std::lock_guard lock(mutex_);
  auto slot = slots_.find(id);
  if (slot == slots_.end()) return;
  slot->second.session = std::move(session);
}

void ConnectionTable::SetIdle(Id id, bool idle) {
  std::lock_guard lock(mutex_);
  auto slot = slots_.find(id);
  // Repeating the same state changes nothing, so an idle connection keeps its place in the list
  // and is not inserted twice.
  if (slot == slots_.end() || slot->second.idle == idle) return;
  Slot& s = slot->second;
  s.idle = idle;
  if (idle) {
    s.idlePosition = idle_.insert(idle_.end(), id);
  } else {
    idle_.erase(s.idlePosition);
  }
}

void ConnectionTable::Release(Id id) {
  std::lock_guard lock(mutex_);
  auto slot = slots_.find(id);
  // An evicted slot is already gone here, so total_ drops once per connection.
  if (slot != slots_.end()) free(slot);
}

// Fixed text
void ConnectionTable::noteRefusal() {
  auto refused = refusals_.Count();
  if (!refused) return;
  log::Warn(
      "Connection refused: {} connection(s) refused since the last report; {} are open, at most "
      "{} in all and {} per client address",
      *refused, total_->load(), max_, perClient_);
}

// Fixed text
void ConnectionTable::noteEviction() {
  auto closed = evictions_.Count();
  if (!closed) return;
  log::Warn(
      "All {} connection slots taken: {} idle connection(s) closed to admit new ones since the "
      "last report",
      max_, *closed);
}

// Fixed text
void ConnectionTable::noteHandshakeEviction() {
  auto closed = handshakeEvictions_.Count();
  if (!closed) return;
  log::Warn(
      "{} TLS handshakes in progress: {} unfinished handshake(s) closed to admit new connections "
      "since the last report",
      maxHandshakes_, *closed);
}

// Fixed text: the log messages
void ConnectionTable::HandshakeFailed(const std::string& client, const std::string& reason) {
  auto failed = failedHandshakes_.Count();
  if (!failed) return;
  if (*failed == 1) {
    log::Warn("TLS handshake with {} failed: {}", client, reason);
  } else {
    log::Warn("TLS handshake with {} failed: {} ({} failed handshakes since the last report)",
              client, reason, *failed);
  }
}

std::optional<std::uint64_t> IntervalCounter::Count(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++count_;
  // The first event is reported at once. With a 10 s interval, events at 0, 3, 7 and 12 s return
  // 1, nothing, nothing and 3.
  if (reported_ && now - last_ < interval_) return std::nullopt;
  const std::uint64_t counted = count_;
  count_ = 0;
  last_ = now;
  reported_ = true;
  return counted;
}

}  // namespace vek::server
