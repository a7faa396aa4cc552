// How a program's thread waits against the stand-in: it turns only when its
// browser queued something, answered what the server asked, a stop came or
// its server hung up; it never turns on a clock. A blocked thread ends at
// once when it is stopped, and many programs ended together share their
// second of grace and leave no thread or socket behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser_double.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "remote/messages.h"
#include "standin.h"
#include "support/terminal_rig.h"

using terminal_test::Batch;
using terminal_test::BrowserDouble;
using terminal_test::Eventually;
using terminal_test::OpenDescriptors;
using terminal_test::Threads;

namespace {

using namespace std::chrono_literals;

// Idle stretches over which a polling thread would have turned many times,
// long beside the scheduling delays of a loaded machine (a thread still on
// its way to its wait must not pass for settled); nothing here bounds how
// long anything takes.
constexpr auto kQuiet = 300ms;

// One program of the stand-in's built-in session: the start shows a dialog,
// each click of its button asks a message box.
struct WaitingProgram : terminal_test::Link {
  WaitingProgram(int port, const std::string& id) : Link("demo", port, id) {}
  size_t batches() {
    return browser->read<size_t>([&] { return browser->batches.size(); });
  }
  // Started and idle: the dialog has arrived and the start is answered.
  void start() {
    send(new ORH_MESSAGE_MS_APPSTARTED(1), "p-start");
    ASSERT_TRUE(browser->waitFor([&] { return !browser->batches.empty(); }));
  }
  // Clicked: the thread waits for the browser's answer to the box.
  void clickAndGetTheBox() {
    const size_t before = batches();
    send(new ORH_MESSAGE_MS_CLICK(3), "p-click");
    ASSERT_TRUE(browser->waitFor([&] {
      return browser->batches.size() > before && !browser->batches.back().messages.empty() &&
             browser->batches.back().messages.back().code == 0x809C;
    }));
  }
  void answerTheBox() {
    TReceiveMessage* box = nullptr;
    ASSERT_TRUE(Eventually([&] { return (box = browser->popMessageStack(1, 0x809C)) != nullptr; }));
    static_cast<MESSAGE_MS_MESSAGEBOX*>(box)->nreturn = 6;
    respond(box);
  }
  // Runs f on the thread while the hook still lists it; false once it is gone.
  template <typename F>
  bool withThread(F f) {
    TerminalMessageHook* h = browser->hook();
    if (h == nullptr) return false;
    TerminalHookLock g(h);
    TerminalThread* t = h->getThread();
    if (t == nullptr) return false;
    f(t);
    return true;
  }
  uint64_t waits() {
    uint64_t n = 0;
    withThread([&](TerminalThread* t) { n = t->waitCount(); });
    return n;
  }
  // The count once the thread has blocked in a wait and stays there while
  // nothing happens (a thread that never does is caught by the checks that
  // follow, not left to hang the run).
  uint64_t settled() {
    uint64_t n = waits();
    for (int round = 0; round < 40; ++round) {
      std::this_thread::sleep_for(kQuiet);
      const uint64_t m = waits();
      if (m == n) return n;
      n = m;
    }
    return n;
  }
  std::vector<std::string> errors() {
    return browser->read<std::vector<std::string>>([&] { return browser->errors; });
  }
};

// The thread count once the threads of what ran before have left: a
// thread's end signal comes from its last steps, before the system thread
// has gone.
int SettledThreads() {
  int n = Threads();
  for (int round = 0; round < 100; ++round) {
    std::this_thread::sleep_for(kQuiet / 5);
    const int m = Threads();
    if (m == n) return n;
    n = m;
  }
  return n;
}

// The process's descriptors by kind: "socket", "anon_inode:[eventfd]", ...
std::map<std::string, int> DescriptorKinds() {
  std::map<std::string, int> kinds;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return kinds;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    char target[256];
    const ssize_t n = readlinkat(own, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string kind(target, static_cast<size_t>(n));
    if (kind.compare(0, 7, "socket:") == 0) kind = "socket";
    ++kinds[kind];
  }
  closedir(d);
  return kinds;
}

}  // namespace

