/*
 * Runs the socket classes against real loopback connections, with helpers that build a listener, a
 * connected pair and a capture of printed text. A listener binds to a free port, a client connects
 * to it, and the accepted side becomes the pair's server; the tests then send, receive, close or
 * reset on either end. Several tests also read or set the public mode and busy-thread fields,
 * which record the last transfer and guard against overlapping ones. Time limits are short, so a
 * broken wait shows up as a failure and not as a hang.
 */
#include "lib_base/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib_base/msassert.h"
#include "lib_base/services.h"

namespace {

// Everything printed through msprintf while a capture is alive.
class Capture {
 public:
  // Clears the shared lines before installing the sink, so text from an earlier capture cannot
  // leak in. The sink is global, so only one capture may be alive at a time.
  Capture() {
    Lines().clear();
    msprintf_set_sink([](const char* text) {
      std::lock_guard<std::mutex> g(Lock());
      Lines().emplace_back(text);
    });
  }
  ~Capture() { msprintf_set_sink(nullptr); }
  // Returns a copy made under the lock, so the caller can read it while other threads still print.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(Lock());
    return Lines();
  }

 private:
  // A static inside a function, since the sink lambda captures nothing and has no object to reach.
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
};

// A listener on a loopback address with a port the system chose.
struct Listener {
  // Port 0 lets the system choose, so GetPort() gives a usable number only after Bind().
  explicit Listener(const char* host, unsigned int backlog = 8) : sock(host, 0, 1) {
    EXPECT_EQ(sock.Bind(), 1);
    EXPECT_EQ(sock.Listen(backlog), 1);
  }
  unsigned short Port() { return sock.GetPort(); }
  tSocket sock;
};

// A connected pair over loopback: client and the accepted server side.
struct Pair {
  // The members' declaration order matters: the listener must be bound and listening before the
  // client is built from its port. Connect() can finish before the accept below because the kernel
  // completes the handshake in the listener's queue.
  explicit Pair(const char* host = "127.0.0.1") : listener(host), client(host, listener.Port(), 1) {
    EXPECT_EQ(client.Connect(2), 1) << client.GetLastError();
    // The accepted socket is a new object, and the unique_ptr takes ownership of it.
    server.reset(static_cast<tSocket*>(listener.sock.AcceptWT(2)));
    EXPECT_NE(server, nullptr);
  }
  Listener listener;
  tSocket client;
  std::unique_ptr<tSocket> server;
};

bool IsBlocking(tSocket& s) { return (fcntl(s.Handle(), F_GETFL) & O_NONBLOCK) == 0; }

TEST(Socket, ConnectsSendsAndReceivesOverIPv4AndIPv6) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Pair p(host);
    ASSERT_NE(p.server, nullptr);
    EXPECT_TRUE(IsBlocking(p.client));  // a connect leaves the socket blocking
    char hello[] = "hello";
    EXPECT_EQ(p.client.Send(hello, 5, 0), 5);
    char buf[16] = {0};
    EXPECT_EQ(p.server->Receive(buf, sizeof buf, 0, 2), 5);
    EXPECT_STREQ(buf, "hello");
    // Mode 4 stands after a receive and 2 after a send; the synchronisation test further down
    // relies on these values.
    EXPECT_EQ(p.server->eSRMode.load(), 4);
    EXPECT_EQ(p.client.eSRMode.load(), 2);
    char more[] = "abc";
    EXPECT_EQ(p.server->Send(more, 3, 0), 3);
    EXPECT_EQ(p.client.ReceiveProt(buf, sizeof buf, 0, 1, 0), 3);

    unsigned int calls, bytes, largest;
    p.client.GetSentStat(calls, bytes, largest);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(largest, 5u);
    p.client.GetRecvStat(calls, bytes, largest);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(bytes, 3u);

    tString peer, local;
    p.server->GetIPStr(peer);
    p.client.GetIPStrLocal(local);
    EXPECT_STREQ(peer.c_str(), host);
    EXPECT_STREQ(local.c_str(), host);
  }
}

