// The running module against clients that end their WebSocket abruptly, stay
// idle, or arrive while the process has no descriptor left: the server keeps
// answering, and every descriptor of an ended connection is given back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../gateway/client.h"
#include "lib/entry.h"
#include "tsk/lnx_engine.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/proc_entries.h"
#include "support/self_signed.h"

#include <openssl/ssl.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes allocated and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace gateway {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 50;  // per client thread and kind of client
#else
constexpr int kRounds = 250;
#endif
constexpr int kClientThreads = 4;

int quietPrint(const char*, ...) { return 0; }

int openDescriptors() { return countEntries("/proc/self/fd") - 1; }  // less the listing's own
int threadCount() { return countEntries("/proc/self/task"); }
// The threads by name, for a failure's message.
std::string threadNames() {
  std::map<std::string, int> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string name;
      std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
      ++names[name];
    }
    closedir(d);
  }
  std::string out;
  for (const auto& n : names) out += n.first + " x" + std::to_string(n.second) + "; ";
  return out;
}

using support::eventually;

std::string maskedFrame(unsigned char first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  f += static_cast<char>(0x80 | payload.size());  // short payloads only
  const unsigned char mask[4] = {0x0b, 0xad, 0xf0, 0x0d};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// The browser's start command (binary form): kind 1, no known sessions.
const std::string kStart = std::string("\x01\x00\x00\x00\x00", 5);

int connectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the text appears or the peer is done; what came, or "" on end of stream.
std::string readUntil(int fd, const std::string& text, int waitMs = 10000) {
  std::string got;
  while (got.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return got;
    char b[4096];
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return got;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

// True when the server ends the connection (end of stream or reset).
bool closedByServer(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return false;
  char b[4096];
  while (true) {
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n < 0) return false;
  }
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-robust-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    Stop();
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t start(const std::string& settings = "") {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\nobfuscate_protocol=0\n"
                       << settings << "\n";
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(5050, ini.string().c_str(), &quietPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    return port;
  }
  // A plain request gets its answer, and a WebSocket's start command its session.
  static void expectServed(uint16_t port) {
    {
      Client c(port);
      ASSERT_TRUE(c.connected());
      const Answer a = c.post("/nothing-here", "");
      EXPECT_TRUE(a.ok);
      EXPECT_GE(a.status, 200);
    }
    Client ws(port);
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.upgrade("/ws"));
    ws.sendFrame(0x82, kStart);
    const Frame f = ws.readFrame();
    ASSERT_TRUE(f.ok);
    ASSERT_GE(f.payload.size(), 2u);
    int16_t status = 0;
    std::memcpy(&status, f.payload.data(), 2);
    EXPECT_EQ(status, 91);
  }

  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

// A closing tab may send its close frame and drop the socket at once, after a
// start command or without one; thousands of them, from several clients at
// once, leave the server answering and holding nothing more than before.
TEST_F(HostileClients, WebSocketsClosedRightAfterTheirCloseFrame) {
  const uint16_t port = start();
  const int descriptors = openDescriptors();
  expectServed(port);  // warms the pools and the worker threads
  const int threads = threadCount();

  std::atomic<int> upgraded{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClientThreads; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 2 * kRounds; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) continue;
        if (sendAll(fd, kUpgrade) && readUntil(fd, "\r\n\r\n").find(" 101 ") != std::string::npos) {
          ++upgraded;
          std::string bytes;
          if ((i + t) % 2 == 0) bytes = maskedFrame(0x82, kStart);
          bytes += maskedFrame(0x88, std::string("\x03\xe8", 2));
          sendAll(fd, bytes);
        }
        close(fd);
      }
    });
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(upgraded.load(), kClientThreads * 2 * kRounds);

  expectServed(port);
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
      << openDescriptors() << " descriptors open, " << descriptors << " before";
  // The engine (8 to 10 threads) and the worker pool (64, reached by steps of
  // a fifth) grow with the load and shrink after idle minutes; a thread per
  // connection would show thousands.
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads + 2 + 64 * 6 / 5; }))
      << threads << " threads before; now " << threadNames();
}

