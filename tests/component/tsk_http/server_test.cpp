// The HTTP layer over real loopback sockets: routing, static files, headers
// in their order, error pages, keep-alive, close and pipelining.
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include "http_fixture.h"
#include "tsk/http_response.h"

namespace {

using namespace httptest;

std::string gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 31);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  out.resize(r == Z_STREAM_END ? z.total_out : 0);
  inflateEnd(&z);
  return out;
}

std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(HttpServer, StaticFileHeadersInTheirOrder) {
  parms_.headers["X-Fixed"] = "one";
  start();
  Response r = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ("HTTP/1.1 200 OK", r.statusLine);
  EXPECT_EQ("hello world", r.body);
  // Server, Content-Length, the handler's fields, the fixed headers, Vary, Date.
  std::vector<std::string> names;
  for (size_t at = 0; at < r.head.size();) {
    const size_t eol = r.head.find("\r\n", at);
    names.push_back(r.head.substr(at, r.head.find(':', at) - at));
    at = eol + 2;
  }
  const std::vector<std::string> expected = {"Server", "Content-Length", "Last-Modified", "ETag", "Content-Type",
                                             "X-Test", "X-Fixed", "Vary", "Date"};
  EXPECT_EQ(expected, names) << r.head;
  EXPECT_EQ("tessaro-test", r.header("Server"));
  EXPECT_EQ("text/plain", r.header("Content-Type"));
  EXPECT_EQ("Accept-Encoding", r.header("Vary"));
  EXPECT_EQ(0u, r.header("ETag").rfind("W/\"", 0));
  EXPECT_EQ(29u, r.header("Date").size());
  EXPECT_EQ(1, seen_.files.load());
}

// The builder's fields (fixed headers, Vary) join a field of the same name
// however it is written, in that field's place and with its name as it first
// came; names the builder writes itself are left out of the fixed headers.
TEST_F(HttpServer, FixedHeadersMergeWithTheHandlersFields) {
  parms_.headers["content-type"] = "x/y";
  parms_.headers["Vary"] = "Cookie";
  parms_.headers["X-Fixed"] = "one";
  parms_.headers["x-fixed"] = "two";
  parms_.headers["server"] = "other";
  parms_.headers["Date"] = "never";
  start();
  Response r = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.ok);
  const std::string head = r.head.substr(0, r.head.find("Date: "));
  EXPECT_EQ("Server: tessaro-test\r\nContent-Length: 11\r\nLast-Modified: " + r.header("Last-Modified") +
                "\r\nETag: " + r.header("ETag") +
                "\r\nContent-Type: text/plain\r\nContent-Type: x/y\r\nX-Test: file\r\n"
                "Vary: Cookie\r\nVary: Accept-Encoding\r\nX-Fixed: one\r\nX-Fixed: two\r\n",
            head);
  EXPECT_EQ(29u, r.header("Date").size());
  EXPECT_EQ(r.head.size(), r.head.find("Date: ") + 37) << "one Date line, last";
}

// A site with a file rule answers its plain files without the context, with
// the bytes of the context's answer when the context adds the same field.
TEST_F(HttpServer, SiteFileRuleAnswersAsTheContextWould) {
  writeFile("www/big.txt", std::string(4000, 'b'));
  site_->addCORS("http://other", "GET");
  start();
  const char* const requests[] = {
      "GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /big.txt HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip, deflate\r\n\r\n",
      "HEAD /big.txt HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip, deflate\r\n\r\n",
      "GET /hello.txt HTTP/1.0\r\n\r\n",
      "GET /hello.txt?download=1 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /dir/ HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /hello.txt HTTP/1.1\r\nHost: h\r\nOrigin: http://other\r\n\r\n",
      "GET /Hello.TXT HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /missing.txt HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  const auto noDate = [](Response r) {
    const size_t at = r.head.find("Date: ");
    if (at != std::string::npos) r.head.erase(at, r.head.find("\r\n", at) + 2 - at);
    return r;
  };
  const auto rule = [](const std::string& path) -> const char* { return path == "/hello.txt" ? "no-cache" : "public"; };
  seen_.fileCache = rule;
  for (const char* request : requests) {
    const bool head = std::string(request).rfind("HEAD", 0) == 0;
    site_->fileCacheControl = nullptr;
    const int before = seen_.files.load();
    const Response byContext = noDate(get(request, head));
    const bool toContext = seen_.files.load() > before;
    site_->fileCacheControl = rule;
    const Response byRule = noDate(get(request, head));
    EXPECT_EQ(before + (toContext ? 1 : 0), seen_.files.load()) << request;
    EXPECT_EQ(toContext, byContext.has("Cache-Control")) << request;
    EXPECT_EQ(byContext.statusLine, byRule.statusLine) << request;
    EXPECT_EQ(byContext.head, byRule.head) << request;
    EXPECT_EQ(byContext.body, byRule.body) << request;
  }
  // A disabled site answers 404 either way.
  site_->enabled = 0;
  EXPECT_EQ(404, get("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n").status);
}

