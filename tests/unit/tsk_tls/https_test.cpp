// HTTPS end to end: the TLS layer below the HTTP layer over real loopback
// sockets, with an OpenSSL client on a blocking socket as the browser.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <openssl/err.h>

#include "../../component/tsk_http/closing_answers.h"
#include "../../component/tsk_http/http_fixture.h"
#include "../../component/tsk_http/server_end.h"
#include "support/eventually.h"
#include "tls_fixture.h"
#include "tsk/tsk_ssl_context.h"

// Named, so that its using-directive stays out of the other files of a batched build.
namespace https_tests {

using namespace httptest;
using tls_test::certs;

class TlsClient {
 public:
  TlsClient(int port, int maxVersion, int receiveBuffer = 0) : tcp_(port, receiveBuffer) {
    timeval t{10, 0};
    setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, tcp_.fd());
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ERR_clear_error();
  }
  bool connected() const { return connected_; }
  int fd() const { return tcp_.fd(); }
  int version() const { return SSL_version(ssl_); }
  // Everything until the server ends the stream (what was buffered first):
  // "close_notify" for an orderly end, else how reading stopped. slowly: a
  // pause after each record, slower than the server writes.
  std::string readToEnd(bool slowly, std::string* got) {
    got->append(buf_);
    buf_.clear();
    char chunk[16384];
    for (;;) {
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        got->append(chunk, static_cast<size_t>(n));
        if (slowly) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      const int sys = errno;
      ERR_clear_error();
      if (e == SSL_ERROR_ZERO_RETURN) return "close_notify";
      if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (sys == EAGAIN || sys == EWOULDBLOCK)))
        return "silence";  // the receive time-out
      if (e == SSL_ERROR_SYSCALL && sys == ECONNRESET) return "reset";
      return "end without close_notify (" + std::to_string(e) + ")";
    }
  }
  bool send(const std::string& text) { return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) > 0; }
  // One response's body (by its Content-Length; none for a HEAD); empty
  // when none arrives. *head: the header block, when asked for.
  std::string body(bool headOnly = false, std::string* header = nullptr) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return "";
    const std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (header != nullptr) *header = head;
    const size_t at = head.find("Content-Length: ");
    const size_t length =
        at == std::string::npos || headOnly ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (buf_.size() < length)
      if (!fill()) return "";
    std::string b = buf_.substr(0, length);
    buf_.erase(0, length);
    return b;
  }

 private:
  bool fill() {
    char chunk[16384];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  Client tcp_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  bool connected_ = false;
  std::string buf_;
};