// Frames that arrive together in one read are each answered, in order; those
// after the first are taken by the engine thread that read them once it is
// done with the first, not handed to another thread.
TEST_F(HostileClients, FramesReadTogetherAreAnsweredInOrderByTheReadingThread) {
  const uint16_t port = start();
  Client c(port);
  ASSERT_TRUE(c.upgrade("/ws"));
  constexpr int kFrames = 6;
  std::string together;
  for (int i = 0; i < kFrames; ++i) together += maskedFrame(0x89, "p" + std::to_string(i));
  const uint64_t before = Tessaro::engineTasksRunAfterEvents();
  ASSERT_TRUE(c.send(together));
  for (int i = 0; i < kFrames; ++i) {
    const Frame pong = c.readFrame();
    ASSERT_TRUE(pong.ok) << i;
    EXPECT_EQ(pong.opcode, 0xA);
    EXPECT_EQ(pong.payload, "p" + std::to_string(i));
  }
  EXPECT_GE(Tessaro::engineTasksRunAfterEvents() - before, static_cast<uint64_t>(kFrames - 1));
}

// Pings of a browser that reads nothing: the module keeps one pong on its
// way and the latest ping's waiting, not a pong for every ping; once the
// browser reads, the pongs come in the order of their pings, the last one
// answering the last ping.
TEST_F(HostileClients, PingsOfABrowserThatReadsNothingGetTheLatestPong) {
  const uint16_t port = start();
  Client c(port);
  ASSERT_TRUE(c.upgrade("/ws"));
  // Little of what the module writes waits in the kernel.
  const int server = serverSocketOf(c.fd());
  ASSERT_GE(server, 0);
  const int small = 4096;
  setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  constexpr int kPings = 5000;
  auto payload = [](int i) { return std::to_string(1000000 + i) + std::string(100, 'p'); };
  std::string pings;
  for (int i = 0; i < kPings; ++i) pings += maskedFrame(0x89, payload(i));
  ASSERT_TRUE(c.send(pings));
  int got = 0, last = -1;
  while (last != kPings - 1) {
    const Frame pong = c.readFrame();
    ASSERT_TRUE(pong.ok) << "after " << got << " pongs, the last for ping " << last;
    ASSERT_EQ(pong.opcode, 0xA);
    const int i = std::atoi(pong.payload.substr(0, 7).c_str()) - 1000000;
    ASSERT_EQ(pong.payload, payload(i));
    ASSERT_GT(i, last);  // in order, none twice
    last = i;
    ++got;
  }
  EXPECT_LT(got, kPings);
}

// Connections that send nothing are closed after the configured idle time,
// WebSockets included, while one that keeps pinging stays; each leaves no
// descriptor behind.
TEST_F(HostileClients, IdleConnectionsEndAfterTheIdleTimeout) {
  // Long beside the gaps between the live one's pings on a loaded machine.
  const uint16_t port = start("IdleTimeout=10");
  const int descriptors = openDescriptors();
  expectServed(port);

  auto owned = std::make_unique<Client>(port);
  Client& alive = *owned;
  ASSERT_TRUE(alive.upgrade("/ws"));
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connectTo(port));
  const int idleWebSocket = connectTo(port);
  ASSERT_TRUE(sendAll(idleWebSocket, kUpgrade));
  ASSERT_NE(readUntil(idleWebSocket, "\r\n\r\n").find(" 101 "), std::string::npos);
  idle.push_back(idleWebSocket);

  size_t ended = 0;
  for (int fd : idle) {
    ASSERT_GE(fd, 0);
    // Pings from the live one, between waits on the idle ones.
    bool closed = false;
    for (int k = 0; k < 1000 && !closed; ++k) {
      alive.sendFrame(0x89, "ping");
      const Frame pong = alive.readFrame();
      ASSERT_TRUE(pong.ok);
      ASSERT_EQ(pong.opcode, 0xA);
      closed = closedByServer(fd, 100);
    }
    if (closed) ++ended;
  }
  EXPECT_EQ(ended, idle.size());
  alive.sendFrame(0x89, "still");
  const Frame last = alive.readFrame();
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.payload, "still");

  for (int fd : idle) close(fd);
  owned.reset();
  expectServed(port);
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
      << openDescriptors() << " descriptors open, " << descriptors << " before";
}

// Many idle connections that the clients close give back every descriptor.
TEST_F(HostileClients, ClosedIdleConnectionsGiveBackTheirDescriptors) {
  const uint16_t port = start();
  const int descriptors = openDescriptors();
  expectServed(port);
  for (int round = 0; round < 3; ++round) {
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(connectTo(port));
    // Every one is taken by the server before they go.
    EXPECT_TRUE(eventually([&] { return openDescriptors() >= descriptors + 2 * 200; }));
    for (int fd : idle) close(fd);
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
        << "round " << round << ": " << openDescriptors() << " descriptors open, " << descriptors << " before";
  }
  expectServed(port);
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }));
}

