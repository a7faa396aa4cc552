// An application server that accepts and then says nothing, over real
// sockets: the browsers that wait for it hold no engine thread (everyone
// else is still answered) and each hears of the failed login in the end; the
// module's stop gives up the logins in flight; programs are bounded per
// client address and per host; a file that cannot be opened for want of
// descriptors is answered 503.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../gateway/running_module.h"
#include "lib/entry.h"
#include "lib/program_ledger.h"
#include "security/sslsocket.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/proc_entries.h"
#include "support/short_waits.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;

// Accepts every connection and never sends a byte; counts the connections
// the other side gave up (closed or reset), and among them the plain logins.
class SilentServer {
 public:
  SilentServer() {
    fd_ = support::listenOnLoopback(512, &port_);
    loop_ = std::thread([this] { run(); });
  }
  ~SilentServer() {
    stop_ = true;
    loop_.join();
    for (const auto& c : held_) ::close(c.first);
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  int givenUp() const { return givenUp_.load(); }
  int loginsGivenUp() const { return loginsGivenUp_.load(); }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& c : held_) fds.push_back({c.first, POLLIN | POLLRDHUP, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char got[4096];
        // What comes is read and left unanswered; a login packet starts with
        // "--", a TLS handshake with its record type.
        const ssize_t r = recv(fds[i].fd, got, sizeof got, MSG_DONTWAIT);
        if (r > 0 && got[0] == '-') held_[fds[i].fd] = true;
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          if (held_[fds[i].fd]) ++loginsGivenUp_;
          ::close(fds[i].fd);
          held_.erase(fds[i].fd);
          ++givenUp_;
        }
      }
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
        held_[c] = false;
        ++accepted_;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::map<int, bool> held_;  // the loop's: whether the connection carried a login
  std::atomic<int> accepted_{0};
  std::atomic<int> givenUp_{0};
  std::atomic<int> loginsGivenUp_{0};
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// The TLS attempt before the plain one gives up after this many seconds.
class TlsHandshakeWait {
 public:
  explicit TlsHandshakeWait(int seconds) : saved_(tSSLSocketAPI::HandshakeSeconds()) {
    tSSLSocketAPI::SetHandshakeSeconds(seconds);
  }
  ~TlsHandshakeWait() { tSSLSocketAPI::SetHandshakeSeconds(saved_); }

