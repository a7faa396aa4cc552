// The host at the usual descriptor limit of 1,024 with its default
// "MaxPrograms", filled with plain pass-through relays by a few addresses up
// to their bounds: a browser from another address still gets its files and a
// relay that reaches the application server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/loopback_listener.h"
#include "support/proc_entries.h"
#include "support/temp_dir.h"
#include "support/ws_frame.h"

namespace {

constexpr rlim_t kHostDescriptors = 1024;
// Each wait for the host or its relays: a safety net for a loaded sanitizer
// build, never what the test measures.
constexpr int kWaitMs = 60000;

// The host as a child process at a descriptor limit of kHostDescriptors,
// soft and hard, its output written to a file.
class LimitedHost {
 public:
  LimitedHost(const std::string& folder, const std::string& config, int appServerPort) : log_(folder + "/host.log") {
    const std::string port = std::to_string(appServerPort);
    std::vector<char*> argv{const_cast<char*>(TESSARO_HOST_PATH), const_cast<char*>("--config"),
                            const_cast<char*>(config.c_str()), const_cast<char*>("--appserver-port"),
                            const_cast<char*>(port.c_str()), nullptr};
    const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      const rlimit files{kHostDescriptors, kHostDescriptors};
      if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(folder.c_str()) != 0 ||
          setrlimit(RLIMIT_NOFILE, &files) != 0)
        _exit(126);
      execv(TESSARO_HOST_PATH, argv.data());
      _exit(127);
    }
    if (out >= 0) close(out);
  }
  ~LimitedHost() { stop(); }

  // The port the host prints once it serves; 0 when it ended first.
  int port() {
    const std::regex serving("serving on port ([0-9]+)");
    int found = 0;
    support::eventually(
        [&] {
          std::smatch m;
          const std::string text = output();
          if (std::regex_search(text, m, serving)) found = std::stoi(m[1]);
          return found != 0 || ended();
        },
        kWaitMs / 1000 * 2);
    return found;
  }
  // The host's open descriptors.
  int descriptors() const { return countEntries(("/proc/" + std::to_string(pid_) + "/fd").c_str()); }
  // The exit status after SIGTERM.
  int stop() {
    status_ = support::terminateAndReap(pid_, status_);
    return status_;
  }
  std::string output() const { return readAll(log_); }

 private:
  // Whether the host ended by itself (its status then kept).
  bool ended() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return pid_ <= 0;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A browser's connection to the host on 127.0.0.1 from a source address of
// its own, which the host counts as the client.
class Peer {
 public:
  Peer(const char* from, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    const bool bound = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!bound || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_; }
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }
  // Reads what arrives once, waiting at most kWaitMs; false at the end of
  // the stream, on a failed read or once the wait ran out.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, kWaitMs) <= 0) return false;
    char b[4096];
    const ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    in_.append(b, static_cast<size_t>(n));
    return true;
  }
  // The answer's status line, its head taken from what arrived ("" when none came).
  std::string statusLine() {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return "";
    const std::string line = in_.substr(0, in_.find("\r\n"));
    in_.erase(0, end + 4);
    return line;
  }
  // The first of the host's frames once it arrived whole: its opcode and payload.
  bool takeFrame(int* opcode, std::string* payload) {
    if (in_.size() < 2) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(in_.data());
    uint64_t length = h[1] & 0x7F;
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (in_.size() < 2 + extra) return false;
    if (extra > 0) length = 0;
    for (size_t i = 0; i < extra; ++i) length = (length << 8) | h[2 + i];
    if (in_.size() < 2 + extra + length) return false;
    *opcode = h[0] & 0x0F;
    *payload = in_.substr(2 + extra, length);
    in_.erase(0, 2 + extra + length);
    return true;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string in_;
};

// Exactly n bytes from a socket, fewer when it ends or a wait runs out.
std::string readExactly(int fd, size_t n) {
  std::string out;
  char b[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) <= 0) break;
    const ssize_t k = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (k <= 0) break;
    out.append(b, static_cast<size_t>(k));
  }
  return out;
}

