// A connection the host ends lingers on while its client still takes what
// waits for it or still sends: the client gets every byte the host wrote,
// then the host's orderly end, however late it sends again, where a socket
// closed under its feet would answer its next byte with a reset and drop
// what it had not taken yet. A client that takes nothing and sends nothing
// is still let go at the answer's linger. Each over real loopback sockets,
// plain and TLS, against the running module; each expectation follows from
// what the test's own client did and saw.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/entry.h"
#include "tsk/lnx_socket.h"

#include "support/bytes_received.h"
#include "support/client_wire.h"
#include "support/host_socket.h"
#include "support/http_answers.h"
#include "support/module_host.h"
#include "support/ws_frame.h"

// A namespace of its own: the folder's sources may be compiled as one.
namespace answers_taken {

using Clock = std::chrono::steady_clock;

// Waits (bounded, a safety net only) until done holds.
bool waitFor(const std::function<bool()>& done, int seconds = 60) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What the README promises: a connection the host ended, whose client
// takes nothing and sends nothing, is let go after 2 s.
constexpr int kPromisedLingerMs = 2000;
// How late past that a socket may still be let go on a loaded machine
// (busy loops on its cores, a sanitizer); and how much of it may pass
// before the test can see the socket linger at all: its linger starts as
// the host ends it, its side shut only once its closing bytes (a TLS
// close_notify) found room.
constexpr int kLateMs = 3000;
constexpr int kEarlyMs = 500;
// A safety net for a client's whole run: far past any bound of the host's.
constexpr int kRunLimitSeconds = 150;

enum class Wire { plain, tls };

std::string nameOf(Wire w) { return w == Wire::tls ? "Tls" : "Plain"; }
void PrintTo(Wire w, std::ostream* os) { *os << nameOf(w); }

// "1.23 s" from the test's start.
std::string at(Clock::time_point start, Clock::time_point t) {
  if (t == Clock::time_point{}) return "never";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s",
                std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count() / 1000.0);
  return text;
}

int64_t msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The running module with its web folder, on a port of its own, plain or TLS.
class TakingHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<support::ModuleHost>("tessaro-taken");
    ASSERT_TRUE(host_->ready());
    // What an earlier test left lingering would be counted as this one's.
    ASSERT_TRUE(waitFor([] { return Tessaro::lingeringSockets() == 0; })) << "sockets of an earlier test linger";
  }
  void TearDown() override { host_.reset(); }
  uint16_t start(const std::string& more, Wire wire) {
    const uint16_t port = host_->start(more, wire == Wire::tls);
    EXPECT_NE(0, port);
    return port;
  }
  // The client's TLS context, or none for a plain connection.
  SSL_CTX* ctx() const { return host_->clientContext(); }
  std::string writeFile(const std::string& name, size_t size) { return host_->writeFile(name, size); }

  std::unique_ptr<support::ModuleHost> host_;
};

// ------------------------------------------------------------- answers

using Answer = support::HttpAnswer;
using support::answersIn;

// What one client did and saw; the times are when the test saw them.
struct ClientRecord {
  std::string got;
  Clock::time_point lingering{};     // its host socket first seen lingering
  Clock::time_point beforeLinger{};  // the look before that one
  Clock::time_point lastHeld{};      // the last look that found the host holding it
  Clock::time_point letGo{};         // the first look that found the host no longer holding it
  Clock::time_point lastTook{}, lastSent{}, lateSent{};
  // Its first send later than the answer's linger after its socket came to
  // linger (a closed socket would answer it with a reset), and what it had
  // got by then.
  Clock::time_point sentPastLinger{};
  size_t gotAsItSentPastLinger = 0;
  std::string ending;
  // What waits for it in the host's socket, and since when, unchanged.
  uint32_t queued = 0;
  Clock::time_point queuedSince{};

  Clock::time_point previousLook{};  // when the look before the last began

