// What one anonymous browser session can make the running module hold, over
// real sockets: programs beyond "MaxProgramsPerSession" are refused (each
// would hold a terminal thread and a server connection); sessions beyond the
// bound of one WebSocket, of one client address ("MaxSessionsPerClient") or
// of the host ("MaxSessions") are refused, and counted again once they end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../gateway/running_module.h"
#include "core/json_session_manager.h"
#include "lib/application.h"
#include "standin.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/proc_entries.h"
#include "tsk/heap_release.h"
#include "tsk/session.h"

namespace gateway {
namespace {

int threadsHeld() { return countEntries("/proc/self/task"); }
int descriptorsHeld() { return countEntries("/proc/self/fd"); }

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
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.upgrade("/ws"));
  const std::string session = startSession(browser);
  ASSERT_EQ(session.size(), 32u);
  browser.sendFrame(0x82, Bytes().u8(4).text(session).str());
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
  static std::string forwardedFor(const std::string& address) { return "X-Forwarded-For: " + address + "\r\n"; }
  static size_t lines(const LogCapture& log, const std::string& part) {
    size_t n = 0;
    const std::string all = log.str();
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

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
  EXPECT_EQ(lines(log, "Session not started for 127.0.0.1"), 1u) << log.str();
  // Another page of the same client has its own connection.
  Client other(port_);
  ASSERT_TRUE(other.upgrade("/ws"));
  EXPECT_EQ(wsStart(other), 91);
  // Two connections and their sessions: no descriptor more for the refused starts.
  EXPECT_LE(descriptorsHeld() - descriptorsBefore, 4);
}

TEST_F(StartBounds, AClientsForwardedAddressIsNotBelievedFromAnyPeer) {
  port_ = start("DisableWebSocket=1\nobfuscate_protocol=0\nMaxSessionsPerClient=4\nMaxSessions=100"
                "\nsession_timeout=1\ngarbage_timeout=1");
  ASSERT_NE(port_, 0);
  LogCapture log;
  std::map<int, size_t> codes;
  for (int i = 0; i < 12; ++i) ++codes[jsonStart(forwardedFor("198.51.100." + std::to_string(i + 1)))];
  EXPECT_EQ(codes[91], 4u);
  EXPECT_EQ(codes[429], 8u);
  EXPECT_EQ(sessions().sessionsOfClient("127.0.0.1"), 4u);
  EXPECT_EQ(sessionsHeld(), 4);
  EXPECT_EQ(lines(log, "Session not started for 127.0.0.1"), 1u) << log.str();
  // Sessions that ended give their places back.
  ASSERT_TRUE(support::eventually([&] { return sessionsHeld() == 0; }));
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
    EXPECT_EQ(lines(log, "Session not started for " + c.client), c.refusal != 0 ? 1u : 0u) << c.client;
  }
  EXPECT_EQ(sessionsHeld(), 8);
  EXPECT_EQ(sessions().sessionsOfClient("127.0.0.1"), 0u);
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

}  // namespace
}  // namespace gateway
