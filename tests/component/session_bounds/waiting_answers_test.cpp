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

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "../gateway/running_module.h"
#include "core/json_session.h"
#include "core/json_session_manager.h"
#include "support/eventually.h"
#include "support/log_lines.h"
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

// A program that answers each send with answerBytes of text.
class BulkyTerminal : public Tessaro_Terminal {
 public:
  BulkyTerminal(Orvelle_Session* s, const std::string& id) : Tessaro_Terminal(s, id, NoThread{}) {
    charset_ = "ISO-8859-1";
  }
  static Tessaro_Terminal* make(Orvelle_Session* s, ContextMessageExecConnect*, const std::string& id) {
    return new BulkyTerminal(s, id);
  }
  void send(ContextMessageExecSend* c) override {
    c->message.reset();
    ORH_MESSAGE_MS_METHODCALL answer(kNoteComp);
    answer.methodId = kGreeting;
    addText(answer.params, std::string(answerBytes, 'x'));
    session_->sendResponse(&answer, id_);
  }
  void disconnect() override { ModuleJournal::get().add("disconnect " + id_); }
  static inline std::atomic<size_t> answerBytes{kAnswerBytes};
};

// This process's threads but the engine's and the worker pool's, whose pools
// keep a thread they grew under a load for minutes after it; and the names of
// all, for a failure's message.
std::string threadName(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}
int threadsBesideEngine() {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
    if (const std::string name = threadName(t.path()); name != "tsk-engine" && name != "tsk-worker") ++n;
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

class BulkyModule : public RunningModule {
 protected:
  void SetUp() override {
    RunningModule::SetUp();
    BulkyTerminal::answerBytes = kAnswerBytes;
    Orvelle_Session::setTerminalFactory(&BulkyTerminal::make);
  }
  uint16_t startBounded(const std::string& settings, int bound = kBound) {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\ngarbage_timeout=1\n"
                       << "MaxQueuedBytesPerSession=" << bound << "\n" << settings;
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(5050, ini.string().c_str(), &quietPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    return port;
  }
  // Lines of the module log (beside the executable) on the bound of that session.
  static size_t boundLogged(const std::string& session) {
    return support::linesWith(support::readLog(moduleLog()), "Session " + session + ":", "(MaxQueuedBytesPerSession)");
  }
  // Whether the module still has the session of that uuid.
  static bool sessionLives(const std::string& uuid) { return queuedOf(uuid) >= 0; }
  static bool journalHas(const std::string& event) {
    for (const std::string& e : ModuleJournal::get().events())
      if (e == event) return true;
    return false;
  }
  static std::filesystem::path moduleLog() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessaro.log";
  }
  // What the session of that uuid holds for its browser; queued is -1 when
  // it is gone.
  struct Held {
    int queued = -1;            // responses in its queue
    bool pollWaits = false;     // a poll waits for an answer
    uint64_t pollingContext = 0;  // the connection that polled last
    bool handedWaits = false;   // an answer handed to a connection is not yet written
    bool answerTaken = false;   // a queued answer was written and waits to be released
  };
  static Held heldBy(const std::string& uuid) {
    Held held;
    auto* manager = dynamic_cast<Tessaro::JSON_Session_Manager*>(app->sessionManager);
    if (manager == nullptr) return held;
    const std::string name = manager->getSessionId(uuid);
    Tessaro::JSON_Session* s = name.empty() ? nullptr : manager->holdSession(name);
    if (s == nullptr) return held;
    held.queued = static_cast<int>(s->queued());
    held.pollWaits = s->isWaiting();
    held.pollingContext = s->getPollingContextId();
    held.handedWaits = s->handedWaits();
    held.answerTaken = s->inFlight() != nullptr;
    Tessaro::JSON_Session_Manager::releaseHold(s);
    return held;
  }
  // The responses the session of that uuid has queued; -1 when it is gone.
  static int queuedOf(const std::string& uuid) { return heldBy(uuid).queued; }
  // Keeps the session of that uuid from being closed until let go: its
  // programs end and what it held goes all the same.
  class Pin {
   public:
    explicit Pin(const std::string& uuid) {
      auto* manager = dynamic_cast<Tessaro::JSON_Session_Manager*>(app->sessionManager);
      const std::string name = manager != nullptr ? manager->getSessionId(uuid) : std::string();
      session_ = name.empty() ? nullptr : manager->holdSession(name);
    }
    ~Pin() { letGo(); }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    bool holds() const { return session_ != nullptr; }
    void letGo() {
      Tessaro::JSON_Session_Manager::releaseHold(session_);
      session_ = nullptr;
    }

   private:
    Tessaro::JSON_Session* session_ = nullptr;
  };
  static std::string jsonStartOn(Client& c) {
    const Answer a = c.post("/start", R"({"action":"start","sessions":[]})");
    cJSON* d = cJSON_Parse(a.body.c_str());
    const cJSON* s = cJSON_GetObjectItem(d, "session");
    std::string session = cJSON_IsString(s) ? s->valuestring : "";
    cJSON_Delete(d);
    return session;
  }
  static std::string execute(const std::string& session, const std::string& event, const std::string& message,
                             const std::string& thread = "T1") {
    return R"({"action":"execute","event":")" + event + R"(","session":")" + session + R"(","thread":")" +
           thread + R"(","message":)" + message + "}";
  }
  static std::string click(const std::string& session) {
    return execute(session, "send", R"({"comp":1,"type":41560,"methodId":21,"params":[{"type":"N","value":1}]})");
  }
};

