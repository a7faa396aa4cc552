// Many programs ending at once never keep another browser waiting: their
// waits are answered at once and their second of grace runs apart from the
// threads that carry the browsers' commands. Real programs against the
// application-server stand-in, each at the message box, end by their
// browsers' disconnect, by their browsers' stop, or by the sweep of silent
// sessions; meanwhile one more browser starts a session. Its answer comes
// before the first program's server connection closes, every box is answered
// before its program's connection closes, and no thread or descriptor is left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/terminal.h"
#include "running_module.h"
#include "standin.h"
#include "support/proc_entries.h"
#include "tsk/lin_thread.h"

namespace program_ends {

using gateway::Bytes;
using gateway::Client;
using gateway::Frame;

enum class End { Disconnect, Stop, Sweep };

struct EndCase {
  const char* name;
  End end;
  int programs;
  const char* settings;
};

int Descriptors() { return countEntries("/proc/self/fd"); }

// Each thread's system call (its number), as /proc/self/task gives it.
template <class F>
void ForEachThreadCall(F visit) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/syscall");
    std::string call;
    std::getline(f, call);
    visit(call.substr(0, call.find(' ')));
  }
  closedir(d);
}

// The process's threads but the framework's: the engine's (waiting in
// epoll_wait, as no program thread does), which the module keeps for its next
// load, and the worker pool's, which grows to its least size as work comes
// and leaves idle threads in its own time.
int ThreadCount() {
  static const bool warm = (warmThreads(), true);
  (void)warm;
  int n = 0;
  ForEachThreadCall([&](const std::string& number) {
    if (number != "232" && number != "281") ++n;
  });
  return n - Tessaro::tsk::thread::threadCount();
}

// What each thread waits in (system call numbers), for a failure's message.
std::string ThreadCalls() {
  std::string calls;
  ForEachThreadCall([&](const std::string& number) { calls += number + ";"; });
  return calls;
}

// Settled: the threads of what ran before have left (a thread's end is told
// from its last steps, before the system thread is gone).
int SettledThreadCount() {
  int n = ThreadCount();
  for (int round = 0; round < 100; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int m = ThreadCount();
    if (m == n) return n;
    n = m;
  }
  return n;
}

// Bounded only so that a broken build does not hang the run.
template <typename F>
bool Within(std::chrono::seconds bound, F f) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One browser with its program of the stand-in's dialog.
class Browser {
 public:
  Browser(uint16_t port, int serverPort, int number)
      : client_(std::make_unique<Client>(port)), serverPort_(serverPort), thread_("t" + std::to_string(number)) {}

  // Upgraded, a session started, the program connected and started: its
  // dialog has arrived.
  bool open() {
    if (!client_->upgrade("/ws")) return false;
    session_ = gateway::startSession(*client_);
    if (session_.empty()) return false;
    // The responses come on this WebSocket.
    client_->sendFrame(0x82, Bytes().u8(4).text(session_).str());
    client_->sendFrame(0x82, Bytes()
                                 .u8(2).u8(1).text(session_).text(thread_)
                                 .text("ISO-8859-1").text("demo").text("env").text("tcp")
                                 .text("127.0.0.1").u32(static_cast<uint32_t>(serverPort_))
                                 .text("user").text("host").u32(0).text("").text("").u8(0)
                                 .u32(768).u32(1024).u32(700).u32(1000).u32(17)
                                 .str());
    // MS_REMOTESTARTED (0x823E): type 1, program "demo", the rest empty.
    client_->sendFrame(0x82, Bytes()
                                 .u8(2).u8(2).text(session_).text(thread_).text("p-start")
                                 .u16(1).u16(0x823E)
                                 .u32(1).u32(0).text("demo").u32(0).u8(0).text("").text("").u32(0).u16(0)
                                 .u32(800).u32(600).u32(0)
                                 .str());
    return readUntil(appserver::kDialogTitle);
  }
  // The button's click (MS_CLICK on the button): the program asks the box.
  void click() {
    client_->sendFrame(0x82, Bytes().u8(2).u8(2).text(session_).text(thread_).text("p-click").u16(3).u16(0x8021).str());
  }
  bool boxShown() { return readUntil(appserver::kBoxText); }

  // The browser's disconnect (then its socket closed) or stop (the module
  // ends the session once the stop's end is written).
  void endBy(End end) {
    const std::string json =
        end == End::Disconnect
            ? "{\"action\":\"execute\",\"event\":\"disconnect\",\"session\":\"" + session_ + "\",\"thread\":\"" +
                  thread_ + "\"}"
            : "{\"action\":\"stop\",\"session\":\"" + session_ + "\"}";
    client_->sendFrame(0x81, json);
    if (end == End::Disconnect) client_.reset();
  }
  void close() { client_.reset(); }

