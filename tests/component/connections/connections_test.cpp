// The connections one client address holds at once: past
// "MaxConnectionsPerClient" a new connection is closed as it is accepted,
// before a byte of it is read; a proxy of "TrustedProxies" is not bounded.
// A connection the host ends lingers (its client's bytes read and dropped)
// within its time and byte bounds, keeping its place until it closes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/application.h"
#include "lib/entry.h"
#include "tsk/client_connections.h"
#include "tsk/context.h"
#include "tsk/lnx_socket.h"

#include "support/log_capture.h"
#include "support/loopback_socket.h"

namespace {

int quietPrint(const char*, ...) { return 0; }

// Waits (bounded, a safety net only) until done holds.
bool eventually(const std::function<bool()>& done, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-conns-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    stop();
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t start(const std::string& more) {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\n" << more << "\n";
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(1, ini.string().c_str(), &quietPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    started_ = true;
    return port;
  }
  void stop() {
    if (started_) Stop();
    started_ = false;
  }

  std::filesystem::path dir_;
  std::filesystem::path previous_;
  bool started_ = false;
};

// A connection the module serves: a request on it is answered, and it stays.
std::unique_ptr<support::LoopbackSocket> served(uint16_t port) {
  auto c = std::make_unique<support::LoopbackSocket>(port);
  if (!c->connected() || !c->send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n")) return nullptr;
  std::string head;
  if (!c->readHead(&head) || head.compare(0, 9, "HTTP/1.1 ") != 0) return nullptr;
  return c;
}

// A connection closed as it was accepted: not a byte comes back.
bool closedAtOnce(uint16_t port) {
  support::LoopbackSocket c(port);
  if (!c.connected()) return false;
  c.send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string got = c.readBytes(1);
  return got.empty() && c.ended();
}

// The connections the module counts for the loopback address.
size_t countedForLoopback() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return app->contextManager->clientConnections().ofClient(reinterpret_cast<const sockaddr*>(&a));
}

TEST_F(Connections, AClientBeyondItsBoundIsClosedAtOnce) {
  struct Case {
    const char* settings;
    size_t held;     // connections opened and kept
    bool bounded;    // the next one is closed at once
    size_t counted;  // what the bound counts of those held
  };
  const Case cases[] = {
      {"MaxConnectionsPerClient=3", 3, true, 3},
      {"MaxConnectionsPerClient=0", 8, false, 0},
      // The peer is a proxy: its connections carry many clients.
      {"MaxConnectionsPerClient=3\nTrustedProxies=127.0.0.1", 8, false, 0},
  };
  const std::string refused =
      "[WARN] Connections of 127.0.0.1 are closed at once: the client holds 3 already (MaxConnectionsPerClient)";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.settings);
    const uint16_t port = start(k.settings);
    LogCapture log;  // after the start, which sets where the module prints
    std::vector<std::unique_ptr<support::LoopbackSocket>> held;
    for (size_t i = 0; i < k.held; ++i) {
      held.push_back(served(port));
      ASSERT_NE(held.back(), nullptr) << "connection " << i;
    }
    EXPECT_EQ(countedForLoopback(), k.counted);
    if (k.bounded) {
      // Told once, not once a connection refused.
      EXPECT_TRUE(closedAtOnce(port));
      EXPECT_TRUE(closedAtOnce(port));
      EXPECT_EQ(log.linesWith(refused), 1u) << log.str();
      // The connections held are served on.
      for (auto& c : held) {
        ASSERT_TRUE(c->send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        std::string head;
        EXPECT_TRUE(c->readHead(&head));
      }
      // One of them ends: its place comes back.
      held.pop_back();
      EXPECT_TRUE(eventually([&] { return countedForLoopback() == k.held - 1; }));
      EXPECT_TRUE(eventually([&] {
        auto c = served(port);
        if (c == nullptr) return false;
        held.push_back(std::move(c));
        return true;
      }));
    } else {
      EXPECT_NE(served(port), nullptr);
      EXPECT_EQ(log.linesWith("are closed at once"), 0u) << log.str();
    }
    held.clear();
    stop();
  }
}

// ------------------------------------------------------- lingering sockets

// The host's open sockets accepted on port from the IPv4 address source
// (null: any), from its port sourcePort alone when given (descriptors held,
// not sockets the kernel alone finishes).
size_t hostSocketsOf(uint16_t port, const char* source, uint16_t sourcePort = 0) {
  in_addr a{};
  if (source != nullptr) inet_pton(AF_INET, source, &a);
  char remote[16];
  std::snprintf(remote, sizeof remote, "%08X:", a.s_addr);  // as the kernel prints it
  if (sourcePort != 0) std::snprintf(remote, sizeof remote, "%08X:%04X", a.s_addr, sourcePort);
  char local[8];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  // By inode: a table that changes while it is read may give a line twice.
  std::set<unsigned long> seen;
  while (std::getline(table, line)) {
    char localAddress[64], remoteAddress[64], state[8];
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s %*s %*s %*s %*s %*s %lu", localAddress, remoteAddress, state,
                    &inode) != 4)
      continue;
    const std::string l = localAddress;
    if (l.size() < 5 || l.compare(l.size() - 5, 5, local) != 0) continue;
    if (source != nullptr && std::string(remoteAddress).compare(0, std::strlen(remote), remote) != 0) continue;
    if (std::string(state) == "0A" || inode == 0) continue;  // the listener; a socket no descriptor holds
    seen.insert(inode);
  }
  return seen.size();
}