TEST(Socket, ResolvesTrailingBlanksAndAddressConstructor) {
  Listener l("127.0.0.1");
  tSocket blanks("127.0.0.1  ", l.Port(), 1);
  EXPECT_EQ(blanks.Connect(), 1);
  tSocket numeric(0x7F000001u, l.Port(), 1);
  EXPECT_EQ(numeric.Connect(), 1);
  tSocket any(0u, 0, 1);
  tString text;
  any.GetIPStr(text);
  EXPECT_STREQ(text.c_str(), "0.0.0.0");
}

TEST(Socket, RefusedConnectionIsReportedWithAndWithoutTimeOut) {
  unsigned short port;
  {
    // The inner scope destroys the listener but keeps its port number, which then refuses
    // connections.
    Listener closed("127.0.0.1");
    port = closed.Port();
  }  // nothing listens there any more
  Capture capture;
  tSocket blocking("127.0.0.1", port, 1);
  EXPECT_EQ(blocking.Connect(), 0);
  EXPECT_EQ(blocking.GetLastError(), ECONNREFUSED);
  tSocket timed("127.0.0.1", port, 1);
  EXPECT_EQ(timed.Connect(2), 0);  // the pending error is read, not just writability
  EXPECT_EQ(timed.GetLastError(), ECONNREFUSED);
  // Errors are echoed by default, through the socket's echo line.
  auto lines = capture.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("][SOCKET] Mode 0 [SetLastError] Error 111 (Connection refused) Hnd "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" on Connect()\n"), std::string::npos);
}

TEST(Socket, ConnectThatNeverCompletesTimesOut) {
  // A listener that accepts nothing with a backlog of 0 drops further SYNs
  // once one connection waits in its queue.
  Listener full("127.0.0.1", 0);
  // Keeps the earlier clients open, since closing them could free the queue; the loop ends at the
  // first connect that fails.
  std::vector<std::unique_ptr<tSocket>> clients;
  int result = 1;
  for (int i = 0; i < 4 && result == 1; ++i) {
    clients.emplace_back(new tSocket("127.0.0.1", full.Port(), 1));
    clients.back()->SetErrorVerbose(0);
    result = clients.back()->Connect(1);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clients.back()->GetLastError(), ETIMEDOUT);
}

TEST(Socket, AcceptWTDropsWhatItAcceptsWhenStopped) {
  Listener l("127.0.0.1");
  tSocket client("127.0.0.1", l.Port(), 1);
  ASSERT_EQ(client.Connect(), 1);
  // The client already waits in the queue, so AcceptWT() has a connection to take and must close
  // it before returning null.
  l.sock.bStopAccept = 1;
  EXPECT_EQ(l.sock.AcceptWT(1), nullptr);
  EXPECT_EQ(l.sock.nWaiters, 0);
  char buf[1];
  EXPECT_EQ(client.Receive(buf, 1, 0, 1), 0);  // the dropped connection closed
}

TEST(Socket, MissingAddressFailsWithoutErrorCode) {
  tSocket unresolved;
  EXPECT_EQ(unresolved.Connect(), 0);
  // Without an address the call gives up early, so no system error is recorded.
  EXPECT_EQ(unresolved.GetLastError(), 0);
  EXPECT_EQ(unresolved.Connect(1), 0);
  EXPECT_EQ(unresolved.Bind(), 0);
}

