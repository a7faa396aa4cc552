// A write the idle rule cuts short is owed whole or not at all: a browser
// whose WebSocket it ends in the middle of a write gets that frame (on TLS
// that record) whole, then the end of the stream at its edge, where a byte
// that is not the cut write's own would follow it: the next write's, or a
// TLS close_notify that the browser's session would read as the cut
// record's rest and fail on. Over real loopback sockets against the running
// module, plain and TLS; the TLS client reads the raw stream itself, so that
// it sees each record's edge.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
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
#include <tuple>
#include <vector>

#include "lib/entry.h"
#include "tsk/lnx_socket.h"

#include "support/bytes_received.h"
#include "support/eventually.h"
#include "support/host_socket.h"
#include "support/module_host.h"
#include "support/tls_records.h"
#include "support/ws_frame.h"

// A namespace of its own: the folder's sources may be compiled as one.
namespace cut_writes {

using Clock = std::chrono::steady_clock;

// Waits (bounded, a safety net only) until done holds.
bool waitFor(const std::function<bool()>& done) { return support::eventually(done, 60); }

enum class Wire { plain, tls };

std::string nameOf(Wire w) { return w == Wire::tls ? "Tls" : "Plain"; }
void PrintTo(Wire w, std::ostream* os) { *os << nameOf(w); }

// How a browser goes on after its burst of pings.
struct Row {
  const char* id;
  int heartbeatMs;  // an unasked pong so often, until its idle end (0: it sends nothing more)
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.id; }

// The running module with its web folder, on a port of its own, plain or TLS.
class CutWebSocket : public ::testing::TestWithParam<std::tuple<Row, Wire>> {
 protected:
  void SetUp() override {
    host_ = std::make_unique<support::ModuleHost>("tessaro-cut");
    ASSERT_TRUE(host_->ready());
    // This test's idle end is told by the lingering table's count.
    ASSERT_TRUE(waitFor([] { return Tessaro::lingeringSockets() == 0; })) << "sockets of an earlier test linger";
  }
  void TearDown() override { host_.reset(); }
  uint16_t start(const std::string& more) {
    const uint16_t port = host_->start(more, std::get<1>(GetParam()) == Wire::tls);
    EXPECT_NE(0, port);
    return port;
  }

