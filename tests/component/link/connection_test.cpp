// A socket connection driving scripted sessions of the stand-in over
// loopback: login, sends, dispatch, modal waits with nested sends, replies.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "lib_comm/connerror.h"
#include "remote/connsocket.h"
#include "remote/messages.h"
#include "standin.h"
#include "wire_util.h"

namespace {

using appserver::Msg;
using appserver::Pack;

Msg Box(const char* text) { return appserver::BoxMsg(text, "Cap", 0); }

// The terminal's part in the waits: each turn answers the newest waiting
// modal message as the browser would, after sending the events queued for
// that moment.
class Browser;

class TestConnection : public TConnectionSocket {
 public:
  explicit TestConnection(TConnectionThread* t) : TConnectionSocket(1, t) {}
  unsigned char ExecMessage(TReceiveMessage* m) override {
    seen.push_back(m->msgCode);
    unsigned char r = TConnectionSocket::ExecMessage(m);
    if (m->modalLevel != nullptr) {
      waiting.push_back(m);
      levels.push_back(static_cast<int>(m->modalLevel - modalLevel(0)));
    }
    return r;
  }
  std::vector<uint16_t> seen;
  std::vector<TReceiveMessage*> waiting;
  std::vector<int> levels;
};

class Browser : public TConnectionThread {
 public:
  int getStatus() override { return 2; }
  bool processMessage(bool) override {
    ++turns;
    if (conn->waiting.empty()) return true;
    // An event to send before answering the wait it belongs to.
    if (!clicks.empty() && clicks.front().first == conn->waiting.size()) {
      uint16_t handle = clicks.front().second;
      clicks.erase(clicks.begin());
      MESSAGE_MS_CLICK click(handle);
      conn->SendMessage(nullptr, &click);
      return true;
    }
    TReceiveMessage* m = conn->waiting.back();
    conn->waiting.pop_back();
    static_cast<MESSAGE_MS_MESSAGEBOX*>(m)->nreturn = answer++;
    m->modalLevel->store(0);
    m->clearFlags(TMessage::pending);
    return true;
  }
  TestConnection* conn = nullptr;
  std::vector<std::pair<size_t, uint16_t>> clicks;  // (waits open, handle)
  int32_t answer = 6;
  int turns = 0;
};

struct Session {
  Session() : conn(&browser) {
    browser.conn = &conn;
    EXPECT_GT(server.start(), 0);
  }
  void open() {
    conn.configure(tString("127.0.0.1"), server.port(), false);
    ASSERT_TRUE(conn.connect(1, "alice", "ws01", "20240223033430", nullptr));
  }
  appserver::StandIn server;
  Browser browser;
  TestConnection conn;
};

std::vector<std::pair<uint16_t, Bytes>> Wire(appserver::StandIn& s) {
  std::vector<std::pair<uint16_t, Bytes>> out;
  for (auto& r : s.received()) out.push_back({r.msg.code, Bytes(r.msg.fields.begin(), r.msg.fields.end())});
  return out;
}

}  // namespace

TEST(Connection, ConnectRefusesMissingTargetAndThrowsServerCodes) {
  Session s;
  EXPECT_FALSE(s.conn.connect(1, "u", "c", "b", nullptr));  // no host yet
  s.conn.configure(tString("127.0.0.1"), 0, false);
  EXPECT_FALSE(s.conn.connect(1, "u", "c", "b", nullptr));
  EXPECT_EQ(s.conn.registry()->current(), nullptr);
  EXPECT_TRUE(s.server.loginPackets().empty());

  appserver::LoginReply refuse;
  refuse.error = 2;
  s.server.setLogins({refuse});
  s.conn.configure(tString("127.0.0.1"), s.server.port(), false);
  try {
    s.conn.connect(1, "u", "c", "b", nullptr);
    ADD_FAILURE() << "no exception";
  } catch (tConnnErrorException* e) {
    EXPECT_EQ(e->code, 2);
    EXPECT_STREQ(e->file, CONNSOCKET_SOURCE);
    EXPECT_EQ(e->line, 199u);
    delete e;
  }
  EXPECT_FALSE(s.conn.isOpen());
}

