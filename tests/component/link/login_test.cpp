// The login handshake against the stand-in server over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lib_base/sockets.h"
#include "remote/climanager.h"
#include "standin.h"
#include "wire_util.h"

namespace {

// What one login attempt gave: the id that Open returned, 0 when it failed, and the error byte it
// reported beside it.
struct OpenResult {
  int id;
  unsigned char error;
};

OpenResult OpenTo(tCliConnManager& reg, int port, int type = 1, char* local = nullptr) {
  // 0xEE is none of the codes the tests expect, so an expected error of 0 also proves that Open
  // wrote the byte.
  unsigned char error = 0xEE;
  int id = reg.Open(type, "127.0.0.1", port, nullptr, &error, "alice", "ws01", "20240223033430", local);
  return {id, error};
}

appserver::LoginReply Redirect(const std::string& host, int port) {
  appserver::LoginReply r;
  r.host = host;
  r.port = std::to_string(port);
  return r;
}

// These three record the latest use of PlainAsTls. They outlive a test, so a block that counts
// calls sets the counter back to 0 first.
std::atomic<int> g_tlsCalls{0};
std::string g_tlsHost;
int g_tlsPort = 0;
// Stands in for the TLS socket: records where it was asked to go and
// connects in the clear.
tSocketBase* PlainAsTls(const char* host, unsigned short port) {
  ++g_tlsCalls;
  g_tlsHost = host;
  g_tlsPort = port;
  return new tSocket(host, port, 1);
}

// Installs a TLS client factory for one scope. The factory is global, so the former one is saved
// before the constructor's body replaces it and is put back on every way out of the scope, a
// failed ASSERT included.
class TlsFactoryGuard {
 public:
  explicit TlsFactoryGuard(tTlsClientFactory f) : saved_(GetTlsClientFactory()) { SetTlsClientFactory(f); }
  ~TlsFactoryGuard() { SetTlsClientFactory(saved_); }

 private:
  tTlsClientFactory saved_;
};

}  // namespace

TEST(Login, AcceptedThenTalks) {
  appserver::StandIn server;
  server.setScript({});
  ASSERT_GT(server.start(), 0);
  tCliConnManager reg;
  char local[login::kLocalAddressRoom] = {};
  OpenResult r = OpenTo(reg, server.port(), 1, local);
  ASSERT_EQ(r.id, 1);
  EXPECT_EQ(r.error, 0);
  EXPECT_STREQ(local, "127.0.0.1");
  ASSERT_EQ(server.loginPackets().size(), 1u);
  // Built from the same user, computer and text that OpenTo passes, so the whole packet is
  // compared byte for byte.
  Bytes expected(login::kPacketSize);
  login::BuildPacket(expected.data(), 1, "alice", "ws01", "20240223033430", 1);
  EXPECT_EQ(server.loginPackets()[0], expected);

  // A request answered by the bare end: its payload is empty.
  const unsigned char fields[] = {1, 2, 3};
  EXPECT_EQ(reg.Send(1, 7, 0x8021, fields, 3, 0), 0);
  EXPECT_EQ(reg.ConnLastError(1), 0);
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg.handle, 7);
  EXPECT_EQ(got[0].msg.code, 0x8021);
  EXPECT_EQ(got[0].msg.fields, Hex("01 02 03"));
  EXPECT_EQ(reg.Send(2, 7, 0x8021, fields, 3, 0), -1);  // unknown id
  EXPECT_EQ(reg.Close(1), 1);
  EXPECT_EQ(reg.Close(9), 0);
}

TEST(Login, ServerErrorAndBrokenAnswers) {
  struct Case {
    const char* what;
    int errorCode;
    int shortAnswer;
    // The client's error code: the server's own 12 is passed on unchanged, an answer of 0 bytes
    // gives 10, and one cut after 100 bytes gives 17.
    unsigned char expected;
  } cases[] = {
      {"server code", 12, -1, 12},
      {"no answer", 0, 0, 10},
      {"part of an answer", 0, 100, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    appserver::StandIn server;
    appserver::LoginReply reply;
    reply.error = static_cast<unsigned char>(c.errorCode);
    server.setLogins({reply});
    server.setShortAnswer(c.shortAnswer);
    ASSERT_GT(server.start(), 0);
    tCliConnManager reg;
    OpenResult r = OpenTo(reg, server.port());
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.error, c.expected);
    EXPECT_EQ(reg.Count(), 0);
  }
}

TEST(Login, NoServerIsErrorZero) {
  appserver::StandIn server;
  ASSERT_GT(server.start(), 0);
  const int port = server.port();
  // Starting and then stopping the server yields a port number on which it no longer listens. The
  // error stays 0 as after a success, so only the id of 0 tells the failure.
  server.stop();
  tCliConnManager reg;
  OpenResult r = OpenTo(reg, port);
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.error, 0);
  r = OpenTo(reg, 0);
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.error, 0);
}

