// The pass-through relay end to end: a WebSocket client on ".../passthrough"
// of the running module, and a loopback TCP server of the test's own in the
// application server's place.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/application.h"
#include "lib/entry.h"
#include "lib/passthrough_relay.h"
#include "tsk/client_connections.h"
#include "tsk/context.h"
#include "tsk/http_response.h"
#include "tsk/lnx_socket.h"

#include "support/bytes_received.h"
#include "support/loopback_listener.h"
#include "support/loopback_socket.h"
#include "support/proc_entries.h"
#include "support/self_signed.h"
#include "support/sock_diag.h"
#include "support/ws_frame.h"

namespace {

using Frame = support::ServerFrame;

// A WebSocket client that tells the server's end of the connection from a
// wait that ran out.
class Client : public support::LoopbackSocket {
 public:
  // receiveBuffer: the socket's receive buffer in bytes (0: the system's).
  explicit Client(uint16_t port, int receiveBuffer = 0) : LoopbackSocket(port, 20000, receiveBuffer) {}
  bool upgrade(const std::string& path) {
    send("GET " + path +
         " HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    return readHead(&head) && head.compare(0, 12, "HTTP/1.1 101") == 0;
  }
  // One masked frame: 0x82 binary.
  void sendFrame(unsigned char first, const std::string& payload) { send(maskedFrame(first, payload)); }
  support::ServerFrame readFrame() { return readServerFrame(); }
  // True when the server ended the WebSocket: a close frame or the end of
  // the stream, after any data frames still on the way. Bounded as a whole:
  // a relay that goes on pings more often than one read waits.
  bool ended() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      const support::ServerFrame f = readFrame();
      if (f.ok && f.opcode == 0x8) return true;
      if (!f.ok) return LoopbackSocket::ended();
    }
    return false;
  }
};

// A browser's end of a relay, plain or on TLS, that writes and reads
// blocking, each wait bounded by the socket's time-outs: a relay that holds
// it back makes a write fail, never hang. One thread at a time uses it.
class Browser {
 public:
  // receiveBuffer: the socket's receive buffer in bytes (0: the system's);
  // segment: the largest segment it announces (0: the system's).
  Browser(uint16_t port, bool tls, int receiveBuffer = 0, int segment = 0) : tls_(tls) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (segment > 0) setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    const timeval wait{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_ && tls_) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      ok_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Browser() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The WebSocket of path, from a page of the connection's scheme.
  bool upgrade(const std::string& path = "/passthrough") {
    if (!ok_ || !send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nOrigin: " +
                      (tls_ ? "https" : "http") +
                      "://localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
      return false;
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (read(&c, 1) != 1) return false;
      head += c;
    }
    return head.compare(0, 12, "HTTP/1.1 101") == 0;
  }
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const size_t n = std::min<size_t>(bytes.size() - done, 1 << 20);
      const long k = tls_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(n))
                          : ::send(fd_, bytes.data() + done, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      done += static_cast<size_t>(k);
    }
    return true;
  }
  bool sendFrame(unsigned char first, const std::string& payload) {
    return send(maskedFrame(first, payload));
  }
  // Exactly n bytes, fewer when the connection ends or a wait runs out.
  std::string readBytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const long k = read(&out[got], n - got);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    out.resize(got);
    return out;
  }
  int fd() const { return fd_; }
  // Sends a reset in place of an orderly end once closed.
  void reset() {
    const linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  // From the upgrade on, one thread may drive both ways without blocking
  // (TLS allows no reader and writer at once): queue() what is to go out and
  // pump() rounds; binary() gathers the server's payloads.
  void queue(const std::string& bytes) {
    if (!nonBlocking_) {
      fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
      if (tls_) SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      nonBlocking_ = true;
    }
    out_.erase(0, outAt_);
    outAt_ = 0;
    out_ += bytes;
  }
  size_t unsent() const { return out_.size() - outAt_; }
  // Waits for the socket (at most waitMs), writes what it takes and, when
  // reading, reads what came (at most `most` bytes); false once the
  // connection failed or ended.
  bool pump(bool reading, int waitMs, size_t most = SIZE_MAX) {
    const bool pending = reading && tls_ && SSL_pending(ssl_) > 0;
    pollfd p{fd_, static_cast<short>((reading ? POLLIN : 0) | (unsent() > 0 ? POLLOUT : 0)), 0};
    if (!pending && p.events != 0) poll(&p, 1, waitMs);
    while (unsent() > 0) {
      const size_t n = std::min<size_t>(unsent(), 16384);
      const long k = tls_ ? SSL_write(ssl_, out_.data() + outAt_, static_cast<int>(n))
                          : ::send(fd_, out_.data() + outAt_, n, MSG_NOSIGNAL);
      if (k > 0) {
        outAt_ += static_cast<size_t>(k);
        continue;
      }
      if (!wouldBlock(k)) {
        // A socket the host closed answers the next bytes with a reset:
        // the write sees it, or the end it came after (EPIPE).
        const int e = errno;
        writeEnd_ = std::string(e == ECONNRESET || e == EPIPE ? "reset" : "error") + " (" + strerror(e) + ")";
        return false;
      }
      break;
    }
    char b[65536];
    bool ended = false;
    while (reading && most > 0) {
      const long k = read(b, std::min(sizeof b, most));
      if (k > 0) {
        in_.append(b, static_cast<size_t>(k));
        received_ += static_cast<size_t>(k);
        most -= static_cast<size_t>(k);
        continue;
      }
      ended = !wouldBlock(k);
      if (ended) end_ = endOf(k);
      break;
    }
    // The server's frames are never masked.
    while (in_.size() - inAt_ >= 2) {
      const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + inAt_);
      const size_t have = in_.size() - inAt_;
      uint64_t n = h[1] & 0x7F;
      size_t at = 2;
      if (n == 126) at = 4;
      if (n == 127) at = 10;
      if (have < at) break;
      if (at > 2) {
        n = 0;
        for (size_t i = 2; i < at; ++i) n = (n << 8) | h[i];
      }
      if (have - at < n) break;
      const int op = h[0] & 0x0F;
      if (op == 0x2) binary_.append(in_, inAt_ + at, n);
      if (op == 0x8) {
        closeCode_ = n >= 2 ? (h[at] << 8) | h[at + 1] : 1005;
        closeEnd_ = inAt_ + at + n;
        return false;
      }
      inAt_ += at + n;
    }
    if (inAt_ > (1u << 20)) {
      in_.erase(0, inAt_);
      inAt_ = 0;
    }
    // The frames that came with the end are read first.
    return !ended;
  }
  const std::string& binary() const { return binary_; }
  // The bytes pump() read from the connection (on TLS once decrypted).
  size_t received() const { return received_; }
  // The code of the server's close frame, -1 before one came.
  int closeCode() const { return closeCode_; }
  // How a write of pump() failed ("": none did): "reset" when the host's
  // end of the connection was gone.
  const std::string& writeEnd() const { return writeEnd_; }
  // After the close frame pump() read: what came behind it, read to the end
  // of the connection (within waitMs), which howItEnded then tells.
  std::string afterTheClose(int waitMs = 20000) {
    if (closeCode_ == -1) return std::string();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    char b[16384];
    while (end_.empty() && std::chrono::steady_clock::now() < until) {
      if (!(tls_ && SSL_pending(ssl_) > 0)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) == 0) continue;
      }
      const long k = read(b, sizeof b);
      if (k > 0) {
        in_.append(b, static_cast<size_t>(k));
        continue;
      }
      end_ = endOf(k);
    }
    return in_.substr(closeEnd_);
  }
  // After the close frame: reads to the end of the connection (what comes is
  // dropped). "orderly": the end of the stream (on TLS a close_notify, then
  // the end), else what came in its place: "reset", "no close_notify", or
  // "no end" when none came within waitMs.
  // An end pump() read already is told as it came.
  std::string howItEnded(int waitMs = 20000) {
    if (!end_.empty()) return end_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    char b[16384];
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "no end";
      if (!(tls_ && SSL_pending(ssl_) > 0)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) == 0) continue;
      }
      const long k = read(b, sizeof b);
      if (k > 0) continue;
      const std::string end = endOf(k);
      if (!end.empty()) return end;
    }
  }

 private:
  // What a read's result k that is no byte tells of the end ("": none yet).
  std::string endOf(long k) {
    if (tls_) {
      const int e = SSL_get_error(ssl_, static_cast<int>(k));
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return "";
      if (e == SSL_ERROR_ZERO_RETURN) return "orderly";
      return errno == ECONNRESET ? "reset" : "no close_notify";
    }
    if (k == 0) return "orderly";
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return "";
    return errno == ECONNRESET ? "reset" : std::string("error ") + strerror(errno);
  }
  long read(char* into, size_t n) {
    return tls_ ? SSL_read(ssl_, into, static_cast<int>(n)) : ::recv(fd_, into, n, 0);
  }
  // A non-blocking call's result k that only means "not now".
  bool wouldBlock(long k) {
    if (tls_) {
      const int e = SSL_get_error(ssl_, static_cast<int>(k));
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
    return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  bool tls_;
  bool ok_ = false;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool nonBlocking_ = false;
  std::string out_;
  size_t outAt_ = 0;
  std::string in_;
  size_t inAt_ = 0;
  std::string binary_;
  size_t received_ = 0;
  int closeCode_ = -1;
  size_t closeEnd_ = 0;  // where the close frame ends in in_
  std::string end_;  // how the connection ended, once a read saw it
  std::string writeEnd_;  // how a write failed
};

int quietPrint(const char*, ...) { return 0; }

// Relay threads, and sockets, of this process.
size_t relayThreads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "tsk-relay") ++n;
  }
  return n;
}

// Descriptors of this process: all of them, or those whose target starts
// with prefix ("anon_inode:[eventfd]": the relays' wake-ups).
size_t descriptors(const std::string& prefix = "") {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

// The inodes of this process's sockets: tests running beside it have
// sockets of the same ports.
std::set<uint32_t> ownSockets() {
  std::set<uint32_t> own;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.compare(0, 8, "socket:[") == 0) own.insert(static_cast<uint32_t>(std::stoul(target.substr(8))));
  }
  return own;
}

size_t sockets() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.compare(0, 7, "socket:") == 0) ++n;
  }
  return n;
}

// Waits (bounded, a safety net only) until done holds.
bool eventually(const std::function<bool()>& done, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What a writer held back has sent once it has stopped: the whole stream
// (nothing held it back), or a count that a quiet second did not change.
size_t sentWhenStopped(const std::atomic<size_t>& sent, size_t whole) {
  size_t seen = sent.load();
  for (int quiet = 0; quiet < 1000 && seen < whole;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = sent.load();
    quiet = now == seen ? quiet + 50 : 0;
    seen = now;
  }
  return seen;
}

// Reads from fd until n bytes or the end; a safety-net bound per wait.
std::string readSome(int fd, size_t n) {
  std::string out;
  char b[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    const ssize_t k = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (k <= 0) break;
    out.append(b, static_cast<size_t>(k));
  }
  return out;
}

bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t k = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

// True once the peer closed fd (a read returns the end or an error); false
// when it did not within 30 s.
bool peerClosed(int fd) {
  char b[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return false;
    const ssize_t k = recv(fd, b, sizeof b, 0);
    if (k <= 0) return true;
  }
  return false;
}

// Reads and drops what comes on fd until the host ends the connection,
// however long that takes: a script that ended on a time of its own would
// end the relay with it. The test's end (the server's) ends the wait too.
void untilTheHostEnds(int fd) {
  char b[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (p.revents != 0 && recv(fd, b, sizeof b, 0) <= 0) return;
  }
}

// One listening socket; each accepted connection runs the script on a thread
// of its own.
class Server {
 public:
  using Script = std::function<void(int fd)>;
  // receiveBuffer, segment: as a Browser's, for every connection.
  explicit Server(Script script, int receiveBuffer = 0, int segment = 0) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (segment > 0) setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 64);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        std::lock_guard<std::mutex> g(lock_);
        open_.push_back(c);
        workers_.emplace_back([this, c] {
          script_(c);
          std::lock_guard<std::mutex> g(lock_);
          open_.erase(std::find(open_.begin(), open_.end(), c));
          ::close(c);
        });
      }
    });
  }
  // The connections still open end with the server: a script waiting in a
  // read returns at once, when a test that failed goes too.
  ~Server() {
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> g(lock_);
      for (int c : open_) shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex lock_;  // open_
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

void echo(int fd) {
  char b[65536];
  for (;;) {
    const ssize_t k = recv(fd, b, sizeof b, 0);
    if (k <= 0 || !sendAll(fd, std::string(b, static_cast<size_t>(k)))) return;
  }
}

// The third field of /proc/sys/net/ipv4/<name>: the most a socket's buffer
// may grow to by autotuning (a generous default when it cannot be read).
size_t tcpBufferMax(const std::string& name) {
  std::ifstream f("/proc/sys/net/ipv4/" + name);
  size_t least = 0, initial = 0, most = 0;
  if (f >> least >> initial >> most) return most;
  return 64u << 20;
}

// A stream twice what may wait on the way between the two ends, so that a
// relay that holds nothing back shows: the relay's receive buffer on the side
// it reads eagerly and two send buffers (autotuned up to the system's maxima),
// the relay's own frames or backlog, and a megabyte for the test's sockets.
size_t heldBackStreamSize() {
  const size_t held = tcpBufferMax("tcp_rmem") + 2 * tcpBufferMax("tcp_wmem") + (1u << 20) +
                      std::max(PassthroughRelay::kBrowserFrames * PassthroughRelay::kTurnBytes,
                               PassthroughRelay::kServerBacklog);
  return std::max<size_t>(24u << 20, (2 * held + 0xffff) & ~size_t{0xffff});
}

std::string base64Of(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kDigits[(v >> k) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += std::string{kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += std::string{kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + (i >> 8)) & 0xFF);
  return s;
}

// Binary payloads until n bytes arrived; pings are skipped (for 30 s
// without a payload at most), anything else ends the read.
std::string readBinary(Client& c, size_t n) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.size() < n) {
    const Frame f = c.readFrame();
    if (!f.ok) break;
    if (f.opcode == 0x9) {
      if (std::chrono::steady_clock::now() > until) break;
      continue;
    }
    until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (f.opcode != 0x2) break;
    out += f.payload;
  }
  return out;
}

// A relay's largest message (the README's figure; MaxBodySize unset), its
// first one included.
constexpr uint64_t kRelayMessageBound = uint64_t{64} << 20;

std::atomic<int64_t> fakeNow{0};
int64_t fakeClock() { return fakeNow.load(); }

// The relays' clock from now on: fakeNow, from a fixed start.
void useFakeClock() {
  fakeNow = 1000000;
  PassthroughRelay::setClockForTesting(&fakeClock);
}

// A server that echoes each connection and counts the connections that ended.
struct CountingEcho {
  std::atomic<int> ended{0};
  Server server{[this](int fd) {
    echo(fd);
    ended++;
  }};
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-relay-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    if (started_) Stop();
    PassthroughRelay::setClockForTesting(nullptr);
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t start(uint16_t appPort, const std::string& more = "") {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\nappserver_address=127.0.0.1\n"
                       << "appserver_port=" << appPort << "\n"
                       << more << "\n";
    uint16_t port = 0;
    // The host's application-server port replaces the file's.
    EXPECT_EQ(Initialize_v2(appPort, ini.string().c_str(), &quietPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    started_ = true;
    return port;
  }
  // The settings that put the host on TLS, with a certificate made for the test.
  std::string tlsSettings() {
    EXPECT_TRUE(makeSelfSigned(dir_));
    return "SSLMethod=TLSv1.2\nSSLCertificate=" + (dir_ / "cert.pem").string() +
           "\nSSLKey=" + (dir_ / "key.pem").string() + "\n";
  }
  std::unique_ptr<Client> open(uint16_t port, int receiveBuffer = 0) {
    auto c = std::make_unique<Client>(port, receiveBuffer);
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->upgrade("/passthrough"));
    return c;
  }

  std::filesystem::path dir_;
  std::filesystem::path previous_;
  bool started_ = false;
};

// The server's first bytes are a 1 MiB burst, after the browser's first
// bytes opened the connection; then it echoes. Payloads of every size class
// of a WebSocket frame go both ways unchanged and in order.
TEST_F(Relay, BytesGoBothWaysUnchanged) {
  const std::string burst = pattern(1 << 20, 7);
  std::atomic<bool> greeted{false};
  Server server([&](int fd) {
    if (readSome(fd, 5) != "hello") return;
    greeted = true;
    if (!sendAll(fd, burst)) return;
    echo(fd);
  });
  const uint16_t port = start(server.port());
  auto c = open(port);
  c->sendFrame(0x82, "hello");
  const std::string got = readBinary(*c, burst.size());
  EXPECT_TRUE(greeted.load());
  ASSERT_EQ(got.size(), burst.size());
  EXPECT_TRUE(got == burst);

  std::string all;
  for (size_t n : {1ul, 125ul, 126ul, 256ul, 20480ul, 20481ul, 65535ul, 65536ul, 300000ul}) {
    const std::string p = pattern(n, static_cast<unsigned>(n));
    c->sendFrame(0x82, p);
    all += p;
  }
  const std::string back = readBinary(*c, all.size());
  ASSERT_EQ(back.size(), all.size());
  EXPECT_TRUE(back == all);
}

// A browser that reads nothing for a while holds the server back (the relay
// keeps a bounded amount in hand) and then gets every byte in order. The
// server writes until it is held back, or until the whole stream (larger than
// everything between them could hold) has gone, and stops once the browser
// reads: only what was held has to be carried.
TEST_F(Relay, ASlowBrowserHoldsTheServerBackAndLosesNothing) {
  const std::string stream = pattern(heldBackStreamSize(), 3);
  std::atomic<size_t> sent{0};
  std::atomic<bool> enough{false};
  std::atomic<bool> ended{false};
  Server server([&](int fd) {
    if (readSome(fd, 2) == "go") {
      for (size_t at = 0; at < stream.size() && !enough.load(); at += 65536) {
        if (!sendAll(fd, stream.substr(at, 65536))) break;
        sent += 65536;
      }
    }
    ended = true;
  });
  const uint16_t port = start(server.port());
  auto c = open(port, 65536);
  c->sendFrame(0x82, "go");
  // Socket buffers on either side and the relay's frames in flight hold far
  // less than the whole stream.
  EXPECT_LT(sentWhenStopped(sent, stream.size()), stream.size() * 3 / 4);
  enough = true;
  std::string got;
  while (!(ended.load() && got.size() >= sent.load())) {
    const Frame f = c->readFrame();
    if (!f.ok) break;
    if (f.opcode == 0x9) continue;
    if (f.opcode != 0x2) break;
    got += f.payload;
  }
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  ASSERT_EQ(got.size(), sent.load());
  EXPECT_TRUE(got == stream.substr(0, sent.load()));
}

// While the browser is silent an empty ping goes out once per interval,
// though the server streams; a browser's bytes put the next ping off.
TEST_F(Relay, PingsWhileTheBrowserIsSilent) {
  useFakeClock();
  Server server(echo);
  const uint16_t port = start(server.port(), "WebSocketPing=5");
  auto c = open(port);
  c->sendFrame(0x82, "a");
  EXPECT_EQ(readBinary(*c, 1), "a");
  for (int i = 0; i < 2; ++i) {
    fakeNow += 5001;
    const Frame f = c->readFrame();
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.opcode, 0x9);
    EXPECT_EQ(f.payload, "");
  }
  // The browser speaks: the bytes come back, and only then, one interval
  // later, the next ping.
  c->sendFrame(0x82, "b");
  EXPECT_EQ(readBinary(*c, 1), "b");
  fakeNow += 5001;
  const Frame f = c->readFrame();
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.opcode, 0x9);
}

// A browser that answers no ping and sends nothing for the idle time is let
// go, told so in a close frame (1011), and its server connection with it;
// one that speaks is kept.
TEST_F(Relay, ABrowserSilentForTheIdleTimeIsLetGo) {
  useFakeClock();
  CountingEcho echoing;
  std::atomic<int>& ended = echoing.ended;
  const uint16_t port = start(echoing.server.port(), "WebSocketPing=5\nIdleTimeout=12");
  auto c = open(port);
  c->sendFrame(0x82, "a");
  EXPECT_EQ(readBinary(*c, 1), "a");
  fakeNow += 10000;
  c->sendFrame(0x82, "b");
  EXPECT_EQ(readBinary(*c, 1), "b");
  EXPECT_EQ(ended.load(), 0);
  fakeNow += 12001;
  Frame f = c->readFrame();
  while (f.ok && f.opcode == 0x9) f = c->readFrame();
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.opcode, 0x8);
  EXPECT_EQ(f.payload, std::string("\x03\xf3", 2));
  EXPECT_TRUE(c->ended());
  EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
}

// Either side closing ends the other; a server that cannot be reached ends
// the WebSocket.
TEST_F(Relay, TheServerClosingEndsTheWebSocket) {
  Server server([](int fd) {
    readSome(fd, 3);
    sendAll(fd, "bye");
  });
  const uint16_t port = start(server.port());
  auto c = open(port);
  c->sendFrame(0x82, "hi!");
  EXPECT_EQ(readBinary(*c, 3), "bye");
  EXPECT_TRUE(c->ended());
}

TEST_F(Relay, TheBrowserClosingEndsTheServerConnection) {
  std::atomic<int> ended{0};
  Server server([&](int fd) {
    if (readSome(fd, 2) == "hi" && sendAll(fd, "ok") && peerClosed(fd)) ended++;
  });
  const uint16_t port = start(server.port());
  auto c = open(port);
  c->sendFrame(0x82, "hi");
  EXPECT_EQ(readBinary(*c, 2), "ok");
  c.reset();
  EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
}

TEST_F(Relay, AnUnreachableServerEndsTheWebSocket) {
  uint16_t dead = 0;
  {
    Server gone([](int) {});
    dead = gone.port();
  }
  const uint16_t port = start(dead);
  auto c = open(port);
  c->sendFrame(0x82, "anyone?");
  EXPECT_TRUE(c->ended());
}

// What a browser read of its relay's end: the server's binary payloads, the
// code of the close frame that came (-1: none) and whether the connection
// ended after it.
struct Ending {
  std::string binary;
  int code = -1;
  bool ended = false;
};

// Reads the relay's frames until binary holds n bytes or, with n 0, to the
// close frame and the end; false when the connection ended, or a read's 20 s
// ran out, first.
bool readEnding(Browser& b, Ending& e, size_t n = 0) {
  while (n == 0 || e.binary.size() < n) {
    const std::string head = b.readBytes(2);
    if (head.size() < 2) return false;
    uint64_t size = static_cast<unsigned char>(head[1]) & 0x7F;
    if (size >= 126) {
      const size_t wide = size == 126 ? 2 : 8;
      const std::string length = b.readBytes(wide);
      if (length.size() < wide) return false;
      size = 0;
      for (const char c : length) size = (size << 8) | static_cast<unsigned char>(c);
    }
    const std::string payload = b.readBytes(size);
    if (payload.size() < size) return false;
    const int opcode = head[0] & 0x0F;
    if (opcode == 0x2) e.binary += payload;
    if (opcode == 0x8) {
      e.code = payload.size() >= 2
                   ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                   : 1005;
      e.ended = peerClosed(b.fd());
      return true;
    }
  }
  return true;
}