TEST(Connection, RedirectedConnectKeepsTheTargetAndReconnectsAsOne) {
  appserver::StandIn target;
  ASSERT_GT(target.start(), 0);
  Session s;
  appserver::LoginReply redirect;
  redirect.host = "127.0.0.1";
  redirect.port = std::to_string(target.port());
  s.server.setLogins({redirect});
  s.conn.configure(tString("127.0.0.1"), s.server.port(), false);
  ASSERT_TRUE(s.conn.connect(1, "u", "c", "b", nullptr));
  EXPECT_TRUE(s.conn.isOpen());
  EXPECT_EQ(s.conn.port, target.port());
  EXPECT_NE(s.conn.reader(), nullptr);
  tMsgManCli* firstManager = s.conn.registry()->FindConnection(7);

  // A second Open of the one-connection registry answers 1 again and every
  // id then finds the new manager.
  unsigned char err = 0;
  EXPECT_EQ(s.conn.registry()->Open(1, "127.0.0.1", target.port(), nullptr, &err, "u", "c", "b", nullptr), 1);
  tMsgManCli* second = s.conn.registry()->FindConnection(1);
  EXPECT_NE(second, firstManager);
  EXPECT_EQ(s.conn.registry()->FindConnection(0), second);
}

TEST(Connection, DialogSessionShowsTheDialogThenAsksTheBoxOnEachClick) {
  Session s;
  s.server.setScript(appserver::DialogScript());
  std::vector<appserver::Received> told;
  std::mutex toldLock;
  s.server.setReplyListener([&](const appserver::Received& r) {
    std::lock_guard<std::mutex> g(toldLock);
    told.push_back(r);
  });
  s.open();
  MESSAGE_MS_APPSTARTED start(1);
  start.remotetype = 1;
  start.program = "demo";
  start.environment = "env";
  EXPECT_EQ(s.conn.SendMessage(nullptr, &start), 0);

  // Dialog, title, button, title, show; the start's answer ends there and
  // nothing waits.
  EXPECT_EQ(s.conn.seen, (std::vector<uint16_t>{0x0207, 0x00F2, 0x0028, 0x00F2, 0x00F7}));
  EXPECT_TRUE(s.conn.levels.empty());
  auto wire = Wire(s.server);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].first, 0x000B);
  EXPECT_EQ(wire[0].second, Hex("01 00 00 00 00 00 00 00 64 65 6D 6F 00 00 00 00 00 00 65 6E 76 00 00 00 00 00 00"));
  EXPECT_EQ(s.server.replies(), 0);

  // Each click of the button asks the box; the answer goes back as 0xC16E
  // with nreturn alone, and the server counts and reports it.
  for (int round = 0; round < 2; ++round) {
    s.conn.seen.clear();
    MESSAGE_MS_CLICK click(3);
    EXPECT_EQ(s.conn.SendMessage(nullptr, &click), 0);
    EXPECT_EQ(s.conn.seen, std::vector<uint16_t>{0x809C});
    wire = Wire(s.server);
    ASSERT_EQ(wire.size(), 3u + 2u * size_t(round));
    EXPECT_EQ(wire[wire.size() - 2].first, 0x8021);
    EXPECT_EQ(wire.back(), (std::pair<uint16_t, Bytes>(0xC16E, Hex(round == 0 ? "06 00 00 00" : "07 00 00 00"))));
    EXPECT_EQ(s.server.received().back().msg.handle, 1);
    EXPECT_EQ(s.server.replies(), round + 1);
    EXPECT_EQ(s.conn.modalLevel(0)->load(), 0);
  }
  {
    std::lock_guard<std::mutex> g(toldLock);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].msg.fields, Hex("07 00 00 00"));
    EXPECT_EQ(told[1].connection, 0);
  }
  EXPECT_FALSE(s.conn.doQuit());
  s.conn.disconnect();
  EXPECT_FALSE(s.conn.isOpen());
  EXPECT_TRUE(s.server.waitFinished(1));
}

TEST(Connection, DialogSessionStartsOnTheBrowsersStartMessageToo) {
  // The browser starts a program with MS_REMOTESTARTED (or its second
  // form); it gets the same dialog as MS_APPSTARTED.
  Session s;
  s.server.setScript(appserver::DialogScript());
  s.open();
  MESSAGE_MS_REMOTESTARTED start(1);
  start.prog = "demo";
  EXPECT_EQ(s.conn.SendMessage(nullptr, &start), 0);
  EXPECT_EQ(s.conn.seen, (std::vector<uint16_t>{0x0207, 0x00F2, 0x0028, 0x00F2, 0x00F7}));
  auto wire = Wire(s.server);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].first, 0x823E);
  s.conn.disconnect();
  EXPECT_TRUE(s.server.waitFinished(1));
}