 private:
  int saved_;
};

// A browser with a session of its own on a WebSocket ("" when that failed).
std::string ownSession(Client& browser, const std::string& fields = std::string()) {
  if (!browser.connected() || !browser.upgrade("/ws", fields)) return "";
  const std::string session = startSession(browser);
  if (session.size() != 32u) return "";
  browser.sendFrame(0x82, Bytes().u8(4).text(session).str());
  return session;
}

// A browser with a session of its own whose program, on thread "t1", is sent
// its start at once, while it logs in; null when the session failed.
std::unique_ptr<Client> programStarting(uint16_t port) {
  auto browser = std::make_unique<Client>(port);
  const std::string session = ownSession(*browser);
  if (session.empty()) return nullptr;
  browser->sendFrame(0x82, connectFrame(session, "t1"));
  browser->sendFrame(0x82, startFrame(session, "t1", "demo", "p-start"));
  return browser;
}

// The first report (method 1 of the terminal component) shown on the thread,
// or a call with code 0 when none comes.
Call reportShown(Client& browser, const std::string& thread) {
  for (int i = 0; i < 100; ++i) {
    const Frame f = browser.readFrame();
    if (!f.ok) break;
    Reader r(f.payload);
    if (r.num<int16_t>() != 200) continue;
    r.text();
    if (r.num<uint8_t>() != 1 || r.text() != thread) continue;
    r.text();
    const int32_t count = r.num<int32_t>();
    for (int32_t k = 0; k < count; ++k) {
      const Call c = readCall(r);
      if (c.code == 0x0429 && c.method == 1) return c;
    }
  }
  return Call();
}

class HungServer : public RunningModule {
 protected:
  void SetUp() override {
    RunningModule::SetUp();
    // Real programs, against a real (silent) server.
    Orvelle_Session::setTerminalFactory(nullptr);
  }
};

TEST_F(HungServer, BrowsersWaitingForItHoldNoEngineThreadAndEachHearsOfTheFailedLogin) {
  // Twenty programs, each with a message of its browser while it logs in;
  // the login waits a minute, far more than it takes to start them all and
  // to ask the module for pages: the module has only 8 to 10 engine threads.
  constexpr int kPrograms = 20;
  ShortWaits waits(60s, tMsgManager::DataWait());
  TlsHandshakeWait tls(1);
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  const uint16_t port = start("MessageAck=0\n", server.port());
  // Another client asks for the page after each program's start, and opens
  // a session at the end: each is answered while every program still waits.
  auto pageAnswered = [&] {
    Client page(port);
    std::string head;
    return page.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") && page.readHead(&head) &&
           head.rfind("HTTP/1.1 ", 0) == 0;
  };
  std::vector<std::unique_ptr<Client>> browsers;
  for (int i = 0; i < kPrograms; ++i) {
    SCOPED_TRACE(i);
    browsers.push_back(programStarting(port));
    ASSERT_NE(browsers.back(), nullptr);
    std::this_thread::sleep_for(500ms);  // the pace of the browsers, not a wait for anything
    EXPECT_TRUE(pageAnswered());
    ASSERT_EQ(server.loginsGivenUp(), 0) << "the page was answered only once a login had failed";
  }
  Client other(port);
  EXPECT_EQ(ownSession(other).size(), 32u);
  EXPECT_EQ(server.loginsGivenUp(), 0) << "the WebSocket start was answered only once a login had failed";

  // Each program tells its browser that the login failed.
  ASSERT_TRUE(support::eventually([&] { return server.loginsGivenUp() >= kPrograms; }, 180));
  for (int i = 0; i < kPrograms; ++i) {
    SCOPED_TRACE(i);
    const Call report = reportShown(*browsers[i], "t1");
    EXPECT_EQ(report.code, 0x0429);
    EXPECT_EQ(report.firstNumber, 10) << "the connection error of a login without an answer";
  }
}

TEST_F(HungServer, TheStopGivesUpTheConnectsAndLoginsInFlight) {
  // Left alone, a TLS handshake and a login would wait for minutes. Fewer
  // programs than engine threads: the stop is what is measured here.
  constexpr int kPrograms = 3;
  ShortWaits waits(600s, tMsgManager::DataWait());
  TlsHandshakeWait tls(600);
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  const uint16_t port = start("MessageAck=0\n", server.port());
  std::vector<std::unique_ptr<Client>> browsers;
  for (int i = 0; i < kPrograms; ++i) {
    browsers.push_back(programStarting(port));
    ASSERT_NE(browsers.back(), nullptr) << i;
  }
  ASSERT_TRUE(support::eventually([&] { return server.accepted() >= kPrograms; }, 60));

  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    Stop();
    stopped = true;
  });
  // A minute is far beyond the bound of a few seconds, and far below the
  // waits the programs would otherwise run out.
  const bool done = support::eventually([&] { return stopped.load(); }, 60);
  stopping.join();
  EXPECT_TRUE(done) << "the stop waited for the logins";
  EXPECT_EQ(server.givenUp(), server.accepted()) << "every connection in flight was given up";
}

