// A browser that closes its page while its program runs, on a WebSocket or
// on the polling link: the session and its program stay until the session
// times out, and meanwhile the application server drops the program's
// connection, which is silent (the stand-in, as servers do, drops a client
// silent for its idle limit). That is an ordinary
// end: the log tells no fault of it (nothing fatal, nothing failed), at most
// an information line, and no entry of the log is blank.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_session_manager.h"
#include "lib/application.h"
#include "lib/module_log.h"
#include "running_module.h"
#include "standin.h"
#include "support/log_capture.h"

namespace page_closed {

using gateway::Bytes;
using gateway::Client;
using gateway::Frame;

class PageClosed : public gateway::RunningModule {
 protected:
  void SetUp() override {
    RunningModule::SetUp();
    // Real programs, against the stand-in.
    Orvelle_Session::setTerminalFactory(nullptr);
  }

  // The module with settings, allowed to reach server, which plays the
  // dialog; its port, 0 when the server or the module did not start.
  uint16_t StartWithDialogServer(appserver::StandIn& server, const std::string& settings) {
    server.setScript(appserver::DialogScript());
    if (server.start() <= 0) return 0;
    return start(settings + "AllowedServers=127.0.0.1:" + std::to_string(server.port()) + "\n");
  }
};

// Frames until one carries text; false when the connection ends first.
bool ReadUntil(Client& c, const std::string& text) {
  for (int i = 0; i < 50; ++i) {
    const Frame f = c.readFrame();
    if (!f.ok) return false;
    if (f.payload.find(text) != std::string::npos) return true;
  }
  return false;
}

template <typename F>
bool WaitFor(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the module has taken the close of the session's WebSocket: no
// connection of its browser is left.
bool BrowserAway(const std::string& session) {
  auto* sessions = app != nullptr ? dynamic_cast<Tessaro::JSON_Session_Manager*>(app->sessionManager) : nullptr;
  if (sessions == nullptr) return false;
  // The browser knows its session by its uuid.
  Tessaro::JSON_Session* s = sessions->holdSession(sessions->getSessionId(session));
  if (s == nullptr) return false;
  const bool away = s->browserAway();
  Tessaro::JSON_Session_Manager::releaseHold(s);
  return away;
}

// Once the session's page has gone the server drops the program; the module
// has taken the server's end once the program's thread has said so, as a
// fault or as an ordinary end.
void ServerDropsTheProgramOfAGonePage(appserver::StandIn& server, const std::string& session, const LogCapture& log) {
  ASSERT_TRUE(WaitFor([&] { return BrowserAway(session); }));
  server.stop();
  ASSERT_TRUE(WaitFor([&] { return server.finishedSessions() == 1; }));
  ASSERT_TRUE(WaitFor([&] {
    return log.contains("Communication error") || log.contains("while its browser was away");
  })) << log.str();
}

// The lines of the log that tell a fault: a fatal one or a failure.
std::string FaultLines(const std::string& log) {
  std::string faults;
  for (const std::string& line : support::logLines(log))
    if (line.find("FATAL") != std::string::npos || line.find("failed") != std::string::npos ||
        line.find("error") != std::string::npos || line.find("ERROR") != std::string::npos)
      faults += line + "\n";
  return faults;
}

// What the module prints to its host, each entry whole.
struct HostPrints {
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& entries() {
    static std::vector<std::string> e;
    return e;
  }
  static int print(const char* fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(lock());
    entries().emplace_back(text);
    return 0;
  }
  static std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(lock());
    return entries();
  }
};

// The entries that say nothing after the module's prefix ("[TESSARO] ",
// "[Thread n] "): blanks and line ends alone.
std::string BlankEntries(const std::vector<std::string>& entries) {
  std::string blank;
  for (std::string e : entries) {
    if (e.rfind("[TESSARO] ", 0) == 0) e.erase(0, 10);
    if (e.rfind("[Thread ", 0) == 0 && e.find("] ") != std::string::npos) e.erase(0, e.find("] ") + 2);
    if (e.find_first_not_of(" \t\r\n") == std::string::npos) blank += "<" + e + ">\n";
  }
  return blank;
}

// Its program at the dialog, or waiting for the answer of its message box:
// the page goes away without a word, as a closed tab does.
TEST_F(PageClosed, WhileItsProgramRunsIsAnOrdinaryEnd) {
  for (const bool boxOpen : {false, true}) {
    SCOPED_TRACE(boxOpen ? "a message box open" : "at the dialog");
    appserver::StandIn server;
    const uint16_t port = StartWithDialogServer(server, "MessageAck=0\n");
    ASSERT_NE(port, 0);
    LogCapture log;
    HostPrints::entries().clear();
    _msprintf = &HostPrints::print;
    // The log writes no entry that says nothing, whoever asks it to.
    msprintf_srv("\n");
    msprintf_srv("%s", "");
    msprintf_srv(" \r\n");
    EXPECT_EQ(HostPrints::taken().size(), 0u);
    std::string session;
    {
      auto page = std::make_unique<Client>(port);
      ASSERT_TRUE(page->upgrade("/ws"));
      session = gateway::startSession(*page);
      ASSERT_FALSE(session.empty());
      page->sendFrame(0x82, Bytes().u8(4).text(session).str());
      page->sendFrame(0x82, gateway::connectFrame(session, "t1", "demo", "127.0.0.1",
                                                  static_cast<uint32_t>(server.port())));
      page->sendFrame(0x82, gateway::startFrame(session, "t1", "demo", "p-start"));
      ASSERT_TRUE(ReadUntil(*page, appserver::kDialogTitle));
      if (boxOpen) {
        page->sendFrame(0x82, Bytes().u8(2).u8(2).text(session).text("t1").text("p-click").u16(3).u16(0x8021).str());
        ASSERT_TRUE(ReadUntil(*page, appserver::kBoxText));
      }
    }
    ASSERT_NO_FATAL_FAILURE(ServerDropsTheProgramOfAGonePage(server, session, log));
    Stop();
    _msprintf = nullptr;
    EXPECT_EQ(FaultLines(log.str()), "") << log.str();
    // Nor does a program's end or the page's close ask for one.
    EXPECT_EQ(BlankEntries(log.get()), "") << log.str();
    EXPECT_EQ(BlankEntries(HostPrints::taken()), "");
  }
}

// The polling link's page: its answers come to polls, each a request of its
// own.
class PollingPage {
 public:
  explicit PollingPage(uint16_t port) : client_(port) {}
  // A session of its own; false when none was started.
  bool start() {
    gateway::Json started(client_.post("/start", R"({"action":"start","sessions":[]})").body);
    const cJSON* id = cJSON_GetObjectItem(started.doc, "session");
    session_ = cJSON_IsString(id) ? id->valuestring : "";
    return session_.size() == 32;
  }
  // A command of the program on thread t1, taken (92).
  bool execute(const std::string& event, const std::string& message) {
    return gateway::Json(client_.post("/request", R"({"action":"execute","event":")" + event + R"(","session":")" +
                                                      session_ + R"(","thread":"t1","message":)" + message + "}")
                             .body)
               .code() == 92;
  }
  // Polls until an answer carries text; false when the connection ends first.
  bool pollUntil(const std::string& text) {
    for (int i = 0; i < 50; ++i) {
      const gateway::Answer a = client_.post("/response", R"({"action":"polling","session":")" + session_ + R"("})");
      if (!a.ok) return false;
      if (a.body.find(text) != std::string::npos) return true;
    }
    return false;
  }
  const std::string& session() const { return session_; }

 private:
  Client client_;
  std::string session_;
};

