// The terminal thread without a server: what a browser message meets in
// each status, the release of an answered message, the stop, and a thread
// that cannot be started.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "browser_double.h"
#include "unconnected_hook.h"
#include "lib/terminal_connection.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "lib_base/services.h"
#include "lib_comm/connerror.h"
#include "remote/messages.h"

using terminal_test::BrowserDouble;

namespace {

using ThreadRig = terminal_test::HookRig<>;

// A thread whose system thread cannot be started.
class Unstartable : public TerminalThread {
 public:
  Unstartable() : TerminalThread(nullptr) {}

 protected:
  bool resumeThread() override { return false; }
};

std::string* g_printed = nullptr;

}  // namespace

TEST(TerminalThreadSend, WhatABrowserMessageMeetsInEachStatus) {
  struct Case {
    const char* name;
    TerminalThread::ThreadStatus status;
    bool stop;
    bool throws;  // tConnnErrorException code 10
    bool queued;  // the thread's from then on
  };
  const Case cases[] = {
      {"created", TerminalThread::Created, false, true, false},
      {"failed", TerminalThread::Failed, false, true, false},
      {"stopped", TerminalThread::Stopped, false, false, false},
      {"quit by the server", TerminalThread::QuitByServer, false, false, false},
      {"stop flag while starting", TerminalThread::Starting, true, false, false},
      // Kept for the login's end, without a wait; the thread frees it when it
      // goes without one.
      {"starting", TerminalThread::Starting, false, false, true},
      {"connected without an open connection", TerminalThread::Connected, false, false, false},
  };
  for (const Case& c : cases) {
    ThreadRig r;
    r.thread->setStatus(c.status);
    if (c.stop) r.thread->DoAppKill();
    auto click = std::make_unique<ORH_MESSAGE_MS_CLICK>(3);
    try {
      EXPECT_EQ(r.thread->send(click.get(), 0), c.queued) << c.name;
      if (c.queued) click.release();
      EXPECT_FALSE(c.throws) << c.name;
    } catch (tConnnErrorException* e) {
      EXPECT_TRUE(c.throws) << c.name;
      EXPECT_EQ(e->code, 10) << c.name;
      EXPECT_STREQ(e->file, "lib/terminal_thread") << c.name;
      EXPECT_EQ(e->line, 578u) << c.name;
      delete e;
    }
  }
}

TEST(TerminalThreadSend, TheHookHandsBackAMessageItCouldNotQueue) {
  ThreadRig r;
  r.thread->setStatus(TerminalThread::Stopped);
  ORH_MESSAGE_MS_CLICK click(3);
  EXPECT_EQ(r.hook.send(&click), 0);
  // Without a thread nothing is queued either.
  r.hook.disconnect();
  EXPECT_EQ(r.hook.getThread(), nullptr);
  EXPECT_EQ(r.hook.send(&click), 0);
}

TEST(TerminalThread, RespondReleasesTheModalLevelAndTheInFlightBit) {
  ThreadRig r;
  ORH_MESSAGE_MS_MESSAGEBOX box(1);
  TModalLevel level{1};
  box.modalLevel = &level;
  r.thread->respond(&box);
  EXPECT_EQ(level.load(), 0);
  EXPECT_FALSE(box.hasFlags(TMessage::pending));

  // Not modal: only the in-flight bit, whatever level it points at.
  ORH_MESSAGE_MS_GETFILESIZE size(1);
  TModalLevel other{1};
  size.modalLevel = &other;
  r.thread->respond(&size);
  EXPECT_EQ(other.load(), 1);
  EXPECT_FALSE(size.hasFlags(TMessage::pending));
}

TEST(TerminalThread, KillStopsAndLeavesStatusFour) {
  ThreadRig r;
  EXPECT_FALSE(r.thread->openConnection());
  EXPECT_FALSE(r.thread->canNotContinue());
  r.thread->DoKill();
  EXPECT_EQ(r.thread->getStatus(), TerminalThread::Stopped);
  EXPECT_TRUE(r.thread->stopRequested());
  EXPECT_TRUE(r.thread->connection()->doQuit());
  EXPECT_TRUE(r.thread->canNotContinue());
  EXPECT_FALSE(r.thread->processMessage(false));
}

TEST(TerminalThread, TheConnectionsQuitEndsTheLoop) {
  ThreadRig r;
  EXPECT_FALSE(r.thread->openConnection());
  r.thread->connection()->setDoQuit(true);
  EXPECT_TRUE(r.thread->canNotContinue());
  EXPECT_FALSE(r.thread->stopRequested());
}

TEST(TerminalThread, AThreadThatCannotStartEndsAtOnceWithStatusSix) {
  std::string printed;
  g_printed = &printed;
  msprintf_set_sink([](const char* text) { *g_printed += text; });
  auto* t = new Unstartable();
  auto end = t->endSignal();
  EXPECT_FALSE(t->startProgram("127.0.0.1", 5025));
  msprintf_set_sink(nullptr);
  EXPECT_EQ(printed, "TerminalThread: Error on connecting\n");
  EXPECT_EQ(t->getStatus(), TerminalThread::Failed);
  EXPECT_TRUE(t->stopRequested());
  EXPECT_FALSE(t->started());
  EXPECT_TRUE(end->ended());
  EXPECT_EQ(end->finalStatus(), TerminalThread::Failed);
  // Nobody waits on its start: a browser message returns at once.
  ORH_MESSAGE_MS_CLICK click(3);
  EXPECT_FALSE(t->send(&click, 0));
  delete t;
}

TEST(TerminalThread, AHookWhoseThreadNeverRanLetsGoOfItOnDisconnect) {
  ThreadRig r;
  auto end = r.hook.threadEnd();
  EXPECT_FALSE(end->ended());
  r.hook.disconnect();
  EXPECT_TRUE(end->ended()) << "the thread object is gone";
  EXPECT_TRUE(r.hook.isReleased()) << "its share of the hook with it";
  r.hook.disconnect();  // nothing left to stop
}
