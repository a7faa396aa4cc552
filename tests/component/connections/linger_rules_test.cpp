// The rules by which a socket the host ended lingers, each held by what the
// test's own client did and saw, measured by that client: an answer's
// client that did neither take nor send since its socket came to linger is
// let go at its least time; one that sent, or took, holds it a quiet past
// its last send or take; one that keeps taking is let go at the answer's
// bound, and one that ends its side at once; an idle-ended WebSocket whose
// browser takes nothing is held to its own, shorter, bound. Whoever is let
// go gets, from the system, every byte the host wrote and an orderly end.
// And a table held full by slow downloads that send nothing lets them go
// first, as the system sends them the rest, so that a pipelining client and
// an idle-ended WebSocket reader coming to it keep their careful close.
// An idle-ended reader keeps its place through its least time when
// downloads that send hold the table and more come: its late ping finds its
// socket open, and the downloads let go lose nothing their system held.
// Over real loopback sockets against the running module.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/entry.h"
#include "tsk/lnx_socket.h"

#include "support/bytes_received.h"
#include "support/eventually.h"
#include "support/client_wire.h"
#include "support/host_socket.h"
#include "support/http_answers.h"
#include "support/module_host.h"
#include "support/ws_frame.h"

// A namespace of its own: the folder's sources may be compiled as one.
namespace linger_rules {

using Clock = std::chrono::steady_clock;

// Waits (bounded, a safety net only) until done holds.
bool waitFor(const std::function<bool()>& done) { return support::eventually(done, 60); }

// What the README promises of a lingering socket, whatever the constants
// say: its least time (all a client that neither took nor sent gets), the
// quiet after which a client that took or sent is let go, the answer's
// bound and the WebSocket's.
constexpr int kPromisedLingerMs = 2000;
constexpr int kPromisedQuietMs = 5000;
constexpr int kPromisedAnswerBoundMs = 60000;
constexpr int kPromisedWsBoundMs = 10000;
// How much sooner than a rule's time the test may see a socket go (its own
// looks and records being late), and how much later a loaded machine (a
// sanitizer) may let it go.
constexpr int kEarlyMs = 500;
constexpr int kLateMs = 2500;
// A safety net for a client's whole run: far past any bound of the host's.
constexpr int kRunLimitSeconds = 150;

int64_t msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// "1.23 s" from the test's start.
std::string at(Clock::time_point start, Clock::time_point t) {
  if (t == Clock::time_point{}) return "never";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", msBetween(start, t) / 1000.0);
  return text;
}

// The running module with its web folder, on a port of its own; the
// lingering table's test settings put back after.
class LingerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lingering table holds no more than a quarter of the descriptor
    // limit: a full table must be the test's own.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }
    host_ = std::make_unique<support::ModuleHost>("tessaro-linger");
    ASSERT_TRUE(host_->ready());
    // What an earlier test left lingering would be counted as this one's.
    ASSERT_TRUE(waitFor([] { return Tessaro::lingeringSockets() == 0; })) << "sockets of an earlier test linger";
  }
  void TearDown() override {
    host_.reset();
    Tessaro::setLingerSocketsForTesting(0);
    Tessaro::setLingerBoundsDivisorForTesting(0);
  }
  uint16_t start(const std::string& more) {
    const uint16_t port = host_->start(more, false);
    EXPECT_NE(0, port);
    return port;
  }
  std::string writeFile(const std::string& name, size_t size) { return host_->writeFile(name, size); }

  std::unique_ptr<support::ModuleHost> host_;
};

// ----------------------------------------------------------- what came

using Answer = support::HttpAnswer;
using support::answersIn;

// "200 whole, 404 cut at 10 of 20 bytes, nothing past them, then an orderly end".
std::string outcomeOf(const std::string& got, const std::string& ending) {
  size_t trailing = 0;
  std::string outcome;
  for (const Answer& a : answersIn(got, &trailing))
    outcome += std::to_string(a.status) +
               (a.bodyBytes == a.contentLength ? " whole, "
                                          : " cut at " + std::to_string(a.bodyBytes) + " of " +
                                                std::to_string(a.contentLength) + " bytes, ");
  return outcome + (trailing == 0 ? "nothing" : std::to_string(trailing) + " bytes") + " past them, then " +
         (ending.empty() ? "no end" : ending);
}

// A pong of the WebSocket's pings, as the host sends it.
const std::string kPingPayload(125, 'p');
const std::string kPong = std::string("\x8A\x7D", 2) + kPingPayload;