// With no descriptor left the server cannot take new connections: it says so
// once, keeps them waiting, and takes them as soon as descriptors are free.
TEST_F(HostileClients, AcceptingResumesOnceDescriptorsAreFree) {
  const uint16_t port = start();
  const int descriptors = openDescriptors();
  expectServed(port);
  // The served connections' descriptors must be closed first: one freed while
  // every other is taken would let the server accept too early.
  ASSERT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }));

  // Clients made beforehand: connecting needs no new descriptor.
  const int first = socket(AF_INET, SOCK_STREAM, 0);
  const int second = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  testing::internal::CaptureStderr();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd = 0; fd < 65536 && fd < static_cast<int>(saved.rlim_cur); ++fd)
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = eventfd(0, 0)) >= 0;) fillers.push_back(fd);
  EXPECT_EQ(errno, EMFILE);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /nothing-here HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int fd : {first, second}) {
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // the kernel's queue takes it
    ASSERT_TRUE(sendAll(fd, request));
  }
  // Nothing can answer while the process has no descriptor to accept with.
  pollfd p{first, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0);

  // Descriptors come back all at once (closing the fillers one by one would
  // let the server take one connection and run out again before the next).
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) close(fd);
  EXPECT_NE(readUntil(first, "\r\n\r\n").find("HTTP/1.1 "), std::string::npos);
  EXPECT_NE(readUntil(second, "\r\n\r\n").find("HTTP/1.1 "), std::string::npos);
  close(first);
  close(second);
  expectServed(port);

  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }));
  EXPECT_EQ(support::linesWith(log, "cannot accept new connections"), 1u) << log;
  EXPECT_EQ(support::linesWith(log, "accepting new connections again"), 1u) << log;
}

// ---- bounds of what one anonymous client can make the host hold ----

// The memory this process (the module runs in it) holds, in bytes: its
// resident size, or under a sanitizer, which keeps freed blocks aside for a
// while, what is still allocated.
long heldBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
#endif
}

// A GET of /file.txt on a TLS connection: what came until its body
// ("hello"), the connection's end or a failed read; empty when the request
// could not be written.
std::string getFileOverTls(SSL* ssl) {
  const std::string get = "GET /file.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (SSL_write(ssl, get.data(), static_cast<int>(get.size())) != static_cast<int>(get.size())) return {};
  std::string got;
  char b[4096];
  for (int n; got.find("hello") == std::string::npos && (n = SSL_read(ssl, b, sizeof b)) > 0;)
    got.append(b, static_cast<size_t>(n));
  return got;
}