// The most a server's connection left unwritten at any time while it lived.
class UnwrittenWatch {
 public:
  explicit UnwrittenWatch(Handle_t* end)
      : thread_([this, end] {
          while (watching_) {
            const uint64_t now = end->unwrittenBytes();
            if (now > most_) most_ = now;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~UnwrittenWatch() {
    watching_ = false;
    thread_.join();
  }
  uint64_t most() const { return most_; }

 private:
  std::atomic<bool> watching_{true};
  std::atomic<uint64_t> most_{0};
  std::thread thread_;
};

class HttpsServer : public HttpServer {
 protected:
  void SetUp() override {
    HttpServer::SetUp();
    tls_test::keepLogInMemory();
  }
  void startTls(const std::string& floor) {
    tls_ = std::make_unique<TSK_SSL_Context>(certs().serverCert.c_str(), certs().serverKey.c_str(), floor, nullptr,
                                             false, nullptr, false);
    ASSERT_TRUE(tls_->isInitializedOK()) << tls_->getErrorText();
    tlsStack_.addSSL(tls_.get());  // below HTTP
    tlsStack_.addHTTP(&parms_);
    manager_ = new TestManager(&messages_, &handles_, seen_);
    ASSERT_EQ(0, manager_->start(-1, 0, &tlsStack_, nullptr, false));
    port_ = manager_->getPort();
  }
  void TearDown() override {
    HttpServer::TearDown();  // stops the listener before the TLS context goes
    tls_.reset();
  }
  // In *end the server's end of c, a TLS client that got its first answer,
  // with a send buffer small enough that the server's writes wait for what
  // c reads (nullptr when a step failed).
  void stalledEnd(TlsClient& c, Handle_t** end) {
    *end = nullptr;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(c.body(), "hello world");
    *end = serverEnd(handles_, c.fd());
    ASSERT_NE(*end, nullptr);
    smallSendBuffer(*end);
  }

  std::unique_ptr<TSK_SSL_Context> tls_;
  Logical_Protocols_Parms tlsStack_;
};

TEST_F(HttpsServer, GetOverTls12And13WithKeepAliveAndALargeFile) {
  REQUIRE_CERTS();
  std::string large(100000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  writeFile("www/large.txt", large);
  startTls("TLSv1.2");
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsClient c(port_, version);
    ASSERT_TRUE(c.connected()) << version;
    EXPECT_EQ(c.version(), version);
    ASSERT_TRUE(c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c.body(), "hello world") << version;
    ASSERT_TRUE(c.send("GET /large.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c.body(), large) << version;
    // Two requests in one record, answered in order.
    ASSERT_TRUE(c.send("GET /app/ HTTP/1.1\r\nHost: h\r\n\r\nGET /dir/ HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c.body(), "app index") << version;
    EXPECT_EQ(c.body(), "dir index") << version;
  }
}

TEST_F(HttpsServer, FloorRefusesAnOlderClient) {
  REQUIRE_CERTS();
  startTls("TLSv1.3");
  TlsClient old(port_, TLS1_2_VERSION);
  EXPECT_FALSE(old.connected());
  TlsClient current(port_, TLS1_3_VERSION);
  ASSERT_TRUE(current.connected());
  ASSERT_TRUE(current.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(current.body(), "hello world");
}

TEST_F(HttpsServer, PlainHttpOnTheTlsPortIsRefused) {
  REQUIRE_CERTS();
  startTls("");
  Client plain(port_);
  plain.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(plain.closedByPeer());
  EXPECT_NE(tls_test::takeLog().find("in server handshake"), std::string::npos);
}

// Pipelined requests over TLS from a client that reads nothing: the server
// reads no more of them once what it has not written passes the bound (or
// would with the next answer), then answers every one, whole and in order,
// as the client reads.
TEST_F(HttpsServer, PipelinedRequestsWaitForTheAnswersNotYetWritten) {
  REQUIRE_CERTS();
  std::string a(20 << 10, 'a'), b(100 << 10, 'b'), big(1200 << 10, 'B');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('0' + i % 10);
  writeFile("www/a.txt", a);
  writeFile("www/b.txt", b);
  writeFile("www/big.txt", big);
  startTls("TLSv1.2");
  TlsClient c(port_, TLS1_2_VERSION, 4096);
  Handle_t* end = nullptr;
  ASSERT_NO_FATAL_FAILURE(stalledEnd(c, &end));
  struct Asked {
    const char* line;
    const std::string* body;
    bool head;
  };
  std::vector<Asked> asked;
  for (int i = 0; i < 30; ++i) asked.push_back({"GET /a.txt", &a, false});
  for (int i = 0; i < 12; ++i) {
    if (i % 4 == 1) asked.push_back({"GET /big.txt", &big, false});
    else if (i % 4 == 2) asked.push_back({"HEAD /b.txt", &b, true});
    else asked.push_back({"GET /b.txt", &b, false});
  }
  std::string pipeline;
  for (const Asked& r : asked) pipeline += std::string(r.line) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c.send(pipeline));
  ASSERT_TRUE(support::eventually([&] {
    return inputHeld(end) || end->unwrittenBytes() + a.size() > Logical_Protocols::kUnwrittenBound;
  })) << end->unwrittenBytes() << " bytes unwritten";
  EXPECT_LE(end->unwrittenBytes(), Logical_Protocols::kUnwrittenBound + 2 * ((20 << 10) + 2048));
  for (size_t i = 0; i < asked.size(); ++i) {
    std::string head;
    const std::string got = c.body(asked[i].head, &head);
    ASSERT_EQ(0u, head.rfind("HTTP/1.1 200 ", 0)) << i << " " << asked[i].line;
    EXPECT_NE(std::string::npos, head.find("Content-Length: " + std::to_string(asked[i].body->size()) + "\r\n")) << i;
    if (!asked[i].head) {
      ASSERT_TRUE(got == *asked[i].body) << i << " " << asked[i].line;
    }
  }
  ASSERT_TRUE(c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.body(), "hello world");
}

// A TLS client that reads nothing of a large body, kept by the file cache or
// streamed from the file: the server encrypts the body as the socket takes
// it, a piece or two ahead, never the whole answer.
TEST_F(HttpsServer, AStalledReaderHoldsAPieceOrTwoOfTheBodyNotTheWholeAnswer) {
  REQUIRE_CERTS();
  struct Case {
    const char* name;
    size_t size;
    int pieces;     // on their way at most
    int64_t piece;  // bytes of the body in each
  } cases[] = {{"kept.txt", 900 << 10, FileStream::kKeptPiecesInFlight, FileStream::kKeptPiece},
               {"streamed.txt", 1500 << 10, FileStream::kPiecesInFlight, FileStream::kLayerPiece}};
  for (const Case& k : cases) writeFile(std::string("www/") + k.name, std::string(k.size, 'k'));
  startTls("TLSv1.2");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TlsClient c(port_, TLS1_2_VERSION, 4096);
    Handle_t* end = nullptr;
    ASSERT_NO_FATAL_FAILURE(stalledEnd(c, &end));
    ASSERT_TRUE(c.send(std::string("GET /") + k.name + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The pieces on their way wait for the socket.
    ASSERT_TRUE(support::eventually([&] { return end->writeQueueLength() == static_cast<size_t>(k.pieces); }));
    EXPECT_LE(end->unwrittenBytes(), static_cast<uint64_t>(k.pieces * (k.piece + 1024)));
    EXPECT_LT(end->unwrittenBytes(), k.size);
    EXPECT_EQ(c.body(), std::string(k.size, 'k'));
  }
}

// Pipelined GETs of kept files over TLS from a client that reads nothing:
// an answer's body is encrypted whole (or in large pieces), so the next one
// starts only while it leaves what waits for the client within the bound a
// connection may leave unwritten. What the server holds stays there however
// many answers were asked for, and every answer arrives whole once read.
TEST_F(HttpsServer, APipeliningStalledReaderHoldsNoMoreThanAConnectionMayLeaveUnwritten) {
  REQUIRE_CERTS();
  const std::string small(100 << 10, 's'), middle(200 << 10, 'm');
  std::string large(900 << 10, 'l');
  for (size_t i = 0; i < large.size(); i += 1013) large[i] = static_cast<char>('0' + i % 10);
  writeFile("www/small.txt", small);
  writeFile("www/middle.txt", middle);
  writeFile("www/large.txt", large);
  struct Asked {
    const char* path;
    const std::string* body;
  };
  struct Case {
    const char* what;
    std::vector<Asked> asked;
  } cases[] = {
      {"20 bodies sent whole", std::vector<Asked>(20, Asked{"/middle.txt", &middle})},
      {"bodies whole and in pieces",
       {{"/small.txt", &small}, {"/large.txt", &large}, {"/small.txt", &small}, {"/large.txt", &large},
        {"/middle.txt", &middle}}},
  };
  // Each answer's header and its records' framing.
  constexpr uint64_t kMargin = 4096;
  const uint64_t bound = Logical_Protocols::kUnwrittenBound;
  startTls("TLSv1.2");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TlsClient c(port_, TLS1_2_VERSION, 4096);
    Handle_t* end = nullptr;
    ASSERT_NO_FATAL_FAILURE(stalledEnd(c, &end));
    UnwrittenWatch most(end);
    std::string pipeline;
    for (const Asked& a : k.asked) pipeline += std::string("GET ") + a.path + " HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(c.send(pipeline));
    // The server went as far as the bound lets it (the next answer's body,
    // or piece, would pass it), and is given the time to go further if it did.
    const bool held = support::eventually([&] {
      return inputHeld(end) ||
             end->unwrittenBytes() + std::min<uint64_t>(FileStream::kKeptPiece, k.asked[1].body->size()) > bound;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t stalled = most.most();
    for (size_t i = 0; i < k.asked.size(); ++i) {
      std::string head;
      const std::string got = c.body(false, &head);
      ASSERT_EQ(0u, head.rfind("HTTP/1.1 200 ", 0)) << i << " " << k.asked[i].path << ": " << head.substr(0, 200);
      ASSERT_TRUE(got == *k.asked[i].body) << i << " " << k.asked[i].path << ", " << got.size() << " bytes";
    }
    EXPECT_TRUE(held) << end->unwrittenBytes() << " bytes unwritten";
    EXPECT_LE(stalled, bound + kMargin) << "while the client read nothing";
    EXPECT_LE(most.most(), bound + kMargin) << "while the client read";
    ASSERT_TRUE(c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c.body(), "hello world");
  }
}

// The answers before one that ends the connection (a 404, a 400, a
// "Connection: close", an upload's 413) arrive whole over TLS however much
// the client sent after it, then the server's close_notify, and no answer
// after it (the same cases as over plain HTTP, with the server's socket as
// the system makes it and a small one).
TEST_F(HttpsServer, AnswersBeforeTheConnectionEndsArriveWholeThenTheCloseNotify) {
  REQUIRE_CERTS();
  writeFile("www/kept.txt", keptFile());
  writeFile("www/streamed.bin", streamedFile());
  writeFile("www/middle.txt", middleFile());
  std::filesystem::create_directories(root_ + "/www/upload");
  parms_.maxUploadBytes = 1 << 20;
  startTls("TLSv1.2");
  for (const bool smallSocket : {false, true}) {
    for (const ClosingCase& k : closingCases()) {
      const std::string what = std::string(k.what) + (smallSocket ? ", small server socket" : "");
      TlsClient c(port_, 0, 16 << 10);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_EQ(c.body(), "hello world");
      Handle_t* end = serverEnd(handles_, c.fd());
      ASSERT_NE(end, nullptr);
      if (smallSocket) smallSendBuffer(end);
      // The whole pipeline fits in the sockets' buffers while the server
      // reads none of it; a send that stalls all the same fails in bounded time.
      const int room = 1 << 20;
      setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      timeval t{10, 0};
      setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
      ASSERT_TRUE(c.send(closingPipeline(k))) << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string got;
      const std::string ending = c.readToEnd(smallSocket, &got);
      EXPECT_EQ("", checkClosingAnswers(k, got)) << what << ", " << got.size() << " bytes, then " << ending;
      EXPECT_EQ("close_notify", ending) << what;
    }
  }
}

}  // namespace https_tests
