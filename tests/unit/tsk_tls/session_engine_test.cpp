// The TLS engine of the session layer against an in-process client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tls_fixture.h"
#include "tsk/tsk_ssl_context.h"
#include "tsk/tsk_ssl_session.h"

using Tessaro::TSK_SSL_Context;
using Tessaro::TSK_SSL_Session;
using tls_test::certs;
using tls_test::Client;

namespace {

struct Server {
  explicit Server(const std::string& floor = "", bool requireClientCert = false)
      : ctx(requireClientCert ? certs().fullChain.c_str() : certs().serverCert.c_str(), certs().serverKey.c_str(),
            floor, nullptr, false, requireClientCert ? certs().caCert.c_str() : nullptr, requireClientCert),
        session(&lp, &ctx) {
    if (session.ok()) SSL_set_accept_state(session.ssl());
  }

  // Takes the client's ciphertext and gives back the server's; false on a fatal error.
  bool receive(const std::string& ciphertext) {
    if (!session.bioWrite(ciphertext.data(), static_cast<int64_t>(ciphertext.size()))) return false;
    if (!session.sslRead()) return false;
    return session.bioRead();
  }
  std::string sent() { return std::string(session.encodedData(), session.encodedDataLength()); }
  std::string plaintext() const { return std::string(session.sslReadBuf.data, session.sslReadBuf.size); }

  TSK_SSL_Context ctx;
  Tessaro::LP_Interface lp;  // no stack: the engine alone
  TSK_SSL_Session session;
};

// Runs both ends until both are done or one fails; true when both finished.
bool handshake(Server& s, Client& c) {
  for (int round = 0; round < 10; ++round) {
    if (!c.step()) return false;
    std::string out = c.takeOutput();
    if (!out.empty()) {
      if (!s.receive(out)) return false;
      c.feed(s.sent());
    }
    if (c.finished() && s.session.handshakeFinished()) return true;
  }
  return false;
}

std::string record(Client& c, const std::string& text) {
  c.write(text);
  return c.takeOutput();
}

}  // namespace

class TlsVersions : public testing::TestWithParam<int> {};