// Sends `mib` MiB of body, as chunks when asked; false when the server stopped taking it.
bool sendBody(int fd, int mib, bool chunked) {
  const std::string block(1 << 20, 'x');
  const std::string chunk = "100000\r\n" + block + "\r\n";
  for (int i = 0; i < mib; ++i)
    if (!sendAll(fd, chunked ? chunk : block)) return false;
  return !chunked || sendAll(fd, "0\r\n\r\n");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBigBodyMiB = 48;
#else
constexpr int kBigBodyMiB = 96;
#endif
// What the host may keep of such a body: a few reads' blocks, far below the body.
constexpr long kBodyGrowthBound = 24l << 20;

// A large body to a static file is read past, not kept: the file is served
// and the memory stays where it was; an upload slice of the same size goes to
// its file as it arrives. Without a configured limit a static path takes at
// most 1 MiB, and a larger one is refused on its length alone.
TEST_F(HostileClients, LargeBodiesAreNeitherKeptNorBufferedWhole) {
  const uint16_t port = start("MaxBodySize=1073741824");
  std::filesystem::create_directories(dir_ / "web" / "upload");
  std::ofstream(dir_ / "web" / "file.txt") << "hello";
  const int descriptors = openDescriptors();
  expectServed(port);
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
    const char* answer;
  };
  const std::string length = std::to_string(static_cast<long>(kBigBodyMiB) << 20);
  const Case cases[] = {
      {"static, chunked", "POST /file.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       "\r\n\r\nhello"},
      {"static, with a length", "POST /file.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + length + "\r\n\r\n",
       false, "\r\n\r\nhello"},
      {"upload slice",
       "POST /file.txt HTTP/1.1\r\nHost: localhost\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\nfile-name: big.bin\r\n"
       "file-size: " + length + "\r\nslices: 1\r\nContent-Length: " + length + "\r\n\r\n",
       false, "{status:9, filename:'big.bin', slice:1, slices:1, percentage:100"},
      {"refused upload slice",
       "POST /file.txt HTTP/1.1\r\nHost: localhost\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\nfile-name: none.bin\r\n"
       "file-size: " + length + "\r\nslices: 0\r\nContent-Length: " + length + "\r\n\r\n",
       false, "{status:1, message:'error the file must have at least one slice, file none.bin'}"},
  };
  for (const Case& c : cases) {
    const long before = heldBytes();
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.head));
    ASSERT_TRUE(sendBody(fd, kBigBodyMiB, c.chunked)) << c.name;
    const std::string got = readUntil(fd, c.answer);
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << c.name << ": " << got;
    EXPECT_NE(got.find(c.answer), std::string::npos) << c.name << ": " << got;
    EXPECT_LT(heldBytes() - before, kBodyGrowthBound) << c.name;
    close(fd);
  }
  EXPECT_EQ(std::filesystem::file_size(dir_ / "web" / "upload" / "big.bin"),
            static_cast<uintmax_t>(kBigBodyMiB) << 20);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "web" / "upload" / "none.bin"));
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }));
}

TEST_F(HostileClients, StaticPathsRefuseBodiesAboveTheirDefaultLimit) {
  const uint16_t port = start();
  std::ofstream(dir_ / "web" / "file.txt") << "hello";
  const int descriptors = openDescriptors();
  // A body of its whole limit is read past and the file served; the
  // connection goes on with the next request.
  {
    const int fd = connectTo(port);
    ASSERT_TRUE(sendAll(fd, "POST /file.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n"));
    ASSERT_TRUE(sendBody(fd, 1, false));
    const std::string got = readUntil(fd, "\r\n\r\nhello");
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
    ASSERT_TRUE(sendAll(fd, "GET /file.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string next = readUntil(fd, "\r\n\r\nhello");
    EXPECT_NE(next.find("HTTP/1.1 200 OK"), std::string::npos) << next;
    close(fd);
  }
  // Beyond it, on the length alone, to a file or to a path that has none.
  for (const char* path : {"/file.txt", "/missing.txt"}) {
    const int fd = connectTo(port);
    ASSERT_TRUE(sendAll(fd, std::string("POST ") + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                std::to_string(1l << 30) + "\r\n\r\n"));
    EXPECT_NE(readUntil(fd, "\r\n\r\n").find("HTTP/1.1 413 "), std::string::npos) << path;
    EXPECT_TRUE(closedByServer(fd, 10000)) << path;
    close(fd);
  }
  expectServed(port);
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }));
}

