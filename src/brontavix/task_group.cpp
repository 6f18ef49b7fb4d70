#include "brontavix/task_group.h"

#include <stdexcept>
#include <string>

namespace brontavix {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Fixed text
    return "unknown exception";
  }
}

void TaskGroup::SetErrorHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mu_);
  onError_ = std::move(handler);
}

void TaskGroup::reapLocked() {
  tasks_.remove_if([](const std::unique_ptr<Task>& t) { return t->done->load(); });
}

void TaskGroup::Spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mu_);
  reapLocked();
  auto t = std::make_unique<Task>();
  std::stop_token token = stop_.get_token();
  auto onError = onError_;
  t->thread = std::jthread([done = t->done, token, onError, fn = std::move(task)] {
    try {
      fn(token);
    } catch (...) {
      if (onError) onError(CurrentExceptionText());
    }
    done->store(true);
  });
  tasks_.push_back(std::move(t));
}

void TaskGroup::RequestStop() { stop_.request_stop(); }

void TaskGroup::Wait() {
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // When the group's owner is released by one of its own tasks (the task held the last reference),
  // that task cannot join itself; it is at its end, so it is let go instead.
  for (auto& t : tasks) {
    if (t->thread.get_id() == std::this_thread::get_id()) t->thread.detach();
  }
  tasks.clear();  // joins the others
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void RunParallel(std::vector<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  std::mutex mu;
  std::exception_ptr first;
  {
    std::vector<std::jthread> threads;
    threads.reserve(tasks.size());
    for (auto& task : tasks) {
      threads.emplace_back([&mu, &first, fn = std::move(task)] {
        try {
          fn();
        } catch (...) {
          std::lock_guard lock(mu);
          if (!first) first = std::current_exception();
        }
      });
    }
  }  // joins
  if (first) std::rethrow_exception(first);
}

}  // namespace brontavix