std::string upgrade() {
  return "GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// What a WebSocket's browser read: "101, 40 whole pongs, nothing past them,
// then an orderly end" (pongs: set to how many).
std::string pongsOutcome(const std::string& got, const std::string& ending, size_t* pongs) {
  *pongs = 0;
  const size_t head = got.find("\r\n\r\n");
  if (head == std::string::npos || got.compare(0, 12, "HTTP/1.1 101") != 0)
    return "no 101 in " + std::to_string(got.size()) + " bytes, then " + (ending.empty() ? "no end" : ending);
  size_t at = head + 4;
  for (; got.compare(at, kPong.size(), kPong) == 0; at += kPong.size()) ++*pongs;
  return std::string("101, ") + (*pongs > 0 ? "whole pongs" : "no pong") + ", " +
         (at == got.size() ? "nothing" : std::to_string(got.size() - at) + " bytes") + " past them, then " +
         (ending.empty() ? "no end" : ending);
}

// ------------------------------------------------- a client's host socket

// What the test saw of the host's socket for one client; each moment is
// bounded by the looks around it: the socket came to linger after
// beforeLinger and before lingering; it was let go after lastHeld and
// before letGo.
struct HostRecord {
  Clock::time_point lingering{}, beforeLinger{}, lastHeld{}, letGo{};
  uint32_t queuedAsLastHeld = 0;  // what still waited for the client at the last look that found it held
  Clock::time_point previousLook{};

  void look(uint16_t port, int fd) {
    const auto from = Clock::now();
    const support::HostSocket s = support::hostSocketOf(port, fd);
    const auto to = Clock::now();
    if (s.lingering() && lingering == Clock::time_point{}) {
      lingering = to;
      beforeLinger = previousLook;
    }
    if (s.held) {
      lastHeld = from;
      queuedAsLastHeld = s.queued;
    } else if (lingering != Clock::time_point{} && letGo == Clock::time_point{}) {
      letGo = to;
    }
    previousLook = from;
  }
  bool isLingering() const { return lingering != Clock::time_point{} && letGo == Clock::time_point{}; }
  bool wasLetGo() const { return letGo != Clock::time_point{}; }
};

// A moment of the client's own, bounded: after early, before late.
struct Moment {
  Clock::time_point early{}, late{};
  bool seen() const { return late != Clock::time_point{}; }
};

// ------------------------------------------------------------ the rules

// From which moment of its client's record a rule counts the socket's time.
enum class From { linger, send, take, end };

std::string nameOf(From f) {
  switch (f) {
    case From::linger: return "its socket came to linger";
    case From::send: return "its send";
    case From::take: return "its last take";
    case From::end: return "its end";
  }
  return "";
}

// One client, its request, and how it goes on; then when, by the rule the
// row holds, the host lets go of its socket.
struct Row {
  const char* id;
  const char* settings;  // the module's, besides MaxConnectionsPerClient=0
  int boundsDivisor;     // the bounds a test may shorten (1: as they are)
  bool webSocket;        // an upgrade and 300 pings at once, else a GET of the file with Connection: close
  size_t fileBytes;
  int window;            // the client's receive buffer
  size_t takeBytes;      // it takes so many at a time (0: none) ...
  int takeEveryMs;       // ... so often, from its request on, ...
  int stopTakingMs;      // ... until so long after its socket came to linger (-1: on)
  int sendAfterMs;       // one byte so long after its socket came to linger (-1: none)
  bool endsItsSide;      // it shuts its side as its socket comes to linger
  From from;             // the let-go counts from
  int leastMs, mostMs;   // and comes no sooner and no later than so long after it
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.id; }

class LingerRules : public LingerHost, public ::testing::WithParamInterface<Row> {};

// The client plays its row: it takes and sends as the row says while its
// socket lingers, the host's socket looked at every 5 ms, and once the host
// let go of it takes all that is left. The host let go of it no sooner and
// no later than the row's rule says, counted from the client's own record;
// it gets every byte the host wrote (what it had not taken is the system's
// to send), then an orderly end.
TEST_P(LingerRules, TheHostLetsGoWhenItsClientsRecordSays) {
  const Row& row = GetParam();
  Tessaro::setLingerBoundsDivisorForTesting(row.boundsDivisor);
  const uint16_t port = start(std::string("MaxConnectionsPerClient=0\n") + row.settings);
  const std::string file = writeFile("file.bin", row.fileBytes);
  support::ClientWire client(port, row.window, nullptr);
  ASSERT_TRUE(client.ready()) << client.ending();
  std::string request = "GET /file.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (row.webSocket) {
    request = upgrade();
    for (int i = 0; i < 300; ++i) request += maskedFrame(0x89, kPingPayload);
  }

  HostRecord h;
  Moment sent, took, ended;
  std::string got;
  uint64_t received = 0;
  const auto start = Clock::now();
  h.previousLook = start;
  ASSERT_TRUE(client.put(request)) << client.ending();
  auto nextTake = start;
  Clock::time_point previousLook = start;
  while (!client.ended() && Clock::now() - start < std::chrono::seconds(kRunLimitSeconds)) {
    h.look(port, client.fd());
    const auto now = Clock::now();
    // Its takes, as its own system counts them, while the host holds it.
    const uint64_t r = support::bytesReceived(client.fd());
    if (r > received && !h.wasLetGo()) took = {previousLook, now};
    received = r;
    previousLook = now;
    const bool lingered = h.lingering != Clock::time_point{};
    if (h.wasLetGo()) {
      client.take(got, 1 << 20);
    } else if (row.takeBytes != 0 && now >= nextTake &&
               (row.stopTakingMs < 0 || !lingered || now < h.lingering + std::chrono::milliseconds(row.stopTakingMs))) {
      client.take(got, row.takeBytes);
      nextTake = now + std::chrono::milliseconds(row.takeEveryMs);
    }
    if (h.isLingering() && row.sendAfterMs >= 0 && !sent.seen() &&
        now >= h.lingering + std::chrono::milliseconds(row.sendAfterMs)) {
      sent.early = Clock::now();
      ASSERT_TRUE(client.put("x")) << client.ending();
      sent.late = Clock::now();
    }
    if (h.isLingering() && row.endsItsSide && !ended.seen()) {
      ended.early = Clock::now();
      ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0) << std::strerror(errno);
      ended.late = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string ending =
      client.ended() ? client.ending() : "no end within " + std::to_string(kRunLimitSeconds) + " s";

  std::ostringstream story;
  story << "the client got " << got.size() << " bytes, then " << ending << "; its socket lingered from "
        << at(start, h.lingering) << " (the look before at " << at(start, h.beforeLinger) << "), was last seen held at "
        << at(start, h.lastHeld) << " with " << h.queuedAsLastHeld << " bytes waiting for it, let go by "
        << at(start, h.letGo) << "; it last took at " << at(start, took.late) << ", sent at " << at(start, sent.late)
        << ", ended its side at " << at(start, ended.late);
  SCOPED_TRACE(story.str());
  ASSERT_NE(h.lingering, Clock::time_point{}) << "its socket never lingered";
  ASSERT_TRUE(h.wasLetGo()) << "the host never let go of its socket";

  // The moment the rule counts from, as the client's record bounds it.
  Moment from{h.beforeLinger, h.lingering};
  if (row.from == From::send) from = sent;
  if (row.from == From::take) from = took;
  if (row.from == From::end) from = ended;
  ASSERT_TRUE(from.seen()) << "the client's record has no " << nameOf(row.from);
  if (row.from == From::take) {
    // Else the row shows nothing of a take: it took none while lingering.
    EXPECT_TRUE(took.late > h.lingering) << "the client took nothing while its socket lingered";
  }
  if (row.leastMs > 0) {
    EXPECT_GE(msBetween(from.late, h.lastHeld), row.leastMs - kEarlyMs)
        << "ms its socket was still seen held after " << nameOf(row.from);
  }
  EXPECT_LE(msBetween(from.early, h.letGo), row.mostMs + kLateMs) << "ms until its socket was let go after "
                                                                  << nameOf(row.from);
  if (row.endsItsSide) {
    // Its end, not a time, let it go: what the host wrote still waited.
    EXPECT_GT(h.queuedAsLastHeld, 0u) << "bytes waiting for the client as the host last held its socket";
  }

  // Every byte the host wrote, then an orderly end.
  if (row.webSocket) {
    size_t pongs = 0;
    EXPECT_EQ(pongsOutcome(got, ending, &pongs),
              std::string("101, whole pongs, nothing past them, then ") + support::ClientWire::kPlainEnd);
    EXPECT_LE(pongs, 300u);
    return;
  }
  EXPECT_EQ(outcomeOf(got, ending),
            std::string("200 whole, nothing past them, then ") + support::ClientWire::kPlainEnd);
  size_t trailing = 0;
  const std::vector<Answer> answers = answersIn(got, &trailing);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].contentLength, row.fileBytes);
  if (answers[0].bodyBytes == row.fileBytes) {
    EXPECT_TRUE(got.compare(answers[0].headBytes, file.size(), file) == 0) << "the file's bytes differ";
  }
}

