// The application-server link over TLS on loopback: the TLS client socket
// against the stand-in (TLS only, plain only, or either), the login's TLS
// attempts, upgrades and redirections, peers that break the handshake, and a
// terminal whose first attempt is TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser_double.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "remote/climanager.h"
#include "remote/messages.h"
#include "security/sslsocket.h"
#include "standin.h"
#include "support/terminal_rig.h"

using appserver::Msg;
using appserver::TlsMode;
using terminal_test::Batch;
using terminal_test::BrowserDouble;
using terminal_test::Eventually;

namespace {

// A stand-in that speaks as told, already listening.
struct Server {
  // Settings go in before start(), so s.port() is valid once the constructor returns. gtest's
  // ASSERT macros cannot be used in a constructor, so a failed start is recorded and the test runs
  // on.
  explicit Server(TlsMode mode, int maxVersion = 0, bool expired = false) {
    appserver::TlsSettings t;
    t.mode = mode;
    t.maxVersion = maxVersion;
    t.expiredCertificate = expired;
    s.setTls(t);
    EXPECT_GT(s.start(), 0);
  }
  appserver::StandIn s;
};

struct OpenResult {
  int id;
  unsigned char error;
};

// The error byte starts at 0xEE, so a test that reads 0 knows Open wrote it. An id of 0 means no
// connection; the first one made in a fresh registry gets 1.
OpenResult OpenTo(tCliConnManager& reg, int port, int type) {
  unsigned char error = 0xEE;
  int id = reg.Open(type, "127.0.0.1", port, nullptr, &error, "alice", "ws01", "20240223033430", nullptr);
  return {id, error};
}

// A peer that accepts and then, per connection, does what it is told with
// the client's first bytes: nothing at all, or read some and hang up.
class RudePeer {
 public:
  // Silent drives a client into its own handshake bound, while ClosesMidHandshake ends the
  // connection under it.
  enum Kind { Silent, ClosesMidHandshake };
  explicit RudePeer(Kind kind) : kind_(kind) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: run() uses the listening descriptor without a lock. Clients can connect even
    // before the first accept, since listen() already queues them.
    thread_ = std::thread([this] { run(); });
  }
  // The join comes before the closes: until then the thread still polls fd_ and appends to
  // clients_, which has no lock of its own.
  ~RudePeer() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    while (!stop_) {
      // The 20 ms poll lets the loop notice stop_ without a connection to wake it.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      accepted_.fetch_add(1);
      if (kind_ == Silent) {
        clients_.push_back(c);  // held open, never answered
        continue;
      }
      // A ClientHello is longer than 16 bytes, so the close comes with the handshake begun and
      // part of the input unread. The 5000 ms limit covers a client that sends nothing; the
      // destructor's join can last that long too.
      unsigned char buf[16];
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 5000) > 0) (void)recv(c, buf, sizeof buf, 0);
      close(c);
    }
  }
  Kind kind_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
};

// Restores the handshake bound however a test ends.
struct HandshakeBound {
  // The bound is set through static calls and outlives any one socket, so the old value is saved
  // in the initialiser before the body replaces it.
  explicit HandshakeBound(int seconds) : saved(tSSLSocketAPI::HandshakeSeconds()) {
    tSSLSocketAPI::SetHandshakeSeconds(seconds);
  }
  ~HandshakeBound() { tSSLSocketAPI::SetHandshakeSeconds(saved); }
  int saved;
};

// The result byte of the login answer, once its 539 bytes are read whole;
// -1 when a read fails first.
int loginResult(tSSLSocketClientAPI& sock) {
  unsigned char answer[539];
  size_t got = 0;
  // One Receive may bring only part of the answer. Reading all 539 bytes also leaves the stream
  // just behind it, so a caller's next read sees what follows the login and not a leftover of it.
  while (got < sizeof answer) {
    const int r = sock.Receive(answer + got, unsigned(sizeof answer - got), 0, 10);
    if (r <= 0) return -1;
    got += size_t(r);
  }
  return answer[17];
}

}  // namespace