TEST(Connection, NestedModalWaitsSendEventsBeforeTheirReplies) {
  Session s;
  appserver::Script script;
  script.answers[0x000B] = {{Box("first")}};
  script.answers[0x8021] = {{Box("second")}};
  s.server.setScript(script);
  s.open();
  // While the first box waits, the browser clicks; the click's answer is a
  // second box, which takes the next level and is answered first.
  s.browser.clicks = {{1, 4}};
  s.browser.answer = 1;
  MESSAGE_MS_APPSTARTED start(1);
  s.conn.SendMessage(nullptr, &start);

  EXPECT_EQ(s.conn.levels, (std::vector<int>{0, 1}));
  auto wire = Wire(s.server);
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(wire[0].first, 0x000B);
  EXPECT_EQ(wire[1].first, 0x8021);
  EXPECT_EQ(wire[2], (std::pair<uint16_t, Bytes>(0xC16E, Hex("01 00 00 00"))));  // the second box
  EXPECT_EQ(wire[3], (std::pair<uint16_t, Bytes>(0xC16E, Hex("02 00 00 00"))));  // then the first
  EXPECT_EQ(s.conn.modalLevel(0)->load(), 0);
  EXPECT_EQ(s.conn.modalLevel(1)->load(), 0);

  // A later box takes level 0 again.
  s.conn.levels.clear();
  s.conn.SendMessage(nullptr, &start);
  EXPECT_EQ(s.conn.levels, std::vector<int>{0});
}

TEST(Connection, MessagesWithoutReplyOrClassAreAcknowledged) {
  Session s;
  appserver::Script script;
  // The last message needs no reply: acknowledged on its handle. Then a code
  // without a message class, acknowledged too.
  script.answers[0x000B] = {{appserver::TextMsg(2, "x")}, {Msg{5, 0x0005, {}}}};
  s.server.setScript(script);
  s.open();
  MESSAGE_MS_APPSTARTED start(1);
  s.conn.SendMessage(nullptr, &start);
  auto got = s.server.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].msg.code, 0x413A);
  EXPECT_EQ(got[1].msg.handle, 2);
  EXPECT_TRUE(got[1].msg.fields.empty());
  EXPECT_EQ(got[2].msg.code, 0x413A);
  EXPECT_EQ(got[2].msg.handle, 5);
  EXPECT_EQ(s.conn.seen, std::vector<uint16_t>{0x00F2});
}

TEST(Connection, LargeAnswersTravelCompressed) {
  Session s;
  appserver::Script script;
  std::string big(3000, 'w');
  script.answers[0x000B] = {{appserver::TextMsg(2, big.c_str()), appserver::TextMsg(3, "tail")}};
  s.server.setScript(script);
  s.open();
  MESSAGE_MS_APPSTARTED start(1);
  start.program = std::string(400, 'p').c_str();
  s.conn.SendMessage(nullptr, &start);
  EXPECT_EQ(s.conn.seen, (std::vector<uint16_t>{0x00F2, 0x00F2}));
  auto got = s.server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GT(got[0].msg.fields.size(), 400u);
}

TEST(Connection, SendAfterFailureThrowsUndefined) {
  Session s;
  s.server.setScript({});
  s.open();
  s.server.stop();  // the server goes away
  MESSAGE_MS_APPSTARTED start(1);
  try {
    s.conn.SendMessage(nullptr, &start);
    ADD_FAILURE() << "no exception";
  } catch (tConnnErrorException* e) {
    EXPECT_EQ(e->code, 8);  // the exchange itself fails first
    delete e;
  }
  try {
    s.conn.SendMessage(nullptr, &start);
    ADD_FAILURE() << "no exception";
  } catch (tConnnErrorException* e) {
    EXPECT_STREQ(e->text, "Communication error: Undefined");
    EXPECT_EQ(e->line, 324u);
    delete e;
  }
}
