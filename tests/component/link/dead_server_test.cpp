// A server that goes away or goes quiet: the login answer and every awaited
// answer have a bounded wait, and between exchanges a connection the server
// closed or reset is noticed without a send. The waits are shortened here;
// only the outcome is asserted, never how long it took.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "lib_comm/connerror.h"
#include "lib_comm/msgmanager.h"
#include "remote/climanager.h"
#include "remote/connsocket.h"
#include "remote/messages.h"
#include "standin.h"
#include "support/short_waits.h"
#include "wire_util.h"

namespace {

using namespace std::chrono_literals;


int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

class NoThread : public TConnectionThread {
 public:
  int getStatus() override { return 2; }
  bool processMessage(bool) override { return true; }
};

// Runs f and returns the code of the link failure it throws (-1: none).
template <class F>
int ConnErrorOf(F f) {
  try {
    f();
  } catch (tConnnErrorException* e) {
    const int code = e->code;
    delete e;
    return code;
  }
  return -1;
}

// Checks an idle connection until the failure shows; the bound is only a
// safety net.
int IdleFailure(TConnectionSocket& conn) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    const int code = ConnErrorOf([&] { conn.checkIdle(); });
    if (code >= 0) return code;
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

}  // namespace

TEST(DeadServer, LoginAnswersThatNeverCompleteEndTheLogin) {
  // The wait bounds the whole answer: the part of it sent must come inside
  // the wait, which is long enough for a loaded machine to carry it.
  struct Case {
    const char* what;
    int partial;  // bytes of the answer before the silence
    std::chrono::milliseconds wait;
    unsigned char expected;
  } cases[] = {
      {"nothing after the connection", 0, 300ms, 10},
      {"part of the answer, then nothing", 100, 5s, 17},
  };
  const int before = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShortWaits waits(c.wait, 300ms);
    appserver::StandIn server;
    server.setSilence(appserver::StandIn::Silence::Login);
    server.setShortAnswer(c.partial);
    ASSERT_GT(server.start(), 0);
    {
      tCliConnManager reg;
      unsigned char error = 0xEE;
      EXPECT_EQ(reg.Open(1, "127.0.0.1", server.port(), nullptr, &error, "alice", "ws01", "b", nullptr), 0);
      EXPECT_EQ(error, c.expected);
      EXPECT_EQ(reg.Count(), 0);
    }
    // The client's close ends the server's silent session.
    EXPECT_TRUE(server.waitFinished(1));
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DeadServer, AnAnswerThatNeverComesFailsTheConnection) {
  ShortWaits waits(60s, 300ms);
  appserver::StandIn server;
  server.setSilence(appserver::StandIn::Silence::AfterLogin);
  ASSERT_GT(server.start(), 0);
  NoThread thread;
  TConnectionSocket conn(1, &thread);
  conn.configure(tString("127.0.0.1"), server.port(), false);
  ASSERT_TRUE(conn.connect(1, "alice", "ws01", "b", nullptr));
  MESSAGE_MS_APPSTARTED start(1);
  EXPECT_EQ(ConnErrorOf([&] { conn.SendMessage(nullptr, &start); }), 8);
  TConnectionSocketManCli* m = conn.registry()->current();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Status(), tMsgManager::kFailed);
  EXPECT_EQ(m->Socket()->Handle(), -1);
  EXPECT_TRUE(server.waitFinished(1));
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].msg.code, 0x000B);
}

TEST(DeadServer, AServerThatTalksSlowlyIsNotCutOff) {
  // The wait bounds the silence, not the answer: bytes keep it open. The
  // answer takes longer than the bound, each gap far less (a loaded machine
  // may stretch a gap several times over).
  ShortWaits waits(10s, 2s);
  SocketPair sp;
  class Manager : public tMsgManager {
   public:
    explicit Manager(tSocketBase* s) : tMsgManager(s, 1) {}
    void ExecMsg(TMsgPack*, unsigned char& answered) override { answered = 0; }
  } m(sp.mine());
  const Bytes frame = Hex("0E 00 00 00 21 AB 0E 00 00 00 04 00 00 00 01 00 3A 41");
  std::thread talker([&] {
    for (unsigned char b : frame) {
      std::this_thread::sleep_for(150ms);
      sp.put(Bytes{b});
    }
  });
  TMsgPack* answer = nullptr;
  EXPECT_EQ(ConnErrorOf([&] { answer = m.SendMsg(1, 0x8021, 0, nullptr); }), -1);
  talker.join();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Code(), 0x413A);
}