TEST_F(HungServer, ProgramsAreBoundedPerClientAddressAndPerHost) {
  // Behind a trusted proxy, X-Forwarded-For names the client.
  ShortWaits waits(600s, tMsgManager::DataWait());
  TlsHandshakeWait tls(600);
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  const uint16_t port =
      start("MessageAck=0\nTrustedProxies=127.0.0.1\nMaxProgramsPerClient=2\nMaxPrograms=3\n", server.port());
  LogCapture printed;
  struct Program {
    const char* client;
    const char* thread;
    std::string refusal;  // the start of the report, or "" for a program that runs
  };
  const Program programs[] = {
      {"10.0.0.1", "a1", ""},
      {"10.0.0.1", "a2", ""},
      {"10.0.0.1", "a3", "Too many programs of this client (at most 2)"},
      {"10.0.0.1", "a4", "Too many programs of this client (at most 2)"},
      {"10.0.0.2", "b1", ""},
      {"10.0.0.2", "b2", "Too many programs on this server (at most 3)"},
      {"10.0.0.2", "b3", "Too many programs on this server (at most 3)"},
  };
  // Each program in a session of its own: the bound is the client's, not the session's.
  std::vector<std::unique_ptr<Client>> browsers;
  for (const Program& p : programs) {
    SCOPED_TRACE(p.thread);
    browsers.push_back(std::make_unique<Client>(port));
    Client& browser = *browsers.back();
    const std::string session = ownSession(browser, std::string("X-Forwarded-For: ") + p.client + "\r\n");
    ASSERT_EQ(session.size(), 32u);
    browser.sendFrame(0x82, connectFrame(session, p.thread));
    if (!p.refusal.empty()) {
      EXPECT_EQ(reportShown(browser, p.thread).firstText, p.refusal);
    } else {
      const int before = server.accepted();
      EXPECT_TRUE(support::eventually([&] { return server.accepted() > before; }));
    }
  }
  EXPECT_EQ(ProgramLedger::get().ofClient("10.0.0.1"), 2u);
  EXPECT_EQ(ProgramLedger::get().ofClient("10.0.0.2"), 1u);
  EXPECT_EQ(server.accepted(), 3) << "a refused program connects nowhere";
  const std::string log = printed.str();
  EXPECT_EQ(printed.linesWith("Program not started for 10.0.0.1: the client runs 2 programs already (MaxProgramsPerClient)"), 1u)
      << log;
  EXPECT_EQ(printed.linesWith("Program not started for 10.0.0.2: the host runs 3 programs already (MaxPrograms)"), 1u) << log;

  // Programs that end give their places back.
  Stop();
  EXPECT_EQ(ProgramLedger::get().counted(), 0u);
}

TEST_F(HungServer, OnTheJsonRoadAProgramCountsForTheClientThatSentItsConnect) {
  // A proxy carries the requests of several clients over one connection;
  // the session's opening connection may be gone by its first connect.
  ShortWaits waits(600s, tMsgManager::DataWait());
  TlsHandshakeWait tls(600);
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  const uint16_t port = start("MessageAck=0\nDisableWebSocket=1\nobfuscate_protocol=0\nTrustedProxies=127.0.0.1\n"
                              "MaxProgramsPerClient=1\n",
                              server.port());
  auto from = [](const std::string& client) { return "X-Forwarded-For: " + client + "\r\n"; };
  auto sessionOf = [](const Answer& started) {
    cJSON* doc = cJSON_Parse(started.body.c_str());
    const cJSON* id = cJSON_GetObjectItem(doc, "session");
    const std::string session = cJSON_IsString(id) ? id->valuestring : "";
    cJSON_Delete(doc);
    return session;
  };
  auto connect = [](const std::string& session, const std::string& thread) {
    return R"({"action":"execute","event":"connect","session":")" + session + R"(","thread":")" + thread +
           R"(","message":{"charset":"ISO-8859-1","program":"demo","environment":"env","communication":"tcp",)"
           R"("screenHeight":1,"screenWidth":1,"viewportHeight":1,"viewportWidth":1,"scrollbarSize":1}})";
  };
  std::string first;
  {
    Client opening(port);
    first = sessionOf(opening.post("/start", R"({"action":"start","sessions":[]})", from("10.0.2.1")));
  }
  ASSERT_EQ(first.size(), 32u);
  Client proxy(port);
  const std::string second = sessionOf(proxy.post("/start", R"({"action":"start","sessions":[]})", from("10.0.2.2")));
  ASSERT_EQ(second.size(), 32u);
  for (const char* thread : {"T1", "T2"}) {
    ASSERT_TRUE(proxy.post("/request", connect(first, thread), from("10.0.2.1")).ok);
    ASSERT_TRUE(proxy.post("/request", connect(second, thread), from("10.0.2.2")).ok);
  }
  EXPECT_TRUE(support::eventually([&] { return server.accepted() >= 2; }));
  EXPECT_EQ(ProgramLedger::get().ofClient("10.0.2.1"), 1u);
  EXPECT_EQ(ProgramLedger::get().ofClient("10.0.2.2"), 1u);
  EXPECT_EQ(ProgramLedger::get().counted(), 2u) << "the second program of each client was refused";
}