TEST_F(HttpServer, KeepAliveServesSeveralRequestsAndPipelinedOnesInOrder) {
  start();
  Client c(port_);
  c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ("hello world", c.read().body);
  // Three requests in one write: all answered, in order.
  c.send("GET /app/ HTTP/1.1\r\nHost: h\r\n\r\nGET /dir/ HTTP/1.1\r\nHost: h\r\n\r\n"
         "HEAD /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ("app index", c.read().body);
  EXPECT_EQ("dir index", c.read().body);
  Response head = c.read(true);
  EXPECT_EQ(200, head.status);
  EXPECT_EQ("11", head.header("Content-Length"));
  // HEAD wrote no body: the next answer starts right after its header.
  c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  Response last = c.read();
  EXPECT_EQ("HTTP/1.1 200 OK", last.statusLine);
  EXPECT_EQ("hello world", last.body);
}

TEST_F(HttpServer, ConnectionCloseAndVersionOneZeroCloseAfterTheResponse) {
  start();
  for (const char* req : {"GET /hello.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                          "GET /hello.txt HTTP/1.0\r\n\r\n"}) {
    Client c(port_);
    c.send(req);
    Response r = c.read();
    EXPECT_EQ("hello world", r.body) << req;
    EXPECT_TRUE(c.closedByPeer()) << req;
  }
  Client c(port_);
  c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ("close", c.read().header("Connection"));
}

TEST_F(HttpServer, ErrorPagesAndTheirStatuses) {
  parms_.maxHeaderSize = 200;
  start();
  struct Case {
    std::string request;
    int status;
    std::string inBody;
  } cases[] = {
      {"GET /nothing.txt HTTP/1.1\r\nHost: h\r\n\r\n", 404, "URL: /nothing.txt"},
      {"GET /../secret.txt HTTP/1.1\r\nHost: h\r\n\r\n", 404, "URL: "},
      {"GET /%2e%2e/secret.txt HTTP/1.1\r\nHost: h\r\n\r\n", 404, "URL: /../secret.txt"},
      {"GET /a%3Cb HTTP/1.1\r\nHost: h\r\n\r\n", 404, "URL: /a%3Cb"},
      {"GET /hello.txt HTTP/3.0\r\nHost: h\r\n\r\n", 400, "unsuported HTTP version: HTTP/3.0"},
      {"GET /hello.txt HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(400, 'x') + "\r\n\r\n", 413, "max size 200"},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.send(c.request);
    Response r = client.read();
    EXPECT_EQ(c.status, r.status) << c.request;
    EXPECT_NE(std::string::npos, r.body.find(c.inBody)) << c.request << "\n" << r.body;
    // Only a request known to be version 1.1 gets a connection line.
    if (c.status != 400) {
      EXPECT_EQ("close", r.header("Connection")) << c.request;
    }
    EXPECT_TRUE(client.closedByPeer()) << c.request;
  }
  EXPECT_EQ(0, seen_.files.load());
}

TEST_F(HttpServer, DirectoryWithoutSlashIsRedirected) {
  start();
  Response r = get("GET /dir HTTP/1.1\r\nHost: example:8080\r\n\r\n");
  EXPECT_EQ(301, r.status);
  EXPECT_EQ("http://example:8080/dir/", r.header("location"));
  EXPECT_EQ("0", r.header("Content-Length"));
}

TEST_F(HttpServer, EntityTagAnswers304) {
  start();
  Response first = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string tag = first.header("ETag");
  ASSERT_FALSE(tag.empty());
  Response again = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + tag + "\r\n\r\n");
  EXPECT_EQ(304, again.status);
  EXPECT_EQ("0", again.header("Content-Length"));
  EXPECT_FALSE(again.has("Content-Type"));
  Response other = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: W/\"x\"\r\n\r\n");
  EXPECT_EQ(200, other.status);
  parms_.eTags = 0;
  Response off = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + tag + "\r\n\r\n");
  EXPECT_EQ(200, off.status);
  EXPECT_FALSE(off.has("ETag"));
}