// However the server ends, plain and on TLS, the browser gets every byte the
// server sent before its end, then a close frame that says how it ended
// (1000 an orderly end; 1011 a reset, or no server at all), then the end of
// the connection. A browser that reads late, the server long gone, too.
TEST_F(Relay, EveryEndOfTheServerReachesTheBrowserInACloseFrame) {
  constexpr size_t kKiB = 1024;
  struct Case {
    const char* name;
    bool reachable;
    size_t bytes;    // the server writes these first
    bool reset;      // and then resets, once the browser has them, else closes
    int readLateMs;  // the browser waits before it reads
    int code;
  };
  const Case cases[] = {
      {"reads and closes", true, 0, false, 0, 1000},
      {"writes 100 KiB and closes", true, 100 * kKiB, false, 0, 1000},
      {"writes 8 MiB and closes, the browser reading late", true, 8192 * kKiB, false, 2000, 1000},
      {"reads and resets", true, 0, true, 0, 1011},
      {"writes 100 KiB and resets", true, 100 * kKiB, true, 0, 1011},
      {"cannot be reached", false, 0, false, 0, 1011},
  };
  // The browser's first byte names its case.
  Server server([&](int fd) {
    const std::string first = readSome(fd, 1);
    if (first.size() != 1 || first[0] < '0' || first[0] >= '0' + static_cast<int>(std::size(cases))) return;
    const Case& k = cases[first[0] - '0'];
    if (!sendAll(fd, pattern(k.bytes, static_cast<unsigned>(k.bytes)))) return;
    if (!k.reset) return;
    // Only once the browser has them: a reset drops what waits unsent.
    if (k.bytes > 0 && readSome(fd, 1) != "!") return;
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  uint16_t dead = 0;
  {
    Server gone([](int) {});
    dead = gone.port();
  }
  for (const bool tls : {false, true}) {
    for (const bool reachable : {true, false}) {
      const uint16_t port = start(reachable ? server.port() : dead, tls ? tlsSettings() : std::string());
      for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        if (k.reachable != reachable) continue;
        SCOPED_TRACE(std::string(tls ? "TLS: " : "plain: ") + "the server " + k.name);
        Browser b(port, tls);
        ASSERT_TRUE(b.upgrade());
        ASSERT_TRUE(b.sendFrame(0x82, std::string(1, static_cast<char>('0' + i))));
        std::this_thread::sleep_for(std::chrono::milliseconds(k.readLateMs));
        Ending e;
        if (k.reset && k.bytes > 0) {
          ASSERT_TRUE(readEnding(b, e, k.bytes));
          ASSERT_TRUE(b.sendFrame(0x82, "!"));
        }
        readEnding(b, e);
        EXPECT_EQ(e.binary.size(), k.bytes);
        EXPECT_TRUE(e.binary == pattern(k.bytes, static_cast<unsigned>(k.bytes)));
        EXPECT_EQ(e.code, k.code);
        EXPECT_TRUE(e.ended);
      }
      Stop();
      started_ = false;
    }
  }
}

// A browser held back for its server, the server reading nothing for twice
// the idle time and more, is not silent: plain and on TLS, its 16 MiB
// message reaches the server whole and the relay stays open. The plain
// relay's idle time runs on the test's clock, moved on by four idle times
// once the hold surely began; the TLS connection's on the real one.
TEST_F(Relay, ABrowserHeldForItsServerIsNotIdle) {
  const std::string message = pattern(16 << 20, 41);
  // Made before the WebSocket opens: the making takes a while under a
  // sanitizer, which the connection's idle time would count.
  const std::string frame = maskedFrame(0x82, message);
  struct Road {
    const char* name;
    bool tls;
    int idleSeconds;
  };
  const Road roads[] = {{"plain", false, 12}, {"TLS", true, 4}};
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    if (r.tls) {
      PassthroughRelay::setClockForTesting(nullptr);
    } else {
      useFakeClock();
    }
    std::atomic<bool> reading{false};
    std::atomic<int> same{-1};  // what the server read is the message (-1: not read yet)
    Server server([&](int fd) {
      while (!reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      same = readSome(fd, message.size()) == message ? 1 : 0;
      // Open until the relay ends.
      if (same.load() == 1 && sendAll(fd, "ok")) peerClosed(fd);
    });
    const uint16_t port =
        start(server.port(), "IdleTimeout=" + std::to_string(r.idleSeconds) + "\n" + (r.tls ? tlsSettings() : ""));
    {
      Browser b(port, r.tls);
      ASSERT_TRUE(b.upgrade());
      std::atomic<bool> sent{false};
      std::thread writer([&] { sent = b.send(frame); });
      if (r.tls) {
        std::this_thread::sleep_for(std::chrono::seconds(2 * r.idleSeconds + 1));
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (int i = 0; i < 8; ++i) {
          fakeNow += r.idleSeconds * 500;
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
      }
      reading = true;
      writer.join();
      EXPECT_TRUE(sent.load()) << "the relay ended while it held the browser";
      EXPECT_TRUE(eventually([&] { return same.load() >= 0; }));
      EXPECT_EQ(same.load(), 1);
      // Open: the server's answer comes, after any pings, and no close.
      Ending e;
      EXPECT_TRUE(readEnding(b, e, 2));
      EXPECT_EQ(e.binary, "ok");
      EXPECT_EQ(e.code, -1);
    }
    Stop();
    started_ = false;
  }
}

// Many relays, ended by either side: no thread and no descriptor stays.
TEST_F(Relay, NothingIsLeftBehind) {
  Server server([](int fd) {
    const std::string first = readSome(fd, 1);
    if (first == "s") return;  // the server ends this one
    if (sendAll(fd, first)) echo(fd);
  });
  const uint16_t port = start(server.port());
  int expected = 0;
  // Half end by the server, half by the browser.
  auto round = [&] {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; ++i) {
      clients.push_back(open(port));
      clients.back()->sendFrame(0x82, i % 2 == 0 ? "s" : "e");
    }
    for (int i = 1; i < 16; i += 2) EXPECT_EQ(readBinary(*clients[i], 1), "e");
    for (int i = 0; i < 16; i += 2) EXPECT_TRUE(clients[i]->ended());
    // The count sees them while they run.
    EXPECT_GE(relayThreads(), 1u);
    clients.clear();
    expected += 16;
    EXPECT_TRUE(eventually([&] { return server.accepted() == expected; }));
  };
  // A first round lets the framework grow the pools it keeps for good.
  round();
  const size_t before = sockets();
  round();
  // A relay thread is one that ends: none is left, and with it no socket of
  // either side.
  EXPECT_TRUE(eventually([&] { return relayThreads() == 0; })) << relayThreads() << " relay threads left";
  EXPECT_TRUE(eventually([&] { return sockets() <= before; })) << sockets() << " sockets, " << before << " before";
}

// The browser's frames as they may arrive once the relay reads its socket:
// joined to the first message (the bytes the HTTP layer read past it are
// handed over), split anywhere, fragmented with a ping between the
// fragments, and text (a "data:" URL is decoded as the HTTP layer does).
TEST_F(Relay, BrowserFramesAnyHowTheyArriveReachTheServerWhole) {
  const std::string big = pattern(300000, 5);
  const std::string split = maskedFrame(0x82, big);
  // Head and mask are 6 bytes: the read ends after F0, inside "😀".
  const std::string fragment = maskedFrame(0x00, "\x82\xAC\xF0\x9F");
  // A frame without FIN, and one that continues it.
  const auto part = [](unsigned char first, const std::string& p) { return maskedFrame(first, p); };
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // written one by one, a pause between
    std::string toServer;
    std::string pong;  // the payload of the pong expected, if any
  };
  const Case cases[] = {
      {"joined to the first message", {maskedFrame(0x82, "a") + maskedFrame(0x82, "bc") + maskedFrame(0x82, "def")},
       "abcdef", ""},
      {"split in the head and in the payload",
       {maskedFrame(0x82, "x"), split.substr(0, 1), split.substr(1, 2), split.substr(3, 5), split.substr(8, 1000),
        split.substr(1008)},
       "x" + big, ""},
      {"fragmented, a ping between",
       {maskedFrame(0x82, "x"), part(0x02, "ab"), maskedFrame(0x89, "p1"), part(0x80, "cd")}, "xabcd", "p1"},
      {"text, a data URL decoded", {maskedFrame(0x82, "x"), maskedFrame(0x81, "data:a/b;base64,aGk="), maskedFrame(0x81, "é!")},
       "xhié!", ""},
      // "€" is E2 82 AC, "😀" F0 9F 98 80: split between fragments, a ping
      // between them, and between two reads inside a frame.
      {"text, code points split across fragments and reads",
       {maskedFrame(0x82, "x"), part(0x01, "a\xE2"), maskedFrame(0x89, "p2"), fragment.substr(0, 9), fragment.substr(9),
        part(0x80, "\x98\x80!")},
       "xa\xE2\x82\xAC\xF0\x9F\x98\x80!", "p2"},
      {"a data URL split across fragments", {maskedFrame(0x82, "x"), part(0x01, "data:a/b;ba"), part(0x80, "se64,aGk=")},
       "xhi", ""},
      {"a data URL whose base64 breaks before a byte went on goes as it came",
       {maskedFrame(0x82, "x"), part(0x01, "data:a/b;base64,a"), part(0x80, "Gk*")}, "xdata:a/b;base64,aGk*", ""},
      {"a long data URL, decoded as it comes",
       {maskedFrame(0x82, "x"), part(0x01, "data:application/octet-stream;base64," + base64Of(big).substr(0, 200000)),
        part(0x80, base64Of(big).substr(200000))},
       "x" + big, ""},
      {"a text that merely starts like a data URL", {maskedFrame(0x82, "x"), maskedFrame(0x81, "data:;base64,")},
       "xdata:;base64,", ""},
  };
  Server server(echo);
  const uint16_t port = start(server.port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = open(port);
    for (const std::string& chunk : k.chunks) {
      c->send(chunk);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string back, pong;
    while (back.size() < k.toServer.size()) {
      const Frame f = c->readFrame();
      if (!f.ok) break;
      if (f.opcode == 0xA) pong += f.payload;
      if (f.opcode == 0x2) back += f.payload;
    }
    EXPECT_TRUE(back == k.toServer) << back.size() << " bytes of " << k.toServer.size();
    if (!k.pong.empty() && pong.empty()) {
      const Frame f = c->readFrame();
      if (f.ok && f.opcode == 0xA) pong = f.payload;
    }
    EXPECT_EQ(pong, k.pong);
  }
}

// A frame that breaks the WebSocket's rules after the relay took the socket
// closes it with the code that says why, and the server's connection ends;
// a close frame of the browser is answered with its own code.
TEST_F(Relay, BrokenFramesAndTheBrowsersCloseAreAnsweredWithACode) {
  struct Case {
    const char* name;
    std::string frame;
    int code;
  };
  std::string tooLongPing = maskedFrame(0x89, std::string(126, 'p'));
  // A head with a 64-bit length and a zero mask, and nothing after it.
  const auto longHead = [](unsigned char first, uint64_t length) {
    std::string h{static_cast<char>(first), static_cast<char>(0xFF)};
    for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
    return h + std::string(4, '\0');
  };
  const Case cases[] = {
      {"a length with its top bit set", longHead(0x82, 1ull << 63), 1002},
      {"a fragment whose length would wrap the message's size",
       maskedFrame(0x02, std::string(1000, 'a')) + longHead(0x00, ~0ull - 999) + "xxxx", 1002},
      {"reserved bits set", maskedFrame(0xC2, "a"), 1002},
      {"unknown operation", maskedFrame(0x83, "a"), 1002},
      {"continuation without a message", maskedFrame(0x80, "a"), 1002},
      {"fragmented control frame", maskedFrame(0x09, "a"), 1002},
      {"control frame over 125 bytes", tooLongPing, 1002},
      {"text that is not UTF-8", maskedFrame(0x81, "a\xff"), 1007},
      {"text ending inside a sequence", maskedFrame(0x81, "a\xc3"), 1007},
      {"text broken after a sequence begun in an earlier fragment",
       maskedFrame(0x01, "a\xE2\x82") + maskedFrame(0x80, "x"), 1007},
      {"a data URL found not base64 after decoded bytes went on",
       maskedFrame(0x01, "data:a/b;base64,aGVs") + maskedFrame(0x80, "bG8!"), 1007},
      {"close with a code no peer sends", maskedFrame(0x88, std::string("\x03\xed", 2)), 1002},
      {"close with a one-byte payload", maskedFrame(0x88, "x"), 1002},
      {"close with a reason not UTF-8", maskedFrame(0x88, std::string("\x03\xe8\xff", 3)), 1007},
      {"close, normal", maskedFrame(0x88, std::string("\x03\xe8", 2) + "bye"), 1000},
      {"close, an application's code", maskedFrame(0x88, std::string("\x0f\xa0", 2)), 4000},
  };
  std::atomic<int> ended{0};
  Server server([&](int fd) {
    const std::string first = readSome(fd, 1);
    if (sendAll(fd, first) && peerClosed(fd)) ended++;
  });
  const uint16_t port = start(server.port());
  int expected = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = open(port);
    c->sendFrame(0x82, "x");
    EXPECT_EQ(readBinary(*c, 1), "x");
    c->send(k.frame);
    Frame f = c->readFrame();
    while (f.ok && f.opcode == 0x9) f = c->readFrame();
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.opcode, 0x8);
    ASSERT_EQ(f.payload.size() >= 2, true);
    EXPECT_EQ((static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]), k.code);
    ++expected;
    EXPECT_TRUE(eventually([&] { return ended.load() == expected; }));
    EXPECT_TRUE(c->ended());
  }
}

// A text of n bytes, whole code points of one to four bytes.
std::string utf8Text(size_t n) {
  const std::string unit = "h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC\xF0\x9F\x98\x80 ";
  std::string s;
  s.reserve(n + unit.size());
  while (s.size() + unit.size() <= n) s += unit;
  return s + std::string(n - s.size(), '.');
}

// Where the code point of text that at falls in starts (at itself on a
// code point's first byte).
size_t codePointStart(const std::string& text, size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The message as frames of at most size bytes of payload (first: the first
// frame's opcode), so that code points are split between them.
std::string framed(unsigned char opcode, const std::string& message, size_t size) {
  std::string out;
  for (size_t at = 0; at < message.size(); at += size) {
    const bool last = at + size >= message.size();
    out += maskedFrame(static_cast<unsigned char>((last ? 0x80 : 0) | (at == 0 ? opcode : 0)), message.substr(at, size));
  }
  return out;
}

// A server that keeps all it reads, under a lock, until told to stop.
struct KeepingServer {
  std::mutex lock;
  std::string got;
  std::atomic<bool> done{false};
  std::atomic<int> ended{0};  // connections whose end was read
  Server server{[this](int fd) {
    char b[65536];
    while (!done.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t k = recv(fd, b, sizeof b, 0);
      if (k <= 0) break;
      std::lock_guard<std::mutex> g(lock);
      got.append(b, static_cast<size_t>(k));
    }
    ++ended;
  }};
  ~KeepingServer() { done = true; }
  size_t size() {
    std::lock_guard<std::mutex> g(lock);
    return got.size();
  }
  // Whether what came is exactly the bytes given.
  bool has(const std::string& bytes) {
    std::lock_guard<std::mutex> g(lock);
    return got == bytes;
  }
  // What came from the byte at on.
  std::string since(size_t at) {
    std::lock_guard<std::mutex> g(lock);
    return got.substr(std::min(at, got.size()));
  }
};

// A 16 MiB message, text or binary, passes as its frames come: the server
// has every fragment before the last is sent, and all of it whole at the
// end. Then the relay idles, and what its buffers grew to goes back to
// their first size.
TEST_F(Relay, LargeMessagesPassAsTheyComeAndAnIdleRelayGivesItsBuffersBack) {
  struct Case {
    const char* name;
    unsigned char opcode;
    std::string message;
  };
  const Case cases[] = {
      {"text", 0x1, utf8Text(16u << 20)},
      {"binary", 0x2, pattern(16u << 20, 17)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KeepingServer keeping;
    const uint16_t port = start(keeping.server.port());
    auto c = open(port);
    c->sendFrame(0x82, "s");
    const std::string frames = framed(k.opcode, k.message, (1u << 20) + 1);
    // All but the last frame (its head is 10 bytes and a mask).
    const size_t lastSize = 14 + k.message.size() % ((1u << 20) + 1);
    c->send(frames.substr(0, frames.size() - lastSize));
    // A text's code point cut by the last frame waits for the rest of it.
    const size_t cut = k.message.size() - (lastSize - 14);
    const size_t before = k.opcode == 0x1 ? codePointStart(k.message, cut) : cut;
    EXPECT_TRUE(eventually([&] { return keeping.size() == 1 + before; }, 30))
        << keeping.size() << " bytes at the server before the last fragment";
    c->send(frames.substr(frames.size() - lastSize));
    EXPECT_TRUE(eventually([&] { return keeping.size() >= 1 + k.message.size(); }, 30));
    EXPECT_TRUE(keeping.has("s" + k.message)) << keeping.size() << " bytes";
    const size_t small = 5 * PassthroughRelay::kFirstBytes;
    EXPECT_TRUE(eventually([&] { return PassthroughRelay::heldByLive() <= small; }, 10))
        << PassthroughRelay::heldByLive() << " bytes held while idle";
    // Still relaying.
    c->sendFrame(0x82, "t");
    EXPECT_TRUE(eventually([&] { return keeping.size() == 2 + k.message.size(); }, 30));
    keeping.done = true;
    c.reset();
    Stop();
    started_ = false;
  }
}

// The first message has the relay's bound, far larger than a command's
// 4 MiB, and passes as it comes, as the ones after it do: the server has its
// bytes before the last of them are sent.
TEST_F(Relay, AFirstMessageUpToTheRelaysBoundPassesAsItComes) {
  struct Case {
    const char* name;
    std::string frames;
    std::string toServer;
    size_t heldBack;  // the bytes of frames sent only once the server has those before
    size_t carried;   // the bytes of toServer in them
  };
  const std::string text = utf8Text(6u << 20);
  const std::string bound = pattern(kRelayMessageBound, 19);
  const size_t lastText = text.size() % ((1u << 20) + 1);
  const Case cases[] = {
      {"text in fragments", framed(0x1, text, (1u << 20) + 1), text, 14 + lastText, lastText},
      {"binary of the whole bound", maskedFrame(0x82, bound), bound, 1u << 20, 1u << 20},
  };
  KeepingServer keeping;
  const uint16_t port = start(keeping.server.port());
  std::string all;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = open(port);
    const size_t before = keeping.size();
    c->send(k.frames.substr(0, k.frames.size() - k.heldBack));
    EXPECT_TRUE(eventually([&] { return keeping.size() == before + k.toServer.size() - k.carried; }, 60))
        << keeping.size() - before << " bytes at the server before the rest was sent";
    c->send(k.frames.substr(k.frames.size() - k.heldBack));
    all += k.toServer;
    EXPECT_TRUE(eventually([&] { return keeping.size() >= all.size(); }, 60)) << keeping.size() << " bytes";
    EXPECT_TRUE(keeping.has(all));
    // The relay goes on.
    c->sendFrame(0x82, "+");
    all += "+";
    EXPECT_TRUE(eventually([&] { return keeping.size() >= all.size(); }, 30));
    EXPECT_TRUE(keeping.has(all));
  }
}

// The relay of a plain host (its own socket) and of a TLS host (through the
// engine): the same rules hold for both.
class RelayOfEither : public Relay, public ::testing::WithParamInterface<bool> {
 protected:
  bool tls() const { return GetParam(); }
  uint16_t startEither(uint16_t appPort) { return start(appPort, tls() ? tlsSettings() : std::string()); }
  std::unique_ptr<Browser> openEither(uint16_t port, int receiveBuffer = 0) {
    auto b = std::make_unique<Browser>(port, tls(), receiveBuffer);
    EXPECT_TRUE(b->upgrade());
    return b;
  }
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RelayOfEither, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

// A server that reads nothing for a while holds the browser back: the relay
// stops reading the browser's connection instead of keeping what it sends
// (or ending), and every byte arrives in order once the server reads. The
// browser writes until it is held back, or until the whole stream has gone,
// and stops once the server reads: only what was held has to be carried.
TEST_P(RelayOfEither, ASlowServerHoldsTheBrowserBackAndLosesNothing) {
  const std::string stream = pattern(heldBackStreamSize(), 9);
  std::atomic<bool> reading{false};
  std::atomic<bool> ended{false};  // the writer's, once it has stopped
  std::atomic<size_t> sent{0};
  std::atomic<bool> done{false};
  std::string got;
  Server server([&](int fd) {
    got = readSome(fd, 1);
    while (!reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Until everything the writer sent has come; a minute without a byte
    // is the safety net.
    char b[65536];
    for (int quietMs = 0; quietMs < 60000;) {
      if (ended.load() && got.size() >= sent.load() + 1) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        quietMs += 100;
        continue;
      }
      quietMs = 0;
      const ssize_t k = recv(fd, b, sizeof b, 0);
      if (k <= 0) break;
      got.append(b, static_cast<size_t>(k));
    }
    done = true;
  });
  const uint16_t port = startEither(server.port());
  auto c = openEither(port);
  c->sendFrame(0x82, "s");
  std::atomic<bool> enough{false};
  std::thread writer([&] {
    for (size_t at = 0; at < stream.size() && !enough.load(); at += 65536) {
      if (!c->sendFrame(0x82, stream.substr(at, 65536))) break;
      sent += 65536;
    }
    ended = true;
  });
  // Socket buffers on either side and the relay's bounded backlog hold far
  // less than the whole stream.
  EXPECT_LT(sentWhenStopped(sent, stream.size()), stream.size() * 3 / 4);
  enough = true;
  reading = true;
  writer.join();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_EQ(got.size(), sent.load() + 1);
  EXPECT_TRUE(got == "s" + stream.substr(0, sent.load()));
}

// A browser that reads nothing, the server's stream waiting for it, still
// sends: its messages (of every size up to 256 KiB, after an unasked empty
// pong) reach the server whole and in order. What the relay writes to the
// browser is the server's, bounded on its own, and holds none of the
// browser's bytes back.
TEST_P(RelayOfEither, ABrowserThatReadsNothingStillReachesTheServer) {
  const std::string toBrowser = pattern(heldBackStreamSize(), 5);
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::string got;  // under lock
  Server server([&](int fd) {
    // Writes the stream while the socket takes it and reads all that comes,
    // until the test is done or the relay ends.
    char b[65536];
    size_t at = 0;
    while (!stop.load()) {
      pollfd p{fd, static_cast<short>(POLLIN | (at < toBrowser.size() ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (p.revents & POLLIN) {
        const ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (k == 0 || (k < 0 && errno != EAGAIN)) return;
        if (k > 0) {
          std::lock_guard<std::mutex> g(lock);
          got.append(b, static_cast<size_t>(k));
        }
      }
      if (p.revents & POLLOUT) {
        const ssize_t k =
            ::send(fd, toBrowser.data() + at, std::min<size_t>(65536, toBrowser.size() - at), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) sent += static_cast<size_t>(k);
        if (k > 0) at += static_cast<size_t>(k);
      }
    }
  });
  const uint16_t port = startEither(server.port());
  auto c = openEither(port, 65536);
  ASSERT_TRUE(c->sendFrame(0x82, "go"));
  // The server's stream waits for the browser: every buffer on the way full.
  ASSERT_LT(sentWhenStopped(sent, toBrowser.size()), toBrowser.size());
  std::mt19937 random(11);
  std::string messages = "go";
  ASSERT_TRUE(c->sendFrame(0x8A, ""));
  for (unsigned i = 0; messages.size() < (3u << 20); ++i) {
    const std::string m = pattern(std::uniform_int_distribution<size_t>(1, 256 << 10)(random), i);
    ASSERT_TRUE(c->sendFrame(0x82, m)) << "held back after " << messages.size() << " bytes";
    messages += m;
  }
  const auto arrived = [&] {
    std::lock_guard<std::mutex> g(lock);
    return got.size() >= messages.size();
  };
  EXPECT_TRUE(eventually(arrived, 30));
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(got.size(), messages.size());
    EXPECT_TRUE(got == messages);
  }
  stop = true;
  c->reset();
}

// Both sides stream at once, the browser in messages of 1 B to 256 KiB, and
// the server reads nothing (and, in the second case, neither does the
// browser) for longer than a WebSocket message may take elsewhere: the
// browser is held back, in the middle of a message as it happens, and then
// every byte arrives both ways. A relay's messages have no time limit, and
// what holds a side back is the other side, not a clock.
TEST_P(RelayOfEither, SidesThatPausePastTheMessageTimeLoseNothing) {
  constexpr int kMessageSeconds = 2;  // "MaxRequestTime", the message time
  constexpr auto kPause = std::chrono::seconds(2 * kMessageSeconds + 1);
  struct Case {
    const char* name;
    bool browserReads;  // during the server's pause
  };
  const Case cases[] = {{"the server paused", true}, {"neither side reading", false}};
  const size_t whole = heldBackStreamSize();
  const std::string toBrowser = pattern(whole, 21);
  const std::string toServer = pattern(whole, 22);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<bool> serverReads{false};
    std::atomic<bool> finished{false};
    std::atomic<size_t> serverGot{0};
    std::atomic<int> serverSame{-1};  // what the server read is the browser's stream (-1: not all came)
    Server server([&](int fd) {
      std::thread writer([&] { sendAll(fd, toBrowser); });
      while (!serverReads.load() && !finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::string got;
      char b[65536];
      while (!finished.load() && got.size() < whole) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, b, std::min(sizeof b, whole - got.size()), 0);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
        serverGot = got.size();
      }
      if (got.size() == whole) serverSame = got == toServer ? 1 : 0;
      // Open until the browser has had the rest of the server's stream.
      while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      shutdown(fd, SHUT_RDWR);
      writer.join();
    });
    struct Finish {
      std::atomic<bool>& f;
      ~Finish() { f = true; }
    } finish{finished};
    const uint16_t port =
        start(server.port(), "MaxRequestTime=" + std::to_string(kMessageSeconds) + "\n" +
                                 (tls() ? tlsSettings() : std::string()));
    auto c = openEither(port);
    std::mt19937 random(13);
    size_t queued = 0;
    const auto pauseEnd = std::chrono::steady_clock::now() + kPause;
    auto lastMove = std::chrono::steady_clock::now();
    size_t seen = 0;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const bool paused = now < pauseEnd;
      if (!paused) serverReads = true;
      while (queued < whole && c->unsent() < (1u << 20)) {
        const size_t n = std::min(std::uniform_int_distribution<size_t>(1, 256 << 10)(random), whole - queued);
        c->queue(maskedFrame(0x82, toServer.substr(queued, n)));
        queued += n;
      }
      if (!c->pump(k.browserReads || !paused, 10)) break;
      if (c->binary().size() >= whole && serverGot.load() >= whole) break;
      // The safety net only: nothing moved for long.
      const size_t moved = c->binary().size() + serverGot.load() + queued - c->unsent();
      if (moved != seen || paused) {
        seen = moved;
        lastMove = now;
      } else if (now - lastMove > std::chrono::seconds(30)) {
        break;
      }
    }
    EXPECT_EQ(c->closeCode(), -1);
    EXPECT_EQ(c->binary().size(), whole);
    EXPECT_TRUE(c->binary() == toBrowser);
    EXPECT_EQ(serverGot.load(), whole);
    EXPECT_TRUE(eventually([&] { return serverSame.load() == 1; }, 10)) << serverSame.load();
    finished = true;
    c.reset();
    Stop();
    started_ = false;
  }
}

// A server's side that writes blocks of pattern(65536, seed) until the
// relay ends its connection, reading and dropping what comes meanwhile.
void streamUntilEnd(int fd, unsigned seed) {
  const std::string block = pattern(65536, seed);
  char b[65536];
  for (;;) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 100) < 0) break;
    if ((p.revents & POLLIN) && recv(fd, b, sizeof b, MSG_DONTWAIT) == 0) break;
    if ((p.revents & POLLOUT) && ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
        errno != EAGAIN)
      break;
    if (p.revents & (POLLERR | POLLHUP)) break;
  }
}

