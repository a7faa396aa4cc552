// The TLS session as the bottom layer of a protocol stack, below a layer that
// stands for HTTP, driven the way the engine drives a connection: the test
// completes the reads and writes the stack posts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tls_fixture.h"
#include "tsk/logical_protocol.h"
#include "tsk/logical_protocols.h"
#include "tsk/logical_protocols_parms.h"
#include "tsk/super_context.h"
#include "tsk/tsk_ssl_context.h"
#include "tsk/tsk_ssl_session.h"

using namespace Tessaro;
using tls_test::certs;
using tls_test::Client;

namespace {

struct Posted {
  uint64_t id;
  std::string bytes;  // a write's bytes; empty for a read
};

class MockContext : public Super_Context {
 public:
  int HandleClose(uint64_t, bool) override { return 0; }
  int HandleExecuteRead(Handle_t*, uint64_t* msgId, uint64_t size) override {
    *msgId = ++lastId;
    reads.push_back({*msgId, ""});
    readSizes.push_back(size);
    return 0;
  }
  int HandleExecuteWrite(Handle_t*, uint64_t* msgId, const char* data, uint64_t size) override {
    *msgId = ++lastId;
    writes.push_back({*msgId, std::string(data, size)});
    return 0;
  }
  int execMessage(Message_t* m) override {
    got.push_back(m->type);
    return 3;
  }
  std::vector<Posted> reads, writes;
  std::vector<uint64_t> readSizes;
  std::vector<Message_Type_e> got;
  uint64_t lastId = 100;
};

// Stands for the HTTP layer: ready once told of the connection, asks for
// input after every message, keeps what it reads.
class Upper : public Logical_Protocol {
 public:
  explicit Upper(LP_Interface* lp) : Logical_Protocol(lp) { readSize = 20480; }
  int protocolType() override { return PROTOCOL_HTTP; }
  int subProtocolType() override { return PROTOCOL_HTTP; }
  void clearState() override {}
  bool haveLeftOverData() override { return false; }
  const char* name() override { return "HTTP"; }
  uint64_t estimatedReadSize(uint64_t n) override { return n; }
  int evaluate(Message_t* m) override {
    if (m->type == MSG_TYPE_ACCEPT) {
      ++accepts;
      phase |= PHASE_CONNECTED | PHASE_APP_READY;
      return read(m);
    }
    if (m->type == MSG_TYPE_READ) {
      received.emplace_back(m->data, m->transferred);
      return askForMore ? read(m) : 3;
    }
    if (m->type == MSG_TYPE_WRITE) ++writesDone;
    return 3;
  }
  int encode(const char* data, uint64_t length) override {
    encoded.assign(data, length);
    return 0;
  }
  const char* encodedData() override { return encoded.data(); }
  uint64_t encodedDataLength() override { return encoded.size(); }
  void close() override {}

  int accepts = 0;
  int writesDone = 0;
  bool askForMore = true;
  std::vector<std::string> received;
  std::string encoded;
};

class Stack : public Logical_Protocols {
 public:
  Stack(Logical_Protocols_Parms* parms, MockContext* c) : Logical_Protocols(parms, nullptr, c) {}
  using Logical_Protocols::addLayer;  // the stand-in for HTTP goes on top by hand
  int leftOvers = 0;

 protected:
  void fireReadNotification(Message_t**) override {}
  void fireLeftOverNotification() override { ++leftOvers; }
};

// One listener's description (TLS, then the stand-in for HTTP) and one connection.
class Connection {
 public:
  explicit Connection(const std::string& floor = "")
      : ctx(certs().serverCert.c_str(), certs().serverKey.c_str(), floor, nullptr, false, nullptr, false) {
    parms.addSSL(&ctx);
    stack = std::make_unique<Stack>(&parms, &mock);
    upper = new Upper(stack->lpInterface());
    stack->addLayer(upper);
    tls = static_cast<TSK_SSL_Session*>(stack->findProtocol(PROTOCOL_SSL, PROTOCOL_NONE));
  }