// Feeds each connection a byte of `text` at a time, a few a second (never
// silent long enough for the idle time-out; nothing when text is empty),
// until the server has closed all of them or the safety bound passed; the
// number closed.
size_t dripUntilClosed(std::vector<int>& fds, const std::string& text) {
  std::vector<bool> closed(fds.size(), false);
  size_t ended = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (size_t i = 0; ended < fds.size() && std::chrono::steady_clock::now() < until; ++i) {
    for (size_t k = 0; k < fds.size(); ++k) {
      if (closed[k]) continue;
      if (closedByServer(fds[k], 0)) {
        closed[k] = true;
        ++ended;
        continue;
      }
      if (!text.empty()) send(fds[k], text.data() + i % text.size(), 1, MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return ended;
}

// A request fed a byte at a time ends at its time limit: the whole request at
// "MaxRequestTime", its head at "MaxHeaderTime"; every descriptor comes back.
TEST_F(HostileClients, DripFedRequestsEndAtTheirTimeLimit) {
  struct Case {
    const char* settings;
    std::string start;  // sent at once
    std::string drip;   // then a byte at a time
  };
  const std::string head = "GET /file.txt HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  const Case cases[] = {
      {"MaxRequestTime=2\nMaxHeaderTime=0", "", head + std::string(4000, 'a')},
      {"MaxRequestTime=2\nMaxHeaderTime=0",
       "POST /file.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n", std::string(4000, 'b')},
      {"MaxHeaderTime=2", "", head + std::string(4000, 'a')},
  };
  constexpr int kClients = 20;
  for (const Case& c : cases) {
    const uint16_t port = start(c.settings);
    const int descriptors = openDescriptors();
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
      fds.push_back(connectTo(port));
      ASSERT_GE(fds.back(), 0);
      if (!c.start.empty()) {
        ASSERT_TRUE(sendAll(fds.back(), c.start));
      }
    }
    EXPECT_EQ(dripUntilClosed(fds, c.drip), fds.size()) << c.settings;
    for (int fd : fds) close(fd);
    expectServed(port);
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
        << c.settings << ": " << openDescriptors() << " descriptors open, " << descriptors << " before";
    Stop();
  }
}

// TLS connections that stop in the middle of their handshake are closed: at
// "HandshakeTimeout" when they go silent or trickle bytes, at "IdleTimeout"
// when that is the nearer; a whole handshake is still served.
TEST_F(HostileClients, UnfinishedTlsHandshakesAreClosed) {
  ASSERT_TRUE(makeSelfSigned(dir_));
  std::filesystem::create_directories(dir_ / "web");
  std::ofstream(dir_ / "web" / "file.txt") << "hello";
  const std::string tls = "SSLMethod=TLSv1.2\nSSLCertificate=" + (dir_ / "cert.pem").string() +
                          "\nSSLKey=" + (dir_ / "key.pem").string() + "\n";
  // A TLS record header and the start of a ClientHello.
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Case {
    const char* settings;
    bool trickle;  // a byte of a long ClientHello now and then, instead of silence
  };
  const Case cases[] = {
      // Long enough for a whole handshake on a loaded machine, checked after.
      {"HandshakeTimeout=8", false},
      {"HandshakeTimeout=8", true},
      {"HandshakeTimeout=0\nIdleTimeout=8", false},
  };
  constexpr int kClients = 40;
  for (const Case& c : cases) {
    const uint16_t port = start(tls + c.settings);
    const int descriptors = openDescriptors();
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
      fds.push_back(connectTo(port));
      ASSERT_GE(fds.back(), 0);
      ASSERT_TRUE(sendAll(fds.back(), hello));
    }
    const size_t ended = dripUntilClosed(fds, c.trickle ? std::string(4000, '\x11') : std::string());
    EXPECT_EQ(ended, fds.size()) << c.settings << (c.trickle ? ", trickled" : ", silent");
    for (int fd : fds) close(fd);

    // A whole handshake and its request are still served.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    const int fd = connectTo(port);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string got = getFileOverTls(ssl);
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);

    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
        << c.settings << ": " << openDescriptors() << " descriptors open, " << descriptors << " before";
    Stop();
  }
}

// A client that asks to renegotiate an open TLS 1.2 connection gets the
// refusal (an alert) and the connection closes at once: nothing waits for the
// idle time-out, and what the connections held goes back.
TEST_F(HostileClients, TlsRenegotiationIsRefusedAndTheConnectionCloses) {
  ASSERT_TRUE(makeSelfSigned(dir_));
  std::filesystem::create_directories(dir_ / "web");
  std::ofstream(dir_ / "web" / "file.txt") << "hello";
  const uint16_t port = start("SSLMethod=TLSv1.2\nSSLCertificate=" + (dir_ / "cert.pem").string() +
                              "\nSSLKey=" + (dir_ / "key.pem").string() + "\nIdleTimeout=120\n");
  const int descriptors = openDescriptors();
  const int threads = threadCount();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  for (int round = 0; round < 3; ++round) {
    SSL* ssl = SSL_new(ctx);
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // A bound for a build that never answers: the read gives up, never the test's clock.
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    // The connection serves before the request to renegotiate.
    const std::string got = getFileOverTls(ssl);
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
    ASSERT_EQ(SSL_renegotiate(ssl), 1);
    const int r = SSL_do_handshake(ssl);
    EXPECT_LE(r, 0);
    EXPECT_EQ(SSL_get_error(ssl, r), SSL_ERROR_SSL) << "round " << round;  // the refusal, not a read run dry
    EXPECT_TRUE(closedByServer(fd, 10000)) << "round " << round;
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
      << openDescriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; })) << threadNames();
  Stop();
}

}  // namespace
}  // namespace gateway
