/*
 * Tests the life of sessions and the manager that finds, reuses, sweeps and closes them. Tests
 * hand heap sessions to the manager, move a manual clock forward and sweep, either by a direct
 * call or through the manager's timer thread. Sessions the manager deletes leave dangling
 * pointers, so ids are copied before a sweep or close and looked up afterwards. The clock is
 * shared with the timer threads, which must have ended before it is taken away.
 */
#include "tsk/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include <thread>

#include "counter.h"
#include "tsk/clock.h"
#include "tsk/threadpool_timer.h"

using namespace Tessaro;

namespace {

class TestSession : public Session_t {
 public:
  explicit TestSession(const char* kind = "OrvelleHTML", uint64_t contextId = 7)
      : Session_t(nullptr, contextId, kind, 180) {}
  void run() override {}
  // Stands in for someone working on the session; a sweep passes over the session while this is
  // true.
  bool held() const override { return holder; }
  bool holder = false;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { setClock(&clock_); }
  // The order matters: stop ends the sweeping, the wait lets the last timer thread leave, and only
  // then is the clock removed that such a thread may be sleeping on.
  void TearDown() override {
    mgr_.stop();
    while (timerThreadsAlive() != 0) usleep(1000);
    setClock(nullptr);
  }
  // A session that became idle `idleFor` seconds before the sweep time.
  TestSession* addIdle(const char* kind = "OrvelleHTML") {
    // The manager takes over the session, so no test deletes it.
    TestSession* s = new TestSession(kind);
    mgr_.AddSession(s);
    s->setIdle();
    return s;
  }

