// Files of the web root as the loaded module serves them: what anyone may
// have written (a browser's own files, uploads, cached images) is never run
// on the gateway's origin, and a large file goes out in pieces, without its
// size in memory, and no longer once its client has gone.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loopback_get.h"
#include "module_fixture.h"
#include "support/eventually.h"
#include "support/loopback_socket.h"
#include "support/self_signed.h"

namespace entry {
namespace {

// The fields of an answer's head by lower-case name, each with its values in
// order (trailing blanks cut).
std::map<std::string, std::vector<std::string>> fieldsOf(const std::string& answer) {
  std::map<std::string, std::vector<std::string>> out;
  const size_t end = answer.find("\r\n\r\n");
  size_t at = answer.find("\r\n");
  while (at != std::string::npos && at < end) {
    const size_t next = answer.find("\r\n", at + 2);
    const std::string line = answer.substr(at + 2, next - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      while (!value.empty() && value.back() == ' ') value.pop_back();
      out[name].push_back(value);
    }
    at = next;
  }
  return out;
}

std::string only(const std::map<std::string, std::vector<std::string>>& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return "";
  std::string all;
  for (const std::string& v : it->second) all += (all.empty() ? "" : " | ") + v;
  return all;
}

int statusOf(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }

const char kPage[] = "<html><script>alert(document.cookie)</script><%=getJSONParameters()%></html>";
const char kFixedPolicy[] = "default-src 'self' 'unsafe-inline' 'unsafe-eval' http: https: ws: data: file:;"
                            "connect-src *; frame-src * blob: file: web-agent:;";

// The folders anyone may write to, each holding a page, with userFiles (all a
// page too) in user/tok, and the front-end's own hello.txt and page.html.
void plantFolders(const std::filesystem::path& web, std::initializer_list<const char*> userFiles) {
  for (const char* folder : {"user/tok", "upload", "cache/c1"}) std::filesystem::create_directories(web / folder);
  for (const char* name : userFiles) writeText(web / "user/tok" / name, kPage);
  writeText(web / "upload/up.html", kPage);
  writeText(web / "cache/c1/logo.svg", kPage);
  writeText(web / "hello.txt", "hello");
  writeText(web / "page.html", kPage);
}

// GET path answers status; a 200 with the disposition, policy and cache
// (nullptr: any) given, and with the page's server-page marker as written
// when asWritten (never run through the server-page path).
void expectServed(uint16_t port, const char* path, int status, const char* disposition, const std::string& policy,
                  const char* cache, bool asWritten) {
  const std::string answer = get(port, path);
  const auto fields = fieldsOf(answer);
  ASSERT_EQ(statusOf(answer), status) << path << "\n" << answer.substr(0, 600);
  if (status != 200) return;
  EXPECT_EQ(only(fields, "content-disposition"), disposition) << path;
  EXPECT_EQ(only(fields, "x-content-type-options"), "nosniff") << path;
  EXPECT_EQ(only(fields, "content-security-policy"), policy) << path;
  if (cache != nullptr) {
    EXPECT_EQ(only(fields, "cache-control"), cache) << path;
  }
  if (asWritten) {
    EXPECT_NE(answer.find("<%=getJSONParameters()%>"), std::string::npos) << path;
  }
}

// The front-end's page at path still is a server page, no download.
void expectServerPage(uint16_t port, const char* path) {
  const std::string page = get(port, path);
  ASSERT_EQ(statusOf(page), 200) << page.substr(0, 600);
  EXPECT_EQ(page.find("<%=getJSONParameters()%>"), std::string::npos);
  EXPECT_EQ(only(fieldsOf(page), "content-disposition"), "");
}

TEST_F(EntryTest, WhatAnyoneMayHaveWrittenIsNeverRunOnTheGatewaysOrigin) {
  ASSERT_EQ(initialize(), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  const std::filesystem::path web = webRoot();
  plantFolders(web, {"evil.html", "evil.htm", "evil.stm", "evil.svg", "evil.js", "evil.xml", "evil.xhtml", "evil.mht",
                     "evil.XHT", "index.html", "notes.txt"});
  writeText(web / "cache/c1/logo.gif", "GIF89a");

  struct Case {
    const char* path;
    int status;
    const char* disposition;  // "" none
    const char* policy;       // nullptr: the fixed one
    const char* cache;
  } cases[] = {
      // Pages, scripts, vector images and XML under user/ are downloads,
      // never server pages; every file there runs in a sandbox.
      {"/user/tok/evil.html", 200, "attachment; filename=\"evil.html\"", "sandbox", "no-cache"},
      {"/user/tok/evil.htm", 200, "attachment; filename=\"evil.htm\"", "sandbox", "no-cache"},
      {"/user/tok/evil.stm", 200, "attachment; filename=\"evil.stm\"", "sandbox", "no-cache"},
      {"/user/tok/evil.svg", 200, "attachment; filename=\"evil.svg\"", "sandbox", "no-cache"},
      {"/user/tok/evil.js", 200, "attachment; filename=\"evil.js\"", "sandbox", "no-cache"},
      {"/user/tok/evil.xml", 200, "attachment; filename=\"evil.xml\"", "sandbox", "no-cache"},
      {"/user/tok/evil.xhtml", 200, "attachment; filename=\"evil.xhtml\"", "sandbox", "no-cache"},
      {"/user/tok/evil.mht", 200, "attachment; filename=\"evil.mht\"", "sandbox", "no-cache"},
      {"/user/tok/evil.XHT", 200, "attachment; filename=\"evil.XHT\"", "sandbox", "no-cache"},
      {"/user/tok/notes.txt", 200, "", "sandbox", "no-cache"},
      // However the path is spelled.
      {"/tessaro/user/tok/evil.html", 200, "attachment; filename=\"evil.html\"", "sandbox", "no-cache"},
      {"/./user/tok/evil.html", 200, "attachment; filename=\"evil.html\"", "sandbox", "no-cache"},
      {"/tessaro//user/tok/evil.html", 200, "attachment; filename=\"evil.html\"", "sandbox", "no-cache"},
      {"/TESSARO/./user//tok/notes.txt", 200, "", "sandbox", "no-cache"},
      {"/%75ser/tok/evil.svg", 200, "attachment; filename=\"evil.svg\"", "sandbox", "no-cache"},
      // A folder's index.html is no default page there.
      {"/user/tok/", 404, "", nullptr, nullptr},
      {"/tessaro//user/tok/", 404, "", nullptr, nullptr},
      // Uploads and the cache alike.
      {"/upload/up.html", 200, "attachment; filename=\"up.html\"", "sandbox", "public, max-age=691200"},
      {"/cache/c1/logo.svg", 200, "attachment; filename=\"logo.svg\"", "sandbox", "public, max-age=691200"},
      {"/tessaro/cache/c1/logo.gif", 200, "", "sandbox", "public, max-age=691200"},
      // The front-end's own files are as they were.
      {"/hello.txt", 200, "", nullptr, "public, max-age=691200"},
      {"/./hello.txt", 200, "", nullptr, "public, max-age=691200"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(expectServed(port, c.path, c.status, c.disposition,
                                         c.policy != nullptr ? c.policy : kFixedPolicy, c.cache,
                                         std::string(c.path).find("evil") != std::string::npos));
  }

  // The front-end's page still is a server page with the fixed fields.
  ASSERT_NO_FATAL_FAILURE(expectServerPage(port, "/page.html"));
  EXPECT_EQ(only(fieldsOf(get(port, "/page.html")), "content-security-policy"), kFixedPolicy);
}

// A program's site made at run time by one anonymous start is rooted at the
// web root: the folders keep their rules through it, and through a link to
// one of them, however the path is spelled.
TEST_F(EntryTest, TheFolderRulesFollowTheFileWhateverSiteReachesIt) {
  ASSERT_EQ(initialize(), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  const std::filesystem::path web = webRoot();
  plantFolders(web, {"evil.html", "evil.js", "evil.svg", "index.html", "notes.txt"});
  writeText(web / "cache/c1/page.htm", kPage);
  // Links an operator may have made into the folders.
  std::filesystem::create_directory_symlink("user/tok", web / "pics");
  std::filesystem::create_symlink("../../user/tok/evil.html", web / "cache/c1/linked.html");

  const std::string started = requestOnce(port, "POST /x/start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 32\r\n",
                                          R"({"action":"start","sessions":[]})");
  ASSERT_EQ(statusOf(started), 200) << started;
  ASSERT_NE(started.find("started\""), std::string::npos) << started;

  struct Case {
    const char* path;
    int status;
    const char* disposition;  // "" none
    bool untrusted;           // sandboxed, else the fixed policy
  } cases[] = {
      {"/x/user/tok/evil.html", 200, "attachment; filename=\"evil.html\"", true},
      {"/x/user/tok/evil.js", 200, "attachment; filename=\"evil.js\"", true},
      {"/x/user/tok/evil.svg", 200, "attachment; filename=\"evil.svg\"", true},
      {"/x/user/tok/notes.txt", 200, "", true},
      {"/x/upload/up.html", 200, "attachment; filename=\"up.html\"", true},
      {"/x/cache/c1/logo.svg", 200, "attachment; filename=\"logo.svg\"", true},
      {"/x/cache/c1/page.htm", 200, "attachment; filename=\"page.htm\"", true},
      {"/x/user/tok/", 404, "", true},
      // Other spellings of the same files.
      {"/x//user/tok/evil.html", 200, "attachment; filename=\"evil.html\"", true},
      {"/x/./user/./tok/evil.html", 200, "attachment; filename=\"evil.html\"", true},
      {"/X/user/tok/evil.html", 200, "attachment; filename=\"evil.html\"", true},
      {"/x/%75ser/tok/%65vil.html", 200, "attachment; filename=\"evil.html\"", true},
      {"/x/USER/tok/evil.html", 404, "", true},
      // A link leads into the folder: the file is where it really lies.
      {"/pics/evil.html", 200, "attachment; filename=\"evil.html\"", true},
      {"/x/pics/evil.svg", 200, "attachment; filename=\"evil.svg\"", true},
      {"/pics/", 404, "", true},
      {"/x/cache/c1/linked.html", 200, "attachment; filename=\"linked.html\"", true},
      // The front-end's own files are as they were on the program's site.
      {"/x/hello.txt", 200, "", false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(expectServed(port, c.path, c.status, c.disposition,
                                         c.untrusted ? "sandbox" : kFixedPolicy, nullptr, c.untrusted));
  }
  // The front-end's page still is a server page on the program's site.
  ASSERT_NO_FATAL_FAILURE(expectServerPage(port, "/x/page.html"));
}

// ---- large files ---------------------------------------------------------------------

// The byte at offset of a test file: each 8-byte block holds its own offset,
// so a piece sent twice, late or out of place shows.
char patternByte(uint64_t offset) { return static_cast<char>(((offset & ~7ull) >> (8 * (offset & 7))) & 0xFF); }

void writePattern(const std::filesystem::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (uint64_t at = 0; at < size; at += block.size()) {
    const uint64_t n = std::min<uint64_t>(block.size(), size - at);
    for (uint64_t i = 0; i < n; ++i) block[i] = patternByte(at + i);
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
}

// Offset of the first byte of piece (which starts at offset from) that is
// not the pattern's, or -1.
int64_t firstWrongByte(const char* piece, size_t n, uint64_t from) {
  for (size_t i = 0; i < n; ++i)
    if (piece[i] != patternByte(from + i)) return static_cast<int64_t>(from + i);
  return -1;
}

// A field of this process's /proc/self/status or io file, in its own unit
// (kB for memory); -1 when it cannot be read.
long long procField(const char* file, const std::string& name) {
  std::ifstream in(std::string("/proc/self/") + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
  return -1;
}

// Starts the peak of resident memory (VmHWM) again from the present figure.
bool resetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

// Descriptors of this process open on path.
int descriptorsOn(const std::filesystem::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link;
    if (std::filesystem::read_symlink(entry.path(), link) == path) ++n;
  }
  return n;
}

// What one read of a socket gives within a generous wait (0: nothing came).
long receive(int fd, char* into, size_t room) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) <= 0) return 0;
  return static_cast<long>(recv(fd, into, room, 0));
}

// Reads a whole answer with a body of the announced length from a
// connection, comparing the body with the pattern as it arrives; the head,
// and the offset of the first wrong byte (-1: none) and the bytes read.
struct Streamed {
  std::string head;
  uint64_t length = 0;
  uint64_t received = 0;
  int64_t wrong = -1;
  std::string after;  // bytes that came behind the body
};

template <class Read>
Streamed readPatternAnswer(Read read) {
  Streamed s;
  std::string buffer;
  char chunk[1 << 16];
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const long n = read(chunk, sizeof chunk);
    if (n <= 0) return s;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  s.head = buffer.substr(0, end + 4);
  s.length = std::strtoull(only(fieldsOf(s.head), "content-length").c_str(), nullptr, 10);
  std::string rest = buffer.substr(end + 4);
  auto take = [&](const char* data, size_t n) {
    const size_t body = static_cast<size_t>(std::min<uint64_t>(n, s.length - s.received));
    if (s.wrong < 0) s.wrong = firstWrongByte(data, body, s.received);
    s.received += body;
    s.after.append(data + body, n - body);
  };
  take(rest.data(), rest.size());
  while (s.received < s.length) {
    const long n = read(chunk, sizeof chunk);
    if (n <= 0) break;
    take(chunk, static_cast<size_t>(n));
  }
  return s;
}

constexpr uint64_t kLarge = 48ull << 20;

TEST_F(EntryTest, ALargeFileArrivesWholeAndAHeadReadsNothingOfIt) {
  ASSERT_EQ(initialize(), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  const std::filesystem::path file = std::filesystem::path(webRoot()) / "large.bin";
  writePattern(file, kLarge);

  // A HEAD of its own reads nothing of the file (the process's read bytes
  // grow by far less than its size).
  const long long before = procField("io", "rchar");
  const std::string headOnly = requestOnce(port, "HEAD /large.bin HTTP/1.1\r\nHost: localhost\r\n");
  const long long after = procField("io", "rchar");
  ASSERT_EQ(statusOf(headOnly), 200) << headOnly;
  EXPECT_EQ(only(fieldsOf(headOnly), "content-length"), std::to_string(kLarge));
  EXPECT_EQ(headOnly.size(), headOnly.find("\r\n\r\n") + 4) << "no body";
  if (before >= 0 && after >= 0) {
    EXPECT_LT(after - before, static_cast<long long>(kLarge / 4));
  }

  // A GET, then a HEAD sent behind it on the same connection before the
  // body has come: the HEAD is answered after the body's last byte.
  support::LoopbackSocket c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /large.bin HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip, deflate\r\n\r\n"
                     "HEAD /large.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const Streamed got = readPatternAnswer([&](char* into, size_t room) { return receive(c.fd(), into, room); });
  ASSERT_EQ(statusOf(got.head), 200) << got.head;
  EXPECT_EQ(got.length, kLarge) << got.head;
  EXPECT_EQ(got.received, kLarge);
  EXPECT_EQ(got.wrong, -1);
  EXPECT_EQ(only(fieldsOf(got.head), "content-encoding"), "") << "a large body goes out as it is";
  std::string head = got.after;
  char chunk[4096];
  for (long n; head.find("\r\n\r\n") == std::string::npos && (n = receive(c.fd(), chunk, sizeof chunk)) > 0;)
    head.append(chunk, static_cast<size_t>(n));
  EXPECT_EQ(statusOf(head), 200) << head;
  EXPECT_EQ(only(fieldsOf(head), "content-length"), std::to_string(kLarge)) << head;
  EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << "no body";
}

TEST_F(EntryTest, ClientsThatGoAwayStopTheSendingAndNeverCostTheFilesSize) {
  ASSERT_EQ(initialize(), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  const std::filesystem::path file = std::filesystem::path(webRoot()) / "large.bin";
  writePattern(file, kLarge);
  if (!resetPeakMemory()) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  const long long start = procField("status", "VmHWM");
  ASSERT_GT(start, 0);

  // Four clients ask, take the head and go away with the body unread.
  for (int i = 0; i < 4; ++i) {
    support::LoopbackSocket c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /large.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string head;
    ASSERT_TRUE(c.readHead(&head)) << i;
    ASSERT_EQ(statusOf(head), 200) << head;
  }
  // The sending stops: nothing holds the file open any more.
  EXPECT_TRUE(support::eventually([&] { return descriptorsOn(file) == 0; })) << descriptorsOn(file);
  const long long peak = procField("status", "VmHWM");
  EXPECT_LT(peak - start, static_cast<long long>(kLarge >> 10) / 2)
      << "peak resident memory grew by " << (peak - start) << " kB for a file of " << (kLarge >> 10) << " kB";
}

// ---- over TLS ------------------------------------------------------------------------

class TlsClient {
 public:
  explicit TlsClient(uint16_t port) : socket_(port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    if (!socket_.connected()) return;
    SSL_set_fd(ssl_, socket_.fd());
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  bool send(const std::string& text) { return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) > 0; }
  long read(char* into, size_t room) { return SSL_read(ssl_, into, static_cast<int>(room)); }

 private:
  support::LoopbackSocket socket_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

TEST_F(EntryTest, ALargeFileArrivesWholeOverTls) {
  const std::string cert = (dir() / "cert.pem").string(), key = (dir() / "key.pem").string();
  ASSERT_TRUE(makeSelfSigned(dir()));
  ASSERT_EQ(initialize("SSLMethod=TLSv1.2\nSSLCertificate=" + cert + "\nSSLKey=" + key), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  const uint64_t size = (24ull << 20) + 12345;  // no whole number of pieces
  writePattern(std::filesystem::path(webRoot()) / "large.bin", size);

  TlsClient c(port);
  ASSERT_TRUE(c.ok());
  // Twice on one connection: the second answer follows the first's last byte.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.send("GET /large.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const Streamed got = readPatternAnswer([&](char* into, size_t room) { return c.read(into, room); });
    ASSERT_EQ(statusOf(got.head), 200) << got.head;
    EXPECT_EQ(got.length, size);
    EXPECT_EQ(got.received, size) << round;
    EXPECT_EQ(got.wrong, -1) << round;
  }
}

}  // namespace
}  // namespace entry