TEST_P(TlsVersions, HandshakeAndDataBothWays) {
  REQUIRE_CERTS();
  Server s("TLSv1.2");
  ASSERT_TRUE(s.ctx.isInitializedOK());
  Client c(GetParam());
  ASSERT_TRUE(handshake(s, c));
  EXPECT_EQ(SSL_version(s.session.ssl()), GetParam());

  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(s.receive(record(c, request)));
  EXPECT_EQ(s.plaintext(), request);
  s.session.sslReadBuf.reset();

  // Larger than one record: split by OpenSSL, all of it reaches the client.
  std::string body(40000, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(s.session.encode(body.data(), body.size()), 0);
  c.feed(s.sent());
  EXPECT_EQ(c.readAll(), body);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsVersions, testing::Values(TLS1_2_VERSION, TLS1_3_VERSION));

namespace {
// The lengths of the TLS records in a stretch of ciphertext.
std::vector<size_t> recordLengths(const std::string& ciphertext) {
  std::vector<size_t> lengths;
  for (size_t at = 0; at + 5 <= ciphertext.size();) {
    const size_t n = (static_cast<unsigned char>(ciphertext[at + 3]) << 8) | static_cast<unsigned char>(ciphertext[at + 4]);
    lengths.push_back(n);
    at += 5 + n;
  }
  return lengths;
}
}  // namespace

// A header and a body given apart go out as the records their joined bytes
// make, across the first record's edge and in both protocol versions.
TEST_P(TlsVersions, TwoPartsMakeTheRecordsOfTheirJoinedBytes) {
  REQUIRE_CERTS();
  Server s("TLSv1.2");
  Client c(GetParam());
  ASSERT_TRUE(handshake(s, c));
  const struct {
    size_t head, tail;
  } cases[] = {{0, 0}, {200, 0}, {200, 1000}, {200, 16184}, {200, 16185}, {200, 100000},
               {16384, 10}, {16383, 1}, {16383, 2}, {20000, 5000}};
  for (const auto& k : cases) {
    std::string head(k.head, 'h'), tail(k.tail, 't');
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(s.session.encode((head + tail).data(), head.size() + tail.size()), 0);
    const std::string joined = s.sent();
    ASSERT_EQ(s.session.encode(head.data(), head.size(), tail.data(), tail.size()), 0);
    const std::string parts = s.sent();
    EXPECT_EQ(recordLengths(parts), recordLengths(joined)) << k.head << "+" << k.tail;
    c.feed(joined);
    c.feed(parts);
    EXPECT_EQ(c.readAll(), head + tail + head + tail) << k.head << "+" << k.tail;
  }
}

// An encode's ciphertext goes to the write as it is: while a write still
// holds it, the next encode fills another buffer; once let go, it is reused.
TEST(TlsSession, CiphertextHeldByAWriteIsNeverOverwritten) {
  REQUIRE_CERTS();
  Server s;
  Client c(TLS1_3_VERSION);
  ASSERT_TRUE(handshake(s, c));
  ASSERT_EQ(s.session.encode("first", 5), 0);
  std::shared_ptr<const void> held = s.session.encodedOwner();
  ASSERT_NE(held, nullptr);
  const char* firstBytes = s.session.encodedData();
  const std::string first = s.sent();
  ASSERT_EQ(s.session.encode("second", 6), 0);
  EXPECT_NE(s.session.encodedData(), firstBytes);
  EXPECT_EQ(std::string(firstBytes, first.size()), first) << "the held ciphertext changed";
  c.feed(first);
  c.feed(s.sent());
  EXPECT_EQ(c.readAll(), "firstsecond");

  held.reset();  // the first write is done; the second still holds its own
  std::shared_ptr<const void> second = s.session.encodedOwner();
  ASSERT_EQ(s.session.encode("third", 5), 0);
  EXPECT_NE(s.session.encodedData(), static_cast<const std::string*>(second.get())->data());
  second.reset();
  ASSERT_EQ(s.session.encode("fourth", 6), 0);
  const void* reused = s.session.encodedOwner().get();
  ASSERT_EQ(s.session.encode("fifth", 5), 0);
  EXPECT_EQ(s.session.encodedOwner().get(), reused) << "a buffer nobody holds is filled again";
}

TEST(TlsSession, ProtocolFloorRefusesOlderClients) {
  REQUIRE_CERTS();
  const struct {
    const char* floor;
    int clientMax;
  } cases[] = {{"TLSv1.3", TLS1_2_VERSION}, {"tlsv1.2", TLS1_1_VERSION}};
  for (const auto& k : cases) {
    Server s(k.floor);
    Client c(k.clientMax);
    EXPECT_FALSE(handshake(s, c)) << k.floor;
    EXPECT_FALSE(s.session.handshakeFinished()) << k.floor;
    EXPECT_TRUE(TSK_SSL_Session::isFatalError(s.session.m_sslError)) << k.floor;
  }
}

TEST(TlsSession, RequiredClientCertificate) {
  REQUIRE_CERTS();
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    Server without("", true);
    ASSERT_TRUE(without.ctx.isInitializedOK()) << without.ctx.getErrorText();
    Client anonymous(version);
    // TLS 1.3 clients finish before the server has checked them: the server refuses on the next step.
    bool done = handshake(without, anonymous);
    EXPECT_FALSE(done && without.session.handshakeFinished()) << version;
    EXPECT_FALSE(without.session.handshakeFinished()) << version;

    Server with("", true);
    Client holder(version, certs().clientCert, certs().clientKey);
    ASSERT_TRUE(handshake(with, holder)) << version;
    X509* peer = SSL_get0_peer_certificate(with.session.ssl());
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(SSL_get_verify_result(with.session.ssl()), X509_V_OK);
  }
}

TEST(TlsSession, RequestInTheClientsLastFlightIsKept) {
  REQUIRE_CERTS();
  Server s;
  Client c(TLS1_3_VERSION);
  ASSERT_TRUE(c.step());
  ASSERT_TRUE(s.receive(c.takeOutput()));  // ClientHello -> server flight
  c.feed(s.sent());
  ASSERT_TRUE(c.step());
  ASSERT_TRUE(c.finished());
  const std::string request = "GET /index.html HTTP/1.1\r\n\r\n";
  c.write(request);
  // Finished and the request leave in one piece.
  ASSERT_TRUE(s.receive(c.takeOutput()));
  EXPECT_TRUE(s.session.handshakeFinished());
  EXPECT_EQ(s.plaintext(), request);
  EXPECT_TRUE(s.session.haveLeftOverData());
}

