// Responses delivered over real sockets: one per poll, held until
// acknowledged and written again after 20 seconds, the polling time-out,
// the silent garbage sweep, and a session that a command is using.
#include "session_fixture.h"

#include <poll.h>

#include <memory>
#include <vector>

namespace coresession {
namespace {

class Delivery : public SessionServer {
 protected:
  std::string send(const std::string& uuid, const std::string& promise) {
    return R"({"action":"execute","event":"send","thread":"t1","session":")" + uuid + R"(","promise":")" + promise +
           R"("})";
  }
  static std::string poll(const std::string& uuid) { return R"({"action":"polling","session":")" + uuid + R"("})"; }
  // A session made on a WebSocket that then polls on it; its uuid.
  std::string startOnWebSocket(Client& ws) {
    ws.send(clientFrame(0x82, R"({"action":"start"})"));
    const std::string uuid = decodeBinary(frame(ws)).text.substr(9, 32);
    ws.send(clientFrame(0x82, poll(uuid)));
    // Polling, and its connection free again (a ping is not written to a busy one).
    EXPECT_TRUE(eventually([&] {
      JSON_Session* s = sessions_->holdSession(sessions_->getSessionId(uuid));
      const uint64_t polling = s != nullptr && s->isWaiting() ? s->getPollingContextId() : 0;
      JSON_Session_Manager::releaseHold(s);
      Context_t* c = contexts_->findContext(polling);
      return c != nullptr && c->status.load() == CTX_IDLE;
    }));
    return uuid;
  }
  static bool readable(Client& c, int ms) {
    pollfd f{c.fd(), POLLIN, 0};
    return ::poll(&f, 1, ms) > 0;
  }
  // The check passes over a second in which a command holds the session, and
  // the next second answers: the clock moves on a second at a time until then.
  void advanceUntilAnswered(Client& c, int64_t seconds) {
    advance(seconds);
    for (int i = 0; i < 100 && !readable(c, 50); ++i) advance(1);
  }
  // For a test that moves the clock to a poll's time-out. A session may stay
  // idle longer than a poll waits, as configured (a larger polling time-out is
  // lowered to the session time-out): with the default 600 s the sweep, woken
  // by the same move, could close the session silently before the check
  // answers its poll.
  void startToTimeOutPolls(uint64_t pollingTimeout) { start(false, pollingTimeout, 2 * pollingTimeout); }
  bool waiting(const std::string& uuid) {
    JSON_Session* s = sessions_->holdSession(sessions_->getSessionId(uuid));
    const bool w = s != nullptr && s->isWaiting();
    JSON_Session_Manager::releaseHold(s);
    return w;
  }
};

TEST_F(Delivery, EachPollGetsOneResponseAndAnEmptyQueueIsAnswered94AtTheTimeOut) {
  start(false, 15);
  const std::string uuid = startSession();
  Client c(port_);
  ASSERT_EQ(command(c, send(uuid, "json:first,second")).code, 92);
  for (const char* item : {"first", "second"}) {
    const JsonAnswer a = command(c, poll(uuid));
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.item, item);
    EXPECT_TRUE(a.session.empty());
  }
  // Nothing left: the poll waits until the polling time-out.
  ASSERT_TRUE(c.send(post(poll(uuid))));
  ASSERT_TRUE(eventually([&] { return waiting(uuid); }));
  // Before the 20 seconds of the acknowledgement check, which would answer it too.
  advance(15);
  const JsonAnswer timedOut = decodeJson(c.read().body);
  EXPECT_EQ(timedOut.code, 94);
  EXPECT_EQ(timedOut.description, "session '" + uuid + "' polling requisition");
}

// A session nobody polls (nor runs a program in) is closed once the polling
// time-out has passed in silence, long before the session time-out; one whose
// poll waits is answered 94 at that time-out and, polling again, stays on.
TEST_F(Delivery, ASessionNobodyPollsIsClosedAtThePollingTimeOutAndAPolledOneStays) {
  start(false, 15);
  const std::string left = startSession();
  const std::string polled = startSession();
  Client c(port_);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.send(post(poll(polled))));
    ASSERT_TRUE(eventually([&] { return waiting(polled); }));
    advance(15);
    EXPECT_EQ(decodeJson(c.read().body).code, 94) << round;
    EXPECT_TRUE(eventually([&] { return sessions_->getSessionId(left).empty(); })) << round;
    EXPECT_FALSE(sessions_->getSessionId(polled).empty()) << round;
  }
}