  // Declared before the manager, so it is destroyed after it.
  ManualClock clock_{1700000000};
  Session_Manager_t mgr_;
};

TEST_F(SessionTest, IdsCountDownAndShowAsUpperHex) {
  TestSession a, b;
  EXPECT_EQ(a.getId() - 1, b.getId());
  char hex[24];
  snprintf(hex, sizeof hex, "%" PRIX64, a.getId());
  EXPECT_STREQ(a.getIdText(), hex);
  EXPECT_EQ(strlen(a.getIdText()), 16u);  // from the complement of a present-day time
  EXPECT_EQ(a.status(), Session_t::IN_USE);
  EXPECT_EQ(a.idleTimeInSecs(), 0u);
}

// This session lives on the stack and is never added to the manager, so closing it changes only
// its status and frees nothing.
TEST_F(SessionTest, TakingAndClosingFollowTheStatus) {
  TestSession s;
  EXPECT_FALSE(s.getToUse(9));  // in use
  EXPECT_FALSE(s.close(false));
  // Force closes a session even while it is in use.
  EXPECT_TRUE(s.close(true));
  s.setIdle();
  // Going idle drops the tie to the context, leaving id 0.
  EXPECT_EQ(s.getContextId(), 0u);
  EXPECT_TRUE(s.getToUse(9));
  EXPECT_EQ(s.getContextId(), 9u);
  s.setIdle();
  EXPECT_TRUE(s.close(false));  // an idle session is taken by its close
  EXPECT_EQ(s.status(), Session_t::IN_USE);
}

TEST_F(SessionTest, SweepCollectsOnlySessionsIdlePastTheTimeout) {
  mgr_.setSessionTimeoutInSec(180);
  // The limit is exclusive. With a timeout of 180, this session is idle for 1 + 180 = 181 seconds
  // and goes, while the one added a second later reaches exactly 180 and stays.
  TestSession* over = addIdle();  // idle 181 s at the sweep
  clock_.advanceSeconds(1);
  TestSession* exact = addIdle();  // idle 180 s at the sweep
  TestSession* busy = new TestSession();
  mgr_.AddSession(busy);
  TestSession* removed = new TestSession();  // in use, but asked to go
  mgr_.AddSession(removed);
  removed->removeRequested = true;
  // Two of these sessions are deleted by the sweep, so their ids must be read now.
  const uint64_t overId = over->getId(), exactId = exact->getId(), busyId = busy->getId(), removedId = removed->getId();
  clock_.advanceSeconds(180);
  EXPECT_EQ(exact->idleTimeInSecs(), 180u);
  mgr_.doGarbage();
  EXPECT_EQ(mgr_.findSession(overId), nullptr);
  EXPECT_EQ(mgr_.findSession(removedId), nullptr);
  EXPECT_NE(mgr_.findSession(exactId), nullptr);
  EXPECT_NE(mgr_.findSession(busyId), nullptr);
  EXPECT_EQ(mgr_.sessionsCollected(), 2);
  EXPECT_EQ(exact->status(), Session_t::IDLE);  // left alone, still takeable
}

TEST_F(SessionTest, ZeroTimeoutCollectsOnlyRemovalRequests) {
  // A timeout of 0 turns off collection by idle time, so even 100000 idle seconds do not matter;
  // only the removal request counts.
  mgr_.setSessionTimeoutInSec(0);
  TestSession* idle = addIdle();
  TestSession* removed = addIdle();
  removed->removeRequested = true;
  const uint64_t idleId = idle->getId(), removedId = removed->getId();
  clock_.advanceSeconds(100000);
  mgr_.doGarbage();
  EXPECT_NE(mgr_.findSession(idleId), nullptr);
  EXPECT_EQ(mgr_.findSession(removedId), nullptr);
}

TEST_F(SessionTest, AHeldSessionIsNotDeletedUntilLetGo) {
  // Someone acts on it outside the map lock (the module's stop, a check):
  // neither its removal request nor its idle time deletes it under them.
  TestSession* asked = addIdle();
  asked->removeRequested = true;
  asked->holder = true;
  TestSession* idle = addIdle();
  idle->holder = true;
  const uint64_t askedId = asked->getId(), idleId = idle->getId();
  clock_.advanceSeconds(100000);
  mgr_.doGarbage();
  EXPECT_NE(mgr_.findSession(askedId), nullptr);
  EXPECT_NE(mgr_.findSession(idleId), nullptr);
  // Only this hold is lifted, so the next sweep takes this session and still leaves the other.
  asked->holder = false;
  mgr_.doGarbage();
  EXPECT_EQ(mgr_.findSession(askedId), nullptr);
  EXPECT_NE(mgr_.findSession(idleId), nullptr);
}

TEST_F(SessionTest, CloseRecyclesExpeditedSessionsAndSweepTrimsReadyList) {
  // Closed sessions of this kind go to a ready list for reuse instead of being deleted. The 1 is
  // how many a sweep leaves there, not a limit on closing: two are ready further down until
  // doGarbage runs.
  mgr_.setExpeditiousSessionParameters("OrvelleHTML", 1);
  EXPECT_FALSE(mgr_.CloseSession(12345));
  TestSession* a = addIdle();
  TestSession* b = addIdle();
  TestSession* other = addIdle("Other");
  EXPECT_TRUE(a->getExpedited());
  EXPECT_FALSE(other->getExpedited());
  // Reuse gives the object a new id, so the old one is kept for comparison.
  const uint64_t aId = a->getId();
  EXPECT_TRUE(mgr_.CloseSession(aId));
  EXPECT_TRUE(mgr_.CloseSession(b->getId()));
  EXPECT_TRUE(mgr_.CloseSession(other->getId()));  // deleted
  // The failed close of 12345 counts too: 1 + 3 = 4.
  EXPECT_EQ(mgr_.closeCalls(), 4);
  EXPECT_EQ(mgr_.findSession(aId), nullptr);
  EXPECT_EQ(mgr_.readyCount("OrvelleHTML"), 2u);

  // The oldest ready session comes back with a new id, in use by the context.
  Session_t* reused = mgr_.getExpeditiousSection(nullptr, 42, "OrvelleHTML", 180);
  ASSERT_EQ(reused, a);
  EXPECT_NE(reused->getId(), aId);
  EXPECT_EQ(reused->getContextId(), 42u);
  EXPECT_EQ(mgr_.findSession(reused->getId()), reused);
  mgr_.AddSession(reused);  // as the factory does with what it hands out
  // No ready list was set up for this kind, so there is nothing to hand out.
  EXPECT_EQ(mgr_.getExpeditiousSection(nullptr, 1, "Other", 0), nullptr);

  reused->setIdle();
  EXPECT_TRUE(mgr_.CloseSession(reused->getId()));
  // The reused session went to the back of the list, behind b, which has waited since the first
  // round. The sweep cuts from the front, so b goes and a remains.
  EXPECT_EQ(mgr_.readyCount("OrvelleHTML"), 2u);  // b, then a
  mgr_.doGarbage();
  EXPECT_EQ(mgr_.readyCount("OrvelleHTML"), 1u);
  EXPECT_EQ(mgr_.getExpeditiousSection(nullptr, 1, "OrvelleHTML", 0), a);  // b, the oldest, was cut
  a->setIdle();
}

TEST_F(SessionTest, FindByHexTextAndGetSession) {
  TestSession* s = addIdle();
  const std::string hex = s->getIdText();
  EXPECT_EQ(mgr_.findSession(hex.c_str()), s);
  // Leading blanks and a 0x prefix are skipped, and reading stops at the first character that is
  // no hex digit.
  EXPECT_EQ(mgr_.findSession(("  0x" + hex + "zz").c_str()), s);
  EXPECT_EQ(mgr_.findSession(static_cast<const char*>(nullptr)), nullptr);
  failedGetSessionReason_e reason;
  // This call takes the idle session for context 5, which is why context 6 is refused next.
  EXPECT_EQ(mgr_.GetSession(hex.c_str(), 5, reason), s);
  EXPECT_EQ(mgr_.GetSession(hex.c_str(), 6, reason), nullptr);
  EXPECT_EQ(reason, SESSION_IN_USE);
  // Only one session exists here, so the id next to it matches none.
  EXPECT_EQ(mgr_.GetSession(s->getId() + 1, 6, reason), nullptr);
  EXPECT_EQ(reason, SESSION_NOT_FOUND);
}

TEST_F(SessionTest, TimerSweepsEveryGarbagePeriod) {
  mgr_.setSessionTimeoutInSec(5);
  mgr_.setGarbageTimeoutInSec(10);
  TestSession* s = addIdle();
  const uint64_t id = s->getId();
  ASSERT_TRUE(mgr_.start());
  EXPECT_FALSE(mgr_.start());
  // The thread must be asleep on the clock before time moves. If it first read the time after the
  // jump, it would wait for another 10 seconds that never come.
  clock_.waitForSleepers(1);
  clock_.advanceSeconds(10);
  while (mgr_.sessionsCollected() == 0) usleep(1000);
  EXPECT_EQ(mgr_.findSession(id), nullptr);
  mgr_.stop();
  while (timerThreadsAlive() != 0) usleep(1000);
}

// A session whose sweep-time close waits until the test lets it go.
class GatedSession : public TestSession {
 public:
  // Only the unforced close, the one a sweep makes, waits at the gate; a forced close passes
  // straight through.
  bool close(bool force) override {
    if (!force) {
      entered.add();
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return open; });
    }
    return Session_t::close(force);
  }
  // Notifying under the lock keeps cv alive during the call: the sweep cannot get past its wait,
  // and go on to delete this session, until m is released.
  void letGo() {
    std::lock_guard<std::mutex> lk(m);
    open = true;
    cv.notify_all();
  }
  Counter entered;
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
};

