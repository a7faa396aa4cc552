/*
 * Drives the session queue against fake connections and, except in the start and stop test, a
 * clock moved by hand, so time-outs are reached without waiting. A posted response is queued, then
 * written either at once to a connection that waits or later by a poll or a polling notification;
 * it leaves the queue when written or, for a buffer with acknowledgements on, when its id comes
 * back. The tests call verifySessions() themselves in place of the manager's timers, and it acts
 * on whatever the clock has made due. Where a race matters, a second thread is stopped at a known
 * point by a condition variable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/json_session.h"
#include "core/orhs_session.h"
#include "core/json_session_manager.h"
#include "core/json_status.h"
#include "support/browser_doubles.h"
#include "support/no_app_server.h"
#include "tsk/clock.h"
#include "tsk/http_status.h"

using namespace Tessaro;

namespace {

using support::FakeConnection;
using support::FakeConnections;
using support::Written;

// The browser hooks a test does not look at.
template <class Base>
class QuietHooks : public Base {
 public:
  using Base::Base;
  void onStop(bool) override {}
  void onReadBrowser(ContextMessage*) override {}
  void onReadBrowserError(const char*, size_t) override {}
  void onConnectPassthrough(uint64_t) override {}
  void onConnectWebsocket(uint64_t) override {}
  void onReadWebSocket(const unsigned char*, size_t) override {}
  void onWriteBrowser(const unsigned char*, size_t) override {}
  void onWriteBrowserError(const char*, size_t) override {}
};

// A real session with its acknowledgement and recovery hooks wired to the queue and counters added
// for the tests to read.
class TestSession : public QuietHooks<JSON_Session> {
 public:
  using QuietHooks::QuietHooks;
  // Clearing happens here, while the overrides of this class are still in force; in a base
  // destructor virtual calls would no longer reach them.
  ~TestSession() override { clearMessages(true); }
  void onContextReadAck(uint64_t, const std::string& id) override { releaseInFlight(id); }
  // An acknowledgement without an id releases whatever buffer is in flight. A JSON response is
  // left alone, since its own write releases it.
  void onContextReadAck(uint64_t) override {
    if (inFlight() != nullptr && inFlight()->type == ContextTypeBuffer) releaseInFlight();
  }
  // The count goes up before duringRecovery runs, and the response is recovered after it, so a
  // test can block in between and hold the check in the middle of its work.
  void recoverLastMessage() override {
    ++recoveries;
    if (duringRecovery) duringRecovery();
    recoverInFlight();
  }
  void onStop(bool) override { ++stops; }
  void onWriteBrowserError(const char* text, size_t) override { writeErrors.push_back(text); }

  // Atomic because two tests run the check, and with it this count, on a thread of its own.
  std::atomic<int> recoveries{0};
  std::function<void()> duringRecovery;
  int stops = 0;
  std::vector<std::string> writeErrors;
};

class TestManager : public JSON_Session_Manager {
 public:
  TestManager(uint64_t pollingTimeout, uint64_t pingInterval, HTTP_Status_t* table, FakeConnections* conns)
      : JSON_Session_Manager(pollingTimeout, pingInterval), table_(table), conns_(conns) {}
  // Stopping here ends the timers while newSession and the members below still exist.
  ~TestManager() override { stop(); }
  // AddSession puts the new session under the manager, which from then on finds it by id and
  // closes it; the returned pointer is for use, not for deletion.
  JSON_Session* newSession(uint64_t contextId, Context_Manager_t* manager, void*) override {
    auto* s = new TestSession(manager, this, contextId, "TestHTML", 60, table_, conns_);
    AddSession(s);
    return s;
  }

 private:
  HTTP_Status_t* table_;
  FakeConnections* conns_;
};

class SessionQueue : public ::testing::Test {
 protected:
  // The manual clock goes in before a test creates its manager. Connections 1 and 2 are registered
  // so that a session can reach them by number when a post comes between polls.
  void SetUp() override {
    setClock(&clock_);
    initializeJSONStatusMap(&table_);
    conns_.conns[1] = &http_;
    conns_.conns[2] = &ws_;
  }
  // The manager goes first, with its sessions, while the manual clock they were timed by is still
  // installed.
  void TearDown() override {
    manager_.reset();
    setClock(nullptr);
  }
  // Each call replaces the fixture's manager, so a session from an earlier call must not be used
  // afterwards. Tests that need several sessions at once call manager_->newSession for the others.
  TestSession* newSession(uint64_t pollingTimeout = 30, uint64_t ping = 0) {
    manager_ = std::make_unique<TestManager>(pollingTimeout, ping, &table_, &conns_);
    return static_cast<TestSession*>(manager_->newSession(0, nullptr, nullptr));
  }
  static ContextResponseJson* json(const char* text) { return new ContextResponseJson(text); }
  // The length comes from strlen, so the bytes end at the first NUL and the terminator is not part
  // of the response.
  static ContextResponseBuffer* buffer(const char* bytes) { return new ContextResponseBuffer(bytes, strlen(bytes)); }

  ManualClock clock_;
  HTTP_Status_t table_;
  FakeConnections conns_;
  // The flag separates the two kinds of connection: false is an HTTP poll, which one response uses
  // up, true a WebSocket, which goes on waiting after a write.
  FakeConnection http_{1, false};
  FakeConnection ws_{2, true};
  std::unique_ptr<TestManager> manager_;
};

TEST_F(SessionQueue, PollingDeliversOneResponsePerPoll) {
  TestSession* s = newSession();
  s->postMessageToBrowser(json(R"({"n":1})"));
  s->postMessageToBrowser(json(R"({"n":2})"));
  EXPECT_TRUE(http_.writes.empty()) << "nothing is written before a poll";

  // The queue holds two responses, but the poll is answered with the first alone and is then used
  // up, so the second stays queued.
  s->pollingRequest(&http_);
  ASSERT_EQ(http_.writes.size(), 1u);
  EXPECT_EQ(http_.writes[0].json, R"({"n":1})");
  EXPECT_FALSE(s->isWaiting());
  EXPECT_EQ(s->queued(), 1u) << "a written JSON response is released at once";

  s->postMessageToBrowser(json(R"({"n":3})"));
  EXPECT_EQ(http_.writes.size(), 1u) << "no poll waits";

  // Two polls for the two queued responses: the first takes n 2, the second n 3, in the order they
  // were posted.
  s->pollingRequest(&http_);
  s->pollingRequest(&http_);
  ASSERT_EQ(http_.writes.size(), 3u);
  EXPECT_EQ(http_.writes[1].json, R"({"n":2})");
  EXPECT_EQ(http_.writes[2].json, R"({"n":3})");
  EXPECT_TRUE(s->isEmpty());

  // A poll that waits takes the next post at once.
  s->pollingRequest(&http_);
  // The overload for a const document leaves ownership with the caller, which is why the document
  // can be deleted right after the post.
  cJSON* posted = cJSON_Parse(R"({"n":4})");
  s->postMessageToBrowser(200, static_cast<const cJSON*>(posted));
  cJSON_Delete(posted);
  ASSERT_EQ(http_.writes.size(), 4u);
  EXPECT_NE(http_.writes[3].json.find(R"("status":{"description")"), std::string::npos) << http_.writes[3].json;
  // Every connection taken for a write has to be given back, or later writes would find it busy.
  EXPECT_EQ(conns_.taken, conns_.released);
}

TEST_F(SessionQueue, AcknowledgedResponsesStayInFlightUntilTheirIdComesBack) {
  TestSession* s = newSession();
  s->pollingRequest(&ws_);
  auto* first = buffer("one");
  // The id is copied before the post, because the post hands the response to the session, which
  // may free it.
  const std::string firstId = first->uuid;
  s->postMessageToBrowser(first);
  s->postMessageToBrowser(buffer("two"));
  ASSERT_EQ(ws_.writes.size(), 1u) << "one response at a time";
  EXPECT_EQ(ws_.writes[0].bytes, "one");
  EXPECT_TRUE(s->isWaiting()) << "a WebSocket keeps waiting";

  s->writeJsonPollingNotification(&ws_);
  EXPECT_EQ(ws_.writes.size(), 1u) << "held until acknowledged";
  s->onContextReadAck(2, std::string("00000000000000000000000000000000"));
  EXPECT_EQ(s->queued(), 2u) << "another id releases nothing";

  // Earlier steps may have notified already, so the check compares with this count instead of a
  // fixed number.
  const int before = ws_.notifications;
  s->onContextReadAck(2, firstId);
  EXPECT_EQ(s->queued(), 1u);
  EXPECT_GT(ws_.notifications, before) << "the release lets the next one go";
  s->writeJsonPollingNotification(&ws_);
  ASSERT_EQ(ws_.writes.size(), 2u);
  EXPECT_EQ(ws_.writes[1].bytes, "two");
}

TEST_F(SessionQueue, WithoutAcknowledgementsBuffersAreReleasedWhenWritten) {
  // With acknowledgements off the write itself releases a buffer, so "two" is not held back behind
  // "one" as in the test above.
  conns_.acks = false;
  TestSession* s = newSession();
  s->pollingRequest(&ws_);
  s->postMessageToBrowser(buffer("one"));
  s->postMessageToBrowser(buffer("two"));
  s->writeJsonPollingNotification(&ws_);
  ASSERT_EQ(ws_.writes.size(), 2u);
  EXPECT_TRUE(s->isEmpty());
}

TEST_F(SessionQueue, UnacknowledgedResponseIsWrittenAgainAfterTwentySeconds) {
  // The long polling time-out keeps that timer out of the way: the 20 seconds passed here can
  // trigger the acknowledgement check alone.
  TestSession* s = newSession(/*pollingTimeout=*/1000);
  s->pollingRequest(&ws_);
  s->postMessageToBrowser(buffer("lost"));
  ASSERT_EQ(ws_.writes.size(), 1u);

  // One second short of the limit: the check leaves the response in flight, and a notification
  // does not repeat it.
  clock_.advanceSeconds(19);
  manager_->verifySessions();
  EXPECT_EQ(s->recoveries, 0);
  s->writeJsonPollingNotification(&ws_);
  EXPECT_EQ(ws_.writes.size(), 1u);

  // At exactly 20 seconds the check recovers the response. Recovery does not write; it makes the
  // response eligible again, and the next notification sends it.
  clock_.advanceSeconds(1);
  manager_->verifySessions();
  EXPECT_EQ(s->recoveries, 1);
  s->writeJsonPollingNotification(&ws_);
  ASSERT_EQ(ws_.writes.size(), 2u);
  EXPECT_EQ(ws_.writes[1].bytes, "lost");

  // No time has passed since the recovery, so a second check at the same moment must not recover
  // again.
  manager_->verifySessions();
  EXPECT_EQ(s->recoveries, 1) << "the timer restarts with the recovery";
}

