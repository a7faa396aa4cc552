// What a browser's faulty commands make the running module write, counted in
// bytes of "tessaro.log" and of the console before and after: a fault is
// still logged, with a short escaped quote of what the browser sent, and the
// same fault repeated by the browser is not logged once a command.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/application.h"
#include "lib/module_log.h"
#include "running_module.h"
#include "support/log_lines.h"

namespace gateway {
namespace client_faults {

constexpr int kCommands = 20;
// A client's text in each command: far more than the module may write of it
// for all the commands together.
constexpr size_t kClientText = 20000;
// The longest line of the log or console a fault may take: its own words
// and a quote of the browser's text.
constexpr size_t kLongestLine = 400;

std::string logPath() { return app->log->directory() + "tessaro.log"; }

std::string logFrom(std::streamoff at) {
  std::ifstream in(logPath(), std::ios::binary);
  in.seekg(at);
  std::ostringstream rest;
  rest << in.rdbuf();
  return rest.str();
}

std::streamoff logSize() {
  std::ifstream in(logPath(), std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

size_t longestLine(const std::string& text) {
  size_t longest = 0;
  for (const std::string& line : support::logLines(text)) longest = std::max(longest, line.size());
  return longest;
}

// The lines of the log and of the console that tell it.
size_t linesTelling(const std::string& log, const std::string& console, const std::string& told) {
  return support::linesWith(log, told) + support::linesWith(console, told);
}

// Ends the capture of the console that the caller began, once the log from
// `from` on and the console tell `told` (a command may be carried out after
// its answer: a connect is) or a safety net of 30 s has passed; the console
// captured.
std::string consoleOnceTold(std::streamoff from, const std::string& told) {
  std::string console = testing::internal::GetCapturedStdout();
  for (int i = 0; i < 600 && linesTelling(logFrom(from), console, told) == 0; ++i) {
    testing::internal::CaptureStdout();
    usleep(50000);
    console += testing::internal::GetCapturedStdout();
  }
  return console;
}

std::string execute(const std::string& event, const std::string& session, const std::string& thread,
                    const std::string& message) {
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "action", "execute");
  cJSON_AddStringToObject(doc, "event", event.c_str());
  cJSON_AddStringToObject(doc, "session", session.c_str());
  cJSON_AddStringToObject(doc, "thread", thread.c_str());
  cJSON_AddStringToObject(doc, "promise", "P1");
  cJSON_AddItemToObject(doc, "message", cJSON_Parse(message.c_str()));
  char* printed = cJSON_PrintUnformatted(doc);
  std::string text = printed;
  cJSON_free(printed);
  cJSON_Delete(doc);
  return text;
}

struct Fault {
  const char* name;
  bool program;  // the command needs a running program
  std::string event, thread, message;
  // What tells the fault, in the log or on the console.
  const char* told;
};

class ClientFaults : public RunningModule {};

TEST_F(ClientFaults, ABrowsersRepeatedFaultIsLoggedOnceWithAShortEscapedQuote) {
  // The browsers come through a proxy on this machine, which names each.
  const uint16_t port = start("DisableWebSocket=1\nobfuscate_protocol=0\nTrustedProxies=127.0.0.1");
  const std::string text(kClientText, 'c');
  std::string euros;
  while (euros.size() < kClientText) euros += "\xE2\x82\xAC";  // not in ISO-8859-1
  const std::string forged = "\n01/01/2026 00:00:00 [Thread 1] [FATAL] forged";
  const std::vector<Fault> faults = {
      {"fields of the wrong type", false, "send", "T1", R"({"comp":")" + text + R"(","type":")" + text + R"("})",
       "Invalid field type: 'comp'"},
      {"a text outside the program's code page", true, "send", "T1",
       R"({"comp":1,"type":41560,"methodId":21,"params":[{"type":"C","value":")" + euros + R"("}]})",
       "Iconv Error: EILSEQ"},
      {"a thread name that breaks the line", false, "connect", "T1" + forged + text,
       R"({"charset":"ISO-8859-1","program":"demo","environment":"env","communication":"tcp","serverPort":70000,)"
       R"("screenHeight":1,"screenWidth":1,)"
       R"("viewportHeight":1,"viewportWidth":1,"scrollbarSize":1})",
       "[WARN] Refusing connect of thread 'T1\\n01/01/2026"},
  };
  // A client's session (its program connected when the fault needs one);
  // empty when the start failed.
  const auto sessionOf = [&](Client& browser, const Fault& f, const std::string& client) {
    const Answer started = browser.post("/start", R"({"action":"start","sessions":[]})", client);
    cJSON* doc = cJSON_Parse(started.body.c_str());
    const cJSON* id = cJSON_GetObjectItem(doc, "session");
    const std::string session = cJSON_IsString(id) ? id->valuestring : "";
    cJSON_Delete(doc);
    if (session.size() != 32u || !f.program) return session;
    ModuleJournal::get().clear();
    browser.post("/request",
                 execute("connect", session, f.thread,
                         R"({"charset":"ISO-8859-1","program":"demo","environment":"env",)"
                         R"("communication":"tcp","screenHeight":1,"screenWidth":1,)"
                         R"("viewportHeight":1,"viewportWidth":1,"scrollbarSize":1})"),
                 client);
    return ModuleJournal::get().waitFor("connect " + f.thread + " demo") ? session : std::string();
  };
  // Each case is its own client, whatever an earlier one logged: the proxy
  // names it on every request.
  const auto forwardedFor = [](int n) { return "X-Forwarded-For: 192.0.2." + std::to_string(n) + "\r\n"; };
  int number = 0;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string client = forwardedFor(++number);
    Client browser(port);
    ASSERT_TRUE(browser.connected());
    const std::string session = sessionOf(browser, f, client);
    ASSERT_EQ(session.size(), 32u);

    const std::streamoff before = logSize();
    testing::internal::CaptureStdout();
    const std::string command = execute(f.event, session, f.thread, f.message);
    for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(browser.post("/request", command, client).ok) << i;
    const std::string console = consoleOnceTold(before, f.told);
    const std::string log = logFrom(before);

    EXPECT_GT(linesTelling(log, console, f.told), 0u) << "the fault is still told";
    EXPECT_LT(linesTelling(log, console, f.told), static_cast<size_t>(kCommands)) << "but not once a command";
    EXPECT_LT(log.size(), kClientText) << log.substr(0, 2000);
    EXPECT_LT(console.size(), kClientText) << console.substr(0, 2000);
    EXPECT_LE(longestLine(log), kLongestLine);
    EXPECT_LE(longestLine(console), kLongestLine);
    EXPECT_EQ(log.find(forged), std::string::npos) << "no text of the browser's makes a line of its own";
    EXPECT_EQ(console.find(forged), std::string::npos);

    // The same fault from another client, in a session of its own, is that
    // client's first: it is told again.
    const std::string other = forwardedFor(100 + number);
    Client second(port);
    const std::string otherSession = sessionOf(second, f, other);
    ASSERT_EQ(otherSession.size(), 32u);
    const std::streamoff later = logSize();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(second.post("/request", execute(f.event, otherSession, f.thread, f.message), other).ok);
    const std::string otherConsole = consoleOnceTold(later, f.told);
    EXPECT_GT(linesTelling(logFrom(later), otherConsole, f.told), 0u) << "another client's fault is told";
  }
}

}  // namespace client_faults
}  // namespace gateway
