// The connections one client address holds at once: past
// "MaxConnectionsPerClient" a new connection is closed as it is accepted,
// before a byte of it is read; a proxy of "TrustedProxies" is not bounded.
// A connection the host ends lingers (its client's bytes read and dropped)
// within its time and byte bounds, keeping its place until it closes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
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
#include "lib/program_ledger.h"
#include "tsk/client_connections.h"
#include "tsk/context.h"
#include "tsk/lnx_socket.h"

#include "support/bytes_received.h"
#include "support/log_capture.h"
#include "support/loopback_socket.h"
#include "support/self_signed.h"
#include "support/sock_diag.h"
#include "support/ws_frame.h"

#include <openssl/ssl.h>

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
    // The lingering table holds no more than a quarter of the descriptor
    // limit: the tests' tables must fit in it.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }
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
  // appPort: the application server's port, where relays go.
  uint16_t start(const std::string& more, uint16_t appPort = 1) {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\n" << more << "\n";
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(appPort, ini.string().c_str(), &quietPrint), 1);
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

// Each IPv4 socket whose local port is port, as the kernel prints it in its
// table: its peer ("ADDR:PORT"), its state and its inode (0: no descriptor
// holds it).
template <class Each>
void eachSocketOn(uint16_t port, Each each) {
  support::eachTcpSocket(~0u, port, [&](const inet_diag_msg& m) {
    char peer[16], state[4];
    std::snprintf(peer, sizeof peer, "%08X:%04X", m.id.idiag_dst[0], ntohs(m.id.idiag_dport));
    std::snprintf(state, sizeof state, "%02X", m.idiag_state);
    each(std::string(peer), std::string(state), static_cast<unsigned long>(m.idiag_inode));
  });
}

// The host's open sockets accepted on port from the IPv4 address source
// (null: any), from its port sourcePort alone when given, in the state
// (as the kernel prints it) alone when given (descriptors held, not
// sockets the kernel alone finishes).
size_t hostSocketsOf(uint16_t port, const char* source, uint16_t sourcePort = 0, const char* inState = nullptr) {
  in_addr a{};
  if (source != nullptr) inet_pton(AF_INET, source, &a);
  char remote[16];
  std::snprintf(remote, sizeof remote, "%08X:", a.s_addr);  // as the kernel prints it
  if (sourcePort != 0) std::snprintf(remote, sizeof remote, "%08X:%04X", a.s_addr, sourcePort);
  // By inode: a table that changes while it is read may give a line twice.
  std::set<unsigned long> seen;
  eachSocketOn(port, [&](const std::string& peer, const std::string& state, unsigned long inode) {
    if (source != nullptr && peer.compare(0, std::strlen(remote), remote) != 0) return;
    if (state == "0A" || inode == 0) return;  // the listener; a socket no descriptor holds
    if (inState != nullptr && state != inState) return;
    seen.insert(inode);
  });
  return seen.size();
}

// The peers ("ADDR:PORT" as the kernel prints them) of the host's sockets
// accepted on port that linger: the host's side shut, its descriptor held.
std::set<std::string> lingeringPeers(uint16_t port) {
  std::set<std::string> peers;
  eachSocketOn(port, [&](const std::string& peer, const std::string& state, unsigned long inode) {
    if (inode != 0 && (state == "04" || state == "05")) peers.insert(peer);  // FIN_WAIT1, FIN_WAIT2
  });
  return peers;
}

// The peer of the host's socket for the client socket fd, as lingeringPeers gives it.
std::string peerOf(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  return text;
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

// A full lingering table makes room for a socket of another client, and
// the client's answers still come whole with an orderly end. The client
// holding more than its share of the table (a sixty-fourth of it, and 8;
// here each filling address of a few does) and two more than the coming
// socket's gives up its longest lingering socket whatever its state: its
// own answers alone are at stake. Else, for
// a client holding none, only a socket whose peer can lose nothing by it
// ends, the longest lingering such one: a client's socket lingering first,
// its answer still on its way to it, is not ended for the sockets of fresh
// addresses that come once the table is full, and when none may end they
// are closed at once. A socket closed at once is read dry first, so that
// what its client sent after its last request does not reset the
// connection. The table is small here and its sockets linger until their
// clients let go: it fills on any machine, and no step races a socket's
// time.
TEST_F(Connections, AFullLingeringTableMakesRoomForAnotherAddress) {
  constexpr size_t kTable = 64;
  struct SmallTable {
    SmallTable() {
      Tessaro::setLingerSocketsForTesting(kTable);
      Tessaro::setLingerMsForTesting(10 * 60 * 1000);
    }
    ~SmallTable() {
      Tessaro::setLingerSocketsForTesting(0);
      Tessaro::setLingerMsForTesting(0);
    }
  } smallTable;
  enum class Road {
    after,   // the client pipelines once the table is full
    first,   // the client's socket lingers, still sending, before the table fills; then `late` come
    atOnce,  // the client's socket comes once the table is full and is closed at once
  };
  struct Case {
    const char* name;
    std::string (*source)(size_t i);  // the address of the table's socket i
    size_t filling;                   // the table's sockets; those past kTable come once it is full
    bool unread;                      // each leaves its answer unread: a file larger than its small receive buffer
    const char* client;               // the address of the client pipelining the file
    Road road;
    size_t late;             // sockets that come once the table is full, the client lingering first
    const char* lateSource;  // their addresses: this, then 3, 4, ...
    bool clientEnded;        // the client's socket ends before its client does
    bool lateLinger;         // the late sockets linger (else they are closed at once)
    bool longestEnded;       // the table's longest lingering socket ends
  };
  const auto one = [](size_t) { return std::string("127.0.0.1"); };
  const auto each = [](size_t i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  // Five addresses, the first holding the most.
  const auto five = [](size_t i) { return "127.3.0." + std::to_string(i < 16 ? 1 : 2 + i % 4); };
  const Case cases[] = {
      {"one address", one, kTable + 64, false, "127.0.0.2", Road::after, 0, nullptr, false, false, true},
      {"an address each", each, kTable + 64, false, "127.0.0.2", Road::after, 0, nullptr, false, false, true},
      // Their sockets cannot end without loss; theirs it is all the same.
      {"a few addresses, their answers unread", five, kTable, true, "127.0.0.2", Road::after, 0, nullptr, false, false,
       true},
      {"an address each, the client lingering first", each, kTable - 1, false, "127.0.0.2", Road::first, 8, "127.2.0.",
       false, true, true},
      // None may end: the late sockets are closed at once.
      {"an address each, their answers unread, the client lingering first", each, kTable - 1, true, "127.0.0.2",
       Road::first, 8, "127.2.0.", false, false, false},
      // The client's address holds the most: the client's own socket, its
      // longest lingering, gives its place to another address's, still
      // sending what it holds (the client sends nothing more).
      {"the client's address, the client lingering first", one, kTable - 1, false, "127.0.0.1", Road::first, 1,
       "127.0.0.", true, true, false},
      {"the client's address holding all, the client closed at once", one, kTable, false, "127.0.0.1", Road::atOnce, 0,
       nullptr, false, false, false},
  };

  const std::string extra(2048, 'x');
  const std::string file = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string small = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string unreadCloser = "GET /mid.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  constexpr size_t kBig = 2 << 20;
  // Each case on its own: a failed step ends that case, not the others.
  const auto check = [&](const Case& k) {
    // The previous case's sockets are gone (their clients closed them).
    ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
    const uint16_t port = start("MaxConnectionsPerClient=0");
    std::ofstream(dir_ / "web" / "small.txt") << "small";
    std::ofstream(dir_ / "web" / "mid.bin", std::ios::binary) << std::string(8 << 10, 'm');
    std::ofstream(dir_ / "web" / "big.bin", std::ios::binary) << std::string(kBig, 'b');
    // Connected first, all of them (the accepts take their time).
    std::vector<int> fds;
    struct Close {
      std::vector<int>& fds;
      ~Close() {
        for (int fd : fds) ::close(fd);
      }
    } closeAll{fds};
    const auto connected = [&](const std::string& source, int receiveBuffer) {
      fds.push_back(connectFrom(source.c_str(), port, receiveBuffer));
      // Paced by the accepts: a full backlog drops a connection's first
      // packet, and it waits a second to try again.
      if (fds.size() % 64 == 0) {
        EXPECT_TRUE(eventually([&] { return hostSocketsOf(port, nullptr) + 64 >= fds.size(); }));
      }
      return fds.back();
    };
    std::vector<int> table, late;
    std::vector<std::string> sources, lateSources;
    for (size_t i = 0; i < k.filling; ++i) {
      sources.push_back(k.source(i));
      // A small receive buffer keeps the rest of the answer in the host's socket.
      table.push_back(connected(sources.back(), k.unread ? 2048 : 0));
      ASSERT_GE(table.back(), 0) << "connection " << i;
    }
    for (size_t i = 0; i < k.late; ++i) {
      lateSources.push_back(k.lateSource + std::to_string(i + 3));
      late.push_back(connected(lateSources.back(), 0));
      ASSERT_GE(late.back(), 0) << "late connection " << i;
    }
    // What the client leaves unread waits in the host's socket rather than
    // in the client's.
    const int client = connected(k.client, k.road == Road::atOnce ? 4096 : 64 << 10);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(eventually([&] { return hostSocketsOf(port, nullptr) == fds.size(); }));

    std::string got, ending;
    if (k.road == Road::first) {
      // The file and the request the host ends on, read 16 KiB every 10 ms
      // until the host wrote all and the socket lingers; then read no more
      // while the others come.
      ASSERT_TRUE(sendAll(client, file + kCloser));
      ASSERT_TRUE(eventually([&] {
        char b[16384];
        const ssize_t n = recv(client, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) got.append(b, static_cast<size_t>(n));
        return Tessaro::lingeringSockets() == 1;
      }));
    }
    // The table's first lingers longest of its sockets.
    const std::string filler = k.unread ? unreadCloser : kCloser + extra;
    const size_t before = Tessaro::lingeringSockets();
    ASSERT_TRUE(sendAll(table.front(), filler));
    ASSERT_TRUE(eventually([before] { return Tessaro::lingeringSockets() == before + 1; }));
    for (size_t i = 1; i < table.size(); ++i) ASSERT_TRUE(sendAll(table[i], filler));
    ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == kTable; }));
    // Each answered and ended, those past the table too (an unread answer
    // holds the host's end behind it).
    if (!k.unread) {
      for (size_t i = 0; i < table.size(); ++i) ASSERT_TRUE(hostEnded(table[i])) << "connection " << i;
      // Their ends acknowledged (FIN_WAIT2), late as an acknowledgement may
      // be: then they can end without loss.
      const size_t settled = kTable - (k.road == Road::first ? 1 : 0);
      ASSERT_TRUE(eventually([&] { return hostSocketsOf(port, nullptr, 0, "05") == settled; }));
    }
    for (size_t i = 0; i < late.size(); ++i) {
      ASSERT_TRUE(sendAll(late[i], kCloser + extra));
      ASSERT_TRUE(hostEnded(late[i])) << "late connection " << i;
      // Closed at once, its end may come a moment before its descriptor goes.
      const auto held = [&] { return hostSocketsOf(port, lateSources[i].c_str(), localPort(late[i])); };
      if (k.lateLinger ? held() != 1 : !eventually([&] { return held() == 0; })) {
        ADD_FAILURE() << "late connection " << i << (k.lateLinger ? " was closed at once" : " lingers");
        break;  // the next would wait as long to tell the same
      }
    }

    if (k.road == Road::first) {
      EXPECT_EQ(hostSocketsOf(port, k.client, localPort(client)), k.clientEnded ? 0u : 1u)
          << (k.clientEnded ? "the client's socket stays" : "the client's socket was ended early");
      // One more request: a socket closed would answer it with a reset.
      if (!k.clientEnded) {
        ASSERT_TRUE(sendAll(client, small));
      }
      got += readToEnd(client, &ending);
    } else if (k.road == Road::after) {
      // As a browser's pipeline: a file, the request the host ends on, more
      // requests, sent while the answers are read.
      std::string more;
      for (int i = 0; i < 2000; ++i) more += small;
      std::thread sender([&] { sendAll(client, file + kCloser + more); });
      got = readToEnd(client, &ending);
      sender.join();
      // The host ended the client's side and holds its socket on, reading
      // what it sent, rather than closing it at once.
      EXPECT_EQ(hostSocketsOf(port, k.client, localPort(client)), 1u) << Tessaro::lingeringSockets() << " linger";
    } else {
      // More than the host reads with the requests (20 KiB), in the same
      // write: when the host closes the socket, those bytes wait unread in it.
      ASSERT_TRUE(sendAll(client, file + kCloser + std::string(32 << 10, 'x')));
      got = readToEnd(client, &ending);
      EXPECT_TRUE(eventually([&] { return hostSocketsOf(port, k.client, localPort(client)) == 0; }))
          << "the client's socket lingers";
    }
    EXPECT_EQ(hostSocketsOf(port, sources.front().c_str(), localPort(table.front())), k.longestEnded ? 0u : 1u)
        << (k.longestEnded ? "the table's longest lingering socket stays"
                           : "the table's longest lingering socket ended");
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << ending;
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0);
    const size_t second = body + 4 + kBig;
    ASSERT_GE(got.size(), second) << ending;
    EXPECT_EQ(got.compare(second, 12, "HTTP/1.1 200"), 0) << got.substr(second, 200);
    EXPECT_EQ(got.substr(got.size() - 5), "small");
    EXPECT_EQ(ending, "end");
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    check(k);
    stop();
  }
}

