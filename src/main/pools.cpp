/*
 * Runs posted jobs in queue order, from one deque per pool guarded by that pool's mutex, which is
 * released while a job runs so that a job may post another. One pool starts its threads in the
 * constructor and joins them at the end; the other starts a detached thread from post and counts
 * it in live_, since it keeps no handle to join. In both, stop_ ends a loop only once the queue is
 * empty.
 */
#include "main/pools.h"

#include <chrono>

#include "main/fatal.h"

namespace vrn {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads < 1) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

BlockingPool::BlockingPool(size_t max_threads, int idle_seconds)
    : max_(max_threads ? max_threads : 1), idle_seconds_(idle_seconds) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(mu_);
  stop_ = true;
  cv_.notify_all();
  done_cv_.wait(lk, [&] { return live_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(job));
  // A notified thread stays counted in idle_ until it wakes, so the whole queue is weighed against
  // it: with one idle and two jobs queued, 1 >= 2 fails and another thread starts.
  if (idle_ >= queue_.size() || live_ >= max_) {
    cv_.notify_one();
    return;
  }
  ++live_;
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::system_error&) {
    --live_;
    // With no thread left to take it, the job would never deliver its result.
    if (live_ == 0) fatal("tarefa interrompida");
  }
}

size_t BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

void BlockingPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stop_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, std::chrono::seconds(idle_seconds_),
                               [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;  // idle too long: let the pool shrink
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
  --live_;
  if (live_ == 0) done_cv_.notify_all();
}

}  // namespace vrn