TEST_F(HttpServer, GzipOnlyWhenAcceptedAndAllowed) {
  const std::string text(5000, 'a');
  writeFile("www/big.txt", text);
  writeFile("www/pic.png", text);
  std::string noise;
  for (int i = 0; i < 3000; ++i) noise += static_cast<char>((i * 7919 + i / 3) * 2654435761u >> 24);
  writeFile("www/noise.txt", noise);
  start();
  Response z = get("GET /big.txt HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
  EXPECT_EQ("gzip", z.header("Content-Encoding"));
  EXPECT_EQ(text, gunzip(z.body));
  Response onlyGzip = get("GET /big.txt HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_FALSE(onlyGzip.has("Content-Encoding"));
  EXPECT_EQ(text, onlyGzip.body);
  Response png = get("GET /pic.png HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
  EXPECT_FALSE(png.has("Content-Encoding"));
  EXPECT_EQ(text, png.body);
  // Incompressible bytes go out as they are instead of failing.
  Response n = get("GET /noise.txt HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
  EXPECT_EQ(200, n.status);
  EXPECT_EQ(noise, n.header("Content-Encoding") == "gzip" ? gunzip(n.body) : n.body);
  parms_.gzipOff = 1;
  Response off = get("GET /big.txt HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
  EXPECT_FALSE(off.has("Content-Encoding"));
}

TEST_F(HttpServer, RepeatedFilesComeOutTheSameAndChangesAreSeen) {
  writeFile("www/c.txt", std::string(3000, 'c'));
  writeFile("www/empty.txt", "");
  start();
  const std::string req = "GET /c.txt HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip, deflate\r\n\r\n";
  Client c(port_);
  c.send(req);
  Response first = c.read();
  c.send(req);
  Response second = c.read();
  EXPECT_EQ("gzip", second.header("Content-Encoding"));
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(std::string(3000, 'c'), gunzip(second.body));
  // Another size within the same second: the new bytes are sent.
  writeFile("www/c.txt", "changed");
  c.send(req);
  Response changed = c.read();
  EXPECT_EQ("changed", gunzip(changed.body));
  for (int i = 0; i < 2; ++i) {
    c.send("GET /empty.txt HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
    Response empty = c.read();
    EXPECT_EQ("0", empty.header("Content-Length"));
    EXPECT_FALSE(empty.has("Content-Encoding"));
  }
}

// Kept files: a change of the same size is told apart by its modification
// time (new bytes, date and entity tag, and the old tag no longer answers
// 304); files above the kept size and HEAD answers carry the same header and
// bytes as kept ones; a changed content type is taken up at once.
TEST_F(HttpServer, KeptFilesFollowTheirFileAndAnswerAsRead) {
  const auto setMtime = [this](const std::string& relative, time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (root_ + "/" + relative).c_str(), times, 0));
  };
  std::string large(100 * 1024, 'x');
  for (size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  writeFile("www/same.txt", "first");
  writeFile("www/large.txt", large);
  writeFile("www/huge.txt", large + std::string((1 << 20) - large.size() + 1, 'h'));
  setMtime("www/same.txt", 1000000000);
  start();
  Client c(port_);
  const std::string req = "GET /same.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  c.send(req);
  const Response before = c.read();
  ASSERT_TRUE(before.ok);
  EXPECT_EQ("first", before.body);
  EXPECT_EQ("Sun, 09 Sep 2001 01:46:40 GMT", before.header("Last-Modified"));
  writeFile("www/same.txt", "again");
  setMtime("www/same.txt", 1000000001);
  c.send(req);
  const Response after = c.read();
  EXPECT_EQ("again", after.body);
  EXPECT_EQ("Sun, 09 Sep 2001 01:46:41 GMT", after.header("Last-Modified"));
  EXPECT_NE(before.header("ETag"), after.header("ETag"));
  c.send("GET /same.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + before.header("ETag") + "\r\n\r\n");
  EXPECT_EQ(200, c.read().status);
  c.send("GET /same.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + after.header("ETag") + "\r\n\r\n");
  EXPECT_EQ(304, c.read().status);

  // Kept (100 KB) and not kept (over 1 MB): whole bodies, twice the same; a
  // HEAD answer has the GET header's length and no body on the connection.
  struct Case {
    const char* path;
    std::string body;
  };
  for (const Case& k : {Case{"/large.txt", large}, Case{"/huge.txt", large + std::string((1 << 20) - large.size() + 1, 'h')}}) {
    SCOPED_TRACE(k.path);
    for (int i = 0; i < 2; ++i) {
      c.send(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
      const Response r = c.read();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(std::to_string(k.body.size()), r.header("Content-Length"));
      EXPECT_TRUE(r.body == k.body);
    }
    c.send(std::string("HEAD ") + k.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const Response h = c.read(true);
    EXPECT_EQ(std::to_string(k.body.size()), h.header("Content-Length"));
    c.send(req);
    EXPECT_EQ("again", c.read().body);  // nothing of a body came after the HEAD answer
  }

  parms_.contentTypes["txt"] = "text/x-changed";
  c.send(req);
  const Response retyped = c.read();
  EXPECT_EQ("text/x-changed", retyped.header("Content-Type"));
  EXPECT_NE(after.header("ETag"), retyped.header("ETag"));
}

TEST_F(HttpServer, DownloadMarksAnAttachment) {
  start();
  Response r = get("GET /hello.txt?download=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ("attachment; filename=hello.txt", r.header("Content-Disposition"));
  // The download's type takes the file's own place: one line.
  EXPECT_NE(std::string::npos, r.head.find("Content-Type: application/octet-stream\r\n"));
  EXPECT_EQ(std::string::npos, r.head.find("Content-Type: text/plain"));
  EXPECT_EQ("hello world", r.body);
}

TEST_F(HttpServer, DynamicPathsSitesAndMethods) {
  app_->addDynReq("/api/*", nullptr);
  parms_.srvPageExt = "shtml";
  writeFile("www/page.shtml", "x");
  start();
  Response d = get("POST /app/api/Run HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(200, d.status);
  EXPECT_EQ("dyn:/app/api/Run:abc", d.body);
  // A gzip body reaches the context inflated.
  const std::string packed = gzip("inflated body");
  Response g = get("POST /app/api/x HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(packed.size()) + "\r\n\r\n" + packed);
  EXPECT_EQ("dyn:/app/api/x:inflated body", g.body);
  Response page = get("GET /page.shtml HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ("dyn:/page.shtml:", page.body);
  EXPECT_EQ(1, seen_.serverPages.load());
  // Upper-case paths match the lower-case site keys.
  EXPECT_EQ("app index", get("GET /APP/ HTTP/1.1\r\nHost: h\r\n\r\n").body);
  app_->methods = "GET";
  Response bad = get("DELETE /app/index.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(501, bad.status);
  EXPECT_NE(std::string::npos, bad.body.find("method 'DELETE' not alowed"));
  // An XMLHttpRequest for a missing file gets the 404 page, and nothing more.
  const int dynamic = seen_.dynamic.load();
  Client x(port_);
  x.send("GET /gone.txt HTTP/1.1\r\nHost: h\r\nX-Requested-With: XMLHttpRequest\r\n\r\n");
  EXPECT_EQ(404, x.read().status);
  EXPECT_TRUE(x.closedByPeer());
  EXPECT_EQ(dynamic, seen_.dynamic.load());
}

// A method passes when the server's, the site's and the dynamic path's lists
// all hold it, whether the request names its origin or not.
TEST_F(HttpServer, MethodsMustBeInEveryList) {
  parms_.methods = "GET, HEAD, POST, PUT, OPTIONS";
  app_->methods = "GET, POST, PUT, OPTIONS";
  app_->addDynReq("/api", nullptr);
  app_->dynReqs.isDynamicReq("/app/api")->methods = "POST";
  site_->methods = "*";
  start();
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/hello.txt", 200},     {"HEAD", "/hello.txt", 200},     {"DELETE", "/hello.txt", 501},
      {"GET", "/app/index.txt", 200}, {"HEAD", "/app/index.txt", 501}, {"POST", "/app/api", 200},
      {"PUT", "/app/api", 501},       {"GET", "/app/api", 501},
  };
  for (const Case& c : cases) {
    for (const char* origin : {"", "Origin: http://h\r\n"}) {
      const std::string request = std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: h\r\n" + origin +
                                  "Content-Length: 0\r\n\r\n";
      EXPECT_EQ(c.status, get(request, std::string(c.method) == "HEAD").status) << request;
    }
  }
}

TEST_F(HttpServer, GzipBodyLargerThanTheLimitIs413) {
  parms_.maxBodySize = 1000;
  app_->addDynReq("/api", nullptr);
  start();
  const std::string packed = gzip(std::string(100000, 'z'));
  ASSERT_LT(packed.size(), 1000u);
  Response r = get("POST /app/api HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(packed.size()) + "\r\n\r\n" + packed);
  EXPECT_EQ(413, r.status);
  EXPECT_EQ(0, seen_.dynamic.load());
  Response broken = get("POST /app/api HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(500, broken.status);
}

// A body of random letters then a run of 'z', its run made as long as needed
// for the body to be `ratio` times its gzip form plus `extra` bytes.
std::string inflatingTo(uint64_t ratio, size_t extra) {
  std::string head;
  for (uint32_t x = 7; head.size() < 600; x = x * 1103515245u + 12345u) head += static_cast<char>('a' + (x >> 16) % 26);
  size_t run = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string body = head + std::string(run, 'z');
    const size_t want = ratio * gzip(body).size() + extra;
    if (body.size() == want) return body;
    run = want - head.size();
  }
  return std::string();
}

// A gzip body inflates to at most LP_HTTP::kInflateRatio times its size (and
// no further than the body limit): past that it is 413 and the connection
// closes, whatever room the limit left.
TEST_F(HttpServer, GzipBodiesInflateAtMostTheirRatio) {
  app_->addDynReq("/api", nullptr);
  start();
  const uint64_t ratio = LP_HTTP::kInflateRatio;
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"little to inflate", "inflated body", 200},
      {"at the ratio", inflatingTo(ratio, 0), 200},
      {"one byte past the ratio", inflatingTo(ratio, 1), 413},
      {"4 KB on the wire, 4 MB inflated", std::string(static_cast<size_t>(LP_HTTP::kDynamicBodyCap) - 1000, ' '), 413},
  };
  int reached = 0;
  for (const Case& c : cases) {
    ASSERT_FALSE(c.body.empty()) << c.what;
    const std::string packed = gzip(c.body);
    Client client(port_);
    client.send("POST /app/api HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: " +
                std::to_string(packed.size()) + "\r\n\r\n" + packed);
    const Response r = client.read();
    EXPECT_EQ(c.status, r.status) << c.what << ": " << c.body.size() << " from " << packed.size();
    if (c.status == 200) {
      ++reached;
      EXPECT_EQ("dyn:/app/api:" + c.body, r.body) << c.what;
    } else {
      EXPECT_NE(std::string::npos, r.body.find("inflated message body exceeds " +
                                                std::to_string(ratio * packed.size()) + " bytes"))
          << c.what << ": " << r.body.substr(0, 200);
      EXPECT_TRUE(client.closedByPeer()) << c.what;
    }
  }
  EXPECT_EQ(reached, seen_.dynamic.load()) << "a refused body never reaches the context";
}

TEST_F(HttpServer, CrossOriginRequests) {
  site_->addCORS("http://allowed", "GET,POST");
  start();
  Response same = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\n\r\n");
  EXPECT_EQ(200, same.status);
  EXPECT_FALSE(same.has("Access-Control-Allow-Origin"));
  Response ok = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\nOrigin: http://allowed\r\n\r\n");
  EXPECT_EQ("http://allowed", ok.header("Access-Control-Allow-Origin"));
  EXPECT_EQ("Origin, Accept-Encoding", ok.header("Vary"));
  Client c(port_);
  c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\nOrigin: http://evil\r\n\r\n");
  Response no = c.read();
  EXPECT_EQ(401, no.status);
  EXPECT_EQ("0", no.header("Content-Length"));
  // The connection stays open.
  c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ("hello world", c.read().body);
  Response nul = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\nOrigin: null\r\n\r\n");
  EXPECT_EQ(200, nul.status);
}

// A page of any origin may post a form (text/plain, form or multipart
// bodies need no preflight) to a dynamic path; the context would act on it
// for the visitor. Only requests without Origin (programs), the server's own
// pages and allowed origins reach it; files keep their cross-origin answers.
TEST_F(HttpServer, DynamicRequestsFromOtherOriginsAre403) {
  site_->addCORS("*", "GET, POST");
  site_->addDynReq("/start", nullptr);
  parms_.allowedOrigins = {"https://portal.example"};
  start();
  struct Case {
    const char* host;
    const char* origin;  // the Origin line, or none
    const char* type;
    int status;
  } cases[] = {
      {"h", "", "text/plain", 200},
      {"rebind.test", "", "text/plain", 200},  // no page behind it
      {"h", "Origin: http://h\r\n", "text/plain", 200},
      {"h:443", "Origin: https://h\r\n", "text/plain", 200},
      {"h", "Origin: https://h\r\n", "text/plain", 403},  // port 443 is not the plain server's 80
      {"h", "Origin: https://portal.example\r\n", "text/plain", 200},
      {"h", "Origin: http://evil.example\r\n", "text/plain", 403},
      {"h", "Origin: http://evil.example\r\n", "application/x-www-form-urlencoded", 403},
      {"h", "Origin: null\r\n", "text/plain", 403},
      {"h", "Origin: http://evil.example\r\n", "multipart/form-data; boundary=xyz", 403},
      // A name pointed at the server from elsewhere (DNS rebinding).
      {"rebind.test:8080", "Origin: http://rebind.test:8080\r\n", "text/plain", 403},
      {"rebind.test", "Origin: http://rebind.test\r\n", "multipart/form-data; boundary=xyz", 403},
  };
  int reached = 0;
  for (const Case& k : cases) {
    const std::string body = std::string(k.type).find("multipart") == 0
                                 ? "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xyz--\r\n"
                                 : "{\"action\":\"start\"}";
    const std::string path = std::string(k.type).find("multipart") == 0 ? "/hello.txt" : "/start";
    Response r = get("POST " + path + " HTTP/1.1\r\nHost: " + k.host + "\r\n" + k.origin + "Content-Type: " + k.type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(k.status, r.status) << k.host << " " << k.origin << k.type;
    if (k.status == 200) ++reached;
    EXPECT_EQ(reached, seen_.dynamic.load() + seen_.multipart.load()) << k.host << " " << k.origin << k.type;
  }
  // A file answers every origin as its site's cross-origin entries say.
  Response file = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\nOrigin: http://evil.example\r\n\r\n");
  EXPECT_EQ(200, file.status);
  EXPECT_EQ("*", file.header("Access-Control-Allow-Origin"));
  EXPECT_EQ("hello world", file.body);
}

TEST(HttpHelpers, TextsOfTheLayer) {
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", httpDate(0));
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", httpDate(784111777));
  EXPECT_EQ("%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7Eab/", encodeForError("\"#%<>[\\]^`{|}~ab/"));
  EXPECT_TRUE(LP_HTTP::isNumericHost("127.0.0.1:80"));
  EXPECT_FALSE(LP_HTTP::isNumericHost("example:80"));
  // SHA-1 of "abc" in Base64.
  EXPECT_EQ("W/\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\"", makeETag("abc"));
}

}  // namespace