// The lingering table at a size a test sets, its sockets lingering until
// their clients let go: it fills on any machine, and no step races a
// socket's time.
struct LingerTable {
  explicit LingerTable(size_t sockets) {
    Tessaro::setLingerSocketsForTesting(sockets);
    Tessaro::setLingerMsForTesting(10 * 60 * 1000);
  }
  ~LingerTable() {
    Tessaro::setLingerSocketsForTesting(0);
    Tessaro::setLingerMsForTesting(0);
  }
};

// The process's descriptor soft limit lowered for a test, put back after:
// the lingering table follows the limit as it is now.
struct LoweredDescriptorLimit {
  explicit LoweredDescriptorLimit(rlim_t limit) {
    lowered = getrlimit(RLIMIT_NOFILE, &kept) == 0;
    rlimit lower = kept;
    lower.rlim_cur = limit;
    lowered = lowered && setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~LoweredDescriptorLimit() {
    if (lowered) setrlimit(RLIMIT_NOFILE, &kept);
  }
  rlimit kept{};
  bool lowered = false;
};

// Sockets connected from loopback addresses, paced by the host's accepts (a
// full backlog drops a connection's first packet, and it waits a second to
// try again), closed with the set.
struct Clients {
  explicit Clients(uint16_t p) : port(p) {}
  ~Clients() {
    for (int fd : fds) ::close(fd);
  }
  int connect(const std::string& source, int receiveBuffer = 0) {
    fds.push_back(connectFrom(source.c_str(), port, receiveBuffer));
    if (fds.size() % 64 == 0) {
      EXPECT_TRUE(eventually([&] { return hostSocketsOf(port, nullptr) + 64 >= fds.size(); }));
    }
    return fds.back();
  }
  uint16_t port;
  std::vector<int> fds;
};

// Address i of a range of fresh loopback addresses, 127.<b>.x.y.
std::string freshAddress(int b, size_t i) {
  return "127." + std::to_string(b) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// A pipelining client's rounds once its requests are out: a small GET
// every 50 ms and 16 KiB read every readEveryMs (10 or 20), until its stream
// ends or 60 s pass; what it got goes to got, and how it ended is returned
// ("end", the error, or "silence").
std::string pipelineSlowly(int client, std::string& got, int readEveryMs) {
  const std::string small = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::string ending;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int step = 0; ending.empty() && std::chrono::steady_clock::now() < until; ++step) {
    if (step % 5 == 0 && ::send(client, small.data(), small.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK) {
      ending = std::string("send: ") + std::strerror(errno);
      break;
    }
    if (step % (readEveryMs / 10) == 0) {
      char b[16384];
      const ssize_t n = recv(client, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) got.append(b, static_cast<size_t>(n));
      if (n == 0) ending = "end";
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ending = std::strerror(errno);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ending.empty() ? "silence" : ending;
}

// What one connection pipelined (a file, then a request the host ends on)
// came whole: both answers, the file's every byte, then an orderly end.
void expectBothAnswersWhole(const std::string& got, size_t fileBytes, const std::string& ending) {
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << ending;
  EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0);
  const size_t second = body + 4 + fileBytes;
  ASSERT_GE(got.size(), second) << got.size() - body - 4 << " of " << fileBytes << " bytes - " << ending;
  EXPECT_EQ(got.compare(second, 12, "HTTP/1.1 200"), 0) << got.substr(second, 200);
  EXPECT_EQ(got.substr(got.size() - 5), "small");
  EXPECT_EQ(ending, "end");
}

// A browser's few connections on one address, all lingering while it still
// reads their answers, keep their careful close against a burst of fresh
// addresses that fill the table, each with a socket of its own: a client
// holding no more than a sixty-fourth of the table is not made to give up a
// socket whatever its state. Each connection pipelines a file and a request
// the host ends on, and sends a small request every 50 ms while it reads
// (a socket closed early would answer one with a reset).
TEST_F(Connections, ABurstOfFreshAddressesLeavesAClientsConnectionsWhole) {
  const std::string extra(2048, 'x');
  const std::string file = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string small = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  constexpr size_t kBig = 900 << 10;
  constexpr size_t kPast = 64;  // the burst's sockets that come once the table is full
  const auto check = [&](size_t connections) {
    ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
    // The client holds a sixty-fourth of the table exactly, within its share.
    const size_t table = 64 * connections;
    LingerTable lingerTable(table);
    const uint16_t port = start("MaxConnectionsPerClient=0");
    std::ofstream(dir_ / "web" / "small.txt") << "small";
    std::ofstream(dir_ / "web" / "big.bin", std::ios::binary) << std::string(kBig, 'b');
    Clients clients(port);
    std::vector<int> victim, burst;
    // What the client leaves unread waits in the host's socket rather than in the client's.
    for (size_t i = 0; i < connections; ++i) {
      victim.push_back(clients.connect("127.0.0.2", 64 << 10));
      ASSERT_GE(victim.back(), 0);
    }
    for (size_t i = 0; i < table - connections + kPast; ++i) {
      burst.push_back(clients.connect(freshAddress(10, i)));
      ASSERT_GE(burst.back(), 0) << "burst connection " << i;
    }
    ASSERT_TRUE(eventually([&] { return hostSocketsOf(port, nullptr) == clients.fds.size(); }));

    std::vector<std::string> got(connections), ending(connections);
    const auto readSome = [&](size_t i) {
      char b[16384];
      const ssize_t n = recv(victim[i], b, sizeof b, MSG_DONTWAIT);
      if (n > 0) got[i].append(b, static_cast<size_t>(n));
      if (n == 0) ending[i] = "end";
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ending[i] = std::strerror(errno);
    };
    // Read 16 KiB a connection every 10 ms until the host wrote all and
    // every one lingers; then read no more while the burst comes.
    for (int fd : victim) ASSERT_TRUE(sendAll(fd, file + kCloser));
    ASSERT_TRUE(eventually([&] {
      for (size_t i = 0; i < connections; ++i) readSome(i);
      return Tessaro::lingeringSockets() == connections;
    }));
    for (size_t i = 0; i < burst.size(); ++i) {
      ASSERT_TRUE(sendAll(burst[i], kCloser + extra));
      ASSERT_TRUE(hostEnded(burst[i])) << "burst connection " << i;
    }
    // A socket that lingers shuts its side a moment before it is counted.
    EXPECT_TRUE(eventually([&] { return Tessaro::lingeringSockets() == table; })) << Tessaro::lingeringSockets();
    EXPECT_EQ(hostSocketsOf(port, "127.0.0.2"), connections) << "the client's sockets were ended early";

    // The rest, read as before, a small request on each every 50 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int step = 0; std::chrono::steady_clock::now() < until; ++step) {
      bool open = false;
      for (size_t i = 0; i < connections; ++i) {
        if (!ending[i].empty()) continue;
        open = true;
        if (step % 5 == 0 && ::send(victim[i], small.data(), small.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK) {
          ending[i] = std::string("send: ") + std::strerror(errno);
          continue;
        }
        readSome(i);
      }
      if (!open) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (size_t i = 0; i < connections; ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      expectBothAnswersWhole(got[i], kBig, ending[i].empty() ? "silence" : ending[i]);
    }
  };
  for (size_t connections : {size_t{2}, size_t{6}}) {
    SCOPED_TRACE(std::to_string(connections) + " connections");
    check(connections);
    stop();
  }
}

// Where a full table's biggest holder gives up its longest lingering socket
// whatever its state: only past its share, a sixty-fourth of the table but
// no less than 8 sockets, and only when it holds two more than the coming
// socket's client. Every socket in the table leaves its answer unread, so
// none can end without loss: when the holder keeps its own, the coming
// socket is closed at once.
TEST_F(Connections, AFullTablesBiggestHolderGivesUpOnlyPastItsShareAndTwoMore) {
  struct Case {
    const char* name;
    size_t table;
    size_t held;  // the holder's lingering sockets, the table's longest first
    size_t own;   // the coming socket's client's
    bool givesUp;
  };
  const Case cases[] = {
      {"one more than the coming socket's client", 64, 10, 9, false},
      {"two more than the coming socket's client", 64, 11, 9, true},
      // A sixty-fourth of a small table is less than the floor.
      {"8 sockets", 64, 8, 0, false},
      {"more than 8 sockets", 64, 9, 0, true},
      {"a sixty-fourth of the table", 640, 10, 0, false},
      {"more than a sixty-fourth of the table", 640, 11, 0, true},
  };
  const std::string unreadCloser = "GET /mid.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const auto check = [&](const Case& k) {
    ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
    LingerTable lingerTable(k.table);
    const uint16_t port = start("MaxConnectionsPerClient=0");
    std::ofstream(dir_ / "web" / "small.txt") << "small";
    std::ofstream(dir_ / "web" / "mid.bin", std::ios::binary) << std::string(8 << 10, 'm');
    Clients clients(port);
    std::vector<std::string> sources;
    for (size_t i = 0; i < k.table; ++i)
      sources.push_back(i < k.held ? "127.11.0.1" : i < k.held + k.own ? "127.11.0.2" : freshAddress(12, i));
    std::vector<int> table;
    // A small receive buffer keeps the rest of each answer in the host's socket.
    for (const std::string& source : sources) {
      table.push_back(clients.connect(source, 2048));
      ASSERT_GE(table.back(), 0);
    }
    const int coming = clients.connect("127.11.0.2");
    ASSERT_GE(coming, 0);
    ASSERT_TRUE(eventually([&] { return hostSocketsOf(port, nullptr) == clients.fds.size(); }));
    // The holder's first lingers longest.
    ASSERT_TRUE(sendAll(table.front(), unreadCloser));
    ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 1; }));
    for (size_t i = 1; i < table.size(); ++i) ASSERT_TRUE(sendAll(table[i], unreadCloser));
    ASSERT_TRUE(eventually([&] { return Tessaro::lingeringSockets() == k.table; }));
    EXPECT_EQ(hostSocketsOf(port, "127.11.0.1"), k.held);

    ASSERT_TRUE(sendAll(coming, kCloser));
    ASSERT_TRUE(hostEnded(coming));
    const auto holdersLongest = [&] { return hostSocketsOf(port, "127.11.0.1", localPort(table.front())); };
    const auto comingHeld = [&] { return hostSocketsOf(port, "127.11.0.2", localPort(coming)); };
    if (k.givesUp) {
      EXPECT_EQ(holdersLongest(), 0u) << "the holder's longest lingering socket stays";
      EXPECT_EQ(comingHeld(), 1u) << "the coming socket was closed at once";
    } else {
      // Closed at once, its end may come a moment before its descriptor goes.
      EXPECT_TRUE(eventually([&] { return comingHeld() == 0; })) << "the coming socket lingers";
      EXPECT_EQ(holdersLongest(), 1u) << "the holder's longest lingering socket ended";
    }
    // A socket that lingers shuts its side a moment before it is counted.
    EXPECT_TRUE(eventually([&] { return Tessaro::lingeringSockets() == k.table; })) << Tessaro::lingeringSockets();
    // Its answer came whole before the end.
    std::string ending;
    const std::string got = readToEnd(coming, &ending);
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0) << got;
    EXPECT_EQ(got.substr(got.size() < 5 ? 0 : got.size() - 5), "small");
    EXPECT_EQ(ending, "end");
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    check(k);
    stop();
  }
}