// The idle time still bounds a relay's browser: one that stops in the middle
// of a message and reads none of the server's stream is let go at the idle
// time, not at the message time, and the server's connection with it.
TEST_P(RelayOfEither, ABrowserSilentInAMessageIsLetGoAtTheIdleTime) {
  constexpr int kMessageSeconds = 1;
  constexpr int kIdleSeconds = 8;
  std::atomic<bool> serverEnded{false};
  Server server([&](int fd) {
    if (readSome(fd, 2) == "go") {
      streamUntilEnd(fd, 4);
    }
    serverEnded = true;
  });
  const uint16_t port = start(server.port(), "MaxRequestTime=" + std::to_string(kMessageSeconds) +
                                                 "\nIdleTimeout=" + std::to_string(kIdleSeconds) + "\n" +
                                                 (tls() ? tlsSettings() : std::string()));
  auto c = openEither(port, 65536);
  ASSERT_TRUE(c->sendFrame(0x82, "go"));
  // Half of a message, then nothing.
  const std::string half = maskedFrame(0x82, pattern(4096, 6)).substr(0, 2000);
  ASSERT_TRUE(c->send(half));
  std::this_thread::sleep_for(std::chrono::seconds(3 * kMessageSeconds));
  EXPECT_FALSE(serverEnded.load()) << "ended before the idle time";
  EXPECT_TRUE(eventually([&] { return serverEnded.load(); }, 60));
  c->reset();
}