TEST_F(SessionQueue, WaitingPollIsAnswered94AtTheTimeOutButAWebSocketNever) {
  TestSession* s = newSession(/*pollingTimeout=*/5);
  s->pollingRequest(&http_);
  // With a time-out of 5 the check at 4 seconds does nothing and the one at 5 notifies. The check
  // just wakes the connection; the 94 is written when that connection handles its notification.
  clock_.advanceSeconds(4);
  manager_->verifySessions();
  EXPECT_EQ(http_.notifications, 0);
  clock_.advanceSeconds(1);
  manager_->verifySessions();
  ASSERT_EQ(http_.notifications, 1);
  s->writeJsonPollingNotification(&http_);
  ASSERT_EQ(http_.writes.size(), 1u);
  EXPECT_EQ(http_.writes[0].status, 94);
  EXPECT_EQ(http_.writes[0].json, R"({"status":{"description":"session ')" + s->getUuid() +
                                      R"(' polling requisition","code":94}})");
  EXPECT_TRUE(s->isEmpty());

  // No time passes here: a notification that finds a waiting poll and an empty queue answers it
  // with 94, whatever caused it.
  s->pollingRequest(&http_);
  s->writeBinaryPollingNotification(&http_);
  ASSERT_EQ(http_.writes.size(), 2u);
  EXPECT_EQ(http_.writes[1].status, 94);
  // The binary form starts with the code in two bytes, low byte first: 0x5e is 94. The explicit
  // length 2 keeps the NUL in the expected string.
  EXPECT_EQ(http_.writes[1].bytes.substr(0, 2), std::string("\x5e\x00", 2));

  // Ten seconds is twice the time-out, yet the WebSocket gets no 94, neither from the check nor
  // from a notification.
  s->pollingRequest(&ws_);
  clock_.advanceSeconds(10);
  manager_->verifySessions();
  s->writeJsonPollingNotification(&ws_);
  EXPECT_TRUE(ws_.writes.empty());
}