// Every road that opens a file for a request answers 503 when the open
// fails for want of descriptors: the start page and other server pages, a
// small static file, a download and a file sent in pieces. The module log
// says so once a minute, not once a request.
TEST_F(HungServer, FilesThatCannotBeOpenedForWantOfDescriptorsAre503) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory):
  // without any they report faults that are none. The plain build runs it.
  GTEST_SKIP() << "needs a process that may run out of descriptors";
#endif
  const uint16_t port = start("");
  std::ofstream(dir_ / "web" / "index.html") << "<html>start</html>\n";
  std::ofstream(dir_ / "web" / "page.html") << "<html>page</html>\n";
  std::ofstream(dir_ / "web" / "plain.txt") << "hello\n";
  std::ofstream(dir_ / "web" / "first.txt") << "first\n";
  std::ofstream(dir_ / "web" / "large.bin") << std::string(3 << 20, 'l');
  // The status of a GET, its body read past so that the connection can go on.
  auto status = [](Client& c, const std::string& path) {
    std::string head;
    if (!c.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n") || !c.readHead(&head)) return 0;
    const size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) c.readBytes(std::strtoul(head.c_str() + at + 16, nullptr, 10));
    return std::atoi(head.c_str() + 9);
  };
  const char* const paths[] = {"/", "/page.html", "/plain.txt", "/plain.txt?download=1", "/large.bin"};
  // Accepted, and kept alive, before the descriptors run out: one for each
  // path, as a refusal ends its connection.
  std::vector<std::unique_ptr<Client>> kept;
  for (size_t i = 0; i < std::size(paths); ++i) {
    kept.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(status(*kept.back(), "/first.txt"), 200);
  }
  LogCapture log;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> whileOut;
  for (size_t i = 0; i < std::size(paths); ++i) {
    const size_t before = countEntries("/proc/self/fd");
    const std::string heldBefore = descriptorList();
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(before + 32);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int f; (f = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(f);
    whileOut.push_back(status(*kept[i], paths[i]));
    for (int f : taken) ::close(f);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A refusal ends its connection: both its ends are gone before the next
    // path is asked for, so that no descriptor comes free meanwhile.
    kept[i].reset();
    EXPECT_TRUE(support::eventually([&] { return static_cast<size_t>(countEntries("/proc/self/fd")) + 2 <= before; }))
        << paths[i] << "\nbefore:\n" << heldBefore << "after:\n" << descriptorList();
  }
  for (size_t i = 0; i < std::size(paths); ++i)
    EXPECT_EQ(whileOut[i], 503) << paths[i] << ": the file is there, only the descriptor was missing";
  const std::string lines = log.str();
  size_t logged = 0;
  for (size_t at = lines.find("Out of file descriptors"); at != std::string::npos;
       at = lines.find("Out of file descriptors", at + 1))
    ++logged;
  EXPECT_EQ(logged, 1u) << lines;

  // With descriptors again, the same files are served.
  for (const char* path : paths) {
    Client again(port);
    EXPECT_EQ(status(again, path), 200) << path;
  }
}

}  // namespace
}  // namespace gateway
