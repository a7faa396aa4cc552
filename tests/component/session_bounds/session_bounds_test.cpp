// What one anonymous browser session can make the running module hold, over
// real sockets: programs beyond "MaxProgramsPerSession" are refused (each
// would hold a terminal thread and a server connection); sessions beyond the
// bound of one WebSocket, of one client address ("MaxSessionsPerClient") or
// of the host ("MaxSessions") are refused, and counted again once they end;
// a connect reaches only the servers the operator allows; a server that never
// ends its answer has its program ended at "MaxPendingAnswerMB", and what it
// held goes back.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../gateway/running_module.h"
#include "core/json_session_manager.h"
#include "lib/application.h"
#include "lib/program_ledger.h"
#include "standin.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/proc_entries.h"
#include "tsk/heap_release.h"
#include "tsk/session.h"

namespace gateway {
namespace {

int threadsHeld() { return countEntries("/proc/self/task"); }
int descriptorsHeld() { return countEntries("/proc/self/fd"); }

// A browser's WebSocket with a new session that writes to it; the session's
// id, or a shorter text when a step failed.
std::string sessionOn(Client& browser) {
  if (!browser.connected() || !browser.upgrade("/ws")) return "no WebSocket";
  const std::string session = startSession(browser);
  if (session.size() == 32u) browser.sendFrame(0x82, Bytes().u8(4).text(session).str());
  return session;
}

// A listening socket on 127.0.0.1 that no program may reach. The system
// completes connections to it without an accept: taking them afterwards
// counts every one that was made.
class Trap {
 public:
  Trap() { fd_ = support::listenOnLoopback(64, &port_); }
  ~Trap() { ::close(fd_); }
  int port() const { return port_; }
  int connections() {
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
      ::close(c);
      ++taken_;
    }
    return taken_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int taken_ = 0;
};

// Reads the browser's frames until each thread named has been shown an error
// text (method 1 of the terminal component), or no frame comes; the texts by
// thread. Frames counts every frame read.
std::map<std::string, std::string> errorsShown(Client& browser, const std::set<std::string>& threads,
                                               int* frames = nullptr) {
  std::map<std::string, std::string> shown;
  for (int i = 0; i < 400 && shown.size() < threads.size(); ++i) {
    const Frame f = browser.readFrame();
    if (!f.ok) break;
    if (frames != nullptr) ++*frames;
    Reader r(f.payload);
    if (r.num<int16_t>() != 200) continue;
    r.text();
    if (r.num<uint8_t>() != 1) continue;
    const std::string thread = r.text();
    r.text();
    // A report is a response of its own: one method call.
    if (r.num<int32_t>() != 1) continue;
    const Call call = readCall(r);
    if (call.code == 0x0429 && call.method == 1 && threads.count(thread) != 0) shown[thread] = call.firstText;
  }
  return shown;
}

class SessionBounds : public RunningModule {
 protected:
  void SetUp() override {
    RunningModule::SetUp();
    // Real programs, against the application-server stand-in.
    Orvelle_Session::setTerminalFactory(nullptr);
  }
  uint16_t startWith(int appServerPort, const std::string& settings) {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\n" << settings << "\n";
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(appServerPort, ini.string().c_str(), &quietPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    return port;
  }
};

TEST_F(SessionBounds, ProgramsOfOneSessionBeyondTheBoundAreRefusedAndHoldNothing) {
  constexpr int kBound = 6;
  constexpr int kConnects = 60;
  appserver::StandIn server;
  const int appPort = server.start();
  ASSERT_GT(appPort, 0);
  const uint16_t port = startWith(appPort, "MessageAck=0\ngarbage_timeout=1\nMaxProgramsPerSession=" + std::to_string(kBound));
  auto owned = std::make_unique<Client>(port);
  Client& browser = *owned;
  const std::string session = sessionOn(browser);
  ASSERT_EQ(session.size(), 32u) << session;
  const int threadsBefore = threadsHeld();
  const int descriptorsBefore = descriptorsHeld();

  for (int i = 0; i < kConnects; ++i) browser.sendFrame(0x82, connectFrame(session, "T" + std::to_string(i)));
  // Every connect beyond the bound is told so, on its own thread id.
  int refused = 0;
  for (int frames = 0; refused < kConnects - kBound && frames < 4 * kConnects; ++frames) {
    const Frame f = browser.readFrame();
    if (!f.ok) break;
    BinaryResponse response;
    if (!readServerResponse(f, &response)) continue;
    for (const Call& c : response.calls)
      if (isErrorReport(c, "Too many programs")) ++refused;
  }
  EXPECT_EQ(refused, kConnects - kBound);
  // The programs taken are logged in; nothing more is held for the others.
  // Each program holds its terminal thread and the stand-in's thread, and a
  // socket at both ends; the slack covers pools that grow once.
  const int threadsDuring = threadsHeld();
  const int descriptorsDuring = descriptorsHeld();
  EXPECT_LE(threadsDuring - threadsBefore, 2 * kBound + 8);
  EXPECT_LE(descriptorsDuring - descriptorsBefore, 2 * kBound + 8);
}

// Starts over real sockets against the module's session bounds; small
// bounds come from the settings of each test.
class StartBounds : public RunningModule {
 protected:
  Tessaro::JSON_Session_Manager& sessions() {
    return *dynamic_cast<Tessaro::JSON_Session_Manager*>(app->sessionManager);
  }
  // The sessions in the host's map, as its report counts them.
  int sessionsHeld() {
    std::string report;
    app->sessionManager->info(report);
    const char* const key = "In use (a+b)      =";
    const size_t at = report.find(key);
    return at == std::string::npos ? -1 : std::atoi(report.c_str() + at + std::strlen(key));
  }
  // The status code of a JSON start on a connection of its own.
  int jsonStart(const std::string& fields = std::string()) {
    Client c(port_);
    const Answer a = c.post("/start", R"({"action":"start","sessions":[]})", fields);
    return a.ok ? Json(a.body).code() : -1;
  }
  // A start frame on the WebSocket; the code of its status frame.
  static int wsStart(Client& c) {
    c.sendFrame(0x82, Bytes().u8(1).i32(0).str());
    const Frame f = c.readFrame();
    if (!f.ok) return -1;
    Reader r(f.payload);
    return r.num<int16_t>();
  }
  // The session of a JSON start on a connection of its own; empty when refused.
  std::string jsonStartedUuid(const std::string& fields) {
    Client c(port_);
    const Answer a = c.post("/start", R"({"action":"start","sessions":[]})", fields);
    const Json j(a.body);
    const cJSON* s = cJSON_GetObjectItem(j.doc, "session");
    return j.code() == 91 && cJSON_IsString(s) ? s->valuestring : "";
  }
  size_t sessionsCounted() { return sessions().sessionsCounted(); }
  // Whether the module still has the session of that uuid.
  bool sessionLives(const std::string& uuid) {
    const std::string name = sessions().getSessionId(uuid);
    Tessaro::JSON_Session* s = name.empty() ? nullptr : sessions().holdSession(name);
    if (s == nullptr) return false;
    Tessaro::JSON_Session_Manager::releaseHold(s);
    return true;
  }
  static std::string forwardedFor(const std::string& address) { return "X-Forwarded-For: " + address + "\r\n"; }