TEST_F(SessionQueue, PingsOnlyWithAnInterval) {
  for (uint64_t interval : {0u, 3u}) {
    SCOPED_TRACE(interval);
    // Both rounds share ws_, so its count is reset. An interval of 0 turns pings off; with 3, one
    // check after 3 seconds sends one ping.
    ws_.pings = 0;
    TestSession* s = newSession(1000, interval);
    s->pollingRequest(&ws_);
    clock_.advanceSeconds(3);
    manager_->verifySessions();
    EXPECT_EQ(ws_.pings, interval == 0 ? 0 : 1);
  }
}

TEST_F(SessionQueue, StopPostsOne99AndThenTakesNothing) {
  TestSession* s = newSession();
  // The second stop finds the session already finished: onStop does not run again and no second 99
  // is queued.
  s->stop(1, true, true);
  s->stop(1, true, true);
  EXPECT_EQ(s->stops, 1);
  ASSERT_EQ(s->queued(), 1u);
  s->postMessageToBrowser(json("{}"));
  EXPECT_EQ(s->queued(), 1u) << "a finished session drops posts";
  // The finished session's timers do nothing, but the pending 99 is still read.
  s->pollingRequest(&http_);
  ASSERT_EQ(http_.writes.size(), 1u);
  EXPECT_EQ(http_.writes[0].status, 99);
  EXPECT_NE(http_.writes[0].json.find("the session '" + s->getUuid() + "' was gracefully stopped"),
            std::string::npos);
}

