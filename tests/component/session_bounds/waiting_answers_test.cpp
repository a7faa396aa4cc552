// The answers one browser session may have waiting for its browser, over real
// sockets: a browser that reads its WebSocket but never acknowledges, or a
// JSON browser that never polls, while its program answers every click, has
// its programs told and ended once "MaxQueuedBytesPerSession" is passed; the
// session and what it held go. A browser that takes its answers in never
// meets the bound.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#if defined(__GLIBC__)
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "../gateway/running_module.h"
#include "core/json_session.h"
#include "core/json_session_manager.h"
#include "support/eventually.h"
#include "support/proc_entries.h"

namespace gateway {
namespace {

constexpr int kBound = 64 * 1024;
constexpr size_t kAnswerBytes = 4096;
constexpr int kClicks = 128;  // 512 KB of answers: eight times the bound
constexpr const char* kJsonConnect =
    R"({"charset":"ISO-8859-1","program":"demo","environment":"env","communication":"tcp",)"
    R"("screenHeight":768,"screenWidth":1024,"viewportHeight":700,"viewportWidth":1000,"scrollbarSize":17})";
constexpr const char* kTooMany = "Too many answers waiting for this browser session";

// A program that answers each send with kAnswerBytes of text.
class BulkyTerminal : public Tessaro_Terminal {
 public:
  BulkyTerminal(Orvelle_Session* s, const std::string& id) : Tessaro_Terminal(s, id, NoThread{}) {
    charset_ = "ISO-8859-1";
  }
  static Tessaro_Terminal* make(Orvelle_Session* s, ContextMessageExecConnect*, const std::string& id) {
    return new BulkyTerminal(s, id);
  }
  void send(ContextMessageExecSend* c) override {
    std::unique_ptr<TSendMessage> owned(c->message);
    ORH_MESSAGE_MS_METHODCALL answer(kNoteComp);
    answer.methodId = kGreeting;
    addText(answer.params, std::string(kAnswerBytes, 'x'));
    session_->sendResponse(&answer, id_);
  }
  void disconnect() override { ModuleJournal::get().add("disconnect " + id_); }
};

// Lines of a file that hold both parts.
size_t linesWith(const std::filesystem::path& file, const std::string& one, const std::string& other) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(one) != std::string::npos && line.find(other) != std::string::npos) ++n;
  return n;
}

// This process's threads but the engine's, whose pool keeps a thread it grew
// under a load for a minute after it; and the names of all, for a failure's
// message.
std::string threadName(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}
int threadsBesideEngine() {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
    if (threadName(t.path()) != "tsk-engine") ++n;
  return n;
}
std::string threadNames() {
  std::string names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) names += threadName(t.path()) + " ";
  return names;
}

struct Road {
  const char* name;
  bool webSocket;
  bool takesAnswers;  // acknowledges (WebSocket) or polls (JSON) each answer
};
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

class WaitingAnswers : public RunningModule, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    RunningModule::SetUp();
    Orvelle_Session::setTerminalFactory(&BulkyTerminal::make);
  }
  uint16_t startBounded(const std::string& settings) {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\ngarbage_timeout=1\n"
                       << "MaxQueuedBytesPerSession=" << kBound << "\n" << settings;
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(5050, ini.string().c_str(), &quietPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    return port;
  }
  // Lines of the module log (beside the executable) on the bound of that session.
  static size_t boundLogged(const std::string& session) {
    return linesWith(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessaro.log",
                     "Session " + session + ":", "(MaxQueuedBytesPerSession)");
  }
  // Whether the module still has the session of that uuid.
  static bool sessionLives(const std::string& uuid) {
    auto* manager = dynamic_cast<Tessaro::JSON_Session_Manager*>(app->sessionManager);
    if (manager == nullptr) return false;
    const std::string name = manager->getSessionId(uuid);
    Tessaro::JSON_Session* s = name.empty() ? nullptr : manager->holdSession(name);
    if (s == nullptr) return false;
    Tessaro::JSON_Session_Manager::releaseHold(s);
    return true;
  }

  // The WebSocket road: every frame until the answers of all clicks came
  // (acknowledged) or, without acknowledgements, until the error report.
  // Returns the answers read and sets *reported.
  int clickOverWebSocket(Client& c, const std::string& session, bool acknowledge, bool* reported) {
    // A browser that takes its answers in clicks again once it has the
    // last one; the other clicks all at once.
    int clicks = acknowledge ? 1 : kClicks;
    for (int i = 0; i < clicks; ++i) c.sendFrame(0x82, sendFrame(session, "T1", "P" + std::to_string(i)));
    int answers = 0;
    *reported = false;
    for (int frames = 0; frames < 4 * kClicks && !*reported && answers < kClicks; ++frames) {
      const Frame f = c.readFrame();
      if (!f.ok) break;
      BinaryResponse response;
      if (!readServerResponse(f, &response)) continue;
      for (const Call& call : response.calls) {
        if (isErrorReport(call, kTooMany)) *reported = response.thread == "T1";
        if (call.method == kGreeting && call.firstText.size() == kAnswerBytes) ++answers;
      }
      if (!acknowledge) continue;
      // The release and the next click in one write, as one round trip.
      std::string out =
          maskedFrame(0x82, Bytes().u8(2).u8(6).text(session).text(response.thread).text(response.id).str());
      if (answers == clicks && clicks < kClicks)
        out += maskedFrame(0x82, sendFrame(session, "T1", "P" + std::to_string(clicks++)));
      c.send(out);
    }
    return answers;
  }

  // The JSON road: each click a request of its own; polled after each when
  // the browser takes its answers. Returns the answers read.
  int clickOverJson(Client& c, const std::string& session, bool poll, bool* reported) {
    int answers = 0;
    *reported = false;
    for (int i = 0; i < kClicks; ++i) {
      const Answer sent = c.post("/request", execute(session, "send", R"({"comp":1,"type":41560,"methodId":21,"params":[{"type":"N","value":1}]})"));
      // Past the bound the session may end, its connection with it, before
      // the last click (how soon depends on how busy the machine is).
      if (!poll && !sent.ok) break;
      EXPECT_TRUE(sent.ok);
      if (!poll) continue;
      const Answer a = c.post("/response", R"({"action":"polling","session":")" + session + R"("})");
      if (a.body.find(std::string(kAnswerBytes, 'x')) != std::string::npos) ++answers;
      *reported = *reported || a.body.find(kTooMany) != std::string::npos;
    }
    return answers;
  }
  static std::string execute(const std::string& session, const std::string& event, const std::string& message) {
    return R"({"action":"execute","event":")" + event + R"(","session":")" + session +
           R"(","thread":"T1","message":)" + message + "}";
  }
};

