// Commands over real sockets: the status answers in their JSON and binary
// forms, starting and reusing sessions, stopping them, and what a reused
// connection context forgets.
#include "session_fixture.h"

namespace coresession {
namespace {

class Commands : public SessionServer {};

TEST_F(Commands, StatusAnswersOverHttpAndOnlyAnUnknownSessionClosesTheConnection) {
  start(false);
  const std::string uuid = startSession();
  ASSERT_TRUE(isCompactUuid(uuid)) << uuid;
  struct Case {
    std::string body;
    int code;
    std::string description;
  } cases[] = {
      {R"({"session":"x"})", 97, "the field action is missing"},
      {R"({"action":"polling"})", 95, "the field session is missing or have invalid length"},
      {R"({"action":"execute","event":"send","thread":"t1"})", 95,
       "the field session is missing or have invalid length"},
      {R"({"action":"start","session":")" + uuid + R"("})", 96,
       "the field session can't be informed in session start"},
      {R"({"action":"other","session":")" + uuid + R"("})", 98, "the action informed is invalid"},
      {R"({"action":"execute","event":"send","thread":"t1","session":")" + uuid + R"("})", 92,
       "the request was accepted by the session"},
      // A disconnect for a session that is gone is answered as accepted.
      {R"({"action":"execute","event":"disconnect","thread":"t1","session":"0123"})", 92,
       "the request was accepted by the session"},
  };
  // Every one of these keeps the connection: they all go over one.
  Client c(port_);
  for (const Case& k : cases) {
    Response raw;
    const JsonAnswer a = command(c, k.body, &raw);
    EXPECT_EQ(a.code, k.code) << k.body << "\n" << raw.body;
    EXPECT_EQ(a.description, k.description) << k.body;
    EXPECT_TRUE(a.session.empty()) << "only 81 and 91 name the session";
    EXPECT_NE(raw.header("Connection"), "close") << k.body;
    EXPECT_EQ(raw.header("Content-Type"), "application/json;charset=\"UTF-8\"");
  }

  Response raw;
  const JsonAnswer unknown = command(c, R"({"action":"polling","session":"feedfacefeedfacefeedfacefeedface"})", &raw);
  EXPECT_EQ(unknown.code, 90);
  EXPECT_EQ(unknown.description,
            "the session 'feedfacefeedfacefeedfacefeedface' doesn't exists, command: get session from string");
  EXPECT_EQ(raw.header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Commands, ABodyWithoutACommandGets400AndTheConnectionRulesOfHttp) {
  start(false);
  const std::string bodies[] = {"", "{", "not json", "{\"action\":\"start\"", std::string(3000, '{')};
  // Over one kept connection: each is answered, and the connection goes on.
  Client c(port_);
  for (const std::string& body : bodies) {
    ASSERT_TRUE(c.send(post(body))) << body;
    Response r = c.read();
    ASSERT_TRUE(r.ok) << body;
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(decodeJson(r.body).code, 400) << r.body;
    EXPECT_NE(r.header("Connection"), "close") << body;
  }
  EXPECT_EQ(command(c, R"({"action":"start"})").code, 91);
  // A request that asks to close is answered, then closed.
  for (int i = 0; i < 200; ++i) {
    Client once(port_);
    ASSERT_TRUE(once.send(post("{", "Connection: close\r\n")));
    Response r = once.read();
    ASSERT_EQ(r.status, 400) << i;
    EXPECT_EQ(r.header("Connection"), "close");
    ASSERT_TRUE(once.closedByPeer()) << i;
  }
}

TEST_F(Commands, StatusAnswersOnAWebSocketFollowTheFormOfTheFrame) {
  start(false);
  auto ws = openWebSocket();
  // A binary frame is answered in the binary form.
  ws->send(clientFrame(0x82, R"({"action":"start"})"));
  int op = 0;
  const BinaryAnswer started = decodeBinary(frame(*ws, &op));
  EXPECT_EQ(op, 0x2);
  EXPECT_EQ(started.code, 91);
  ASSERT_EQ(started.text.rfind("session '", 0), 0u) << started.text;
  const std::string uuid = started.text.substr(9, 32);
  EXPECT_TRUE(isCompactUuid(uuid));
  EXPECT_EQ(started.text, "session '" + uuid + "' started");
  EXPECT_EQ(started.rest, std::string(1, '\0'));

  struct Case {
    std::string body;
    int code;
    std::string text;
  } cases[] = {
      {R"({"session":"x"})", 97, "the field action is missing"},
      {R"({"action":"start","sessions":["0000",")" + uuid + R"("]})", 81, "reusing session '" + uuid + "'"},
      {R"({"action":"polling","session":"abc"})", 90,
       "the session 'abc' doesn't exists, command: get session from string"},
  };
  for (const Case& k : cases) {
    ws->send(clientFrame(0x82, k.body));
    const BinaryAnswer a = decodeBinary(frame(*ws, &op));
    EXPECT_EQ(op, 0x2) << k.body;
    EXPECT_EQ(a.code, k.code) << k.body;
    EXPECT_EQ(a.text, k.text) << k.body;
    EXPECT_EQ(a.rest, std::string(1, '\0')) << k.body;
  }
  // An unknown session on a WebSocket does not end it; a text frame is answered as JSON text.
  ws->send(clientFrame(0x81, R"({"session":"x"})"));
  const std::string text = frame(*ws, &op);
  EXPECT_EQ(op, 0x1);
  const JsonAnswer a = decodeJson(text);
  EXPECT_EQ(a.code, 97) << text;

  // Ping frames are answered with the same payload and never parsed.
  ws->send(clientFrame(0x89, "are you there"));
  EXPECT_EQ(frame(*ws, &op), "are you there");
  EXPECT_EQ(op, 0xA);
}

TEST_F(Commands, StartMakesASessionAndAStartNamingItReusesIt) {
  start(false);
  const std::string first = startSession();
  Client c(port_);
  JsonAnswer a = command(c, R"({"action":"start","sessions":["ffffffffffffffffffffffffffffffff",")" + first +
                                R"("]})");
  EXPECT_EQ(a.code, 81);
  EXPECT_EQ(a.session, first);
  EXPECT_EQ(a.description, "reusing session '" + first + "'");

