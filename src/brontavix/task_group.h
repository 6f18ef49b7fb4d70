// TaskGroup: background threads that one owner starts and joins.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brontavix {

// Background tasks of one owner (a node's pool dials, a cluster's seed validations). Each task
// runs on a std::jthread of its own; finished threads are joined when the next task starts and
// all of them by Wait and the destructor, so no thread outlives the group. An exception that
// escapes a task is caught and handed to the group's error handler (when set), never to
// std::terminate. Every member may be called from any thread; a Wait from inside one of the
// group's tasks (its owner released by the task) lets that task's own thread go instead of
// joining it.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Called with a description of an exception that escaped a task.
  void SetErrorHandler(std::function<void(const std::string&)> handler);
  // Starts `task` on a new thread; the stop token is requested by RequestStop.
  void Spawn(std::function<void(std::stop_token)> task);
  // Asks every running task to stop (through its stop token).
  void RequestStop();
  // Joins every task started so far.
  void Wait();
  // Number of threads not yet joined.
  std::size_t Size() const;

 private:
  struct Task {
    std::jthread thread;
    // Shared with the thread, which may outlive the record when it released the group's owner.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void reapLocked();

  mutable std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
  std::function<void(const std::string&)> onError_;
  std::stop_source stop_;
};

// Runs every function of `tasks` on a thread of its own and waits for all of them. The first
// exception thrown by a task is rethrown in the calling thread after all have ended.
void RunParallel(std::vector<std::function<void()>> tasks);

// A text for the exception currently being handled (inside a catch block).
std::string CurrentExceptionText();

}  // namespace brontavix
