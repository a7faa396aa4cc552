#include "lib_base/critsec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

// Semaphore time sources that never sleep: they count polls and move a fake clock.
int g_sleeps = 0;
void CountSleep(unsigned int) { ++g_sleeps; }
void PastNow(struct timespec* now) {
  clock_gettime(CLOCK_REALTIME, now);
  now->tv_sec -= 1;
}

struct FakeTime : ::testing::Test {
  void SetUp() override {
    saved = glbSemTiming;
    glbSemTiming = {CountSleep, PastNow};
    g_sleeps = 0;
  }
  void TearDown() override { glbSemTiming = saved; }
  tSemTiming saved;
};

}  // namespace

TEST(tCriticalSection, RecursiveEntryFreedAfterAsManyExits) {
  tCriticalSection cs;
  cs.Enter();
  cs.Enter();
  cs.Exit();
  bool other = true;
  std::thread([&] { other = cs.TryEnter(); }).join();
  EXPECT_FALSE(other);  // still held once
  cs.Exit();
  std::thread([&] {
    other = cs.TryEnter();
    if (other) cs.Exit();
  }).join();
  EXPECT_TRUE(other);
}

TEST_F(FakeTime, PollingWaitsCountTheirTries) {
  tSemaphore sem;
  EXPECT_FALSE(sem.Wait(10));  // tries at 0, 10; gives up at 20
  EXPECT_EQ(g_sleeps, 2);
  g_sleeps = 0;
  tMTSemaphore mt;
  EXPECT_FALSE(mt.Wait(10));  // one try
  EXPECT_EQ(g_sleeps, 1);
  g_sleeps = 0;
  EXPECT_FALSE(mt.Wait(25));  // three tries
  EXPECT_EQ(g_sleeps, 3);
}

TEST_F(FakeTime, SignalsAreTakenOneEach) {
  tSemaphore sem;
  sem.Set();
  sem.Set();
  EXPECT_TRUE(sem.Wait(10));
  EXPECT_TRUE(sem.Wait(500));
  EXPECT_FALSE(sem.Wait(10));
  sem.Set();
  sem.Set();
  sem.Reset();
  EXPECT_FALSE(sem.Wait(10));
}

TEST_F(FakeTime, TimedWaitDropsTheFractionOfASecond) {
  // The clock runs a second late, so a deadline of now + 1 s has passed:
  // 1999 ms waits whole seconds only and times out at once.
  tSemaphore sem;
  EXPECT_FALSE(sem.Wait(1999));
  EXPECT_FALSE(sem.Wait(1500));
  sem.Set();
  EXPECT_TRUE(sem.Wait(1500));
}

TEST(tSemaphore, UnlimitedWaitWakesOnSet) {
  tSemaphore sem;
  std::thread t([&] { sem.Set(); });
  EXPECT_TRUE(sem.Wait(0));
  t.join();
}

TEST_F(FakeTime, DestroyedSemaphoreRefusesAtOnce) {
  tMTSemaphore mt;
  mt.Set();
  mt.destroy();
  EXPECT_FALSE(mt.Wait(0));
  EXPECT_FALSE(mt.Wait(100));
  EXPECT_EQ(g_sleeps, 0);
}

TEST(CS__Lock_t, CountsNestingAndUnlockOfUnheldIsSilent) {
  Tessaro::CS__Lock_t lock;
  lock.init(true);
  lock.lock();
  EXPECT_TRUE(lock.trylock());
  EXPECT_EQ(lock.count(), 2);
  lock.unlock();
  lock.unlock();
  EXPECT_EQ(lock.count(), 0);
#if !defined(__SANITIZE_THREAD__)  // the thread checker rightly objects to the misuse itself
  testing::internal::CaptureStdout();
  lock.unlock();  // not held: EPERM, nothing printed
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lock.count(), 0);
#endif
}
