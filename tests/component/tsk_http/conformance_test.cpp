// HTTP/1.1 message rules over real sockets: what is refused (and closes the
// connection), what is served although unusual, body limits and 100-continue.
#include "http_fixture.h"

namespace {

using namespace httptest;

struct Case {
  const char* what;
  std::string request;
  int status;
  bool closes;
};

TEST_F(HttpServer, RequestShapesGetTheirStatusAndConnectionRule) {
  app_->addDynReq("/api", nullptr);
  start();
  const std::string ok = "GET /hello.txt HTTP/1.1\r\nHost: h\r\n";
  const Case cases[] = {
      {"no Host", "GET /hello.txt HTTP/1.1\r\n\r\n", 400, true},
      {"two Host fields", ok + "Host: h\r\n\r\n", 400, true},
      {"Host with a blank", "GET /hello.txt HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true},
      {"Host with a path", "GET /hello.txt HTTP/1.1\r\nHost: h/x\r\n\r\n", 400, true},
      {"Host with a bad port", "GET /hello.txt HTTP/1.1\r\nHost: h:8x\r\n\r\n", 400, true},
      {"Host with user info", "GET /hello.txt HTTP/1.1\r\nHost: u@h\r\n\r\n", 400, true},
      {"Host as an address and port", "GET /hello.txt HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, false},
      {"1.0 without Host", "GET /hello.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, true},
      {"blank before a colon", ok + "X-A : 1\r\n\r\n", 400, true},
      {"bare CR in a value", ok + "X-A: 1\rX-B: 2\r\n\r\n", 400, true},
      {"bare CR ending a line", ok + "X-A: 1\r\rX-B: 2\r\n\r\n", 400, true},
      {"blank-led line after the request line", "GET /hello.txt HTTP/1.1\r\n Host: h\r\nHost: h\r\n\r\n", 400, true},
      {"folded field value", ok + "X-A: 1\r\n\t2\r\n\r\n", 400, true},
      {"line without a colon", ok + "X-A\r\n\r\n", 400, true},
      {"control byte in a value", ok + "X-A: 1\x01\r\n\r\n", 400, true},
      {"two Transfer-Encoding fields",
       "POST /app/api HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400, true},
      {"tabs around Content-Length", "POST /app/api HTTP/1.1\r\nHost: h\r\nContent-Length:\t3\t\r\n\r\nabc", 200, false},
      {"tabs around Transfer-Encoding",
       "POST /app/api HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\tchunked\t\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, false},
      {"8000-octet target", "GET /hello.txt?q=" + std::string(7985, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 200, false},
      {"64 KiB header line", ok + "X-Big: " + std::string(65536, 'x') + "\r\n\r\n", 431, true},
      {"HTTP/1.2 served as 1.1", "GET /hello.txt HTTP/1.2\r\nHost: h\r\n\r\n", 200, false},
      {"unknown method", "BREW /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n", 501, true},
      {"method known to the parser only", "PROPFIND /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n", 501, true},
      {"fragment in the target", "GET /hello.txt#top HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
      {"NUL in a static path", "GET /dir%00 HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
      {"NUL before a file name", "GET /hello.txt%00.png HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
      {"empty lines before the request line", "\r\n" + ok + "\r\n", 200, false},
  };
  for (const Case& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.send(c.request)) << c.what;
    Response r = client.read();
    EXPECT_EQ(c.status, r.status) << c.what << "\n" << r.statusLine << "\n" << r.body;
    if (c.closes) {
      EXPECT_TRUE(client.closedByPeer()) << c.what;
    } else {
      // Still open: the next request on it is served.
      client.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ("hello world", client.read().body) << c.what;
    }
  }
  EXPECT_EQ("dyn:/app/api:abc", [&] {
    Client client(port_);
    client.send("POST /app/api HTTP/1.1\r\nHost: h\r\nContent-Length:\t3\t\r\n\r\nabc");
    return client.read().body;
  }());
}

TEST_F(HttpServer, PipelinedRequestsEndingWithCloseAreAllAnswered) {
  start();
  for (int round = 0; round < 20; ++round) {
    Client c(port_);
    c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\nGET /app/ HTTP/1.1\r\nHost: h\r\n\r\n"
           "GET /dir/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ("hello world", c.read().body) << round;
    EXPECT_EQ("app index", c.read().body) << round;
    Response last = c.read();
    EXPECT_EQ("dir index", last.body) << round;
    EXPECT_EQ("close", last.header("Connection")) << round;
    EXPECT_TRUE(c.closedByPeer()) << round;
  }
}

TEST_F(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  app_->addDynReq("/api", nullptr);
  start();
  Client c(port_);
  c.send("POST /app/api HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", c.readBytes(25));
  c.send("hello");
  Response r = c.read();
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("dyn:/app/api:hello", r.body);
  // The next request on the connection is read as usual.
  c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ("hello world", c.read().body);
  // A body over the limit gets its final status instead.
  parms_.maxBodySize = 4;
  Client big(port_);
  big.send("POST /app/api HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(413, big.read().status);
  EXPECT_TRUE(big.closedByPeer());
}

// Without "MaxBodySize" the dynamic paths take at most kDynamicBodyCap, static
// ones kStaticBodyCap; bodies of several MiB are read in linear time.
TEST_F(HttpServer, BodiesOfDynamicPathsHaveADefaultLimit) {
  app_->addDynReq("/api", nullptr);
  start();
  const size_t cap = static_cast<size_t>(LP_HTTP::kDynamicBodyCap);
  {
    Client c(port_);
    const std::string body(cap, 'b');
    c.send("POST /app/api HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    Response r = c.read();
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("dyn:/app/api:" + body, r.body);
  }
  {
    // Refused on its length alone, before any of it is sent.
    Client c(port_);
    c.send("POST /app/api HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(413, r.status);
    EXPECT_NE(std::string::npos, r.body.find("max size " + std::to_string(cap))) << r.body;
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // A chunked body is counted as it comes.
    Client c(port_);
    c.send("POST /app/api HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(1 << 20, 'c');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    for (int i = 0; i < 5 && c.send(size + chunk + "\r\n"); ++i) {
    }
    Response r = c.read();
    if (r.ok) {
      EXPECT_EQ(413, r.status);
    }
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // A static path takes up to kStaticBodyCap: the body is read past and the file served.
    Client c(port_);
    const std::string body(static_cast<size_t>(LP_HTTP::kStaticBodyCap), 's');
    c.send("POST /hello.txt HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    Response r = c.read();
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("hello world", r.body);
  }
  {
    // Beyond it, on its length alone.
    Client c(port_);
    c.send("POST /hello.txt HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(3 * cap) + "\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(413, r.status);
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(HttpServer, ConfiguredBodyLimitHoldsForEveryPath) {
  app_->addDynReq("/api", nullptr);
  parms_.maxBodySize = 100;
  start();
  for (const char* path : {"/app/api", "/hello.txt"}) {
    Client c(port_);
    c.send(std::string("POST ") + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n");
    EXPECT_EQ(413, c.read().status) << path;
  }
  Client c(port_);
  c.send("POST /app/api HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  EXPECT_EQ(200, c.read().status);
}

}  // namespace