TEST(Login, RedirectionIsFollowed) {
  appserver::StandIn target;
  ASSERT_GT(target.start(), 0);
  appserver::StandIn first;
  // The blanks around the host are deliberate: the client must drop them, as the check of Host()
  // below shows.
  first.setLogins({Redirect(" 127.0.0.1 ", target.port())});
  ASSERT_GT(first.start(), 0);

  tCliConnManager reg;
  OpenResult r = OpenTo(reg, first.port());
  ASSERT_EQ(r.id, 1);
  EXPECT_STREQ(reg.Host().c_str(), "127.0.0.1");
  EXPECT_EQ(reg.Port(), target.port());
  // The acknowledgement is read only once the first server's session has ended, or the check could
  // run before the byte arrived.
  ASSERT_TRUE(first.waitFinished(1));
  EXPECT_EQ(first.acks(), std::vector<unsigned char>{1});
  ASSERT_EQ(first.loginPackets().size(), 1u);
  // Byte 133 of the login packet is 1 on the first connection and 0 after a redirection.
  EXPECT_EQ(first.loginPackets()[0][133], 1);
  ASSERT_EQ(target.loginPackets().size(), 1u);
  EXPECT_EQ(target.loginPackets()[0][133], 0);  // not the first attempt
}

TEST(Login, BlankHostIsAcceptance) {
  appserver::StandIn server;
  // Four blanks count as no host, so port 1 beside them is ignored: the client stays on this
  // server and sends no acknowledgement.
  server.setLogins({Redirect("    ", 1)});
  ASSERT_GT(server.start(), 0);
  tCliConnManager reg;
  OpenResult r = OpenTo(reg, server.port());
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(reg.Port(), server.port());
  EXPECT_TRUE(server.acks().empty());
}

TEST(Login, RedirectionsAreBounded) {
  appserver::StandIn server;
  ASSERT_GT(server.start(), 0);
  // Set after the start because each redirection names the server's own port, known only then. The
  // 40 replies must not be fewer than kMaxAttempts, or the list could run out before the client's
  // own bound ends the loop.
  server.setLogins(std::vector<appserver::LoginReply>(40, Redirect("127.0.0.1", server.port())));
  tCliConnManager reg;
  OpenResult r = OpenTo(reg, server.port());
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.error, 10);
  EXPECT_EQ(int(server.loginPackets().size()), login::kMaxAttempts);
}

TEST(Login, TlsUpgrade) {
  appserver::LoginReply upgrade;
  upgrade.tls = true;
  {
    // Without a TLS client the upgrade fails like a refused connection.
    TlsFactoryGuard none(nullptr);
    appserver::StandIn server;
    server.setLogins({upgrade});
    ASSERT_GT(server.start(), 0);
    tCliConnManager reg;
    OpenResult r = OpenTo(reg, server.port());
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.error, 0);
    ASSERT_TRUE(server.waitFinished(1));
    // The client acknowledges the upgrade before it tries TLS, so the byte arrives even though the
    // login then fails.
    EXPECT_EQ(server.acks(), std::vector<unsigned char>{1});
  }
  {
    // An upgrade with an empty host stays on the same server, now over TLS.
    TlsFactoryGuard plain(&PlainAsTls);
    g_tlsCalls = 0;
    appserver::StandIn server;
    server.setLogins({upgrade});
    ASSERT_GT(server.start(), 0);
    tCliConnManager reg;
    OpenResult r = OpenTo(reg, server.port());
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(g_tlsCalls.load(), 1);
    EXPECT_EQ(g_tlsHost, "127.0.0.1");
    EXPECT_EQ(g_tlsPort, server.port());
    auto packets = server.loginPackets();
    // One packet came before the upgrade and one after it. Both are readable here because
    // PlainAsTls connects in the clear to the same server.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[1][133], 1);  // an upgrade keeps the first-connection flag
  }
  {
    // TLS asked from the start goes straight to the TLS client.
    TlsFactoryGuard plain(&PlainAsTls);
    g_tlsCalls = 0;
    appserver::StandIn server;
    ASSERT_GT(server.start(), 0);
    tCliConnManager reg;
    // The TLS request travels as a bit in the connection type. The client takes it out before
    // building the packet, so byte 15 holds the plain type 1.
    OpenResult r = OpenTo(reg, server.port(), 1 | login::kTlsBit);
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(g_tlsCalls.load(), 1);
    EXPECT_EQ(server.loginPackets()[0][15], 1);  // the TLS bit is not sent
  }
}
