/*
 * Tests the periodic timer class and the thread pool timer functions against a manual clock. Each
 * timer sleeps on that clock in its own thread, so a test first waits for the sleeper, then
 * advances to just short of the due time and finally over it. Callbacks count into a local of the
 * test, which must outlive them.
 */
#include "tsk/threadpool_timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "counter.h"
#include "tsk/clock.h"

using namespace Tessaro;

namespace {

using Calls = Counter;

// Returning true lets the timer go on to its next period.
bool periodic(void* p) {
  static_cast<Calls*>(p)->add();
  return true;
}

void timerCb(void*, void* context, ThreadTimerParam*) { static_cast<Calls*>(context)->add(); }

void waitNoTimerThreads() {
  while (timerThreadsAlive() != 0) usleep(1000);
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { setClock(&clock_); }
  // A timer thread still alive could be using the clock, so all must end before it is removed.
  void TearDown() override {
    waitNoTimerThreads();
    setClock(nullptr);
  }
  ManualClock clock_{1700000000};
};

TEST_F(TimerTest, PeriodicFirstCallOnePeriodAfterStartThenEveryPeriod) {
  // Declared before the timer, so the timer is destroyed first.
  Calls calls;
  TimerThreadPool_t timer(periodic, &calls, 5);
  ASSERT_TRUE(timer.start());
  EXPECT_FALSE(timer.start());
  clock_.waitForSleepers(1);
  clock_.advance(5LL * 1000000000 - 1);
  EXPECT_EQ(calls.get(), 0);
  clock_.advance(1);
  calls.waitCount(1);
  // The thread must be asleep again before the clock moves, or the next period would not be
  // measured from this call.
  clock_.waitForSleepers(1);
  clock_.advanceSeconds(4);
  EXPECT_EQ(calls.get(), 1);
  clock_.advanceSeconds(1);
  calls.waitCount(2);
  clock_.waitForSleepers(1);
  // Stopping wakes the sleeping thread: it ends without another call.
  timer.stop();
  waitNoTimerThreads();
  EXPECT_EQ(calls.get(), 2);
  // It can be started again.
  ASSERT_TRUE(timer.start());
  clock_.waitForSleepers(1);
  clock_.advanceSeconds(5);
  calls.waitCount(3);
}

TEST_F(TimerTest, RelativeDueWithoutPeriodRunsOnce) {
  Calls calls;
  ThreadTimerParam* t = CreateThreadpoolTimer(timerCb, &calls, glbThreadPoolEnv().env);
  // A negative due time is relative, in 100 ns units: 5000000 * 100 ns = 500000000 ns, hence the
  // steps of 499999999 and 1.
  _FILETIME due{-5000000};  // 0.5 s
  SetThreadpoolTimer(t, &due, 0, 0);
  clock_.waitForSleepers(1);
  clock_.advance(499999999);
  EXPECT_EQ(calls.get(), 0);
  clock_.advance(1);
  calls.waitCount(1);
  waitNoTimerThreads();  // one callback only: the thread ends by itself
  // The timer outlives its thread, so its count can be read until the close.
  EXPECT_EQ(t->count.load(), 1u);
  CloseThreadpoolTimer(t);
}

TEST_F(TimerTest, AbsoluteDueInThePastRunsAtOnceAndPeriodKeepsMilliseconds) {
  Calls calls;
  ThreadTimerParam* t = CreateThreadpoolTimer(timerCb, &calls, nullptr);
  // 100-ns units since 1601 of a time one minute before the clock's now.
  const int64_t pastUnits = (1700000000LL - 60) * 10000000 + 116444736000000000LL;
  _FILETIME due{pastUnits};
  // The period is in milliseconds. Rounded to whole seconds, 1500 would miss the call expected at
  // exactly 1500000000 ns.
  SetThreadpoolTimer(t, &due, 1500, 0);
  calls.waitCount(1);
  clock_.waitForSleepers(1);
  clock_.advance(1499999999);
  EXPECT_EQ(calls.get(), 1);
  clock_.advance(1);
  calls.waitCount(2);
  // The timer is still periodic here, so its callbacks are waited out before the close.
  WaitForThreadpoolTimerCallbacks(t, true);
  CloseThreadpoolTimer(t);
}

TEST_F(TimerTest, ClosingAnUnarmedTimerFreesIt) {
  Calls calls;
  ThreadTimerParam* t = CreateThreadpoolTimer(timerCb, &calls, nullptr);
  CloseThreadpoolTimer(t);  // no thread was ever started: freed here (ASan checks the leak)
  EXPECT_EQ(timerThreadsAlive(), 0);
}

}  // namespace