TEST(Socket, ReceiveTimesOutAndSeesThePeerClose) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  char buf[8];
  EXPECT_EQ(p.client.WaitForReceive(0, 100), 0);  // 0 ms: returns at once
  // Nothing has been sent, so this runs into its time limit and leaves mode 5.
  EXPECT_EQ(p.client.ReceiveProt(buf, sizeof buf, 0, 0, 20000), 0);
  EXPECT_EQ(p.client.eSRMode.load(), 5);
  EXPECT_EQ(p.client.Receive(buf, sizeof buf, 0, 1), 0);
  EXPECT_EQ(p.client.eSRMode.load(), 5);

  char one[] = "x";
  p.server->Send(one, 1, 0);
  EXPECT_EQ(p.client.WaitForReceive(1, 0), 1);
  EXPECT_EQ(p.client.Receive(buf, sizeof buf, 0, 1), 1);
  p.server->Close();
  EXPECT_EQ(p.client.Receive(buf, sizeof buf, 0, 1), 0);
  EXPECT_EQ(p.client.GetLastError(), 0);
  // A closed peer and a time out both return 0; the mode tells them apart, 4 here against 5 above.
  EXPECT_EQ(p.client.eSRMode.load(), 4);
}

TEST(Socket, SendToAResetPeerFailsWithoutSignal) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  p.server->Reset();
  p.client.SetErrorVerbose(0);
  char data[1024] = {0};
  int sent = 1;
  // The local stack may accept some sends before the reset is noticed, so the loop repeats until
  // one fails. Which of the two errors appears depends on timing.
  for (int i = 0; i < 50 && sent > 0; ++i) sent = p.client.Send(data, sizeof data, 0);
  EXPECT_LT(sent, 0);
  EXPECT_TRUE(p.client.GetLastError() == EPIPE || p.client.GetLastError() == ECONNRESET) << p.client.GetLastError();
  // The busy mark must be cleared on the failing path too, or the next transfer would assert.
  EXPECT_EQ(p.client.nBusyThread.load(), 0u);
}

TEST(Socket, ReceiveLineAndDataBlock) {
  // The size includes the terminator: "abc" with size 3 stores "ab" and returns 2.
  struct Case {
    std::string bytes;
    int size;
    int result;
    std::string stored;
  } cases[] = {
      {"ab\r\n", 16, 4, "ab\r\n"},
      {"ab\n", 16, 4, "ab\n"},  // a lone line feed counts one more than stored
      {"abc", 3, 2, "ab"},
      {"a\r\n", 3, 2, "a\r"},   // no room for the byte after CR: the line stays terminated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Pair p;
    ASSERT_NE(p.server, nullptr);
    p.server->Send(const_cast<char*>(c.bytes.data()), static_cast<unsigned int>(c.bytes.size()), 0);
    char line[16];
    // Filling with 'Z' exposes a missing terminator, as the comparison would then run on into the
    // filler.
    memset(line, 'Z', sizeof line);
    EXPECT_EQ(p.client.ReceiveLine(line, c.size, 1), c.result);
    EXPECT_EQ(std::string(line), c.stored);
  }
  Pair p;
  ASSERT_NE(p.server, nullptr);
  char first[] = "01234", second[] = "56789";
  p.server->Send(first, 5, 0);
  p.server->Send(second, 5, 0);
  char block[11] = {0};
  // TCP may deliver the two sends apart, so the block read has to go on until all 10 bytes are
  // there.
  EXPECT_EQ(p.client.ReceiveDataBlock(block, 10, 1), 10);
  EXPECT_STREQ(block, "0123456789");
}