// A TLS connection that was to linger and finds the table full (its own
// address holding all of it) is closed at once, read dry, and still sends
// its close_notify after its answer: its client sees the session end, not
// a connection cut.
TEST_F(Connections, ATlsConnectionClosedAtOnceStillSaysItEnds) {
  constexpr size_t kTable = 64;
  ASSERT_TRUE(makeSelfSigned(dir_));
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
  LingerTable lingerTable(kTable);
  const uint16_t port = start("MaxConnectionsPerClient=0\nSSLMethod=TLSv1.2\nSSLCertificate=" +
                              (dir_ / "cert.pem").string() + "\nSSLKey=" + (dir_ / "key.pem").string());
  std::ofstream(dir_ / "web" / "small.txt") << "small";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  Clients clients(port);
  std::vector<SSL*> sessions;
  struct Free {
    SSL_CTX* ctx;
    std::vector<SSL*>& sessions;
    ~Free() {
      for (SSL* s : sessions) SSL_free(s);
      SSL_CTX_free(ctx);
    }
  } freeAll{ctx, sessions};
  // Each read bounded: a build that never answers fails, never hangs.
  const auto session = [&]() -> SSL* {
    const int fd = clients.connect("127.0.0.1");
    if (fd < 0) return nullptr;
    timeval wait{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(ctx);
    sessions.push_back(ssl);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1 ? ssl : nullptr;
  };
  const auto ask = [](SSL* ssl) {
    return SSL_write(ssl, kCloser.data(), static_cast<int>(kCloser.size())) == static_cast<int>(kCloser.size());
  };
  // The table filled by the address's own sockets, their sessions ended by
  // the host and left unread.
  for (size_t i = 0; i < kTable; ++i) {
    SSL* ssl = session();
    ASSERT_NE(ssl, nullptr) << "connection " << i;
    ASSERT_TRUE(ask(ssl));
  }
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == kTable; }));

  SSL* ssl = session();
  ASSERT_NE(ssl, nullptr);
  ASSERT_TRUE(ask(ssl));
  std::string got;
  char b[4096];
  int n;
  while ((n = SSL_read(ssl, b, sizeof b)) > 0) got.append(b, static_cast<size_t>(n));
  const int error = SSL_get_error(ssl, n);
  EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0) << got;
  EXPECT_EQ(got.substr(got.size() < 5 ? 0 : got.size() - 5), "small");
  EXPECT_EQ(error, SSL_ERROR_ZERO_RETURN) << "the session ended without its close_notify (SSL error " << error << ")";
  // It did not linger: the table held its own.
  EXPECT_TRUE(eventually([&] { return hostSocketsOf(port, "127.0.0.1", localPort(SSL_get_fd(ssl))) == 0; }))
      << "the connection lingers";
  EXPECT_EQ(Tessaro::lingeringSockets(), kTable);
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

// ------------------------------------------------- refused WebSockets

// A browser's WebSocket to path that the host refuses as it begins: the
// upgrade, 40 pings and, on "/ws", a frame a browser never sends (unmasked),
// in one write. On "/passthrough" with the host's programs all running, the
// host refuses the WebSocket a place.
std::string refusedWebSocket(const std::string& path, int pings = 40) {
  std::string bytes = "GET " + path +
                      " HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < pings; ++i) bytes += maskedFrame(0x89, std::string(125, 'p'));
  if (path == "/ws") bytes += std::string("\x82\x05plain", 7);
  return bytes;
}

// The code of the first close frame in what a WebSocket's client read after
// the answer to its upgrade (-1: none came); binary, when given, counts the
// bytes of the binary frames before it.
int closeCodeIn(const std::string& got, size_t* binary = nullptr) {
  size_t at = got.find("\r\n\r\n");
  if (at == std::string::npos || got.compare(0, 12, "HTTP/1.1 101") != 0) return -1;
  at += 4;
  while (at + 2 <= got.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(got.data() + at);
    const int op = h[0] & 0x0F;
    size_t length = h[1] & 0x7F, head = 2;
    if (length >= 126) {
      head = length == 126 ? 4 : 10;
      if (at + head > got.size()) return -1;
      length = 0;
      for (size_t i = 2; i < head; ++i) length = (length << 8) | h[i];
    }
    if (at + head + length > got.size()) return -1;
    if (op == 0x8) return length >= 2 ? (h[head] << 8) | h[head + 1] : 0;
    if (op == 0x2 && binary != nullptr) *binary += length;
    at += head + length;
  }
  return -1;
}

// A host with all its program places running: a program or relay of any
// other client is refused (1013 for a relay's WebSocket).
struct HostFull {
  HostFull() : place(ProgramLedger::get().take("127.99.0.1", 0, 1, nullptr)) {}
  std::shared_ptr<void> place;
};