TEST_F(Delivery, AWaitingPollOutlivesTheAcknowledgementCheckUntilItsOwnTimeOut) {
  start(false, 60);
  const std::string uuid = startSession();
  Client c(port_);
  ASSERT_TRUE(c.send(post(poll(uuid))));
  ASSERT_TRUE(eventually([&] { return waiting(uuid); }));
  // Past the 20 seconds of the acknowledgement check, within "polling_timeout".
  advance(25);
  Client sender(port_);
  ASSERT_EQ(command(sender, send(uuid, "json:late")).code, 92);
  const JsonAnswer a = decodeJson(c.read().body);
  EXPECT_EQ(a.code, 200) << "the poll waited for its response";
  EXPECT_EQ(a.item, "late");
}

TEST_F(Delivery, APollReplacedByANewerOneIsAnswered94AtOnce) {
  startToTimeOutPolls(1000);
  const std::string uuid = startSession();
  // Each poll on its own connection replaces the one before, which hears 94
  // without the clock moving; the newest still gets the response.
  std::vector<std::unique_ptr<Client>> polls;
  for (int i = 0; i < 5; ++i) {
    polls.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(polls.back()->send(post(poll(uuid))));
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return waiting(uuid); }));
      continue;
    }
    const JsonAnswer replaced = decodeJson(polls[i - 1]->read().body);
    EXPECT_EQ(replaced.code, 94) << i - 1;
    EXPECT_EQ(replaced.description, "session '" + uuid + "' polling requisition");
  }
  ASSERT_TRUE(waiting(uuid));
  Client sender(port_);
  ASSERT_EQ(command(sender, send(uuid, "json:late")).code, 92);
  const JsonAnswer a = decodeJson(polls.back()->read().body);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.item, "late");
  // A replaced connection that polls again waits like any other (once the
  // answered poll no longer waits, so that the wait seen is the new one's).
  ASSERT_TRUE(eventually([&] { return !waiting(uuid); }));
  ASSERT_TRUE(polls[0]->send(post(poll(uuid))));
  ASSERT_TRUE(eventually([&] { return waiting(uuid); }));
  advanceUntilAnswered(*polls[0], 1000);
  const JsonAnswer again = decodeJson(polls[0]->read().body);
  EXPECT_EQ(again.code, 94) << "replaced by none: answered at the time-out";
}

TEST_F(Delivery, PollsThatComeAtOnceLeaveOnlyTheNewestWaiting) {
  startToTimeOutPolls(1000);
  const std::string uuid = startSession();
  // All sent before any is answered, so that the engine threads take them
  // side by side: every poll but the one left waiting hears 94 at once.
  constexpr int kPolls = 64;
  std::vector<std::unique_ptr<Client>> polls;
  for (int i = 0; i < kPolls; ++i) polls.push_back(std::make_unique<Client>(port_));
  for (auto& p : polls) ASSERT_TRUE(p->send(post(poll(uuid))));
  auto answered = [&] {
    int n = 0;
    for (auto& p : polls) n += readable(*p, 0) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return answered() == kPolls - 1; })) << answered() << " answered";
  ASSERT_TRUE(waiting(uuid));
  for (auto& p : polls)
    if (!readable(*p, 0)) advanceUntilAnswered(*p, 1000);
  for (int i = 0; i < kPolls; ++i) EXPECT_EQ(decodeJson(polls[i]->read().body).code, 94) << i;
}

TEST_F(Delivery, AResponseWaitingForAPollIsWrittenWhenItIsPosted) {
  start(false, 1000);
  const std::string uuid = startSession();
  Client waiter(port_);
  ASSERT_TRUE(waiter.send(post(poll(uuid))));
  ASSERT_TRUE(eventually([&] { return waiting(uuid); }));
  Client sender(port_);
  ASSERT_EQ(command(sender, send(uuid, "json:late")).code, 92);
  const JsonAnswer a = decodeJson(waiter.read().body);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.item, "late");
}

TEST_F(Delivery, WithAcknowledgementsAResponseIsHeldUntilAcknowledgedAndResentAfter20Seconds) {
  start(true, 1000);
  auto ws = openWebSocket();
  const std::string uuid = startOnWebSocket(*ws);
  ws->send(clientFrame(0x82, send(uuid, "buffer:one,two")));

  // The command is acknowledged at once, then the first response comes.
  const BinaryAnswer ack = decodeBinary(frame(*ws));
  EXPECT_EQ(ack.code, 92);
  EXPECT_EQ(ack.text, "ACK");
  const std::string firstBytes = frame(*ws);
  const BinaryAnswer first = decodeBinary(firstBytes);
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.text, "The request is OK (this is the standard response for successful HTTP requests)");
  ASSERT_EQ(first.rest.size(), 32u + 4u) << first.rest;
  EXPECT_EQ(first.rest.substr(32), ":one");

  // Unacknowledged: 20 seconds on, the same response comes again, not the next one.
  advance(20);
  EXPECT_EQ(frame(*ws), firstBytes);

  // An acknowledgement naming another response releases nothing; the right one does.
  ws->send(clientFrame(0x82, R"({"action":"execute","event":"ack","thread":"t1","session":")" + uuid +
                                 R"(","id":"00000000000000000000000000000000"})"));
  ws->send(clientFrame(0x82, R"({"action":"execute","event":"ack","thread":"t1","session":")" + uuid +
                                 R"(","id":")" + first.rest.substr(0, 32) + R"("})"));
  const BinaryAnswer second = decodeBinary(frame(*ws));
  EXPECT_EQ(second.code, 200);
  EXPECT_EQ(second.rest.substr(32), ":two");
  EXPECT_NE(second.rest.substr(0, 32), first.rest.substr(0, 32));
}