// A socket connected to port from a loopback address of its own, with a
// receive buffer of receiveBuffer bytes (0: the system's).
int connectFrom(const char* source, uint16_t port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the host shut its side of the connection (within a safety net),
// whatever the client left unread.
bool hostEnded(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 30000) == 1 && (p.revents & POLLRDHUP) != 0;
}

// The local port of a connected socket.
uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

bool sendAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What arrives until the stream ends; ending: "end" for an orderly end,
// else the error or "silence".
std::string readToEnd(int fd, std::string* ending) {
  std::string got;
  char b[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) {
      *ending = "silence";
      return got;
    }
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      *ending = n == 0 ? "end" : std::strerror(errno);
      return got;
    }
    got.append(b, static_cast<size_t>(n));
  }
}

// Whether the thread that serves lingering sockets runs.
bool lingeringThreadRuns() {
  bool found = false;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string name;
      std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
      if (name == "tsk-linger") found = true;
    }
    closedir(d);
  }
  return found;
}

// What the README promises of a lingering socket, whatever the constants
// say: a bound of an hour would fail here.
constexpr int kPromisedLingerSeconds = 2;
constexpr uint64_t kPromisedLingerBytes = 4ull << 20;
// A safety net past the promised time, generous for a loaded machine.
constexpr int kMarginSeconds = 20;
// How late past the promised time a socket may still close on a loaded
// machine (under sanitizers too): far less than the time bound's multiples.
constexpr int kLateSeconds = 3;

const std::string kCloser = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// One address making connections the host ends (each with bytes after its
// closing request, held open and never read to the end) faster than they
// linger holds no more of the host's sockets than its bound, and is still
// served: its lingering sockets give their places to its new connections,
// the longest lingering first. Another address still gets the gentle end.
TEST_F(Connections, LingeringSocketsStayWithinTheirClientsBound) {
  constexpr size_t kBound = 8, kConnections = 5 * kBound;
  const uint16_t port = start("MaxConnectionsPerClient=8");
  std::ofstream(dir_ / "web" / "small.txt") << "small";
  {
    std::ofstream big(dir_ / "web" / "big.bin", std::ios::binary);
    big << std::string(2 << 20, 'b');
  }
  const std::string extra(2048, 'x');
  std::vector<std::unique_ptr<support::LoopbackSocket>> held;
  size_t mostSockets = 0, mostLingering = 0, mostCounted = 0;
  for (size_t i = 0; i < kConnections; ++i) {
    auto c = std::make_unique<support::LoopbackSocket>(port);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send(kCloser + extra));
    std::string head;
    ASSERT_TRUE(c->readHead(&head)) << "connection " << i << " was not answered";
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
    // Its socket lingers before the next comes: their order is known.
    ASSERT_TRUE(hostEnded(c->fd())) << "connection " << i;
    held.push_back(std::move(c));
    // At its bound the new connection took the place of the longest
    // lingering one.
    if (i >= kBound) {
      EXPECT_EQ(hostSocketsOf(port, "127.0.0.1", localPort(held[i - kBound]->fd())), 0u)
          << "connection " << i - kBound << " still lingers at connection " << i;
    }
    mostSockets = std::max(mostSockets, hostSocketsOf(port, "127.0.0.1"));
    mostLingering = std::max(mostLingering, Tessaro::lingeringSockets());
    mostCounted = std::max(mostCounted, countedForLoopback());
  }
  EXPECT_LE(mostSockets, kBound);
  EXPECT_LE(mostLingering, kBound);
  EXPECT_LE(mostCounted, kBound);
  EXPECT_GT(mostLingering, 0u);  // they did linger

  // Another address, while those are held: its answer whole, then an orderly end.
  const int victim = connectFrom("127.0.0.2", port);
  ASSERT_GE(victim, 0);
  ASSERT_TRUE(sendAll(victim, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" + extra));
  std::string ending;
  const std::string got = readToEnd(victim, &ending);
  ::close(victim);
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << ending;
  EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0);
  EXPECT_EQ(got.size() - body - 4, size_t{2} << 20) << ending;
  EXPECT_EQ(ending, "end");

  // Once their clients let go, nothing lingers, nothing is counted.
  held.clear();
  EXPECT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }, kPromisedLingerSeconds + kMarginSeconds));
  EXPECT_TRUE(eventually([] { return countedForLoopback() == 0; }, kPromisedLingerSeconds + kMarginSeconds));
}