// WebSockets the host refuses, for the browser's fault (1002) or for want of
// a place (1013), linger no longer than a refused request does: their
// browsers were not being served, and ten seconds each would let refusals
// hold the lingering table. Each socket lingers (the host's side shut, its
// descriptor held), each no longer than that bound after its refusal, or
// after its browser's last take when that came later (all that waited
// taken, by its kernel if not by it: it then holds the host's end),
// however late the host refuses the next; each browser still gets its
// close frame and an orderly end, read late as it is.
TEST_F(Connections, RefusedWebSocketsLingerNoLongerThanAnAnswer) {
  struct Case {
    const char* path;
    int code;
  };
  const Case cases[] = {{"/ws", 1002}, {"/passthrough", 1013}};
  constexpr size_t kAddresses = 32;
  using Clock = std::chrono::steady_clock;
  const auto check = [&](const Case& k, int n) {
    ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
    const uint16_t port = start("MaxConnectionsPerClient=0\nMaxPrograms=1");
    HostFull full;
    Clients clients(port);
    std::vector<int> fds;
    std::vector<std::string> peers;
    // When each browser's socket was first and last seen lingering (each
    // read dated at its end and at its start: within it), and when its
    // browser's socket was first seen to hold the host's end: all that
    // waited for it taken, by its kernel if not by it.
    std::vector<Clock::time_point> first(kAddresses), last(kAddresses), took(kAddresses);
    std::vector<bool> seen(kAddresses, false), ended(kAddresses, false);
    const auto sample = [&] {
      const auto before = Clock::now();
      const std::set<std::string> now = lingeringPeers(port);
      const auto t = Clock::now();
      for (size_t i = 0; i < peers.size(); ++i) {
        pollfd p{fds[i], POLLRDHUP, 0};
        if (!ended[i] && poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0) {
          took[i] = Clock::now();
          ended[i] = true;
        }
        if (now.count(peers[i]) == 0) continue;
        if (!seen[i]) first[i] = t;
        seen[i] = true;
        last[i] = before;
      }
      return now.size();
    };
    // Each address's browser has a small window and reads nothing yet: its
    // pongs and close frame wait in the host's socket.
    for (size_t i = 0; i < kAddresses; ++i) {
      fds.push_back(clients.connect(freshAddress(20 + n, i), 2048));
      ASSERT_GE(fds.back(), 0);
      peers.push_back(peerOf(fds.back()));
      ASSERT_TRUE(sendAll(fds.back(), refusedWebSocket(k.path)));
      sample();
    }
    // Until each lingered and none lingers (a safety net past any bound).
    const auto until =
        Clock::now() + std::chrono::milliseconds(Tessaro::kWsLingerMs) + std::chrono::seconds(kMarginSeconds);
    while (Clock::now() < until) {
      const size_t lingering = sample();
      if (lingering == 0 && std::find(seen.begin(), seen.end(), false) == seen.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A socket lingers from its refusal, or from its browser's last take
    // (all that waited) when that came later.
    const auto lingered = [&](size_t i) {
      return last[i] - (ended[i] ? std::max(first[i], took[i]) : first[i]);
    };
    std::string never;
    size_t longest = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!seen[i]) never += " " + std::to_string(i);
      if (seen[i] && lingered(i) > lingered(longest)) longest = i;
    }
    EXPECT_EQ(never, "") << "browsers whose sockets never lingered";
    const auto longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(lingered(longest));
    EXPECT_LE(longestMs.count(), (kPromisedLingerSeconds + kLateSeconds) * 1000)
        << "browser " << longest << "'s socket lingered longest after its refusal or its last take, in ms";
    for (size_t i = 0; i < fds.size(); ++i) {
      std::string ending;
      const std::string got = readToEnd(fds[i], &ending);
      EXPECT_EQ(closeCodeIn(got), k.code) << "browser " << i;
      EXPECT_EQ(ending, "end") << "browser " << i;
    }
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    check(k, n++);
    stop();
  }
}

// A client pipelining a file and a request the host ends on, then a small
// request every 50 ms while it reads slowly, stays whole while many
// addresses, each holding less than its share of the lingering table, open
// WebSockets the host refuses (1002) as fast as a flood. Refused so, they
// linger as refused requests do, and at a rate the table can hold they
// never fill it; where they lingered as long as a WebSocket the host chose
// to end, they filled it, and the client's socket, finding it full, was
// closed at once and its answer cut. Faster than the table turns over, they
// fill it even so, and a refusal's linger gives way to the client's. The
// tables are small, so that the flood fills them on any machine.
TEST_F(Connections, APipeliningClientStaysWholeBesideRefusedWebSocketsFromManyAddresses) {
  struct Case {
    size_t table;
    size_t addresses;  // each used once every addresses * everyMs: it holds its share at most
    int everyMs;
    bool fills;  // the refusals alone would fill the table
  };
  const Case cases[] = {
      {128, 200, 33, false},  // 30 a second, an address holding one socket at most
      {64, 400, 8, true},     // 125 a second, 250 places wanted; an address holding one at most
  };
  const auto check = [&](size_t kTable, size_t kAddresses, int kEveryMs, bool fills, int round) {
    struct Table {
      explicit Table(size_t n) { Tessaro::setLingerSocketsForTesting(n); }
      ~Table() { Tessaro::setLingerSocketsForTesting(0); }
    } table(kTable);
    ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
    const uint16_t port = start("MaxConnectionsPerClient=0");
    constexpr size_t kBig = 900 << 10;
    std::ofstream(dir_ / "web" / "small.txt") << "small";
    std::ofstream(dir_ / "web" / "big.bin", std::ios::binary) << std::string(kBig, 'b');

    std::atomic<bool> stopFlood{false};
    std::atomic<size_t> mostLingering{0};
    const std::string refused = refusedWebSocket("/ws");
    std::thread flood([&] {
      // Each browser held, never read, until both lingers would be over.
      std::deque<std::pair<std::chrono::steady_clock::time_point, int>> held;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      for (size_t i = 0; !stopFlood.load() && std::chrono::steady_clock::now() < until; ++i) {
        const auto now = std::chrono::steady_clock::now();
        while (!held.empty() && now - held.front().first > std::chrono::seconds(12)) {
          ::close(held.front().second);
          held.pop_front();
        }
        const int fd = connectFrom(freshAddress(30 + round, i % kAddresses).c_str(), port, 2048);
        if (fd >= 0) {
          sendAll(fd, refused);
          held.emplace_back(now, fd);
        }
        mostLingering = std::max(mostLingering.load(), Tessaro::lingeringSockets());
        std::this_thread::sleep_until(now + std::chrono::milliseconds(kEveryMs));
      }
      for (auto& h : held) ::close(h.second);
    });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& t;
      ~Join() {
        stop = true;
        t.join();
      }
    } join{stopFlood, flood};
    // Once the flood ran longer than a WebSocket's long linger, or filled the table.
    const auto floodRan = std::chrono::steady_clock::now() + std::chrono::milliseconds(Tessaro::kWsLingerMs + 2000);
    eventually([&] {
      return Tessaro::lingeringSockets() >= kTable || std::chrono::steady_clock::now() > floodRan;
    }, 60);

    // What the client leaves unread waits in the host's socket rather than in the client's.
    const int client = connectFrom("127.0.0.2", port, 64 << 10);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(sendAll(client, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n" + kCloser));
    std::string got;
    const std::string ending = pipelineSlowly(client, got, 10);
    ::close(client);
    SCOPED_TRACE("lingering sockets at most " + std::to_string(mostLingering.load()) + " of " + std::to_string(kTable));
    // Else the case shows nothing of a full table.
    if (fills) {
      EXPECT_EQ(mostLingering.load(), kTable) << "the refusals did not fill the table";
    }
    expectBothAnswersWhole(got, kBig, ending);
  };
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE("a table of " + std::to_string(k.table) + ", one refusal every " + std::to_string(k.everyMs) + " ms");
    check(k.table, k.addresses, k.everyMs, k.fills, round++);
    stop();
  }
}
// The lingering table holds no more than a quarter of the descriptor limit,
// whatever its bound: at a limit of 400, 100 sockets. The share that marks
// a client's excess follows that table but is never less than 8 sockets:
// an address holding three lingering sockets, the table's longest, keeps
// them when sockets of fresh addresses find the table full, and those are
// closed at once.
TEST_F(Connections, TheLingeringTableHoldsAQuarterOfTheDescriptorLimit) {
  constexpr rlim_t kLimit = 400;
  constexpr size_t kHeld = kLimit / 4;
  constexpr size_t kHolder = 3, kPast = 20;
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
  // Its bound the constant's; its sockets linger until their clients let go.
  LingerTable lingerTable(Tessaro::kLingerSockets);
  const uint16_t port = start("MaxConnectionsPerClient=0");
  std::ofstream(dir_ / "web" / "mid.bin", std::ios::binary) << std::string(8 << 10, 'm');
  LoweredDescriptorLimit limit(kLimit);
  ASSERT_TRUE(limit.lowered);
  Clients clients(port);
  std::vector<int> fds;
  std::vector<std::string> sources;
  for (size_t i = 0; i < kHeld + kPast; ++i) {
    sources.push_back(i < kHolder ? "127.17.0.1" : freshAddress(18, i));
    // A small receive buffer keeps the rest of each answer in the host's
    // socket: none can end without loss.
    fds.push_back(clients.connect(sources.back(), 2048));
    ASSERT_GE(fds.back(), 0) << "connection " << i;
  }
  ASSERT_TRUE(eventually([&] { return hostSocketsOf(port, nullptr) == clients.fds.size(); }));
  const std::string unreadCloser = "GET /mid.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  for (size_t i = 0; i < fds.size(); ++i) {
    ASSERT_TRUE(sendAll(fds[i], unreadCloser));
    // In order: the holder's first.
    if (i < kHeld) {
      ASSERT_TRUE(eventually([&] { return Tessaro::lingeringSockets() == i + 1; })) << i;
    }
  }
  for (size_t i = kHeld; i < fds.size(); ++i) {
    const auto held = [&] { return hostSocketsOf(port, sources[i].c_str(), localPort(fds[i])); };
    if (!eventually([&] { return held() == 0; }, 10)) {
      ADD_FAILURE() << "connection " << i << " lingers";
      break;  // the next would wait as long to tell the same
    }
  }
  EXPECT_EQ(Tessaro::lingeringSockets(), kHeld) << "at a descriptor limit of " << kLimit;
  EXPECT_EQ(hostSocketsOf(port, "127.17.0.1"), kHolder) << "the holder of three gave up a socket";
}

