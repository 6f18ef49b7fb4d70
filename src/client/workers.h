// Worker threads of one query, whose faults reach the thread that waits for them.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vek::client {

// Starts a thread running the function it is given. Throws std::system_error when the system
// cannot create a thread. The default starts a std::jthread; tests substitute one that fails.
using ThreadStarter = std::function<std::jthread(std::function<void()>)>;

// The threads of one fan-out: each task runs on a thread of its own and the owner waits for all
// of them. An exception that escapes a task is kept and rethrown by Wait on the owner's thread,
// so that a fault inside a worker ends at the caller's fault handling (in the end, the
// measurement cycle's) instead of in std::terminate. Used by the one thread that owns it.
class Workers {
 public:
  // An empty `start` starts plain std::jthreads.
  explicit Workers(ThreadStarter start = {}) : start_(std::move(start)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Joins every thread still running; a fault that Wait did not rethrow is dropped.
  ~Workers() = default;

  // Starts `task` on a new thread. Throws what starting the thread throws; the tasks started
  // before keep running and are joined by Wait or by the destructor.
  void Start(std::function<void()> task);
  // Joins every thread, then rethrows the first exception that escaped a task.
  void Wait();

 private:
  ThreadStarter start_;
  // Shared with the tasks, which write the first fault into it.
  struct Faults {
    std::mutex mu;
    std::exception_ptr first;
  };
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  std::vector<std::jthread> threads_;  // destroyed (joined) first
};

}  // namespace vek::client
