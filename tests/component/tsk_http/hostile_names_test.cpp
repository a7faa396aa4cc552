// Names and values that a client or a careless caller chooses reach the
// answer's header only as text inside one line of their own: folder names in
// a redirect, file names in a download, fields holding CR or LF.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "http_fixture.h"

namespace {

using namespace httptest;

// The header lines of an answer, one per entry.
std::vector<std::string> lines(const Response& r) {
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = r.head.find("\r\n", at)) != std::string::npos; at = end + 2)
    if (end > at) out.push_back(r.head.substr(at, end - at));
  return out;
}

// How many header lines start with the name (any case) and a colon.
size_t count(const Response& r, const std::string& name) {
  size_t n = 0;
  for (const std::string& l : lines(r))
    if (l.size() > name.size() && l[name.size()] == ':' && strncasecmp(l.c_str(), name.c_str(), name.size()) == 0) ++n;
  return n;
}

TEST_F(HttpServer, RedirectsOfFoldersEchoTheirPathEncodedAndOnlyAHostThatNamesOne) {
  // A folder a browser's text named, as the gateway makes under cache/.
  std::filesystem::create_directories(root_ + "/www/cache/c/x\r\nset-cookie: injected=1");
  writeFile("www/cache/c/x\r\nset-cookie: injected=1/index.txt", "inside");
  std::filesystem::create_directories(root_ + "/www/a b+c%d?e#f");
  start();
  const std::string hostile = "/cache/c/x%0D%0Aset-cookie%3A%20injected%3D1";
  struct Case {
    std::string path, host, location;
  } cases[] = {
      {hostile, "example:8080", "http://example:8080/cache/c/x%0D%0Aset-cookie:%20injected=1/"},
      {hostile, "evil.example", "http://evil.example/cache/c/x%0D%0Aset-cookie:%20injected=1/"},
      // A decoded path holds what its encoding named, and goes back encoded.
      {"/a%20b%2Bc%25d%3Fe%23f", "h", "http://h/a%20b%2Bc%25d%3Fe%23f/"},
      {"/dir", "example:8080", "http://example:8080/dir/"},
      // No host to name: the browser stays where it is.
      {hostile, "", "/cache/c/x%0D%0Aset-cookie:%20injected=1/"},
      {"/dir", ":8080", "/dir/"},
      {"/dir", "[]", "/dir/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " Host: " + c.host);
    Response r = get("GET " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    EXPECT_EQ(301, r.status);
    EXPECT_EQ(c.location, r.header("location"));
    EXPECT_EQ(0u, count(r, "set-cookie"));
    EXPECT_EQ(1u, count(r, "location"));
    // Following the redirect reaches the folder.
    if (c.path != hostile) continue;
    Response next = get("GET " + c.location.substr(c.location.find("/cache/")) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ("inside", next.body);
  }
}

TEST_F(HttpServer, FieldsHoldingLineBreaksAreLeftOutWhoeverGivesThem) {
  parms_.headers["X-Fixed"] = "one\r\nSet-Cookie: planted=1";
  parms_.headers["X-Name\r\nSet-Cookie: planted=2"] = "two";
  parms_.headers["X-Kept"] = "kept";
  seen_.fileCache = [](const std::string&) { return "no-cache\nSet-Cookie: planted=3"; };
  start();
  Response r = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("hello world", r.body);
  EXPECT_EQ("kept", r.header("X-Kept"));
  EXPECT_EQ("text/plain", r.header("Content-Type"));
  EXPECT_EQ(0u, count(r, "Set-Cookie")) << r.head;
  EXPECT_EQ(0u, count(r, "X-Fixed")) << r.head;
  EXPECT_EQ(0u, count(r, "Cache-Control")) << r.head;
  for (const std::string& l : lines(r)) EXPECT_EQ(std::string::npos, l.find_first_of("\r\n")) << l;
}

TEST_F(HttpServer, DownloadsNameTheirFileInOneParameterAndOneType) {
  struct Case {
    std::string file, disposition;
  } cases[] = {
      {"plain-name_1.txt", "attachment; filename=plain-name_1.txt"},
      {"a\r\nSet-Cookie: injected=1\r\nX-Injected: 1.txt", "attachment; filename=\"a__Set-Cookie: injected=1__X-Injected: 1.txt\""},
      {"q\"uote;x=y.txt", "attachment; filename=\"q\\\"uote;x=y.txt\""},
      {"b\\s.txt", "attachment; filename=\"b\\\\s.txt\""},
      {"with space.txt", "attachment; filename=\"with space.txt\""},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt",
       "attachment; filename=\"__t__ ___.txt\"; filename*=UTF-8''%C3%A9t%C3%A9%20%E2%82%AC.txt"},
  };
  for (const Case& c : cases) writeFile("www/" + c.file, "content");
  start();
  for (const Case& c : cases) {
    std::string path;
    for (unsigned char ch : c.file) {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", ch);
      path += std::isalnum(ch) || ch == '.' ? std::string(1, static_cast<char>(ch)) : esc;
    }
    SCOPED_TRACE(path);
    Response r = get("GET /" + path + "?download=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("content", r.body);
    EXPECT_EQ(c.disposition, r.header("Content-Disposition"));
    EXPECT_EQ(1u, count(r, "Content-Disposition"));
    EXPECT_EQ("application/octet-stream", r.header("Content-Type"));
    EXPECT_EQ(1u, count(r, "Content-Type"));
    EXPECT_EQ(0u, count(r, "Set-Cookie"));
    EXPECT_EQ(0u, count(r, "X-Injected"));
    // The same file without the query is shown with its own type.
    Response shown = get("GET /" + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ("text/plain", shown.header("Content-Type"));
    EXPECT_FALSE(shown.has("Content-Disposition"));
  }
}

}  // namespace
