// The framework core over real loopback sockets: listener, accept cycle,
// pooled contexts, echo through the pass-through stack, close and stop.
#include <gtest/gtest.h>

#include "echo_fixture.h"
#include "tsk/lnx_engine.h"
#include "tsk/lnx_socket.h"

namespace {

using namespace echo;

class EchoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    messages_.setRetryPauseMs(1);
    handles_.setRetryPauseMs(1);
  }
  void TearDown() override { delete manager_; }

  int start(int port = -1) {
    manager_ = new EchoManager(&messages_, &handles_, stats_, options_);
    return manager_->start(port, 0, &parms_, nullptr, false);
  }

  Message_Pool_t messages_;
  Handle_Pool_t handles_;
  Logical_Protocols_Parms parms_;
  Stats stats_;
  Options options_;
  EchoManager* manager_ = nullptr;
};

TEST_F(EchoServer, PortMinusOneReportsTheChosenPortAndEchoes) {
  ASSERT_EQ(0, start(-1));
  const int port = manager_->getPort();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(manager_->isRunning());
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(sendAll(s, "hello"));
  EXPECT_EQ("hello", recvN(s, 5));
  ASSERT_TRUE(sendAll(s, "second line"));
  EXPECT_EQ("second line", recvN(s, 11));
  close(s);
  EXPECT_TRUE(waitFor([&] { return stats_.peerClosed.load() == 1; }));
  EXPECT_EQ(0, stats_.overlaps.load());
}

TEST_F(EchoServer, PortZeroOpensNoListener) {
  ASSERT_EQ(0, start(0));
  EXPECT_EQ(0, manager_->getPort());
  EXPECT_EQ(nullptr, manager_->listener);
  EXPECT_EQ(0, manager_->start());  // a second start changes nothing
}

TEST_F(EchoServer, PeerCloseGivesResultOneAndFreesTheContext) {
  ASSERT_EQ(0, start());
  int s = connectTo(manager_->getPort());
  ASSERT_GE(s, 0);
  ASSERT_TRUE(waitFor([&] { return stats_.accepted.load() == 1; }));
  close(s);
  ASSERT_TRUE(waitFor([&] { return stats_.peerClosed.load() == 1; }));
  std::string text;
  ASSERT_TRUE(waitFor([&] {
    text.clear();
    manager_->getContextPool()->info(text, true);
    // The listener's context and the prepared accept's are idle; the closed
    // connection's context is free again.
    return text.find("\"Free\":1,") != std::string::npos;
  })) << text;
  EXPECT_NE(std::string::npos, text.find("\"LastEvaluate\":1")) << text;
}

TEST_F(EchoServer, ContextPoolReusesContexts) {
  ASSERT_EQ(0, start());
  for (int i = 0; i < 20; ++i) {
    int s = connectTo(manager_->getPort());
    ASSERT_GE(s, 0);
    ASSERT_TRUE(sendAll(s, "x"));
    ASSERT_EQ("x", recvN(s, 1));
    close(s);
    ASSERT_TRUE(waitFor([&] { return stats_.peerClosed.load() == i + 1; }));
  }
  // The listener's context, the prepared accept's and the one in use at most.
  EXPECT_LE(stats_.contextsMade.load(), 4);
  EXPECT_GE(stats_.reusedInits.load(), 17);
}

TEST_F(EchoServer, ReceiveTimeoutReachesTheContextAs50000) {
  options_.receiveTimeout = 1;
  ASSERT_EQ(0, start());
  int s = connectTo(manager_->getPort());
  ASSERT_GE(s, 0);
  EXPECT_TRUE(peerClosed(s));  // the context closes the connection on its time-out
  EXPECT_EQ(1, stats_.timeouts.load());
  EXPECT_EQ(0, stats_.readErrors.load());
  close(s);
}

TEST_F(EchoServer, ReadBeforeTheTimeoutCancelsItAndTheNextReadIsTimedAgain) {
  // Long enough for a loaded machine to carry the ping before it.
  options_.receiveTimeout = 5;
  ASSERT_EQ(0, start());
  int s = connectTo(manager_->getPort());
  ASSERT_GE(s, 0);
  ASSERT_TRUE(sendAll(s, "ping"));
  EXPECT_EQ("ping", recvN(s, 4));
  EXPECT_TRUE(peerClosed(s));
  EXPECT_EQ(1, stats_.timeouts.load());
  close(s);
}