// A server of a small window (so that the relay soon holds bytes for it)
// that, once it read the browser's first byte, sends `first` bytes as they
// fit and reads nothing; it resets a connection (SO_LINGER 0) once told to.
struct ResettingServer {
  explicit ResettingServer(size_t firstBytes) : first(pattern(firstBytes, 17)) {}
  bool takeReset() {
    int n = resets.load();
    while (n > 0) {
      if (resets.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  const std::string first;
  std::atomic<int> resets{0};  // connections to reset from now on
  Server server{[this](int fd) {
                  if (readSome(fd, 1).size() != 1) return;
                  size_t at = 0;
                  // A browser may read none of it: what fits goes, until the reset.
                  while (!takeReset()) {
                    if (at < first.size()) {
                      const ssize_t k =
                          ::send(fd, first.data() + at, first.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
                      if (k > 0) {
                        at += static_cast<size_t>(k);
                        continue;
                      }
                      if (k < 0 && errno != EAGAIN) return;
                    }
                    pollfd p{fd, static_cast<short>(at < first.size() ? POLLOUT : 0), 0};
                    // Shut down by the test's end: no reset to wait for.
                    if (poll(&p, 1, 5) > 0 && (p.revents & (POLLERR | POLLHUP))) return;
                  }
                  const linger l{1, 0};
                  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                },
                4096, 1460};
};

// What a browser sends once its first byte went: pings (their pongs wait for
// it), then three 64 KiB messages, more than the small window of a
// ResettingServer takes, and less than the relay holds back on: the relay
// reads all of it and holds the rest for the server.
std::string pingsThenMore(int pings) {
  std::string more;
  for (int i = 0; i < pings; ++i) more += maskedFrame(0x89, std::string(125, 'p'));
  for (unsigned i = 0; i < 3; ++i) more += maskedFrame(0x82, pattern(64 << 10, i));
  return more;
}

// A server that resets its connection while the relay holds the browser's
// bytes for it: the relay's next write to it fails, before any read. Plain
// and on TLS, the browser gets every byte the server sent before and the
// pongs it is owed (a plain relay still holds them: the browser's window is
// small), then a close frame 1011, then the end.
TEST_P(RelayOfEither, AFailedWriteToTheServerReachesTheBrowserInACloseFrame) {
  constexpr size_t kFirst = 1 << 10;
  ResettingServer resetting(kFirst);
  const uint16_t port = startEither(resetting.server.port());
  Browser b(port, tls(), 4096, 1460);
  ASSERT_TRUE(b.upgrade());
  ASSERT_TRUE(b.sendFrame(0x82, "r"));
  Ending e;
  ASSERT_TRUE(readEnding(b, e, kFirst));
  // Held from here on, bytes stay held: the server reads no more. (What the
  // browser sent while the relay connected was held too, and went.) Fewer
  // pongs than the relay lets wait for the browser: it reads all.
  constexpr int kPings = 2000;
  static_assert(kPings * (2 + 125) < PassthroughRelay::kBrowserBacklog, "the pongs never stop the reading");
  PassthroughRelay::mostHeldForServer(true);
  ASSERT_TRUE(b.send(pingsThenMore(kPings)));
  ASSERT_TRUE(eventually([] { return PassthroughRelay::mostHeldForServer() > 0; }));
  // All the browser sent is with the host before the server resets: bytes
  // that reached a connection the relay's end had closed would reset it.
  ASSERT_TRUE(eventually([&] {
    int queued = -1;
    return ioctl(b.fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
  })) << "the browser's bytes never all reached the host";
  resetting.resets = 1;
  // The relay saw the reset before the browser reads again: what the relay
  // owes it still waits in the relay then.
  ASSERT_TRUE(eventually([&] { return resetting.resets.load() == 0; }));
  ASSERT_TRUE(eventually([] { return PassthroughRelay::runningLive() == 0; })) << "the relay runs on";
  EXPECT_TRUE(readEnding(b, e));
  EXPECT_EQ(e.binary.size(), kFirst);
  EXPECT_TRUE(e.binary == resetting.first);
  EXPECT_EQ(e.code, 1011);
  EXPECT_TRUE(e.ended);
}

// What the server's socket fd wrote that the host has not read yet: not
// acknowledged by the host's kernel, or held there unread (-1: unknown).
int64_t unreadByTheHost(int fd) {
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  sockaddr_in own{}, host{};
  socklen_t size = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0) return -1;
  size = sizeof host;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&host), &size) != 0) return -1;
  int64_t unread = -1;
  support::eachTcpSocket(~0u, ntohs(host.sin_port), [&](const inet_diag_msg& m) {
    if (ntohs(m.id.idiag_dport) == ntohs(own.sin_port)) unread = m.idiag_rqueue;
  });
  return unread < 0 ? -1 : queued + unread;
}

// Browsers that go on sending while their server ends their relays, one
// browser after another: the first (a 4 KiB window) sends its first message
// and then 2 MiB in 1 KiB messages, however long that takes, before it reads;
// then, each on a thread of its own and coming once the one before sent its
// first message, 8 (64 KiB buffers) send as much of those as the host takes
// within a second, and the last a little every 50 ms for 3 s, then each
// reads. The server writes 256 KiB (to the first, what it can of 4 MiB),
// reads nothing more and resets 0.3 s later, while the relay holds the
// browser's bytes for it. Plain and on TLS, every browser gets the server's
// bytes the host read, then a close frame 1011, then an orderly end (on TLS
// its close_notify): what it sends after the end is read and dropped. Each
// reads as soon as its own sending is over, however long the others take: a
// browser that stops sending and reads nothing for longer than its close's
// bound was not what this case tells.
TEST_P(RelayOfEither, BrowsersStillSendingWhenTheServerEndsGetItsBytesAndTheClose) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kServerBytes = 256 << 10;
  const std::string first = pattern(kServerBytes, 29);
  // For the first browser the server writes what it can of 4 MiB (the
  // stream first begins) for those 0.3 s: more than the host's buffers take,
  // so that the relay holds frames for it when it ends.
  const std::string lots = pattern(4 << 20, 29);
  Server server([&](int fd) {
    const std::string opening = readSome(fd, 16);
    if (opening.size() != 16) return;
    if (opening[0] == 'w') {
      size_t at = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (at < lots.size() && std::chrono::steady_clock::now() < until) {
        const ssize_t k = ::send(fd, lots.data() + at, lots.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) at += static_cast<size_t>(k);
        if (k <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      if (!sendAll(fd, first)) return;
      // The reset comes once the host has read it all (a busy machine may
      // take longer than the 0.3 s): what its socket still held unread
      // would go with the reset, and the browser's due is what the host read.
      eventually([&] { return unreadByTheHost(fd) == 0; }, 30);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }, 4096, 1460);
  const uint16_t port = startEither(server.port());
  std::string more;
  for (unsigned i = 0; i < 2048; ++i) more += maskedFrame(0x82, pattern(1024, i));
  constexpr int kWriting = 0, kDripping = 9;
  // What each browser did and got, told when it fails.
  struct Seen {
    std::string failed;  // a step before its sending, when one failed
    size_t unsent = 0;     // bytes it still had to send as it came to read
    int64_t sendingMs = 0;  // its sending, from its first message to its reading
    size_t bytes = 0;      // of the server's, in whole frames
    bool inOrder = false;
    int code = -1;         // its close frame's, -1: none
    std::string end;       // what ended its connection
    int64_t readingMs = 0;  // its reading, to that end
  };
  std::vector<Seen> seen(kDripping + 1);
  // Set once a browser's first message went, or a step before failed.
  std::array<std::atomic<bool>, kDripping + 1> begun{};
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const auto play = [&](int i) {
    Seen& s = seen[static_cast<size_t>(i)];
    // The first with a small window, which the frames held for it overflow.
    Browser b(port, tls(), i == kWriting ? 4096 : 64 << 10, i == kWriting ? 1460 : 0);
    // Its own buffer small too: what it sends waits in the host, not here.
    const int sendBuffer = 64 << 10;
    setsockopt(b.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (!b.upgrade()) s.failed = "no upgrade";
    else if (!b.sendFrame(0x82, i == kWriting ? std::string(16, 'w') : pattern(16, static_cast<unsigned>(i))))
      s.failed = "its first message did not go";
    begun[static_cast<size_t>(i)] = true;
    if (!s.failed.empty()) return;
    const auto opened = Clock::now();
    if (i == kDripping) {
      // It drips a message every 50 ms for 3 s: past the time an answered
      // request's connection lingers, within the bound of a close.
      for (unsigned k = 0; k < 60 && b.pump(false, 0); ++k) {
        b.queue(maskedFrame(0x82, pattern(1024, k)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } else {
      b.queue(more);
      // The first writes all before it reads, as a blocking client does:
      // only a host that reads it meanwhile lets it come to its reading.
      const auto until = Clock::now() + std::chrono::seconds(i == kWriting ? 30 : 1);
      while (b.unsent() > 0 && Clock::now() < until && b.pump(false, 50)) {
      }
    }
    s.unsent = b.unsent();
    const auto reading = Clock::now();
    s.sendingMs = ms(reading - opened);
    while (b.pump(true, 100) && Clock::now() - reading < std::chrono::seconds(60)) {
    }
    s.readingMs = ms(Clock::now() - reading);
    s.bytes = b.binary().size();
    // What the relay read of the stream before the reset, whole and in order.
    s.inOrder = i == kWriting ? lots.compare(0, s.bytes, b.binary()) == 0 : b.binary() == first;
    s.code = b.closeCode();
    if (!b.writeEnd().empty()) s.end = "as it wrote, " + b.writeEnd();
    else s.end = b.howItEnded(b.closeCode() == -1 ? 0 : 20000);
  };
  const auto told = [&](int i) {
    const Seen& s = seen[static_cast<size_t>(i)];
    std::ostringstream t;
    t << "browser " << i << ": ";
    if (!s.failed.empty()) return t.str() + s.failed;
    t << s.bytes << " bytes of the server's" << (s.inOrder ? "" : " (out of order)") << ", "
      << (s.code == -1 ? std::string("no close frame") : "a close frame " + std::to_string(s.code)) << ", ended "
      << s.end << " " << s.readingMs << " ms into its reading; it sent for " << s.sendingMs << " ms and came to read with "
      << s.unsent << " bytes unsent";
    return t.str();
  };
  const auto expectWhole = [&](int i) {
    const Seen& s = seen[static_cast<size_t>(i)];
    SCOPED_TRACE(told(i));
    ASSERT_TRUE(s.failed.empty());
    if (i == kWriting) {
      EXPECT_GT(s.bytes, 0u);
    } else {
      EXPECT_EQ(s.bytes, kServerBytes);
    }
    EXPECT_TRUE(s.inOrder);
    EXPECT_EQ(s.code, 1011);
    EXPECT_EQ(s.end, "orderly");
  };
  play(kWriting);
  expectWhole(kWriting);
  std::vector<std::thread> others;
  for (int i = kWriting + 1; i <= kDripping; ++i) {
    others.emplace_back(play, i);
    // The next comes once this one's first message went (or it failed).
    eventually([&] { return begun[static_cast<size_t>(i)].load(); }, 30);
  }
  for (auto& t : others) t.join();
  for (int i = kWriting + 1; i <= kDripping; ++i) expectWhole(i);
}

// The module stops while relays wait to tell their browsers how they ended:
// their servers reset them, and the browsers, reading nothing, cannot take
// the close frame. Half the relays hold the browser's bytes for their
// server, and see the reset in a failed write; the others hold none and
// read it. Plain and on TLS, the stop waits for no browser: once every relay
// saw its server's end (not once each ended: that may wait out the bound of
// a close, 10 s, for its browser), the stop returns within half that bound
// with no relay live.
TEST_F(Relay, TheModulesStopWaitsForNoBrowser) {
  constexpr size_t kRelays = 4;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ResettingServer resetting(PassthroughRelay::kBrowserBacklog);
    const uint16_t port = start(resetting.server.port(), tls ? tlsSettings() : std::string());
    PassthroughRelay::serverEndsSeen(true);
    std::vector<std::unique_ptr<Browser>> browsers;
    for (size_t i = 0; i < kRelays; ++i) {
      const bool holding = i % 2 == 0;
      browsers.push_back(std::make_unique<Browser>(port, tls, 4096, 1460));
      ASSERT_TRUE(browsers.back()->upgrade());
      PassthroughRelay::mostHeldForServer(true);
      const int accepted = resetting.server.accepted();
      ASSERT_TRUE(browsers.back()->sendFrame(0x82, "s"));
      if (holding) {
        ASSERT_TRUE(browsers.back()->send(pingsThenMore(0)));
        ASSERT_TRUE(eventually([] { return PassthroughRelay::mostHeldForServer() > 0; }));
      } else {
        ASSERT_TRUE(eventually([&] { return resetting.server.accepted() > accepted; }));
      }
      // This relay's server resets, not the next one's.
      resetting.resets = 1;
      ASSERT_TRUE(eventually([&] { return resetting.resets.load() == 0; }));
    }
    ASSERT_TRUE(eventually([] { return PassthroughRelay::serverEndsSeen() >= kRelays; }))
        << PassthroughRelay::serverEndsSeen() << " of " << kRelays << " relays saw their server's end";
    EXPECT_TRUE(PassthroughRelay::stopAll(5000)) << "a relay still waits for its browser";
    Stop();
    started_ = false;
  }
}

// Messages of 4 to 16 MiB + 1 on TLS, each one frame or fragments with
// pings between, behind a server that pauses or one that reads at once:
// the relay passes each message's bytes as they arrive, holding the browser
// back in the middle of a message while kTurnBytes wait, so no message ends
// it, however large against the room left. Every byte arrives in order, the
// relay holds no more than its bound, and it stays open both ways.
TEST_F(Relay, LargeTlsMessagesReachTheServerWholeAndTheRelayStaysOpen) {
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::string settings;
    std::vector<size_t> sizes;
    size_t fragment;  // 0: each message in one frame
    int pauseSeconds;  // the server reads nothing first
  };
  const Case cases[] = {
      {"a server that pauses", "", {4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB, 8 * kMiB + 1, 16 * kMiB + 1}, 0, 3},
      {"a server that reads at once, MaxBodySize 32 MiB", "MaxBodySize=33554432\n",
       {4 * kMiB, 8 * kMiB + 1, 8 * kMiB + 1, 16 * kMiB + 1}, 0, 0},
      {"fragments with pings between, a server that pauses", "", {16 * kMiB + 1, 8 * kMiB + 1}, kMiB, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string stream;
    for (size_t i = 0; i < k.sizes.size(); ++i) stream += pattern(k.sizes[i], static_cast<unsigned>(30 + i));
    std::atomic<int> same{-1};  // what the server read is the stream (-1: not all came)
    Server server([&](int fd) {
      std::this_thread::sleep_for(std::chrono::seconds(k.pauseSeconds));
      const std::string got = readSome(fd, stream.size());
      same = got == stream ? 1 : 0;
      if (same.load() == 1 && sendAll(fd, "ok")) echo(fd);
    });
    const uint16_t port = start(server.port(), k.settings + tlsSettings());
    PassthroughRelay::mostHeldForServer(true);
    Browser c(port, true);
    ASSERT_TRUE(c.upgrade());
    size_t at = 0;
    bool sent = true;
    for (const size_t size : k.sizes) {
      if (k.fragment == 0) {
        sent = c.sendFrame(0x82, stream.substr(at, size));
      } else {
        for (size_t f = 0; f < size && sent; f += k.fragment) {
          const size_t n = std::min(k.fragment, size - f);
          const unsigned char first = (f == 0 ? 0x02 : 0x00) | (f + n == size ? 0x80 : 0x00);
          sent = c.sendFrame(first, stream.substr(at + f, n)) && c.sendFrame(0x89, "p");
        }
      }
      EXPECT_TRUE(sent) << "the relay ended at the message of " << size << " bytes";
      if (!sent) break;
      at += size;
    }
    if (sent) {
      EXPECT_TRUE(eventually([&] { return same.load() >= 0; }, 60)) << "not all came";
      EXPECT_EQ(same.load(), 1);
      // Open both ways: the server's answer comes, and a message after it is echoed.
      std::string answer = c.readBytes(4);
      while (answer.size() == 4 && answer[0] == static_cast<char>(0x8A)) {
        // The pongs to the fragments' pings come first.
        answer = answer.substr(3) + c.readBytes(3);
      }
      EXPECT_EQ(answer, "\x82\x02ok");
      EXPECT_TRUE(c.sendFrame(0x82, "z"));
      EXPECT_EQ(c.readBytes(3), "\x82\x01z");
      EXPECT_LE(PassthroughRelay::mostHeldForServer(), PassthroughRelay::kServerBacklog);
    }
    c.reset();
    Stop();
    started_ = false;
  }
}

// The code of the close frame a browser reads, the pongs before it skipped;
// -1 when the connection ends without one, or none came within 30 s.
int closeCodeRead(Browser& c) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const std::string head = c.readBytes(2);
    if (head.size() < 2) return -1;
    const std::string payload = c.readBytes(static_cast<unsigned char>(head[1]) & 0x7F);
    if ((head[0] & 0x0F) != 0x8) continue;
    return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                               : 1005;
  }
  return -1;
}

// Text on TLS goes on as it arrives too, under the rules of a whole
// message: UTF-8 checked across fragments, and a "data:" URL decoded (its
// head waits until it tells; a whole message whose text is no base64 goes
// as it is). Only a URL found no base64 after decoded bytes went on, or
// text found not UTF-8 after earlier bytes went on, closes the WebSocket
// with 1007 past what the server has already.
TEST_F(Relay, TlsTextGoesOnAsItArrivesUnderAMessagesRules) {
  const std::string bulk = pattern(3 << 20, 51);
  const std::string encoded = Tessaro::toBase64(reinterpret_cast<const unsigned char*>(bulk.data()), bulk.size());
  const std::string big = maskedFrame(0x81, "data:application/octet-stream;base64," + encoded);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // written one by one, a pause between
    std::string toServer;
    int code;  // of the relay's close frame; 1000: the browser closed
  };
  const Case cases[] = {
      {"a data URL in fragments, split in its head and its text, a ping between",
       {maskedFrame(0x01, "data:a/b;ba"), maskedFrame(0x00, "se64,aGVsb"), maskedFrame(0x89, "p"),
        maskedFrame(0x80, "G8gd29ybGQ=")},
       "hello world", 1000},
      {"a data URL of 3 MiB in pieces",
       {big.substr(0, 100000), big.substr(100000, 2000000), big.substr(2100000)}, bulk, 1000},
      {"a UTF-8 sequence split between fragments", {maskedFrame(0x01, "a\xc3"), maskedFrame(0x80, "\xa9!")},
       "a\xc3\xa9!", 1000},
      {"a short data URL, and one that is its head alone",
       {maskedFrame(0x81, "data:;base64,aGk="), maskedFrame(0x81, "data:;base64,")}, "hidata:;base64,", 1000},
      {"a data URL that is no base64, whole", {maskedFrame(0x81, "data:a/b;base64,aGk!")}, "data:a/b;base64,aGk!",
       1000},
      {"a data URL found no base64 after bytes went on",
       {maskedFrame(0x01, "data:a/b;base64,aGVs"), maskedFrame(0x80, "bG8!")}, "hel", 1007},
      {"text found not UTF-8 in its second fragment", {maskedFrame(0x01, "abc"), maskedFrame(0x80, "\xff")}, "abc",
       1007},
  };
  std::mutex lock;
  std::vector<std::string> got;  // under lock, a connection's bytes once it ended
  Server server([&](int fd) {
    std::string all;
    char b[65536];
    for (;;) {
      const ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      all.append(b, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> g(lock);
    got.push_back(all);
  });
  const uint16_t port = start(server.port(), tlsSettings());
  size_t ended = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Browser c(port, true);
    ASSERT_TRUE(c.upgrade());
    for (const std::string& chunk : k.chunks) {
      ASSERT_TRUE(c.send(chunk));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (k.code == 1000) {
      ASSERT_TRUE(c.sendFrame(0x88, std::string("\x03\xe8", 2)));
    }
    EXPECT_EQ(closeCodeRead(c), k.code);
    ++ended;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(lock);
      return got.size() == ended;
    }));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(got.back().size(), k.toServer.size());
    EXPECT_TRUE(got.back() == k.toServer);
  }
}

// TLS browsers that send most of a large message and then trickle the rest
// a byte at a time hold no more than the bound a relay: the server has all
// each one sent of its unfinished message but what waits for it (at most
// kTurnBytes), and the message arrives whole once finished.
TEST_F(Relay, TlsBrowsersTricklingALargeMessageHoldNoMoreThanTheBound) {
  constexpr int kRelays = 8;
  constexpr size_t kMessage = 4000 * 1024;
  constexpr size_t kTrickled = 4;
  std::atomic<size_t> got[kRelays];
  for (auto& g : got) g = 0;
  std::atomic<bool> finished{false};
  // Each message's first byte tells its browser.
  Server server([&](int fd) {
    char b[65536];
    int id = -1;
    while (!finished.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) return;
      if (id < 0) id = static_cast<unsigned char>(b[0]) % kRelays;
      got[id] += static_cast<size_t>(n);
    }
  });
  struct Finish {
    std::atomic<bool>& f;
    ~Finish() { f = true; }
  } finish{finished};
  const uint16_t port = start(server.port(), tlsSettings());
  PassthroughRelay::mostHeldForServer(true);
  std::vector<std::unique_ptr<Browser>> browsers;
  std::vector<std::string> frames;
  const size_t head = maskedFrame(0x82, std::string(kMessage, 'x')).size() - kMessage;
  for (int i = 0; i < kRelays; ++i) {
    std::string payload = pattern(kMessage, 40 + i);
    payload[0] = static_cast<char>(i);
    frames.push_back(maskedFrame(0x82, payload));
    browsers.push_back(std::make_unique<Browser>(port, true));
    ASSERT_TRUE(browsers.back()->upgrade());
    ASSERT_TRUE(browsers.back()->send(frames.back().substr(0, head + kMessage - 1024)));
  }
  size_t sent = kMessage - 1024;  // of each message
  const auto heldAtMost = [&](size_t bound) {
    for (int i = 0; i < kRelays; ++i)
      if (sent - got[i].load() > bound) return false;
    return true;
  };
  for (size_t t = 0; t < kTrickled; ++t) {
    for (int i = 0; i < kRelays; ++i) ASSERT_TRUE(browsers[i]->send(frames[i].substr(head + sent, 1)));
    ++sent;
    EXPECT_TRUE(eventually([&] { return heldAtMost(PassthroughRelay::kTurnBytes); }, 10))
        << "the first server has " << got[0].load() << " of " << sent << " bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_LE(PassthroughRelay::mostHeldForServer(), PassthroughRelay::kServerBacklog);
  // Finished, each message arrives whole.
  for (int i = 0; i < kRelays; ++i) ASSERT_TRUE(browsers[i]->send(frames[i].substr(head + sent)));
  sent = kMessage;
  EXPECT_TRUE(eventually([&] { return heldAtMost(0); }, 30));
  for (auto& b : browsers) b->reset();
}

// Each ask of the relays' clock by a relay's thread, which goes on as the
// steady clock: a relay's loop asks it at most twice a round (its tick and
// its wait) unless it reads, and so counts the relay's looks. One relay
// runs at a time where it is used.
std::atomic<uint64_t> relayLooks{0};
std::atomic<int64_t> lastRelayLook{0};  // the time it last told a relay

int64_t lookCountingClock() {
  const int64_t t = Tessaro::lingerClockMs();
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  if (std::strcmp(name, "tsk-relay") == 0) {
    lastRelayLook = t;
    ++relayLooks;
  }
  return t;
}

// The host's socket of a connection: what its relay has read of it (all it
// received less what it holds unread), and what it holds unread, at one
// moment: asked again while bytes arrive between the asks.
struct HostSide {
  uint64_t read = 0;
  int unread = 0;
};
HostSide hostSide(int fd) {
  for (;;) {
    const uint64_t received = support::bytesReceived(fd);
    int unread = 0;
    if (ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0) return HostSide{};
    if (support::bytesReceived(fd) == received) return HostSide{received - static_cast<uint64_t>(unread), unread};
  }
}

// A browser that sends pings and reads nothing is held back: once the pongs
// it owes are kBrowserBacklog bytes, the relay (of its own socket) reads no
// more of it, and they pile up no further. The hold is seen as it is, not
// as a writer that made no progress for a while, which a busy machine can
// also make: bytes of the browser wait unread in the host's socket while
// the relay goes twice round its loop, and it reads none of them. A relay
// that still read would have read them within those two rounds: data that
// waits has woken it, and each round's turn reads what waits. It stays so
// (held for good, not stalled for a while) over two more seconds of the
// relay's own looks, the browser's writes neither done nor cut off.
TEST_F(Relay, ABrowserThatPingsAndReadsNothingIsHeldBack) {
  PassthroughRelay::setClockForTesting(&lookCountingClock);
  Server server(echo);
  const uint16_t port = start(server.port());
  Browser c(port, false, 65536);
  ASSERT_TRUE(c.upgrade());
  // Echoed: the relay has the socket, taken with a message alone.
  ASSERT_TRUE(c.sendFrame(0x82, "x"));
  ASSERT_EQ(c.readBytes(3), "\x82\x01x");
  const int host = serverSocketOf(c.fd());
  ASSERT_GE(host, 0) << "no host's socket of the browser";
  const std::string ping = maskedFrame(0x89, std::string(125, 'p'));
  const size_t whole = heldBackStreamSize();
  std::atomic<size_t> sent{0};
  std::atomic<bool> enough{false};
  std::atomic<bool> cut{false};  // a write failed before the test was done
  std::thread writer([&] {
    // A batch per write: the pings go out as fast as the socket takes them.
    std::string batch;
    for (int i = 0; i < 512; ++i) batch += ping;
    while (sent.load() < whole && !enough.load()) {
      if (!c.send(batch)) {
        cut = !enough.load();
        break;
      }
      sent += batch.size();
    }
  });
  // The held writer's wait ends with the connection, on every way out.
  struct Done {
    Browser& c;
    std::atomic<bool>& enough;
    std::thread& writer;
    ~Done() {
      enough = true;
      c.reset();
      shutdown(c.fd(), SHUT_RDWR);
      writer.join();
    }
  } done{c, enough, writer};
  // Four asks of its clock after bytes were seen waiting: two rounds.
  constexpr uint64_t kTwoRounds = 4;
  HostSide held;
  bool holds = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a safety net only
  while (!holds && !cut.load() && sent.load() < whole && std::chrono::steady_clock::now() < until) {
    const HostSide waiting = hostSide(host);
    const uint64_t looks = relayLooks.load();
    if (waiting.unread > 0) {
      HostSide now = waiting;
      while (relayLooks.load() < looks + kTwoRounds && now.read == waiting.read &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = hostSide(host);
      }
      holds = relayLooks.load() >= looks + kTwoRounds && (now = hostSide(host)).read == waiting.read;
      held = now;
    }
    if (!holds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(holds) << "the relay read on: " << hostSide(host).read << " of the " << sent.load()
                     << " bytes sent of a stream of " << whole << (cut.load() ? ", the browser's writes cut off" : "");
  // It read what came to kBrowserBacklog of pongs and the little they
  // bring, far from the stream.
  EXPECT_GE(held.read, PassthroughRelay::kBrowserBacklog);
  EXPECT_LT(held.read, whole / 2);
  // Held back for good, not cut off, nor stalled for a while: two seconds
  // of its looks on (a safety net bounds the wait for them).
  const int64_t heldAt = lastRelayLook.load();
  EXPECT_TRUE(eventually([&] { return lastRelayLook.load() >= heldAt + 2000; }, 120)) << "the relay looked no more";
  EXPECT_EQ(hostSide(host).read, held.read) << "the relay read on after " << lastRelayLook.load() - heldAt << " ms";
  EXPECT_LT(sent.load(), whole * 3 / 4);
  EXPECT_FALSE(cut.load());
}

// The server's frames among raw bytes a browser read: the binary payloads
// in order, and the close frame's code (-1: none); a frame cut short at the
// end is left out.
struct ServerFrames {
  std::string binary;
  int code = -1;
};
ServerFrames serverFrames(const std::string& raw) {
  ServerFrames out;
  size_t at = 0;
  while (raw.size() - at >= 2) {
    const auto* h = reinterpret_cast<const unsigned char*>(raw.data() + at);
    uint64_t n = h[1] & 0x7F;
    size_t head = n == 126 ? 4 : n == 127 ? 10 : 2;
    if (raw.size() - at < head) break;
    if (head > 2) {
      n = 0;
      for (size_t i = 2; i < head; ++i) n = (n << 8) | h[i];
    }
    if (raw.size() - at - head < n) break;
    const int op = h[0] & 0x0F;
    if (op == 0x2) out.binary.append(raw, at + head, n);
    if (op == 0x8) out.code = n >= 2 ? (h[head] << 8) | h[head + 1] : 1005;
    at += head + n;
  }
  return out;
}

// Plain relays whose browsers (small segments) take nothing of what is
// written to them, or are held back by their own pongs, and one that takes
// slowly: one that sent a ping flood and reads nothing; one that drips a
// byte now and then while the server's stream waits for it; one held back
// by the pongs of a flood larger than the relay reads before its backlog is
// full, that reads what came now and then (it takes, so only its silence
// ends it) and sends nothing new; one that drips while its server trickles
// a few bytes at each step after a first burst, and reads nothing (its
// socket accepts each trickle, yet the browser takes none of it); one that
// drips and reads a little of a large stream at each step.
//
// All begin with the relays' clock still, which then moves in steps, the
// browsers doing what they do at each. Those whose last byte taken or sent
// came at the start are let go once the idle time has passed, not before
// and not long after: the clock stops 2 s past it and each must end then.
// The one held back by its pongs, which reads every 3 s, is let go once
// the relay has not read it for the idle time: when it last did is the
// kernel's buffers' to say, so the test watches what the relay's socket
// hands on. The slow one stays open for
// four idle times and gets the whole stream. No relay thread and no
// descriptor stays.
TEST_F(Relay, BrowsersThatTakeNothingOrAreHeldByTheirPongsAreLetGo) {
  useFakeClock();
  enum class Serve { Echo, StreamOnDrip, TrickleOnDrip, WholeOnDrip };
  struct Case {
    const char* name;
    Serve serve;
    int pings;         // sent after the first message
    bool drips;        // a byte at each step
    size_t readsEach;  // the most it reads at each step
    int readsEveryMs;  // it reads at steps this far apart on the relays' clock (0: at each)
    int window;        // its receive buffer
    bool endsFirst;    // let go within 2 s of the idle time
    bool stays;        // open after four idle times
  };
  const Case cases[] = {
      {"pings and reads nothing", Serve::Echo, 6000, false, 0, 0, 4096, true, false},
      {"drips a byte while the server's stream waits", Serve::StreamOnDrip, 0, true, 0, 0, 4096, true, false},
      {"held back by its pongs, reads what came", Serve::Echo, 60000, false, 65536, 3000, 65536, false, false},
      {"drips and reads nothing of a trickle", Serve::TrickleOnDrip, 0, true, 0, 0, 4096, true, false},
      {"drips and reads a little at each step", Serve::WholeOnDrip, 0, true, 8192, 0, 4096, false, true},
  };
  constexpr size_t kBurst = 16 << 10;
  constexpr size_t kTrickle = 100;
  const std::string trickled = pattern(1 << 20, 31);
  const std::string whole = pattern(1 << 20, 37);
  std::atomic<size_t> trickles{0};  // pieces a trickling server is to have sent
  std::atomic<bool> ended[std::size(cases)] = {};
  std::atomic<int64_t> endedAt[std::size(cases)] = {};  // on the relays' clock
  // The browser's first byte names its case; "w" a relay that warms up.
  Server server([&](int fd) {
    const std::string first = readSome(fd, 1);
    if (first.size() != 1 || first[0] < '0' || first[0] >= '0' + static_cast<int>(std::size(cases))) {
      if (sendAll(fd, first)) echo(fd);
      return;
    }
    const size_t i = static_cast<size_t>(first[0] - '0');
    if (!sendAll(fd, first)) return;
    switch (cases[i].serve) {
      case Serve::Echo:
        echo(fd);
        break;
      case Serve::StreamOnDrip:
        if (readSome(fd, 1).size() == 1) streamUntilEnd(fd, 3);
        break;
      case Serve::TrickleOnDrip: {
        if (readSome(fd, 1).size() != 1 || !sendAll(fd, trickled.substr(0, kBurst))) break;
        size_t at = kBurst;
        char b[4096];
        for (;;) {
          const size_t due = std::min(trickled.size(), kBurst + trickles.load() * kTrickle);
          if (at < due) {
            const ssize_t k = ::send(fd, trickled.data() + at, due - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (k < 0 && errno != EAGAIN) break;
            if (k > 0) at += static_cast<size_t>(k);
          }
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 5) > 0 && recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0) break;
        }
        break;
      }
      case Serve::WholeOnDrip: {
        char b[4096];
        if (readSome(fd, 1).size() == 1 && sendAll(fd, whole)) {
          while (recv(fd, b, sizeof b, 0) > 0) {
          }
        }
        break;
      }
    }
    endedAt[i] = fakeNow.load();
    ended[i] = true;
  });
  constexpr int kIdleSeconds = 12;
  constexpr int64_t kIdleMs = kIdleSeconds * 1000;
  const uint16_t port = start(server.port(), "IdleTimeout=" + std::to_string(kIdleSeconds));
  {
    auto c = open(port);
    c->sendFrame(0x82, "w");
    EXPECT_EQ(readBinary(*c, 1), "w");
  }
  ASSERT_TRUE(eventually([&] { return relayThreads() == 0; }));
  const size_t all = descriptors();
  const int64_t begun = fakeNow.load();
  std::vector<std::unique_ptr<Browser>> browsers;
  std::string read[std::size(cases)];  // the raw bytes each browser read
  int64_t readAt[std::size(cases)] = {};  // when each last read, from begun
  size_t given[std::size(cases)] = {};    // what each was given to send since
  for (size_t i = 0; i < std::size(cases); ++i) {
    browsers.push_back(std::make_unique<Browser>(port, false, cases[i].window, 1460));
    ASSERT_TRUE(browsers.back()->upgrade());
    const std::string first(1, static_cast<char>('0' + i));
    ASSERT_TRUE(browsers.back()->sendFrame(0x82, first));
    // Echoed: the relay has the socket, taken with a message alone.
    ASSERT_EQ(browsers.back()->readBytes(3), "\x82\x01" + first);
    std::string pings;
    for (int k = 0; k < cases[i].pings; ++k) pings += maskedFrame(0x89, std::string(125, 'p'));
    browsers.back()->queue(pings);
    given[i] = pings.size();
  }
  // What the browsers do at a step: drip, send what their sockets take,
  // read; a trickling server sends its next piece.
  const auto act = [&] {
    trickles++;
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (ended[i].load()) continue;
      if (cases[i].drips) {
        browsers[i]->queue(maskedFrame(0x82, "d"));
        given[i] += 7;
      }
      browsers[i]->pump(false, 0);
      if (fakeNow.load() - begun - readAt[i] < cases[i].readsEveryMs) continue;
      readAt[i] = fakeNow.load() - begun;
      char b[4096];
      for (size_t got = 0; got < cases[i].readsEach;) {
        const ssize_t k = ::recv(browsers[i]->fd(), b, std::min(sizeof b, cases[i].readsEach - got), MSG_DONTWAIT);
        if (k <= 0) break;
        got += static_cast<size_t>(k);
        if (cases[i].stays) read[i].append(b, static_cast<size_t>(k));
      }
    }
  };
  // The clock still: what the browsers do first, the pings they send as the
  // relays read them, the bytes their sockets take, all happen at `begun`.
  // Settled once each browser has bytes waiting and neither they nor what it
  // has yet to send changed for a second; a second more for the relays'
  // ticks to see it.
  act();
  std::vector<std::pair<int, size_t>> seen(std::size(cases), {-1, 0});
  int quiet = 0;
  const bool settled = eventually([&] {
    bool same = true;
    for (size_t i = 0; i < std::size(cases); ++i) {
      browsers[i]->pump(false, 0);
      int waiting = 0;
      if (ioctl(browsers[i]->fd(), SIOCINQ, &waiting) != 0) waiting = -1;
      const std::pair<int, size_t> now{waiting, browsers[i]->unsent()};
      same = same && waiting > 0 && now == seen[i];
      seen[i] = now;
    }
    quiet = same ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(95));
    return quiet >= 10;
  }, 30);
  ASSERT_TRUE(settled) << "the browsers' sockets never settled";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // When each relay last read its browser, from begun (at most a step
  // late): what the browser was given to send less what waits in its hands,
  // in its socket and in the relay's socket grew. Whether the relays'
  // buffers let one held back by its pongs go unread for a whole idle time
  // is the kernel's to say.
  int64_t heardAt[std::size(cases)] = {};
  int64_t unheard[std::size(cases)] = {};  // the longest stretch without
  std::vector<int64_t> relayRead(std::size(cases));
  int relayFd[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    relayFd[i] = serverSocketOf(browsers[i]->fd());
    ASSERT_GE(relayFd[i], 0) << cases[i].name << ": no relay's socket";
  }
  const auto observe = [&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (ended[i].load()) continue;
      int queued = 0, unread = 0;
      if (ioctl(browsers[i]->fd(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
      if (ioctl(relayFd[i], SIOCINQ, &unread) != 0 || unread < 0) unread = 0;
      const int64_t now = static_cast<int64_t>(given[i] - browsers[i]->unsent()) - queued - unread;
      if (now > relayRead[i]) {
        unheard[i] = std::max(unheard[i], fakeNow.load() - begun - heardAt[i]);
        heardAt[i] = fakeNow.load() - begun;
      }
      relayRead[i] = now;
    }
  };
  observe();
  std::fill(heardAt, heardAt + std::size(cases), 0);
  // Steps up to `to` (from begun, on the relays' clock), each followed by a
  // few of the relays' ticks.
  const auto stepTo = [&](int64_t to, int64_t stepMs, int waitMs) {
    while (fakeNow.load() - begun < to) {
      fakeNow += stepMs;
      act();
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      observe();
    }
  };
  stepTo(kIdleMs - 3000, 3000, 600);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_FALSE(ended[i].load()) << cases[i].name << ": ended early";
  stepTo(kIdleMs + 2000, 500, 300);
  // The clock stops 2 s past the idle time.
  eventually([&] {
    for (size_t i = 0; i < std::size(cases); ++i)
      if (cases[i].endsFirst && !ended[i].load()) return false;
    return true;
  }, 30);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].endsFirst) {
      EXPECT_TRUE(ended[i].load()) << cases[i].name << ": still open 2 s past the idle time";
    }
  }
  stepTo(4 * kIdleMs, 3000, 600);
  const int64_t stoppedAt = fakeNow.load() - begun;
  // What the last step let the relays read, they may read late: heard then.
  int calm = 0;
  eventually([&] {
    const std::vector<int64_t> before = relayRead;
    observe();
    calm = relayRead == before ? calm + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return calm >= 20;
  }, 30);
  // One that takes is owed its end once the relay did not read it for the
  // idle time: at the clock's stop, or between two readings seen (each seen
  // up to a step late) for a step more than that, so that the relays' clock
  // stood past the idle time in it.
  bool owed[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    owed[i] = !cases[i].stays &&
              (cases[i].endsFirst || stoppedAt - heardAt[i] > kIdleMs || unheard[i] > kIdleMs + 2 * 3000);
  }
  // The bound of a close, and more, as a safety net.
  eventually([&] {
    for (size_t i = 0; i < std::size(cases); ++i)
      if (owed[i] && !ended[i].load()) return false;
    return true;
  }, 60);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].stays) {
      EXPECT_FALSE(ended[i].load()) << "ended while it took";
      continue;
    }
    if (!owed[i]) {
      std::cout << cases[i].name << ": heard last " << heardAt[i] << " ms in, unheard at most " << unheard[i]
                << " ms, the clock stopped at " << stoppedAt << '\n';
      continue;
    }
    EXPECT_TRUE(ended[i].load()) << "still open; heard last " << heardAt[i] << " ms in, unheard at most "
                                 << unheard[i] << " ms";
    if (ended[i].load()) {
      EXPECT_GT(endedAt[i].load() - begun, kIdleMs) << "ended before the idle time";
    }
  }
  // The trickled one has what its socket took of the server's bytes, in
  // order, then at most the close frame 1011, then the end.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].serve != Serve::TrickleOnDrip || !ended[i].load()) continue;
    const std::string raw = readSome(browsers[i]->fd(), size_t{64} << 20);
    const ServerFrames f = serverFrames(raw);
    EXPECT_EQ(trickled.compare(0, f.binary.size(), f.binary), 0) << cases[i].name << ": bytes out of order";
    EXPECT_TRUE(f.code == 1011 || f.code == -1) << cases[i].name << ": closed with " << f.code;
  }
  // The slow one gets the whole stream, and no close frame.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].stays) continue;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ServerFrames f = serverFrames(read[i]);
    char b[65536];
    while (f.binary.size() < whole.size() && f.code < 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{browsers[i]->fd(), POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      const ssize_t k = recv(browsers[i]->fd(), b, sizeof b, 0);
      if (k <= 0) break;
      read[i].append(b, static_cast<size_t>(k));
      f = serverFrames(read[i]);
    }
    EXPECT_EQ(f.code, -1) << cases[i].name << ": closed";
    EXPECT_EQ(f.binary.size(), whole.size()) << cases[i].name;
    EXPECT_TRUE(f.binary == whole) << cases[i].name << ": the stream is not whole";
  }
  browsers.clear();
  EXPECT_TRUE(eventually([&] { return relayThreads() == 0; })) << relayThreads() << " relay threads left";
  EXPECT_TRUE(eventually([&] { return descriptors() <= all; })) << descriptors() << " descriptors, " << all << " before";
}

// A masked head of a data frame (first: its first byte) announcing length
// bytes, and none of them.
std::string announced(uint64_t length, unsigned char first = 0x82) {
  std::string h{static_cast<char>(first), static_cast<char>(0xFF)};
  for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
  return h + std::string(4, '\0');
}

// The code of a close frame, or -1.
int closeCode(const Frame& f) {
  if (!f.ok || f.opcode != 0x8 || f.payload.size() < 2) return -1;
  return (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
}

// The next frame that is no ping (not ok when only pings came for 30 s).
Frame nextFrame(Client& c) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Frame f = c.readFrame();
  while (f.ok && f.opcode == 0x9) {
    if (std::chrono::steady_clock::now() > until) return Frame();
    f = c.readFrame();
  }
  return f;
}