// A plain relay on "/passthrough" with its first message sent, as its
// browser and the application server saw it.
struct Relay {
  enum Outcome { Reached, Refused, Failed };
  Outcome outcome = Failed;
  std::string what;  // what happened instead, when it failed
  std::unique_ptr<Peer> browser;
  int server = -1;  // the server's end of the relay's connection
  ~Relay() {
    if (server >= 0) close(server);
  }
};

const char* named(Relay::Outcome o) {
  return o == Relay::Reached ? "reached its server" : o == Relay::Refused ? "refused (1013)" : "failed";
}

// A relay from `from` whose message either reaches the test's server (which
// reads it whole) or is refused with close code 1013; a refused relay makes
// no connection to the server, a running one sends its browser nothing.
std::unique_ptr<Relay> openRelay(const char* from, int hostPort, int listener, const std::string& message) {
  auto r = std::make_unique<Relay>();
  const auto failed = [&](const std::string& what) {
    r->what = what;
    return std::move(r);
  };
  r->browser = std::make_unique<Peer>(from, hostPort);
  Peer& b = *r->browser;
  if (b.fd() < 0) return failed("no connection to the host");
  b.send(
      "GET /passthrough HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string status = b.statusLine();
  if (status.compare(0, 12, "HTTP/1.1 101") != 0) return failed("the upgrade was answered \"" + status + "\"");
  b.send(maskedFrame(0x82, message));
  for (;;) {
    int opcode = 0;
    std::string payload;
    if (b.takeFrame(&opcode, &payload)) {
      const int code = payload.size() >= 2 ? static_cast<unsigned char>(payload[0]) << 8 |
                                                 static_cast<unsigned char>(payload[1])
                                           : 0;
      if (opcode == 0x8 && code == 1013) {
        r->outcome = Relay::Refused;
        return r;
      }
      return failed("the host sent a frame of opcode " + std::to_string(opcode) + ", code " + std::to_string(code) +
                    ": " + payload);
    }
    pollfd p[2] = {{listener, POLLIN, 0}, {b.fd(), POLLIN, 0}};
    if (poll(p, 2, kWaitMs) <= 0) return failed("it neither reached its server nor was refused");
    if (p[0].revents & POLLIN) {
      r->server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (r->server < 0) continue;
      const std::string got = readExactly(r->server, message.size());
      if (got != message) return failed("the server read \"" + got + "\"");
      r->outcome = Relay::Reached;
      return r;
    }
    if (!b.fill()) return failed("the connection ended without a close frame");
  }
}

void raiseOwnDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Four addresses open plain relays (one message each, so that each starts
// and connects) until the host refuses each with close code 1013; the places
// and descriptors they leave still serve a fifth address's static file and
// relay.
// The host at kHostDescriptors, with its default bounds, whose application
// server is a loopback listener the test accepts from. Both ends of every
// relay are this process's.
class RelayDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    raiseOwnDescriptorLimit();
    listener_ = support::listenOnLoopback(1024, &serverPort_);
    ASSERT_GE(listener_, 0);
    const std::string root = t_.path() + "/site/tessaro";
    const std::string config = t_.write("host.ini", "[TESSARO]\nPort=-1\nroot_dir=" + root + "/\n");
    host_ = std::make_unique<LimitedHost>(t_.path(), config, serverPort_);
    port_ = host_->port();
    ASSERT_GT(port_, 0) << host_->output();
  }
  void TearDown() override { closeListener(); }
  // The application server goes: its relays' servers end.
  void closeListener() {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  TempDir t_;
  int serverPort_ = 0;
  int listener_ = -1;
  std::unique_ptr<LimitedHost> host_;
  int port_ = 0;
};

TEST_F(RelayDescriptors, RelaysUpToTheDefaultBoundsLeaveAnotherAddressItsFileAndRelay) {
  LimitedHost& host = *host_;
  const int port = port_;
  const int listener = listener_;

  // What the addresses opened, kept open as a browser would keep them: a
  // relay that failed goes on holding its connection too.
  std::vector<std::unique_ptr<Relay>> held;
  std::map<std::string, int> opened;
  size_t reached = 0;
  // Far more than any bound of the host lets one address open.
  constexpr int kMostTried = 1024;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    bool ended = false;
    for (int n = 1; n <= kMostTried && !ended; ++n) {
      auto r = openRelay(from, port, listener, std::string(from) + " relay " + std::to_string(n));
      ended = r->outcome != Relay::Reached;
      if (r->outcome == Relay::Refused) break;
      // A relay within the bounds reaches its server; the address tries no
      // further once one did not.
      EXPECT_FALSE(ended) << from << ", relay " << n << ": " << r->what;
      if (!ended) {
        ++opened[from];
        ++reached;
      }
      held.push_back(std::move(r));
    }
    EXPECT_TRUE(ended) << from << " was never refused";
  }
  const int descriptors = host.descriptors();

  Peer reader("127.0.0.6", port);
  reader.send("GET /resources/tessaro.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string status = reader.statusLine();
  auto other = openRelay("127.0.0.6", port, listener, "127.0.0.6 through to the server");

  std::printf("relays of 127.0.0.2..5 that reached their server: %zu (", reached);
  for (const auto& [from, n] : opened) std::printf(" %s: %d", from.c_str(), n);
  std::printf(" ), failed: %zu; host descriptors %d of %d; 127.0.0.6's GET \"%s\", its relay %s%s\n",
              held.size() - reached, descriptors, static_cast<int>(kHostDescriptors), status.c_str(),
              named(other->outcome), other->what.empty() ? "" : (": " + other->what).c_str());
  std::fflush(stdout);

  EXPECT_EQ(status.rfind("HTTP/1.1 200", 0), 0u) << status;
  EXPECT_EQ(other->outcome, Relay::Reached) << other->what;

  other.reset();
  held.clear();
  closeListener();
  EXPECT_EQ(host.stop(), 0) << host.output();
}

// The host's most descriptors while it runs, sampled every few milliseconds.
class PeakDescriptors {
 public:
  explicit PeakDescriptors(const LimitedHost& host)
      : sampler_([this, &host] {
          while (!stop_.load()) {
            peak_ = std::max(peak_.load(), host.descriptors());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~PeakDescriptors() { stopped(); }
  int stopped() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread sampler_;
};

// Descriptors the host keeps free at its fullest: for its accepts, the
// files it serves and its log.
constexpr int kRoom = 32;

// "MaxPrograms" full at its default while ten addresses each open up to 64
// plain relays (as many as "MaxProgramsPerClient" lets one address run) to a
// server that reads and drops: the relays that run, their refusals lingering
// meanwhile and the browsers' connections stay below the descriptor limit
// with room to spare, so that every refused browser gets its close frame
// (1013), the host never waits for a descriptor to accept, and a GET beside
// them is answered.
TEST_F(RelayDescriptors, RefusalsAtAFullHostGetTheirCloseFrameWithinTheDescriptorLimit) {
  LimitedHost& host = *host_;
  const int port = port_;
  const int listener = listener_;
  PeakDescriptors peak(host);

  std::vector<std::unique_ptr<Relay>> held;
  size_t reached = 0, refused = 0, failed = 0;
  for (int a = 1; a <= 10; ++a) {
    const std::string from = "127.0.1." + std::to_string(a);
    for (int n = 1; n <= 64; ++n) {
      auto r = openRelay(from.c_str(), port, listener, from + " relay " + std::to_string(n));
      if (r->outcome == Relay::Reached) ++reached;
      if (r->outcome == Relay::Refused) ++refused;
      if (r->outcome == Relay::Failed && ++failed <= 5) ADD_FAILURE() << from << ", relay " << n << ": " << r->what;
      held.push_back(std::move(r));
    }
  }
  Peer reader("127.0.0.6", port);
  reader.send("GET /resources/tessaro.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string status = reader.statusLine();
  const int most = peak.stopped();
  std::printf("relays reached %zu, refused %zu, failed %zu; host descriptors at most %d of %d\n", reached, refused,
              failed, most, static_cast<int>(kHostDescriptors));
  std::fflush(stdout);

  EXPECT_EQ(failed, 0u) << "refused browsers without their close frame";
  EXPECT_GT(refused, 0u);
  EXPECT_LT(most, static_cast<int>(kHostDescriptors) - kRoom);
  EXPECT_EQ(status.rfind("HTTP/1.1 200", 0), 0u) << status;
  held.clear();
  closeListener();
  EXPECT_EQ(host.stop(), 0);
  const std::string log = host.output();
  EXPECT_EQ(log.find("cannot accept"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