TEST_F(EchoServer, EachReadIsTimedFromItsOwnStart) {
  // The second read starts 3 s in, so the timer set for the first one goes
  // off at 6 s while the second still has 3 s left: the connection must
  // outlive that, then end on the second read's own time-out. Seconds apart,
  // so that a loaded machine's delays do not move one past the other.
  options_.receiveTimeout = 6;
  ASSERT_EQ(0, start());
  int s = connectTo(manager_->getPort());
  ASSERT_GE(s, 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(3000));
  ASSERT_TRUE(sendAll(s, "ping"));
  EXPECT_EQ("ping", recvN(s, 4));
  const auto quietUntil = t0 + std::chrono::milliseconds(7500);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - std::chrono::steady_clock::now());
  pollfd p{s, POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))));
  EXPECT_EQ(0, stats_.timeouts.load());
  EXPECT_TRUE(peerClosed(s));
  EXPECT_EQ(1, stats_.timeouts.load());
  close(s);
}

// Many quiet connections with a time-out share the engine's one timer: each
// costs the server only its socket, and every one ends on its own time-out,
// reported once.
TEST_F(EchoServer, QuietConnectionsShareOneTimerAndEachTimesOutOnce) {
  constexpr int kClients = 40;
  options_.receiveTimeout = 1;
  ASSERT_EQ(0, start());
  const int before = countEntries("/proc/self/fd");
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connectTo(manager_->getPort()));
    ASSERT_GE(clients.back(), 0);
  }
  ASSERT_TRUE(waitFor([&] { return stats_.accepted.load() >= kClients; }));
  // The client's socket and the server's; the pool's timer at most once.
  EXPECT_LE(countEntries("/proc/self/fd"), before + 2 * kClients + 2);
  for (int s : clients) EXPECT_TRUE(peerClosed(s));
  EXPECT_TRUE(waitFor([&] { return stats_.timeouts.load() >= kClients; }));
  EXPECT_EQ(kClients, stats_.timeouts.load());
  EXPECT_EQ(0, stats_.readErrors.load());
  for (int s : clients) close(s);
}

TEST_F(EchoServer, LargeWriteToASlowReaderCompletesOnceAndInOrder) {
  options_.bigWrite = 16u << 20;
  ASSERT_EQ(0, start());
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(manager_->getPort()));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // Nothing is read until the first write is stuck on a full socket.
  ASSERT_TRUE(waitFor(
      [&] {
        std::string text;
        handles_.info(text, false);
        return text.find("Writing") != std::string::npos;
      },
      120));
  EXPECT_EQ(0, stats_.writes.load());
  const std::string got = recvN(s, options_.bigWrite);
  ASSERT_EQ(options_.bigWrite, got.size());
  uint64_t firstBad = got.size();
  for (uint64_t i = 0; i < got.size(); ++i)
    if (got[i] != EchoContext::patternByte(i)) {
      firstBad = i;
      break;
    }
  EXPECT_EQ(got.size(), firstBad);
  ASSERT_TRUE(waitFor([&] { return stats_.writes.load() == 2; }));
  EXPECT_EQ(options_.bigWrite, stats_.bytesWritten.load());
  close(s);
  EXPECT_TRUE(waitFor([&] { return stats_.peerClosed.load() == 1; }));
}

TEST_F(EchoServer, HundredsOfConcurrentConnectionsEachEchoTheirOwnBytes) {
  ASSERT_EQ(0, start());
  const int port = manager_->getPort();
  constexpr int kThreads = 8, kPerThread = 40, kRounds = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      std::vector<int> socks;
      for (int i = 0; i < kPerThread; ++i) socks.push_back(connectTo(port));
      for (int r = 0; r < kRounds; ++r)
        for (int i = 0; i < kPerThread; ++i) {
          if (socks[i] < 0) continue;
          const std::string text = "t" + std::to_string(t) + "c" + std::to_string(i) + "r" + std::to_string(r) +
                                   std::string(static_cast<size_t>(r * 300 + i), 'z');
          if (sendAll(socks[i], text) && recvN(socks[i], text.size()) == text) good++;
        }
      for (int fd : socks)
        if (fd >= 0) close(fd);
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(kThreads * kPerThread * kRounds, good.load());
  EXPECT_TRUE(waitFor([&] { return stats_.peerClosed.load() == kThreads * kPerThread; }));
  EXPECT_EQ(0, stats_.overlaps.load());
  EXPECT_EQ(kThreads * kPerThread, stats_.accepted.load());
}