// Sends a reset in place of an orderly end.
void reset(Client& c) {
  const linger l{1, 0};
  setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Every way a relay ends, before the relay took the browser's socket and
// after, gives back its session, its thread and every descriptor: the
// wake-up of a relay that never ran included.
TEST_F(Relay, EveryRoadThatEndsARelayLeavesNothingBehind) {
  useFakeClock();
  CountingEcho echoing;
  std::atomic<int>& ended = echoing.ended;
  const uint16_t port = start(echoing.server.port(), "WebSocketPing=5\nIdleTimeout=12");
  const uint64_t beyond = kRelayMessageBound + 1;
  struct Road {
    const char* name;
    bool relayed;  // a first message reached the server
    std::function<void(Client&)> end;
  };
  const Road roads[] = {
      {"a first message announced beyond the bound", false,
       [&](Client& c) {
         c.send(announced(beyond));
         EXPECT_EQ(closeCode(nextFrame(c)), 1009);
       }},
      {"a message announced beyond the relay's bound, once relayed", true,
       [&](Client& c) {
         // The relay streams binary messages: its bound is far larger.
         c.send(announced(uint64_t{1} << 40));
         EXPECT_EQ(closeCode(nextFrame(c)), 1009);
       }},
      {"the browser's close", true,
       [](Client& c) {
         c.sendFrame(0x88, std::string("\x03\xe8", 2));
         EXPECT_EQ(closeCode(nextFrame(c)), 1000);
       }},
      {"a reset before any message", false, [](Client& c) { reset(c); }},
      {"a reset, once relayed", true, [](Client& c) { reset(c); }},
      {"the browser silent for the idle time", true,
       [](Client&) { fakeNow += 12001; }},
  };
  // A first relay lets the framework grow the pools it keeps for good.
  {
    auto c = open(port);
    c->sendFrame(0x82, "w");
    EXPECT_EQ(readBinary(*c, 1), "w");
  }
  ASSERT_TRUE(eventually([&] { return ended.load() == 1 && relayThreads() == 0; })) << ended.load() << " ended, " << relayThreads() << " relay threads";
  const size_t wakeUps = descriptors("anon_inode:[eventfd]");
  const size_t all = descriptors();
  int relayed = 1;
  for (int round = 0; round < 2; ++round) {
    for (const Road& r : roads) {
      SCOPED_TRACE(r.name);
      auto c = open(port);
      if (r.relayed) {
        c->sendFrame(0x82, "x");
        EXPECT_EQ(readBinary(*c, 1), "x");
        ++relayed;
      }
      r.end(*c);
      if (std::string(r.name).find("reset") == std::string::npos) {
        EXPECT_TRUE(c->ended());
      }
      c.reset();
    }
  }
  EXPECT_TRUE(eventually([&] { return ended.load() == relayed; })) << ended.load() << " of " << relayed;
  EXPECT_TRUE(eventually([&] { return relayThreads() == 0; })) << relayThreads() << " relay threads left";
  EXPECT_TRUE(eventually([&] { return descriptors("anon_inode:[eventfd]") <= wakeUps; }))
      << descriptors("anon_inode:[eventfd]") << " eventfds, " << wakeUps << " before";
  EXPECT_TRUE(eventually([&] { return descriptors() <= all; })) << descriptors() << " descriptors, " << all << " before";
}

// Relays refused for a message too big leave their sessions to the sweep:
// a client at its bound of sessions gets one again.
TEST_F(Relay, RefusedRelaysGiveTheirSessionsBack) {
  Server server(echo);
  const uint16_t port = start(server.port(), "MaxSessionsPerClient=2\ngarbage_timeout=1\nsession_timeout=30");
  for (int i = 0; i < 4; ++i) {
    auto c = open(port);
    c->send(announced(kRelayMessageBound + 1));
    EXPECT_TRUE(c->ended());
  }
  // Swept within seconds; the wait is a safety net only.
  EXPECT_TRUE(eventually(
      [&] {
        auto c = open(port);
        c->sendFrame(0x82, "y");
        return readBinary(*c, 1) == "y";
      },
      90));
}

// A relay holds a thread and a server connection as a program does: beyond
// the client's, or the host's, bound of programs it is refused as a program
// is, its WebSocket closed with the reason and no connection made; a place
// comes back when a relay ends.
TEST_F(Relay, ARelayCountsAsAProgram) {
  struct Case {
    const char* settings;
    const char* reason;
  };
  const Case cases[] = {
      {"MaxProgramsPerClient=2", "Too many programs of this client (at most 2)"},
      {"MaxPrograms=2", "Too many programs on this server (at most 2)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.settings);
    Server server(echo);
    const uint16_t port = start(server.port(), k.settings);
    std::vector<std::unique_ptr<Client>> running;
    for (int i = 0; i < 2; ++i) {
      running.push_back(open(port));
      running.back()->sendFrame(0x82, "r");
      EXPECT_EQ(readBinary(*running.back(), 1), "r");
    }
    {
      auto c = open(port);
      c->sendFrame(0x82, "n");
      const Frame f = nextFrame(*c);
      // A relay that went on is no refusal: nothing more to wait for.
      ASSERT_EQ(closeCode(f), 1013);
      EXPECT_EQ(f.payload.size() > 2 ? f.payload.substr(2) : std::string(), k.reason);
      EXPECT_TRUE(c->ended());
    }
    EXPECT_EQ(server.accepted(), 2);
    running.pop_back();
    EXPECT_TRUE(eventually([&] {
      auto c = open(port);
      c->sendFrame(0x82, "z");
      return readBinary(*c, 1) == "z";
    }));
    running.clear();
    Stop();
    started_ = false;
  }
}

}  // namespace

namespace {

// The connections the module counts for the loopback address.
size_t countedForLoopback() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return app->contextManager->clientConnections().ofClient(reinterpret_cast<const sockaddr*>(&a));
}

}  // namespace

// A frame the host refuses (a reserved operation, a reserved bit) that came
// in one write behind a message is read from input the host had already
// buffered: the host answers it with its close frame and then ends the
// connection, and the client's place among its connections comes back. On
// both WebSocket roads: the session commands' and the relay's.
TEST_P(RelayOfEither, ARefusedFrameBehindAMessageEndsTheConnection) {
  Server server(echo);
  const std::string settings = "MaxConnectionsPerClient=2\n" + (tls() ? tlsSettings() : std::string());
  struct Road {
    const char* path;
    std::string message;
  };
  const Road roads[] = {
      // A start without known sessions.
      {"/ws", maskedFrame(0x82, std::string("\x01\x00\x00\x00\x00", 5))},
      {"/passthrough", maskedFrame(0x82, pattern(1024, 3))},
  };
  struct Kind {
    const char* name;
    std::string frame;  // masked, empty
  };
  const Kind kinds[] = {
      {"a reserved operation", std::string("\x83\x80\x00\x00\x00\x00", 6)},
      {"the first reserved bit set", std::string("\xc2\x80\x00\x00\x00\x00", 6)},
  };
  // Each road on a host of its own: one road's connections held do not
  // hide the other's.
  for (const Road& road : roads) {
    const uint16_t port = start(server.port(), settings);
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(road.path) + ", " + kind.name);
      {
        Browser b(port, tls());
        ASSERT_TRUE(b.upgrade(road.path));
        b.queue(road.message + kind.frame);  // one write
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (b.closeCode() == -1 && std::chrono::steady_clock::now() < until && b.pump(true, 100)) {
        }
        EXPECT_EQ(b.closeCode(), 1002);
        EXPECT_TRUE(peerClosed(b.fd())) << "the host kept the connection after its close frame";
      }
      // The browser closed its side on the host's end: the host's lingering
      // close, which keeps the connection's place until then, is over.
      EXPECT_TRUE(eventually([] { return countedForLoopback() == 0; }, 10)) << countedForLoopback() << " held";
    }
    Stop();
    started_ = false;
  }
}

// A text's UTF-8 on either road: what reaches the server is UTF-8 at every
// moment. The bytes of a sequence cut by a frame or a read wait until it is
// whole, then go whole and in order; a text that ends inside a sequence (in
// its last frame, or in an empty last frame) is refused with 1007, and one
// closed inside a sequence passes none of its bytes. Each write goes once
// the server has what the one before let go.
TEST_P(RelayOfEither, ASequenceNotYetWholeWaitsAndOneNeverFinishedNeverGoes) {
  const std::string valid = utf8Text(400000);
  const std::string endsInside = maskedFrame(0x81, valid + "\xE2\x82");
  const std::string acrossReads = maskedFrame(0x81, "abcdefg\xF0\x9F\x98\x80z");
  const std::string acrossBoth = maskedFrame(0x80, "\xAC!");
  const std::string close = maskedFrame(0x88, std::string("\x03\xe8", 2));
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<size_t> has;  // what the server has after each write
    std::string toServer;
    int code;  // of the relay's close frame
  };
  const Case cases[] = {
      {"a last frame ending inside a sequence",
       {endsInside.substr(0, endsInside.size() - 2), endsInside.substr(endsInside.size() - 2)},
       {valid.size(), valid.size()}, valid, 1007},
      {"an empty last frame after a sequence begun",
       {maskedFrame(0x01, valid + "\xE2\x82"), maskedFrame(0x80, "")}, {valid.size(), valid.size()}, valid, 1007},
      {"closed inside a sequence", {maskedFrame(0x01, "ab\xE2"), close}, {2, 2}, "ab", 1000},
      {"a sequence cut by a read",
       {acrossReads.substr(0, acrossReads.size() - 3), acrossReads.substr(acrossReads.size() - 3), close},
       {7, 12, 12}, "abcdefg\xF0\x9F\x98\x80z", 1000},
      {"a sequence cut by frames and by a read",
       {maskedFrame(0x01, "a\xE2"), maskedFrame(0x00, "\x82"), acrossBoth.substr(0, acrossBoth.size() - 1),
        acrossBoth.substr(acrossBoth.size() - 1), close},
       {1, 1, 4, 5, 5}, "a\xE2\x82\xAC!", 1000},
      {"a code point after seven ASCII bytes", {maskedFrame(0x81, "abcdefg\xC3\xA9"), close}, {9, 9},
       "abcdefg\xC3\xA9", 1000},
  };
  KeepingServer keeping;
  const uint16_t port = startEither(keeping.server.port());
  int ended = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = keeping.size();
    auto c = openEither(port);
    for (size_t i = 0; i < k.writes.size(); ++i) {
      ASSERT_TRUE(c->send(k.writes[i]));
      // The relay's answer to the last write is its close.
      if (i + 1 == k.writes.size()) break;
      EXPECT_TRUE(eventually([&] { return keeping.size() - before == k.has[i]; }, 10))
          << "after write " << i << " the server has " << keeping.size() - before << " bytes";
    }
    EXPECT_EQ(closeCodeRead(*c), k.code);
    ++ended;
    ASSERT_TRUE(eventually([&] { return keeping.ended.load() == ended; }, 30));
    const std::string got = keeping.since(before);
    EXPECT_EQ(got.size(), k.has.back());
    EXPECT_TRUE(got == k.toServer) << "the server's last bytes: "
                                    << got.substr(got.size() - std::min<size_t>(got.size(), 8));
  }
}

// A message over the relay's bound is refused with 1009 on either road, as
// one frame's head announces it or as a fragment's adds to those before:
// the server has no more than the bound, the fragments before it exactly.
TEST_P(RelayOfEither, AMessageOverTheBoundIsRefusedWith1009) {
  const std::string fragment = pattern(1u << 20, 61);
  struct Case {
    const char* name;
    std::string frames;
    std::string toServer;
  };
  const Case cases[] = {
      {"a frame announcing one byte more", announced(kRelayMessageBound + 1), ""},
      {"a fragment that takes the message past it",
       maskedFrame(0x02, fragment) + announced(kRelayMessageBound - fragment.size() + 1, 0x80), fragment},
  };
  KeepingServer keeping;
  const uint16_t port = startEither(keeping.server.port());
  int ended = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = openEither(port);
    // The relay is under way.
    const size_t before = keeping.size();
    ASSERT_TRUE(c->sendFrame(0x82, "s"));
    ASSERT_TRUE(eventually([&] { return keeping.size() == before + 1; }, 30));
    ASSERT_TRUE(c->send(k.frames));
    EXPECT_EQ(closeCodeRead(*c), 1009);
    ++ended;
    ASSERT_TRUE(eventually([&] { return keeping.ended.load() == ended; }, 30));
    EXPECT_LE(keeping.size() - before - 1, kRelayMessageBound);
    EXPECT_TRUE(keeping.since(before) == "s" + k.toServer) << keeping.size() - before << " bytes";
  }
}

namespace {

// The bytes the host's connections to port (its server's) hold unread.
size_t unreadFrom(uint16_t port) {
  const std::set<uint32_t> own = ownSockets();
  size_t unread = 0;
  support::eachTcpSocket(~0u, port, [&](const inet_diag_msg& m) {
    if (own.count(m.idiag_inode) > 0) unread += m.idiag_rqueue;
  }, support::PortOf::peer);
  return unread;
}

// What one pump() of a browser read, and when: some time between before
// and after.
struct TimedRead {
  std::chrono::steady_clock::time_point before, after;
  size_t bytes;
};

// Whether some span of `span` between from and to holds reads of fewer than
// `most` bytes in all. A read counts only when it lies wholly inside: a
// reader held up between its read and its clock never fills a span.
bool quietSpan(const std::vector<TimedRead>& reads, std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to, std::chrono::steady_clock::duration span, size_t most) {
  // The fewest bytes a span holds start at `from` or just after a read began.
  std::vector<std::chrono::steady_clock::time_point> starts{from};
  for (const TimedRead& r : reads)
    if (r.before >= from) starts.push_back(r.before + std::chrono::nanoseconds(1));
  for (const auto x : starts) {
    if (x + span > to) continue;
    size_t n = 0;
    for (const TimedRead& r : reads)
      if (r.before >= x && r.after <= x + span) n += r.bytes;
    if (n < most) return true;
  }
  return false;
}

}  // namespace