TEST(DeadServer, AnIdleConnectionNoticesTheServersEndAndOnlyThat) {
  SocketPair sp;
  class Manager : public tMsgManager {
   public:
    explicit Manager(tSocketBase* s) : tMsgManager(s, 1) {}
    void ExecMsg(TMsgPack*, unsigned char& answered) override { answered = 0; }
  } m(sp.mine());
  m.CheckIdle();  // quiet: nothing happens
  // Bytes out of turn stay for the next exchange, which reads them.
  sp.put(Hex("0E 00 00 00 21 AB 0E 00 00 00 04 00 00 00 01 00 3A 41"));
  m.CheckIdle();
  TMsgPack* answer = m.SendMsg(1, 0x8021, 0, nullptr);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Code(), 0x413A);
  // The peer's close fails the connection at once, the socket closed.
  sp.closePeer();
  EXPECT_EQ(ConnErrorOf([&] { m.CheckIdle(); }), 8);
  EXPECT_EQ(m.Status(), tMsgManager::kFailed);
  EXPECT_EQ(sp.mine()->Handle(), -1);
  m.CheckIdle();  // once failed, quietly nothing
}

TEST(DeadServer, MessagesStillInThePackComeBeforeTheServersEnd) {
  // The server's last pack, then its end of the stream. A turn taken while
  // the first message is dispatched does not fail the connection: the rest
  // of the pack (here the answer's end) is still to come. A turn taken on
  // the last message of a pack does.
  SocketPair sp;
  class Manager : public tMsgManager {
   public:
    explicit Manager(tSocketBase* s) : tMsgManager(s, 1) {}
    void ExecMsg(TMsgPack* msg, unsigned char& answered) override {
      answered = 0;
      codes.push_back(msg->Code());
      CheckIdle();
    }
    std::vector<uint16_t> codes;
  } m(sp.mine());
  sp.put(Hex("16 00 00 00 21 AB 16 00 00 00 04 00 00 00 02 00 F7 00 04 00 00 00 01 00 3A 41"));
  sp.endPeer();
  TMsgPack* answer = nullptr;
  EXPECT_EQ(ConnErrorOf([&] { answer = m.SendMsg(1, 0x8021, 0, nullptr); }), -1);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Code(), 0x413A);
  EXPECT_EQ(m.codes, std::vector<uint16_t>{0x00F7});

  SocketPair sp2;
  Manager m2(sp2.mine());
  sp2.put(Hex("0E 00 00 00 21 AB 0E 00 00 00 04 00 00 00 02 00 F7 00"));
  sp2.endPeer();
  EXPECT_EQ(ConnErrorOf([&] { m2.SendMsg(1, 0x8021, 0, nullptr); }), 8);
  EXPECT_EQ(m2.codes, std::vector<uint16_t>{0x00F7});
}

TEST(DeadServer, AServerThatClosesOrResetsIsNoticedBetweenExchanges) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    appserver::StandIn server;
    ASSERT_GT(server.start(), 0);
    NoThread thread;
    TConnectionSocket conn(1, &thread);
    conn.configure(tString("127.0.0.1"), server.port(), false);
    ASSERT_TRUE(conn.connect(1, "alice", "ws01", "b", nullptr));
    MESSAGE_MS_APPSTARTED start(1);
    EXPECT_EQ(conn.SendMessage(nullptr, &start), 0);
    conn.checkIdle();
    EXPECT_EQ(conn.registry()->current()->Status(), tMsgManager::kIdle);
    if (reset) {
      server.abort();
    } else {
      server.stop();
    }
    EXPECT_EQ(IdleFailure(conn), 8);
    EXPECT_EQ(conn.registry()->current()->Status(), tMsgManager::kFailed);
  }
}