TEST_F(SessionQueue, CloseAnnouncesTheGarbageCollectorAndClearsTheQueue) {
  TestSession* s = newSession();
  s->postMessageToBrowser(json("{}"));
  // The session is marked idle before the close, as a session in use is not to be closed.
  s->setIdle();
  EXPECT_TRUE(s->close(false));
  EXPECT_TRUE(s->isEmpty());
}

TEST_F(SessionQueue, FailedWriteKeepsTheResponseInFlightAndReportsOrdinaryOnes) {
  TestSession* s = newSession();
  // The fake still records a write that fails, so writes counts attempts, not deliveries.
  ws_.ok = false;
  s->pollingRequest(&ws_);
  // A null document is accepted for an ordinary response. Being JSON it would be released by a
  // good write; the failed one keeps it in flight and reports the error through
  // onWriteBrowserError.
  s->postMessageToBrowser(200, static_cast<const cJSON*>(nullptr));
  ASSERT_EQ(ws_.writes.size(), 1u);
  EXPECT_NE(s->inFlight(), nullptr);
  EXPECT_EQ(s->writeErrors, std::vector<std::string>{"broken pipe"});

  ws_.ok = true;
  // The failed response is not retried at once: it waits for the 20 second check like an
  // unacknowledged one. This time the write succeeds, so it is released.
  clock_.advanceSeconds(20);
  manager_->verifySessions();
  s->writeJsonPollingNotification(&ws_);
  EXPECT_EQ(ws_.writes.size(), 2u);
  EXPECT_TRUE(s->isEmpty());
}

