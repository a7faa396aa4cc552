// A tThread for tests: runs a given body, can be gated, and reports its
// destruction so that self-deleting threads can be waited for.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "lib_base/threadlist.h"
#include "lib_base/threads.h"

// One-shot signal between threads (no time-outs: tests wait for events).
class TestEvent {
 public:
  void Set() {
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> g(m_);
    return set_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

class TestThread : public tThread {
 public:
  TestThread(tThreadList* list, unsigned char freeThread, std::function<void(TestThread&)> body,
             eThreadType type = ttThread, uint64_t stack = 0)
      : tThread(list, freeThread, 0, stack), body_(std::move(body)), type_(type) {}
  ~TestThread() override {
    if (destroyed != nullptr) destroyed->Set();
  }

  eThreadType Type() override { return type_; }
  void Execute() override {
    if (body_) body_(*this);
  }
  const char* clName() override { return "TestThread"; }
  unsigned char isMonitorEnabled() override { return 0; }
  void SendUserMsg(tString&) override {}
  void ClearUserMsgList() override { ++cleared; }
  void DoAppKill() override {}
  void DoKill() override {}
  tString ComputerName() override { return tString(computer); }
  tString UserName() override { return tString(); }

  // Loops until Terminate is called (through the base flag, not a virtual
  // call, so that a deleting creator does not race with it).
  void RunUntilTerminated() {
    while (!bTerminated.load()) Sleep(1);
  }

  TestEvent* destroyed = nullptr;
  const char* computer = "";
  int cleared = 0;

 private:
  std::function<void(TestThread&)> body_;
  eThreadType type_;
};

// A list whose clear (also run by its destructor) pauses 1 ms between walks.
class QuickList : public tThreadList {
 public:
  QuickList() { SetClearPause(1); }
};