  std::unique_ptr<support::ModuleHost> host_;
};

// A blocking socket connected to port with a receive buffer of
// receiveBuffer bytes (set before the connect, so that its window follows
// it); its waits bounded by a safety net. -1 when it could not connect.
int connectWithBuffer(uint16_t port, int receiveBuffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  const timeval wait{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Ping number i's payload (a control frame's most, 125 bytes): each pong
// tells which ping it answers.
std::string pingPayload(size_t i) {
  char head[32];
  std::snprintf(head, sizeof head, "ping %09zu ", i);
  std::string p(head);
  p.resize(125, static_cast<char>('a' + i % 26));
  return p;
}

// The frames a browser read after the answer to its upgrade.
struct Frames {
  bool upgraded = false;
  size_t pongs = 0;    // whole, each answering a ping sent, later than the one before
  int closeCode = -1;  // of the close frame (-1: none came; 0: none in it)
  size_t after = 0;    // bytes past the close frame
  std::string other;   // the first frame that was neither
  size_t cut = 0;      // bytes of a frame cut short at the end
};

Frames framesIn(const std::string& got, size_t pings) {
  Frames f;
  size_t at = got.find("\r\n\r\n");
  if (at == std::string::npos || got.compare(0, 12, "HTTP/1.1 101") != 0) return f;
  f.upgraded = true;
  at += 4;
  long answered = -1;  // the last ping a pong answered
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
    const long number = payload.size() > 5 ? std::strtol(payload.c_str() + 5, nullptr, 10) : -1;
    const bool pong = op == 0xA && number > answered && static_cast<size_t>(number) < pings &&
                      payload == pingPayload(static_cast<size_t>(number));
    if (pong && f.other.empty()) {
      ++f.pongs;
      answered = number;
    } else if (op == 0x8) {
      f.closeCode = length >= 2 ? (h[head] << 8) | h[head + 1] : 0;
    } else if (f.other.empty()) {
      f.other = "a frame that is no later pong (opcode " + std::to_string(op) + ", " + std::to_string(length) +
                " bytes, after pong " + std::to_string(f.pongs) + ")";
    }
    at += head + length;
  }
  return f;
}

// A browser opens /ws through a 4 KiB receive buffer and pings 40,000
// times at once (5 MB of pongs: far more than the host's socket holds for
// it), then reads nothing until the idle rule has ended its WebSocket (its
// socket, the only one, lingers): the host's write waits for room with part
// of a frame sent. Then it reads as fast as the bytes come, to the end of
// the stream. One sends nothing more, so that the idle rule may end it on
// either side; one keeps its input alive with an unasked pong every 0.5 s
// (a heartbeat the host answers with nothing) until its idle end, so that
// only the write's time ends it. Each gets its upgrade's answer and whole
// pongs, each answering a later ping than the one before, then the end at
// a frame's edge; on TLS every record whole and decrypted, the stream's end
// at a record's edge, and a close_notify, if one came, the last record
// (were a record made after the cut one dropped, its sequence would fail
// the close_notify).
TEST_P(CutWebSocket, AnIdleEndInTheMiddleOfAWriteEndsTheStreamAtItsEdge) {
  const Row& row = std::get<0>(GetParam());
  const Wire wire = std::get<1>(GetParam());
  constexpr size_t kPings = 40000;
  // Heartbeats sealed ahead: for a minute at most (a safety net).
  const size_t heartbeats = row.heartbeatMs > 0 ? 60000 / row.heartbeatMs : 0;
  const uint16_t port = start("MaxConnectionsPerClient=0\nIdleTimeout=2");
  const int fd = connectWithBuffer(port, 4096);
  ASSERT_GE(fd, 0);
  std::unique_ptr<support::TlsRecords> tls;
  if (wire == Wire::tls) {
    tls = std::make_unique<support::TlsRecords>(host_->clientContext());
    if (!tls->handshake(fd)) {
      ::close(fd);
      FAIL() << tls->failure();
    }
  }
  // The page's own origin: the scheme's port is the Host's.
  std::string plainOut = std::string("GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: ") +
                         (wire == Wire::tls ? "https" : "http") +
                         "://localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (size_t i = 0; i < kPings; ++i) plainOut += maskedFrame(0x89, pingPayload(i));
  // Sealed before any read: the session is this thread's alone.
  const std::string out = tls ? tls->seal(plainOut) : plainOut;
  std::vector<std::string> beats;
  for (size_t i = 0; i < heartbeats; ++i) {
    const std::string beat = maskedFrame(0x8A, "beat");
    beats.push_back(tls ? tls->seal(beat) : beat);
  }
  const auto start = Clock::now();
  const auto ms = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
  };
  // The pings go on a thread of their own (a blocking write the host reads
  // as it answers, and drops once the socket lingers).
  std::atomic<int64_t> pingsEndedMs{-1};
  std::atomic<bool> pingsWent{false}, lingering{false};
  std::atomic<size_t> beatsSent{0};
  std::thread sender([&] {
    pingsWent = sendAll(fd, out);
    pingsEndedMs = ms(Clock::now());
    for (const std::string& beat : beats) {
      for (int waited = 0; waited < row.heartbeatMs && !lingering.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (lingering.load() || !pingsWent.load() || !sendAll(fd, beat)) break;
      ++beatsSent;
    }
  });

  // Its idle end: reads nothing before it.
  const bool lingered = waitFor([] { return Tessaro::lingeringSockets() > 0; });
  // Its heartbeat has done its part. Going on, it would keep the host's
  // system from probing the browser's small window (each segment of the
  // browser's puts the probe off), and once the host let go of the socket
  // its next one would be answered with a reset.
  lingering = true;
  const int64_t lingeredMs = ms(Clock::now());
  const uint64_t receivedAsItLingered = support::bytesReceived(fd);
  std::string got, ending;
  uint64_t took = 0;  // raw bytes read
  const auto until = Clock::now() + std::chrono::seconds(60);
  // What the host's socket held for it when last looked at, while it waited.
  support::HostSocket host;
  int64_t hostSeenMs = -1;
  while (lingered && ending.empty() && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) {
      host = support::hostSocketOf(port, fd);
      hostSeenMs = ms(Clock::now());
      continue;
    }
    char b[65536];
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) {
      took += static_cast<uint64_t>(n);
      if (tls) tls->take(b, static_cast<size_t>(n), got);
      else got.append(b, static_cast<size_t>(n));
    } else if (n == 0) {
      ending = "the end";
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ending = errno == ECONNRESET ? "a reset" : std::string("a failure (") + std::strerror(errno) + ")";
    }
  }
  if (ending.empty()) ending = lingered ? "no end within 60 s" : "no idle end";
  const int64_t endedMs = ms(Clock::now());
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);

  const Frames f = framesIn(got, kPings);
  std::ostringstream story;
  story << "the browser's socket lingered at " << lingeredMs << " ms, having received " << receivedAsItLingered
        << " bytes; its pings " << (pingsWent ? "all went by " : "stopped going at ") << pingsEndedMs << " ms, then "
        << beatsSent.load() << " heartbeats; it read " << took << " bytes, then " << ending << " at " << endedMs
        << " ms";
  if (hostSeenMs >= 0) {
    story << " (as it waited, at " << hostSeenMs << " ms, the host's socket was "
          << (!host.present ? "gone"
                            : (host.held ? "held" : "the system's") + std::string(", in TCP state ") +
                                  std::to_string(host.state) + ", with " + std::to_string(host.queued) +
                                  " bytes unsent or not acknowledged")
          << ")";
  }
  if (tls) {
    story << "; " << tls->records() << " records whole, " << (tls->closeNotify() ? "a close_notify" : "no close_notify")
          << ", " << tls->partial() << " bytes of a record cut short (its head tells " << tls->partialLength() << ")"
          << (tls->failure().empty() ? "" : ", " + tls->failure());
  }
  story << "; decrypted: " << got.size() << " bytes, "
        << (f.upgraded ? "its upgrade's answer, " : "no upgrade's answer, ") << f.pongs << " whole pongs in order, "
        << (f.closeCode >= 0 ? "a close frame (code " + std::to_string(f.closeCode) + ")" : "no close frame") << ", "
        << f.after << " bytes past it, " << f.cut << " bytes of a frame cut short"
        << (f.other.empty() ? "" : ", " + f.other);
  SCOPED_TRACE(story.str());
  ASSERT_TRUE(lingered) << "the idle rule never ended the WebSocket";
  // Else the case shows nothing: the host's socket served it after its idle
  // end, past what its system had taken by then.
  EXPECT_GT(took, receivedAsItLingered) << "bytes read, all it had received as its socket lingered";

  // What it saw, beside what whole frames and records ending in order are.
  std::string outcome = f.upgraded ? "101" : "no 101";
  outcome += f.pongs > 0 ? ", pongs in order" : ", no pong";
  if (!f.other.empty()) outcome += ", " + f.other;
  if (f.cut != 0) outcome += ", a frame cut short";
  if (f.after != 0) outcome += ", " + std::to_string(f.after) + " bytes past the close frame";
  std::string expected = "101, pongs in order";
  if (tls) {
    if (!tls->failure().empty()) outcome += ", " + tls->failure();
    if (tls->partial() != 0) {
      outcome += ", a record cut short (" + std::to_string(tls->partial()) + " bytes of " +
                 (tls->partialLength() != 0 ? std::to_string(tls->partialLength()) : "a head") + ")";
    }
    if (tls->closeNotify()) outcome += ", close_notify";
    if (tls->recordsAfterCloseNotify() != 0)
      outcome += ", " + std::to_string(tls->recordsAfterCloseNotify()) + " records after it";
    // The session's own end, if the host sent it: the stream is whole.
    if (tls->closeNotify()) expected += ", close_notify";
  }
  outcome += ", then " + ending;
  expected += ", then the end";
  EXPECT_EQ(outcome, expected);
}

const Row kRows[] = {
    {"PingsAtOnce", 0},
    {"PingsThenAHeartbeat", 500},
};

INSTANTIATE_TEST_SUITE_P(, CutWebSocket,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Values(Wire::plain, Wire::tls)),
                         [](const ::testing::TestParamInfo<std::tuple<Row, Wire>>& info) {
                           return std::string(std::get<0>(info.param).id) + nameOf(std::get<1>(info.param));
                         });

}  // namespace cut_writes
