// A relay browser that takes what waits for it, however slowly, is not idle:
// the idle rule's write time counts its takes, not only the host's own
// writes going on, which wait for a third of a send buffer of megabytes to
// be free. Over real loopback sockets against the running module, a
// WebSocket on "/passthrough" and a loopback TCP server of the test's own in
// the application server's place; TLS, and plain (whose relay writes the
// browser's socket itself) beside it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/entry.h"

#include "support/client_wire.h"
#include "support/loopback_listener.h"
#include "support/module_host.h"
#include "support/ws_frame.h"

// A namespace of its own: the folder's sources may be compiled as one.
namespace relay_taking {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// The most the system lets a socket's send buffer grow to (the third field
// of tcp_wmem; 4 MiB when it cannot be read).
size_t sendBufferMost() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0, initial = 0, most = 0;
  return f >> least >> initial >> most ? most : size_t{4} << 20;
}

// A stream whose every byte tells its place.
std::string placed(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
  return s;
}

bool sendAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The application server's stand-in: it takes one connection, and once the
// browser's first message ("s") has come through the relay it writes the
// whole stream, blocking as the relay holds it back; then it reads on until
// the browser's last message ("e"), answers it with "done" and stays open
// until the relay ends the connection, or the test does.
class StreamingServer {
 public:
  explicit StreamingServer(std::string stream) : stream_(std::move(stream)) {
    int port = 0;
    listener_ = support::listenOnLoopback(4, &port);
    port_ = static_cast<uint16_t>(port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    stop_ = true;
    const int c = conn_.load();
    if (c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    if (c >= 0) ::close(c);
    if (listener_ >= 0) ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // The stream went whole to the relay; the browser's last message came.
  bool streamWent() const { return streamWent_.load(); }
  bool heardTheLast() const { return heardTheLast_.load(); }

 private:
  // Waits (in steps the test's end cuts short) until fd is readable.
  bool readable(int fd) {
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) return true;
    }
    return false;
  }
  void serve() {
    if (listener_ < 0 || !readable(listener_)) return;
    const int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    conn_ = c;
    char b[4096];
    std::string heard;
    while (heard.find('s') == std::string::npos && readable(c)) {
      const ssize_t n = recv(c, b, sizeof b, 0);
      if (n <= 0) return;
      heard.append(b, static_cast<size_t>(n));
    }
    if (stop_.load() || !sendAll(c, stream_)) return;
    streamWent_ = true;
    while (heard.find('e') == std::string::npos && readable(c)) {
      const ssize_t n = recv(c, b, sizeof b, 0);
      if (n <= 0) return;
      heard.append(b, static_cast<size_t>(n));
    }
    if (stop_.load()) return;
    heardTheLast_ = true;
    if (!sendAll(c, "done")) return;
    while (readable(c) && recv(c, b, sizeof b, 0) > 0) {
    }
  }

  std::string stream_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> conn_{-1};
  std::atomic<bool> stop_{false}, streamWent_{false}, heardTheLast_{false};
  std::thread thread_;
};

// The server's frames a browser read: binary payloads gathered, pings
// answered by the caller.
struct ServerFrames {
  std::string binary;
  std::vector<std::string> pings;  // payloads of pings not yet answered
  int closeCode = -1;              // of a close frame (-1: none came; 0: none in it)
  std::string other;               // the first frame of another kind

  // Takes the whole frames at the front of raw.
  void from(std::string& raw) {
    size_t at = 0;
    while (closeCode < 0 && raw.size() - at >= 2) {
      const auto* h = reinterpret_cast<const unsigned char*>(raw.data() + at);
      size_t head = 2;
      uint64_t length = h[1] & 0x7F;
      if (length >= 126) {
        head = length == 126 ? 4 : 10;
        if (raw.size() - at < head) break;
        length = 0;
        for (size_t i = 2; i < head; ++i) length = (length << 8) | h[i];
      }
      if (raw.size() - at - head < length) break;
      const int op = h[0] & 0x0F;
      const char* payload = raw.data() + at + head;
      if (op == 0x0 || op == 0x2) binary.append(payload, length);
      else if (op == 0x9) pings.emplace_back(payload, length);
      else if (op == 0x8) closeCode = length >= 2 ? (h[head] << 8) | h[head + 1] : 0;
      else if (op != 0xA && other.empty()) other = "opcode " + std::to_string(op);
      at += head + length;
    }
    raw.erase(0, at);
  }
};

class RelayTaking : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  void SetUp() override {
    host_ = std::make_unique<support::ModuleHost>("tessaro-relay-taking");
    ASSERT_TRUE(host_->ready());
  }
  void TearDown() override { host_.reset(); }
  uint16_t start(uint16_t appPort, const std::string& more) {
    const uint16_t port =
        host_->start("appserver_address=127.0.0.1\nappserver_port=" + std::to_string(appPort) + "\n" + more, tls(),
                     appPort);
    EXPECT_NE(0, port);
    return port;
  }

  std::unique_ptr<support::ModuleHost> host_;
};

