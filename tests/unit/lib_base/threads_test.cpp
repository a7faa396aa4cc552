#include "lib_base/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "lib_base/critsec.h"
#include "lib_base/msassert.h"
#include "lib_base/threadlist.h"
#include "test_thread.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(Thread, ConstructorNeedsAListAndSizesTheStack) {
  try {
    TestThread t(nullptr, 0, nullptr);
    FAIL() << "no assertion";
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->File(), "remote/common/lib_base/threads");
    EXPECT_EQ(e->Line(), 1500u);
    delete e;
  }
  QuickList list;
  struct Case {
    uint64_t unit;
    uint64_t expected;
  } cases[] = {{0, 0x600000}, {0x800000, 48ull << 20}, {0x10000, 6 * 0x10000}};
  for (const Case& c : cases) {
    TestThread t(&list, 0, nullptr, ttThread, c.unit);
    EXPECT_EQ(t.nStackSize, c.expected) << c.unit;
    EXPECT_EQ(t.eResume.load(), -1);
    EXPECT_EQ(t.nThreadId.load(), 0u);
  }
}

TEST(Thread, RunsOnItsOwnStackLinkedInTheList) {
  QuickList list;
  std::atomic<unsigned int> seenId{0};
  std::atomic<size_t> stackSize{0};
  std::atomic<bool> foundInList{false};
  TestThread t(
      &list, 0,
      [&](TestThread& self) {
        seenId = msGetThreadId();
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          size_t size = 0;
          pthread_attr_getstacksize(&attr, &size);
          stackSize = size;
          pthread_attr_destroy(&attr);
        }
        foundInList = list.FindThread(msGetThreadId()) == &self;
      },
      ttThread, 0x800000);
  unsigned int id = 0, handle = 0;
  ASSERT_EQ(t.Resume(rtDone, id, handle), 1);
  // rtDone returns after Execute ended and ThreadDone ran.
  EXPECT_EQ(id, seenId.load());
  EXPECT_NE(handle, 0u);
  EXPECT_GE(stackSize.load(), size_t(48) << 20);
  EXPECT_TRUE(foundInList.load());
  EXPECT_EQ(t.bTerminated.load(), 1);
  EXPECT_EQ(t.bLinked.load(), 0);
  EXPECT_EQ(list.ThreadCount(), 0u);
}

TEST(Thread, ResumeOnRunningThreadCreatesNothing) {
  QuickList list;
  std::atomic<int> runs{0};
  TestThread t(&list, 0, [&](TestThread& self) {
    ++runs;
    self.RunUntilTerminated();
  });
  unsigned int id = 0;
  ASSERT_EQ(t.Resume(rtStarted, id), 1);
  EXPECT_EQ(t.bStarted.load(), 1);  // rtStarted waited for DoExecute
  unsigned int again = 0;
  EXPECT_EQ(t.Resume(rtCreated, again), 1);
  EXPECT_EQ(again, t.nThreadId.load());
  EXPECT_EQ(again, id);
  t.Terminate(0);
  while (t.bThreadRunning.load()) Sleep(1);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Thread, SelfDeletingThreadDeletesItselfAfterThreadDone) {
  QuickList list;
  TestEvent destroyed;
  std::atomic<bool> ran{false};
  auto* t = new TestThread(&list, 1, [&](TestThread&) { ran = true; });
  t->destroyed = &destroyed;
  unsigned int id = 0;
  ASSERT_EQ(t->Resume(rtCreated, id), 1);
  destroyed.Wait();  // the thread deletes itself; nobody else may
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(list.ThreadCount(), 0u);
}

TEST(Thread, TerminateKeepsAForceOnceGiven) {
  QuickList list;
  struct Case {
    unsigned char first, second, expected;
  } cases[] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1}};
  for (const Case& c : cases) {
    TestThread t(&list, 0, nullptr);
    t.Terminate(c.first);
    t.Terminate(c.second);
    EXPECT_EQ(t.Terminated(), 1);
    EXPECT_EQ(t.bForceTerminate.load(), c.expected) << int(c.first) << int(c.second);
  }
}

TEST(Thread, ExceptionLeavingExecuteEndsOnlyTheRun) {
  QuickList list;
  std::function<void(TestThread&)> bodies[] = {
      [](TestThread&) { DoAssert("x", 1, "boom", 0); },  // deleted by the catch site
      [](TestThread&) { throw std::runtime_error("boom"); },
  };
  for (auto& body : bodies) {
    TestThread t(&list, 0, body);
    unsigned int id = 0;
    ASSERT_EQ(t.Resume(rtDone, id), 1);
    EXPECT_EQ(t.bTerminated.load(), 1);
    EXPECT_EQ(t.bRegistered.load(), 0);
  }
}

std::atomic<unsigned int> g_exitedThread{0};
std::atomic<unsigned int> g_creatorThread{0};

TEST(Thread, DeletingARunningOwnedThreadWaitsForItsEnd) {
  // The creator's delete destroys the derived part before the base waits;
  // the thread's last virtual calls then race with that by design, which
  // ThreadSanitizer reports. The waiting itself is what is checked here.
  if (kThreadSanitizer) GTEST_SKIP() << "destruction order race by design";
  QuickList list;
  TestEvent running;
  auto* t = new TestThread(&list, 0, [&running](TestThread& self) {
    // Only the base part may be touched once the creator starts deleting.
    tThread& base = self;
    running.Set();
    while (!base.bTerminated.load()) Sleep(1);
  });
  unsigned int id = 0;
  ASSERT_EQ(t->Resume(rtStarted, id), 1);
  running.Wait();
  g_exitedThread = 0;
  g_creatorThread = msGetThreadId();
  // The creator's delete may run ThreadDone too; only the thread's own counts.
  tThread::pGlbThreadExitFn = [](unsigned int tid) {
    if (tid != g_creatorThread.load()) g_exitedThread = tid;
  };
  const unsigned int threadId = t->nThreadId.load();
  t->Terminate(0);
  delete t;  // returns only once the thread's own ThreadDone has run
  tThread::pGlbThreadExitFn = nullptr;
  EXPECT_EQ(g_exitedThread.load(), threadId);
}

// Resume's start and end waits rely on a failed wait not counting as a
// signal taken.
TEST(SemaphoreWait, FailureIsNotASignal) {
  tSemTiming saved = glbSemTiming;
  glbSemTiming.realtimeNow = [](struct timespec* now) {
    now->tv_sec = 0;
    now->tv_nsec = 2000000000L;  // not a valid deadline: the wait fails at once
  };
  tSemaphore sem;
  EXPECT_FALSE(sem.Wait(1000));
  glbSemTiming = saved;
  sem.Set();
  EXPECT_TRUE(sem.Wait(1000));
}

}  // namespace
