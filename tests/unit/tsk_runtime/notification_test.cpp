#include "tsk/lin_notification.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "counter.h"
#include "tsk/clock.h"

using namespace Tessaro;

namespace {

// Counts the runs of the notifications that point their data at it.
struct Runs : Counter {
  std::vector<uint16_t> outcomes;  // under m

  static void callback(void* p) {
    Notification* n = static_cast<Notification*>(p);
    Runs* r = static_cast<Runs*>(n->data);
    {
      std::lock_guard<std::mutex> lk(r->m);
      r->outcomes.push_back(n->outcome);
    }
    r->add();
  }
  uint16_t outcome(size_t i) {
    std::lock_guard<std::mutex> lk(m);
    return outcomes.at(i);
  }
};

// Runs one other notification through the watcher and waits for it: events
// that were pending before it have been dispatched by then.
void drainWatcher() {
  Runs r;
  Notification probe(Runs::callback, 9);
  probe.data = &r;
  probe.set(0);
  probe.fire();
  r.waitCount(1);
}

TEST(Notification, FiresOnceAndAgainOnlyWhenArmedAnew) {
  Runs r;
  Notification n(Runs::callback, 1);
  n.data = &r;
  n.set(0);
  n.fire();
  r.waitCount(1);
  EXPECT_EQ(r.outcome(0), Notification::OUTCOME_FIRED);

  n.fire();  // not armed: nothing runs now...
  drainWatcher();
  EXPECT_EQ(r.get(), 1);
  n.set(30);  // ...but the pending fire runs it as soon as it is armed
  r.waitCount(2);
  EXPECT_EQ(r.outcome(1), Notification::OUTCOME_FIRED);
}

TEST(Notification, TimeOutRunsWithOutcomeOne) {
  Runs r;
  Notification n(Runs::callback, 3);
  n.data = &r;
  n.set(1);  // the kernel timer on the real clock
  r.waitCount(1);
  EXPECT_EQ(r.outcome(0), Notification::OUTCOME_TIMEOUT);
}

// The framework's clock is the test's while one of these runs.
class NotificationClock : public ::testing::Test {
 protected:
  void SetUp() override { setClock(&clock_); }
  void TearDown() override { setClock(nullptr); }
  ManualClock clock_{1700000000};
};

TEST_F(NotificationClock, TimeOutComesWhenTheClockReachesIt) {
  Runs r;
  Notification n(Runs::callback, 3);
  n.data = &r;
  n.set(60);
  clock_.advanceSeconds(59);
  drainWatcher();
  EXPECT_EQ(r.get(), 0);
  clock_.advanceSeconds(1);
  r.waitCount(1);
  EXPECT_EQ(r.outcome(0), Notification::OUTCOME_TIMEOUT);
  // Armed again, it times out one full period later, not at once.
  n.set(60);
  clock_.advanceSeconds(30);
  drainWatcher();
  EXPECT_EQ(r.get(), 1);
  clock_.advanceSeconds(30);
  r.waitCount(2);
}

TEST_F(NotificationClock, CancelledNeverRuns) {
  Runs r;
  Notification n(Runs::callback, 2);
  n.data = &r;
  n.set(60);
  n.cancel();
  clock_.advanceSeconds(120);
  n.fire();  // not armed any more
  drainWatcher();
  EXPECT_EQ(r.get(), 0);
}

// ---- timed mode ----

class AsyncEvents : public NotificationClock {};

TEST_F(AsyncEvents, OnlyTheLatestArmingRunsAndCancelDrops) {
  Runs r;
  Notification n(true, Runs::callback, 1, "twice");
  n.data = &r;
  n.set(5);
  clock_.advanceSeconds(1);
  n.set(5);  // the first entry is now stale
  clock_.advanceSeconds(4);
  tsk::util::pollAsyncEvents();  // the stale entry comes due and is dropped
  EXPECT_FALSE(n.asyncFired);
  clock_.advanceSeconds(1);
  tsk::util::pollAsyncEvents();
  r.waitCount(1);
  EXPECT_TRUE(n.asyncFired);

  Runs c;
  Notification cancelled(true, Runs::callback, 1, "cancelled");
  cancelled.data = &c;
  cancelled.set(2);
  cancelled.cancel();
  clock_.advanceSeconds(3);
  tsk::util::pollAsyncEvents();
  // A fire before the due time runs it on its own thread.
  Runs f;
  Notification fired(true, Runs::callback, 1, "fired");
  fired.data = &f;
  fired.set(10);
  fired.fire();
  f.waitCount(1);
  EXPECT_EQ(c.get(), 0);
  EXPECT_EQ(r.get(), 1);
}

TEST_F(AsyncEvents, DestroyedNotificationLeavesAnEmptyEntry) {
  {
    Notification gone(true, Runs::callback, 1, "gone");
    gone.set(1);
  }
  clock_.advanceSeconds(2);
  tsk::util::pollAsyncEvents();  // must not touch the destroyed notification
  SUCCEED();
}

}  // namespace