// The browser opens "/passthrough" through a 64 KiB receive buffer and its
// first message asks the server for a stream twice the largest send buffer
// the system gives a socket (8 MB at least), which waits for it far beyond
// what the host's socket holds. It takes 40 KiB every 0.1 s (400 KiB/s at
// most, catching up after a late turn), sends a small message every 0.5 s
// and answers the relay's pings; "IdleTimeout" is 2 s. Its every take
// empties part of the host's socket, yet the host's own write goes on only
// once a third of that socket is free: seconds apart. It gets the whole
// stream, in order, and the relay stays open: its last message reaches the
// server, whose "done" comes back, and no close frame and no end came
// meanwhile.
TEST_P(RelayTaking, ABrowserTakingSteadilyBehindABacklogIsNotIdle) {
  constexpr size_t kTakeBytes = 40 << 10;
  constexpr int kTakeEveryMs = 100, kSendEveryMs = 500;
  const size_t streamBytes = std::max<size_t>(8u << 20, 2 * sendBufferMost());
  // A safety net: three times its pace's time, and a minute.
  const int64_t runLimitSeconds = 60 + 3 * static_cast<int64_t>(streamBytes / kTakeBytes) * kTakeEveryMs / 1000;
  const std::string stream = placed(streamBytes);
  StreamingServer server(stream);
  const uint16_t port = start(server.port(), "IdleTimeout=2");
  support::ClientWire browser(port, 64 << 10, host_->clientContext());
  ASSERT_TRUE(browser.ready()) << browser.ending();
  ASSERT_TRUE(browser.put(std::string("GET /passthrough HTTP/1.1\r\nHost: localhost\r\nOrigin: ") +
                          (tls() ? "https" : "http") +
                          "://localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
      << browser.ending();
  std::string raw;
  const auto start = Clock::now();
  while (raw.find("\r\n\r\n") == std::string::npos && !browser.ended() && msSince(start) < 30000) {
    browser.take(raw, 4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(raw.compare(0, 12, "HTTP/1.1 101"), 0) << "the upgrade's answer: " << raw << "; " << browser.ending();
  raw.erase(0, raw.find("\r\n\r\n") + 4);
  ASSERT_TRUE(browser.put(maskedFrame(0x82, "s"))) << browser.ending();

  ServerFrames frames;
  size_t took = raw.size(), sends = 1, pongs = 0;
  const auto begun = Clock::now();
  auto nextSend = begun + std::chrono::milliseconds(kSendEveryMs);
  int64_t streamMs = -1, doneMs = -1, lastSent = -1;
  const auto answerPings = [&] {
    for (const std::string& p : frames.pings)
      if (browser.put(maskedFrame(0x8A, p))) ++pongs;
    frames.pings.clear();
  };
  while (!browser.ended() && frames.closeCode < 0 && frames.binary.size() < streamBytes + 4 &&
         msSince(begun) < runLimitSeconds * 1000) {
    const auto now = Clock::now();
    if (now >= nextSend) {
      // Its last message once the whole stream came, else a small one.
      if (browser.put(maskedFrame(0x82, frames.binary.size() >= streamBytes ? "e" : "m"))) {
        ++sends;
        lastSent = msSince(begun);
      }
      nextSend = now + std::chrono::milliseconds(kSendEveryMs);
    }
    // Its pace since it began, four turns' worth at most at once.
    const size_t due = static_cast<size_t>(msSince(begun) / kTakeEveryMs + 1) * kTakeBytes;
    if (due > took) took += browser.take(raw, std::min(due - took, 4 * kTakeBytes));
    frames.from(raw);
    answerPings();
    if (streamMs < 0 && frames.binary.size() >= streamBytes) {
      streamMs = msSince(begun);
      nextSend = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (frames.binary.size() >= streamBytes + 4) doneMs = msSince(begun);
  const std::string ending = browser.ended() ? browser.ending() : "no end";

  std::ostringstream story;
  story << "the browser took " << took << " bytes in " << msSince(begun) << " ms, sent " << sends
        << " messages (the last at " << lastSent << " ms) and " << pongs << " pongs; it got " << frames.binary.size()
        << " bytes of the " << streamBytes << "-byte stream"
        << (streamMs >= 0 ? ", the whole of it by " + std::to_string(streamMs) + " ms" : "")
        << (doneMs >= 0 ? ", the server's answer to its last message at " + std::to_string(doneMs) + " ms" : "") << "; "
        << (frames.closeCode >= 0 ? "a close frame (code " + std::to_string(frames.closeCode) + ")" : "no close frame")
        << (frames.other.empty() ? "" : ", a frame of " + frames.other) << ", then " << ending << "; the server "
        << (server.streamWent() ? "wrote the whole stream" : "did not write the whole stream")
        << (server.heardTheLast() ? " and heard the last message" : "");
  SCOPED_TRACE(story.str());
  const size_t whole = std::min(frames.binary.size(), streamBytes);
  EXPECT_TRUE(frames.binary.compare(0, whole, stream, 0, whole) == 0) << "the stream came out of order";
  // Open to its end: the whole stream, the server's answer to its last
  // message after it, nothing else.
  std::string outcome = frames.binary.size() >= streamBytes ? "the whole stream" : "part of the stream";
  if (frames.binary.size() > streamBytes) outcome += ", then " + frames.binary.substr(streamBytes);
  if (frames.closeCode >= 0) outcome += ", a close frame";
  if (!frames.other.empty()) outcome += ", a frame of " + frames.other;
  if (browser.ended()) outcome += ", then " + ending;
  EXPECT_EQ(outcome, "the whole stream, then done");
}

INSTANTIATE_TEST_SUITE_P(, RelayTaking, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

}  // namespace relay_taking