// What the row of the answer's bound divides the bounds by: a test of
// seconds, not of minutes.
constexpr int kBoundsDivisor = 6;

const Row kRows[] = {
    // Neither taking (a 4 KiB window its system filled) nor sending: let go
    // at its least time.
    {"TookAndSentNothing", "", 1, false, 256 << 10, 4096, 0, 0, -1, -1, false, From::linger, kPromisedLingerMs,
     kPromisedLingerMs},
    // The same client sending one byte 1 s into its linger: held a quiet
    // past it, though it took nothing.
    {"SentAByte", "", 1, false, 256 << 10, 4096, 0, 0, -1, 1000, false, From::send, kPromisedQuietMs,
     kPromisedQuietMs},
    // Taking 64 KiB every 0.5 s until 3 s into its linger, then nothing:
    // held a quiet past its last take. The host dates a take only when it
    // looks, as the quiet before may end: seen so, a take holds the socket
    // up to one more quiet.
    {"TookThenStopped", "", 1, false, 900 << 10, 64 << 10, 64 << 10, 500, 3000, -1, false, From::take,
     kPromisedQuietMs, 2 * kPromisedQuietMs},
    // Taking 16 KiB every 0.5 s, an answer that lasts 28 s at that pace:
    // let go at the answer's bound (divided: 10 s).
    {"TakesPastTheBound", "", kBoundsDivisor, false, 900 << 10, 32 << 10, 16 << 10, 500, -1, -1, false, From::linger,
     kPromisedAnswerBoundMs / kBoundsDivisor, kPromisedAnswerBoundMs / kBoundsDivisor},
    // Taking 16 KiB every 0.1 s, and ending its side as its socket comes to
    // linger: let go at its end, sooner than any time rule would.
    {"EndsItsSide", "", 1, false, 900 << 10, 32 << 10, 16 << 10, 100, -1, -1, true, From::end, 0,
     kPromisedLingerMs},
    // A WebSocket's browser that sent 300 pings at once and then nothing,
    // its window of 4 KiB full of pongs: the idle rule ends it, and, taking
    // nothing, it is held to the WebSocket's bound.
    {"IdleEndedWebSocketTakingNothing", "IdleTimeout=2", 1, true, 0, 4096, 0, 0, -1, -1, false, From::linger,
     kPromisedWsBoundMs, kPromisedWsBoundMs},
};