// ---- the socket ----

TEST(TlsSocket, TalksToATlsServerWithTheDefaultsAndClosesCleanly) {
  Server server(TlsMode::Only);
  tSSLSocketClientAPI sock("127.0.0.1", static_cast<unsigned short>(server.s.port()), 1);
  EXPECT_EQ(sock.Send(const_cast<char*>("x"), 1, 0), -1) << "no session yet";
  ASSERT_EQ(sock.Connect(), 1);
  EXPECT_EQ(sock.IsOnError(), 0);
  EXPECT_EQ(sock.HasSocket(), 1);
  EXPECT_EQ(sock.isConnectionSecure(), 1);
  // SSL_get_error also looks at the thread's OpenSSL error queue, so an entry left here could make
  // a later, unrelated call look failed.
  EXPECT_EQ(ERR_peek_error(), 0ul) << "the error queue is left empty";
  // The protocol options of the defaults: TLS 1.2 and 1.3 only, no tickets.
  const uint64_t protocolBits = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 |
                                SSL_OP_NO_TLSv1_3 | SSL_OP_NO_TICKET;
  // 0x16004000 is no SSLv3 (0x02000000), no TLS 1.0 (0x04000000), no TLS 1.1 (0x10000000) and no
  // tickets (0x4000). The bits against TLS 1.2 and 1.3 are in the mask so that setting either
  // fails the check; other library options are masked out.
  EXPECT_EQ(SSL_CTX_get_options(sock.sslCtx) & protocolBits, 0x16004000u);
  EXPECT_EQ(SSL_version(sock.Session()), TLS1_3_VERSION);

  unsigned char packet[134] = {};
  memcpy(packet, "--KORBELMUNT--", 14);
  packet[15] = 1;
  // An empty send gives 0, unlike the -1 for a missing session, and leaves the session usable for
  // the packet that follows.
  EXPECT_EQ(sock.Send(packet, 0, 0), 0);
  ASSERT_EQ(sock.Send(packet, sizeof packet, 0), int(sizeof packet));
  EXPECT_EQ(loginResult(sock), 0);

  // Nothing more comes: a read without waiting ends at once, not as an error.
  unsigned char b;
  // Receive returns 0 both for a timeout and for a closed peer. IsOnError tells them apart: 0
  // here, 1 in the next test after the server has hung up.
  EXPECT_EQ(sock.Receive(&b, 1, 0, 0), 0);
  EXPECT_EQ(sock.IsOnError(), 0);
  EXPECT_EQ(sock.timedOut, 1);

  EXPECT_EQ(server.s.tlsServerNames(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(sock.Close(), 1);
  EXPECT_EQ(sock.HasSocket(), 0);
  // A closed socket counts as being in error even though Close itself reported success.
  EXPECT_EQ(sock.IsOnError(), 1);
  EXPECT_EQ(sock.Close(), 1) << "a second close finds no session";
  EXPECT_EQ(sock.Send(packet, sizeof packet, 0), -1);
  EXPECT_TRUE(server.s.waitFinished(1));
}

TEST(TlsSocket, AServerThatClosesMakesEveryLaterReadAnError) {
  Server server(TlsMode::Only);
  appserver::LoginReply refuse;
  refuse.error = 12;  // answered, then closed by the server
  server.s.setLogins({refuse});
  tSSLSocketClientAPI sock("127.0.0.1", static_cast<unsigned short>(server.s.port()), 1);
  ASSERT_EQ(sock.Connect(5), 1);
  unsigned char packet[134] = {};
  memcpy(packet, "--KORBELMUNT--", 14);
  ASSERT_EQ(sock.Send(packet, sizeof packet, 0), int(sizeof packet));
  EXPECT_EQ(loginResult(sock), 12);
  // The second round shows that the error state lasts: the read after the one that met the close
  // ends the same way.
  for (int i = 0; i < 2; ++i) {
    unsigned char b;
    EXPECT_EQ(sock.Receive(&b, 1, 0, 10), 0);
    EXPECT_EQ(sock.IsOnError(), 1);
  }
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(TlsSocket, ASelfSignedExpiredCertificateIsAcceptedAndTls12StillWorks) {
  // Nothing checks the server's certificate; TLS 1.2 is the floor.
  Server expired(TlsMode::Only, 0, true);
  tSSLSocketClientAPI a("127.0.0.1", static_cast<unsigned short>(expired.s.port()), 1);
  EXPECT_EQ(a.Connect(), 1);

  // The server is capped at TLS 1.2 because a client with the same defaults otherwise settles on
  // 1.3, as the first test shows.
  Server tls12(TlsMode::Only, TLS1_2_VERSION);
  tSSLSocketClientAPI b("127.0.0.1", static_cast<unsigned short>(tls12.s.port()), 1);
  ASSERT_EQ(b.Connect(), 1);
  EXPECT_EQ(SSL_version(b.Session()), TLS1_2_VERSION);
}

TEST(TlsSocket, HandshakesThatCannotSucceedFailWithTheErrorFlagAndAnEmptyQueue) {
  // Keeps the case of the silent peer to about a second, as nothing but the bound ends that
  // handshake.
  HandshakeBound bound(1);
  Server tls11(TlsMode::Only, TLS1_1_VERSION);
  Server plain(TlsMode::Off);
  RudePeer silent(RudePeer::Silent);
  RudePeer closer(RudePeer::ClosesMidHandshake);
  struct Case {
    const char* what;
    int port;
  } cases[] = {
      {"a TLS 1.1 server", tls11.s.port()},
      {"a plain server", plain.s.port()},
      {"a peer that never answers", silent.port()},
      {"a peer that hangs up in the handshake", closer.port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tSSLSocketClientAPI sock("127.0.0.1", static_cast<unsigned short>(c.port), 1);
    EXPECT_EQ(sock.Connect(), 0);
    EXPECT_EQ(sock.IsOnError(), 1);
    EXPECT_EQ(ERR_peek_error(), 0ul);
    EXPECT_EQ(sock.Close(), 1);
  }
  // The counters show how far each peer got: no session with TLS 1.1, one refused hello at the
  // plain server, and a single connection to the silent peer, so Connect does not retry by itself.
  EXPECT_EQ(tls11.s.tlsSessions(), 0);
  EXPECT_EQ(plain.s.tlsHellosRefused(), 1);
  EXPECT_EQ(silent.accepted(), 1);
}

// ---- the login ----

TEST(TlsLogin, TlsFromTheStartThenTheSessionOverTls) {
  Server server(TlsMode::Only);
  server.s.setScript({});
  tCliConnManager reg;
  // The wish for TLS travels inside the type argument, so Open must strip the bit again before the
  // type goes into byte 15 of the login packet.
  OpenResult r = OpenTo(reg, server.s.port(), 1 | login::kTlsBit);
  ASSERT_EQ(r.id, 1);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(server.s.tlsSessions(), 1);
  ASSERT_EQ(server.s.loginPackets().size(), 1u);
  EXPECT_EQ(server.s.loginPackets()[0][15], 1) << "the TLS bit is not sent";

  const unsigned char fields[] = {1, 2, 3};
  EXPECT_EQ(reg.Send(1, 7, 0x8021, fields, 3, 0), 0);
  auto got = server.s.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg.code, 0x8021);
  EXPECT_EQ(got[0].msg.fields, (appserver::Bytes{1, 2, 3}));
  EXPECT_EQ(reg.Close(1), 1);
  EXPECT_TRUE(server.s.waitFinished(1));
}

TEST(TlsLogin, TheUpgradeAnswerReconnectsOverTls) {
  // Both is needed because the same port takes a plain login first and a TLS one after it. Only
  // the first login has a prepared reply; the second is simply accepted.
  Server server(TlsMode::Both);
  appserver::LoginReply upgrade;
  upgrade.tls = true;
  server.s.setLogins({upgrade});
  server.s.setScript({});
  tCliConnManager reg;
  OpenResult r = OpenTo(reg, server.s.port(), 1);
  ASSERT_EQ(r.id, 1);
  EXPECT_EQ(reg.Port(), server.s.port());
  EXPECT_EQ(server.s.acks(), std::vector<unsigned char>{1});
  EXPECT_EQ(server.s.tlsSessions(), 1) << "the first login was plain, the second over TLS";
  auto packets = server.s.loginPackets();
  ASSERT_EQ(packets.size(), 2u);
  // Byte 133 separates the two kinds of second login: 1 after an upgrade on the same server, 0
  // after a redirection, as the next test checks.
  EXPECT_EQ(packets[1][133], 1) << "an upgrade keeps the first-connection flag";
  const unsigned char fields[] = {9};
  EXPECT_EQ(reg.Send(1, 1, 0x8021, fields, 1, 0), 0);
  EXPECT_EQ(server.s.received().size(), 1u);
}

TEST(TlsLogin, ARedirectionOverTlsStaysOnTls) {
  // The target is made first because its port goes into the first server's reply. It speaks TLS
  // only, so a redirected login sent in the clear would not get through.
  Server target(TlsMode::Only);
  Server first(TlsMode::Only);
  appserver::LoginReply away;
  away.host = "127.0.0.1";
  away.port = std::to_string(target.s.port());
  first.s.setLogins({away});
  tCliConnManager reg;
  OpenResult r = OpenTo(reg, first.s.port(), 1 | login::kTlsBit);
  ASSERT_EQ(r.id, 1);
  EXPECT_EQ(reg.Port(), target.s.port());
  EXPECT_EQ(first.s.acks(), std::vector<unsigned char>{1});
  EXPECT_EQ(target.s.tlsSessions(), 1);
  ASSERT_EQ(target.s.loginPackets().size(), 1u);
  EXPECT_EQ(target.s.loginPackets()[0][133], 0) << "not the first attempt";
}

TEST(TlsLogin, AFailedHandshakeIsAConnectionNotMadeAndAnUpgradeToAPlainServerFails) {
  HandshakeBound bound(1);
  RudePeer silent(RudePeer::Silent);
  tCliConnManager reg;
  OpenResult r = OpenTo(reg, silent.port(), 1 | login::kTlsBit);
  EXPECT_EQ(r.id, 0);
  // Id 0 with error 0 means that no connection was made; a login the server refuses carries a code
  // of its own instead.
  EXPECT_EQ(r.error, 0);

  Server plain(TlsMode::Off);
  appserver::LoginReply upgrade;
  upgrade.tls = true;
  plain.s.setLogins({upgrade});
  r = OpenTo(reg, plain.s.port(), 1);
  // The server asks for an upgrade it cannot serve. The second connection's hello is refused and
  // Open gives up, without going back to the plain login; neither failure leaves an entry in the
  // registry.
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(plain.s.tlsHellosRefused(), 1);
  EXPECT_EQ(reg.Count(), 0);
}

// ---- the terminal ----

namespace {

// The terminal connects as soon as this is constructed, so the server must be listening with its
// TLS mode set, and must be declared first to outlive it.
struct Program : terminal_test::Link {
  explicit Program(appserver::StandIn& server) : Link("demo", server.port()) {}
};

// The start (0x000B) brings a dialog with handle 2, its text and a box that holds the program
// until the browser answers; the click (0x8021) is answered with a quit.
appserver::Script TwoPacks() {
  appserver::Script s;
  s.answers[0x000B] = {{appserver::CreateMsg(0x0207, 2, 1), appserver::TextMsg(2, "Over TLS"),
                        appserver::BoxMsg("Sure?", "Cap", 0)}};
  s.answers[0x8021] = {{Msg{1, appserver::kQuit, {}}}};
  return s;
}

}  // namespace

TEST(TlsTerminal, TheFirstAttemptIsTlsAndTheDialogRoundTripRunsOverIt) {
  Server server(TlsMode::Only);
  server.s.setScript(TwoPacks());
  Program p(server.s);
  auto* start = new ORH_MESSAGE_MS_APPSTARTED(1);
  start->program = "demo";
  p.send(start, "p-start");

  ASSERT_TRUE(p.browser->waitFor([&] { return !p.browser->batches.empty(); }));
  Batch first = p.browser->read<Batch>([&] { return p.browser->batches[0]; });
  ASSERT_EQ(first.messages.size(), 3u);
  EXPECT_EQ(first.messages[1].texts[0], "Over TLS");
  TReceiveMessage* waiting = nullptr;
  // The box's batch can reach the browser before the box can be popped, so the pop is repeated
  // until it yields a message.
  ASSERT_TRUE(Eventually([&] { return (waiting = p.browser->popMessageStack(1, 0x809C)) != nullptr; }));
  static_cast<MESSAGE_MS_MESSAGEBOX*>(waiting)->nreturn = 7;
  ContextMessageExecRespond answer;
  answer.pending = waiting;
  p.browser->respond(&answer);
  // The second batch shows the start is fully answered, so the click is sent to a program that no
  // longer waits on the box.
  ASSERT_TRUE(p.browser->waitFor([&] { return p.browser->batches.size() >= 2; }));

  // A click on the dialog the server made: a handle without a component is dropped.
  p.send(new ORH_MESSAGE_MS_CLICK(2), "p-click");
  ASSERT_TRUE(p.end->wait(std::chrono::seconds(10)));
  EXPECT_EQ(p.end->finalStatus(), TerminalThread::QuitByServer);
  EXPECT_EQ(server.s.tlsSessions(), 1);
  EXPECT_EQ(server.s.loginPackets().size(), 1u) << "no plain attempt followed";
  auto received = server.s.received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[1].msg.code, 0xC16E);
  // The box's result 7 goes out as four bytes, lowest first.
  EXPECT_EQ(received[1].msg.fields, (appserver::Bytes{7, 0, 0, 0}));
  EXPECT_TRUE(server.s.waitFinished(1));
  p.browser->disconnect();
}

TEST(TlsTerminal, APlainServerRefusesTheClientHelloAndTheProgramRunsInTheClear) {
  Server server(TlsMode::Off);
  Program p(server.s);
  ASSERT_TRUE(Eventually([&] { return !server.s.loginPackets().empty(); }));
  EXPECT_EQ(server.s.tlsHellosRefused(), 1) << "the ClientHello came first";
  auto* start = new ORH_MESSAGE_MS_APPSTARTED(1);
  start->program = "demo";
  p.send(start, "p-start");
  ASSERT_TRUE(p.browser->waitFor([&] { return !p.browser->batches.empty(); }));
  // The refused hello leaves no TLS session behind, so the start and its answer went over the
  // plain connection.
  EXPECT_EQ(server.s.tlsSessions(), 0);
  p.browser->disconnect();
  EXPECT_TRUE(p.end->ended());
}

TEST(TlsTerminal, ATls11ServerFailsBothAttemptsAndTheBrowserGetsTheNoAnswerCode) {
  // The TLS attempt is refused by the version floor; the plain attempt's
  // login is no TLS handshake, so the server hangs up without an answer.
  Server server(TlsMode::Only, TLS1_1_VERSION);
  Program p(server.s);
  // The thread ends only after both attempts have failed, so this wait spans the two.
  ASSERT_TRUE(p.end->wait(std::chrono::seconds(20)));
  EXPECT_EQ(p.end->finalStatus(), TerminalThread::Failed);
  auto errors = p.browser->read<std::vector<std::string>>([&] { return p.browser->errors; });
  // Two failed attempts still give the browser a single error, the one from the plain login.
  EXPECT_EQ(errors, std::vector<std::string>{"conn:10"});
  EXPECT_EQ(server.s.tlsSessions(), 0);
  EXPECT_TRUE(server.s.loginPackets().empty());
}