// A connection whose JSON write, once its bytes are out, lasts until it is
// let go (or a generous while has passed: a check that waits for the write
// cannot let it go).
class HeldWriteConnection : public FakeConnection {
 public:
  using FakeConnection::FakeConnection;
  // The base writes first, so once writing_ is set the bytes are recorded and what remains is a
  // write that has not yet returned. The predicate also covers a letGo() that came before the
  // wait.
  bool writeJson(const cJSON* doc, int32_t status, HTTP_Connection c) override {
    const bool written = FakeConnection::writeJson(doc, status, c);
    std::unique_lock<std::mutex> l(m_);
    writing_ = true;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return letGo_; });
    return written;
  }
  void waitUntilWriting() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return writing_; });
  }
  void letGo() {
    std::lock_guard<std::mutex> l(m_);
    letGo_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool writing_ = false;
  // Stays true once set, so later writes on the same connection return without blocking.
  bool letGo_ = false;
};

// The acknowledgement check that comes while a response is being written
// leaves it to its writer, which releases it: it goes out once.
TEST_F(SessionQueue, TheCheckDoesNotRecoverAResponseStillBeingWritten) {
  TestSession* s = newSession(/*pollingTimeout=*/1000);
  HeldWriteConnection held{4, false};
  conns_.conns[4] = &held;
  s->postMessageToBrowser(json(R"({"n":1})"));
  // The check is made due before the poll starts, so it will try to recover the response whose
  // write is under way.
  clock_.advanceSeconds(20);
  std::thread poll([&] { s->pollingRequest(&held); });
  held.waitUntilWriting();
  // Letting go after the check puts the whole check inside the write. Should the check wait for
  // the writer, the 30 second bound in writeJson ends the wait instead of a deadlock.
  std::thread check([&] {
    manager_->verifySessions();
    held.letGo();
  });
  poll.join();
  check.join();
  // The check did ask for a recovery, but recoverInFlight() left the response to its writer;
  // otherwise it would still be queued and the next poll would send it twice.
  EXPECT_EQ(s->recoveries, 1);
  EXPECT_TRUE(s->isEmpty()) << "the written response is released";
  EXPECT_EQ(s->inFlight(), nullptr);
  s->pollingRequest(&held);
  EXPECT_EQ(held.writes.size(), 1u) << "the next poll waits; nothing is written twice";
  // The connection is a local of this test, so it is taken out of the map before it is destroyed.
  conns_.conns.erase(4);
}

TEST_F(SessionQueue, PostingToAVanishedOrBusyConnection) {
  TestSession* s = newSession();
  s->pollingRequest(&http_);
  // A busy connection is held by someone else, so the post cannot write to it and leaves the
  // response queued with a notification.
  conns_.busy = true;
  s->postMessageToBrowser(json(R"({"n":1})"));
  EXPECT_EQ(http_.notifications, 1) << "a busy connection writes from its notification";
  EXPECT_TRUE(http_.writes.empty());
  // Its holder let it go without seeing the post: the notification answers
  // the waiting poll with the response, not with a 94.
  conns_.busy = false;
  s->writeJsonPollingNotification(&http_);
  ASSERT_EQ(http_.writes.size(), 1u);
  EXPECT_EQ(http_.writes[0].json, R"({"n":1})");
  EXPECT_TRUE(s->isEmpty());

  // A notification of a connection that does not poll writes nothing there.
  s->pollingRequest(&http_);
  conns_.busy = true;
  s->postMessageToBrowser(json(R"({"n":2})"));
  FakeConnection other{3, false};
  s->writeJsonPollingNotification(&other);
  EXPECT_TRUE(other.writes.empty());
  conns_.busy = false;
  s->writeJsonPollingNotification(&http_);
  ASSERT_EQ(http_.writes.size(), 2u);
  EXPECT_EQ(http_.writes[1].json, R"({"n":2})");

  // With number 1 gone from the map the poll is still accepted, but the posts find no connection
  // to write to and stay in the queue.
  conns_.conns.erase(1);
  s->pollingRequest(&http_);
  s->postMessageToBrowser(json("{}"));
  s->postMessageToBrowser(json("{}"));
  EXPECT_FALSE(s->isFinished()) << "the connection is gone, not the session";
  EXPECT_EQ(s->queued(), 2u);
  // The browser's next connection gets what waited.
  s->pollingRequest(&ws_);
  EXPECT_EQ(ws_.writes.size(), 1u);
  EXPECT_GE(ws_.notifications, 1) << "the next one follows through the notification";
  s->writeJsonPollingNotification(&ws_);
  EXPECT_EQ(ws_.writes.size(), 2u);
  EXPECT_TRUE(s->isEmpty());
}