  // One look at the host's socket for fd. Each moment noted bounds what it
  // tells: the socket came to linger after the look before the one that saw
  // it linger began and before that one ended; it was let go after the last
  // look that found it held began and before the first that did not ended.
  void look(uint16_t port, int fd) {
    const auto from = Clock::now();
    const support::HostSocket s = support::hostSocketOf(port, fd);
    const auto to = Clock::now();
    if (s.lingering() && lingering == Clock::time_point{}) {
      lingering = to;
      beforeLinger = previousLook;
    }
    if (s.held) lastHeld = from;
    else if (lingering != Clock::time_point{} && letGo == Clock::time_point{}) letGo = to;
    if (s.queued != queued || queuedSince == Clock::time_point{}) {
      queued = s.queued;
      queuedSince = to;
    }
    previousLook = from;
  }
};

// Looks at the host's socket for a client on a thread of its own, every
// 5 ms, until the host let go of it, or for so long past its linger (or, not
// lingering, past the start), or until the test ends.
class Watch {
 public:
  Watch(uint16_t port, int fd, ClientRecord& r, Clock::time_point start, std::chrono::milliseconds pastLinger,
        std::chrono::seconds neverLingering)
      : thread_([=, &r] {
          r.previousLook = start;
          while (!stop_.load() && r.letGo == Clock::time_point{}) {
            r.look(port, fd);
            const auto now = Clock::now();
            if (r.lingering != Clock::time_point{} ? now - r.lingering > pastLinger : now - start > neverLingering) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~Watch() { join(); }
  // The record is the test's again.
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Until it ended of itself.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client's requests, sent in one write, and how it goes on while it reads
// its answers: the host ends the connection after the last of them.
struct AnswerRow {
  const char* id;
  const char* requests;
  std::vector<int> statuses;  // of the answers, in order
  int sendEveryMs;            // a small GET so often, until its end (0: none)
  int lateAfterLingerMs;      // one small GET so long after its socket came to linger (0: none)
};

void PrintTo(const AnswerRow& row, std::ostream* os) { *os << row.id; }

class TakenAnswers : public TakingHost, public ::testing::WithParamInterface<std::tuple<AnswerRow, Wire>> {};

// The client takes 16 KiB every 0.1 s (160 KiB/s, catching up after a late
// turn) through a 32 KiB receive buffer from the moment its socket lingers,
// so that however slowly a loaded host writes, most of its answer still
// waits in the host's socket then (or from when the host's socket has held
// what waits for it unchanged for a second: the system takes no more for
// it); it takes for seconds more and sends past the answer's linger. Beside
// it a
// silent client asks for the same file with "Connection: close" through a
// 4 KiB buffer and then takes nothing and sends nothing: the host lets it
// go after the answer's linger, neither sooner nor much later, as a thread
// of the test's that looks at it every 5 ms sees.
TEST_P(TakenAnswers, TheClientGetsEveryByteAndTheEndWhileASilentOneIsLetGo) {
  const AnswerRow& row = std::get<0>(GetParam());
  const Wire wire = std::get<1>(GetParam());
  constexpr size_t kFile = 900 << 10, kTakeBytes = 16 << 10;
  constexpr int kTakeEveryMs = 100;
  const uint16_t port = start("MaxConnectionsPerClient=0", wire);
  const std::string file = writeFile("big.bin", kFile);
  std::ofstream(host_->dir() / "web" / "small.txt") << "small";
  const std::string small = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";

  support::ClientWire client(port, 32 << 10, ctx());
  support::ClientWire silent(port, 4 << 10, ctx());
  ASSERT_TRUE(client.ready()) << client.ending();
  ASSERT_TRUE(silent.ready()) << silent.ending();
  ClientRecord c, s;
  const auto start = Clock::now();
  c.previousLook = start;  // nothing lingers before the requests
  ASSERT_TRUE(client.put(row.requests)) << client.ending();
  c.lastSent = Clock::now();
  ASSERT_TRUE(silent.put("GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")) << silent.ending();
  // Watched until the host let it go, or for the promise and its margin
  // past its linger and a second more.
  Watch watch(port, silent.fd(), s, start, std::chrono::milliseconds(kPromisedLingerMs + kLateMs + 1000),
              std::chrono::seconds(60));

  auto nextTake = start, nextSend = start + std::chrono::milliseconds(row.sendEveryMs);
  Clock::time_point readFrom{};
  // Its longest span, its socket lingering, in which its system got less
  // than 16 KiB and it sent nothing: the host's rule, as the client sees it.
  Clock::time_point receivedAt{};
  uint64_t receivedLevel = 0;
  int64_t longestPauseMs = 0;
  const auto send = [&](Clock::time_point now) {
    if (c.sentPastLinger == Clock::time_point{} && c.lingering != Clock::time_point{} &&
        now - c.lingering > std::chrono::milliseconds(kPromisedLingerMs)) {
      c.sentPastLinger = now;
      c.gotAsItSentPastLinger = c.got.size();
    }
    if (client.put(small)) c.lastSent = now;
  };
  while (!client.ended() && Clock::now() - start < std::chrono::seconds(kRunLimitSeconds)) {
    c.look(port, client.fd());
    const auto now = Clock::now();
    if (readFrom == Clock::time_point{} &&
        (c.lingering != Clock::time_point{} || (c.queued > 0 && now - c.queuedSince > std::chrono::seconds(1))))
      readFrom = now;
    if (c.lingering != Clock::time_point{}) {
      const uint64_t received = support::bytesReceived(client.fd());
      if (receivedAt == Clock::time_point{} || received >= receivedLevel + kTakeBytes) {
        receivedAt = now;
        receivedLevel = received;
      }
      longestPauseMs = std::max(longestPauseMs, msBetween(std::max(receivedAt, c.lastSent), now));
    }
    if (!client.ended() && row.sendEveryMs != 0 && now >= nextSend) {
      send(now);
      nextSend = now + std::chrono::milliseconds(row.sendEveryMs);
    }
    if (!client.ended() && row.lateAfterLingerMs != 0 && c.lateSent == Clock::time_point{} &&
        c.lingering != Clock::time_point{} && now >= c.lingering + std::chrono::milliseconds(row.lateAfterLingerMs)) {
      c.lateSent = now;
      send(now);
    }
    if (!client.ended() && readFrom != Clock::time_point{} && now >= nextTake) {
      // Its pace since it began, four turns' worth at most at once.
      const size_t due = static_cast<size_t>(msBetween(readFrom, now) / kTakeEveryMs + 1) * kTakeBytes;
      if (due > c.got.size() && client.take(c.got, std::min(due - c.got.size(), 4 * kTakeBytes)) > 0) c.lastTook = now;
      nextTake = now + std::chrono::milliseconds(kTakeEveryMs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.ending = client.ended() ? client.ending() : "a time-out (no end within " + std::to_string(kRunLimitSeconds) + " s)";
  watch.wait();

  // The client's story, for every failure below.
  size_t trailing = 0;
  const std::vector<Answer> answers = answersIn(c.got, &trailing);
  size_t expected = 0;
  std::ostringstream story;
  story << "the client got " << c.got.size() << " bytes, then " << c.ending << "; ";
  for (const Answer& a : answers) expected += a.headBytes + a.contentLength;
  story << "the heads of the " << answers.size() << " answers in them tell " << expected << " bytes (";
  for (const Answer& a : answers)
    story << a.status << ": " << a.bodyBytes << " of Content-Length " << a.contentLength << "; ";
  story << trailing << " bytes past them); its socket lingered from " << at(start, c.lingering) << ", it last took at "
        << at(start, c.lastTook) << ", last sent at " << at(start, c.lastSent) << ", first sent past the linger at "
        << at(start, c.sentPastLinger) << " having got " << c.gotAsItSentPastLinger
        << " bytes; it began to take at " << at(start, readFrom)
        << "; its longest span lingering with less than 16 KiB to its system and no send: " << longestPauseMs
        << " ms; the host let go of its socket at " << at(start, c.letGo);
  SCOPED_TRACE(story.str());

  // Every answer whole, nothing past them, then the end; the file's every byte.
  std::string outcome, expectedOutcome;
  for (const Answer& a : answers) {
    outcome += std::to_string(a.status) + (a.bodyBytes == a.contentLength
                                               ? " whole, "
                                               : " cut at " + std::to_string(a.bodyBytes) + " of " +
                                                     std::to_string(a.contentLength) + " bytes, ");
  }
  outcome += (trailing == 0 ? "nothing" : std::to_string(trailing) + " bytes") + " past them, then " + c.ending;
  for (int status : row.statuses) expectedOutcome += std::to_string(status) + " whole, ";
  expectedOutcome += std::string("nothing past them, then ") +
                     (wire == Wire::tls ? support::ClientWire::kTlsEnd : support::ClientWire::kPlainEnd);
  EXPECT_EQ(outcome, expectedOutcome);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0].contentLength, kFile);
  if (answers[0].bodyBytes == kFile) {
    EXPECT_TRUE(c.got.compare(answers[0].headBytes, file.size(), file) == 0) << "the file's bytes differ";
  }
  // Else the client showed nothing: its socket closed past the linger would
  // have lost it nothing.
  EXPECT_NE(c.sentPastLinger, Clock::time_point{}) << "the client sent nothing past the linger";
  EXPECT_LT(c.gotAsItSentPastLinger, expected) << "bytes, all its answers' heads tell, taken before it sent past the linger";

  // The silent client: let go after the answer's linger, neither sooner nor
  // much later. Its looks date each change only between two of them, and a
  // loaded machine may hold the watching thread back for hundreds of ms: a
  // span counts against the host only as the looks bound it in the host's
  // favour. So it was let go too soon only if even the look before it was
  // seen lingering to the look that found it gone is short; too late only
  // if even the look that saw it lingering to the last that found it held
  // is long.
  ASSERT_NE(s.lingering, Clock::time_point{}) << "the silent client's socket never lingered";
  ASSERT_NE(s.letGo, Clock::time_point{}) << "the silent client's socket lingered from " << at(start, s.lingering)
                                          << " and is still held";
  const std::string looks = "its socket came to linger between the looks at " + at(start, s.beforeLinger) +
                            " and " + at(start, s.lingering) + " and was let go between those at " +
                            at(start, s.lastHeld) + " and " + at(start, s.letGo);
  EXPECT_GE(msBetween(s.beforeLinger, s.letGo), kPromisedLingerMs - kEarlyMs)
      << "ms at most that the silent client's socket lingered: " << looks;
  EXPECT_LE(msBetween(s.lingering, s.lastHeld), kPromisedLingerMs + kLateMs)
      << "ms at least that the silent client's socket lingered: " << looks;
}

const AnswerRow kAnswerRows[] = {
    // A pipelining browser: a file and a missing one in one write, whose
    // error page ends the connection, then a GET every 50 ms while it reads.
    {"PipeliningAFileAndAMissingOne",
     "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\nGET /missing.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
     {200, 404},
     50,
     0},
    // "Connection: close", then one more GET 3 s after its socket came to
    // linger, its answer still arriving.
    {"ConnectionCloseThenALateRequest",
     "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
     {200},
     0,
     3000},
};

INSTANTIATE_TEST_SUITE_P(, TakenAnswers, ::testing::Combine(::testing::ValuesIn(kAnswerRows),
                                                            ::testing::Values(Wire::plain, Wire::tls)),
                         [](const ::testing::TestParamInfo<std::tuple<AnswerRow, Wire>>& info) {
                           return std::string(std::get<0>(info.param).id) + nameOf(std::get<1>(info.param));
                         });

// ----------------------------------------------------------- WebSockets

// The frames a WebSocket's client read after the answer to its upgrade.
struct Frames {
  bool upgraded = false;
  size_t pongs = 0;     // whole, each the payload of a ping sent
  int closeCode = -1;   // of the close frame (-1: none came; 0: none in it)
  size_t after = 0;     // bytes past the close frame
  std::string other;    // the first frame that was neither
  size_t cut = 0;       // bytes of a frame cut short at the end
};

Frames framesIn(const std::string& got, const std::string& pingPayload) {
  Frames f;
  size_t at = got.find("\r\n\r\n");
  if (at == std::string::npos || got.compare(0, 12, "HTTP/1.1 101") != 0) return f;
  f.upgraded = true;
  at += 4;
  while (at < got.size()) {
    if (f.closeCode >= 0) {
      f.after = got.size() - at;
      break;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(got.data() + at);
    size_t head = 2, length = at + 1 < got.size() ? h[1] & 0x7F : 0;
    if (length >= 126) {
      head = length == 126 ? 4 : 10;
      length = 0;
      for (size_t i = 2; i < head && at + i < got.size(); ++i) length = (length << 8) | h[i];
    }
    if (at + 2 > got.size() || at + head + length > got.size()) {
      f.cut = got.size() - at;
      break;
    }
    const std::string payload = got.substr(at + head, length);
    const int op = h[0] & 0x0F;
    if (op == 0xA && payload == pingPayload && f.other.empty()) ++f.pongs;
    else if (op == 0x8) f.closeCode = length >= 2 ? (h[head] << 8) | h[head + 1] : 0;
    else if (f.other.empty()) f.other = "opcode " + std::to_string(op) + " of " + std::to_string(length) + " bytes";
    at += head + length;
  }
  return f;
}

class TakenWebSocket : public TakingHost, public ::testing::WithParamInterface<Wire> {};

// A browser whose WebSocket the idle rule ends while pongs still wait for
// it: it reads 1 KiB every 0.25 s (4 KiB/s) through a 4 KiB receive buffer,
// pings in bursts until pongs it takes 12 s to read at that pace wait for it
// in the host's socket (a loaded host answers a burst with fewer pongs: a
// newer ping replaces a pong that waits), then sends nothing until one more
// ping 4 s after its socket came to linger (its idle end). It gets every
// pong the host wrote, then the orderly end.
TEST_P(TakenWebSocket, AnIdleEndedReaderSendingLateGetsEveryPongAndTheEnd) {
  const Wire wire = GetParam();
  constexpr size_t kTakeBytes = 1024;
  constexpr int kTakeEveryMs = 250, kPongsTakeSeconds = 12, kLateAfterIdleEndMs = 4000;
  constexpr int kBurst = 8, kMostPings = 4000;  // 500 KiB of pings: a safety net
  constexpr size_t kWaiting = kPongsTakeSeconds * kTakeBytes * (1000 / kTakeEveryMs);
  const std::string pingPayload(125, 'p');
  std::string burst;
  for (int i = 0; i < kBurst; ++i) burst += maskedFrame(0x89, pingPayload);
  const uint16_t port = start("MaxConnectionsPerClient=0\nIdleTimeout=2", wire);
  support::ClientWire browser(port, 4 << 10, ctx());
  ASSERT_TRUE(browser.ready()) << browser.ending();
  // The page's own origin: the scheme's port is the Host's.
  std::string upgrade = std::string("GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: ") +
                        (wire == Wire::tls ? "https" : "http") +
                        "://localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ClientRecord b;
  const auto start = Clock::now();
  ASSERT_TRUE(browser.put(upgrade)) << browser.ending();
  b.lastSent = Clock::now();
  auto nextTake = start;
  int pings = 0;
  bool pinging = true;
  uint32_t waitingAsItStopped = 0;
  while (!browser.ended() && Clock::now() - start < std::chrono::seconds(kRunLimitSeconds)) {
    // Its idle end: its socket, the only one, comes to linger.
    if (b.lingering == Clock::time_point{} && Tessaro::lingeringSockets() > 0) b.lingering = Clock::now();
    if (pinging) {
      const uint32_t waiting = support::hostSocketOf(port, browser.fd()).queued;
      pinging = waiting < kWaiting && pings < kMostPings;
      if (pinging && browser.put(burst)) {
        pings += kBurst;
        b.lastSent = Clock::now();
      }
      if (!pinging) waitingAsItStopped = waiting;
    }
    const auto now = Clock::now();
    if (b.lingering != Clock::time_point{} && b.lateSent == Clock::time_point{} &&
        now >= b.lingering + std::chrono::milliseconds(kLateAfterIdleEndMs)) {
      b.lateSent = now;
      b.gotAsItSentPastLinger = b.got.size();
      if (browser.put(maskedFrame(0x89, "late"))) b.lastSent = now;
    }
    if (now >= nextTake) {
      if (browser.take(b.got, kTakeBytes) > 0) b.lastTook = now;
      nextTake = now + std::chrono::milliseconds(kTakeEveryMs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  b.ending = browser.ended() ? browser.ending() : "a time-out (no end within " + std::to_string(kRunLimitSeconds) + " s)";

  const Frames f = framesIn(b.got, pingPayload);
  std::ostringstream story;
  story << "the browser got " << b.got.size() << " bytes, then " << b.ending << ": "
        << (f.upgraded ? "its upgrade's answer, " : "no upgrade's answer, ") << f.pongs << " whole pongs of its " << pings
        << " pings (" << waitingAsItStopped << " bytes waiting for it in the host's socket as it stopped), "
        << (f.closeCode >= 0 ? "a close frame (code " + std::to_string(f.closeCode) + ")" : "no close frame")
        << ", " << f.after << " bytes past it, " << f.cut << " of a frame cut short"
        << (f.other.empty() ? "" : ", a frame of " + f.other) << "; its socket lingered from " << at(start, b.lingering)
        << ", it sent its late ping at " << at(start, b.lateSent) << " having taken " << b.gotAsItSentPastLinger
        << " bytes, last took at " << at(start, b.lastTook);
  SCOPED_TRACE(story.str());
  ASSERT_NE(b.lingering, Clock::time_point{}) << "the idle rule never ended the WebSocket";
  // Else its late ping showed nothing: all had come before it.
  ASSERT_NE(b.lateSent, Clock::time_point{}) << "the browser got its end before its late ping";
  EXPECT_LT(b.gotAsItSentPastLinger, b.got.size()) << "bytes, all it got, taken before its late ping";
  // Its upgrade's answer, whole pongs and whatever frame the host ended
  // with (the idle rule writes none on /ws), nothing cut or past it, then the
  // end: an orderly end after whole frames is every byte the host wrote.
  std::string outcome = f.upgraded ? "101" : "no 101";
  outcome += f.pongs > 0 ? ", pongs" : ", no pong";
  if (!f.other.empty()) outcome += ", a frame of " + f.other;
  if (f.cut != 0) outcome += ", a frame cut short";
  if (f.after != 0) outcome += ", " + std::to_string(f.after) + " bytes past the close frame";
  outcome += ", then " + b.ending;
  EXPECT_EQ(outcome, std::string("101, pongs, then ") +
                         (wire == Wire::tls ? support::ClientWire::kTlsEnd : support::ClientWire::kPlainEnd));
  EXPECT_LE(f.pongs, static_cast<size_t>(pings));
}

INSTANTIATE_TEST_SUITE_P(, TakenWebSocket, ::testing::Values(Wire::plain, Wire::tls),
                         [](const ::testing::TestParamInfo<Wire>& info) { return nameOf(info.param); });

}  // namespace answers_taken
