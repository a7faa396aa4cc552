// HTTP/1.1 message rules over real sockets: what is refused (and closes the
// connection), what is served although unusual, body limits and 100-continue.
#include <mutex>

#include "http_fixture.h"

namespace {

using namespace httptest;

// One raw request, sent alone on a fresh connection, with the status it must get. The flag tells
// the two outcomes apart: when set, the server has to end the connection after its answer; when
// clear, the same connection must still serve another request.
struct Case {
  const char* what;
  std::string request;
  int status;
  bool closes;
};

TEST_F(HttpServer, RequestShapesGetTheirStatusAndConnectionRule) {
  // Registered before start(). The path is asked for as /app/api, and the answer echoes what the
  // handler saw as "dyn:", the path, ":" and the body, so the body of an answer shows how the
  // request's own body was read.
  app_->addDynReq("/api", nullptr);
  start();
  // Left without the empty line that ends a head, so a row can add fields to it. A row must
  // therefore bring the closing "\r\n\r\n" itself: ok + "Host: h\r\n\r\n" is a finished request
  // with two Host fields, and ok + "\r\n" a plain valid one.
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
    // A connection for each row, since a refused request ends the one it came on and would take
    // the following rows with it.
    Client client(port_);
    ASSERT_TRUE(client.send(c.request)) << c.what;
    Response r = client.read();
    EXPECT_EQ(c.status, r.status) << c.what << "\n" << r.statusLine << "\n" << r.body;
    if (c.closes) {
      EXPECT_TRUE(client.closedByPeer()) << c.what;
    } else {
      // Still open: the next request on it is served.
      client.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
      // This also checks where the server thought the request ended. Had it read a Content-Length
      // of 3 as 0, the "abc" left over would stand before this GET and spoil it.
      EXPECT_EQ("hello world", client.read().body) << c.what;
    }
  }
  // The table compares statuses alone. Here the echoed body shows that a length between tabs was
  // taken as 3 and that the handler got exactly "abc".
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
    // Three requests in one send, of which just the last asks to close. The answers carry no mark
    // of their request, so the reads below rely on them coming in the order of the requests; the
    // three different bodies would show a swap or a loss.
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
  // The interim answer is 21 characters and two line ends, 25 bytes. Reading exactly that many
  // leaves the stream at the start of the final answer for read(). The body goes out after this,
  // so a server that waited for the body first would not get past this line.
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
  // Five bytes announced against a limit of four. The first thing read must be the 413, with no
  // 100 before it, and the body is not sent at all.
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
    // Exactly the limit, which is still allowed; the next block asks for one byte more. Together
    // they pin the comparison down to the byte.
    Client c(port_);
    const std::string body(cap, 'b');
    c.send("POST /app/api HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    Response r = c.read();
    EXPECT_EQ(200, r.status);
    // The echo is compared whole, so a body that lost or repeated a piece while being gathered
    // from many reads would fail here although its status is 200.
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
    // No length is announced, so the server cannot refuse from the head and has to add up the
    // chunks.
    c.send("POST /app/api HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(1 << 20, 'c');
    char size[32];
    // A chunk's size line is hexadecimal: 1 << 20 bytes gives "100000\r\n". All chunks are equal,
    // so the one line serves for each.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    // At most five chunks of 1 MiB, which passes the limit as long as kDynamicBodyCap is below 5
    // MiB. The loop stops at the first failed send, as the server may already have closed. The
    // ending zero chunk is never sent, so the request cannot complete normally.
    for (int i = 0; i < 5 && c.send(size + chunk + "\r\n"); ++i) {
    }
    Response r = c.read();
    // The answer itself may be lost: closing a socket with received bytes still unread can reset
    // the connection, and the reset can discard the 413 before the client reads it. The status is
    // therefore checked if an answer came, while the close below is required either way.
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
    // Counts on kStaticBodyCap being less than three times kDynamicBodyCap. If either constant
    // changes so that this no longer holds, the request would be within the limit and the server
    // would wait for a body that is not sent.
    c.send("POST /hello.txt HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(3 * cap) + "\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(413, r.status);
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(HttpServer, ConfiguredBodyLimitHoldsForEveryPath) {
  app_->addDynReq("/api", nullptr);
  // One configured value takes the place of both defaults: 101 bytes are refused on the dynamic
  // and on the static path, and 100 are still taken.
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

// Entity tags compared weakly and in lists, long targets, and the framing of
// chunk extensions: each raw request with its status and connection rule.
TEST_F(HttpServer, TagsTargetsAndChunkExtensionsGetTheirStatusAndConnectionRule) {
  app_->addDynReq("/api", nullptr);
  // A file under folders whose path is far longer than 256 characters, and
  // one whose own name is as long as the file system allows.
  std::string deep = "www";
  // Six folders of 60 letters with their slashes add 366 characters, while each single name stays
  // short, so it is the length of the whole path that is tried.
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(60, static_cast<char>('a' + i));
  std::filesystem::create_directories(root_ + "/" + deep);
  writeFile(deep + "/deep.txt", "deep file");
  const std::string longName(250, 'n');
  writeFile("www/" + longName + ".txt", "long name");
  start();
  // Taken from a real answer, because the rows below need the tag the server gives this very file.
  // They cut it by position, hence the check that it begins with W/ and a quote.
  const std::string tag = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n").header("ETag");
  ASSERT_EQ(0u, tag.rfind("W/\"", 0)) << tag;
  // Drops the two characters W/ and keeps the quotes: W/"abc" becomes "abc" with its quotes. In
  // the rows, substr(3, size - 4) leaves the bare abc, and cutting the last quote and adding x and
  // a quote gives W/"abcx", which must not match.
  const std::string strong = tag.substr(2);
  const auto inm = [](const std::string& value) {
    return "GET /hello.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + value + "\r\n\r\n";
  };
  // The framing is all that follows the head: size lines with their extensions, data and the
  // ending zero chunk. A row has to spell out each line end, since those are what it tests.
  const auto chunked = [](const std::string& framing) {
    return "POST /app/api HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + framing;
  };
  // Segments of 99 letters are each short enough for a file name, so this path is long only as a
  // whole. The row after it that uses one name of 8000 letters tries the other case.
  std::string manySegments = "/";
  while (manySegments.size() < 8000) manySegments += std::string(99, 'p') + "/";
  struct Row {
    const char* what;
    std::string request;
    int status;
    bool closes;
    // Sends the request one byte per call, so the server may meet it cut at any point, even inside
    // an extension or between CR and LF, and must reach the same verdict as for the request in one
    // piece.
    bool byteByByte;
  };
  // In these rows an answer of 200 or 304 keeps the connection and one of 400, 404 or 414 ends it.
  // The row with a NUL builds its string with a length, because one made from a plain literal
  // would stop at the NUL.
  const Row rows[] = {
      {"the tag itself", inm(tag), 304, false, false},
      {"the tag without its weak mark", inm(strong), 304, false, false},
      {"the tag in a list", inm("\"x\", " + tag + ",W/\"y\""), 304, false, false},
      {"the strong form in a list without blanks", inm("W/\"x\"," + strong), 304, false, false},
      {"a list on two lines", "GET /hello.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: \"x\"\r\nIf-None-Match: " + tag +
                                  "\r\n\r\n", 304, false, false},
      {"any tag", inm("*"), 304, false, false},
      {"other tags only", inm("W/\"x\", \"y\""), 200, false, false},
      {"the tag's text unquoted", inm(tag.substr(3, tag.size() - 4)), 200, false, false},
      {"a longer tag beginning with it", inm(tag.substr(0, tag.size() - 1) + "x\""), 200, false, false},
      {"a path of more than 256 characters", "GET /" + deep.substr(4) + "/deep.txt HTTP/1.1\r\nHost: h\r\n\r\n", 200,
       false, false},
      {"a file name of 254 characters", "GET /" + longName + ".txt HTTP/1.1\r\nHost: h\r\n\r\n", 200, false, false},
      {"a missing file named longer than the file system allows",
       "GET /" + std::string(300, 'm') + ".txt HTTP/1.1\r\nHost: h\r\n\r\n", 404, true, false},
      {"a missing 8000-octet path", "GET " + manySegments + " HTTP/1.1\r\nHost: h\r\n\r\n", 404, true, false},
      {"a missing 8000-octet file name", "GET /" + std::string(8000, 'm') + " HTTP/1.1\r\nHost: h\r\n\r\n", 404, true,
       false},
      {"a query field name of 300 characters", "GET /hello.txt?" + std::string(300, 'q') + "=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       200, false, false},
      {"a query field name of 7990 characters",
       "GET /hello.txt?" + std::string(7990, 'q') + " HTTP/1.1\r\nHost: h\r\n\r\n", 200, false, false},
      {"a target over 64 KiB", "GET /hello.txt?q=" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414,
       true, false},
      {"chunk extensions", chunked("3;a=1;b=\"x y\"\r\nabc\r\n0;end\r\n\r\n"), 200, false, false},
      {"a tab in a chunk extension", chunked("3;a=\"x\ty\"\r\nabc\r\n0\r\n\r\n"), 200, false, false},
      {"chunk extensions a byte at a time", chunked("3;a=1\r\nabc\r\n0;b\r\n\r\n"), 200, false, true},
      {"bare LF inside a chunk extension", chunked("3;a\nb\r\nabc\r\n0\r\n\r\n"), 400, true, false},
      {"bare LF ending a chunk extension", chunked("3;a\nabc\r\n0\r\n\r\n"), 400, true, false},
      {"bare LF in the last chunk's extension", chunked("3\r\nabc\r\n0;a\n\r\n"), 400, true, false},
      {"bare LF in a chunk extension a byte at a time", chunked("3;a\nb\r\nabc\r\n0\r\n\r\n"), 400, true, true},
      {"a request hidden behind a bare LF", chunked("2;\n0\r\n\r\nGET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\nxx\r\n0\r\n\r\n"),
       400, true, false},
      {"NUL in a chunk extension", chunked(std::string("3;a\0b\r\nabc\r\n0\r\n\r\n", 18)), 400, true, false},
      {"a control byte in a chunk extension", chunked("3;a\x01\r\nabc\r\n0\r\n\r\n"), 400, true, false},
  };
  for (const Row& row : rows) {
    Client client(port_);
    if (row.byteByByte) {
      // A refused request may be closed on before its last bytes are sent.
      for (char c : row.request) {
        if (client.send(std::string(1, c))) continue;
        // A failed send is accepted just for a row whose connection is to be closed. The rest of
        // the request is then dropped and the answer is read as usual.
        ASSERT_TRUE(row.closes) << row.what;
        break;
      }
    } else {
      ASSERT_TRUE(client.send(row.request)) << row.what;
    }
    Response r = client.read();
    EXPECT_EQ(row.status, r.status) << row.what << "\n" << r.statusLine << "\n" << r.body.substr(0, 600);
    if (row.closes) {
      EXPECT_TRUE(client.closedByPeer()) << row.what;
    } else {
      // Still open: the next request on it is served.
      client.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
      // For the chunked rows this shows that the body ended exactly at its last chunk, and for the
      // 304 rows that nothing was sent after the head, as either would upset this answer.
      EXPECT_EQ("hello world", client.read().body) << row.what;
    }
  }
}

// Names of many fields, three letters or digits each, all different.
std::string fieldName(size_t i) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Writes i as three digits in base 36, with 1296 being 36 * 36. For 12999 the digits are 10, 1
  // and 3, which gives "a13". Names differ for i below 46656 and repeat from there on.
  return {digits[i / 1296 % 36], digits[i / 36 % 36], digits[i % 36]};
}

// A head (up to the parser's 80 KB) of thousands of distinct names, or a
// query of as many as a message may bring: each name is looked up in a tree
// of the names before it, not compared with every one of them, and every
// name is still found with all its values.
TEST_F(HttpServer, ThousandsOfDistinctFieldNamesAreLookedUpInATree) {
  app_->addDynReq("/api", nullptr);
  constexpr size_t kQueryNames = LP_HTTP_PARSER::kMaxFields;
  // The callback fills seen while the server handles a request and the test reads it afterwards,
  // so both sides take this lock.
  std::mutex lock;
  // Holds copies of numbers and strings, not pointers to fields, so that nothing here refers to
  // the request once the callback has returned.
  struct Observed {
    size_t headers = 0, query = 0;
    uint64_t headerKeys = 0, queryKeys = 0;
    std::string twice, lastHeader, lastQuery;
  } seen;
  seen_.onDynamic = [&](const HttpRequestView& r) {
    std::lock_guard<std::mutex> g(lock);
    seen.headers = r.headers().size();
    seen.query = r.query().size();
    seen.headerKeys = r.headers().keysCompared();
    seen.queryKeys = r.query().keysCompared();
    // Asked for in capitals although it is sent as X-Twice and x-twice: the lookup must ignore
    // case and gather both lines under one name.
    const HTTP_Field_s* twice = r.header("X-TWICE");
    seen.twice = twice != nullptr ? twice->valuesStr() : "";
    // 12999 is the last index of kNames, which is declared further down; the two must be changed
    // together, or lastHeader no longer finds the field that holds "end".
    const HTTP_Field_s* last = r.header(fieldName(12999).c_str());
    seen.lastHeader = last != nullptr ? last->firstValue() : "";
    const HTTP_Field_s* lastQuery = r.query().find(("Q" + std::to_string(kQueryNames - 1)).c_str());
    seen.lastQuery = lastQuery != nullptr ? lastQuery->firstValue() : "";
  };
  start();
  constexpr size_t kNames = 13000;
  std::string names, query;
  // Each line is a name, a colon and a line end, six bytes, so 13000 of them take 78000 and still
  // fit in the 80 KiB checked below. The last alone has a value, which proves that it was this
  // field that was found.
  for (size_t i = 0; i < kNames; ++i) names += fieldName(i) + ":" + (i == kNames - 1 ? "end" : "") + "\r\n";
  for (size_t i = 0; i < kQueryNames; ++i)
    query += (i > 0 ? "&q" : "q") + std::to_string(i) + "=" + (i == kQueryNames - 1 ? "end" : "");
  // The two lines of the repeated name stand before and after the thousands of others, so the
  // second has to find the first among all of them.
  const std::string head = "POST /app/api HTTP/1.1\r\nHost: h\r\nX-Twice: a\r\n" + names + "x-twice: b\r\n";
  ASSERT_LT(head.size(), 80u * 1024u);
  struct Shape {
    const char* what;
    std::string request;
    bool inHead;
  } shapes[] = {
      {"head", head + "Content-Length: 0\r\n\r\n", true},
      {"query", "POST /app/api?" + query + " HTTP/1.1\r\nHost: h\r\nX-Twice: a\r\nx-twice: b\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const Shape& shape : shapes) {
    ASSERT_EQ(200, get(shape.request).status) << shape.what;
    // Taken after get() has returned. Held during the request, it would block the callback, and
    // with it the answer the test is waiting for.
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ("a;b", seen.twice) << shape.what;
    const size_t fields = shape.inHead ? seen.headers : seen.query;
    // The count is the sum over all names of the message, so the bound below grows with their
    // number. For 13000 names it is 832000, while comparing each name with all those before it
    // would take about 84 million.
    const uint64_t compared = shape.inHead ? seen.headerKeys : seen.queryKeys;
    // At least, not exactly: the head also brings Host, X-Twice and Content-Length besides the
    // generated names.
    EXPECT_GE(fields, shape.inHead ? kNames : kQueryNames) << shape.what;
    EXPECT_EQ("end", shape.inHead ? seen.lastHeader : seen.lastQuery) << shape.what;
    // One walk down a tree of up to 2^14 names finds a name or its place:
    // a few dozen comparisons at most; a walk along the names before it
    // would be thousands.
    EXPECT_LT(compared, 64 * fields) << shape.what;
  }
}

}  // namespace
