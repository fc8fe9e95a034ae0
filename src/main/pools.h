#pragma once
// The two pools behind asynchronous commands: a fixed set of runtime workers
// for handlers, and a growable pool for blocking bodies so that file work,
// child processes and HTTP never hold a worker.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vrn {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();  // finishes queued work, then joins
  void post(std::function<void()> job);

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 512, int idle_seconds = 10);
  ~BlockingPool();  // finishes queued work, then waits for every thread
  void post(std::function<void()> job);
  size_t threads() const;

 private:
  void loop();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  size_t max_;
  int idle_seconds_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace vrn