TEST_F(SessionTest, StopDuringASweepDoesNotDeadlock) {
  mgr_.setSessionTimeoutInSec(5);
  mgr_.setGarbageTimeoutInSec(10);
  GatedSession* s = new GatedSession;
  mgr_.AddSession(s);
  s->setIdle();
  ASSERT_TRUE(mgr_.start());
  clock_.waitForSleepers(1);
  clock_.advanceSeconds(10);
  s->entered.waitCount(1);  // the sweep runs, holding the manager's lock
  // Stop may have to wait for the sweep, so it runs on its own thread and leaves this one free to
  // open the gate. Joining before letGo would hang.
  std::thread stopper([this] { mgr_.stop(); });
  s->letGo();
  stopper.join();  // the sweep ends, then stop closes what is left
  EXPECT_EQ(mgr_.sessionsCollected(), 1);
}

TEST_F(SessionTest, InfoReport) {
  addIdle();
  TestSession* busy = new TestSession();
  mgr_.AddSession(busy);
  // No session has id 1, yet the call raises the Freed count in the report.
  mgr_.CloseSession(1);
  // The report is appended, so this text must still stand in front of it.
  std::string text = "x";
  mgr_.info(text);
  EXPECT_EQ(text,
            "x\n***      Session Manager Info      ***\nRequired          =          2\nIn use (a+b)      =          2\n"
            "  (a) Idle        =          1\n  (b) Running     =          1\nFreed             =          1\n"
            "Garbage collected =          0");
}

}  // namespace