// An application server for one relay: it reads the browser's first
// message, writes bytes bytes and ends its side, then reads what still
// comes (a close with bytes unread would reset the relay's connection)
// until the relay ends the connection.
class EndingServer {
 public:
  explicit EndingServer(size_t bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, bytes] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Bounded: a relay that takes nothing fails the test, never hangs it.
      const timeval wait{30, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      char b[64];
      if (recv(c, b, sizeof b, 0) > 0 && sendAll(c, std::string(bytes, 's'))) {
        shutdown(c, SHUT_WR);
        while (recv(c, b, sizeof b, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  ~EndingServer() {
    shutdown(fd_, SHUT_RDWR);  // an accept still waiting returns
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port_ = 0;
  std::thread thread_;
};

// At a descriptor limit of 1,024 the lingering table holds 256 sockets, and
// the share that marks a client's excess follows it, down to its floor of 8:
// 8 addresses holding 32 lingering sockets each, their answers unread, do
// not hold it against other clients. Coming to the full table, a client
// pipelining a file and a request the host ends on and a relay's browser
// whose server writes 900 KiB and ends (each reading 16 KiB every 20 ms and
// sending a small request or message every 50 ms, which a socket closed
// early answers with a reset) each take the place of a socket of an address
// holding more than its share, and get every byte and an orderly end; the
// addresses' sockets that come meanwhile are closed at once. With the share
// of the full bound (64 of 4,096), theirs were closed at once and their
// answers cut. The sockets linger until their clients let go: no step races
// a socket's time.
TEST_F(Connections, EightAddressesDoNotHoldTheTableALowDescriptorLimitLeaves) {
  constexpr rlim_t kLimit = 1024;
  constexpr size_t kTable = kLimit / 4, kAddresses = 8, kLate = 2;  // kLate: each address's sockets coming late
  constexpr size_t kBig = 900 << 10;
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
  LingerTable lingerTable(Tessaro::kLingerSockets);
  EndingServer server(kBig);
  ASSERT_NE(server.port(), 0);
  const uint16_t port = start("MaxConnectionsPerClient=0", server.port());
  std::ofstream(dir_ / "web" / "small.txt") << "small";
  std::ofstream(dir_ / "web" / "mid.bin", std::ios::binary) << std::string(8 << 10, 'm');
  std::ofstream(dir_ / "web" / "big.bin", std::ios::binary) << std::string(kBig, 'b');
  LoweredDescriptorLimit limit(kLimit);
  ASSERT_TRUE(limit.lowered);
  const auto address = [](size_t i) { return "127.21.0." + std::to_string(i % kAddresses + 1); };
  Clients clients(port);
  // A small receive buffer keeps the rest of each answer in the host's
  // socket: none can end without loss.
  std::vector<int> table, late;
  for (size_t i = 0; i < kTable; ++i) {
    table.push_back(clients.connect(address(i), 2048));
    ASSERT_GE(table.back(), 0) << "connection " << i;
  }
  for (size_t i = 0; i < kAddresses * kLate; ++i) {
    late.push_back(clients.connect(address(i), 2048));
    ASSERT_GE(late.back(), 0) << "late connection " << i;
  }
  // What the two leave unread waits in the host's sockets rather than in theirs.
  const int client = clients.connect("127.0.0.2", 64 << 10);
  const int browser = clients.connect("127.0.0.3", 64 << 10);
  ASSERT_GE(client, 0);
  ASSERT_GE(browser, 0);
  ASSERT_TRUE(eventually([&] { return hostSocketsOf(port, nullptr) == clients.fds.size(); }));
  const std::string unreadCloser = "GET /mid.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  for (int fd : table) ASSERT_TRUE(sendAll(fd, unreadCloser));
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == kTable; })) << Tessaro::lingeringSockets();

  std::string seen;  // what the browser read
  ASSERT_TRUE(sendAll(browser, "GET /passthrough HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
                               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(eventually([&] {
    char b[4096];
    const ssize_t n = recv(browser, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) seen.append(b, static_cast<size_t>(n));
    return n == 0 || seen.find("\r\n\r\n") != std::string::npos;
  }));
  ASSERT_EQ(seen.compare(0, 12, "HTTP/1.1 101"), 0) << seen;
  ASSERT_TRUE(sendAll(browser, maskedFrame(0x82, "x")));
  ASSERT_TRUE(sendAll(client, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n" + kCloser));

  const std::string small = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string message = maskedFrame(0x82, "more");
  std::string got, ending, browserEnding;
  const auto readSome = [](int fd, std::string& into, std::string& end) {
    char b[16384];
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) into.append(b, static_cast<size_t>(n));
    if (n == 0) end = "end";
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) end = std::strerror(errno);
  };
  // The host's side of the connection from source on fd's port shut, its
  // descriptor held.
  const auto lingers = [&](const char* source, int fd) {
    return hostSocketsOf(port, source, localPort(fd), "04") + hostSocketsOf(port, source, localPort(fd), "05") == 1;
  };
  const auto sendSome = [](int fd, const std::string& bytes, std::string& end) {
    if (end.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK)
      end = std::string("send: ") + std::strerror(errno);
  };
  bool lateSent = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int step = 0; (ending.empty() || browserEnding.empty()) && std::chrono::steady_clock::now() < until;
       ++step) {
    if (step % 5 == 0) {
      sendSome(client, small, ending);
      sendSome(browser, message, browserEnding);
    }
    if (step % 2 == 0) {
      if (ending.empty()) readSome(client, got, ending);
      if (browserEnding.empty()) readSome(browser, seen, browserEnding);
    }
    // The addresses send more once both linger: none takes their places.
    if (!lateSent && step % 5 == 0 && lingers("127.0.0.2", client) && lingers("127.0.0.3", browser)) {
      for (int fd : late) ASSERT_TRUE(sendAll(fd, unreadCloser));
      lateSent = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    SCOPED_TRACE("the pipelining client");
    expectBothAnswersWhole(got, kBig, ending.empty() ? "silence" : ending);
  }
  size_t binary = 0;
  EXPECT_EQ(closeCodeIn(seen, &binary), 1000) << "the browser got " << binary << " of " << kBig << " bytes - "
                                              << (browserEnding.empty() ? "silence" : browserEnding);
  EXPECT_EQ(binary, kBig);
  EXPECT_EQ(browserEnding, "end");
  ASSERT_TRUE(lateSent) << "the two never lingered side by side";
  for (size_t i = 0; i < late.size(); ++i) {
    if (!eventually([&] { return hostSocketsOf(port, address(i).c_str(), localPort(late[i])) == 0; }, 10)) {
      ADD_FAILURE() << "late connection " << i << " lingers";
      break;  // the next would wait as long to tell the same
    }
  }
  EXPECT_TRUE(lingers("127.0.0.2", client)) << "the client's socket gave its place";
  EXPECT_TRUE(lingers("127.0.0.3", browser)) << "the browser's socket gave its place";
  EXPECT_EQ(Tessaro::lingeringSockets(), kTable);
}

// Whether the host reset the connection of the client socket fd: a
// record the kernel keeps, however late it is read.
bool resetByHost(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
}

// How the connection of the client socket fd stands, from its kernel's
// record (nothing read): "open", "the host's orderly end" (its FIN came),
// "reset", "timed out", with the bytes that wait unread.
std::string connectionEnd(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::string("unknown: ") + std::strerror(errno);
  std::string end;
  if (info.tcpi_state == TCP_ESTABLISHED) {
    end = "open";
  } else if (info.tcpi_state == TCP_CLOSE_WAIT) {
    end = "the host's orderly end";
  } else if (info.tcpi_state == TCP_CLOSE) {
    int e = 0;
    socklen_t size = sizeof e;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &size);
    end = e == ETIMEDOUT ? "timed out" : "reset";
  } else {
    end = "state " + std::to_string(info.tcpi_state);
  }
  int unread = 0;
  if (ioctl(fd, SIOCINQ, &unread) == 0) end += ", " + std::to_string(unread) + " bytes unread";
  return end;
}

// WebSockets the idle rule ended, their pongs unread in 2 KiB windows,
// fill the lingering table of a descriptor limit of 1,024 from 40
// addresses, each holding less than its share. A client pipelining a file
// and a request the host ends on, coming to the full table, takes the
// place of one of them and gets both answers whole: an idle-ended socket
// gives way first to a client being served, as a refused one does, and
// those that come past the table's size take the places of the longest
// lingering of them. Each one that gave way ends in order, never reset:
// what it has not taken is left to the system. The sockets linger until
// the test lets go: no step races a socket's time.
TEST_F(Connections, IdleEndedWebSocketsGiveWayToAClientBeingServed) {
  constexpr rlim_t kLimit = 1024;
  constexpr size_t kTable = kLimit / 4, kAddresses = 40, kPast = 24, kBig = 900 << 10;
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
  LingerTable lingerTable(Tessaro::kLingerSockets);
  const uint16_t port = start("MaxConnectionsPerClient=0\nIdleTimeout=2");
  std::ofstream(dir_ / "web" / "small.txt") << "small";
  std::ofstream(dir_ / "web" / "big.bin", std::ios::binary) << std::string(kBig, 'b');
  LoweredDescriptorLimit limit(kLimit);
  ASSERT_TRUE(limit.lowered);
  std::string pinging = "GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < 40; ++i) pinging += maskedFrame(0x89, std::string(125, 'p'));
  Clients clients(port);
  std::vector<int> sockets;
  for (size_t i = 0; i < kTable + kPast; ++i) {
    sockets.push_back(clients.connect("127.41.0." + std::to_string(i % kAddresses + 1), 2048));
    ASSERT_GE(sockets.back(), 0) << "WebSocket " << i;
    ASSERT_TRUE(sendAll(sockets.back(), pinging));
  }
  // All ended: the table full, those past it let go by the host.
  ASSERT_TRUE(eventually([&] {
    return Tessaro::lingeringSockets() == kTable && hostSocketsOf(port, nullptr) == kTable;
  }, 30)) << Tessaro::lingeringSockets() << " lingering, " << hostSocketsOf(port, nullptr) << " held";
  // Those reset by now, as the table filled: the record each tells.
  std::vector<bool> resetAsTheTableFilled(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) resetAsTheTableFilled[i] = resetByHost(sockets[i]);

  const int client = clients.connect("127.0.0.2", 64 << 10);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(sendAll(client, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n" + kCloser));
  std::string got;
  expectBothAnswersWhole(got, kBig, pipelineSlowly(client, got, 20));
  const std::set<std::string> lingering = lingeringPeers(port);
  size_t reset = 0;
  std::string which;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (!resetByHost(sockets[i])) continue;
    ++reset;
    which += "\n  WebSocket " + std::to_string(i) + " (127.41.0." + std::to_string(i % kAddresses + 1) + ", " +
             (i < kTable ? "within" : "past") + " the table's size): " + connectionEnd(sockets[i]) + ", " +
             (resetAsTheTableFilled[i] ? "reset as the table filled" : "reset while the client was served") +
             (lingering.count(peerOf(sockets[i])) != 0 ? ", the host's socket still lingering" : "");
  }
  EXPECT_EQ(reset, 0u) << "WebSockets reset of " << sockets.size() << ":" << which;
  EXPECT_EQ(Tessaro::lingeringSockets(), kTable);
}

// A full table ends the longest lingering of the sockets that give way
// first, not the newest: three refused WebSockets (1002) from addresses of
// their own, their pongs unread in small windows, come to a table of three
// one after the other and linger; each client then coming with an answer
// it has not read yet lingers in the place of the one of them that has
// lingered longest. The table's long linger leaves nothing to timing.
TEST_F(Connections, AFullTableEndsTheLongestLingeringRefusalFirst) {
  constexpr size_t kTable = 3;
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
  LingerTable lingerTable(kTable);
  const uint16_t port = start("MaxConnectionsPerClient=0");
  std::ofstream(dir_ / "web" / "mid.bin", std::ios::binary) << std::string(64 << 10, 'm');
  Clients clients(port);
  std::vector<std::string> sources;
  std::vector<int> refused;
  for (size_t i = 0; i < kTable; ++i) {
    sources.push_back("127.43.0." + std::to_string(i + 1));
    refused.push_back(clients.connect(sources.back(), 2048));
    ASSERT_GE(refused.back(), 0);
    ASSERT_TRUE(sendAll(refused.back(), refusedWebSocket("/ws")));
    ASSERT_TRUE(eventually([&] { return Tessaro::lingeringSockets() == i + 1; }, 30)) << "refusal " << i;
  }
  const auto holds = [&](size_t i) { return hostSocketsOf(port, sources[i].c_str(), localPort(refused[i])); };
  for (size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    const int client = clients.connect(("127.44.0." + std::to_string(c + 1)).c_str(), 2048);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(sendAll(client, "GET /mid.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(eventually([&] { return lingeringPeers(port).count(peerOf(client)) == 1; }, 10))
        << "the client's answer does not linger";
    EXPECT_EQ(holds(c), 0u) << "the longest lingering refusal still lingers";
    for (size_t i = c + 1; i < kTable; ++i) EXPECT_EQ(holds(i), 1u) << "refusal " << i << " gave way";
  }
  EXPECT_EQ(Tessaro::lingeringSockets(), kTable);
}

// A refused WebSocket's browser (1002), some 64 KiB of pongs and the close
// waiting for it in the host's socket, reads 21 KB as fast as it comes from
// 0.3 s after its write, then nothing but a byte now and then. Its socket lingers from the host's refusal (the
// lingering table taking it) while its browser takes, and is let go once
// the browser has taken nothing for a linger: no sooner than a linger after
// its reads began, and no later than a linger after the later of the
// refusal and its last read, with a look of the table's for each (a take
// is dated, and an end comes, at a look) and the lateness a loaded machine
// gives a look. The refusal and the end are dated by the table's count,
// sampled, each between the sample before it and the one after, so a
// sampler held up only widens the spans; the kernel's record that no
// descriptor of the host's holds its socket tells that the host let go (the
// reset its next byte would bring may not come: closed with the browser's
// window shut, the host's socket may leave its bytes unacknowledged).
TEST_F(Connections, ARefusedBrowserThatTookOnceIsLetGoALingerAfterThatTake) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kTake = 21000;
  // How late a look of the lingering thread may come on a loaded machine
  // (busy loops on its cores, a sanitizer).
  constexpr int kLateLookMs = 1000;
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
  const uint16_t port = start("MaxConnectionsPerClient=0");
  struct Span {
    Clock::time_point from, to;
  };
  // When the table first held a socket (refusal) and then none (end); the
  // spans are read once the thread is stopped.
  struct Sampler {
    Span refusal, end;
    std::atomic<bool> sampling{true}, ended{false};
    std::thread thread{[this] {
      auto last = Clock::now();  // before the sample before
      bool held = false;
      while (sampling.load() && !ended.load()) {
        const auto before = Clock::now();
        const size_t n = Tessaro::lingeringSockets();
        const auto after = Clock::now();
        if (!held && n > 0) refusal = {last, after};
        if (held && n == 0) {
          end = {last, after};
          ended = true;
        }
        held = n > 0;
        last = before;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }};
    ~Sampler() { stop(); }
    void stop() {
      sampling = false;
      if (thread.joinable()) thread.join();
    }
  } table;
  const int fd = connectFrom("127.0.0.1", port, 2048);
  ASSERT_GE(fd, 0);
  const auto sent = Clock::now();
  ASSERT_TRUE(sendAll(fd, refusedWebSocket("/ws", 520)));
  std::this_thread::sleep_until(sent + std::chrono::milliseconds(300));
  const auto reads = Clock::now();
  auto lastRead = reads;  // after it
  size_t got = 0;
  // Its reads go on until it has taken what it takes, however long a loaded
  // machine keeps it from its turns (a safety net only): its spans count
  // from its last read.
  while (got < kTake && Clock::now() - reads < std::chrono::seconds(10)) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 20);
    char b[kTake];
    const ssize_t n = recv(fd, b, kTake - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      lastRead = Clock::now();
    }
  }
  ASSERT_EQ(got, kTake) << "the host's socket held too little for the browser";
  // It sends on (what it sends does not hold a refused browser's socket)
  // until no descriptor of the host's holds its socket.
  const std::string peer = peerOf(fd);
  const auto held = [&] {
    bool holds = false;
    eachSocketOn(port, [&](const std::string& p, const std::string&, unsigned long inode) {
      holds = holds || (p == peer && inode != 0);
    });
    return holds;
  };
  bool letGo = false;
  while (!letGo && Clock::now() - sent < std::chrono::seconds(20)) {
    // A byte of no frame: the host reads and drops what comes while it lingers.
    (void)!::send(fd, "z", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    letGo = !held();
  }
  ::close(fd);
  ASSERT_TRUE(letGo) << "the host still holds its socket";
  ASSERT_TRUE(eventually([&] { return table.ended.load(); }, 10)) << "the table still holds it";
  table.stop();
  ASSERT_NE(table.refusal.to, Clock::time_point{}) << "the socket never lingered";
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(ms(table.end.from - std::max(table.refusal.to, lastRead)),
            Tessaro::kLingerMs + 2 * Tessaro::kLingerLookMs + kLateLookMs)
      << "ms from the later of its refusal and its take to its end";
  EXPECT_GE(ms(table.end.to - reads), Tessaro::kLingerMs - 100) << "ms from its take to its end";
}

// A WebSocket the idle rule ends while the host has more queued for its
// browser than its socket took: the browser reads nothing until its socket
// lingers, then reads on steadily (what came, every 100 ms, from a small
// window). Its socket lingers as an answer's does and ends in order: every
// byte the socket held, in order, then the end of the stream, where a reset
// would drop what the browser had not read yet. Its linger lasts seconds: a
// wait for it that looks every 10 ms cannot miss it.
TEST_F(Connections, AnIdleEndedBrowserStillTakingGetsAllTheSocketHeldThenItsEnd) {
  constexpr int kPings = 4000;
  const uint16_t port = start("MaxConnectionsPerClient=0\nIdleTimeout=2");
  const int fd = connectFrom("127.0.0.1", port, 4096);
  ASSERT_GE(fd, 0);
  std::string pings = "GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < kPings; ++i) pings += maskedFrame(0x89, std::string(125, 'p'));
  using Clock = std::chrono::steady_clock;
  const auto begun = Clock::now();
  const auto ms = [&](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - begun).count(); };
  // When its pings were all out, or its sending failed (ms from its start).
  std::atomic<int64_t> pingsEndedMs{-1};
  std::atomic<bool> pingsWent{false};
  std::thread sender([&] {
    pingsWent = sendAll(fd, pings);
    pingsEndedMs = ms(Clock::now());
  });
  const bool lingered = eventually([] { return Tessaro::lingeringSockets() > 0; }, 30);
  const int64_t lingeredMs = ms(Clock::now());
  // What its system had taken as its socket came to linger: its window's
  // worth at most, as it read nothing before.
  const uint64_t receivedAsItLingered = support::bytesReceived(fd);
  std::string got, ending;
  int64_t endedMs = -1;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (lingered && ending.empty() && Clock::now() < until) {
    char b[65536];
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) got.append(b, static_cast<size_t>(n));
    if (n == 0) ending = "end";
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ending = std::strerror(errno);
    if (!ending.empty()) endedMs = ms(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  ASSERT_TRUE(lingered) << "the idle end left nothing queued";
  // A reset that came after the browser still sent while its socket
  // lingered is the host's close meeting those bytes.
  EXPECT_EQ(ending, "end") << "after " << got.size() << " bytes, "
                           << (ending.empty() ? "no end in 60 s" : ending + " at " + std::to_string(endedMs) + " ms")
                           << "; its socket lingered by " << lingeredMs << " ms; its pings "
                           << (pingsWent ? "all went by " : "stopped going at ") << pingsEndedMs << " ms";
  const size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 101"), 0);
  std::string pongs;
  for (int i = 0; i < kPings; ++i) pongs += std::string("\x8A\x7D", 2) + std::string(125, 'p');
  EXPECT_EQ(got.compare(head + 4, std::string::npos, pongs, 0, got.size() - head - 4), 0)
      << "the pongs came out of order";
  // Else the case shows nothing: the host's socket served it after its idle
  // end, more than its system had taken by then. (How much the socket held
  // is the system's to size: some 45 KiB to some 600 KiB.)
  EXPECT_GT(got.size(), receivedAsItLingered) << "bytes, all it had received as its socket lingered";
}

// Browsers whose WebSockets the idle rule ends with pongs still queued for
// them, each having sent its pings at once and then nothing: one reading
// slowly through a small window gets every pong in order and an orderly
// end, however seldom its window opens; one reading nothing is never reset:
// the host lets its socket go after an answer's linger and leaves it to the
// system with what waits for it. The rows run side by side on one host,
// each from an address of its own.
TEST_F(Connections, AnIdleEndedSlowReaderGetsEveryPongAndOneReadingNothingIsLeftToTheSystem) {
  using Clock = std::chrono::steady_clock;
  struct Row {
    const char* name;
    int pings;
    int window;
    size_t readEvery500Ms;  // 0: reads nothing
  };
  // What each row's browser saw.
  struct Seen {
    std::string got, ending;
    size_t received = 0;  // read or held unread, as its end came
    Clock::time_point lingering{}, ended{};
    bool leftInKernel = false;
  };
  const std::vector<Row> rows = {
      {"2 KiB every 0.5 s through 4 KiB", 500, 4096, 2048},
      {"1 KiB a second through 4 KiB", 150, 4096, 512},
      {"nothing read", 500, 4096, 0},
  };
  std::vector<Seen> seen(rows.size());
  const uint16_t port = start("MaxConnectionsPerClient=0\nIdleTimeout=2");
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::vector<std::thread> readers;
  for (size_t r = 0; r < rows.size(); ++r) {
    readers.emplace_back([&, r] {
      const Row& row = rows[r];
      Seen& saw = seen[r];
      const std::string source = "127.43.0." + std::to_string(r + 1);
      const int fd = connectFrom(source.c_str(), port, row.window);
      if (fd < 0) return;
      std::string pings = upgrade;
      for (int i = 0; i < row.pings; ++i) pings += maskedFrame(0x89, std::string(125, 'p'));
      sendAll(fd, pings);
      const std::string peer = peerOf(fd);
      const auto held = [&] {
        bool holds = false;
        eachSocketOn(port, [&](const std::string& p, const std::string&, unsigned long inode) {
          holds = holds || (p == peer && inode != 0);
        });
        return holds;
      };
      const auto until = Clock::now() + std::chrono::seconds(180);
      while (saw.ending.empty() && Clock::now() < until) {
        int unread = 0;
        if (ioctl(fd, SIOCINQ, &unread) == 0) saw.received = saw.got.size() + static_cast<size_t>(unread);
        if (saw.lingering == Clock::time_point{} && lingeringPeers(port).count(peer) != 0) saw.lingering = Clock::now();
        if (row.readEvery500Ms == 0) {
          if (resetByHost(fd)) saw.ending = "reset";
          else if (saw.lingering != Clock::time_point{} && !held()) saw.ending = "let go";
        } else {
          std::vector<char> b(row.readEvery500Ms);
          const ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
          if (n > 0) saw.got.append(b.data(), static_cast<size_t>(n));
          if (n == 0) saw.ending = "end";
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) saw.ending = std::strerror(errno);
        }
        if (!saw.ending.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(row.readEvery500Ms == 0 ? 50 : 500));
      }
      saw.ended = Clock::now();
      if (row.readEvery500Ms == 0)
        eachSocketOn(port, [&](const std::string& p, const std::string&, unsigned long) {
          if (p == peer) saw.leftInKernel = true;
        });
      ::close(fd);
    });
  }
  for (auto& t : readers) t.join();
  std::string pong = std::string("\x8A\x7D", 2) + std::string(125, 'p');
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const Seen& saw = seen[r];
    SCOPED_TRACE(row.name);
    ASSERT_NE(saw.lingering, Clock::time_point{}) << "its socket never lingered: nothing was left queued";
    if (row.readEvery500Ms == 0) {
      ASSERT_EQ(saw.ending, "let go") << "the host still holds its socket";
      EXPECT_TRUE(saw.leftInKernel) << "the system does not hold its socket";
      // A WebSocket's linger at most (its browser may still take in steps
      // and answer), with seconds to spare for a loaded machine: no clock of
      // its taking holds it longer.
      const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(saw.ended - saw.lingering).count();
      EXPECT_LT(heldMs, Tessaro::kWsLingerMs + 8000) << "ms its socket lingered, having taken " << saw.received << " bytes";
      continue;
    }
    size_t pongs = 0;
    const size_t head = saw.got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    for (size_t at = head + 4; saw.got.compare(at, pong.size(), pong) == 0; at += pong.size()) ++pongs;
    EXPECT_EQ(saw.ending, "end") << pongs << " of " << row.pings << " pongs";
    EXPECT_EQ(pongs, static_cast<size_t>(row.pings)) << "pongs whole, in order";
    EXPECT_EQ(saw.got.size(), head + 4 + row.pings * pong.size()) << "bytes after the pongs";
  }
}

// A browser reading slowly (2 KiB every 0.5 s through 4 KiB) whose WebSocket
// the idle rule ended holds the only place of the lingering table when a
// client pipelining a file and a request the host ends on comes: the
// browser's socket gives way, and, still taking, keeps its orderly end, the
// system sending it the rest: every pong, in order, then the end.
TEST_F(Connections, AnIdleEndedSlowReaderThatGivesWayKeepsItsOrderlyEnd) {
  // The client's socket lingers until its client lets go: reading slowly on
  // a loaded machine, it races no time of its socket's.
  LingerTable onePlace(1);
  constexpr size_t kBig = 900 << 10;
  constexpr int kPings = 600;
  const uint16_t port = start("MaxConnectionsPerClient=0\nIdleTimeout=2");
  std::ofstream(dir_ / "web" / "small.txt") << "small";
  std::ofstream(dir_ / "web" / "big.bin", std::ios::binary) << std::string(kBig, 'b');
  const int browser = connectFrom("127.44.0.1", port, 4096);
  ASSERT_GE(browser, 0);
  std::string pings = "GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < kPings; ++i) pings += maskedFrame(0x89, std::string(125, 'p'));
  ASSERT_TRUE(sendAll(browser, pings));
  const std::string peer = peerOf(browser);
  std::atomic<size_t> size{0};
  std::string got, ending;
  std::thread reader([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ending.empty() && std::chrono::steady_clock::now() < until) {
      char b[2048];
      const ssize_t n = recv(browser, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) got.append(b, static_cast<size_t>(n));
      size = got.size();
      if (n == 0) ending = "end";
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ending = std::strerror(errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  const auto held = [&] {
    bool lingering = false;
    eachSocketOn(port, [&](const std::string& p, const std::string&, unsigned long inode) {
      if (p == peer && inode != 0) lingering = true;
    });
    return lingering;
  };
  const bool lingered = eventually([&] { return lingeringPeers(port).count(peer) != 0; }, 30);
  const size_t atLinger = size;
  const bool took = lingered && eventually([&] { return size > atLinger + 4096; }, 30);

  Clients clients(port);
  const int client = clients.connect("127.0.0.2", 64 << 10);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(sendAll(client, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n" + kCloser));
  std::string answers;
  expectBothAnswersWhole(answers, kBig, pipelineSlowly(client, answers, 20));
  const bool gaveWay = !held();
  const size_t atGivingWay = size;
  reader.join();
  ::close(browser);
  ASSERT_TRUE(lingered) << "the idle end left nothing queued";
  ASSERT_TRUE(took) << "the browser took nothing while its socket lingered";
  EXPECT_TRUE(gaveWay) << "its socket kept the table's place";
  EXPECT_EQ(ending, "end") << "after " << got.size() << " bytes, " << atGivingWay << " as it gave way";
  const size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  std::string pongs;
  for (int i = 0; i < kPings; ++i) pongs += std::string("\x8A\x7D", 2) + std::string(125, 'p');
  EXPECT_TRUE(got.compare(head + 4, std::string::npos, pongs) == 0)
      << got.size() - head - 4 << " bytes of pongs of " << pongs.size();
}

// Neither a crowd nor a pause costs an honest reader a byte. Each row plays
// one browser whose WebSocket the idle rule ends with pongs still queued for
// it (it sends its pings at once, then nothing, and reads at its pace),
// beside browsers that read nothing once their systems took what their
// buffers hold (from addresses of their own) and, in some rows, a client
// whose closing answer needs a place in the lingering table:
// - the table full of those when the reader's idle end comes: the reader
//   takes the place of one of them;
// - the reader lingering first, then those filling the table, then the
//   client pipelining a file: one of them gives its place;
// - the reader pausing across its idle end, for 20 s;
// - the table full of browsers that took 64 KiB buffers' worth and stopped,
//   the reader taking a place, and a client whose closing answer needs one
//   the moment the reader's socket lingers;
// - the same crowd, and the reader pausing across its idle end while the
//   pipelining client comes.
// Nothing is reset, whoever gives way, and the reader gets every pong the
// host wrote, then its orderly end. Each row states what it expects from
// what its own clients did, as recorded: the table full as the reader came,
// the reader lingering as the others came, its idle end inside its pause.
enum class Closer { none, pipelining, quick };

struct PressureRow {
  const char* id;  // the row's name among the tests
  const char* name;
  int window;          // the reader's receive buffer
  size_t bytesEach;    // it reads so many
  int everyMs;         // every so often
  int pings;           // sent at once
  size_t table;        // the lingering table's places (0: as it is)
  int crowdWindow;     // the receive buffers of the browsers reading nothing
  int crowdPings;      // and their pings, sent at once
  size_t crowdBefore;  // browsers reading nothing that fill the table before the reader's idle end
  size_t crowdAfter;   // and after it, once the reader lingers
  Closer closer;       // then a client whose closing answer needs a place
  int pauseFromMs, pauseToMs;  // no reads between, from its pings on
};

void PrintTo(const PressureRow& row, std::ostream* os) { *os << row.name; }

class Pressure : public Connections, public ::testing::WithParamInterface<PressureRow> {};

// What a reader's client did and saw.
struct ReaderSeen {
  std::string got, ending;
  uint64_t receivedAsItLingered = 0;  // by its kernel, read or not
  std::chrono::steady_clock::time_point pinged{}, lingering{}, ended{};
  std::vector<std::chrono::steady_clock::time_point> reads;  // those that got bytes
};

TEST_P(Pressure, AnIdleEndedReaderIsEndedByNeitherACrowdNorAPause) {
  using Clock = std::chrono::steady_clock;
  const PressureRow& row = GetParam();
  SCOPED_TRACE(row.name);
  constexpr size_t kBig = 900 << 10;
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 0; }));
  std::unique_ptr<LingerTable> table;
  if (row.table != 0) table = std::make_unique<LingerTable>(row.table);
  const uint16_t port = start("MaxConnectionsPerClient=0\nIdleTimeout=2");
  std::ofstream(dir_ / "web" / "small.txt") << "small";
  std::ofstream(dir_ / "web" / "big.bin", std::ios::binary) << std::string(kBig, 'b');
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string crowdPings = upgrade;
  for (int i = 0; i < row.crowdPings; ++i) crowdPings += maskedFrame(0x89, std::string(125, 'p'));
  Clients clients(port);
  std::vector<int> crowd;
  std::set<std::string> crowdPeers;
  // Browsers that read nothing, until all of them linger.
  const auto crowdCome = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const int fd = clients.connect("127.45.0." + std::to_string(crowd.size() + 1), row.crowdWindow);
      if (fd < 0 || !sendAll(fd, crowdPings)) return false;
      crowd.push_back(fd);
      crowdPeers.insert(peerOf(fd));
    }
    return eventually([&] {
      const auto lingering = lingeringPeers(port);
      return std::all_of(crowdPeers.begin(), crowdPeers.end(), [&](const std::string& p) { return lingering.count(p); });
    }, 30);
  };
  ASSERT_TRUE(crowdCome(row.crowdBefore)) << "the browsers reading nothing do not linger";
  ASSERT_EQ(Tessaro::lingeringSockets(), row.crowdBefore) << "the table is not theirs";

  const int reader = clients.connect("127.46.0.1", row.window);
  ASSERT_GE(reader, 0);
  const std::string readerPeer = peerOf(reader);
  std::string pings = upgrade;
  for (int i = 0; i < row.pings; ++i) pings += maskedFrame(0x89, std::string(125, 'p'));
  ReaderSeen saw;
  std::atomic<bool> lingered{false}, stop{false};
  saw.pinged = Clock::now();
  std::thread reading([&] {
    if (!sendAll(reader, pings)) return;
    const auto at = [&](int ms) { return saw.pinged + std::chrono::milliseconds(ms); };
    const int limitMs = static_cast<int>(row.pings * 127 * static_cast<size_t>(row.everyMs) / row.bytesEach) +
                        (row.pauseToMs - row.pauseFromMs) + 60000;
    auto nextRead = saw.pinged;
    std::vector<char> b(row.bytesEach);
    while (saw.ending.empty() && !stop.load() && Clock::now() < at(limitMs)) {
      const auto now = Clock::now();
      if (!lingered.load() && lingeringPeers(port).count(readerPeer) != 0) {
        saw.lingering = now;
        saw.receivedAsItLingered = support::bytesReceived(reader);
        lingered = true;
      }
      const bool pausing = now >= at(row.pauseFromMs) && now < at(row.pauseToMs);
      if (now >= nextRead && !pausing) {
        nextRead += std::chrono::milliseconds(row.everyMs);
        const ssize_t n = recv(reader, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) {
          saw.got.append(b.data(), static_cast<size_t>(n));
          saw.reads.push_back(now);
        }
        if (n == 0) saw.ending = "end";
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) saw.ending = std::strerror(errno);
        if (!saw.ending.empty()) saw.ended = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // A failed step leaves the reader's thread at once.
  struct Joined {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Joined() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joined{reading, stop};
  std::string answers, answersEnding;
  // How many of them lingered 100 ms before the reader's socket did (its
  // coming may take the place of one of them).
  size_t crowdLingeringAsReaderCame = 0;
  if (row.crowdBefore != 0) {
    std::deque<std::pair<Clock::time_point, size_t>> samples;
    for (;;) {
      const auto now = Clock::now();
      const auto lingering = lingeringPeers(port);
      if (lingering.count(readerPeer) != 0 || now - saw.pinged > std::chrono::seconds(30)) break;
      size_t n = 0;
      for (const auto& p : crowdPeers) n += lingering.count(p);
      samples.emplace_back(now, n);
      while (samples.size() > 1 && now - samples[1].first >= std::chrono::milliseconds(100)) samples.pop_front();
      if (now - samples.front().first >= std::chrono::milliseconds(100)) crowdLingeringAsReaderCame = samples.front().second;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (row.crowdAfter != 0) {
    ASSERT_TRUE(eventually([&] { return lingered.load(); }, 30)) << "the reader's socket never lingered";
    ASSERT_TRUE(crowdCome(row.crowdAfter)) << "the browsers reading nothing do not linger";
    ASSERT_EQ(Tessaro::lingeringSockets(), row.table) << "the table is not full";
    ASSERT_EQ(lingeringPeers(port).count(readerPeer), 1u) << "the reader gave way to a crowd that reads nothing";
  }
  // Whether the reader's socket lingered as the client came, and when.
  bool readerLingeringAsCloserCame = false;
  int64_t closerCameMs = 0;
  if (row.closer != Closer::none) {
    ASSERT_TRUE(eventually([&] { return lingeringPeers(port).count(readerPeer) != 0; }, 30))
        << "the reader's socket never lingered";
    const int client = clients.connect("127.47.0.1", 64 << 10);
    ASSERT_GE(client, 0);
    readerLingeringAsCloserCame = lingeringPeers(port).count(readerPeer) != 0;
    closerCameMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - saw.pinged).count();
    if (row.closer == Closer::quick) {
      ASSERT_TRUE(sendAll(client, kCloser));
      answersEnding = pipelineSlowly(client, answers, 10);
    } else {
      ASSERT_TRUE(sendAll(client, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n" + kCloser));
      answersEnding = pipelineSlowly(client, answers, 20);
    }
  }
  if (reading.joinable()) reading.join();

  size_t crowdReset = 0;
  std::string crowdEnds;
  for (size_t i = 0; i < crowd.size(); ++i) {
    crowdReset += resetByHost(crowd[i]) ? 1 : 0;
    crowdEnds += "\n  browser " + std::to_string(i) + ": " + connectionEnd(crowd[i]);
  }
  EXPECT_EQ(crowdReset, 0u) << "browsers reading nothing reset:" << crowdEnds;
  ASSERT_NE(saw.lingering, Clock::time_point{}) << "the reader's socket never lingered: nothing was left queued";
  if (row.crowdBefore != 0) {
    EXPECT_EQ(crowdLingeringAsReaderCame, row.crowdBefore) << "the table was not full as the reader came";
  }
  if (row.closer != Closer::none) {
    EXPECT_TRUE(readerLingeringAsCloserCame) << "the reader's socket no longer lingered as the client came";
    if (row.closer == Closer::quick) {
      EXPECT_EQ(answers.compare(0, 12, "HTTP/1.1 200"), 0) << answers.substr(0, 200);
      EXPECT_EQ(answers.size() >= 5 ? answers.substr(answers.size() - 5) : answers, "small");
      EXPECT_EQ(answersEnding, "end");
    } else {
      expectBothAnswersWhole(answers, kBig, answersEnding);
    }
  }
  if (row.closer != Closer::none && row.pauseToMs != 0) {
    EXPECT_GE(closerCameMs, row.pauseFromMs) << "the client came before the reader's pause";
    EXPECT_LT(closerCameMs, row.pauseToMs) << "the client came after the reader's pause";
  }
  if (row.pauseToMs != 0) {
    const auto ms = [&](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - saw.pinged).count();
    };
    EXPECT_GE(ms(saw.lingering), row.pauseFromMs) << "its idle end came before its pause";
    EXPECT_LT(ms(saw.lingering), row.pauseToMs) << "its idle end came after its pause";
    const auto resumed = std::find_if(saw.reads.begin(), saw.reads.end(),
                                      [&](Clock::time_point t) { return ms(t) >= row.pauseToMs; });
    EXPECT_TRUE(resumed != saw.reads.end()) << "it read nothing after its pause";
  }
  // Every pong the host wrote, whole, then its orderly end. (A loaded host
  // may answer a burst of pings with fewer pongs: a newer ping replaces the
  // pong that waits for the one being written.)
  const std::string pong = std::string("\x8A\x7D", 2) + std::string(125, 'p');
  const size_t head = saw.got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << saw.ending;
  size_t pongs = 0;
  for (size_t at = head + 4; saw.got.compare(at, pong.size(), pong) == 0; at += pong.size()) ++pongs;
  const auto sincePings = [&](Clock::time_point t) {
    return t == Clock::time_point{} ? std::string("never")
                                    : std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - saw.pinged).count()) + " ms";
  };
  EXPECT_EQ(saw.ending, "end") << pongs << " of " << row.pings << " pongs; "
                               << (saw.ending.empty() ? std::string("no end") : saw.ending) << " at "
                               << sincePings(saw.ended) << " from its pings, its socket lingering at "
                               << sincePings(saw.lingering) << ", its last read at "
                               << sincePings(saw.reads.empty() ? Clock::time_point{} : saw.reads.back());
  EXPECT_LE(pongs, static_cast<size_t>(row.pings));
  // What came after the whole pongs, shown: a frame cut short, a close frame.
  std::string after;
  for (size_t at = head + 4 + pongs * pong.size(); at < saw.got.size() && after.size() < 3 * 8; ++at) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned char>(saw.got[at]));
    after += hex;
  }
  EXPECT_EQ(saw.got.size(), head + 4 + pongs * pong.size())
      << "bytes after " << pongs << " whole pongs: " << after << "...";
  // The host's socket served it after its idle end, unless all the host
  // wrote had come by then, its end too (its kernel's count has the end's
  // one): a loaded host answers a burst of pings with fewer pongs, which a
  // wide window may take whole, and then nothing was left to serve.
  const bool allCameBeforeItLingered = saw.ending == "end" && saw.receivedAsItLingered == saw.got.size() + 1;
  if (!allCameBeforeItLingered) {
    EXPECT_GT(saw.got.size(), saw.receivedAsItLingered) << "bytes, all it had received as its socket lingered";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Connections, Pressure,
    ::testing::Values(
        PressureRow{"AFullTableOfBrowsersReadingNothing", "a full table of browsers reading nothing, then a reader of 2 KiB every 0.5 s through 4 KiB",
                    4096, 2048, 500, 500, 3, 2048, 40, 3, 0, Closer::none, 0, 0},
        PressureRow{"AReaderLingeringWhenAPlaceIsNeeded", "a reader of 2 KiB every 0.5 s through 32 KiB lingering when browsers reading nothing fill the "
                    "table and a closing answer needs a place",
                    32768, 2048, 500, 800, 3, 2048, 40, 0, 2, Closer::pipelining, 0, 0},
        PressureRow{"AReaderPausingAcrossItsIdleEnd", "a reader of 768 bytes a second through 4 KiB pausing from 1 s to 21 s, across its idle end",
                    4096, 768, 1000, 200, 0, 2048, 40, 0, 0, Closer::none, 1000, 21000},
        PressureRow{"AReaderBehindACrowdThatTookAndStopped", "a reader of 2 KiB a second through 4 KiB taking a place in a table full of browsers "
                    "that took 64 KiB buffers' worth and stopped, and a closing answer needing one as it lingers",
                    4096, 2048, 1000, 200, 3, 65536, 2000, 3, 0, Closer::quick, 0, 0},
        PressureRow{"AReaderPausingAcrossItsIdleEndBesideACrowdThatTookAndStopped", "a reader of 768 bytes a second through 4 KiB "
                    "pausing from 1 s to 21 s beside browsers that took 64 KiB buffers' worth and stopped, and a client pipelining a "
                    "file and a closing request in its pause",
                    4096, 768, 1000, 200, 3, 65536, 2000, 3, 0, Closer::pipelining, 1000, 21000}),
    [](const ::testing::TestParamInfo<PressureRow>& info) { return std::string(info.param.id); });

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
