// The tests' one NodeLink: it names itself as it is told and counts what connections report to
// their node.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brontavix/login_command.h"
#include "brontavix/node_link.h"

namespace brontavix::testing_util {

class FakeNode : public NodeLink {
 public:
  FakeNode() = default;
  explicit FakeNode(std::string text) : text_(std::move(text)) {}
  std::string String() const override { return text_; }
  // The counters are atomic, so connections on several threads can report without taking mu.
  void AddConnectionFailed() override { ++connectionsFailed; }
  void AddSocketError() override { ++socketErrors; }
  void ConnectionClosed() override { ++connectionsClosed; }
  void SetSessionInfo(std::shared_ptr<const SessionInfo> s) override {
    // Guards the vector, since push_back may move its storage while another thread reads.
    std::lock_guard lock(mu);
    sessions.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can walk it while new sessions arrive.
  std::vector<std::shared_ptr<const SessionInfo>> Sessions() {
    std::lock_guard lock(mu);
    return sessions;
  }

  std::atomic<int> connectionsFailed{0};
  std::atomic<int> socketErrors{0};
  std::atomic<int> connectionsClosed{0};
  std::mutex mu;
  // Guarded by mu. It is public, so code that reads it directly must hold the lock itself.
  std::vector<std::shared_ptr<const SessionInfo>> sessions;

 private:
  std::string text_ = "FAKE 127.0.0.1:0";
};

}  // namespace brontavix::testing_util