TEST(ProgramWaits, AThreadTurnsOnlyWhenItsBrowserOrItsServerHasSomethingForIt) {
  appserver::StandIn server;
  server.setScript(appserver::DialogScript());
  ASSERT_GT(server.start(), 0);
  WaitingProgram p(server.port(), "t1");
  p.start();

  // Idle: no turn while nothing happens.
  const uint64_t idle = p.settled();
  ASSERT_GT(idle, 0u);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(p.waits(), idle) << "an idle program turned without a reason";

  // The browser's click is sent by the wake-up it queued: the thread turned
  // once for it and waits for the box's answer in its next wait.
  p.clickAndGetTheBox();
  const uint64_t boxed = p.settled();
  EXPECT_LE(boxed - idle, 2u) << "turns between the click and the box";
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(p.waits(), boxed) << "a program waiting for its browser turned without a reason";

  // The answer ends that wait at once; the click's answer completes.
  p.answerTheBox();
  ASSERT_TRUE(p.browser->waitFor([&] { return p.browser->batches.back().promise == "p-click"; }));
  const uint64_t answered = p.settled();
  EXPECT_LE(answered - boxed, 3u) << "turns between the answer and the end of the click";
  auto received = server.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().msg.code, 0xC16E);
  EXPECT_EQ(received.back().msg.fields, (appserver::Bytes{6, 0, 0, 0}));

  // The server's hang-up wakes the idle thread: the browser hears of it.
  server.stop();
  ASSERT_TRUE(p.end->wait(60s));
  EXPECT_EQ(p.end->finalStatus(), TerminalThread::Failed);
  EXPECT_EQ(p.errors(), std::vector<std::string>{"conn:8"});
}