class WaitingAnswers : public BulkyModule, public ::testing::WithParamInterface<Road> {
 protected:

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
      const Answer sent = c.post("/request", click(session));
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
    session = jsonStartOn(browser);
    ASSERT_EQ(session.size(), 32u);
  }
  // The JSON session is polled once more after its programs ended: it stays
  // until then, however late that poll comes.
  std::unique_ptr<Pin> pin;
  if (!road.webSocket && !road.takesAnswers) {
    pin = std::make_unique<Pin>(session);
    ASSERT_TRUE(pin->holds());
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
  if (!road.webSocket) {
    // Polled at last, the session hands out nothing of what it held: its
    // first answer is why the program ended.
    Client poller(port);
    const Answer late = poller.post("/response", R"({"action":"polling","session":")" + session + R"("})");
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.body.find(std::string(kAnswerBytes, 'x')), std::string::npos) << late.body.substr(0, 200);
    EXPECT_NE(late.body.find(kTooMany), std::string::npos) << late.body.substr(0, 200);
    pin->letGo();
  }
  EXPECT_TRUE(support::eventually([&] { return !sessionLives(session); }));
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

namespace gateway {
namespace {

// A JSON browser that polls on fresh connections and reads none of them: the
// answer handed to a connection counts for its session until the connection
// has written it, and a poll meanwhile waits for it, so the session's bound
// holds (answers never pile up unseen in connections). A poll that waited is
// answered once the connection before it is read.
TEST_F(BulkyModule, AnAnswerAConnectionHasNotWrittenCountsAndTheNextPollWaitsForIt) {
  // Far more than loopback socket buffers take, so no unread connection
  // writes an answer whole.
  constexpr size_t kBig = 6u << 20;
  constexpr int kSessionBound = 15 << 20;  // two answers and a half
  BulkyTerminal::answerBytes = kBig;
  const uint16_t port = startBounded("DisableWebSocket=1\nobfuscate_protocol=0\n", kSessionBound);
  Client browser(port);
  const std::string session = jsonStartOn(browser);
  ASSERT_EQ(session.size(), 32u);
  ASSERT_TRUE(browser.post("/request", execute(session, "connect", kJsonConnect)).ok);
  const std::string poll = R"({"action":"polling","session":")" + session + R"("})";
  const std::string request = "POST /response HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain;charset=UTF-8\r\n"
                              "Content-Length: " + std::to_string(poll.size()) + "\r\n\r\n" + poll;
  // A click, then a poll on a fresh connection that reads at most the head
  // of its answer.
  std::vector<std::unique_ptr<support::LoopbackSocket>> polls;
  const auto freshPoll = [&] {
    // Two minutes: under a sanitizer on a loaded machine a 6 MiB answer has
    // taken more than one to build.
    polls.push_back(std::make_unique<support::LoopbackSocket>(port, 120000, 4096));
    EXPECT_TRUE(polls.back()->send(request));
  };
  auto clickAndPoll = [&] {
    EXPECT_TRUE(browser.post("/request", click(session)).ok);
    freshPoll();
  };
  const auto contentLength = [](const std::string& head) {
    const char* const key = "Content-Length: ";
    const size_t at = head.find(key);
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + std::strlen(key), nullptr, 10);
  };
  std::string head;
  clickAndPoll();
  ASSERT_TRUE(polls[0]->readHead(&head));
  EXPECT_GT(contentLength(head), kBig);
  const Held first = heldBy(session);
  // The next click takes the first answer as read; its connection still
  // holds it unwritten, so it counts yet. The second answer is queued.
  EXPECT_TRUE(browser.post("/request", click(session)).ok);
  ASSERT_TRUE(support::eventually([&] {
    const Held h = heldBy(session);
    return h.queued == 1 && !h.answerTaken;
  }));
  EXPECT_TRUE(heldBy(session).handedWaits);
  // A poll meanwhile waits: registered, it leaves the answer queued.
  freshPoll();
  ASSERT_TRUE(support::eventually([&] { return heldBy(session).pollingContext != first.pollingContext; }));
  const Held second = heldBy(session);
  EXPECT_TRUE(second.pollWaits);
  EXPECT_FALSE(second.answerTaken) << "the second poll took its answer while the first was unwritten";
  EXPECT_EQ(second.queued, 1);
  EXPECT_TRUE(second.handedWaits);
  // It is answered once the first connection has been read.
  EXPECT_GT(polls[0]->readBytes(contentLength(head)).size(), kBig);
  ASSERT_TRUE(polls[1]->readHead(&head));
  EXPECT_GT(contentLength(head), kBig);
  // The second answer left unread, two more clicks pass the bound: the
  // program is ended and the host says so once.
  for (int i = 0; i < 2; ++i) clickAndPoll();
  EXPECT_TRUE(ModuleJournal::get().waitFor("disconnect T1"));
  EXPECT_EQ(boundLogged(session), 1u);
}

// One client's sessions each below "MaxQueuedBytesPerSession" together pass
// "MaxQueuedBytesPerClient": the client's largest session is ended as the
// session bound ends one, the others go on.
TEST_F(BulkyModule, AClientsSessionsTogetherAreBoundedAndItsLargestIsEnded) {
  constexpr int kClientBound = 100 << 10;  // some 22 answers of 4 KiB
  const uint16_t port = startBounded("MaxQueuedBytesPerClient=" + std::to_string(kClientBound) + "\n", 1 << 20);
  struct Page {
    const char* thread;
    int clicks;
    std::unique_ptr<Client> ws;
    std::string session;
  } pages[] = {{"TA", 10, nullptr, ""}, {"TB", 8, nullptr, ""}, {"TC", 12, nullptr, ""}};
  for (Page& p : pages) {
    p.ws = std::make_unique<Client>(port);
    ASSERT_TRUE(p.ws->upgrade("/ws"));
    p.session = startSession(*p.ws);
    ASSERT_EQ(p.session.size(), 32u);
    p.ws->sendFrame(0x82, Bytes().u8(4).text(p.session).str());
    p.ws->sendFrame(0x82, connectFrame(p.session, p.thread));
  }
  // The clicks of each page, none acknowledged, all queued before the next
  // page clicks: the first page holds the most when the third passes the bound.
  for (Page& p : pages) {
    for (int i = 0; i < p.clicks; ++i) p.ws->sendFrame(0x82, sendFrame(p.session, p.thread, "P" + std::to_string(i)));
    if (&p == &pages[2]) break;
    ASSERT_TRUE(support::eventually([&] { return queuedOf(p.session) == p.clicks; })) << queuedOf(p.session);
  }
  EXPECT_TRUE(ModuleJournal::get().waitFor("disconnect TA"));
  // The largest page hears why on its program's thread.
  bool reported = false;
  for (int frames = 0; frames < 64 && !reported; ++frames) {
    const Frame f = pages[0].ws->readFrame();
    if (!f.ok) break;
    BinaryResponse response;
    if (!readServerResponse(f, &response)) continue;
    for (const Call& call : response.calls)
      reported = reported || (response.thread == "TA" && isErrorReport(call, "waiting for the browsers of this client"));
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(support::eventually([&] { return queuedOf(pages[2].session) == pages[2].clicks; }))
      << queuedOf(pages[2].session);
  EXPECT_FALSE(journalHas("disconnect TB"));
  EXPECT_FALSE(journalHas("disconnect TC"));
  EXPECT_TRUE(sessionLives(pages[1].session));
  EXPECT_TRUE(sessionLives(pages[2].session));
  EXPECT_EQ(support::linesWith(support::readLog(moduleLog()), "Session " + pages[0].session + ":",
                               "(MaxQueuedBytesPerClient)"),
            1u);
}

}  // namespace
}  // namespace gateway