  a = command(c, R"({"action":"start","sessions":["ffffffffffffffffffffffffffffffff"]})");
  EXPECT_EQ(a.code, 91);
  EXPECT_TRUE(isCompactUuid(a.session));
  EXPECT_NE(a.session, first);
  EXPECT_EQ(a.description, "session '" + a.session + "' started");
  EXPECT_EQ(sessions_->getSessionId(first).empty(), false);
  EXPECT_EQ(sessions_->getSessionId(a.session).empty(), false);
}

TEST_F(Commands, StopAnswers93AndTheWaitingPollGets99ThenTheSessionIsGone) {
  start(false);
  const std::string uuid = startSession();
  Client poll(port_);
  ASSERT_TRUE(poll.send(post(R"({"action":"polling","session":")" + uuid + R"("})")));
  // The poll waits: the stop is answered first.
  ASSERT_TRUE(eventually([&] {
    JSON_Session* s = sessions_->holdSession(sessions_->getSessionId(uuid));
    const bool waiting = s != nullptr && s->isWaiting();
    JSON_Session_Manager::releaseHold(s);
    return waiting;
  }));
  Client stop(port_);
  const JsonAnswer stopped = command(stop, R"({"action":"stop","session":")" + uuid + R"("})");
  EXPECT_EQ(stopped.code, 93);
  EXPECT_EQ(stopped.description, "the stop request was accepted by session");

  const Response r = poll.read();
  const JsonAnswer finalized = decodeJson(r.body);
  EXPECT_EQ(finalized.code, 99) << r.body;
  EXPECT_EQ(finalized.description, "the session '" + uuid + "' was gracefully stopped");
  EXPECT_NE(r.header("Connection"), "close");

  // Once written, the 99 releases the session: its uuid names nothing any more.
  EXPECT_TRUE(eventually([&] { return sessions_->getSessionId(uuid).empty(); }));
  Client later(port_);
  EXPECT_EQ(command(later, R"({"action":"polling","session":")" + uuid + R"("})").code, 90);
}

TEST_F(Commands, AStopOnTheSessionsOwnWebSocketWrites99AfterTheCommand) {
  start(false);
  auto ws = openWebSocket();
  ws->send(clientFrame(0x82, R"({"action":"start"})"));
  const std::string uuid = decodeBinary(frame(*ws)).text.substr(9, 32);
  ws->send(clientFrame(0x82, R"({"action":"polling","session":")" + uuid + R"("})"));
  ws->send(clientFrame(0x82, R"({"action":"stop","session":")" + uuid + R"("})"));
  // The 99 is posted while the connection runs the stop: the write
  // notification writes it once the connection is free.
  EXPECT_EQ(decodeBinary(frame(*ws)).code, 93);
  int op = 0;
  const JsonAnswer finalized = decodeJson(frame(*ws, &op));
  EXPECT_EQ(op, 0x1);
  EXPECT_EQ(finalized.code, 99);
  EXPECT_EQ(finalized.description, "the session '" + uuid + "' was gracefully stopped");
  EXPECT_TRUE(eventually([&] { return sessions_->getSessionId(uuid).empty(); }));
}

TEST_F(Commands, TheForwardedAddressOfAWebSocketsUpgradeReachesItsCommands) {
  start(false);
  auto ws = openWebSocket("/ws", "X-Forwarded-For: 198.51.100.4\r\n");
  ws->send(clientFrame(0x82, R"({"action":"start"})"));
  EXPECT_EQ(decodeBinary(frame(*ws)).code, 91);
  std::lock_guard<std::mutex> l(observed_.lock);
  ASSERT_EQ(observed_.commands.size(), 1u);
  EXPECT_EQ(observed_.commands[0].second, "198.51.100.4");
}

TEST_F(Commands, AReusedContextForgetsTheForwardedAddressOfItsLastConnection) {
  start(false);
  const JSON_Context* first = nullptr;
  {
    Client c(port_);
    ASSERT_TRUE(c.send(post(R"({"action":"start"})", "X-Forwarded-For: 203.0.113.7\r\n")));
    ASSERT_EQ(decodeJson(c.read().body).code, 91);
    std::lock_guard<std::mutex> l(observed_.lock);
    ASSERT_EQ(observed_.commands.size(), 1u);
    first = observed_.commands[0].first;
    EXPECT_EQ(observed_.commands[0].second, "203.0.113.7");
  }
  // The pool hands out the free context again (the listener keeps one
  // context ready for the next connection, so it may take one more).
  ASSERT_TRUE(eventually([&] { return first->status.load() == CTX_FREE; }));
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t n = 2; n <= 4; ++n) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->send(post(R"({"session":"x"})")));
    ASSERT_EQ(decodeJson(clients.back()->read().body).code, 97);
    std::lock_guard<std::mutex> l(observed_.lock);
    ASSERT_EQ(observed_.commands.size(), n);
    if (observed_.commands.back().first != first) continue;
    EXPECT_EQ(observed_.commands.back().second, "");
    return;
  }
  FAIL() << "the context was not reused";
}

}  // namespace
}  // namespace coresession