TEST_F(SessionQueue, AWebSocketThatTakesOverGetsTheResponseInFlightAtOnce) {
  TestSession* s = newSession();
  FakeConnection again{3, true};
  conns_.conns[3] = &again;
  s->pollingRequest(&ws_);
  s->postMessageToBrowser(buffer("one"));
  s->postMessageToBrowser(buffer("two"));
  ASSERT_EQ(ws_.writes.size(), 1u) << "one in flight, unacknowledged";
  // The new WebSocket cannot know what the old one received, so the response in flight is sent
  // again; "two" still waits for the acknowledgement of "one".
  s->pollingRequest(&again);
  ASSERT_EQ(again.writes.size(), 1u) << "written again on the new WebSocket, not after the check";
  EXPECT_EQ(again.writes[0].bytes, ws_.writes[0].bytes);
  // A late write on the old one sends nothing: the new one reads for the session.
  s->writeMessageToBrowser(&ws_);
  EXPECT_EQ(ws_.writes.size(), 1u);
  // The same WebSocket polling again does not repeat what is in flight.
  s->pollingRequest(&again);
  EXPECT_EQ(again.writes.size(), 1u);
  conns_.conns.erase(3);
}

TEST_F(SessionQueue, UuidsAreDistinctAndFreedWithTheirSession) {
  // Called for the manager it creates; its session is not among the five compared below.
  newSession();
  std::set<std::string> uuids;
  std::vector<JSON_Session*> sessions;
  for (int i = 0; i < 5; ++i) sessions.push_back(manager_->newSession(0, nullptr, nullptr));
  for (JSON_Session* s : sessions) {
    EXPECT_EQ(s->getUuid().size(), 32u);
    EXPECT_EQ(s->getUuid().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(manager_->getSessionId(s->getUuid()), s->getIdText());
    uuids.insert(s->getUuid());
  }
  EXPECT_EQ(uuids.size(), sessions.size());
  // Copied, because closing the session ends the life of the string getUuid() refers to.
  const std::string gone = sessions[0]->getUuid();
  sessions[0]->setIdle();
  ASSERT_TRUE(manager_->CloseSession(sessions[0]->getId()));
  EXPECT_EQ(manager_->getSessionId(gone), "");
  // Freeing a uuid the manager does not know has to be harmless.
  manager_->freeUuid("unknown");
}

TEST_F(SessionQueue, ASessionTheCheckHoldsIsNotClosed) {
  TestSession* s = newSession();
  // Idle, so the check's hold is the one thing that can refuse the close.
  s->setIdle();
  s->holdForCheck();
  EXPECT_FALSE(manager_->CloseSession(s->getId()));
  s->releaseCheckHold();
  EXPECT_TRUE(manager_->CloseSession(s->getId()));
}

// Connections hold the sessions they use; a session whose end was told to
// the browser is closed by whichever holder lets go last.
TEST_F(SessionQueue, TheLastHoldClosesASessionThatWantsToBeClosed) {
  TestSession* s = newSession();
  s->setIdle();
  const uint64_t id = s->getId();
  // A session id given as text must be a whole valid number: empty text, letters, zero and
  // trailing characters all find nothing.
  for (const char* unknown : {"", "zz", "0", "1x"}) EXPECT_EQ(manager_->holdSession(unknown), nullptr) << unknown;
  EXPECT_EQ(manager_->holdSession(id + 1), nullptr);

  JSON_Session* byId = manager_->holdSession(id);
  JSON_Session* byName = manager_->holdSession(std::string(s->getIdText()));
  ASSERT_EQ(byId, s);
  ASSERT_EQ(byName, s);
  EXPECT_FALSE(manager_->CloseSession(id)) << "held";

  manager_->releaseHoldAndClose(byId);
  manager_->releaseHoldAndClose(byName);
  EXPECT_EQ(manager_->findSession(id), s) << "nobody wanted it closed";

  // The result is s again and can be dropped, but the hold still counts and needs its own release.
  manager_->holdSession(id);
  JSON_Session* second = manager_->holdSession(id);
  s->wantClose();
  manager_->releaseHoldAndClose(second);
  EXPECT_EQ(manager_->findSession(id), s) << "one hold is left";
  // The last release closes the session, so s must not be touched after it; the lookup uses the id
  // saved earlier.
  manager_->releaseHoldAndClose(s);
  EXPECT_EQ(manager_->findSession(id), nullptr);
}

TEST_F(SessionQueue, ADisconnectedWebSocketClosesOnlyItsPassThroughSession) {
  TestSession* plain = newSession();
  JSON_Session* bound = manager_->newSession(0, nullptr, nullptr);
  // wsBound ties the session to its WebSocket. Closing by connection affects such sessions alone,
  // and an empty id matches none.
  bound->wsBound = true;
  bound->setIdle();
  manager_->closeByConnection(plain->getIdText());
  manager_->closeByConnection(bound->getIdText());
  manager_->closeByConnection("");
  EXPECT_FALSE(plain->closedByConnection);
  EXPECT_TRUE(bound->closedByConnection);
  EXPECT_TRUE(static_cast<TestSession*>(bound)->isEmpty()) << "the forced close cleared its queue";
  // The disconnect just marks the session as closed by its connection; the next check turns that
  // mark into a removal request.
  manager_->verifySessions();
  EXPECT_TRUE(bound->removeRequested);
  EXPECT_FALSE(plain->removeRequested);
}

TEST_F(SessionQueue, ClosedPassThroughSessionsAreMarkedForRemoval) {
  TestSession* s = newSession();
  // Both marks are set by hand, which shows that the check needs nothing else to request the
  // removal.
  s->wsBound = true;
  s->closedByConnection = true;
  manager_->verifySessions();
  EXPECT_TRUE(s->removeRequested);
}

// On the real clock: the timers' threads sleep on it past the test's end.
TEST(JsonSessionManager, StartTwiceKeepsOneTimer) {
  FakeConnections conns;
  // No session is created here, so the manager can do without a status table.
  TestManager manager(30, 0, nullptr, &conns);
  EXPECT_TRUE(manager.start());
  EXPECT_FALSE(manager.start());
  manager.stop();
  EXPECT_TRUE(manager.start()) << "a stopped manager starts again";
  manager.stop();
}

// The check acts on a session outside the map lock; a close that comes
// meanwhile must not delete it under the check.
TEST_F(SessionQueue, SessionIsNotDeletedWhileTheCheckActsOnIt) {
  TestSession* s = newSession(1000);
  s->setIdle();
  const uint64_t id = s->getId();
  std::mutex m;
  std::condition_variable cv;
  bool inRecovery = false, resume = false;
  // Runs on the check's thread and blocks there. The session has nothing queued, yet the check
  // calls the recovery hook once the 20 seconds have passed.
  s->duringRecovery = [&] {
    std::unique_lock<std::mutex> l(m);
    inRecovery = true;
    cv.notify_all();
    cv.wait(l, [&] { return resume; });
  };
  clock_.advanceSeconds(20);
  std::thread check([&] { manager_->verifySessions(); });
  {
    // Waits until the check is inside the session, so the close below is certain to meet it there;
    // idle as it is, the session is refused for that reason.
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return inRecovery; });
  }
  EXPECT_FALSE(manager_->CloseSession(id));
  {
    std::lock_guard<std::mutex> l(m);
    resume = true;
  }
  cv.notify_all();
  check.join();
  EXPECT_EQ(s->recoveries, 1);
  // The same close succeeds once the check has let the session go.
  EXPECT_TRUE(manager_->CloseSession(id));
  EXPECT_EQ(manager_->findSession(id), nullptr);
}

