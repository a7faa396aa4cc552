// Request bodies a client controls: which of them are split into form
// fields and how many fields and bytes such a form may bring, one answer for
// every request, and uploads that pass the origin check and are refused
// before their body when they may not be stored.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "http_fixture.h"
#include "tsk/lp_http_parser.h"

namespace {

using namespace httptest;

constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

std::string post(const std::string& path, const std::string& fields, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string uploadFields(const std::string& name, const std::string& size) {
  return "X-REQUESTED-UPLOAD: XMLHttpUpload\r\nfile-name: " + name + "\r\nfile-size: " + size + "\r\nslices: 1\r\n";
}

// A form of n fields "f0=v&f1=v...".
std::string formOf(size_t n) {
  std::string form;
  for (size_t i = 0; i < n; ++i) form += (i > 0 ? "&f" : "f") + std::to_string(i) + "=v";
  return form;
}

// A command's form body is its body: nothing splits it into fields (only the
// query string gives some), and an upload's body goes to its file whatever
// its type says, even bytes no form parser would take.
TEST_F(HttpServer, OnlyRequestsWhoseHandlerReadsFormFieldsHaveThemSplit) {
  app_->addDynReq("/api", nullptr);
  std::filesystem::create_directories(root_ + "/www/upload");
  std::mutex lock;
  std::string names;
  seen_.onDynamic = [&](const HttpRequestView& r) {
    std::lock_guard<std::mutex> g(lock);
    names.clear();
    for (size_t i = 0; i < r.query().size(); ++i) names += r.query().at(i)->name + ";";
  };
  start();
  const Response command = get(post("/app/api?q=1", kForm, "a=1&b=2"));
  EXPECT_EQ(200, command.status);
  EXPECT_EQ("dyn:/app/api:a=1&b=2", command.body);
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ("q;", names);
  }
  for (const std::string& body : {std::string("=starts with a blank name"), std::string("a b=c"),
                                 std::string(3000, 'x') + "=" + std::string(3000, 'y')}) {
    const Response up = get(post("/up", std::string(kForm) + uploadFields("form.bin", std::to_string(body.size())), body));
    EXPECT_EQ(200, up.status) << body.substr(0, 20);
    EXPECT_EQ(0u, up.body.find("{status:9, filename:'form.bin'")) << up.body;
    std::ifstream f(root_ + "/www/upload/form.bin", std::ios::binary);
    EXPECT_EQ(body, std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
  }
  // A file still reads its form: "download" makes it an attachment.
  const Response file = get(post("/hello.txt", kForm, "download=1"));
  EXPECT_EQ(200, file.status);
  EXPECT_EQ("attachment; filename=hello.txt", file.header("Content-Disposition"));
}

// The fields a message brings are bounded in number (query and form
// together) and a form split into fields in bytes: 413 beyond, however the
// body arrives.
TEST_F(HttpServer, FormsAreBoundedInFieldsAndBytes) {
  parms_.srvPageExt = "shtml";
  writeFile("www/page.shtml", "x");
  start();
  const size_t most = LP_HTTP_PARSER::kMaxFields;
  const std::string bytes(static_cast<size_t>(LP_HTTP_PARSER::kMaxFormBytes) - 2, 'v');
  std::string chunked;  // the largest form and one byte more, in pieces of 4 KiB
  const std::string large = "a=" + bytes + "v";
  for (size_t at = 0; at < large.size(); at += 4096) {
    const std::string piece = large.substr(at, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"the most fields", post("/hello.txt", kForm, formOf(most)), 200},
      {"one field more", post("/hello.txt", kForm, formOf(most + 1)), 413},
      {"one field more with the query", post("/hello.txt?q=1", kForm, formOf(most)), 413},
      {"one field more in the query", "GET /hello.txt?" + formOf(most + 1) + " HTTP/1.1\r\nHost: h\r\n\r\n", 413},
      {"one more to a server page", post("/page.shtml", kForm, formOf(most + 1)), 413},
      {"the most bytes", post("/hello.txt", kForm, "a=" + bytes), 200},
      {"one byte more", post("/hello.txt", kForm, large), 413},
      {"one byte more, chunked",
       "POST /hello.txt HTTP/1.1\r\nHost: h\r\n" + std::string(kForm) + "Transfer-Encoding: chunked\r\n\r\n" + chunked,
       413},
      // A script's form is stored, never split: the body's own bound holds.
      {"a script's form", post("/hello.txt", std::string(kForm) + "X-Requested-With: XMLHttpRequest\r\n", large), 200},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.send(c.request);
    EXPECT_EQ(c.status, client.read().status) << c.what;
  }
}

// An upload's body is bounded by "MaxUploadMB" as it arrives, with or
// without "MaxBodySize": a slice larger than the folder may hold is
// answered before the rest of it comes.
TEST_F(HttpServer, AnUploadsBodyIsBoundedByTheUploadFolder) {
  std::filesystem::create_directories(root_ + "/www/upload");
  parms_.maxUploadBytes = 64 << 10;
  start();
  Client c(port_);
  // A size within the bound, a body past it.
  c.send("POST /up HTTP/1.1\r\nHost: h\r\n" + uploadFields("over.bin", "10") + "Transfer-Encoding: chunked\r\n\r\n");
  const std::string piece(8192, 'o');
  for (int i = 0; i < 9; ++i) c.send("2000\r\n" + piece + "\r\n");
  const Response r = c.read();
  EXPECT_EQ(413, r.status);
  EXPECT_EQ("{status:1, message:'error the file is too large, file over.bin'}", r.body);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/www/upload"));
}

// A missing file is answered 404 and nothing more: a script's request for
// it never reaches the context as a command, whatever its origin.
TEST_F(HttpServer, AMissingFileGetsOneAnswerOnly) {
  site_->addCORS("*", "GET, POST");
  start();
  for (const char* method : {"GET", "POST"}) {
    Client c(port_);
    const std::string body = R"({"action":"start","sessions":[]})";
    c.send(std::string(method) + " /gone.txt HTTP/1.1\r\nHost: rebind.test\r\nOrigin: http://evil.example\r\n" +
           "X-Requested-With: XMLHttpRequest\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body + "GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(404, c.read().status) << method;
    const Response second = c.read();
    EXPECT_EQ(0, second.status) << method << ": " << second.statusLine << " " << second.body;
    EXPECT_EQ(0, seen_.dynamic.load()) << method;
  }
}

// An upload acts for the page that sent it as a command does: a page of
// another origin, or one under a name pointed at the server from elsewhere,
// is refused before anything is written.
TEST_F(HttpServer, UploadsFromPagesOfOtherOriginsAre403) {
  std::filesystem::create_directories(root_ + "/www/upload");
  site_->addCORS("*", "GET, POST");
  parms_.allowedOrigins = {"https://portal.example"};
  start();
  const struct {
    const char* host;
    const char* origin;
    int status;
  } cases[] = {
      {"h", "", 200},
      {"h", "Origin: http://h\r\n", 200},
      {"h", "Origin: https://portal.example\r\n", 200},
      {"h", "Origin: http://evil.example\r\n", 403},
      {"h", "Origin: null\r\n", 403},
      {"rebind.test", "Origin: http://rebind.test\r\n", 403},
  };
  for (const auto& k : cases) {
    std::filesystem::remove(root_ + "/www/upload/u.bin");
    const Response r = get("POST /up HTTP/1.1\r\nHost: " + std::string(k.host) + "\r\n" + k.origin +
                           uploadFields("u.bin", "3") + "Content-Length: 3\r\n\r\nabc");
    EXPECT_EQ(k.status, r.status) << k.host << " " << k.origin;
    EXPECT_EQ(k.status == 200, std::filesystem::exists(root_ + "/www/upload/u.bin")) << k.host << " " << k.origin;
  }
}

// An upload whose declared size may not be stored is answered at once with
// the reason, and the connection ends: its body is never read.
TEST_F(HttpServer, AnUploadLargerThanItMayBeIsRefusedBeforeItsBody) {
  std::filesystem::create_directories(root_ + "/www/upload");
  parms_.maxUploadBytes = 1 << 20;
  start();
  const std::string most = "9223372036854775807";
  const struct {
    const char* what;
    std::string head;
  } cases[] = {
      {"file and body past the bound", uploadFields("big.bin", most) + "Content-Length: " + most + "\r\n"},
      {"file past the bound, chunked", uploadFields("big.bin", most) + "Transfer-Encoding: chunked\r\n"},
      {"file past the bound, small slice", uploadFields("big.bin", most) + "Content-Length: 1000\r\n"},
      {"body past the bound", uploadFields("big.bin", "10") + "Content-Length: " + most + "\r\n"},
      {"file past the bound by one", uploadFields("big.bin", std::to_string((1 << 20) + 1)) + "Content-Length: 10\r\n"},
  };
  for (const auto& k : cases) {
    Client c(port_);
    // The head alone: an answer can only come before the body.
    c.send("POST /up HTTP/1.1\r\nHost: h\r\n" + k.head + "\r\n");
    const Response r = c.read();
    EXPECT_EQ(413, r.status) << k.what;
    EXPECT_EQ("text/plain", r.header("Content-Type")) << k.what;
    EXPECT_EQ("{status:1, message:'error the file is too large, file big.bin'}", r.body) << k.what;
    EXPECT_TRUE(c.closedByPeer()) << k.what;
  }
  // "MaxBodySize" bounds the whole file as well.
  parms_.maxUploadBytes = 0;
  parms_.maxBodySize = 4096;
  Client c(port_);
  c.send("POST /up HTTP/1.1\r\nHost: h\r\n" + uploadFields("big.bin", "4097") + "Content-Length: 10\r\n\r\n");
  const Response r = c.read();
  EXPECT_EQ(413, r.status);
  EXPECT_EQ("{status:1, message:'error the file is too large, file big.bin'}", r.body);
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/www/upload"));
}

}  // namespace