// A browser (32 KiB window) reading a 2 MiB stream at about 400 KiB a second
// sends a message over MaxBodySize once the host has all of the stream in
// hand, then a small message every 50 ms until the close frame comes. Its
// close frame waits behind more than an answer's 2 s linger of the stream,
// and its close goes on while it takes what was queued before the frame:
// plain and on TLS, every byte, then 1009, then an orderly end. A browser
// held up by a busy machine may be let go without them, by either bound of
// a refused browser's close: having taken too little for kLingerMs (its
// reads then show such a span), or at the bound of any close, kWsLingerMs
// after its refusal (which came after the message went).
TEST_P(RelayOfEither, ABrowserRefusedWhileItReadsAStreamGetsAllOfItAndTheClose) {
  using Clock = std::chrono::steady_clock;
  const std::string stream = pattern(2u << 20, 71);
  std::atomic<bool> written{false};
  Server server([&](int fd) {
    if (readSome(fd, 1).size() != 1 || !sendAll(fd, stream)) return;
    written = true;
    peerClosed(fd);
  });
  const uint16_t port = start(server.port(), "MaxBodySize=65536\n" + (tls() ? tlsSettings() : std::string()));
  Browser b(port, tls(), 32 << 10);
  ASSERT_TRUE(b.upgrade());
  ASSERT_TRUE(b.sendFrame(0x82, "s"));
  const auto begun = Clock::now();
  auto next = begun + std::chrono::milliseconds(300);
  Clock::time_point refused{};  // when the message over the bound was queued
  bool over = false;
  unsigned small = 0;
  std::vector<TimedRead> reads;
  for (;;) {
    const auto before = Clock::now();
    const size_t had = b.received();
    if (before - begun >= std::chrono::seconds(60) || !b.pump(true, 0, 8 << 10)) break;
    if (b.received() > had) reads.push_back({before, Clock::now(), b.received() - had});
    const auto now = Clock::now();
    // The host holds the whole stream (none of it waits unread in its
    // socket of the server) before the message over the bound goes.
    if (now >= next && (over || (written.load() && unreadFrom(server.port()) == 0))) {
      b.queue(over ? maskedFrame(0x82, pattern(1024, small++)) : maskedFrame(0x82, pattern(100 << 10, 73)));
      if (!over) refused = now;
      over = true;
      next = now + std::chrono::milliseconds(50);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto ended = Clock::now();
  EXPECT_TRUE(over) << "the host never had the whole stream";
  if (over && b.closeCode() == -1) {
    EXPECT_TRUE(stream.compare(0, b.binary().size(), b.binary()) == 0) << "what came is not the stream's start";
    // Let go: the host counts as taken what the browser's socket holds
    // unread, and on TLS its record read ahead.
    int window = 0;
    socklen_t size = sizeof window;
    getsockopt(b.fd(), SOL_SOCKET, SO_RCVBUF, &window, &size);
    const size_t most = Tessaro::kLingerTakingBytes + static_cast<size_t>(window) + (tls() ? (17u << 10) : 0);
    const bool atTheBound = ended - refused >= std::chrono::milliseconds(Tessaro::kWsLingerMs);
    EXPECT_TRUE(atTheBound || quietSpan(reads, refused, ended, std::chrono::milliseconds(Tessaro::kLingerMs), most))
        << "let go after " << b.binary().size() << " bytes, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended - refused).count()
        << " ms after its refusal, while it took more than " << most << " bytes in every " << Tessaro::kLingerMs
        << " ms";
    return;
  }
  EXPECT_EQ(b.binary().size(), stream.size());
  EXPECT_TRUE(b.binary() == stream);
  EXPECT_EQ(b.closeCode(), 1009);
  if (b.closeCode() == 1009) {
    EXPECT_EQ(b.howItEnded(), "orderly");
  }
}

namespace {

// Holds every relay after each read of its server's bytes on the TLS road,
// until go(); the size of the last read is kept.
class HeldReads {
 public:
  HeldReads() {
    std::lock_guard<std::mutex> g(state().lock);
    state().got = 0;
    state().go = false;
    PassthroughRelay::setServerReadHookForTesting(&hold);
  }
  ~HeldReads() {
    go();
    PassthroughRelay::setServerReadHookForTesting(nullptr);
  }
  HeldReads(const HeldReads&) = delete;
  HeldReads& operator=(const HeldReads&) = delete;
  // The size of the read a relay is held after (0: none came within 30 s).
  size_t held() {
    std::unique_lock<std::mutex> g(state().lock);
    state().changed.wait_for(g, std::chrono::seconds(30), [] { return state().got > 0; });
    return state().got;
  }
  void go() {
    std::lock_guard<std::mutex> g(state().lock);
    state().go = true;
    state().changed.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    size_t got = 0;
    bool go = false;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void hold(size_t got) {
    std::unique_lock<std::mutex> g(state().lock);
    state().got = got;
    state().changed.notify_all();
    // The wait is a safety net only: the test lets the relay go.
    state().changed.wait_for(g, std::chrono::seconds(30), [] { return state().go; });
  }
};

}  // namespace

// On TLS the HTTP layer refuses a message over MaxBodySize while the relay
// has read bytes of its server and not yet written them: its close frame
// comes after them, as after the frames already queued. The relay is held
// between its read and its write while the refusal comes, for longer than
// a close frame ahead of the bytes takes to arrive.
TEST_F(Relay, ATlsRefusalsCloseComesAfterTheServersBytesTheRelayHasRead) {
  const std::string stream = pattern(1000, 75);  // one read
  Server server([&](int fd) {
    if (readSome(fd, 1).size() != 1 || !sendAll(fd, stream)) return;
    peerClosed(fd);
  });
  const uint16_t port = start(server.port(), "MaxBodySize=65536\n" + tlsSettings());
  HeldReads reads;
  Browser b(port, true);
  ASSERT_TRUE(b.upgrade());
  ASSERT_TRUE(b.sendFrame(0x82, "s"));
  ASSERT_EQ(reads.held(), stream.size());
  b.queue(announced(65537));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (b.closeCode() == -1 && std::chrono::steady_clock::now() < until && b.pump(true, 50)) {
  }
  reads.go();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (b.closeCode() == -1 && std::chrono::steady_clock::now() < until && b.pump(true, 100)) {
  }
  EXPECT_TRUE(b.binary() == stream) << b.binary().size() << " bytes before the close";
  EXPECT_EQ(b.closeCode(), 1009);
}

namespace {

// Counts the bytes the relays read of their servers, and at the test's word
// holds a relay after its next read, or before its next take of its
// browser's context for one (TLS), until go(): held before a take, it goes
// on once its browser's close frame is queued.
class WatchedReads {
 public:
  enum class Hold { None, Read, Take };
  WatchedReads() {
    std::lock_guard<std::mutex> g(state().lock);
    state().total = 0;
    state().hold = Hold::None;
    state().held = false;
    state().go = false;
    PassthroughRelay::setServerReadHookForTesting(&onRead);
    PassthroughRelay::setServerTakeHookForTesting(&onTake);
  }
  ~WatchedReads() {
    go();
    PassthroughRelay::setServerReadHookForTesting(nullptr);
    PassthroughRelay::setServerTakeHookForTesting(nullptr);
  }
  WatchedReads(const WatchedReads&) = delete;
  WatchedReads& operator=(const WatchedReads&) = delete;
  void holdNext(Hold hold) {
    std::lock_guard<std::mutex> g(state().lock);
    state().hold = hold;
  }
  // Whether a relay is held now, or once one is (within seconds).
  bool held(int seconds = 0) {
    std::unique_lock<std::mutex> g(state().lock);
    return state().changed.wait_for(g, std::chrono::seconds(seconds), [] { return state().held; });
  }
  void go() {
    std::lock_guard<std::mutex> g(state().lock);
    state().go = true;
    state().changed.notify_all();
  }
  size_t total() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().total;
  }
  // Once the relays read nothing more for a second (bounded, a safety net).
  void waitQuiet() {
    size_t seen = total();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int quiet = 0; quiet < 1000 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const size_t now = total();
      quiet = now == seen ? quiet + 50 : 0;
      seen = now;
    }
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    size_t total = 0;
    Hold hold = Hold::None;
    bool held = false;
    bool go = false;
  };
  static State& state() {
    static State s;
    return s;
  }
  // Held until go() (the wait is a safety net only); false: not this one.
  static bool holdHere(Hold at, std::unique_lock<std::mutex>& g) {
    if (state().hold != at) return false;
    state().hold = Hold::None;
    state().held = true;
    state().changed.notify_all();
    state().changed.wait_for(g, std::chrono::seconds(60), [] { return state().go; });
    return true;
  }
  static void onRead(size_t got) {
    std::unique_lock<std::mutex> g(state().lock);
    state().total += got;
    holdHere(Hold::Read, g);
  }
  static void onTake(PassthroughRelay& relay) {
    {
      std::unique_lock<std::mutex> g(state().lock);
      if (!holdHere(Hold::Take, g)) return;
    }
    // The HTTP layer queues the close meanwhile (bounded, a safety net).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!relay.browserCloseQueued() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace

// A server streams as fast as its relay takes the stream while its browser
// sends a message over MaxBodySize: the close frame (1009) is the last frame
// the browser gets, and the bytes the relay read before the close was queued
// go ahead of it, in order; what the relay reads after is dropped. Each order
// is forced. The relay is held after a read while the message comes (on TLS
// the HTTP layer's refusal waits for the context the relay holds). Or the
// browser reads nothing, so that the relay's frames wait for it and it stops
// reading, and the close is queued before its next read: on TLS the relay is
// held before it takes the browser's context for that read (after a little
// read of the browser's let a frame out) until the HTTP layer queued the
// close; on the plain road the relay reads the message itself, its server's
// bytes waiting.
TEST_P(RelayOfEither, NoFrameFollowsTheCloseAndTheBytesReadBeforeItGoAhead) {
  using Clock = std::chrono::steady_clock;
  const std::string stream = pattern(heldBackStreamSize(), 77);
  Server server([&](int fd) {
    if (readSome(fd, 1).size() != 1) return;
    // Until the relay ends the connection.
    sendAll(fd, stream);
    peerClosed(fd);
  });
  const uint16_t port = start(server.port(), "MaxBodySize=65536\n" + (tls() ? tlsSettings() : std::string()));
  struct Case {
    const char* name;
    bool closeFirst;
  };
  const Case cases[] = {
      {"the relay holds a read while the message comes", false},
      {"the close is queued before the relay's next read", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WatchedReads reads;
    if (!k.closeFirst) reads.holdNext(WatchedReads::Hold::Read);
    Browser b(port, tls(), 32 << 10, 1460);
    ASSERT_TRUE(b.upgrade());
    ASSERT_TRUE(b.sendFrame(0x82, "s"));
    size_t readBefore = 0;  // what the relay read before the close was queued
    if (!k.closeFirst) {
      ASSERT_TRUE(reads.held(30));
      b.queue(announced(65537));
      // Held for longer than a close frame ahead of the held bytes takes to come.
      const auto until = Clock::now() + std::chrono::seconds(1);
      while (Clock::now() < until && b.pump(true, 50)) {
      }
      readBefore = reads.total();
    } else {
      reads.waitQuiet();
      if (tls()) {
        reads.holdNext(WatchedReads::Hold::Take);
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!reads.held() && Clock::now() < until && b.pump(true, 50, 16 << 10)) {
        }
        ASSERT_TRUE(reads.held()) << "the relay read no more";
      }
      b.queue(announced(65537));
      while (b.unsent() > 0 && b.pump(false, 50)) {
      }
      // The relay reads nothing while it is held, or its frames wait.
      readBefore = reads.total();
    }
    reads.go();
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && b.pump(true, 100)) {
    }
    const std::string after = b.afterTheClose();
    EXPECT_EQ(b.closeCode(), 1009);
    EXPECT_TRUE(after.empty()) << after.size() << " bytes after the close frame";
    EXPECT_TRUE(stream.compare(0, b.binary().size(), b.binary()) == 0) << "what came is not the stream's start";
    EXPECT_GE(b.binary().size(), readBefore) << "bytes the relay read before the close did not come ahead of it";
  }
}

// On TLS a relay's pings fall due while the HTTP layer's close frame (1009)
// waits behind the server's frames for a browser that reads nothing (a
// 4 KiB window): the relay reads its server no more, so only a ping can
// find the close queued, and none goes after it. Once the browser reads, the
// close frame is the last thing it gets. The relays' clock moves only as
// the test moves it, an interval at a time.
TEST_F(Relay, APingDueWhileATlsCloseWaitsForItsBrowserDoesNotFollowIt) {
  using Clock = std::chrono::steady_clock;
  useFakeClock();
  const std::string stream = pattern(heldBackStreamSize(), 79);
  Server server([&](int fd) {
    if (readSome(fd, 1).size() != 1) return;
    sendAll(fd, stream);
    peerClosed(fd);
  });
  const uint16_t port = start(server.port(), "WebSocketPing=5\nMaxBodySize=65536\n" + tlsSettings());
  WatchedReads reads;
  Browser b(port, true, 4 << 10);
  ASSERT_TRUE(b.upgrade());
  ASSERT_TRUE(b.sendFrame(0x82, "s"));
  // The relay's frames wait for the browser, and it reads its server no more.
  reads.waitQuiet();
  ASSERT_GT(reads.total(), 0u);
  ASSERT_LT(reads.total(), stream.size()) << "nothing waits for the browser";
  b.queue(announced(65537));
  while (b.unsent() > 0 && b.pump(false, 50)) {
  }
  ASSERT_EQ(b.unsent(), 0u);
  // A ping falls due at each step, the close queued meanwhile; the relay's
  // loop looks at its clock at least once a second.
  for (int step = 0; step < 6; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fakeNow += 5001;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until && b.pump(true, 100)) {
  }
  const std::string after = b.afterTheClose();
  EXPECT_EQ(b.closeCode(), 1009);
  EXPECT_TRUE(after.empty()) << after.size() << " bytes after the close frame, first "
                             << (after.empty() ? 0 : static_cast<unsigned char>(after[0]) + 0);
  EXPECT_EQ(b.howItEnded(), "orderly");
  EXPECT_TRUE(stream.compare(0, b.binary().size(), b.binary()) == 0) << "what came is not the stream's start";
}

// A burst both ways grows the relay's buffers; once idle, it counts what
// it holds and gives back all but their first size, on either road.
TEST_P(RelayOfEither, ABurstsBuffersGoBackOnceTheRelayIsIdle) {
  const std::string down = pattern(8u << 20, 63);
  const std::string up = pattern(8u << 20, 65);
  std::atomic<int> same{-1};  // the server read the browser's burst (-1: not all came)
  Server server([&](int fd) {
    // The browser's first bytes, then the burst to the browser, then the
    // browser's.
    if (readSome(fd, 1).size() != 1 || !sendAll(fd, down)) return;
    same = readSome(fd, up.size()) == up ? 1 : 0;
    peerClosed(fd);
  });
  const uint16_t port = startEither(server.port());
  auto c = openEither(port);
  c->queue(maskedFrame(0x82, "s") + maskedFrame(0x82, up));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((c->binary().size() < down.size() || c->unsent() > 0) && std::chrono::steady_clock::now() < until &&
         c->pump(true, 100)) {
  }
  ASSERT_EQ(c->unsent(), 0u);
  ASSERT_EQ(c->binary().size(), down.size());
  EXPECT_TRUE(c->binary() == down);
  EXPECT_TRUE(eventually([&] { return same.load() >= 0; }, 30));
  EXPECT_EQ(same.load(), 1);
  const size_t small = 5 * PassthroughRelay::kFirstBytes;
  // Counted (a relay holds its first read buffer at least) and small.
  EXPECT_TRUE(eventually(
      [&] {
        const size_t held = PassthroughRelay::heldByLive();
        return held >= PassthroughRelay::kFirstBytes && held <= small;
      },
      10))
      << PassthroughRelay::heldByLive() << " bytes held while idle";
  c->reset();
}

// A frame's head that a pause past the idle give-back cuts (as a lost
// packet would), after a burst that grew the read buffer: the relay gives
// its buffer back while the head's first bytes wait in it, and they are
// kept, so the frame and those after it arrive whole.
TEST_F(Relay, AFramesHeadCutByAnIdlePauseAfterABurstArrivesWhole) {
  KeepingServer keeping;
  const uint16_t port = start(keeping.server.port());
  Browser c(port, false);
  ASSERT_TRUE(c.upgrade());
  const std::string burst = pattern(4u << 20, 67);
  const std::string after = pattern(300, 69);
  const std::string frame = maskedFrame(0x82, after);
  ASSERT_TRUE(c.send(framed(0x2, burst, 65536) + frame.substr(0, 3)));
  ASSERT_TRUE(eventually([&] { return keeping.size() == burst.size(); }, 30));
  // Idle: the buffers went back with the head's three bytes in the read one.
  EXPECT_TRUE(eventually([&] { return PassthroughRelay::heldByLive() <= 5 * PassthroughRelay::kFirstBytes; }, 10))
      << PassthroughRelay::heldByLive() << " bytes held while idle";
  ASSERT_TRUE(c.send(frame.substr(3) + maskedFrame(0x82, "end")));
  EXPECT_TRUE(eventually([&] { return keeping.size() >= burst.size() + after.size() + 3; }, 30));
  EXPECT_TRUE(keeping.has(burst + after + "end")) << keeping.size() << " bytes at the server";
  c.reset();
}

namespace {

sockaddr_in loopbackAt(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connection of this process being made: its SYN sent, no answer yet.
struct Attempt {
  std::string inode;
  uint16_t from = 0;  // its own port
  int resent = 0;     // the SYNs the kernel sent again
};

// The connections this process is making to port (their SYNs sent, no
// answer yet), as the kernel's socket diagnostics list them: only those,
// so that a read stays quick on a loaded machine whose table of sockets is
// long. Only its own, told apart by inode: tests running beside it may dial
// a port of theirs that this one's listener took again.
std::vector<Attempt> attemptsTo(uint16_t port) {
  const std::set<uint32_t> own = ownSockets();
  std::vector<Attempt> seen;
  support::eachTcpSocket(1u << TCP_SYN_SENT, port, [&](const inet_diag_msg& m) {
    const std::string inode = std::to_string(m.idiag_inode);
    if (own.count(m.idiag_inode) > 0 &&
        std::none_of(seen.begin(), seen.end(), [&](const Attempt& a) { return a.inode == inode; }))
      seen.push_back({inode, ntohs(m.id.idiag_sport), static_cast<int>(m.idiag_retrans)});
  }, support::PortOf::peer);
  return seen;
}

size_t dialing(uint16_t port) { return attemptsTo(port).size(); }

// The host's end, on port, of the connection from the local port `from`:
// the sockets a descriptor holds, or with `orphans` also those the kernel
// alone finishes.
size_t hostEndsOf(uint16_t port, uint16_t from, bool orphans) {
  const std::set<uint32_t> own = ownSockets();
  std::set<uint32_t> seen;
  size_t orphaned = 0;
  support::eachTcpSocket(~0u, port, [&](const inet_diag_msg& m) {
    if (ntohs(m.id.idiag_dport) != from) return;
    if (m.idiag_inode == 0) {
      orphaned += orphans ? 1 : 0;
    } else if (own.count(m.idiag_inode) > 0) {
      seen.insert(m.idiag_inode);
    }
  });
  return seen.size() + orphaned;
}

// Whether the host reset the connection of the browser socket fd: a record
// the kernel keeps, however late it is looked at.
bool resetByHost(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0 ? ntohs(a.sin_port) : 0;
}

// A browser the idle rule ended that reads nothing: the host lets its socket
// go within the bound of a close and an answer's linger, a few seconds more
// for a loaded machine, and leaves it to the system in order, never reset:
// the kernel alone still holds the host's end, with what the browser has not
// taken.
void expectLeftToTheSystem(uint16_t port, int fd) {
  const uint16_t from = localPort(fd);
  EXPECT_TRUE(eventually([&] { return hostEndsOf(port, from, false) == 0; },
                         (Tessaro::kWsLingerMs + Tessaro::kLingerMs) / 1000 + 10))
      << "the host still holds its socket";
  EXPECT_FALSE(resetByHost(fd)) << "the browser's connection was reset";
  EXPECT_EQ(hostEndsOf(port, from, true), 1u) << "the system does not hold the host's end";
}

// A server that never accepts: connections it holds unaccepted fill its
// queue (a backlog of 1 holds two), so the SYNs of any further connection
// are dropped and its connect hangs, until acceptDialed() empties the queue.
class NeverAccepting {
 public:
  NeverAccepting() {
    int port = 0;
    fd_ = support::listenOnLoopback(1, &port);
    port_ = static_cast<uint16_t>(port);
    while (fd_ >= 0 && !full() && fillers_.size() < 8) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const sockaddr_in a = loopbackAt(port_);
      pollfd p{c, POLLOUT, 0};
      int error = 1;
      socklen_t size = sizeof error;
      if (connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
        error = 0;
      else if (errno == EINPROGRESS && poll(&p, 1, 10000) == 1)
        getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &size);
      fillers_.push_back(c);
      if (error != 0) break;
      // Queued once the server took the handshake's last segment.
      if (!eventually([&] { return queued() >= fillers_.size(); }, 10)) break;
    }
  }
  ~NeverAccepting() {
    for (int c : fillers_) ::close(c);
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  NeverAccepting(const NeverAccepting&) = delete;
  NeverAccepting& operator=(const NeverAccepting&) = delete;

  uint16_t port() const { return port_; }
  // The kernel drops SYNs once the queue holds more than the backlog.
  bool full() const {
    tcp_info i{};
    socklen_t size = sizeof i;
    return getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &i, &size) == 0 && i.tcpi_unacked > i.tcpi_sacked;
  }
  // The queue emptied, the first connection that is none of the test's own
  // (-1 when none came within 30 s): the server accepts from then on.
  int acceptDialed() {
    std::vector<uint16_t> own;
    for (int c : fillers_) {
      sockaddr_in a{};
      socklen_t size = sizeof a;
      if (getsockname(c, reinterpret_cast<sockaddr*>(&a), &size) == 0) own.push_back(ntohs(a.sin_port));
      ::close(c);
    }
    fillers_.clear();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      sockaddr_in a{};
      socklen_t size = sizeof a;
      const int c = accept4(fd_, reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_.push_back(c);
      if (std::find(own.begin(), own.end(), ntohs(a.sin_port)) == own.end()) return c;
    }
    return -1;
  }

 private:
  size_t queued() const {
    tcp_info i{};
    socklen_t size = sizeof i;
    return getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &i, &size) == 0 ? i.tcpi_unacked : 0;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
  std::vector<int> accepted_;
};

// The browser once its first message started the relay and the relay's
// SYN to the server is out.
std::unique_ptr<Browser> dialed(std::unique_ptr<Browser> b, const NeverAccepting& server) {
  EXPECT_TRUE(b->sendFrame(0x82, "early"));
  EXPECT_TRUE(eventually([&] { return dialing(server.port()) == 1; }, 15))
      << dialing(server.port()) << " connections being made to the server";
  return b;
}

// A plain browser on the host at port whose relay is dialing server.
std::unique_ptr<Browser> dialingPlain(uint16_t port, const NeverAccepting& server) {
  auto b = std::make_unique<Browser>(port, false);
  EXPECT_TRUE(b->upgrade());
  return dialed(std::move(b), server);
}

}  // namespace

class RelayDialing : public RelayOfEither {
 protected:
  std::unique_ptr<Browser> openDialing(uint16_t port) { return dialed(openEither(port), server_); }
  NeverAccepting server_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RelayDialing, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

// A server that never accepts holds its relay's connect no longer than the
// bound, and the browser is served meanwhile: its ping is answered, its
// close too, at once; a browser gone, or the bound reached (1011), ends the
// relay as well. Each way gives back the relay's thread, its connection
// being made and every descriptor.
TEST_P(RelayDialing, ABrowserIsServedAndLetGoWhileItsServerNeverAccepts) {
  ASSERT_TRUE(server_.full());
  useFakeClock();
  const uint16_t port = startEither(server_.port());
  struct Road {
    const char* name;
    std::function<void(Browser&)> end;
  };
  const Road roads[] = {
      {"the browser's close",
       [](Browser& b) {
         ASSERT_TRUE(b.sendFrame(0x88, std::string("\x03\xe8", 2)));
         EXPECT_EQ(closeCodeRead(b), 1000);
         EXPECT_TRUE(peerClosed(b.fd()));
       }},
      {"the connect's bound",
       [](Browser& b) {
         fakeNow += PassthroughRelay::kConnectBoundMs;
         EXPECT_EQ(closeCodeRead(b), 1011);
         EXPECT_TRUE(peerClosed(b.fd()));
       }},
      {"the browser gone", [](Browser& b) { b.reset(); }},
  };
  // A first relay lets the framework grow the pools it keeps for good.
  {
    auto b = openDialing(port);
    roads[0].end(*b);
  }
  ASSERT_TRUE(eventually([&] { return relayThreads() == 0 && dialing(server_.port()) == 0; }, 15));
  const size_t all = descriptors();
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    {
      auto b = openDialing(port);
      ASSERT_TRUE(b->sendFrame(0x89, "p"));
      EXPECT_EQ(b->readBytes(3), std::string("\x8a\x01p", 3));
      r.end(*b);
    }
    EXPECT_TRUE(eventually([&] { return relayThreads() == 0; }, 15)) << relayThreads() << " relay threads left";
    EXPECT_TRUE(eventually([&] { return dialing(server_.port()) == 0; }, 15)) << "the connection is still being made";
    EXPECT_TRUE(eventually([&] { return descriptors() <= all; }, 15)) << descriptors() << " descriptors, " << all
                                                                         << " before";
  }
}

// The module's stop ends a relay still connecting: none is live once the
// stop returned, its connection being made is gone, its thread goes.
TEST_P(RelayDialing, TheModulesStopEndsARelayStillConnecting) {
  ASSERT_TRUE(server_.full());
  const uint16_t port = startEither(server_.port());
  auto b = openDialing(port);
  Stop();
  started_ = false;
  EXPECT_TRUE(PassthroughRelay::stopAll(0)) << "a relay is live after the stop";
  EXPECT_EQ(dialing(server_.port()), 0u);
  EXPECT_TRUE(eventually([] { return relayThreads() == 0; }, 15)) << relayThreads() << " relay threads left";
}

// A plain browser that sends far more than kTurnBytes while its server
// does not accept yet is held back as it would be by a slow server: the
// relay keeps kTurnBytes and at most one read more for the server (its
// bound), the browser's writes stop, and once the server accepts, every
// byte reaches it in order. The relays' clock stands still: the connect's
// bound never runs out.
TEST_F(Relay, ABrowserIsHeldToTheBoundWhileItsServerDoesNotAcceptYet) {
  useFakeClock();
  NeverAccepting server;
  ASSERT_TRUE(server.full());
  auto b = dialingPlain(start(server.port()), server);
  PassthroughRelay::mostHeldForServer(true);
  const std::string stream = pattern(heldBackStreamSize(), 23);
  constexpr size_t kMessage = 64 << 10;
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    for (size_t at = 0; at < stream.size(); at += kMessage) {
      if (!b->sendFrame(0x82, stream.substr(at, kMessage))) return;
      sent += std::min(kMessage, stream.size() - at);
    }
  });
  const size_t held = sentWhenStopped(sent, stream.size());
  EXPECT_LT(held, stream.size() * 3 / 4) << "the browser was never held back";
  EXPECT_LE(PassthroughRelay::mostHeldForServer(), 2 * PassthroughRelay::kTurnBytes)
      << "the relay kept more than its bound for the server";
  // Still dialing, then the server accepts and has it all.
  ASSERT_TRUE(eventually([&] { return dialing(server.port()) == 1; }, 15)) << "the relay stopped dialing";
  const int s = server.acceptDialed();
  ASSERT_GE(s, 0) << "the relay never connected";
  EXPECT_EQ(readSome(s, 5), "early");
  EXPECT_TRUE(readSome(s, stream.size()) == stream) << "the server did not get the browser's stream whole";
  writer.join();
  EXPECT_EQ(sent.load(), stream.size());
  b->reset();
}

// Once the relay's connection is made (s: the server's end): what the
// browser sent while it was being made comes first and in order ("early",
// then "-then"), then bytes go both ways.
void reachedInOrder(Browser& b, int s) {
  EXPECT_EQ(readSome(s, 10), "early-then");
  ASSERT_TRUE(sendAll(s, "back"));
  Ending e;
  EXPECT_TRUE(readEnding(b, e, 4));
  EXPECT_EQ(e.binary, "back");
  ASSERT_TRUE(b.sendFrame(0x82, "on"));
  EXPECT_EQ(readSome(s, 2), "on");
}

// What a plain browser sends while its server does not accept yet waits
// for it, its text checked as ever: once the server accepts, those bytes
// come first and in order, and the relay goes on as any other. (On TLS the
// HTTP layer reads the browser meanwhile, as it always did.)
TEST_F(Relay, WhatTheBrowserSentWhileTheServerDidNotAcceptReachesItFirst) {
  NeverAccepting server;
  ASSERT_TRUE(server.full());
  auto b = dialingPlain(start(server.port()), server);
  ASSERT_TRUE(b->sendFrame(0x81, "-then"));
  // Answered while the connection is still being made.
  ASSERT_TRUE(b->sendFrame(0x89, "p"));
  ASSERT_EQ(b->readBytes(3), std::string("\x8a\x01p", 3));
  // A read of the table may miss a socket that others' churn moved.
  ASSERT_TRUE(eventually([&] { return dialing(server.port()) == 1; }, 15)) << "the relay stopped dialing";
  const int s = server.acceptDialed();
  ASSERT_GE(s, 0) << "the relay never connected";
  reachedInOrder(*b, s);
}

// A server whose accept queue stays full for 20 s, then takes connections
// again: by then the kernel's own SYNs come 16 s apart (1, 3, 7, 15, 31 s
// after the first), yet the relay's connect reaches it within its bound, and
// what the browser sent meanwhile comes first and in order. None of the
// attempts made on the way is left.
TEST_P(RelayDialing, AServerThatAcceptsTwentySecondsInIsReached) {
  ASSERT_TRUE(server_.full());
  const uint16_t port = startEither(server_.port());
  const auto opened = std::chrono::steady_clock::now();
  auto b = openDialing(port);
  std::this_thread::sleep_until(opened + std::chrono::seconds(10));
  ASSERT_TRUE(b->sendFrame(0x82, "-then"));
  std::this_thread::sleep_until(opened + std::chrono::seconds(20));
  const int s = server_.acceptDialed();
  ASSERT_GE(s, 0) << "the relay never connected";
  reachedInOrder(*b, s);
  EXPECT_TRUE(eventually([&] { return dialing(server_.port()) == 0; }, 15))
      << dialing(server_.port()) << " attempts still being made";
}

namespace {

// The ports of 127.0.0.1 the server's name resolves to, in their order (a
// test's own resolver: a name with several addresses is not on every
// machine); 0 ends the list.
std::atomic<uint16_t> addressPorts[8];

void resolveTo(const std::vector<uint16_t>& ports) {
  size_t i = 0;
  for (const uint16_t p : ports) addressPorts[i++] = p;
  for (; i < std::size(addressPorts); ++i) addressPorts[i] = 0;
}

std::vector<PassthroughRelay::Address> resolvedPorts(const std::string&, int32_t) {
  std::vector<PassthroughRelay::Address> all;
  for (const auto& at : addressPorts) {
    const uint16_t port = at.load();
    if (port == 0) break;
    PassthroughRelay::Address to;
    const sockaddr_in a = loopbackAt(port);
    std::memcpy(&to.address, &a, sizeof a);
    to.size = sizeof a;
    to.family = AF_INET;
    to.protocol = IPPROTO_TCP;
    all.push_back(to);
  }
  return all;
}

struct ResolvingTo {
  explicit ResolvingTo(PassthroughRelay::Resolver resolver) { PassthroughRelay::setResolverForTesting(resolver); }
  ~ResolvingTo() { PassthroughRelay::setResolverForTesting(nullptr); }
};

// The host's dial share for the test's time (0: a host short of
// descriptors, each relay held to its kMostAttempts).
struct SharingDials {
  explicit SharingDials(int share) { PassthroughRelay::setDialShareForTesting(share); }
  ~SharingDials() { PassthroughRelay::setDialShareForTesting(-1); }
};

// The process's descriptor soft limit for the test's time (0: as it is).
struct LimitingDescriptors {
  explicit LimitingDescriptors(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &was_);
    rlimit r = was_;
    if (soft != 0) r.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  ~LimitingDescriptors() { setrlimit(RLIMIT_NOFILE, &was_); }
  rlimit was_{};
};

// Servers that drop SYNs, and their ports.
struct SilentServers {
  explicit SilentServers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      all.push_back(std::make_unique<NeverAccepting>());
      ports.push_back(all.back()->port());
    }
  }
  bool full() const {
    return std::all_of(all.begin(), all.end(), [](const auto& s) { return s->full(); });
  }
  size_t dialing() const {
    size_t n = 0;
    for (const uint16_t p : ports) n += ::dialing(p);
    return n;
  }
  std::vector<std::unique_ptr<NeverAccepting>> all;
  std::vector<uint16_t> ports;
};

// The SYNs the kernel had sent again of each attempt a relay gave up, read
// from the attempt's socket as the relay gave it up.
std::mutex givenUpLock;
std::vector<uint32_t> givenUpResent;

void noteGivenUp(int fd) {
  tcp_info i{};
  socklen_t size = sizeof i;
  const uint32_t resent = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &i, &size) == 0 ? i.tcpi_total_retrans : 0;
  std::lock_guard<std::mutex> g(givenUpLock);
  givenUpResent.push_back(resent);
}

struct NotingGivenUp {
  NotingGivenUp() {
    std::lock_guard<std::mutex> g(givenUpLock);
    givenUpResent.clear();
    PassthroughRelay::setAttemptEndHookForTesting(&noteGivenUp);
  }
  ~NotingGivenUp() { PassthroughRelay::setAttemptEndHookForTesting(nullptr); }
  std::vector<uint32_t> resent() const {
    std::lock_guard<std::mutex> g(givenUpLock);
    return givenUpResent;
  }
};

}  // namespace