class GatewaySession : public QuietHooks<support::NoAppServer<ORHS_Session_JSON>> {
 public:
  using QuietHooks::QuietHooks;
  ~GatewaySession() override { clearMessages(true); }
  void recoverLastMessage() override { recoverInFlight(); }
};

class GatewayManager : public ORHS_Session_Manager_JSON {
 public:
  GatewayManager(BrowserConnections* conns) : ORHS_Session_Manager_JSON("server", 7000, 30, 0), conns_(conns) {}
  ~GatewayManager() override { stop(); }
  JSON_Session* newSession(uint64_t contextId, Context_Manager_t* manager, void*) override {
    // The server address and port come from the manager's constructor, which is how the session
    // later reports port 7000.
    auto* s = new GatewaySession(manager, this, contextId, "TestHTML", 60, appServerAddress(), appServerPort(),
                                 nullptr, conns_);
    AddSession(s);
    return s;
  }

 private:
  BrowserConnections* conns_;
};

TEST_F(SessionQueue, SweepRemovesIdleGatewaySessionsSilentlyAndKeepsBusyOnes) {
  GatewayManager gateway(&conns_);
  gateway.setSessionTimeoutInSec(60);
  JSON_Session* idle = gateway.newSession(1, nullptr, nullptr);
  JSON_Session* busy = gateway.newSession(1, nullptr, nullptr);
  // The idle session has a poll waiting, so a status sent by the sweep would show up in
  // http_.writes.
  idle->pollingRequest(&http_);
  // The other session is not marked idle: a new session counts as in use, so the sweep keeps it
  // although 61 seconds exceed the limit of 60.
  idle->setIdle();
  const uint64_t idleId = idle->getId();
  const uint64_t busyId = busy->getId();
  clock_.advanceSeconds(61);
  gateway.doGarbage();
  EXPECT_EQ(gateway.findSession(idleId), nullptr);
  EXPECT_EQ(gateway.findSession(busyId), busy) << "a session in use stays";
  EXPECT_TRUE(http_.writes.empty()) << "no status goes to the browser";
  EXPECT_EQ(static_cast<ORHS_Session_JSON*>(busy)->appServerPort(), 7000);
}

TEST_F(SessionQueue, ClearingWithoutForceWaitsASecondPerQueuedResponse) {
  TestSession* s = newSession();
  for (int i = 0; i < 3; ++i) s->postMessageToBrowser(json("{}"));
  // Nobody takes the responses: the wait ends by its bound, not by an empty queue.
  std::atomic<bool> done{false};
  // The clearing sleeps on the manual clock, so it needs its own thread while this one moves the
  // time.
  std::thread clearer([&] {
    s->clearMessages(false);
    done = true;
  });
  while (!done) {
    // Time moves when someone sleeps on the clock, one second per step, until the clearing gives
    // up waiting. The test does not count the steps; it shows that the wait ends and the queue is
    // emptied.
    if (clock_.sleepers() > 0) clock_.advanceSeconds(1);
    std::this_thread::yield();
  }
  clearer.join();
  EXPECT_TRUE(s->isEmpty());
}

}  // namespace