TEST_P(WaitingAnswers, BeyondTheBoundTheProgramsAreEndedAndNothingStaysHeld) {
  const Road road = GetParam();
  warmThreads();
  const uint16_t port = startBounded(road.webSocket ? "" : "DisableWebSocket=1\nobfuscate_protocol=0\n");
  auto owned = std::make_unique<Client>(port);
  Client& browser = *owned;
  ASSERT_TRUE(browser.connected());
  std::string session;
  if (road.webSocket) {
    ASSERT_TRUE(browser.upgrade("/ws"));
    session = startSession(browser);
    ASSERT_EQ(session.size(), 32u);
    browser.sendFrame(0x82, Bytes().u8(4).text(session).str());
  } else {
    const Answer a = browser.post("/start", R"({"action":"start","sessions":[]})");
    cJSON* d = cJSON_Parse(a.body.c_str());
    const cJSON* s = cJSON_GetObjectItem(d, "session");
    session = cJSON_IsString(s) ? s->valuestring : "";
    cJSON_Delete(d);
    ASSERT_EQ(session.size(), 32u) << a.body;
  }
  const int threadsBefore = threadsBesideEngine();
  const int descriptorsBefore = countEntries("/proc/self/fd");
  const size_t heapBefore = heapInUse();

  if (road.webSocket) {
    browser.sendFrame(0x82, connectFrame(session, "T1"));
  } else {
    ASSERT_TRUE(browser.post("/request", execute(session, "connect", kJsonConnect)).ok);
  }
  bool reported = false;
  const int answers = road.webSocket ? clickOverWebSocket(browser, session, road.takesAnswers, &reported)
                                     : clickOverJson(browser, session, road.takesAnswers, &reported);

  if (road.takesAnswers) {
    // Well-formed traffic: every answer arrives, nothing is refused.
    EXPECT_EQ(answers, kClicks);
    EXPECT_FALSE(reported);
    EXPECT_EQ(boundLogged(session), 0u);
    EXPECT_TRUE(sessionLives(session));
    return;
  }
  // The browser that takes nothing in: the program is told (on its thread,
  // where the browser reads at all) and ended, the host says so once, and the
  // session goes with its last program while the browser stays connected.
  if (road.webSocket) {
    EXPECT_TRUE(reported);
    EXPECT_LT(answers, kClicks);
  }
  EXPECT_TRUE(ModuleJournal::get().waitFor("disconnect T1"));
  EXPECT_TRUE(support::eventually([&] { return !sessionLives(session); }));
  if (!road.webSocket) {
    // Polled at last, the session hands out nothing of what it held.
    Client poller(port);
    const Answer late = poller.post("/response", R"({"action":"polling","session":")" + session + R"("})");
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.body.find(std::string(kAnswerBytes, 'x')), std::string::npos) << late.body.substr(0, 200);
  }
  EXPECT_EQ(boundLogged(session), 1u);
  EXPECT_TRUE(support::eventually([&] {
    return threadsBesideEngine() <= threadsBefore && countEntries("/proc/self/fd") <= descriptorsBefore;
  })) << threadsBesideEngine() << " threads (" << threadsBefore << " before), "
      << countEntries("/proc/self/fd") << " descriptors (" << descriptorsBefore << " before): " << threadNames();
  // What the answers held is given back: far less than they came to stays.
  if (kPlainAllocator) {
    const size_t heapAfter = heapInUse();
    EXPECT_LT(heapAfter, heapBefore + kClicks * kAnswerBytes / 4) << heapBefore << " -> " << heapAfter;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, WaitingAnswers,
                         ::testing::Values(Road{"WebSocketNeverAcknowledged", true, false},
                                           Road{"JsonNeverPolled", false, false},
                                           Road{"WebSocketAcknowledged", true, true},
                                           Road{"JsonPolled", false, true}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace gateway