TEST_F(EchoServer, StopAndDeleteLeaveNoThreadOrSocketBehind) {
  const int threadsBefore = countThreadsNamed("tsk-engine");
  const int fdsBefore = countEntries("/proc/self/fd");
  ASSERT_EQ(0, start());
  EXPECT_EQ(8, threadPoolThreads(manager_));
  EXPECT_TRUE(waitFor([&] { return countThreadsNamed("tsk-engine") == threadsBefore + 8; }));
  int s = connectTo(manager_->getPort());
  ASSERT_GE(s, 0);
  ASSERT_TRUE(sendAll(s, "abc"));
  ASSERT_EQ("abc", recvN(s, 3));
  manager_->stop();
  EXPECT_FALSE(manager_->isRunning());
  delete manager_;
  manager_ = nullptr;
  // The open connection was closed by the server.
  EXPECT_TRUE(peerClosed(s));
  close(s);
  EXPECT_EQ(threadsBefore, countThreadsNamed("tsk-engine"));
  EXPECT_EQ(fdsBefore, countEntries("/proc/self/fd"));
  EXPECT_EQ(0, get_nSocket());
}

// A manager stops right after an accepted connection while its engine
// threads still complete that connection's read and write (they go only when
// the manager is deleted): cleaning the shared message pool then must not
// race with them, and once the manager is gone no message is left in use.
TEST_F(EchoServer, MessagePoolStopsRightAfterAnAcceptWhileTheEnginesStillRun) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(0, start());
    const int before = stats_.accepted.load();
    int s = connectTo(manager_->getPort());
    ASSERT_GE(s, 0);
    ASSERT_TRUE(waitFor([&] { return stats_.accepted.load() > before; }));
    ASSERT_TRUE(sendAll(s, "abc"));
    manager_->stop();
    messages_.stop();
    delete manager_;
    manager_ = nullptr;
    std::string info;
    messages_.info(info, true);
    EXPECT_NE(std::string::npos, info.find("\"Posted\":0,\"Handled\":0,")) << "round " << round << ": " << info;
    close(s);
  }
}

class DualStack : public EchoServer {
 protected:
  void SetUp() override {
    EchoServer::SetUp();
    SocketSetFamilyServer(AF_INET6);
  }
  void TearDown() override {
    EchoServer::TearDown();
    SocketSetFamilyServer(AF_INET);
  }
};

TEST_F(DualStack, AnIpv4ClientReachesTheIpv6Listener) {
  ASSERT_EQ(0, start());
  int s = connectTo(manager_->getPort(), "127.0.0.1");
  ASSERT_GE(s, 0);
  ASSERT_TRUE(sendAll(s, "v4 over v6"));
  EXPECT_EQ("v4 over v6", recvN(s, 10));
  close(s);
  EXPECT_TRUE(waitFor([&] { return stats_.peerClosed.load() == 1; }));
}

TEST_F(EchoServer, APortInUseFailsTheStartWithItsErrno) {
  ASSERT_EQ(0, start());
  Stats otherStats;
  EchoManager other(&messages_, &handles_, otherStats, options_);
  EXPECT_EQ(EADDRINUSE, other.start(manager_->getPort(), 0, &parms_, nullptr, false));
  EXPECT_FALSE(other.isRunning());
  // The first listener still serves.
  int s = connectTo(manager_->getPort());
  ASSERT_TRUE(sendAll(s, "ok"));
  EXPECT_EQ("ok", recvN(s, 2));
  close(s);
}

}  // namespace

static ::testing::Environment* const quietLog = ::testing::AddGlobalTestEnvironment(new echo::QuietLog);

namespace {

TEST_F(EchoServer, RunningOutOfDescriptorsLosesNoConnection) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime needs descriptors of its own for its checks; with
  // none left it reports its own failures as faults of the program.
  GTEST_SKIP() << "needs free descriptors under the address sanitizer";
#endif
  ASSERT_EQ(0, start());
  int s = -1;
  std::vector<int> filler;
  {
    // Every descriptor in use: the server cannot accept the connection.
    s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    for (;;) {
      int d = dup(s);
      if (d < 0) break;
      filler.push_back(d);
      if (filler.size() > 100000) break;
    }
    ASSERT_EQ(EMFILE, errno);
    close(s);  // room for nothing but the client's own socket
    s = connectTo(manager_->getPort());
    ASSERT_GE(s, 0);
    ASSERT_TRUE(waitFor([&] { return stats_.acceptErrors.load() > 0; }));
    EXPECT_EQ(0, stats_.accepted.load());
  }
  for (int d : filler) close(d);
  ASSERT_TRUE(waitFor([&] { return stats_.accepted.load() == 1; }));
  ASSERT_TRUE(sendAll(s, "back"));
  EXPECT_EQ("back", recvN(s, 4));
  close(s);
}

}  // namespace