TEST(TlsSession, SeveralRecordsInOneReadComeOneByOne) {
  REQUIRE_CERTS();
  Server s;
  Client c;
  ASSERT_TRUE(handshake(s, c));
  // One statement per record: the order of the operands of + is unspecified.
  std::string wire = record(c, "first");
  wire += record(c, "second");
  wire += record(c, "third");
  ASSERT_TRUE(s.session.bioWrite(wire.data(), static_cast<int64_t>(wire.size())));
  for (const char* expected : {"first", "second", "third"}) {
    EXPECT_TRUE(s.session.haveLeftOverData());
    ASSERT_TRUE(s.session.sslRead());
    EXPECT_EQ(s.plaintext(), expected);
    s.session.sslReadBuf.reset();
  }
  EXPECT_FALSE(s.session.haveLeftOverData());
  ASSERT_TRUE(s.session.sslRead());
  EXPECT_EQ(s.session.m_sslError, SSL_ERROR_WANT_READ);

  // Plaintext still waiting is never overwritten by the next record.
  wire = record(c, "one");
  wire += record(c, "two");
  ASSERT_TRUE(s.session.bioWrite(wire.data(), static_cast<int64_t>(wire.size())));
  ASSERT_TRUE(s.session.sslRead());
  ASSERT_TRUE(s.session.sslRead());
  EXPECT_EQ(s.plaintext(), "onetwo");
}

TEST(TlsSession, RecordSplitAcrossReads) {
  REQUIRE_CERTS();
  Server s;
  Client c;
  ASSERT_TRUE(handshake(s, c));
  std::string wire = record(c, "split record");
  for (size_t cut : {size_t(1), size_t(3), size_t(5), wire.size() / 2, wire.size() - 1}) {
    ASSERT_TRUE(s.receive(wire.substr(0, cut))) << cut;
    EXPECT_EQ(s.session.m_sslError, SSL_ERROR_WANT_READ) << cut;
    EXPECT_EQ(s.session.sslReadBuf.size, 0u) << cut;
    // OpenSSL keeps the partial record itself: no left-over to spin on.
    EXPECT_FALSE(s.session.haveLeftOverData()) << cut;
    ASSERT_TRUE(s.receive(wire.substr(cut))) << cut;
    EXPECT_EQ(s.plaintext(), "split record") << cut;
    s.session.sslReadBuf.reset();
    wire = record(c, "split record");
  }
}

TEST(TlsSession, CloseNotifyIsNotAnError) {
  REQUIRE_CERTS();
  Server s;
  Client c;
  ASSERT_TRUE(handshake(s, c));
  SSL_shutdown(c.ssl());
  ASSERT_TRUE(s.receive(c.takeOutput()));
  EXPECT_EQ(s.session.m_sslError, SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(s.session.sslReadBuf.size, 0u);
  // Quiet shutdown: nothing is sent back.
  EXPECT_EQ(s.session.encodedDataLength(), 0u);
}

TEST(TlsSession, WriteBeforeTheHandshakeIsRefused) {
  REQUIRE_CERTS();
  Server s;
  // Nothing from the client yet: the bytes cannot be encrypted and must not be reported as sent.
  EXPECT_EQ(s.session.encode("early", 5), TSK_SSL_Session::ENCODE_WRITE_FAILED);
}

TEST(TlsSession, GarbageFromThePeerIsFatal) {
  REQUIRE_CERTS();
  Server s;
  std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  tls_test::takeLog();
  EXPECT_FALSE(s.receive(junk));
  EXPECT_TRUE(TSK_SSL_Session::isFatalError(s.session.m_sslError));
  std::string log = tls_test::takeLog();
  EXPECT_NE(log.find("TSS"), std::string::npos) << log;
  EXPECT_NE(log.find("sslRead fatal error 1 [SSL_ERROR_SSL]"), std::string::npos) << log;
  EXPECT_NE(log.find("cmd=[SSL_read, alocated: 16384]"), std::string::npos) << log;
}

TEST(TlsSession, ReadSizesAndErrorNames) {
  REQUIRE_CERTS();
  Server s;
  const struct {
    uint64_t asked, size;
  } sizes[] = {{0, 17408}, {17408, 17408}, {17409, 17409}, {20480, 20480}, {34816, 34816}};
  for (const auto& k : sizes) EXPECT_EQ(s.session.estimatedReadSize(k.asked), k.size) << k.asked;

  const struct {
    int code;
    const char* text;
    bool fatal;
  } names[] = {{0, "0 [SSL_ERROR_NONE]", false},         {1, "1 [SSL_ERROR_SSL]", true},
               {2, "2 [SSL_ERROR_WANT_READ]", false},    {3, "3 [SSL_ERROR_WANT_WRITE]", false},
               {4, "4 [SSL_ERROR_WANT_X509_LOOKUP]", true}, {5, "5 [SSL_ERROR_SYSCALL]", true},
               {6, "6 [SSL_ERROR_ZERO_RETURN]", false},  {7, "7 [SSL error not listed]", true},
               {-1, "-1 [SSL error not listed]", true}};
  for (const auto& n : names) {
    EXPECT_EQ(TSK_SSL_Session::sslErrorName(n.code), n.text);
    EXPECT_EQ(TSK_SSL_Session::isFatalError(n.code), n.fatal) << n.code;
  }
}