TEST_F(Delivery, WithoutAcknowledgementsBufferResponsesFollowOneAnother) {
  start(false, 1000);
  auto ws = openWebSocket();
  const std::string uuid = startOnWebSocket(*ws);
  ws->send(clientFrame(0x82, send(uuid, "buffer:one,two,three")));
  for (const char* item : {":one", ":two", ":three"}) {
    const BinaryAnswer a = decodeBinary(frame(*ws));
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.rest.substr(32), item);
  }
}

TEST_F(Delivery, TheSweepClosesAnIdleSessionWithoutAWordToTheBrowser) {
  // Idle longer than 3 seconds at a sweep every 4; no check is due before
  // the 20 seconds of the acknowledgement check, which would answer the poll.
  start(false, 1000, 3, 4);
  const std::string uuid = startSession();
  Client c(port_);
  ASSERT_TRUE(c.send(post(poll(uuid))));
  ASSERT_TRUE(eventually([&] { return waiting(uuid); }));
  // The poll's own operation lets go of the session soon after.
  ASSERT_TRUE(eventually([&] {
    JSON_Session* s = sessions_->holdSession(sessions_->getSessionId(uuid));
    return s != nullptr && s->releaseCheckHold() == 0;
  }));
  // A sweep that still finds the session in use leaves it to the next one.
  for (int sweep = 0; sweep < 4 && sessions_->sessionsCollected() == 0; ++sweep) {
    advance(sweep == 0 ? 5 : 4);
    for (int i = 0; i < 2000 && sessions_->sessionsCollected() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The last pass may still be on its way on a busy machine.
  ASSERT_TRUE(eventually([&] { return sessions_->sessionsCollected() != 0; }));
  ASSERT_EQ(sessions_->sessionsCollected(), 1);
  // Counted before it is deleted, which frees its uuid.
  EXPECT_TRUE(eventually([&] { return sessions_->getSessionId(uuid).empty(); }));
  // The poll still waits; a status written by the close would come before
  // the answer to the next request on the same connection.
  ASSERT_TRUE(c.send(post(poll(uuid))));
  const JsonAnswer next = decodeJson(c.read().body);
  EXPECT_EQ(next.code, 90);
}

TEST_F(Delivery, AWebSocketIsPingedAtItsInterval) {
  start(false, 1000, 600, 600, 5);
  auto ws = openWebSocket();
  const std::string uuid = startOnWebSocket(*ws);
  const uint64_t id = std::strtoull(sessions_->getSessionId(uuid).c_str(), nullptr, 16);
  // A connection busy at the moment of a ping (a write completing) is not
  // pinged until the next interval: a few intervals are given.
  bool pinged = false;
  for (int interval = 0; interval < 5 && !pinged; ++interval) {
    advance(5);
    ASSERT_TRUE(eventually([&] {
      JSON_Session* s = sessions_->holdSession(id);
      const bool restarted = s != nullptr && s->getWsPingElapsedTime() == 0;
      JSON_Session_Manager::releaseHold(s);
      return restarted;
    }));
    pollfd p{ws->fd(), POLLIN, 0};
    pinged = ::poll(&p, 1, 2000) == 1;
  }
  ASSERT_TRUE(pinged);
  int op = 0;
  EXPECT_EQ(frame(*ws, &op), "TESSARO");
  EXPECT_EQ(op, 0x9);
}

// A WebSocket on a pass-through path gets its session at once; its frames go
// to the session unread, and once it closes the session is removed.
TEST_F(Delivery, PassThroughFramesReachTheSessionUnparsed) {
  start(false, 1000, 600, 15);
  auto ws = openWebSocket("/app/passthrough");
  ASSERT_TRUE(eventually([&] { return sessions_->sessionsAdded() == 1; }));
  ws->send(clientFrame(0x82, R"({"action":"start"})"));
  ws->send(clientFrame(0x82, std::string("\x01\x00raw", 5)));
  ws->send(clientFrame(0x89, "ping"));
  int op = 0;
  EXPECT_EQ(frame(*ws, &op), "ping") << "only the ping is answered";
  EXPECT_EQ(op, 0xA);
  {
    std::lock_guard<std::mutex> l(observed_.lock);
    const std::vector<std::string> expected{R"({"action":"start"})", std::string("\x01\x00raw", 5)};
    EXPECT_EQ(observed_.passedThrough, expected);
  }
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(observed_.lock);
    id = observed_.sessionIds.at(0);
  }
  auto flag = [&](std::atomic<bool> JSON_Session::*member) {
    JSON_Session* s = sessions_->holdSession(id);
    const bool set = s != nullptr && (s->*member).load();
    JSON_Session_Manager::releaseHold(s);
    return set;
  };
  EXPECT_TRUE(flag(&JSON_Session::wsBound));
  ws.reset();
  ASSERT_TRUE(eventually([&] { return flag(&JSON_Session::closedByConnection); }));
  // Marked by the check, removed by the next sweep.
  advance(1);
  ASSERT_TRUE(eventually([&] { return flag(&JSON_Session::removeRequested); }));
  advance(14);
  EXPECT_TRUE(eventually([&] { return sessions_->findSession(id) == nullptr; }));
}

// A session the connection is using, idle as it may be, is not deleted under
// it: here the start that reuses it closes it from within.
TEST_F(Delivery, ASessionIsNotClosedUnderTheConnectionThatUsesIt) {
  start(false, 1000);
  const std::string uuid = startSession();
  observed_.closeOnConnect = true;
  Client c(port_);
  const JsonAnswer reused = command(c, R"({"action":"start","sessions":[")" + uuid + R"("]})");
  EXPECT_EQ(reused.code, 81);
  // The session can be closed once the command is done with it, not before:
  // the hook's attempt (and that of the first start, which may come late) was refused.
  const std::string name = sessions_->getSessionId(uuid);
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(eventually([&] { return sessions_->CloseSession(std::strtoull(name.c_str(), nullptr, 16)); }));
  {
    std::lock_guard<std::mutex> l(observed_.lock);
    EXPECT_FALSE(observed_.closeResults.empty());
    for (bool closed : observed_.closeResults) EXPECT_FALSE(closed);
  }
  EXPECT_EQ(command(c, poll(uuid)).code, 90);
}

// What waits for the browser is counted while it waits: a response written
// again after 20 seconds counts once, and each release gives its bytes back,
// so a session whose browser keeps up never grows towards a bound.
TEST_F(Delivery, TheBytesWaitingCountEachResponseOnceUntilItIsReleased) {
  start(true, 1000);
  auto ws = openWebSocket();
  const std::string uuid = startOnWebSocket(*ws);
  auto waitingBytes = [&] {
    JSON_Session* s = sessions_->holdSession(sessions_->getSessionId(uuid));
    const uint64_t n = s != nullptr ? s->queuedBytes() : 0;
    JSON_Session_Manager::releaseHold(s);
    return n;
  };
  EXPECT_EQ(waitingBytes(), 0u);
  // Two responses of one size, the second posted while the first waits for
  // its acknowledgement.
  ws->send(clientFrame(0x82, send(uuid, "buffer:one")));
  EXPECT_EQ(decodeBinary(frame(*ws)).code, 92);
  const BinaryAnswer first = decodeBinary(frame(*ws));
  ASSERT_EQ(first.rest.size(), 32u + 4u) << first.rest;
  const uint64_t one = waitingBytes();
  EXPECT_GT(one, first.rest.size());
  ws->send(clientFrame(0x82, send(uuid, "buffer:two")));
  EXPECT_EQ(decodeBinary(frame(*ws)).code, 92);
  EXPECT_TRUE(eventually([&] { return waitingBytes() == 2 * one; })) << waitingBytes();

  // Written again after 20 seconds, still counted once.
  advance(20);
  EXPECT_EQ(decodeBinary(frame(*ws)).rest, first.rest);
  EXPECT_EQ(waitingBytes(), 2 * one);

  auto release = [&](const std::string& id) {
    ws->send(clientFrame(0x82, R"({"action":"execute","event":"ack","thread":"t1","session":")" + uuid +
                                   R"(","id":")" + id + R"("})"));
  };
  release(first.rest.substr(0, 32));
  const BinaryAnswer second = decodeBinary(frame(*ws));
  ASSERT_EQ(second.rest.size(), 32u + 4u) << second.rest;
  EXPECT_TRUE(eventually([&] { return waitingBytes() == one; })) << waitingBytes();
  release(second.rest.substr(0, 32));
  EXPECT_TRUE(eventually([&] { return waitingBytes() == 0; })) << waitingBytes();
}

}  // namespace
}  // namespace coresession