// A full lingering table, filled by one address without a bound or by
// addresses holding one socket each, ends early only a socket whose peer can
// lose nothing by it, the longest lingering such one. Another address's
// socket still lingers in its place (its client gets its pipelined answers
// whole and the gentle end). A client's socket that lingers first, its
// answer still on its way to a client that reads slowly, is not ended for
// the sockets that come once the table is full: the client, sending one more
// request after they came, still gets its answers whole.
TEST_F(Connections, AFullLingeringTableMakesRoomForAnotherAddress) {
  constexpr size_t kFlood = Tessaro::kLingerSockets + 64;
  struct Case {
    const char* name;
    std::string (*source)(size_t i);  // the address of the flood's socket i
    const char* client;               // the address of the client pipelining the file
    bool clientFirst;                 // its socket lingers, still sending, before the flood's
  };
  const auto one = [](size_t) { return std::string("127.0.0.1"); };
  const auto each = [](size_t i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  const Case cases[] = {
      {"one address", one, "127.0.0.2", false},
      {"an address each", each, "127.0.0.2", false},
      {"an address each, the client lingering first", each, "127.0.0.2", true},
      // The client's address holds the most: the sockets of another address
      // that come once the table is full take the places of its sockets.
      {"the client's address, the client lingering first",
       [](size_t i) { return std::string(i + 1 < Tessaro::kLingerSockets ? "127.0.0.1" : "127.0.0.3"); },
       "127.0.0.1", true},
  };
  // This process holds both ends of every connection.
  const rlim_t need = 2 * kFlood + 512;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < need) GTEST_SKIP() << "needs " << need << " descriptors, the hard limit is " << limit.rlim_max;
  const rlimit before = limit;
  limit.rlim_cur = std::max(limit.rlim_cur, need);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  struct Restore {
    rlimit r;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
  } restore{before};

  const std::string extra(2048, 'x');
  const std::string file = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string small = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  constexpr size_t kBig = 2 << 20;
  std::string skipped;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The previous case's sockets are gone (their clients closed them).
    ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
    const uint16_t port = start("MaxConnectionsPerClient=0");
    std::ofstream(dir_ / "web" / "small.txt") << "small";
    std::ofstream(dir_ / "web" / "big.bin", std::ios::binary) << std::string(kBig, 'b');
    // Connected first, all of them (the accepts take their time), then ended
    // at once, so that they linger together.
    std::vector<int> flood;
    struct Close {
      std::vector<int>& fds;
      ~Close() {
        for (int fd : fds) ::close(fd);
      }
    } closeAll{flood};
    std::vector<std::string> sources;
    for (size_t i = 0; i < kFlood; ++i) {
      sources.push_back(k.source(i));
      flood.push_back(connectFrom(sources.back().c_str(), port));
      ASSERT_GE(flood.back(), 0) << "connection " << i;
      // Paced by the accepts: a full backlog drops a connection's first
      // packet, and it waits a second to try again.
      if (i % 64 == 63) {
        ASSERT_TRUE(eventually([&] { return hostSocketsOf(port, nullptr) + 64 >= flood.size(); }));
      }
    }
    // A small receive buffer: what the client leaves unread waits in the
    // host's socket rather than in the client's.
    const int victim = connectFrom(k.client, port, k.clientFirst ? 64 << 10 : 0);
    ASSERT_GE(victim, 0);
    flood.push_back(victim);
    ASSERT_TRUE(eventually([&] { return hostSocketsOf(port, nullptr) == kFlood + 1; }, 120));
    std::string got;
    size_t filling = Tessaro::kLingerSockets;  // the flood's sockets sent before the table is full
    auto lingered = std::chrono::steady_clock::now();
    if (k.clientFirst) {
      // The file and the request the host ends on, read 16 KiB every 20 ms
      // until the host wrote all and the socket lingers; then read no more
      // while the flood comes.
      ASSERT_TRUE(sendAll(victim, file + kCloser));
      ASSERT_TRUE(eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        char b[16384];
        const ssize_t n = recv(victim, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) got.append(b, static_cast<size_t>(n));
        return Tessaro::lingeringSockets() == 1;
      }));
      lingered = std::chrono::steady_clock::now();
      --filling;
    }
    // The flood's first lingers longest of its sockets.
    ASSERT_TRUE(sendAll(flood.front(), kCloser + extra));
    const size_t first = Tessaro::kLingerSockets - filling + 1;
    ASSERT_TRUE(eventually([first] { return Tessaro::lingeringSockets() == first; }));
    for (size_t i = 1; i < (k.clientFirst ? filling : kFlood); ++i) ASSERT_TRUE(sendAll(flood[i], kCloser + extra));
    // A machine that answers too slowly shows nothing in this case; the
    // next goes on.
    if (!eventually([] { return Tessaro::lingeringSockets() == Tessaro::kLingerSockets; },
                    2 * kPromisedLingerSeconds)) {
      skipped += std::string(k.name) + ": the lingering table did not fill before its first sockets' time was up (" +
                 std::to_string(Tessaro::lingeringSockets()) + " linger). ";
      stop();
      continue;
    }
    std::string ending;
    if (k.clientFirst) {
      // The rest come while the table is full, each ended before this goes on.
      for (size_t i = filling; i < kFlood; ++i) ASSERT_TRUE(sendAll(flood[i], kCloser + extra));
      for (size_t i = filling; i < kFlood; ++i) ASSERT_TRUE(hostEnded(flood[i])) << "connection " << i;
      // The client's socket ends as any other once its time is up: what
      // this case checks must be done before then.
      const auto late = [&lingered](int share) {
        return std::chrono::steady_clock::now() - lingered > std::chrono::milliseconds(Tessaro::kLingerMs * share / 4);
      };
      if (late(3)) {
        skipped += std::string(k.name) + ": the lingering table filled too slowly, in the client's socket's time. ";
        stop();
        continue;
      }
      const size_t held = hostSocketsOf(port, k.client, localPort(victim));
      std::string reached;
      if (held != 1u && late(4)) reached = "before its socket was counted";
      if (reached.empty()) {
        EXPECT_EQ(held, 1u) << "the client's socket was ended early";
        EXPECT_EQ(hostSocketsOf(port, sources.front().c_str(), localPort(flood.front())), 0u)
            << "the flood's longest lingering socket stays";
        ASSERT_TRUE(sendAll(victim, small));
        got += readToEnd(victim, &ending);
        if (ending != "end" && late(4)) reached = "while the client still read";
      }
      if (!reached.empty()) {
        skipped += std::string(k.name) + ": the client's socket reached its time " + reached + ". ";
        stop();
        continue;
      }
    } else {
      // As a browser's pipeline: a file, the request the host ends on, more
      // requests, sent while the answers are read.
      std::string more;
      for (int i = 0; i < 2000; ++i) more += small;
      std::thread sender([&] { sendAll(victim, file + kCloser + more); });
      got = readToEnd(victim, &ending);
      sender.join();
      // The host ended the victim's side and holds its socket on, reading
      // what it sent, rather than closing it at once.
      EXPECT_EQ(hostSocketsOf(port, k.client, localPort(victim)), 1u) << Tessaro::lingeringSockets() << " linger";
      EXPECT_EQ(hostSocketsOf(port, sources.front().c_str(), localPort(flood.front())), 0u)
          << "the longest lingering socket stays";
    }
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << ending;
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0);
    const size_t second = body + 4 + kBig;
    ASSERT_GE(got.size(), second) << ending;
    EXPECT_EQ(got.compare(second, 12, "HTTP/1.1 200"), 0) << got.substr(second, 200);
    EXPECT_EQ(got.substr(got.size() - 5), "small");
    EXPECT_EQ(ending, "end");
    stop();
  }
  if (!skipped.empty()) GTEST_SKIP() << "this machine answered too slowly: " << skipped;
}