TEST(Socket, ConcurrentOrOutOfOrderTransfersAreAssertions) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  char data[] = "d";
  // Pretends that another thread is in the middle of a transfer on this socket.
  p.client.nBusyThread = 12345;
  try {
    p.client.Send(data, 1, 0);
    FAIL() << "no assertion";
  } catch (tAssertException* e) {
    EXPECT_EQ(std::string(e->Message()).rfind("tSocket::Send at Thread ", 0), 0u) << e->Message();
    EXPECT_NE(std::string(e->Message()).find(" already running at thread 12345 in mode 0"), std::string::npos);
    EXPECT_EQ(e->Line(), 1333u);
    delete e;
  }
  // The test set this mark itself, so it must clear it before the next transfers.
  p.client.nBusyThread = 0;

  // With bSync set, transfers must alternate: a send after a send (2) or a receive after a receive
  // (4) asserts, while a send after a receive passes. A send after a timed-out receive (5) is
  // refused as well.
  p.client.bSync = 1;
  struct Case {
    int mode;
    bool send;
    const char* message;  // null: allowed
  } cases[] = {{2, true, "Send without receive ? Sync Error"},
               {5, true, "Invalid Send on ReceiveAgain"},
               {4, false, "Receive without send ? Sync Error"},
               {9, false, "Unexpected SRMode in Receive"},
               {4, true, nullptr}};
  for (const Case& c : cases) {
    p.client.eSRMode = c.mode;
    char buf[4];
    try {
      if (c.send)
        p.client.Send(data, 1, 0);
      else
        p.client.ReceiveProt(buf, sizeof buf, 0, 0, 1000);
      // Reached only when nothing was thrown, which is right just for the case with a null
      // message.
      EXPECT_EQ(c.message, nullptr) << c.mode;
    } catch (tAssertException* e) {
      EXPECT_STREQ(e->Message(), c.message);
      delete e;
    }
    EXPECT_EQ(p.client.nBusyThread.load(), 0u);  // usable again after the assertion
  }
}

TEST(Socket, IsConnectedProbesWithoutConsuming) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  p.client.SetBlocking(0);
  EXPECT_FALSE(IsBlocking(p.client));
  EXPECT_EQ(p.client.IsConnected(0), 1);
  EXPECT_TRUE(IsBlocking(p.client));  // blocking after a successful test
  char byte[] = "q";
  p.server->Send(byte, 1, 0);
  EXPECT_EQ(p.client.WaitForReceive(1, 0), 1);
  EXPECT_EQ(p.client.IsConnected(0), 1);
  char buf[2] = {0};
  EXPECT_EQ(p.client.Receive(buf, 1, 0, 0), 1);  // the probe left the byte
  EXPECT_EQ(buf[0], 'q');
  p.client.Close();
  EXPECT_EQ(p.client.Handle(), -1);
  EXPECT_EQ(p.client.IsConnected(0), 0);
  EXPECT_EQ(p.client.Close(), 0);
}

TEST(Socket, AddressTexts) {
  tSocket s;
  // Writes the address storage directly, so the text functions are tested without a connection.
  auto* six = reinterpret_cast<sockaddr_in6*>(&s.addr);
  six->sin6_family = AF_INET6;
  six->sin6_port = htons(4321);
  inet_pton(AF_INET6, "::ffff:192.168.1.10", &six->sin6_addr);
  tString text;
  s.GetIPStr(text);
  // An IPv4 address mapped into IPv6 is shown in plain dotted form.
  EXPECT_STREQ(text.c_str(), "192.168.1.10");
  EXPECT_EQ(s.GetPort(), 4321);
  inet_pton(AF_INET6, "::1", &six->sin6_addr);
  s.GetIPStr(text);
  EXPECT_STREQ(text.c_str(), "::1");

  s.SetIpAddress("10.1.2.3:8080", 80);
  s.GetIPStr(text);
  EXPECT_STREQ(text.c_str(), "10.1.2.3");
  // A port in the text wins over the one passed, 8080 against 80. The colons of "fe80::1" are not
  // taken for a port separator, so there 80 is used.
  EXPECT_EQ(s.GetPort(), 8080);
  s.SetIpAddress("fe80::1", 80);
  s.GetIPStr(text);
  EXPECT_STREQ(text.c_str(), "fe80::1");
  EXPECT_EQ(s.GetPort(), 80);
  s.SetIpAddress("not an address", 90);  // changes nothing
  EXPECT_EQ(s.GetPort(), 80);

  tString resolved;
  // The part up to the @ is left out before the name is resolved.
  EXPECT_EQ(s.GetAddressFromName("user@localhost", resolved), 1);
  EXPECT_STREQ(resolved.c_str(), "127.0.0.1");
}