// The same on the polling link: the page stops polling and its connection
// goes, as a closed tab's does.
TEST_F(PageClosed, OnThePollingLinkWhileItsProgramRunsIsAnOrdinaryEnd) {
  for (const bool boxOpen : {false, true}) {
    SCOPED_TRACE(boxOpen ? "a message box open" : "at the dialog");
    appserver::StandIn server;
    const uint16_t port = StartWithDialogServer(server, "MessageAck=0\nDisableWebSocket=1\nobfuscate_protocol=0\n");
    ASSERT_NE(port, 0);
    LogCapture log;
    std::string session;
    {
      PollingPage page(port);
      ASSERT_TRUE(page.start());
      session = page.session();
      ASSERT_TRUE(page.execute("connect", R"({"charset":"ISO-8859-1","program":"demo","environment":"env",)"
                                          R"("communication":"tcp","serverAddress":"127.0.0.1","serverPort":)" +
                                              std::to_string(server.port()) +
                                              R"(,"screenHeight":768,"screenWidth":1024,"viewportHeight":700,)"
                                              R"("viewportWidth":1000,"scrollbarSize":17})"));
      // MS_REMOTESTARTED: the stand-in plays the program it names.
      ASSERT_TRUE(page.execute("send", R"({"comp":1,"type":33342,"rtype":1,"prog":"demo","env":"env",)"
                                       R"("sResW":800,"sResH":600,"params":[]})"));
      ASSERT_TRUE(page.pollUntil(appserver::kDialogTitle));
      if (boxOpen) {
        ASSERT_TRUE(page.execute("send", R"({"comp":3,"type":32801})"));
        ASSERT_TRUE(page.pollUntil(appserver::kBoxText));
      }
    }
    ASSERT_NO_FATAL_FAILURE(ServerDropsTheProgramOfAGonePage(server, session, log));
    Stop();
    EXPECT_EQ(FaultLines(log.str()), "") << log.str();
  }
}

}  // namespace page_closed