 private:
  // Frames until one carries the text (responses are not acknowledged: the
  // module runs without acknowledgements here).
  bool readUntil(const std::string& text) {
    for (int i = 0; i < 20; ++i) {
      const Frame f = client_->readFrame();
      if (!f.ok) return false;
      if (f.payload.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<Client> client_;
  int serverPort_;
  std::string thread_;
  std::string session_;
};

// ThreadSanitizer makes everything many times slower: half as many programs
// there.
#if defined(__SANITIZE_THREAD__)
constexpr int kScale = 2;
#else
constexpr int kScale = 1;
#endif

// The grace of an ending program, far longer than the second it has in use:
// however slowly a busy machine reads the storm's commands, the further
// browser's answer comes while every program is still in its grace, unless
// the grace is slept out on a thread that carries the commands.
constexpr std::chrono::seconds kGrace{20};

class ProgramEnds : public gateway::RunningModule, public ::testing::WithParamInterface<EndCase> {
 protected:
  void SetUp() override {
    RunningModule::SetUp();
    // Real programs, against the stand-in.
    Orvelle_Session::setTerminalFactory(nullptr);
    Tessaro_Terminal::setDisconnectGraceForTesting(kGrace);
  }
  void TearDown() override {
    RunningModule::TearDown();
    Tessaro_Terminal::setDisconnectGraceForTesting(std::chrono::seconds(1));
  }
};

// Opened side by side (a program takes a while to log in), each clicked once
// open: a silent session's idle time starts with its click, however long the
// others take to open.
bool OpenAndClickAll(std::vector<std::unique_ptr<Browser>>& browsers) {
  constexpr size_t kOpeners = 8;
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> openers;
  for (size_t t = 0; t < kOpeners; ++t) {
    openers.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < browsers.size(); i = next.fetch_add(1))
        if (browsers[i]->open()) {
          browsers[i]->click();
        } else {
          ok = false;
        }
    });
  }
  for (auto& t : openers) t.join();
  return ok;
}

TEST_P(ProgramEnds, NeverStallAnotherBrowserAndLeaveNothingBehind) {
  const EndCase& c = GetParam();
  appserver::StandIn server;
  server.setScript(appserver::DialogScript());
  // The programs wait at their boxes as long as a busy machine takes to open
  // them all.
  server.setIdleLimit(std::chrono::minutes(10));
  ASSERT_GT(server.start(), 0);
  // The pages name the stand-in, which the operator allows; every browser
  // comes from this machine's one address.
  const uint16_t port = start("MessageAck=0\nMaxProgramsPerClient=0\nAllowedServers=127.0.0.1:" +
                              std::to_string(server.port()) + "\n" + c.settings);
  ASSERT_NE(port, 0);
  // The further browser is connected before the storm; its command comes in
  // the middle of it.
  Client other(port);
  ASSERT_TRUE(other.upgrade("/ws"));
  const int threads = SettledThreadCount();
  const int descriptors = Descriptors();

  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < c.programs; ++i) browsers.push_back(std::make_unique<Browser>(port, server.port(), i));
  std::atomic<int> answers{0};
  server.setReplyListener([&](const appserver::Received& r) {
    if (r.msg.code == 0xC16E) answers.fetch_add(1);
  });
  ASSERT_TRUE(OpenAndClickAll(browsers));
  for (size_t i = 0; i < browsers.size(); ++i) ASSERT_TRUE(browsers[i]->boxShown()) << "browser " << i;
  ASSERT_EQ(server.finishedSessions(), 0);

  switch (c.end) {
    case End::Disconnect:
    case End::Stop:
      for (auto& b : browsers) b->endBy(c.end);
      break;
    case End::Sweep:
      // Under way once the first box is answered: the sweep closes the
      // sessions first, which answers their programs' waits.
      ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return answers.load() > 0; }));
      break;
  }
  // The further browser's command, answered while the programs still have
  // their second.
  other.sendFrame(0x82, Bytes().u8(1).i32(0).str());
  const Frame answer = other.readFrame();
  const std::string made = gateway::sessionOf(answer);
  const int closedByThen = server.finishedSessions();
  EXPECT_FALSE(made.empty()) << "the further browser's start was answered: " << answer.ok << " "
                             << static_cast<int>(answer.opcode) << " " << answer.payload;
  EXPECT_EQ(closedByThen, 0) << "the further browser waited for the programs' ends";

  ASSERT_TRUE(server.waitFinished(c.programs, static_cast<int>(kGrace.count()) + 60));
  // Each program's answer is read from its own connection, so it came before
  // that one closed. (When every answer comes before the first close depends
  // on how busy the machine is; the sweep also takes sessions by their idle
  // seconds, a pass a second.)
  EXPECT_EQ(answers.load(), c.programs) << "every program's box was answered before its connection closed";
  for (auto& b : browsers) b->close();
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return ThreadCount() <= threads; }))
      << ThreadCount() << " threads, were " << threads << ": " << ThreadCalls();
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return Descriptors() == descriptors; }))
      << Descriptors() << " descriptors, were " << descriptors;
}


INSTANTIATE_TEST_SUITE_P(
    Storms, ProgramEnds,
    ::testing::Values(EndCase{"disconnect", End::Disconnect, 200 / kScale, ""},
                      EndCase{"stop", End::Stop, 200 / kScale, ""},
                      // Silent for more than ten seconds: closed by the next pass
                      // (far longer than a busy machine takes to show the box).
                      EndCase{"sweep", End::Sweep, 50 / kScale, "session_timeout=10\ngarbage_timeout=1\n"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace program_ends