INSTANTIATE_TEST_SUITE_P(, LingerRules, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.id); });

// ---------------------------------------------- a table full of downloads

// A socket connected to port from a loopback address of its own, with a
// receive buffer of receiveBuffer bytes.
int connectFrom(const std::string& source, uint16_t port, int receiveBuffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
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

// A slow download from an address of its own: an HTTP/1.0 GET that sends
// nothing after its request (the host ends it after its answer), or, one
// that speaks, a GET with "Connection: close" that sends a small GET each
// time it takes.
struct Download {
  int fd = -1;
  bool speaks = false;
  int takeEveryMs = 1000;  // 16 KiB each time
  Clock::time_point nextTake{};
  std::string got, ending;
  HostRecord host;
  ~Download() {
    if (fd >= 0) ::close(fd);
  }
  bool open() const { return ending.empty(); }
  // At its pace: takes 16 KiB without waiting and, speaking, sends a small
  // GET; notes how the stream ended.
  void step(Clock::time_point now) {
    if (!open() || now < nextTake) return;
    nextTake = now + std::chrono::milliseconds(takeEveryMs);
    char b[16384];
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) got.append(b, static_cast<size_t>(n));
    else if (n == 0) ending = support::ClientWire::kPlainEnd;
    else if (errno != EAGAIN && errno != EWOULDBLOCK) ending = failure(errno);
    static const std::string small = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (speaks && open() && ::send(fd, small.data(), small.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK)
      ending = failure(errno) + ", at a send";
    // Done, it closes its side too, as a client does.
    if (!open()) {
      ::close(fd);
      fd = -1;
    }
  }
  static std::string failure(int error) {
    return std::string(error == ECONNRESET || error == EPIPE ? "a reset (" : "a failure (") + std::strerror(error) +
           ")";
  }
};

// What a client coming to the table saw.
struct Newcomer {
  Clock::time_point endSeen{};  // the host's socket no longer open as it was (its end)
  // The table's sockets at the look before the last that found its socket
  // open, or as it sent its requests (the last may come as a download has
  // just given way to it).
  size_t lingeringAsItEnded = 0, lingeringAtLastLook = 0;
  std::string got, ending;
};

// The lingering table (6 places) held full by slow downloads, each from an
// address of its own (none holds more than its share): five HTTP/1.0 GETs
// of a 256 KiB file read at 16 KiB/s through 16 KiB windows, which send
// nothing after their requests and so take 16 s, and one GET of it with
// "Connection: close" read at 32 KiB/s, which sends a small GET each time
// it reads. Beside them, once all have lingered past their least time, a
// pipelining client (a file and a "Connection: close" GET in one write,
// read at 800 KiB/s through 64 KiB, a small GET every 50 ms) and an
// idle-ended WebSocket reader (300 pings at once, then nothing for
// IdleTimeout 4 s; it reads 1 KiB every 0.25 s through 4 KiB, and pings
// once 1 s after its end) come to the full table. Each takes the place of
// a download that sends nothing, and gets every byte and its orderly end,
// where closed at once it would have the system reset its connection at
// its next bytes; the downloads that gave way lose nothing, the system
// sending them the rest; the one that speaks keeps its place, and its
// orderly end.
TEST_F(LingerHost, SlowDownloadsThatSendNothingGiveWayAndLoseNothing) {
  constexpr size_t kTable = 6, kCrowdFile = 256 << 10, kBig = 900 << 10;
  constexpr int kPings = 300;
  Tessaro::setLingerSocketsForTesting(kTable);
  const uint16_t port = start("MaxConnectionsPerClient=0\nIdleTimeout=4");
  const std::string crowdFile = writeFile("crowd.bin", kCrowdFile);
  const std::string big = writeFile("big.bin", kBig);
  std::ofstream(host_->dir() / "web" / "small.txt") << "small";
  const std::string small = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";

  // The last one speaks.
  std::vector<Download> crowd(kTable);
  crowd.back().speaks = true;
  crowd.back().takeEveryMs = 500;
  for (size_t i = 0; i < kTable; ++i) {
    crowd[i].fd = connectFrom("127.61.0." + std::to_string(i + 1), port, 16 << 10);
    ASSERT_GE(crowd[i].fd, 0) << "download " << i;
  }
  support::ClientWire client(port, 64 << 10, nullptr);
  support::ClientWire reader(port, 4 << 10, nullptr);
  ASSERT_TRUE(client.ready()) << client.ending();
  ASSERT_TRUE(reader.ready()) << reader.ending();
  const auto start = Clock::now();
  for (Download& d : crowd) {
    d.host.previousLook = start;
    d.nextTake = start + std::chrono::milliseconds(d.takeEveryMs);
    const std::string request = d.speaks ? "GET /crowd.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                                         : "GET /crowd.bin HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(d.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  const auto crowdSteps = [&] {
    const auto now = Clock::now();
    for (Download& d : crowd) d.step(now);
  };
  ASSERT_TRUE(waitFor([&] {
    crowdSteps();
    bool all = true;
    for (Download& d : crowd) {
      d.host.look(port, d.fd);
      all = all && d.host.isLingering();
    }
    return all;
  })) << "the downloads' sockets do not all linger";
  // All are past their least time once the promise has passed since the
  // look that saw the last of them linger.
  Clock::time_point lastLingering = crowd[0].host.lingering;
  for (const Download& d : crowd) lastLingering = std::max(lastLingering, d.host.lingering);
  const size_t tableAsTheyLingered = Tessaro::lingeringSockets();

  Newcomer c, w;
  std::string pings = upgrade();
  for (int i = 0; i < kPings; ++i) pings += maskedFrame(0x89, kPingPayload);
  w.lingeringAsItEnded = w.lingeringAtLastLook = Tessaro::lingeringSockets();
  ASSERT_TRUE(reader.put(pings)) << reader.ending();
  Clock::time_point lateSent{}, clientAsked{};
  size_t gotAsLateSent = 0;
  auto nextClientTake = Clock::now(), nextClientSend = nextClientTake, nextReaderTake = nextClientTake;
  const auto noteEnd = [&](Newcomer& n, int fd) {
    const size_t lingering = Tessaro::lingeringSockets();
    const support::HostSocket s = support::hostSocketOf(port, fd);
    if (n.endSeen == Clock::time_point{} && (!s.held || s.state != TCP_ESTABLISHED)) n.endSeen = Clock::now();
    if (n.endSeen == Clock::time_point{}) {
      n.lingeringAsItEnded = n.lingeringAtLastLook;
      n.lingeringAtLastLook = lingering;
    }
  };
  const auto until = Clock::now() + std::chrono::seconds(kRunLimitSeconds);
  for (;;) {
    const bool crowdOpen = std::any_of(crowd.begin(), crowd.end(), [](const Download& d) { return d.open(); });
    if ((!crowdOpen && client.ended() && reader.ended()) || Clock::now() > until) break;
    crowdSteps();
    if (crowd.back().open()) crowd.back().host.look(port, crowd.back().fd);
    const auto now = Clock::now();
    if (clientAsked == Clock::time_point{} &&
        now >= lastLingering + std::chrono::milliseconds(kPromisedLingerMs + kEarlyMs)) {
      c.lingeringAsItEnded = c.lingeringAtLastLook = Tessaro::lingeringSockets();
      ASSERT_TRUE(client.put("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\nGET /small.txt HTTP/1.1\r\n"
                             "Host: localhost\r\nConnection: close\r\n\r\n"))
          << client.ending();
      clientAsked = now;
      nextClientSend = now + std::chrono::milliseconds(50);
    }
    if (clientAsked != Clock::time_point{} && !client.ended()) {
      noteEnd(c, client.fd());
      if (now >= nextClientTake) {
        client.take(c.got, 16 << 10);
        nextClientTake = now + std::chrono::milliseconds(20);
      }
      if (now >= nextClientSend && !client.ended()) {
        client.put(small);
        nextClientSend = now + std::chrono::milliseconds(50);
      }
    }
    if (!reader.ended()) {
      noteEnd(w, reader.fd());
      if (now >= nextReaderTake) {
        reader.take(w.got, 1024);
        nextReaderTake = now + std::chrono::milliseconds(250);
      }
      if (w.endSeen != Clock::time_point{} && lateSent == Clock::time_point{} &&
          now >= w.endSeen + std::chrono::seconds(1) && !reader.ended()) {
        lateSent = now;
        gotAsLateSent = w.got.size();
        reader.put(maskedFrame(0x89, "late"));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.ending = client.ended() ? client.ending() : "no end";
  w.ending = reader.ended() ? reader.ending() : "no end";

  // Else the case shows nothing of a full table: each newcomer found the
  // downloads holding all of it, the one that speaks still among them.
  EXPECT_EQ(tableAsTheyLingered, kTable) << "lingering sockets as the downloads all lingered";
  EXPECT_EQ(c.lingeringAsItEnded, kTable) << "lingering sockets as the pipelining client's connection ended";
  EXPECT_EQ(w.lingeringAsItEnded, kTable) << "lingering sockets as the reader's WebSocket ended";
  const HostRecord& speaker = crowd.back().host;
  EXPECT_TRUE(speaker.lastHeld > c.endSeen) << "the download that speaks was last seen held at "
                                            << at(start, speaker.lastHeld) << ", before the pipelining client's end at "
                                            << at(start, c.endSeen);
  EXPECT_TRUE(speaker.lastHeld > w.endSeen) << "the download that speaks was last seen held at "
                                            << at(start, speaker.lastHeld) << ", before the reader's end at "
                                            << at(start, w.endSeen);
  {
    SCOPED_TRACE("the pipelining client, its requests at " + at(start, clientAsked) + ", its connection ended at " +
                 at(start, c.endSeen));
    EXPECT_EQ(outcomeOf(c.got, c.ending),
              std::string("200 whole, 200 whole, nothing past them, then ") + support::ClientWire::kPlainEnd);
    size_t trailing = 0;
    const std::vector<Answer> answers = answersIn(c.got, &trailing);
    if (!answers.empty() && answers[0].bodyBytes == kBig) {
      EXPECT_TRUE(c.got.compare(answers[0].headBytes, big.size(), big) == 0) << "the file's bytes differ";
    }
  }
  {
    SCOPED_TRACE("the WebSocket reader, its end at " + at(start, w.endSeen) + ", its late ping at " +
                 at(start, lateSent) + " having got " + std::to_string(gotAsLateSent) + " of " +
                 std::to_string(w.got.size()) + " bytes");
    ASSERT_NE(lateSent, Clock::time_point{}) << "the reader got its end before its late ping";
    // Else its late ping showed nothing: all had come before it.
    EXPECT_LT(gotAsLateSent, w.got.size()) << "bytes, all it got, taken before its late ping";
    size_t pongs = 0;
    EXPECT_EQ(pongsOutcome(w.got, w.ending, &pongs),
              std::string("101, whole pongs, nothing past them, then ") + support::ClientWire::kPlainEnd);
    EXPECT_LE(pongs, static_cast<size_t>(kPings));
  }
  for (size_t i = 0; i < crowd.size(); ++i) {
    SCOPED_TRACE(std::string(crowd[i].speaks ? "the download that speaks" : "download " + std::to_string(i)) +
                 ", lingering from " + at(start, crowd[i].host.lingering));
    EXPECT_EQ(outcomeOf(crowd[i].got, crowd[i].ending),
              std::string("200 whole, nothing past them, then ") + support::ClientWire::kPlainEnd);
    size_t trailing = 0;
    const std::vector<Answer> answers = answersIn(crowd[i].got, &trailing);
    if (!answers.empty() && answers[0].bodyBytes == kCrowdFile) {
      EXPECT_TRUE(crowd[i].got.compare(answers[0].headBytes, crowdFile.size(), crowdFile) == 0) << "the file's bytes differ";
    }
  }
}

// ------------------------------------ a young idle-ended WebSocket's place

// A download that speaks, at its pace: takes 1 KiB and, once its socket
// lingers, sends a byte; or, all, takes all that came up to its end. A send
// that fails is no end here: what its system holds is still read after it.
void pace(Download& d, Clock::time_point now, bool all) {
  if (!d.open() || (!all && now < d.nextTake)) return;
  d.nextTake = now + std::chrono::milliseconds(d.takeEveryMs);
  char b[16384];
  for (;;) {
    const ssize_t n = recv(d.fd, b, all ? sizeof b : 1024, MSG_DONTWAIT);
    if (n > 0) d.got.append(b, static_cast<size_t>(n));
    else if (n == 0) d.ending = support::ClientWire::kPlainEnd;
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) d.ending = Download::failure(errno);
    if (!all || n <= 0) break;
  }
  if (!all && d.open() && d.host.lingering != Clock::time_point{}) {
    if (::send(d.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      // Let go and reset: the rest is taken all at once as the host's
      // socket is seen gone.
    }
  }
  // Done, it closes its side too, as a client does.
  if (!d.open()) {
    ::close(d.fd);
    d.fd = -1;
  }
}

// The lingering table (4 places) held full by downloads past their least
// time whose clients keep sending (a byte every 0.3 s), each from an
// address of its own, of a 48 KiB file their systems hold whole (read at
// 1 KiB every 0.3 s). An idle-ended WebSocket reader comes to it (100
// pings at once, then nothing for IdleTimeout 1 s; it reads 1 KiB every
// 0.25 s through 4 KiB, and pings once 1 s after its end), and, right as
// its socket is seen lingering, three more such downloads come, so that
// the table makes room while the reader is within its least time. The
// reader keeps its place through it: its late ping finds its socket open,
// and it gets every pong and its orderly end, where closed early its late
// ping would have the system reset the connection and drop the pongs it had
// not taken. The downloads let go for the newcomers lose nothing: their
// systems held all the file.
TEST_F(LingerHost, AnIdleEndedReaderKeepsItsPlaceThroughItsLeastTime) {
  constexpr size_t kTable = 4, kNewcomers = 3, kFile = 48 << 10;
  constexpr int kPings = 100;
  Tessaro::setLingerSocketsForTesting(kTable);
  const uint16_t port = start("MaxConnectionsPerClient=0\nIdleTimeout=1");
  const std::string file = writeFile("file.bin", kFile);
  const std::string request = "GET /file.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

  // The table's first, then the newcomers, each from an address of its own.
  std::vector<Download> downloads(kTable + kNewcomers);
  const auto ask = [&](size_t i) {
    Download& d = downloads[i];
    d.fd = connectFrom("127.62.0." + std::to_string(i + 1), port, 256 << 10);
    ASSERT_GE(d.fd, 0) << "download " << i;
    d.takeEveryMs = 300;
    d.host.previousLook = d.nextTake = Clock::now();
    ASSERT_EQ(::send(d.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  };
  // Each download, at its pace until the host let go of its socket, or
  // all at once (the case done); the newcomers once they asked.
  bool allAtOnce = false;
  const auto step = [&] {
    const auto now = Clock::now();
    for (Download& d : downloads) {
      if (d.fd < 0) continue;
      d.host.look(port, d.fd);
      pace(d, now, allAtOnce || d.host.wasLetGo());
    }
  };
  for (size_t i = 0; i < kTable; ++i) ASSERT_NO_FATAL_FAILURE(ask(i));
  const auto start = Clock::now();
  ASSERT_TRUE(waitFor([&] {
    step();
    return std::all_of(downloads.begin(), downloads.begin() + kTable,
                       [](const Download& d) { return d.host.isLingering(); });
  })) << "the downloads' sockets do not all linger";
  const size_t tableAsTheyLingered = Tessaro::lingeringSockets();
  Clock::time_point lastLingering{};
  for (size_t i = 0; i < kTable; ++i) lastLingering = std::max(lastLingering, downloads[i].host.lingering);

  // The reader comes and pings once all are past their least time.
  ASSERT_TRUE(waitFor([&] {
    step();
    return Clock::now() >= lastLingering + std::chrono::milliseconds(kPromisedLingerMs + kEarlyMs);
  }));
  support::ClientWire reader(port, 4 << 10, nullptr);
  ASSERT_TRUE(reader.ready()) << reader.ending();
  std::string pings = upgrade();
  for (int i = 0; i < kPings; ++i) pings += maskedFrame(0x89, kPingPayload);
  ASSERT_TRUE(reader.put(pings)) << reader.ending();
  HostRecord r;
  r.previousLook = Clock::now();
  std::string got;
  size_t tableAsReaderLingered = 0, gotAsLateSent = 0;
  Clock::time_point newcomersAsked{}, lateSent{};
  auto nextReaderTake = Clock::now();
  const auto until = Clock::now() + std::chrono::seconds(kRunLimitSeconds);
  for (;;) {
    const bool open = std::any_of(downloads.begin(), downloads.end(), [](const Download& d) { return d.fd >= 0; });
    if ((!open && reader.ended()) || Clock::now() > until) break;
    const size_t table = Tessaro::lingeringSockets();
    step();
    if (!reader.ended()) {
      r.look(port, reader.fd());
      const auto now = Clock::now();
      if (now >= nextReaderTake) {
        reader.take(got, 1024);
        nextReaderTake = now + std::chrono::milliseconds(250);
      }
      if (r.lingering != Clock::time_point{} && newcomersAsked == Clock::time_point{}) {
        tableAsReaderLingered = table;
        newcomersAsked = Clock::now();
        for (size_t i = kTable; i < downloads.size(); ++i) ASSERT_NO_FATAL_FAILURE(ask(i));
      }
      if (r.lingering != Clock::time_point{} && lateSent == Clock::time_point{} &&
          now >= r.lingering + std::chrono::seconds(1) && !reader.ended()) {
        lateSent = now;
        gotAsLateSent = got.size();
        reader.put(maskedFrame(0x89, "late"));
      }
    }
    // Done with the reader, the downloads take the rest of their file.
    allAtOnce = reader.ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string ending = reader.ended() ? reader.ending() : "no end";

  // Else the case shows nothing of a young reader's place: the downloads
  // held all the table as the reader came, and each newcomer was taken into
  // it (room made for it) before the reader's late ping, within its first
  // second.
  EXPECT_EQ(tableAsTheyLingered, kTable) << "lingering sockets as the downloads all lingered";
  EXPECT_EQ(tableAsReaderLingered, kTable) << "lingering sockets at the look before the reader's was seen lingering";
  std::ostringstream told;
  for (size_t i = 0; i < downloads.size(); ++i) {
    const HostRecord& h = downloads[i].host;
    told << " download " << i << " lingered from " << at(start, h.lingering) << ", let go by " << at(start, h.letGo)
         << ";";
  }
  SCOPED_TRACE("the reader's socket lingered from " + at(start, r.lingering) + ", the newcomers asked at " +
               at(start, newcomersAsked) + ", the reader was last seen held at " + at(start, r.lastHeld) + ";" +
               told.str());
  for (size_t i = kTable; i < downloads.size(); ++i) {
    const Clock::time_point came = downloads[i].host.lingering;
    EXPECT_TRUE(came != Clock::time_point{} && came < lateSent)
        << "newcomer " << i << "'s socket was not seen lingering before the reader's late ping";
  }
  {
    SCOPED_TRACE("the reader, its late ping at " + at(start, lateSent) + " having got " +
                 std::to_string(gotAsLateSent) + " of " + std::to_string(got.size()) + " bytes");
    ASSERT_NE(lateSent, Clock::time_point{}) << "the reader got its end before its late ping";
    // Else its late ping showed nothing: all had come before it.
    EXPECT_LT(gotAsLateSent, got.size()) << "bytes, all it got, taken before its late ping";
    size_t pongs = 0;
    EXPECT_EQ(pongsOutcome(got, ending, &pongs),
              std::string("101, whole pongs, nothing past them, then ") + support::ClientWire::kPlainEnd);
    EXPECT_EQ(pongs, static_cast<size_t>(kPings));
  }
  for (size_t i = 0; i < downloads.size(); ++i) {
    SCOPED_TRACE("download " + std::to_string(i) + ", which ended with " + downloads[i].ending);
    size_t trailing = 0;
    const std::vector<Answer> answers = answersIn(downloads[i].got, &trailing);
    ASSERT_EQ(answers.size(), 1u) << outcomeOf(downloads[i].got, downloads[i].ending);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].bodyBytes, kFile) << "bytes of the file";
    EXPECT_EQ(trailing, 0u) << "bytes past the answer";
    if (answers[0].bodyBytes == kFile) {
      EXPECT_TRUE(downloads[i].got.compare(answers[0].headBytes, file.size(), file) == 0) << "the file's bytes differ";
    }
  }
}

}  // namespace linger_rules