// A server name with two addresses: the relay takes the first connection
// either makes, closing the attempt on the other, and gives the second its
// turn while the first still waits, long before the bound. A first address
// that drops SYNs (its accept queue full) costs a moment (the relays' clock
// stands still until the test moves it on by a second), one that refuses
// nothing; both refusing is an unreachable server (1011).
TEST_P(RelayDialing, ASecondAddressIsTriedWhileTheFirstWaits) {
  ASSERT_TRUE(server_.full());
  useFakeClock();
  Server answering{echo};
  // Bound and not listening: connections to it are refused.
  const int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAt(0);
  ASSERT_EQ(bind(refusing, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  socklen_t size = sizeof a;
  ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const uint16_t refused = ntohs(a.sin_port);
  ResolvingTo resolving(&resolvedPorts);
  const uint16_t port = startEither(answering.port());
  struct Case {
    const char* name;
    uint16_t first;
    uint16_t second;
    bool reached;
  };
  const Case cases[] = {
      {"the first drops SYNs, the second accepts", server_.port(), answering.port(), true},
      {"the first refuses, the second accepts", refused, answering.port(), true},
      {"both refuse", refused, refused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolveTo({c.first, c.second});
    const int before = answering.accepted();
    auto b = openEither(port);
    ASSERT_TRUE(b->sendFrame(0x82, "early"));
    if (!c.reached) {
      EXPECT_EQ(closeCodeRead(*b), 1011);
      continue;
    }
    if (c.first == server_.port()) {
      ASSERT_TRUE(eventually([&] { return dialing(server_.port()) == 1; }, 15)) << "the first address was not tried";
      EXPECT_EQ(answering.accepted(), before) << "the second address was tried before its turn";
      fakeNow += 1000;
    }
    EXPECT_TRUE(eventually([&] { return answering.accepted() > before; }, 15))
        << "the second address was not tried within a second of the first";
    Ending e;
    EXPECT_TRUE(readEnding(*b, e, 5));
    EXPECT_EQ(e.binary, "early");
    EXPECT_TRUE(eventually([&] { return dialing(server_.port()) == 0; }, 15))
        << dialing(server_.port()) << " attempts on the first address left";
    EXPECT_EQ(answering.accepted(), before + 1);
  }
  ::close(refusing);
}

// A server name of four addresses that all drop SYNs (their accept queues
// full) and as many relays dialing it as the host runs programs. On a host
// short of descriptors (its dial share spent), through the addresses'
// turns and the rounds after them each relay holds at most two attempts at
// once, so no more than five descriptors: the browser's socket, the relay's
// copy of it, its wake-up and the two. With a share smaller than the relays
// would take, the relays hold the share's attempts more than that and no
// others, until they give them back. A browser beyond the bound gets 1013,
// a page beside them is served, and once the connect's bound has passed
// every dialing browser gets 1011. The relays' clock moves only as the test
// moves it.
TEST_F(Relay, RelaysDialingASilentNameHoldNoMoreThanTheirDescriptors) {
  useFakeClock();
  SilentServers servers(4);
  ASSERT_TRUE(servers.full());
  resolveTo(servers.ports);
  ResolvingTo resolving(&resolvedPorts);
  constexpr size_t kRelays = 6;
  const uint16_t port = start(servers.ports[0], "MaxPrograms=" + std::to_string(kRelays));
  std::ofstream(dir_ / "web" / "page.txt") << "page";
  // A first relay lets the framework grow the pools it keeps for good.
  {
    auto b = dialingPlain(port, *servers.all[0]);
    ASSERT_TRUE(b->sendFrame(0x88, std::string("\x03\xe8", 2)));
    EXPECT_EQ(closeCodeRead(*b), 1000);
  }
  // Sockets, wake-ups and epolls: not the files the test itself reads, nor
  // the netlink sockets of its reads of the kernel's table (a socket gone
  // before it is asked its kind is not counted: a sample missed only lowers
  // the most). In one listing: a number closed and taken again between two
  // would count twice.
  const auto held = [] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      int domain = AF_NETLINK;
      socklen_t size = sizeof domain;
      if (target.compare(0, 7, "socket:") == 0 &&
          getsockopt(std::atoi(e.path().filename().c_str()), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0)
        domain = AF_NETLINK;
      n += (target.compare(0, 7, "socket:") == 0 && domain != AF_NETLINK) || target.compare(0, 11, "anon_inode:") == 0
               ? 1
               : 0;
    }
    return n;
  };
  // Each address's turn: the second's kNextAddressMs after the first's,
  // the third's and the fourth's once the first two attempts have lived
  // kAttemptLifeMs. Then two rounds, the places going to the addresses that
  // waited longest.
  const auto shortOfDescriptors = [&] {
    const auto turnOf = [&](size_t address) {
      return eventually([&] { return dialing(servers.ports[address]) == kRelays; }, 15);
    };
    // The attempts on each address and the relays running, for a failure's
    // message.
    const auto each = [&] {
      std::string counts;
      for (const uint16_t p : servers.ports) counts += " " + std::to_string(dialing(p));
      return counts + ", " + std::to_string(relayThreads()) + " relays";
    };
    EXPECT_TRUE(turnOf(0)) << "the first address was not tried:" << each();
    const int64_t steps[] = {PassthroughRelay::kNextAddressMs,
                             PassthroughRelay::kAttemptLifeMs - PassthroughRelay::kNextAddressMs,
                             PassthroughRelay::kNextAddressMs};
    for (size_t address = 1; address < servers.ports.size(); ++address) {
      fakeNow += steps[address - 1];
      EXPECT_TRUE(turnOf(address)) << "address " << address << " had no turn; attempts on each:" << each();
    }
    for (size_t round = 0; round < 2; ++round) {
      fakeNow += PassthroughRelay::kAttemptLifeMs;
      EXPECT_TRUE(turnOf(2 * round) && turnOf(2 * round + 1))
          << "round " << round << " renewed no attempt; attempts on each:" << each();
    }
  };
  // The first two addresses' turns in the relays' own places, the third's
  // and the fourth's from the share while it lasts; then two rounds: the
  // relays hold their own places and the whole share throughout.
  const auto shareSpent = [&](size_t share) {
    const auto holding = [&] {
      return eventually(
          [&] { return servers.dialing() == 2 * kRelays + share && PassthroughRelay::dialExtrasHeld() == share; }, 15);
    };
    EXPECT_TRUE(eventually([&] { return dialing(servers.ports[0]) == kRelays; }, 15)) << "the first address was not tried";
    fakeNow += PassthroughRelay::kNextAddressMs;
    EXPECT_TRUE(eventually([&] { return dialing(servers.ports[1]) == kRelays; }, 15)) << "the second address had no turn";
    fakeNow += PassthroughRelay::kNextAddressMs;
    EXPECT_TRUE(eventually([&] { return PassthroughRelay::dialExtrasHeld() == std::min(share, kRelays); }, 15))
        << "the third address had no turn";
    fakeNow += PassthroughRelay::kNextAddressMs;
    EXPECT_TRUE(holding()) << servers.dialing() << " attempts, " << PassthroughRelay::dialExtrasHeld() << " of the share";
    for (size_t round = 0; round < 2; ++round) {
      fakeNow += PassthroughRelay::kAttemptLifeMs;
      EXPECT_TRUE(holding()) << "round " << round << ": " << servers.dialing() << " attempts";
    }
  };
  struct Row {
    const char* name;
    int share;     // negative: the limit's
    rlim_t limit;  // the descriptor soft limit (0: as it is)
  };
  const Row rows[] = {{"a host short of descriptors", 0, 0},
                      {"a share of three", 3, 0},
                      {"a limit of 176 descriptors", -1, 176}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SharingDials sharing(r.share);
    LimitingDescriptors limiting(r.limit);
    // Eleven at a limit of 176: fewer than the twelve the relays would take.
    const size_t share = r.share >= 0 ? static_cast<size_t>(r.share) : r.limit / PassthroughRelay::kDialShareOf;
    ASSERT_TRUE(eventually([&] { return relayThreads() == 0 && servers.dialing() == 0; }, 15));
    const size_t before = held();
    std::atomic<bool> sampling{true};
    std::atomic<size_t> most{before};
    std::thread sampler([&] {
      while (sampling.load()) {
        most = std::max(most.load(), held());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::unique_ptr<Browser>> browsers;
    for (size_t i = 0; i < kRelays; ++i) {
      browsers.push_back(std::make_unique<Browser>(port, false));
      ASSERT_TRUE(browsers.back()->upgrade());
      ASSERT_TRUE(browsers.back()->sendFrame(0x82, "early"));
    }
    if (share == 0) {
      shortOfDescriptors();
    } else {
      shareSpent(share);
    }
    sampling = false;
    sampler.join();
    // Read once the relays settled: while attempts go round, a read of the
    // kernel's table, a page at a time, can show one closed beside the one
    // that took its place.
    EXPECT_TRUE(eventually([&] { return servers.dialing() <= 2 * kRelays + share; }, 15))
        << servers.dialing() << " attempts";
    // The browsers' sockets of the test's own count too.
    EXPECT_LE(most.load() - before, kRelays * (5 + 1) + share)
        << most.load() - before << " descriptors more for " << kRelays << " relays dialing";
    {
      auto beyond = std::make_unique<Browser>(port, false);
      ASSERT_TRUE(beyond->upgrade());
      ASSERT_TRUE(beyond->sendFrame(0x82, "beyond"));
      EXPECT_EQ(closeCodeRead(*beyond), 1013);
    }
    Client page(port);
    page.send("GET /page.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string head;
    EXPECT_TRUE(page.readHead(&head) && head.compare(0, 12, "HTTP/1.1 200") == 0) << head;
    fakeNow += PassthroughRelay::kConnectBoundMs;
    for (auto& b : browsers) EXPECT_EQ(closeCodeRead(*b), 1011);
    browsers.clear();
    EXPECT_TRUE(eventually([&] { return relayThreads() == 0 && servers.dialing() == 0; }, 15));
    EXPECT_EQ(PassthroughRelay::dialExtrasHeld(), 0u) << "the relays kept places of the share";
  }
}

// An attempt keeps its socket until the redial, however often the dialing
// loop wakes (here for a ping every 100 ms, the relays' clock standing
// still): it lives to see the kernel send its SYN again, as a server
// farther away than the gap between two wakes needs. Once 5 s have passed
// on the relays' clock the attempt is renewed, and a server that took
// connections again after the kernel's last SYN is reached by the fresh
// attempt, not by the kernel's next SYN 8 s later.
TEST_F(Relay, AnAttemptLivesToItsResentSynsAndIsRenewedAtTheRedial) {
  useFakeClock();
  NeverAccepting server;
  ASSERT_TRUE(server.full());
  auto b = dialingPlain(start(server.port()), server);
  const std::vector<Attempt> first = attemptsTo(server.port());
  ASSERT_EQ(first.size(), 1u);
  std::string other;  // an attempt seen in its place
  int resent = 0;
  // The kernel sends it again a second later, and again.
  eventually([&] {
    if (!b->sendFrame(0x89, "p") || b->readBytes(3) != std::string("\x8a\x01p", 3)) return true;
    for (const Attempt& a : attemptsTo(server.port())) {
      if (a.inode != first[0].inode) other = a.inode;
      if (a.inode == first[0].inode) resent = std::max(resent, a.resent);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !other.empty() || resent >= 2;
  }, 20);
  EXPECT_EQ(other, "") << "the attempt was renewed before its time";
  EXPECT_GE(resent, 2) << "the kernel did not send the attempt's SYN again";
  fakeNow += 5000;
  ASSERT_TRUE(b->sendFrame(0x82, "-then"));
  const int s = server.acceptDialed();
  ASSERT_GE(s, 0) << "the relay never connected";
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&peer), &size), 0);
  EXPECT_NE(ntohs(peer.sin_port), first[0].from) << "reached by the attempt begun before the redial";
  reachedInOrder(*b, s);
}

// A server name of four addresses that all drop SYNs (their accept queues
// full), the third of which takes connections again 26 s in, seconds before
// the bound, when the kernel's own SYNs of an attempt begun at the start
// have long been far apart. On a host short of descriptors (no share) the
// relay goes round the addresses on its two places to the end of its
// bound, so the third is reached within it, and what the browser sent
// comes first. On the way an attempt gives its place up only after the
// kernel sent its SYN again (as the kernel counts it when the relay gives
// the attempt up), and the relay holds no more than kMostAttempts at once.
TEST_P(RelayDialing, ALateThirdOfFourAddressesIsReachedWithinTheBound) {
  SharingDials sharing(0);
  NotingGivenUp givenUp;
  NeverAccepting others[3];
  NeverAccepting& third = server_;
  ASSERT_TRUE(third.full());
  for (const auto& s : others) ASSERT_TRUE(s.full());
  const uint16_t ports[] = {others[0].port(), others[1].port(), third.port(), others[2].port()};
  resolveTo({ports[0], ports[1], ports[2], ports[3]});
  ResolvingTo resolving(&resolvedPorts);
  const uint16_t port = startEither(third.port());
  const auto opened = std::chrono::steady_clock::now();
  auto b = openEither(port);
  ASSERT_TRUE(b->sendFrame(0x82, "early"));
  const auto attempts = [&] {
    size_t n = 0;
    for (const uint16_t p : ports) n += dialing(p);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return dialing(ports[0]) == 1; }, 15)) << "the first address was not tried";
  // Attempts seen in two rounds of reads in a row were all open between the
  // rounds: a round spread by a preempted read over a close and the next
  // attempt's open shows both, never twice running. A sample missed only
  // lowers the most seen.
  std::atomic<bool> sampling{true};
  size_t most = 0;
  std::thread sampler([&] {
    std::vector<Attempt> before;
    while (sampling.load()) {
      std::vector<Attempt> now;
      for (const uint16_t p : ports) {
        const std::vector<Attempt> to = attemptsTo(p);
        now.insert(now.end(), to.begin(), to.end());
      }
      const size_t both = static_cast<size_t>(std::count_if(now.begin(), now.end(), [&](const Attempt& a) {
        return std::any_of(before.begin(), before.end(), [&](const Attempt& o) { return o.inode == a.inode; });
      }));
      most = std::max(most, both);
      before = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_until(opened + std::chrono::seconds(10));
  EXPECT_TRUE(b->sendFrame(0x82, "-then"));
  std::this_thread::sleep_until(opened + std::chrono::seconds(26));
  sampling = false;
  sampler.join();
  const int s = third.acceptDialed();
  EXPECT_LE(most, PassthroughRelay::kMostAttempts) << "attempts open at once";
  const std::vector<uint32_t> resent = givenUp.resent();
  // Going round four addresses for 26 s: a place given up every 0.75 s.
  EXPECT_GE(resent.size(), 10u) << "the attempts did not go round";
  for (size_t i = 0; i < resent.size(); ++i) {
    EXPECT_GE(resent[i], 1u) << "attempt " << i << " gave its place up before the kernel sent its SYN again";
  }
  ASSERT_GE(s, 0) << "the third address was not reached within the bound";
  reachedInOrder(*b, s);
  EXPECT_TRUE(eventually([&] { return attempts() == 0; }, 15)) << attempts() << " attempts still being made";
}

// A server name whose addresses all drop SYNs (their accept queues full)
// but one, which takes connections again late in the bound, when the
// kernel's own SYNs of an attempt begun at the start are far apart. A host
// with room keeps an attempt on each address and renews it every
// kRedialMs, so the late one is reached within the bound, and what the
// browser sent meanwhile comes first: the first of eight at 26 s (two
// places going round, each address would have an attempt once every 6 s),
// the second of two at 20 s (the kernel's SYNs of an attempt begun at the
// start come at 16 s and 32 s). Every place taken from the host's share
// goes back.
TEST_P(RelayDialing, ALateAddressIsReachedWithinTheBound) {
  struct Row {
    const char* name;
    size_t addresses;
    size_t late;
    int seconds;
  };
  const Row rows[] = {{"the first of eight at 26 s", 8, 0, 26}, {"the second of two at 20 s", 2, 1, 20}};
  ResolvingTo resolving(&resolvedPorts);
  const uint16_t port = startEither(server_.port());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SilentServers servers(r.addresses);
    ASSERT_TRUE(servers.full());
    resolveTo(servers.ports);
    const auto opened = std::chrono::steady_clock::now();
    auto b = openEither(port);
    ASSERT_TRUE(b->sendFrame(0x82, "early"));
    std::this_thread::sleep_until(opened + std::chrono::seconds(10));
    ASSERT_TRUE(b->sendFrame(0x82, "-then"));
    std::this_thread::sleep_until(opened + std::chrono::seconds(r.seconds));
    const int s = servers.all[r.late]->acceptDialed();
    EXPECT_GE(s, 0) << "the late address was not reached within the bound";
    if (s >= 0) reachedInOrder(*b, s);
    EXPECT_TRUE(eventually([&] { return servers.dialing() == 0; }, 15))
        << servers.dialing() << " attempts still being made";
    EXPECT_TRUE(eventually([] { return PassthroughRelay::dialExtrasHeld() == 0; }, 15))
        << PassthroughRelay::dialExtrasHeld() << " places of the share kept";
  }
}

// A host with room gives each address of a name its turn kNextAddressMs
// after the one before, the attempts before it kept: of eight addresses
// whose first seven drop SYNs, the eighth is tried, and reached, seven
// turns in (1.75 s on the relays' clock, which moves only as the test
// moves it), each of the seven still dialing then.
TEST_P(RelayDialing, EachAddressHasItsTurnAQuarterSecondAfterTheOneBefore) {
  useFakeClock();
  Server answering{echo};
  SilentServers silent(7);
  ASSERT_TRUE(silent.full());
  std::vector<uint16_t> ports = silent.ports;
  ports.push_back(answering.port());
  resolveTo(ports);
  ResolvingTo resolving(&resolvedPorts);
  const uint16_t port = startEither(answering.port());
  auto b = openEither(port);
  ASSERT_TRUE(b->sendFrame(0x82, "early"));
  for (size_t k = 0; k < silent.ports.size(); ++k) {
    SCOPED_TRACE("address " + std::to_string(k));
    ASSERT_TRUE(eventually([&] { return dialing(silent.ports[k]) == 1; }, 15)) << "no turn";
    EXPECT_TRUE(eventually([&] { return silent.dialing() == k + 1; }, 15)) << "an attempt before it was given up";
    EXPECT_EQ(answering.accepted(), 0) << "the last address was tried before its turn";
    fakeNow += PassthroughRelay::kNextAddressMs;
  }
  EXPECT_TRUE(eventually([&] { return answering.accepted() == 1; }, 15)) << "the last address was not tried";
  Ending e;
  EXPECT_TRUE(readEnding(*b, e, 5));
  EXPECT_EQ(e.binary, "early");
  EXPECT_TRUE(eventually([&] { return silent.dialing() == 0 && PassthroughRelay::dialExtrasHeld() == 0; }, 15))
      << silent.dialing() << " attempts left, " << PassthroughRelay::dialExtrasHeld() << " places of the share kept";
}

// A place a relay takes from the host's dial share is its attempt's while
// that attempt dials, and goes back as soon as no attempt holds it, while
// the relay's own two places dial on. With a share of one and three
// addresses that drop SYNs, the third's turn takes the share's place; its
// renewal at kRedialMs closes and reopens the attempt and keeps the place;
// once the third's server is gone, its address refuses (the kernel's next
// SYN draws a reset) and the place is the host's again, the first two
// still dialing. The relays' clock moves only as the test moves it.
TEST_F(Relay, ASharePlaceIsHeldWhileItsAttemptDialsAndGoesBackOnceNoneHoldsIt) {
  useFakeClock();
  SharingDials sharing(1);
  SilentServers servers(3);
  ASSERT_TRUE(servers.full());
  resolveTo(servers.ports);
  ResolvingTo resolving(&resolvedPorts);
  const uint16_t port = start(servers.ports[0]);
  Browser b(port, false);
  ASSERT_TRUE(b.upgrade());
  ASSERT_TRUE(b.sendFrame(0x82, "early"));
  const auto each = [&](size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (dialing(servers.ports[i]) != 1) return false;
    return true;
  };
  ASSERT_TRUE(eventually([&] { return each(1); }, 15)) << "the first address was not tried";
  fakeNow += PassthroughRelay::kNextAddressMs;
  ASSERT_TRUE(eventually([&] { return each(2); }, 15)) << "the second address had no turn";
  EXPECT_EQ(PassthroughRelay::dialExtrasHeld(), 0u) << "the relay's own places came from the share";
  fakeNow += PassthroughRelay::kNextAddressMs;
  ASSERT_TRUE(eventually([&] { return each(3); }, 15)) << "the third address had no turn";
  EXPECT_EQ(PassthroughRelay::dialExtrasHeld(), 1u) << "places of the share held while three attempts dial";
  std::set<std::string> first;
  for (const uint16_t p : servers.ports)
    for (const Attempt& a : attemptsTo(p)) first.insert(a.inode);
  fakeNow += PassthroughRelay::kRedialMs;
  const auto renewed = [&] {
    size_t fresh = 0;
    for (const uint16_t p : servers.ports)
      for (const Attempt& a : attemptsTo(p)) fresh += first.count(a.inode) == 0 ? 1 : 0;
    return fresh == servers.ports.size();
  };
  EXPECT_TRUE(eventually(renewed, 15)) << "the attempts were not renewed";
  EXPECT_TRUE(each(3)) << "an address stopped dialing";
  EXPECT_EQ(PassthroughRelay::dialExtrasHeld(), 1u) << "places of the share held while three attempts dial";
  servers.all[2].reset();
  EXPECT_TRUE(eventually([&] { return dialing(servers.ports[2]) == 0; }, 15)) << "the third address never refused";
  EXPECT_TRUE(eventually([] { return PassthroughRelay::dialExtrasHeld() == 0; }, 15))
      << "the refused attempt's place was kept";
  EXPECT_TRUE(each(2)) << "the first two addresses stopped dialing";
  ASSERT_TRUE(b.sendFrame(0x88, std::string("\x03\xe8", 2)));
  EXPECT_EQ(closeCodeRead(b), 1000);
  EXPECT_TRUE(eventually([&] { return relayThreads() == 0 && servers.dialing() == 0; }, 15));
  EXPECT_EQ(PassthroughRelay::dialExtrasHeld(), 0u);
}

// A browser that broke the WebSocket's rules (1002, 1007, 1009), then
// neither sends nor ends its side, holds the host's socket no longer than
// an HTTP answer's linger (2 s): the 10 s an honest browser still sending
// is given are not its. Its close frame comes, and soon after the host
// holds no socket for it.
TEST_F(Relay, ABrowserThatBrokeTheRulesLingersNoLongerThanAnAnswer) {
  struct Case {
    const char* name;
    std::string frame;
    int code;
  };
  const Case cases[] = {
      {"reserved bits set", maskedFrame(0xC2, "a"), 1002},
      {"text that is not UTF-8", maskedFrame(0x81, "a\xff"), 1007},
      {"a message beyond the relay's bound", announced(uint64_t{1} << 40), 1009},
  };
  Server server(echo);
  const uint16_t port = start(server.port());
  std::vector<std::unique_ptr<Browser>> browsers;
  for (const Case& k : cases) {
    browsers.push_back(std::make_unique<Browser>(port, false));
    ASSERT_TRUE(browsers.back()->upgrade());
    ASSERT_TRUE(browsers.back()->sendFrame(0x82, "x"));
    ASSERT_EQ(browsers.back()->readBytes(3), "\x82\x01x") << k.name;
  }
  for (size_t i = 0; i < std::size(cases); ++i) ASSERT_TRUE(browsers[i]->send(cases[i].frame));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(closeCodeRead(*browsers[i]), cases[i].code);
    // Halfway between the two lingers.
    const uint16_t from = localPort(browsers[i]->fd());
    EXPECT_TRUE(eventually([&] { return hostEndsOf(port, from, false) == 0; },
                           (Tessaro::kLingerMs + Tessaro::kWsLingerMs) / 2000))
        << "the host still holds the connection";
  }
}

// A browser breaks the rules (1002) while much waits for it: a 1 MiB
// stream it reads at up to 400 KiB a second until the host has all of it in
// hand, its segments small (1,460 bytes) so that the host's socket takes
// only part of what waits and its relay holds the rest; or a little stream
// that waits unread. It reads on as each case says. One still taking gets
// what waited, the close frame and an orderly end, its close going on past
// an answer's 2 s linger; one that reads nothing, or 2 KiB every half
// second (less than counts as taking), is let go a linger after its
// refusal; one that takes 24 KiB every 0.6 s for 3.5 s is held while it
// does and let go a linger after its last read, where the bound would keep
// it 10 s. Even one that took all that waited is held a linger after that
// take. Its socket's end is the reset its next byte brings once the host
// let go of it, a record load cannot skip.
// What the case expects follows from its reads as they came: the host
// counts as taken what the browser read and what its socket holds unread
// (a window at most), so the last take is no sooner than the read by which
// the browser had read all that the host counted, less one take's worth
// when it was let go; and no later than its last read. A take is dated,
// and an end comes, at a look, which a loaded machine makes late. A reader
// slowed by a busy machine may be let go without its close as any refused
// browser is: having taken too little for a linger, or at the bound of a
// close.
TEST_F(Relay, ARefusedBrowserIsHeldOnlyWhileItTakesWhatWaitsForIt) {
  using Clock = std::chrono::steady_clock;
  // How late the host may act on a loaded machine: its read of the
  // browser's frame, its looks; more by as long as the case's own loop was
  // held up past its pause, as its record tells: the host's threads wait
  // for the same cores.
  constexpr int kLateMs = 3000;
  struct Case {
    const char* name;
    size_t stream;
    int window;  // its receive buffer: each read opens it again
    // After its refusal it reads at most bytes every everyMs (0: never),
    // from fromMs on until untilMs (0: its end); a reader held up catches
    // up, as far as its window lets it.
    int fromMs, everyMs, untilMs;
    size_t bytes;
    bool whole;  // takes what waited and the close, else is let go
    bool takes;  // its reads in a linger come to a take
  };
  const Case cases[] = {
      {"reading 400 KiB a second", 1u << 20, 16 << 10, 0, 20, 0, 8 << 10, true, true},
      {"reading nothing", 1u << 20, 4 << 10, 0, 0, 0, 0, false, false},
      {"reading 2 KiB every half second", 1u << 20, 4 << 10, 0, 500, 0, 2 << 10, false, false},
      {"reading 24 KiB every 0.6 s for 3.5 s", 1u << 20, 4 << 10, 600, 600, 3500, 24 << 10, false, true},
      {"reading the little that waits after 1 s", 12 << 10, 4 << 10, 1000, 20, 0, 8 << 10, true, true},
  };
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string stream = pattern(k.stream, 91);
    const bool big = k.stream > (64u << 10);  // else it waits unread
    // The bytes of the stream the server's socket holds that the host's
    // kernel has not acknowledged (-1: not all written yet). Its socket
    // takes most of the stream at once, long before the host has it: the
    // host's socket may hold none unread for a moment, its relay having
    // read what came, while more is still on its way.
    std::atomic<int> unacknowledged{-1};
    Server server([&](int fd) {
      if (readSome(fd, 1).size() != 1 || !sendAll(fd, stream)) return;
      int queued = 0;
      while (ioctl(fd, SIOCOUTQ, &queued) == 0) {
        unacknowledged = queued;
        if (queued == 0) break;
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 5) != 0) return;  // the host ended the connection
      }
      // The server's end would end the relay with a close frame 1000: the
      // host's end (the refusal's) or the test's comes first.
      untilTheHostEnds(fd);
    });
    const uint16_t port = start(server.port());
    Browser b(port, false, k.window, 1460);
    ASSERT_TRUE(b.upgrade());
    ASSERT_TRUE(b.sendFrame(0x82, "s"));
    // Until the host has all of the stream in hand: its kernel has every
    // byte, and its relay read them all. What ended the wait else, and the
    // counts then, tell a failure apart.
    const auto begun = Clock::now();
    std::string instead;
    for (;;) {
      const int queued = unacknowledged.load();
      const size_t unread = unreadFrom(server.port());
      if (queued == 0 && unread == 0) break;
      const bool late = Clock::now() - begun >= std::chrono::seconds(60);
      if (late || !b.pump(big, 0, 8 << 10)) {
        std::ostringstream why;
        why << "after " << ms(Clock::now() - begun) << " ms, ";
        if (late) why << "no end in 60 s";
        else if (b.closeCode() != -1) why << "the browser had a close frame, code " << b.closeCode();
        else why << "the browser's connection ended: " << b.howItEnded(0);
        why << "; the server's socket held ";
        if (queued < 0) why << "some of the stream unwritten";
        else why << queued << " bytes unacknowledged";
        why << ", the host's " << unread << " unread; the browser had read " << b.received() << " bytes, "
            << b.binary().size() << " of the stream in whole frames";
        instead = why.str();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(instead.empty()) << "the host never had the whole stream: " << instead;
    const size_t before = b.binary().size();
    if (big) {
      // The host's socket takes only part of what waits, its relay holding
      // the rest: what the socket takes is the system's to size, as the
      // connection went (some 60 KiB to some 600 KiB), and the browser read
      // what the rest left over.
      int unreadHere = 0;
      ioctl(b.fd(), SIOCINQ, &unreadHere);
      size_t hostQueued = 0;
      const uint16_t from = localPort(b.fd());
      support::eachTcpSocket(~0u, port, [&](const inet_diag_msg& m) {
        if (ntohs(m.id.idiag_dport) == from) hostQueued += m.idiag_wqueue;
      });
      ASSERT_GT(stream.size() - before, hostQueued + static_cast<size_t>(std::max(unreadHere, 0)))
          << "the browser read too fast for the case: its relay holds none of what waits; " << hostQueued
          << " bytes in the host's socket, " << unreadHere << " unread in its own";
    }
    b.queue(maskedFrame(0xC2, "a"));
    const auto refused = Clock::now();
    const size_t readBefore = b.received();
    std::vector<TimedRead> reads;  // after the refusal
    size_t read = 0;               // by them
    auto nextRead = refused + std::chrono::milliseconds(k.fromMs);
    Clock::time_point closed{}, letGo{};
    Clock::time_point held = refused;  // before the last byte that found its socket held
    Clock::time_point lastRound = refused;
    Clock::duration heldUp{};  // the longest a round came late
    while (Clock::now() - refused < std::chrono::seconds(20)) {
      const auto now = Clock::now();
      heldUp = std::max(heldUp, now - lastRound - std::chrono::milliseconds(20));
      lastRound = now;
      const bool reading = k.everyMs > 0 && now >= nextRead &&
                           (k.untilMs == 0 || now - refused < std::chrono::milliseconds(k.untilMs));
      if (reading) nextRead = now + std::chrono::milliseconds(k.everyMs);
      if (k.whole && closed == Clock::time_point{}) {
        // Its pace from fromMs on, made up after a wait.
        const auto since = now - refused - std::chrono::milliseconds(k.fromMs);
        const size_t due = reading ? k.bytes * static_cast<size_t>(ms(since) / k.everyMs + 1) : 0;
        const size_t had = b.received();
        const bool open = b.pump(reading, 0, due > read ? due - read : 0);
        if (b.received() > had) {
          reads.push_back({now, Clock::now(), b.received() - had});
          read += b.received() - had;
        }
        if (!open) closed = now;
      } else {
        b.pump(false, 0);
        // bytes read as its window lets them come, in 0.1 s at most.
        size_t got = 0;
        for (; !k.whole && reading && got < k.bytes && Clock::now() - now < std::chrono::milliseconds(100);) {
          char some[16 << 10];
          const ssize_t n = ::recv(b.fd(), some, std::min(sizeof some, k.bytes - got), MSG_DONTWAIT);
          if (n > 0) got += static_cast<size_t>(n);
          else std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (got > 0) reads.push_back({now, Clock::now(), got});
        // A byte of no frame: the host reads and drops what comes while it
        // closes or lingers.
        const auto sent = Clock::now();
        if (b.unsent() == 0) (void)!::send(b.fd(), "z", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(b.fd(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE) {
          letGo = Clock::now();
          break;
        }
        if (b.unsent() == 0) held = sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(letGo, Clock::time_point{}) << "the host still holds its socket";
    int window = 0;
    socklen_t size = sizeof window;
    getsockopt(b.fd(), SOL_SOCKET, SO_RCVBUF, &window, &size);
    // The start of the read by which the browser had read `least` bytes in
    // all, or its refusal: no take is counted before the refusal.
    const auto readBy = [&](size_t least) {
      size_t n = readBefore;
      for (const TimedRead& r : reads) {
        if (n >= least) break;
        n += r.bytes;
        if (n >= least) return std::max(r.before, refused);
      }
      return refused;
    };
    // What it read in all while the host held its socket.
    size_t all = readBefore;
    for (const TimedRead& r : reads) all += r.after <= held || k.whole ? r.bytes : 0;
    const size_t unread = static_cast<size_t>(window);
    if (k.whole && b.closeCode() == -1) {
      EXPECT_TRUE(stream.compare(0, b.binary().size(), b.binary()) == 0) << "the stream came out of order";
      const bool atTheBound = letGo - refused >= std::chrono::milliseconds(Tessaro::kWsLingerMs);
      const size_t most = Tessaro::kLingerTakingBytes + unread;
      EXPECT_TRUE(atTheBound || quietSpan(reads, refused, letGo, std::chrono::milliseconds(Tessaro::kLingerMs), most))
          << "let go without its close after " << b.binary().size() - before << " bytes more, "
          << ms(letGo - refused) << " ms after its refusal, while it took more than " << most << " bytes in every "
          << Tessaro::kLingerMs << " ms";
    } else if (k.whole) {
      EXPECT_EQ(b.closeCode(), 1002) << "after " << b.binary().size() - before << " bytes more";
      EXPECT_TRUE(stream.compare(0, b.binary().size(), b.binary()) == 0) << "the stream came out of order";
      EXPECT_EQ(b.howItEnded(0), "orderly");
      // It took all that waited: its last take, once its socket held no
      // more than a window of it unread.
      EXPECT_GE(ms(letGo - readBy(all > unread ? all - unread : 0)), Tessaro::kLingerMs - 100)
          << "ms from its last take to the host letting it go";
    } else {
      const size_t counted = Tessaro::kLingerTakingBytes + unread;
      EXPECT_GE(ms(letGo - readBy(all > counted ? all - counted : 0)), Tessaro::kLingerMs - 100)
          << "ms from its last take to its end";
      const Clock::time_point lastTake = k.takes && !reads.empty() ? std::max(refused, reads.back().after) : refused;
      EXPECT_LT(ms(held - lastTake), Tessaro::kLingerMs + 2 * Tessaro::kLingerLookMs + kLateMs + ms(heldUp))
          << "ms from its last take to its end; the case's rounds came up to " << ms(heldUp) << " ms late";
    }
    Stop();
    started_ = false;
  }
}

// A refused browser's clock goes on through the hand-over of its socket
// from its relay to the lingering table, which the relay puts off 2.1 s
// here: the table starts from what waited for the browser at the relay's
// last take, and when that was. One reading 8 KiB every 20 ms behind a
// 32 KiB window, whose relay had all of a 2 MiB stream in hand at the
// refusal, is held on, what it took meanwhile counting as taking: it gets
// the stream, the close frame and an orderly end. One that reads nothing of
// the little that waits for it took nothing since its refusal: it is let go
// within an answer's linger and a look of that, whose time ran out during
// the hand-over, not a linger after the hand-over. Both send a byte of no
// frame now and then, so that a socket let go resets. A reader slowed by a
// busy machine may not have read the stream and the close by the bound of a
// close, kWsLingerMs from its refusal (which the hand-over's delay puts off
// further): one let go without them was let go no sooner than that, as
// its own record of its refusal and of its end tells.
TEST_F(Relay, ARefusedBrowsersTakingCountsThroughItsHandOver) {
  using Clock = std::chrono::steady_clock;
  constexpr int64_t kHandOverMs = 2100;
  struct Case {
    const char* name;
    size_t stream;
    int window;
    size_t bytes;  // read every 20 ms (0: none)
  };
  const Case cases[] = {
      {"reading 400 KiB a second", 2u << 20, 32 << 10, 8 << 10},
      {"reading nothing of the little that waits", 12 << 10, 4 << 10, 0},
  };
  struct Delay {
    Delay() { PassthroughRelay::setHandOverDelayForTesting(kHandOverMs); }
    ~Delay() { PassthroughRelay::setHandOverDelayForTesting(0); }
  } delay;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string stream = pattern(k.stream, 93);
    WatchedReads reads;
    Server server([&](int fd) {
      if (readSome(fd, 1).size() != 1 || !sendAll(fd, stream)) return;
      peerClosed(fd);
    });
    const uint16_t port = start(server.port());
    Browser b(port, false, k.window);
    ASSERT_TRUE(b.upgrade());
    ASSERT_TRUE(b.sendFrame(0x82, "s"));
    const bool reading = k.bytes > 0;
    const auto begun = Clock::now();
    while (reads.total() < stream.size() && Clock::now() - begun < std::chrono::seconds(30) &&
           b.pump(reading, 0, k.bytes))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(reads.total(), stream.size()) << "the relay never had the whole stream";
    b.queue(maskedFrame(0xC2, "a"));
    const auto refused = Clock::now();
    const size_t readBefore = b.binary().size();
    Clock::time_point letGo{};
    while (b.closeCode() == -1 && Clock::now() - refused < std::chrono::seconds(30)) {
      const auto now = Clock::now();
      if (!b.pump(reading, 0, k.bytes)) {
        // Its connection ended before the close frame came: it saw the end
        // in this round, by now.
        if (b.closeCode() == -1) letGo = Clock::now();
        break;
      }
      if (b.unsent() == 0) (void)!::send(b.fd(), "z", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      tcp_info info{};
      socklen_t length = sizeof info;
      if (getsockopt(b.fd(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE) {
        letGo = now;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (reading && b.closeCode() == -1) {
      ASSERT_NE(letGo, Clock::time_point{}) << "neither the close frame nor the end came";
      EXPECT_GE(ms(letGo - refused), Tessaro::kWsLingerMs)
          << "let go without its close " << ms(letGo - refused) << " ms after its refusal, "
          << stream.size() - readBefore << " bytes of the stream left at it and " << b.binary().size() - readBefore
          << " read since";
      EXPECT_TRUE(stream.compare(0, b.binary().size(), b.binary()) == 0) << "the stream came out of order";
    } else if (reading) {
      EXPECT_EQ(b.closeCode(), 1002) << "let go after " << b.binary().size() << " bytes";
      EXPECT_TRUE(b.binary() == stream) << b.binary().size() << " bytes";
      EXPECT_EQ(b.howItEnded(), "orderly");
    } else {
      ASSERT_NE(letGo, Clock::time_point{}) << "the host still holds its socket";
      EXPECT_GE(ms(letGo - refused), Tessaro::lingerMs()) << "ms to its end";
      // Its relay's clock ran out during the hand-over: let go at the
      // table's first look, bar a second of load.
      EXPECT_LT(ms(letGo - refused), std::max<int64_t>(Tessaro::lingerMs(), kHandOverMs) + Tessaro::kLingerLookMs + 1000)
          << "ms to its end";
    }
    Stop();
    started_ = false;
  }
}

// A full lingering table ends a rule breaker's linger first: another
// client's closing answer, which its client has not read yet, lingers in its
// place, where it would otherwise be closed at once. The breakers pay for
// their refusals, never another client: a breaker coming to the full table
// takes no place, neither another breaker's nor the reader's, and is closed
// at once. The table's one place and a long linger leave nothing to timing.
TEST_F(Relay, ARuleBreakersLingerGivesWayToAnotherClientsInAFullTable) {
  struct Table {
    Table() {
      Tessaro::setLingerSocketsForTesting(1);
      Tessaro::setLingerMsForTesting(60000);
    }
    ~Table() {
      Tessaro::setLingerSocketsForTesting(0);
      Tessaro::setLingerMsForTesting(0);
    }
  } table;
  Server server(echo);
  const uint16_t port = start(server.port());
  std::ofstream(dir_ / "web" / "mid.bin", std::ios::binary) << std::string(8 << 10, 'm');
  std::string pings;
  for (int i = 0; i < 100; ++i) pings += maskedFrame(0x89, std::string(125, 'p'));
  // A relay's browser that breaks the rules with its pongs unread in a small
  // window: its socket cannot end without loss.
  const auto breaking = [&] {
    auto b = std::make_unique<Browser>(port, false, 2048);
    EXPECT_TRUE(b->upgrade());
    EXPECT_TRUE(b->sendFrame(0x82, "x"));
    EXPECT_EQ(b->readBytes(3), "\x82\x01x");
    EXPECT_TRUE(b->send(pings + maskedFrame(0xC2, "a")));
    return b;
  };
  const auto holds = [&](const Browser& b) { return hostEndsOf(port, localPort(b.fd()), false); };
  auto first = breaking();
  ASSERT_TRUE(eventually([] { return Tessaro::lingeringSockets() == 1; }, 30)) << "the breaker does not linger";

  auto second = breaking();
  EXPECT_TRUE(eventually([&] { return holds(*second) == 0; }, 10)) << "the second breaker lingers";
  EXPECT_EQ(holds(*first), 1u) << "the second breaker took the first one's place";

  Browser reader(port, false, 2048);
  ASSERT_TRUE(reader.send("GET /mid.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return holds(*first) == 0; }, 10)) << "the breaker still lingers";
  EXPECT_EQ(holds(reader), 1u) << "the reader's answer did not linger";

  auto third = breaking();
  EXPECT_TRUE(eventually([&] { return holds(*third) == 0; }, 10)) << "the third breaker lingers";
  EXPECT_EQ(holds(reader), 1u) << "a breaker took the reader's place";
  EXPECT_EQ(Tessaro::lingeringSockets(), 1u);
}

// A browser (4 KiB receive buffer) that pings and reads nothing is ended by
// the idle rule: its close frame is not waited for, and its connection ends
// as an answer's does, in order, what it has not taken left to the system.
TEST_F(Relay, ABrowserThatTookNothingIsLeftToTheSystemInOrder) {
  useFakeClock();
  CountingEcho echoing;
  const uint16_t port = start(echoing.server.port(), "IdleTimeout=10");
  Browser b(port, false, 4096, 1460);
  ASSERT_TRUE(b.upgrade());
  ASSERT_TRUE(b.sendFrame(0x82, "x"));
  ASSERT_EQ(b.readBytes(3), "\x82\x01x");
  std::string pings;
  for (int i = 0; i < 6000; ++i) pings += maskedFrame(0x89, std::string(125, 'p'));
  b.queue(pings);
  // Settled once neither what it has yet to send nor what its socket holds
  // changed for a second.
  std::pair<size_t, int> seen{0, -1};
  int quiet = 0;
  ASSERT_TRUE(eventually([&] {
    b.pump(false, 0);
    int queued = -1;
    ioctl(b.fd(), SIOCOUTQ, &queued);
    const std::pair<size_t, int> now{b.unsent(), queued};
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return quiet >= 20;
  }, 30)) << "the browser's socket never settled";
  fakeNow += 10001;
  ASSERT_TRUE(eventually([&] { return echoing.ended.load() == 1; }, 30)) << "the relay did not end";
  expectLeftToTheSystem(port, b.fd());
}

// A relay whose server ends while its browser (4 KiB receive buffer) takes
// nothing of what waits for it owes a close frame it cannot write: it gives
// up at the bound of a close, its thread and its descriptors going back,
// and does not wait for ever.
TEST_F(Relay, ARelayWhoseBrowserTakesNothingAtItsEndIsDoneAtTheBoundOfAClose) {
  const std::string stream = pattern(256 << 10, 41);
  // "w": a relay that warms up, echoed.
  Server server([&](int fd) {
    const std::string first = readSome(fd, 1);
    if (first == "w" && sendAll(fd, first)) peerClosed(fd);
    if (first == "x") sendAll(fd, stream);
  });
  const uint16_t port = start(server.port());
  {
    auto c = open(port);
    c->sendFrame(0x82, "w");
    EXPECT_EQ(readBinary(*c, 1), "w");
  }
  ASSERT_TRUE(eventually([&] { return relayThreads() == 0; }));
  const size_t all = descriptors();
  PassthroughRelay::serverEndsSeen(true);
  Browser b(port, false, 4096, 1460);
  ASSERT_TRUE(b.upgrade());
  ASSERT_TRUE(b.sendFrame(0x82, "x"));
  ASSERT_TRUE(eventually([] { return PassthroughRelay::serverEndsSeen() > 0; }, 30)) << "the server's end not seen";
  EXPECT_TRUE(eventually([&] { return relayThreads() == 0; })) << "the relay still waits for its browser";
  EXPECT_TRUE(eventually([&] { return descriptors() <= all + 1; }))
      << descriptors() << " descriptors, " << all << " before and the browser's";
}

// A browser (4 KiB receive buffer) whose server streams to it takes a
// little, then nothing, and sends nothing: its silence ends it first, and
// its close frame cannot go. At the end of its close's bound its connection
// ends in order, never reset, what it has not taken left to the system. The
// relays' clock moves as the test moves it.
TEST_F(Relay, ASilentBrowserThatTakesNothingOfItsCloseIsLeftToTheSystemInOrder) {
  useFakeClock();
  std::atomic<bool> ended{false};
  Server server([&](int fd) {
    if (readSome(fd, 1).size() == 1) streamUntilEnd(fd, 5);
    ended = true;
  });
  const uint16_t port = start(server.port(), "IdleTimeout=10");
  Browser b(port, false, 4096, 1460);
  ASSERT_TRUE(b.upgrade());
  ASSERT_TRUE(b.sendFrame(0x82, "x"));
  // Settled once what waits in its socket did not change for a second.
  const auto settle = [&] {
    int seen = -1, quiet = 0;
    return eventually([&] {
      int waiting = -1;
      ioctl(b.fd(), SIOCINQ, &waiting);
      quiet = waiting > 0 && waiting == seen ? quiet + 1 : 0;
      seen = waiting;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return quiet >= 20;
    }, 30);
  };
  ASSERT_TRUE(settle()) << "the stream never filled the browser's socket";
  fakeNow += 5000;
  // All that waits, so that its window opens wide.
  int waiting = 0;
  ioctl(b.fd(), SIOCINQ, &waiting);
  EXPECT_GT(b.readBytes(static_cast<size_t>(std::max(waiting, 1))).size(), 0u);
  ASSERT_TRUE(settle()) << "the stream never filled the browser's socket again";
  fakeNow += 5001;
  ASSERT_TRUE(eventually([&] { return ended.load(); }, 30)) << "the relay did not end";
  fakeNow += 10000;
  expectLeftToTheSystem(port, b.fd());
}

// Browsers ended by the idle rule (3 s, time enough on a loaded machine for
// the reader's stream to begin; the relay's and the engine's clocks real):
// four (4 KiB windows) that send a message, then 4,000 pings of 125 bytes in
// one write, and read nothing, their pongs and the close frame waiting in
// the host's socket; and one (32 KiB window) that sends nothing and reads,
// at about 800 KiB a second, a stream its server writes faster. Whichever
// idle rule comes first, none is reset: the pingers' sockets are let go by
// the host and left to the system in order; the reader gets the stream
// whole and in order as far as it came, then (plain) the close frame 1011,
// then the end.
TEST_P(RelayOfEither, BrowsersEndedByTheIdleRuleAreNeverReset) {
  const std::string stream = pattern(16u << 20, 83);
  Server server([&](int fd) {
    const std::string first = readSome(fd, 1);
    if (first == "s") sendAll(fd, stream);
    peerClosed(fd);
  });
  const uint16_t port = start(server.port(), "IdleTimeout=3\n" + (tls() ? tlsSettings() : std::string()));
  std::string pings;
  for (int i = 0; i < 4000; ++i) pings += maskedFrame(0x89, std::string(125, 'p'));
  std::vector<std::unique_ptr<Browser>> pingers;
  for (int i = 0; i < 4; ++i) {
    pingers.push_back(std::make_unique<Browser>(port, tls(), 4096));
    ASSERT_TRUE(pingers.back()->upgrade());
    ASSERT_TRUE(pingers.back()->sendFrame(0x82, "p"));
  }
  // Each pinger's pings in one blocking write (its wait bounded by the
  // socket's time-out), on a thread of its own.
  std::vector<std::thread> writes;
  for (auto& b : pingers) writes.emplace_back([&pings, &b] { b->send(pings); });
  Browser reader(port, tls(), 32 << 10);
  ASSERT_TRUE(reader.upgrade());
  ASSERT_TRUE(reader.sendFrame(0x82, "s"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until && reader.pump(true, 0, 16 << 10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& w : writes) w.join();
  EXPECT_GT(reader.binary().size(), 0u);
  EXPECT_TRUE(stream.compare(0, reader.binary().size(), reader.binary()) == 0) << "the stream came out of order";
  if (!tls()) {
    EXPECT_EQ(reader.closeCode(), 1011);
  }
  const std::string end = reader.howItEnded();
  EXPECT_NE(end, "reset");
  EXPECT_NE(end, "no end");
  for (auto& b : pingers) expectLeftToTheSystem(port, b->fd());
}

// A TLS browser that took all that was written to it and then goes silent
// is ended by the idle rule as an answered connection is: every write went
// whole, so its session ends with the host's close_notify, then the end of
// the stream. Until its echo comes it sends a pong every half second, which
// asks nothing back: on a busy machine the echo may take longer than the
// idle time, which would then end a silent browser before any write.
TEST_F(Relay, ATlsBrowserTheIdleRuleEndsAfterWholeWritesGetsItsCloseNotify) {
  using Clock = std::chrono::steady_clock;
  CountingEcho echoing;
  const uint16_t port = start(echoing.server.port(), "IdleTimeout=2\n" + tlsSettings());
  Browser b(port, true);
  ASSERT_TRUE(b.upgrade());
  b.queue(maskedFrame(0x82, "x"));
  const auto sent = Clock::now();
  auto nextPong = sent + std::chrono::milliseconds(500);
  bool open = true;
  while (open && b.binary().empty() && Clock::now() - sent < std::chrono::seconds(30)) {
    if (Clock::now() >= nextPong) {
      b.queue(maskedFrame(0x8A, ""));
      nextPong += std::chrono::milliseconds(500);
    }
    open = b.pump(true, 50);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  ASSERT_EQ(b.binary(), "x") << "in " << ms << " ms, then "
                             << (b.closeCode() != -1 ? "a close frame " + std::to_string(b.closeCode()) + ", then " : "")
                             << (!b.writeEnd().empty() ? "as it wrote " + b.writeEnd() : b.howItEnded(open ? 0 : 2000));
  // Silent from here on.
  EXPECT_EQ(b.howItEnded(30000), "orderly") << (b.closeCode() != -1 ? "after a close frame " + std::to_string(b.closeCode()) : "");
}