TEST(Socket, DumpBufferPrintsSixteenBytesALine) {
  Capture capture;
  unsigned char bytes[17];
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<unsigned char>(i < 16 ? 'A' + i : 0x01);
  DumpBuffer(bytes, 17);
  DumpBuffer(bytes, 0);
  auto lines = capture.Take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 [ABCDEFGHIJKLMNOP]\n");
  // The 15 missing bytes take three columns each, 45 blanks, which keeps the bracket aligned; the
  // unprintable 0x01 shows as an underscore.
  EXPECT_EQ(lines[1], "01 " + std::string(45, ' ') + "[_]\n");
  EXPECT_EQ(lines[2], "\n");
  // The 17 bytes give two rows and a closing empty line; the empty dump gives just its own line
  // end.
  EXPECT_EQ(lines[3], "\n");
}

TEST(SocketAPI, ForwardsAndReadsLinesWithBareLineFeeds) {
  auto* p = new Pair();
  ASSERT_NE(p->server, nullptr);
  tSocketAPI api(&p->client, 0);
  char text[] = "ab\ncd\r\nrest";
  EXPECT_EQ(p->server->Send(text, 11, 0), 11);
  char line[32];
  // A bare line feed does not end the line here, only CR LF does: "ab\ncd\r\n" is 7 bytes, which
  // leaves 4 of the 11 for the next call.
  EXPECT_EQ(api.ReceiveLine(line, sizeof line, 1), 7);
  EXPECT_STREQ(line, "ab\ncd\r\n");
  EXPECT_EQ(api.ReceiveLineProt(line, sizeof line, 200), 4);  // no line end: what came
  EXPECT_STREQ(line, "rest");
  EXPECT_EQ(api.GetIORecv(), p->client.nRecvCalls);
  EXPECT_EQ(api.GetBytesRecv(), 11u);
  EXPECT_EQ(api.GetPort(), p->listener.Port());
  EXPECT_EQ(api.DelSock(), 0);

  fd_set set;
  Set_Fd_Zero(&set);
  tSocket fake;
  fake.SetHandle(70);
  tSocketAPI wrapper(&fake, 0);
  Set_Fd_Sock(&wrapper, &set);
  // Descriptor 70 is 64 + 6, so its bit is number 6 in the second 64-bit word of the set.
  EXPECT_EQ(reinterpret_cast<uint64_t*>(&set)[1], uint64_t{1} << 6);
  EXPECT_TRUE(FD_ISSET(70, &set));
  // Takes the number back out, since this test never opened descriptor 70 and nothing may close
  // it.
  fake.SetHandle(-1);
  delete p;
}

TEST(SocketPorts, KeepsFourKinds) {
  tSocketPorts* ports = tSocketPorts::instance();
  EXPECT_EQ(ports, tSocketPorts::instance());
  unsigned char a = 9, b = 9;
  // A kind out of range gives -1 and also zeroes both outputs, which start at 9 to make that
  // visible.
  EXPECT_EQ(ports->getPort(tSocketPorts::PortType(5), a, b), -1);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  ports->setPort(tSocketPorts::ptKind1, 8080, 1, 1);
  ports->setPort(tSocketPorts::ptKind3, 9090, 1, 1);
  EXPECT_EQ(ports->getPort(tSocketPorts::ptKind1, a, b), 8080);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(ports->getPort(tSocketPorts::ptKind3, a, b), 9090);
  // The second flag was passed as 1 for this kind but reads back as 0, unlike ptKind1, which
  // returns both.
  EXPECT_EQ(b, 0);
  // No port was set for this kind, so the answer is -1. The instance is shared by the whole
  // process, so ports set here stay set for later tests.
  EXPECT_EQ(ports->getPort(tSocketPorts::ptKind2, a, b), -1);
  EXPECT_GE(tSocket::getFDSize(), 1);
}

}  // namespace