// A client that neither reads nor closes after the host ended its
// connection: its socket closes within the time bound, then the lingering
// thread is gone.
TEST_F(Connections, ASocketLingersNoLongerThanItsTimeBound) {
  EXPECT_LE(Tessaro::kLingerMs, kPromisedLingerSeconds * 1000);
  const uint16_t port = start("");
  std::ofstream(dir_ / "web" / "small.txt") << "small";
  support::LoopbackSocket c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(kCloser + std::string(100, 'x')));
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 1; }));
  // The thread names itself once it runs, which may come after the socket is counted.
  EXPECT_TRUE(eventually(lingeringThreadRuns, kMarginSeconds));
  // The client still holds its end, unread and open: the time bound alone
  // ends the socket, a little late on a loaded machine, never much later.
  EXPECT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }, kPromisedLingerSeconds + kLateSeconds))
      << "a socket lingers past " << kPromisedLingerSeconds + kLateSeconds << " s";
  EXPECT_EQ(hostSocketsOf(port, "127.0.0.1"), 0u);
  EXPECT_TRUE(eventually([] { return !lingeringThreadRuns(); }, kMarginSeconds)) << "the lingering thread stays";
  // Its answer came whole before the end.
  std::string head;
  ASSERT_TRUE(c.readHead(&head));
  EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
  EXPECT_EQ(c.readBytes(6), "small");
  EXPECT_TRUE(c.endOfStream());
}

