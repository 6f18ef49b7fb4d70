// The threads that run the routes reading the store.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "log/logger.h"
#include "server/session_internal.h"

namespace vek::server {

LoadPool::LoadPool(int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

void LoadPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void LoadPool::Stop() {
  stopping_ = true;
  for (auto& worker : workers_) worker.request_stop();
  workers_.clear();  // joins
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(jobs_);
  }
}

// Fixed text: the log messages
void LoadPool::work(std::stop_token stop) {
  // Loads yield the processor to the threads that read requests and write answers, so quick
  // routes answer at once however busy the loads keep the machine. Threads a load starts
  // inherit this.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0) {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                        std::min(nice + kLoadNice, 19));
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      log::Error("HTTP load thread recovered from: {}", e.what());
    } catch (...) {
      log::Error("HTTP load thread recovered from an unknown failure");
    }
  }
}

}  // namespace vek::server
