// A few threads for work that blocks (history reads), so that it never runs on the event loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace roavik {

class workPool {
 public:
  explicit workPool(int threads);
  /** Runs what is queued, then joins the threads. */
  ~workPool();
  workPool(const workPool&) = delete;
  workPool& operator=(const workPool&) = delete;

  /** Queues job for the next free thread; callers bound what they queue. */
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace roavik