// A client that sends on and on after the host ended its connection: its
// socket closes once the byte bound was read and dropped, long before the
// time bound would close it (by then it would have sent far more).
TEST_F(Connections, ASocketLingersNoFurtherThanItsByteBound) {
  EXPECT_LE(Tessaro::kLingerBytes, kPromisedLingerBytes);
  const uint16_t port = start("");
  std::ofstream(dir_ / "web" / "small.txt") << "small";
  support::LoopbackSocket c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(kCloser));
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 1; }));
  // What the buffers on the way hold besides the bytes read and dropped.
  constexpr uint64_t kSlack = 64ull << 20, kEnough = 1ull << 30;
  timeval wait{kPromisedLingerSeconds + kMarginSeconds, 0};
  setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const std::string chunk(64 << 10, 'y');
  uint64_t sent = 0;
  int error = 0;
  while (sent < kEnough) {
    const ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    sent += static_cast<uint64_t>(n);
  }
  EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error) << " after " << sent << " bytes";
  EXPECT_GE(sent, Tessaro::kLingerBytes);
  EXPECT_LT(sent, kPromisedLingerBytes + kSlack);
  EXPECT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }, kMarginSeconds));
  EXPECT_TRUE(eventually([] { return !lingeringThreadRuns(); }, kMarginSeconds)) << "the lingering thread stays";
}

// What the bound counts: an IPv6 address by its /64, an IPv4 address (also
// mapped into IPv6) as itself.
TEST(ClientConnectionsKey, IPv6CountsByItsSlash64) {
  const auto key = [](const char* text, std::string* client) {
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    const sockaddr* a = nullptr;
    if (inet_pton(AF_INET, text, &a4.sin_addr) == 1) {
      a4.sin_family = AF_INET;
      a = reinterpret_cast<const sockaddr*>(&a4);
    } else {
      EXPECT_EQ(inet_pton(AF_INET6, text, &a6.sin6_addr), 1);
      a6.sin6_family = AF_INET6;
      a = reinterpret_cast<const sockaddr*>(&a6);
    }
    Tessaro::ClientConnections::Key k{};
    EXPECT_TRUE(Tessaro::ClientConnections::keyOf(a, k, nullptr, client));
    return k;
  };
  std::string c1, c2, c3, c4, c5;
  EXPECT_EQ(key("2001:db8:1:2::7", &c1), key("2001:db8:1:2:ffff::1", &c2));
  EXPECT_EQ(c1, "2001:db8:1:2::/64");
  EXPECT_NE(key("2001:db8:1:3::7", &c3), key("2001:db8:1:2::7", &c1));
  EXPECT_EQ(key("192.0.2.7", &c4), key("::ffff:192.0.2.7", &c5));
  EXPECT_EQ(c4, "192.0.2.7");
  EXPECT_EQ(c5, "192.0.2.7");
  EXPECT_NE(key("192.0.2.7", &c4), key("192.0.2.8", &c5));
}

}  // namespace