  int complete(Message_Type_e type, uint64_t id, const std::string& bytes, uint64_t transferred) {
    std::string copy = bytes;
    Message_t m;
    m.type = type;
    m.id = id;
    m.data = copy.empty() ? nullptr : &copy[0];
    m.transferred = transferred;
    int r = stack->execMessage(&m);
    m.data = nullptr;  // not the message's to free
    return r;
  }
  int accept() { return complete(MSG_TYPE_ACCEPT, 1, "", 0); }
  // Completes the oldest posted read with these bytes.
  int readCompletes(const std::string& bytes) {
    EXPECT_FALSE(mock.reads.empty()) << "no read posted";
    if (mock.reads.empty()) return -1;
    Posted p = mock.reads.front();
    mock.reads.erase(mock.reads.begin());
    return complete(MSG_TYPE_READ, p.id, bytes, bytes.size());
  }
  // Completes every posted write, handing its bytes to the client.
  int writesComplete(Client& c) {
    int r = 3;
    while (!mock.writes.empty() && r == 3) {
      Posted p = mock.writes.front();
      mock.writes.erase(mock.writes.begin());
      c.feed(p.bytes);
      r = complete(MSG_TYPE_WRITE, p.id, p.bytes, p.bytes.size());
    }
    return r;
  }
  // Runs the left-over notification the stack fired.
  int leftOverRuns() {
    EXPECT_GT(stack->leftOvers, 0) << "no left-over notification";
    --stack->leftOvers;
    Logical_Protocols::readLeftOverCallBack(nullptr, stack->lpInterface());  // clears the pending read
    return stack->lpInterface()->leftOver->processLeftOverData();
  }
  // Handshake until the layer above is told; false when the server refuses.
  bool handshake(Client& c) {
    if (accept() != 3) return false;
    for (int round = 0; round < 10 && upper->accepts == 0; ++round) {
      if (!c.step()) return false;
      std::string out = c.takeOutput();
      if (!out.empty() && readCompletes(out) != 3) return false;
      if (writesComplete(c) != 3) return false;
    }
    return upper->accepts == 1;
  }

  TSK_SSL_Context ctx;
  Logical_Protocols_Parms parms;
  MockContext mock;
  std::unique_ptr<Stack> stack;
  Upper* upper;
  TSK_SSL_Session* tls;
};

std::string layerRecord(Client& c, const std::string& text) {
  c.write(text);
  return c.takeOutput();
}

}  // namespace

class TlsLayerVersions : public testing::TestWithParam<int> {};

TEST_P(TlsLayerVersions, GetOverTls) {
  REQUIRE_CERTS();
  Connection k;
  ASSERT_NE(k.tls, nullptr);
  EXPECT_STREQ(k.tls->name(), "SSL");
  Client c(GetParam());
  ASSERT_TRUE(k.handshake(c));
  EXPECT_EQ(k.tls->phase, unsigned(Logical_Protocol::PHASE_CONNECTED | Logical_Protocol::PHASE_APP_READY));
  EXPECT_EQ(SSL_version(k.tls->ssl()), GetParam());
  // Reads asked for by the layer above take at least one whole record.
  ASSERT_FALSE(k.mock.readSizes.empty());
  EXPECT_GE(k.mock.readSizes.back(), 17408u);

  const std::string request = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(k.readCompletes(layerRecord(c, request)), 3);
  ASSERT_EQ(k.upper->received.size(), 1u);
  EXPECT_EQ(k.upper->received[0], request);

  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_EQ(k.stack->HandleWrite(answer.data(), answer.size(), k.upper), 0);
  ASSERT_EQ(k.writesComplete(c), 3);
  EXPECT_EQ(c.readAll(), answer);
  EXPECT_EQ(k.upper->writesDone, 1);
  EXPECT_TRUE(k.mock.got.empty());  // nothing reached the context past the top layer
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsLayerVersions, testing::Values(TLS1_2_VERSION, TLS1_3_VERSION));

TEST(TlsLayer, SilentClientLeavesTheLayerWaiting) {
  REQUIRE_CERTS();
  Connection k;
  ASSERT_EQ(k.accept(), 3);
  EXPECT_EQ(k.tls->phase, unsigned(Logical_Protocol::PHASE_HANDSHAKE));
  EXPECT_EQ(k.mock.reads.size(), 1u);
  EXPECT_EQ(k.upper->accepts, 0);
  // Nothing can be encrypted yet: the writer learns it (8), nothing is posted.
  EXPECT_EQ(k.stack->HandleWrite("early", 5, k.upper), TSK_SSL_Session::ENCODE_WRITE_FAILED);
  EXPECT_TRUE(k.mock.writes.empty());
}

TEST(TlsLayer, RefusedHandshakeClosesWithoutTellingTheLayerAbove) {
  REQUIRE_CERTS();
  Connection k("TLSv1.3");
  Client c(TLS1_2_VERSION);
  tls_test::takeLog();
  ASSERT_EQ(k.accept(), 3);
  ASSERT_TRUE(c.step());
  EXPECT_EQ(k.readCompletes(c.takeOutput()), 2);
  EXPECT_EQ(k.upper->accepts, 0);
  EXPECT_TRUE(k.mock.got.empty());
  std::string log = tls_test::takeLog();
  EXPECT_NE(log.find("in server handshake"), std::string::npos) << log;
  EXPECT_NE(log.find("[TSK_LP] error 1"), std::string::npos) << log;
}