namespace {

// Opens a connection of its own to the echo server and keeps what comes back.
class Caller : public Context_t {
 public:
  using Context_t::Context_t;
  char type() override { return 1; }
  int execMessage(Message_t* m) override {
    const uint64_t h = primaryHandle.load();
    if (m->IoResult != 0) {
      failed = m->IoResult;
      return 2;
    }
    if (m->type == MSG_TYPE_CONNECT) {
      char host[64], port[16];
      if (getRemoteHostAddress(h, host, sizeof host, port, sizeof port) == 0) peer = std::string(host) + ":" + port;
      if (HandleWrite(h, "over and out", 12) != 0 || HandleRead(h, 4096) != 0) return 2;
    } else if (m->type == MSG_TYPE_READ) {
      std::lock_guard<std::mutex> g(lock);
      received.append(m->data, m->transferred);
      if (received.size() < 12 && HandleRead(h, 4096) != 0) return 2;
    }
    return 3;
  }
  std::mutex lock;
  std::string received;
  std::string peer;
  std::atomic<int> failed{0};
};

class CallingManager : public EchoManager {
 public:
  using EchoManager::EchoManager;
  Context_t* allocNewContext(char type) override {
    return type == 1 ? new Caller(this) : EchoManager::allocNewContext(type);
  }
};

TEST(OutgoingConnection, ConnectsThroughTheEngineAndTalksToTheListener) {
  Message_Pool_t messages;
  Handle_Pool_t handles;
  Logical_Protocols_Parms parms;
  Stats stats;
  Options options;
  CallingManager manager(&messages, &handles, stats, options);
  ASSERT_EQ(0, manager.start(-1, 0, &parms, nullptr, false));
  auto* caller = static_cast<Caller*>(manager.newContext(nullptr, 1));
  ASSERT_NE(nullptr, caller);
  {
    CONTEXT_TO_RUN run(&manager, caller->id.load(), Context_t::SIDE_APPLICATION, false, false, false);
    ASSERT_EQ(0, run.getResult());
    const uint64_t hid = caller->SocketHandleCreate(&parms, HND_TYPE_TCP);
    ASSERT_NE(0u, hid);
    ASSERT_EQ(0, caller->SocketHandleConnect(hid, "127.0.0.1", manager.getPort(), false));
    EXPECT_EQ(hid, caller->primaryHandle.load());
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(caller->lock);
    return caller->received.size() >= 12;
  }));
  EXPECT_EQ("over and out", caller->received);
  EXPECT_EQ("127.0.0.1:" + std::to_string(manager.getPort()), caller->peer);
  EXPECT_EQ(0, caller->failed.load());
  EXPECT_EQ(-10, caller->SocketHandleConnect(0, "127.0.0.1", 1, false));
}

}  // namespace

namespace {

TEST_F(EchoServer, BusyEngineGrowsFromEightToAtMostTenThreads) {
  ASSERT_EQ(0, start());
  EXPECT_EQ(8, threadPoolThreads(manager_));
  options_.holdReads = true;
  std::vector<int> socks;
  // Six engine threads stay inside a context.
  for (int i = 0; i < 6; ++i) {
    socks.push_back(connectTo(manager_->getPort()));
    ASSERT_TRUE(sendAll(socks.back(), "h"));
    ASSERT_TRUE(waitFor([&] { return options_.held.load() == i + 1; }));
  }
  // Six busy of eight (75 %) when the sixth was accepted: a ninth thread.
  EXPECT_GE(threadPoolThreads(manager_), 9);
  // Accepts armed at that load add threads, never beyond ten.
  for (int i = 0; i < 4; ++i) {
    socks.push_back(connectTo(manager_->getPort()));
    ASSERT_TRUE(waitFor([&] { return stats_.accepted.load() == 7 + i; }));
    EXPECT_LE(threadPoolThreads(manager_), 10);
  }
  EXPECT_EQ(10, threadPoolThreads(manager_));
  options_.holdReads = false;
  for (int i = 0; i < 6; ++i) ASSERT_EQ("h", recvN(socks[i], 1));
  for (int s : socks) close(s);
  EXPECT_TRUE(waitFor([&] { return stats_.peerClosed.load() == 10; }))
      << stats_.peerClosed.load() << " closed, " << stats_.readErrors.load() << " read errors, " << stats_.writes.load()
      << " writes";
}

}  // namespace