  uint16_t port_ = 0;
};

TEST_F(StartBounds, OneWebSocketHoldsABoundedNumberOfSessions) {
  port_ = start("");
  ASSERT_NE(port_, 0);
  const size_t bound = Tessaro::JSON_Session_Manager::SessionBounds().perConnection;
  const int heldBefore = sessionsHeld();
  const int descriptorsBefore = descriptorsHeld();
  LogCapture log;
  Client page(port_);
  ASSERT_TRUE(page.upgrade("/ws"));
  std::map<int, size_t> codes;
  for (size_t i = 0; i < 4 * bound; ++i) ++codes[wsStart(page)];
  EXPECT_EQ(codes[91], bound);
  EXPECT_EQ(codes[429], 3 * bound);
  EXPECT_EQ(sessionsHeld() - heldBefore, static_cast<int>(bound));
  EXPECT_EQ(log.linesWith("Session not started for 127.0.0.1"), 1u) << log.str();
  // Another page of the same client has its own connection.
  Client other(port_);
  ASSERT_TRUE(other.upgrade("/ws"));
  EXPECT_EQ(wsStart(other), 91);
  // Two connections and their sessions: no descriptor more for the refused starts.
  EXPECT_LE(descriptorsHeld() - descriptorsBefore, 4);
}

TEST_F(StartBounds, AClientsForwardedAddressIsNotBelievedFromAnyPeer) {
  // Sessions end ten silent seconds on: none before the starts are counted,
  // however busy the machine.
  port_ = start("DisableWebSocket=1\nobfuscate_protocol=0\nMaxSessionsPerClient=4\nMaxSessions=100"
                "\nsession_timeout=10\ngarbage_timeout=1");
  ASSERT_NE(port_, 0);
  LogCapture log;
  std::map<int, size_t> codes;
  for (int i = 0; i < 12; ++i) ++codes[jsonStart(forwardedFor("198.51.100." + std::to_string(i + 1)))];
  EXPECT_EQ(codes[91], 4u);
  EXPECT_EQ(codes[429], 8u);
  EXPECT_EQ(sessions().sessionsOfClient("127.0.0.1"), 4u);
  EXPECT_EQ(sessionsHeld(), 4);
  EXPECT_EQ(log.linesWith("Session not started for 127.0.0.1"), 1u) << log.str();
  // Sessions that ended give their places back.
  ASSERT_TRUE(support::eventually([&] { return sessionsHeld() == 0; }, 60));
  EXPECT_EQ(sessions().sessionsCounted(), 0u);
  EXPECT_EQ(jsonStart(), 91);
}

TEST_F(StartBounds, BehindATrustedProxyEachClientAndTheHostAreBounded) {
  port_ = start("DisableWebSocket=1\nobfuscate_protocol=0\nMaxSessionsPerClient=3\nMaxSessions=8"
                "\nTrustedProxies=127.0.0.1");
  ASSERT_NE(port_, 0);
  LogCapture log;
  struct Case {
    std::string client;
    int starts;
    size_t started;
    int refusal;
  } cases[] = {
      {"198.51.100.1", 5, 3, 429},
      {"198.51.100.2", 3, 3, 0},
      {"198.51.100.3", 4, 2, 503},  // the host is full at 8
      {"198.51.100.4", 2, 0, 503},
  };
  for (const Case& c : cases) {
    std::map<int, size_t> codes;
    for (int i = 0; i < c.starts; ++i) ++codes[jsonStart(forwardedFor(c.client))];
    EXPECT_EQ(codes[91], c.started) << c.client;
    if (c.refusal != 0) {
      EXPECT_EQ(codes[c.refusal], static_cast<size_t>(c.starts) - c.started) << c.client;
    }
    EXPECT_EQ(sessions().sessionsOfClient(c.client), c.started) << c.client;
    EXPECT_EQ(log.linesWith("Session not started for " + c.client), c.refusal != 0 ? 1u : 0u) << c.client;
  }
  EXPECT_EQ(sessionsHeld(), 8);
  EXPECT_EQ(sessions().sessionsOfClient("127.0.0.1"), 0u);
}

// Some balancers write the port the browser came from into X-Forwarded-For,
// or an IPv6 address with its zone: each such entry still names its own
// client (not the proxy, which would put every browser under one bound).
TEST_F(StartBounds, ForwardedEntriesWithAPortOrAZoneNameTheirClients) {
  port_ = start("DisableWebSocket=1\nobfuscate_protocol=0\nMaxSessionsPerClient=1\nMaxSessions=100"
                "\nTrustedProxies=127.0.0.1");
  ASSERT_NE(port_, 0);
  const struct {
    std::string entry, client;
  } cases[] = {
      {"198.51.100.1:51000", "198.51.100.1"}, {"198.51.100.2:51001", "198.51.100.2"},
      // IPv6 clients count by their /64.
      {"[2001:db8:0:1::1]:51002", "2001:db8:0:1::/64"}, {"[2001:db8:0:2::2]:51003", "2001:db8:0:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},                    {"[fe80:0:0:1::2%25eth0]:443", "fe80:0:0:1::/64"},
      {"198.51.100.3:51004, 127.0.0.1:8080", "198.51.100.3"},  // the proxy's own entry with its port
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonStart(forwardedFor(c.entry)), 91) << c.entry;
    EXPECT_EQ(sessions().sessionsOfClient(c.client), 1u) << c.entry;
  }
  // Another port of a client is the same client, past its bound.
  EXPECT_EQ(jsonStart(forwardedFor("198.51.100.1:52000")), 429);
  EXPECT_EQ(sessions().sessionsOfClient("127.0.0.1"), 0u);
}

// A start that nobody follows up (no program, no poll, no WebSocket of its
// own) gives its place back after the polling time-out, not the session
// time-out: ten addresses that fill the host lock nobody out for long. A
// session that ran a program, or whose WebSocket is open and attached, stays.
TEST_F(StartBounds, AStartNobodyFollowsUpGivesItsPlaceBackAfterThePollingTimeOut) {
  port_ = start("MaxSessions=20\nMaxSessionsPerClient=0\nTrustedProxies=127.0.0.1\nMessageAck=0"
                "\npolling_timeout=2\nsession_timeout=3600\ngarbage_timeout=3600");
  ASSERT_NE(port_, 0);
  // Kept: a session that ran a program (its WebSocket closed since), and one
  // whose WebSocket is open and attached.
  auto programs = std::make_unique<Client>(port_);
  const std::string ranProgram = sessionOn(*programs);
  ASSERT_EQ(ranProgram.size(), 32u) << ranProgram;
  programs->sendFrame(0x82, connectFrame(ranProgram, "T1"));
  ASSERT_TRUE(ModuleJournal::get().waitFor("connect T1 demo"));
  programs.reset();
  Client page(port_);
  const std::string attached = sessionOn(page);
  ASSERT_EQ(attached.size(), 32u) << attached;
  // Left: started on a WebSocket that stays open but never attached.
  Client unattached(port_);
  ASSERT_TRUE(unattached.upgrade("/ws"));
  const std::string started = startSession(unattached);
  ASSERT_EQ(started.size(), 32u) << started;
  // Ten addresses fill the rest with JSON starts and nothing after them.
  std::vector<std::string> left{started};
  for (int a = 1; a <= 10 && sessionsCounted() < 20; ++a)
    for (int i = 0; i < 2 && sessionsCounted() < 20; ++i) {
      const std::string uuid = jsonStartedUuid(forwardedFor("198.51.100." + std::to_string(a)));
      ASSERT_EQ(uuid.size(), 32u) << uuid;
      left.push_back(uuid);
    }
  ASSERT_EQ(sessionsCounted(), 20u);
  EXPECT_EQ(jsonStart(forwardedFor("203.0.113.1")), 503);

  // Another browser gets a place once the starts nobody followed are gone.
  EXPECT_TRUE(support::eventually([&] { return jsonStart(forwardedFor("203.0.113.1")) == 91; }));
  EXPECT_TRUE(support::eventually([&] {
    for (const std::string& uuid : left)
      if (sessionLives(uuid)) return false;
    return true;
  }));
  EXPECT_TRUE(sessionLives(ranProgram));
  EXPECT_TRUE(sessionLives(attached));
  EXPECT_GE(sessionsCounted(), 2u);
}

// One IPv6 client holds a /64: the addresses of one /64 are one client for
// "MaxSessionsPerClient"; another /64 is another client.
TEST_F(StartBounds, TheAddressesOfOneIPv6Slash64AreOneClient) {
  port_ = start("DisableWebSocket=1\nobfuscate_protocol=0\nMaxSessionsPerClient=3\nMaxSessions=100"
                "\nTrustedProxies=127.0.0.1");
  ASSERT_NE(port_, 0);
  LogCapture log;
  std::map<int, size_t> codes;
  for (int i = 1; i <= 8; ++i)
    ++codes[jsonStart(forwardedFor("2001:db8:0:1:" + std::to_string(i) + "::" + std::to_string(i)))];
  EXPECT_EQ(codes[91], 3u);
  EXPECT_EQ(codes[429], 5u);
  EXPECT_EQ(sessions().sessionsOfClient("2001:db8:0:1::/64"), 3u);
  EXPECT_EQ(log.linesWith("Session not started for 2001:db8:0:1::/64"), 1u) << log.str();
  EXPECT_EQ(jsonStart(forwardedFor("2001:db8:0:2::1")), 91);
  EXPECT_EQ(sessions().sessionsOfClient("2001:db8:0:2::/64"), 1u);
}

// The host's last tenth goes only to clients that hold fewer than
// kFewSessions: one client that fills the host leaves a browser from another
// address a place at once, and a client that reaches kFewSessions takes no
// more of the kept places, though some are left.
TEST_F(StartBounds, AFullHostKeepsPlacesForClientsThatHoldFew) {
  using Manager = Tessaro::JSON_Session_Manager;
  constexpr size_t total = 60;
  constexpr size_t few = Manager::kFewSessions;
  constexpr size_t reserved = total / Manager::kReservedShare;
  static_assert(reserved > few + 1, "kept places are left when a client reaches few");
  port_ = start("DisableWebSocket=1\nobfuscate_protocol=0\nMaxSessionsPerClient=0\nMaxSessions=" +
                std::to_string(total) + "\nTrustedProxies=127.0.0.1");
  ASSERT_NE(port_, 0);
  struct Case {
    std::string client;
    size_t starts;
    size_t started;
  } cases[] = {
      {"198.51.100.1", total, total - reserved},  // the one that fills the host
      {"203.0.113.1", 1, 1},                      // from another address: at once
      {"203.0.113.2", few + 1, few},              // up to few, places left or not
      {"203.0.113.3", 1, 1},                      // the last place
      {"203.0.113.4", 1, 0},                      // nothing is left
  };
  for (const Case& c : cases) {
    std::map<int, size_t> codes;
    for (size_t i = 0; i < c.starts; ++i) ++codes[jsonStart(forwardedFor(c.client))];
    EXPECT_EQ(codes[91], c.started) << c.client;
    EXPECT_EQ(codes[503], c.starts - c.started) << c.client;
  }
  EXPECT_EQ(sessionsCounted(), total);
}

TEST_F(StartBounds, SessionsSweptInNumbersGiveTheHeapBack) {
  port_ = start("DisableWebSocket=1\nobfuscate_protocol=0\nMaxSessionsPerClient=0\nMaxSessions=0"
                "\nsession_timeout=1\ngarbage_timeout=1");
  ASSERT_NE(port_, 0);
  const uint64_t releasesBefore = Tessaro::tsk::heapReleaseCount();
  // One kept connection: no burst of connections asks for a release.
  Client browser(port_);
  const uint64_t flood = Tessaro::Session_Manager_t::kSweptHeapRelease + 64;
  uint64_t started = 0;
  for (uint64_t i = 0; i < flood; ++i)
    if (Json(browser.post("/start", R"({"action":"start","sessions":[]})").body).code() == 91) ++started;
  ASSERT_EQ(started, flood);
  ASSERT_TRUE(support::eventually([&] { return sessionsHeld() == 0; }));
  EXPECT_TRUE(support::eventually([&] { return Tessaro::tsk::heapReleaseCount() > releasesBefore; }));
}

TEST_F(SessionBounds, ConnectsReachOnlyTheServersTheOperatorAllows) {
  appserver::StandIn server;
  appserver::StandIn listed;
  const int appPort = server.start();
  const int listedPort = listed.start();
  ASSERT_GT(appPort, 0);
  ASSERT_GT(listedPort, 0);
  Trap trap;
  ASSERT_GT(trap.port(), 0);
  const uint16_t port =
      startWith(appPort, "MessageAck=0\nAllowedServers=127.0.0.1:" + std::to_string(listedPort));
  LogCapture printed;
  auto owned = std::make_unique<Client>(port);
  Client& browser = *owned;
  const std::string session = sessionOn(browser);
  ASSERT_EQ(session.size(), 32u) << session;
  const int threadsBefore = threadsHeld();
  const int descriptorsBefore = descriptorsHeld();
  const size_t residentBefore = residentBytes();

  // The configured server (named or not) and the listed one are reached;
  // any other server is answered as one that cannot be reached.
  enum Reaches { kConfigured, kListed, kNone };
  const struct {
    const char* thread;
    const char* address;
    int port;
    Reaches reaches;
  } cases[] = {
      {"C0", "", 0, kConfigured},           {"C1", "127.0.0.1", appPort, kConfigured},
      {"L0", "127.0.0.1", listedPort, kListed}, {"R0", "127.0.0.1", trap.port(), kNone},
      {"R1", "localhost", trap.port(), kNone},  {"R2", "", trap.port(), kNone},
  };
  // The refused connects first: they open nothing and hold nothing.
  std::set<std::string> refused;
  for (const auto& c : cases) {
    if (c.reaches != kNone) continue;
    browser.sendFrame(0x82, connectFrame(session, c.thread, "demo", c.address, static_cast<uint32_t>(c.port)));
    refused.insert(c.thread);
  }
  const std::map<std::string, std::string> shown = errorsShown(browser, refused);
  for (const auto& c : cases) {
    if (c.reaches != kNone) continue;
    SCOPED_TRACE(c.thread);
    const auto it = shown.find(c.thread);
    ASSERT_NE(it, shown.end());
    EXPECT_EQ(it->second.rfind("ERR0002: ", 0), 0u) << it->second;
    const std::string host = *c.address != 0 ? c.address : "127.0.0.1";
    EXPECT_NE(it->second.find("Server = " + host + "\nPort = " + std::to_string(trap.port())), std::string::npos)
        << it->second;
  }
  EXPECT_EQ(trap.connections(), 0) << "no connection was opened to a server that is not allowed";
  EXPECT_EQ(printed.linesWith("AllowedServers"), 1u) << printed.str();
  EXPECT_TRUE(support::eventually([&] { return threadsHeld() <= threadsBefore; })) << threadsHeld();
  EXPECT_TRUE(support::eventually([&] { return descriptorsHeld() <= descriptorsBefore; })) << descriptorsHeld();
  if (kPlainAllocator) {
    EXPECT_LT(residentBytes(), residentBefore + residentBefore / 10);
  }

  // The configured server, named or not, and the listed one are reached as before.
  for (const auto& c : cases)
    if (c.reaches != kNone)
      browser.sendFrame(0x82, connectFrame(session, c.thread, "demo", c.address, static_cast<uint32_t>(c.port)));
  EXPECT_TRUE(support::eventually(
      [&] { return server.loginPackets().size() == 2 && listed.loginPackets().size() == 1; }))
      << server.loginPackets().size() << " and " << listed.loginPackets().size();
  EXPECT_EQ(trap.connections(), 0);
  // Each holds its thread and a socket at both ends; the slack covers pools
  // that grow once.
  EXPECT_LE(threadsHeld() - threadsBefore, 2 * 3 + 8);
  EXPECT_LE(descriptorsHeld() - descriptorsBefore, 2 * 3 + 8);
}

TEST_F(SessionBounds, AServerThatNeverEndsItsAnswerHasItsProgramEndedAndWhatItHeldGoesBack) {
  constexpr int kBoundMB = 8;
  appserver::StandIn server;
  const int appPort = server.start();
  ASSERT_GT(appPort, 0);
  const uint16_t port = startWith(appPort, "MessageAck=0\nMaxPendingAnswerMB=" + std::to_string(kBoundMB));
  LogCapture printed;
  // The browser reads what comes, or is gone at once: either way the server
  // floods one program's answer without end.
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the browser reads" : "the browser is gone");
    auto browser = std::make_unique<Client>(port);
    const std::string session = sessionOn(*browser);
    ASSERT_EQ(session.size(), 32u) << session;
    const int threadsBefore = threadsHeld();
    const int descriptorsBefore = descriptorsHeld();
    const size_t residentBefore = residentBytes();
    const size_t heapBefore = heapInUse();
    const int finished = server.finishedSessions();
    const uint64_t releases = Tessaro::tsk::heapReleaseCount();

    // The most this process holds meanwhile. Were the bound broken, the
    // answer would grow without end: the server goes once the process holds
    // far more than it may, and the checks below fail.
    const size_t residentLimit = residentBefore + (4u * kBoundMB << 20);
    std::atomic<bool> over{false};
    std::atomic<size_t> residentPeak{residentBefore};
    std::thread watch([&] {
      bool stopped = false;
      while (!over.load()) {
        residentPeak.store(std::max(residentPeak.load(), residentBytes()));
        if (!stopped && residentPeak.load() > 4 * residentLimit) {
          server.abort();
          stopped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    browser->sendFrame(0x82, connectFrame(session, "F", appserver::kFloodProgram));
    browser->sendFrame(0x82, startFrame(session, "F", appserver::kFloodProgram, "p1"));
    if (reads) {
      int frames = 0;
      const auto shown = errorsShown(*browser, {"F"}, &frames);
      ASSERT_EQ(shown.count("F"), 1u) << "no report after " << frames << " frames";
      EXPECT_NE(shown.at("F").find("grew past " + std::to_string(kBoundMB) + " MB"), std::string::npos)
          << shown.at("F");
    } else {
      browser.reset();
    }
    // The program ends: its server connection and its thread go, and the
    // pages its answer took are given back.
    const bool ended = server.waitFinished(finished + 1, 120);
    over = true;
    watch.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(support::eventually([&] { return threadsHeld() <= threadsBefore + 2; })) << threadsHeld();
    EXPECT_TRUE(support::eventually([&] { return descriptorsHeld() <= descriptorsBefore; })) << descriptorsHeld();
    ASSERT_TRUE(support::eventually(
        [&] { return Tessaro::tsk::heapReleaseCount() > releases && !Tessaro::tsk::heapReleasePending(); }));
    std::cout << "RSS " << (residentBefore >> 10) << " KiB before, " << (residentPeak.load() >> 10)
              << " KiB at most, " << (residentBytes() >> 10) << " KiB after; heap in use "
              << (heapBefore >> 10) << " KiB before, " << (heapInUse() >> 10) << " KiB after" << std::endl;
    if (kPlainAllocator) {
      // At most the answer's bytes and the messages they came from, with the
      // writer's room to grow; nothing of it stays in use. (The allocator may
      // keep the freed top of a thread's arena up to its trim threshold: the
      // resident size of a host coming back is measured by the bench probe.)
      EXPECT_LT(residentPeak.load(), residentLimit);
      EXPECT_LT(heapInUse(), heapBefore + (1u << 20));
    }
  }
  EXPECT_EQ(printed.linesWith("MaxPendingAnswerMB"), 2u) << "one line per program";
}

// Without "MaxPrograms" set, the running module bounds the programs of the
// host by its default: with that many places taken, a browser's connect is
// refused and told the bound, the host says so once; a place given back
// takes the next connect.
using ModulePrograms = RunningModule;
TEST_F(ModulePrograms, WithoutMaxProgramsTheDefaultBoundsTheHostsPrograms) {
  const int bound = DefaultMaxPrograms();
  if (bound <= 0) GTEST_SKIP() << "no default bound in this process";
  const uint16_t port = start("MessageAck=0");
  ASSERT_NE(port, 0);
  LogCapture printed;
  // The other programs of the host, of clients of their own.
  std::vector<std::shared_ptr<void>> others;
  while (ProgramLedger::get().counted() < static_cast<size_t>(bound)) {
    ProgramLedger::Refused why;
    others.push_back(ProgramLedger::get().take("198.51.100." + std::to_string(others.size() % 200), 0, 0, &why));
    ASSERT_NE(others.back(), nullptr);
  }
  Client browser(port);
  const std::string session = sessionOn(browser);
  ASSERT_EQ(session.size(), 32u) << session;
  browser.sendFrame(0x82, connectFrame(session, "T1"));
  const std::map<std::string, std::string> shown = errorsShown(browser, {"T1"});
  ASSERT_EQ(shown.count("T1"), 1u);
  EXPECT_NE(shown.at("T1").find("Too many programs on this server (at most " + std::to_string(bound) + ")"),
            std::string::npos)
      << shown.at("T1");
  const std::vector<std::string> events = ModuleJournal::get().events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "connect T1 demo"), 0) << "no program was made";
  EXPECT_EQ(printed.linesWith("the host runs " + std::to_string(bound) + " programs already (MaxPrograms)"), 1u)
      << printed.str();
  // One of the others ends: the browser's next connect is taken.
  others.pop_back();
  browser.sendFrame(0x82, connectFrame(session, "T2"));
  EXPECT_TRUE(ModuleJournal::get().waitFor("connect T2 demo"));
  EXPECT_EQ(ProgramLedger::get().counted(), static_cast<size_t>(bound));
}

}  // namespace
}  // namespace gateway