TEST(ProgramWaits, ABlockedThreadEndsAtOnceWhenItIsStopped) {
  enum class Stop { StopFlag, Kill, Disconnect };
  struct Case {
    const char* name;
    bool waitingForTheBox;
    Stop stop;
  };
  const Case cases[] = {
      {"idle, stop flag", false, Stop::StopFlag},
      {"idle, killed (a disconnect's stop, the module's stop)", false, Stop::Kill},
      {"idle, disconnected", false, Stop::Disconnect},
      {"waiting for the box, killed", true, Stop::Kill},
      {"waiting for the box, disconnected", true, Stop::Disconnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptors = OpenDescriptors();
    const int threads = SettledThreads();
    {
      appserver::StandIn server;
      server.setScript(appserver::DialogScript());
      ASSERT_GT(server.start(), 0);
      WaitingProgram p(server.port(), "t1");
      p.start();
      if (c.waitingForTheBox) p.clickAndGetTheBox();
      p.settled();
      switch (c.stop) {
        case Stop::StopFlag:
          ASSERT_TRUE(p.withThread([](TerminalThread* t) { t->DoAppKill(); }));
          break;
        case Stop::Kill:
          ASSERT_TRUE(p.withThread([](TerminalThread* t) { t->DoKill(); }));
          break;
        case Stop::Disconnect:
          p.browser->disconnect();
          EXPECT_TRUE(p.end->ended()) << "the disconnect returns once the thread has ended";
          break;
      }
      // The bound only keeps a thread that never wakes from hanging the run.
      ASSERT_TRUE(p.end->wait(60s));
      if (!c.waitingForTheBox || c.stop == Stop::Disconnect) {
        EXPECT_EQ(p.end->finalStatus(), TerminalThread::Stopped);
      }
      EXPECT_TRUE(p.errors().empty()) << "a stop is not reported as a failure: " << p.errors().front();
      EXPECT_TRUE(server.waitFinished(1));
      if (c.waitingForTheBox && c.stop == Stop::Disconnect) {
        // The disconnect answered the box before the end.
        auto received = server.received();
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().msg.code, 0xC16E);
      }
    }
    EXPECT_TRUE(Eventually([&] { return Threads() == threads; })) << Threads() << " threads, were " << threads;
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

// The wake-up costs a program no descriptor of its own: while idle or
// waiting for its browser it holds its server socket and nothing else (the
// stand-in's end of each link is in this process too), and its wake-ups
// still reach it.
TEST(ProgramWaits, AWaitingProgramHoldsOnlyItsServerSocket) {
  constexpr int kPrograms = 3;
  appserver::StandIn server;
  server.setScript(appserver::DialogScript());
  ASSERT_GT(server.start(), 0);
  const std::map<std::string, int> before = DescriptorKinds();
  std::vector<std::unique_ptr<WaitingProgram>> programs;
  for (int i = 0; i < kPrograms; ++i) {
    programs.push_back(std::make_unique<WaitingProgram>(server.port(), "t" + std::to_string(i)));
    programs.back()->start();
  }
  programs[0]->clickAndGetTheBox();
  for (auto& p : programs) p->settled();
  std::map<std::string, int> expected = before;
  expected["socket"] += 2 * kPrograms;
  EXPECT_EQ(DescriptorKinds(), expected);
  // Woken by the answer and by a click: both go through.
  programs[0]->answerTheBox();
  ASSERT_TRUE(programs[0]->browser->waitFor([&] { return programs[0]->browser->batches.back().promise == "p-click"; }));
  programs[1]->clickAndGetTheBox();
  programs[1]->answerTheBox();
  ASSERT_TRUE(programs[1]->browser->waitFor([&] { return programs[1]->browser->batches.back().promise == "p-click"; }));
}

// What ends a session or the module: every wait is answered first, then each
// program is stopped once its second has passed. The seconds run together:
// every program's answer reaches the server before the first connection
// closes, and nothing of them is left.
TEST(ProgramWaits, ProgramsEndedTogetherShareTheirSecondAndLeaveNothingBehind) {
  constexpr int kPrograms = 6;
  const int descriptors = OpenDescriptors();
  const int threads = SettledThreads();
  {
    // Before the server: its sessions may still report while it stops.
    std::atomic<int> repliesBeforeAClose{0};
    appserver::StandIn server;
    server.setScript(appserver::DialogScript());
    ASSERT_GT(server.start(), 0);
    std::vector<std::unique_ptr<WaitingProgram>> programs;
    for (int i = 0; i < kPrograms; ++i) {
      programs.push_back(std::make_unique<WaitingProgram>(server.port(), "t" + std::to_string(i)));
      programs.back()->start();
    }
    // Half of them wait on a box, half are idle.
    for (int i = 0; i < kPrograms; i += 2) programs[i]->clickAndGetTheBox();
    server.setReplyListener([&](const appserver::Received&) {
      if (server.finishedSessions() == 0) repliesBeforeAClose.fetch_add(1);
    });

    for (auto& p : programs) EXPECT_TRUE(p->browser->releaseWaits());
    for (auto& p : programs) p->browser->disconnect();

    for (auto& p : programs) {
      EXPECT_TRUE(p->end->ended());
      EXPECT_EQ(p->end->finalStatus(), TerminalThread::Stopped);
      EXPECT_TRUE(p->errors().empty());
      EXPECT_FALSE(p->browser->releaseWaits()) << "nothing left to stop";
    }
    EXPECT_EQ(repliesBeforeAClose.load(), kPrograms / 2) << "every released answer went out before any close";
    EXPECT_TRUE(server.waitFinished(kPrograms));
  }
  EXPECT_TRUE(Eventually([&] { return Threads() == threads; })) << Threads() << " threads, were " << threads;
  EXPECT_EQ(OpenDescriptors(), descriptors);
}
