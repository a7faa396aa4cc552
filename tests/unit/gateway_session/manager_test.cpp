/*
 * Runs a session manager whose factory makes test sessions and follows a session through it:
 * opened, connected to a terminal, stopped, then either deleted or kept for the next start. The
 * constructor's second argument decides which: with 0 a stopped session is deleted, with 1 it is
 * kept ready. The manager and its sessions share the fixture's status table, fake connections and
 * journal. The journal shows what became of the terminals, the manager's lookups what became of
 * ids and uuids.
 */
#include "fixtures.h"
#include "lib/orvelle_session_manager.h"

using namespace gwtest;

namespace {

GatewaySettings Settings() {
  GatewaySettings s;
  s.appServerAddress = "10.1.2.3";
  s.appServerPort = 7000;
  s.webSocketPing = 0;
  return s;
}

class TestManager : public Orvelle_SessionManager {
 public:
  // 180 comes back from getSessionTimeoutInSec() and 60 from getGarbageTimeoutInSec(), so the
  // first test has to change along with these numbers.
  TestManager(int expeditious, Tessaro::HTTP_Status_t* table, FakeConnections* conns, Journal* journal)
      : Orvelle_SessionManager(Settings(), expeditious, 180, 30, 60, table),
        conns_(conns),
        journal_(journal) {}

 protected:
  // open() casts what newSession() returns to TestSession without a check, which holds because
  // this factory makes nothing else.
  Orvelle_Session* makeSession(uint64_t contextId, Tessaro::Context_Manager_t*, void*) override {
    return new TestSession(statusTable(), conns_, journal_, this, contextId);
  }

 private:
  FakeConnections* conns_;
  Journal* journal_;
};

class Managers : public ::testing::Test {
 protected:
  void SetUp() override { Tessaro::initializeJSONStatusMap(&table_); }
  TestSession* open(TestManager& m, uint64_t contextId) {
    return static_cast<TestSession*>(m.newSession(contextId, nullptr, nullptr));
  }
  void connect(Orvelle_Session* s, const std::string& id) {
    auto c = connectCommand(id);
    s->onReadBrowser(c.get());
  }
  // The browser's stop, as the framework carries it out.
  bool stop(TestManager& m, Orvelle_Session* s) {
    s->setIdle();
    return m.CloseSession(s->getId());
  }

  // A manager is a local of its test body and is destroyed before these members, whose addresses
  // it holds.
  Tessaro::HTTP_Status_t table_;
  FakeConnections conns_;
  Journal journal_;
};

TEST_F(Managers, WithoutPreparedSessionsEveryStartMakesANewOne) {
  TestManager m(0, &table_, &conns_, &journal_);
  EXPECT_EQ(std::string(m.appServerAddress()), "10.1.2.3");
  EXPECT_EQ(m.appServerPort(), 7000);
  EXPECT_EQ(m.getSessionTimeoutInSec(), 180u);
  EXPECT_EQ(m.getGarbageTimeoutInSec(), 60u);

  TestSession* a = open(m, 11);
  TestSession* b = open(m, 12);
  ASSERT_NE(a, b);
  EXPECT_EQ(a->getName(), "OrvelleHTML");
  EXPECT_EQ(m.findSession(a->getId()), a);
  EXPECT_EQ(m.findSession(b->getId()), b);
  EXPECT_EQ(m.getSessionId(a->uuid()), a->getIdText());

  connect(a, "t1");
  EXPECT_TRUE(stop(m, a));
  EXPECT_TRUE(journal_.has("delete t1#1")) << "a stopped session is deleted with its terminals";
  EXPECT_EQ(m.readyCount("OrvelleHTML"), 0u);
}

// Stopping ends the programs of every session side by side, before the
// sessions go: a host with many open programs stops in about a second.
TEST_F(Managers, StoppingEndsTheProgramsOfEverySessionSideBySide) {
  TestManager m(0, &table_, &conns_, &journal_);
  connect(open(m, 11), "t1");
  connect(open(m, 12), "t2");
  Meeting meeting(2);
  // The hook refers to a local, so the disconnects have to run inside m.stop(), while the meeting
  // still exists.
  journal_.onDisconnect = [&] { meeting.arrive(); };
  m.stop();
  EXPECT_TRUE(meeting.allMet());
  EXPECT_TRUE(journal_.has("delete t1#1"));
  EXPECT_TRUE(journal_.has("delete t2#1"));
}

TEST_F(Managers, APreparedSessionIsTakenUpAgainAsNew) {
  TestManager m(1, &table_, &conns_, &journal_);
  TestSession* first = open(m, 11);
  // Id and uuid are copied now because the same object comes back with new ones: read from first
  // later, they would be compared with themselves.
  const uint64_t firstId = first->getId();
  const std::string firstUuid = first->uuid();
  connect(first, "t1");
  // A waiting response and a wanted close are planted here, so that isEmpty() and closeWanted()
  // below have something that could survive the reuse.
  first->postComplexMessageToBrowser(6, "left over");
  first->wantClose();  // its end was written to the browser

  ASSERT_TRUE(stop(m, first));
  EXPECT_EQ(m.readyCount("OrvelleHTML"), 1u);
  // Kept for reuse, but its program does not run on while it waits.
  ASSERT_TRUE(journal_.waitFor("delete t1#1"));
  EXPECT_EQ(journal_.count("disconnect t1#1"), 1);

  TestSession* again = open(m, 12);
  ASSERT_EQ(again, first) << "the prepared session is handed out";
  EXPECT_EQ(m.readyCount("OrvelleHTML"), 0u);
  EXPECT_NE(again->getId(), firstId);
  EXPECT_EQ(m.findSession(again->getId()), again);
  EXPECT_NE(again->uuid(), firstUuid);
  // The old uuid must lead nowhere, or a browser still holding it would land in the session's next
  // life.
  EXPECT_TRUE(m.getSessionId(firstUuid).empty());
  EXPECT_EQ(m.getSessionId(again->uuid()), again->getIdText());
  EXPECT_TRUE(again->isEmpty());
  EXPECT_EQ(again->terminalCount(), 0u);
  EXPECT_FALSE(again->terminalsFinished());
  EXPECT_FALSE(again->removeRequested.load());
  EXPECT_FALSE(again->isFinished());
  EXPECT_FALSE(again->closeWanted()) << "the old end must not close the new life";

  // It works as a new one: a terminal, then its end finishes the session.
  connect(again, "t2");
  ContextMessageExecDisconnect d;
  d.terminal = "t2";
  again->onReadBrowser(&d);
  EXPECT_TRUE(again->terminalsFinished());
  EXPECT_TRUE(again->removeRequested.load());
}

}  // namespace
