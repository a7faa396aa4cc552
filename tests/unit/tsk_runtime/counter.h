// A call counter that tests wait on without a time limit.
#pragma once

#include <condition_variable>
#include <mutex>

struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;

  void add() {
    std::lock_guard<std::mutex> lk(m);
    ++count;
    cv.notify_all();
  }
  void waitCount(int n) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return count >= n; });
  }
  int get() {
    std::lock_guard<std::mutex> lk(m);
    return count;
  }
};
