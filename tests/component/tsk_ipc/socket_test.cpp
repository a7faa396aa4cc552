// Duplex sockets: the handshake, both channels, and the control task that
// ends a connection whose other end closed or vanished.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_fixture.h"
#include "tsk/IpcSocket.h"
#include "tsk/log.h"
#include "tsk/message.h"

using namespace Tessaro;
using ipc_test::IpcTest;
using ipc_test::uniqueName;

namespace {

// Tests of duplex connections over shared memory, run between forked processes or between threads
// of one process. A bound listener only receives connection requests; acceptOne turns each into
// its own socket, which echoUntilEnd then serves by returning the bytes of each message reversed.
// Clients send generated payloads and compare the reply with their own reversal, so both
// directions are checked. A successful receive of zero bytes is the end of the stream, and
// status() is polled with waitFor because the control task closes the other end a little later.
class IpcSocketTest : public IpcTest {};

// Takes one connection request from a bound server and answers it.
std::unique_ptr<IpcSocket> acceptOne(IpcSocket& server, unsigned timeoutMs) {
  IPC::CONN_MESSAGE request;
  unsigned long long length = sizeof request;
  ExecutionInfo info;
  if (!server.listenerChannel()->receive(&info, &request, length, timeoutMs)) return nullptr;
  auto s = std::make_unique<IpcSocket>();
  if (!s->connectionHandShaking(&info, request)) return nullptr;
  return s;
}

// A forked client may run before its parent has bound the server name, and connect then fails at
// once. Up to 2000 tries with 10 ms between them give the server at least 20 seconds to appear.
bool connectWithRetry(IpcSocket& s, const std::string& server, unsigned long long size) {
  for (int i = 0; i < 2000; ++i) {
    ExecutionInfo info;
    if (s.connect(&info, server.c_str(), size, false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The length comes from transferred, not from a terminator: setText copies none into the message.
std::string text(const Message_t& m) { return std::string(m.data, m.transferred); }

void setText(Message_t& m, const std::string& t) {
  m.getForUse(t.size(), 0);
  memcpy(m.data, t.data(), t.size());
}

// For example, i = 3 gives 13 bytes, while i = 4 gives 70004, more than three data areas of 20480.
// The letters depend on i as well as on the position, so a reply to another message doesn't
// compare equal.
std::string payload(int i) {
  // Mostly short, now and then several data areas long.
  const size_t n = i % 5 == 4 ? 70000 + i : 10 + i;
  std::string t(n, '\0');
  for (size_t k = 0; k < n; ++k) t[k] = static_cast<char>('a' + (k * 7 + i) % 26);
  return t;
}

// The echo side: answers every message with its bytes reversed until the
// stream ends.
int echoUntilEnd(IpcSocket& s) {
  int served = 0;
  for (;;) {
    ExecutionInfo info;
    Message_t in;
    in.getForUse(1, 0);
    if (!s.receive(&info, &in, 30000)) return -1;
    if (in.transferred == 0) return served;
    std::string t = text(in);
    std::reverse(t.begin(), t.end());
    Message_t out;
    setText(out, t);
    if (!s.send(&info, &out, 30000)) return -2;
    ++served;
  }
}

TEST_F(IpcSocketTest, TwoProcessesTalkOverBothChannels) {
  const std::string server = uniqueName("srv");
  // The fork comes before the bind, so the child inherits no listener. Its exit code names the
  // step that failed, and reap hands it to the parent.
  const pid_t child = ipc_test::forkChild([&] {
    IpcSocket client;
    if (!connectWithRetry(client, server, 20480)) return 1;
    for (int i = 0; i < 20; ++i) {
      ExecutionInfo info;
      Message_t out, in;
      setText(out, payload(i));
      if (!client.send(&info, &out, 30000) || out.transferred != payload(i).size()) return 2;
      in.getForUse(1, 0);
      if (!client.receive(&info, &in, 30000)) return 3;
      std::string expected = payload(i);
      std::reverse(expected.begin(), expected.end());
      if (text(in) != expected) return 4;
    }
    ExecutionInfo info;
    // Closing is what ends the parent's echo loop, which would otherwise wait for message 21.
    client.close(&info, false);
    return client.status() == IPC::STATUS_CLOSED ? 0 : 5;
  });
  ExecutionInfo info;
  IpcSocket listener;
  ASSERT_TRUE(listener.bind(&info, server.c_str(), false));
  std::unique_ptr<IpcSocket> accepted = acceptOne(listener, 30000);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(echoUntilEnd(*accepted), 20);
  // The other side closed: this end's control task closes it too.
  EXPECT_TRUE(ipc_test::waitFor([&] { return accepted->status() == IPC::STATUS_CLOSED; }));
  EXPECT_FALSE(accepted->peerVanished());
  EXPECT_EQ(ipc_test::reap(child), 0);
  accepted.reset();
  listener.close(&info, false);
}

// Sends a message header announcing more than it delivers, as a sender
// killed in the middle of a message leaves it.
class HalfSender : public IpcSocket {
 public:
  // Writes straight to the outgoing channel, past the socket's own send. The channel reads
  // dataSize() bytes from a buffer of announced bytes, so announced must not be smaller than
  // dataSize().
  bool sendHalf(unsigned long long announced) {
    ExecutionInfo info;
    std::vector<char> first(announced, 'h');
    return m_remote->send(&info, first.data(), m_remote->dataSize(), 30000, IPC::MSG_DATA);
  }
};

TEST_F(IpcSocketTest, APeerKilledMidMessageEndsTheConnection) {
  const std::string server = uniqueName("kill"), sent = uniqueName("sent");
  ExecutionInfo info;
  IpcSemaphore sentSem;
  // Created before the fork so that the child can open it by name.
  ASSERT_TRUE(sentSem.create(&info, sent.c_str(), 0, true));
  const pid_t child = ipc_test::forkChild([&] {
    HalfSender client;
    IpcSemaphore s;
    if (!s.open(nullptr, sent.c_str(), true)) return 1;
    if (!connectWithRetry(client, server, 1024)) return 2;
    if (!client.sendHalf(1024)) return 3;
    s.unlock(nullptr);
    for (;;) pause();  // killed here
  });
  IpcSocket listener;
  ASSERT_TRUE(listener.bind(&info, server.c_str(), false));
  std::unique_ptr<IpcSocket> accepted = acceptOne(listener, 30000);
  ASSERT_NE(accepted, nullptr);
  // Neither start value is an expected result, so a reader that stored nothing can't pass for one
  // that saw the end of the stream.
  std::atomic<int> outcome{-1};
  std::atomic<uint64_t> got{99};
  std::thread reader([&] {
    ExecutionInfo mine;
    Message_t in;
    in.getForUse(1, 0);
    // With no time limit, only the end of the connection can finish this receive.
    outcome = accepted->receive(&mine, &in, IPC_INFINITE) ? 1 : 0;
    got = in.transferred;
  });
  // Waits until the child's partial send has returned; a kill before that could hit it while still
  // connecting.
  ASSERT_EQ(sentSem.lock(&info, 30000), 0);
  kill(child, SIGKILL);
  EXPECT_EQ(ipc_test::reap(child), 128 + SIGKILL);
  reader.join();
  EXPECT_EQ(outcome.load(), 1);  // the end of the stream, nothing half read
  EXPECT_EQ(got.load(), 0u);
  EXPECT_TRUE(ipc_test::waitFor([&] { return accepted->status() == IPC::STATUS_CLOSED; }));
  EXPECT_TRUE(accepted->peerVanished());
  accepted.reset();
  listener.close(&info, false);
  sentSem.close(&info);
  // The vanished side's channel and semaphores went with it (the fixture checks).
}

TEST_F(IpcSocketTest, ConnectWithoutAServerFailsAtOnceAndLeavesNothing) {
  ExecutionInfo info;
  IpcSocket client;
  const std::string nobody = uniqueName("nobody");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.connect(&info, nobody.c_str(), 20480, false));
  EXPECT_EQ(client.status(), IPC::STATUS_CLOSED);
  // Nothing had reached a peer, so nothing was waited for (bound only as a
  // safety net: the old wait was seven seconds).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  // The failed connect left the socket closed, so this send has no connection to use.
  Message_t m;
  setText(m, "late");
  EXPECT_FALSE(client.send(&info, &m, 10));
  EXPECT_EQ(info.lastRetCode(), 78940);
  EXPECT_EQ(m.transferred, 0u);
  for (unsigned long long size : {20ull, 100ull, (64ull << 20) + 1}) {
    IpcSocket bad;
    EXPECT_FALSE(bad.connect(&info, nobody.c_str(), size, false)) << size;
  }
}

TEST_F(IpcSocketTest, ClientsConnectSideBySide) {
  const std::string server = uniqueName("many");
  ExecutionInfo info;
  IpcSocket listener;
  ASSERT_TRUE(listener.bind(&info, server.c_str(), false));
  constexpr int kClients = 3;
  std::vector<std::unique_ptr<IpcSocket>> accepted;
  std::vector<std::thread> servers;
  std::atomic<int> served{0};
  std::thread acceptor([&] {
    for (int i = 0; i < kClients; ++i) {
      std::unique_ptr<IpcSocket> s = acceptOne(listener, 30000);
      if (s == nullptr) return;
      // The vector may move its unique_ptrs as it grows, but the socket itself stays put, so the
      // thread keeps the plain pointer.
      IpcSocket* raw = s.get();
      accepted.push_back(std::move(s));
      servers.emplace_back([raw, &served] { served += echoUntilEnd(*raw); });
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      IpcSocket client;
      ExecutionInfo mine;
      if (!client.connect(&mine, server.c_str(), 20480, false)) return;
      for (int i = 0; i < 5; ++i) {
        Message_t out, in;
        // The numbers are 0-4, 10-14 and 20-24: no two clients share a payload, and each sends one
        // long message (4, 14, 24).
        setText(out, payload(c * 10 + i));
        in.getForUse(1, 0);
        if (!client.send(&mine, &out, 30000) || !client.receive(&mine, &in, 30000)) return;
        std::string expected = payload(c * 10 + i);
        std::reverse(expected.begin(), expected.end());
        if (text(in) != expected) return;
      }
      ok++;
      client.close(&mine, false);
    });
  for (auto& t : clients) t.join();
  // Only the acceptor fills accepted and servers, so it must be joined before either is read here.
  acceptor.join();
  for (auto& t : servers) t.join();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(served.load(), kClients * 5);
  for (auto& s : accepted) EXPECT_TRUE(ipc_test::waitFor([&] { return s->status() == IPC::STATUS_CLOSED; }));
  accepted.clear();
  listener.close(&info, false);
}

// A socket whose send lock the test can hold, as a send still running holds it.
class HeldSender : public IpcSocket {
 public:
  // Must be paired with releaseSendLock, or later sends on this socket stay refused.
  bool holdSendLock(ExecutionInfo* info) { return m_sendLock.lock(info, IPC_INFINITE) == 0; }
  void releaseSendLock(ExecutionInfo* info) { m_sendLock.unlock(info); }
};

std::mutex g_logLock;
std::vector<std::string> g_logEntries;
// The log takes a plain function, hence the globals. The mutex covers entries arriving while the
// test reads or clears them.
void captureLog(const char* text, uint32_t length) {
  std::lock_guard<std::mutex> g(g_logLock);
  g_logEntries.emplace_back(text, length);
}

// A send refused because another one holds the connection names the
// connection in its log text.
TEST_F(IpcSocketTest, RefusedSendForABusyConnectionNamesIt) {
  const std::string server = uniqueName("busy");
  ExecutionInfo info;
  IpcSocket listener;
  ASSERT_TRUE(listener.bind(&info, server.c_str(), false));
  std::unique_ptr<IpcSocket> accepted;
  std::thread acceptor([&] { accepted = acceptOne(listener, 30000); });
  HeldSender client;
  // The result is kept and asserted after the join, since leaving the test with a joinable thread
  // would terminate the process.
  const bool connected = connectWithRetry(client, server, 20480);
  acceptor.join();
  ASSERT_TRUE(connected);
  ASSERT_NE(accepted, nullptr);
  {
    std::lock_guard<std::mutex> g(g_logLock);
    g_logEntries.clear();
  }
  log_tsk::init(log_tsk::E | log_tsk::W | log_tsk::N | log_tsk::I, false, captureLog, 0, 0);
  ASSERT_TRUE(client.holdSendLock(&info));
  {
    ExecutionInfo refused;
    Message_t m;
    setText(m, "second");
    EXPECT_FALSE(client.send(&refused, &m, 1000));
    EXPECT_EQ(refused.lastRetCode(), 78942);
    EXPECT_EQ(m.transferred, 0u);
  }  // the collected message is written here
  client.releaseSendLock(&info);
  // Detaches captureLog before the entries are searched and before later tests log.
  log_tsk::init(log_tsk::E | log_tsk::W, false, nullptr, 0, 0);
  const std::string expected = std::string("send error when locking send semaphore for connection ") +
                               client.localName() + ", It can be caused by";
  bool found = false;
  {
    std::lock_guard<std::mutex> g(g_logLock);
    for (const std::string& e : g_logEntries) found = found || e.find(expected) != std::string::npos;
    if (!found)
      for (const std::string& e : g_logEntries) ADD_FAILURE() << e;
  }
  EXPECT_TRUE(found) << expected;
  // Released, the connection sends again.
  std::string received;
  // The refused message must not turn up here: the first text to arrive has to be "after".
  std::thread reader([&] {
    ExecutionInfo mine;
    Message_t in;
    in.getForUse(1, 0);
    if (accepted->receive(&mine, &in, 30000)) received = text(in);
  });
  Message_t out;
  setText(out, "after");
  EXPECT_TRUE(client.send(&info, &out, 30000));
  reader.join();
  EXPECT_EQ("after", received);
  client.close(&info, false);
  EXPECT_TRUE(ipc_test::waitFor([&] { return accepted->status() == IPC::STATUS_CLOSED; }));
  accepted.reset();
  listener.close(&info, false);
}

}  // namespace