TEST(TlsLayer, RequestInTheLastHandshakeFlightIsServed) {
  REQUIRE_CERTS();
  Connection k;
  Client c(TLS1_3_VERSION);
  ASSERT_EQ(k.accept(), 3);
  ASSERT_TRUE(c.step());
  ASSERT_EQ(k.readCompletes(c.takeOutput()), 3);
  ASSERT_EQ(k.writesComplete(c), 3);
  ASSERT_TRUE(c.step());
  ASSERT_TRUE(c.finished());
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  c.write(request);
  ASSERT_EQ(k.readCompletes(c.takeOutput()), 3);  // client Finished + request in one read
  ASSERT_EQ(k.writesComplete(c), 3);               // the server's tickets
  ASSERT_EQ(k.upper->accepts, 1);
  // The layer above's first read is served from the kept plaintext, not the network.
  EXPECT_TRUE(k.mock.reads.empty());
  ASSERT_EQ(k.leftOverRuns(), 3);
  ASSERT_EQ(k.upper->received.size(), 1u);
  EXPECT_EQ(k.upper->received[0], request);
  EXPECT_EQ(k.mock.reads.size(), 1u);  // now it waits on the network
}

TEST(TlsLayer, SeveralRecordsInOneReadGoUpOneByOne) {
  REQUIRE_CERTS();
  Connection k;
  Client c;
  ASSERT_TRUE(k.handshake(c));
  std::string wire = layerRecord(c, "one");
  wire += layerRecord(c, "two");
  wire += layerRecord(c, "three");
  ASSERT_EQ(k.readCompletes(wire), 3);
  ASSERT_EQ(k.upper->received.size(), 1u);
  EXPECT_TRUE(k.mock.reads.empty());
  ASSERT_EQ(k.leftOverRuns(), 3);
  ASSERT_EQ(k.leftOverRuns(), 3);
  ASSERT_EQ(k.upper->received, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(k.stack->leftOvers, 0);
  EXPECT_EQ(k.mock.reads.size(), 1u);
}

TEST(TlsLayer, PlaintextWaitingIsPassedUpBeforeNewBytes) {
  REQUIRE_CERTS();
  Connection k;
  Client c;
  ASSERT_TRUE(k.handshake(c));
  k.upper->askForMore = false;
  std::string wire = layerRecord(c, "first");
  wire += layerRecord(c, "second");
  ASSERT_EQ(k.readCompletes(wire), 3);
  // A completion arrives while "second" is still undecoded in the read BIO
  // and a decoded record would have been kept: nothing is lost or reordered.
  ASSERT_TRUE(k.tls->sslRead());
  k.mock.reads.push_back({999, ""});
  ASSERT_EQ(k.readCompletes(layerRecord(c, "third")), 3);
  k.stack->pointOnlogicalProtocol(k.tls);  // as the left-over notification does
  ASSERT_EQ(k.tls->processLeftOverData(), 3);
  ASSERT_EQ(k.upper->received, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(TlsLayer, RecordSplitAcrossReads) {
  REQUIRE_CERTS();
  Connection k;
  Client c;
  ASSERT_TRUE(k.handshake(c));
  std::string wire = layerRecord(c, "split");
  ASSERT_EQ(k.readCompletes(wire.substr(0, 7)), 3);
  EXPECT_TRUE(k.upper->received.empty());
  EXPECT_EQ(k.stack->leftOvers, 0);
  ASSERT_EQ(k.mock.reads.size(), 1u);  // a network read for the rest
  ASSERT_EQ(k.readCompletes(wire.substr(7)), 3);
  ASSERT_EQ(k.upper->received, (std::vector<std::string>{"split"}));
}

TEST(TlsLayer, CloseNotifyPostsAReadAndPassesNothingUp) {
  REQUIRE_CERTS();
  Connection k;
  Client c;
  ASSERT_TRUE(k.handshake(c));
  SSL_shutdown(c.ssl());
  ASSERT_EQ(k.readCompletes(c.takeOutput()), 3);
  EXPECT_TRUE(k.upper->received.empty());
  ASSERT_EQ(k.mock.reads.size(), 1u);
  // The end of input that follows goes to the context (the top is ready).
  ASSERT_EQ(k.readCompletes(""), 3);
  EXPECT_EQ(k.mock.got, (std::vector<Message_Type_e>{MSG_TYPE_READ}));
}

TEST(TlsLayer, WithoutAnSSLObjectTheConnectionIsRefused) {
  Logical_Protocols_Parms parms;
  parms.addSSL(nullptr);
  MockContext mock;
  TSK_SSL_Session::registerLayer();
  Stack stack(&parms, &mock);
  ASSERT_NE(stack.findProtocol(PROTOCOL_SSL, PROTOCOL_NONE), nullptr);
  Message_t accept;
  accept.type = MSG_TYPE_ACCEPT;
  accept.id = 1;
  EXPECT_EQ(stack.execMessage(&accept), 2);
  EXPECT_TRUE(mock.reads.empty());
  EXPECT_TRUE(mock.got.empty());
}
