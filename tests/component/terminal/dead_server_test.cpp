// Running programs whose application server goes away or goes quiet: every
// browser hears of it at once, idle or waiting on a message box, and a
// server that says nothing is given up after the (here shortened) waits.
// Nothing of the terminals stays behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser_double.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "lib_comm/msgmanager.h"
#include "remote/climanager.h"
#include "remote/messages.h"
#include "standin.h"
#include "support/short_waits.h"
#include "support/terminal_rig.h"

using terminal_test::BrowserDouble;
using terminal_test::Eventually;
using terminal_test::OpenDescriptors;
using terminal_test::Threads;

namespace {

using namespace std::chrono_literals;

struct Program : terminal_test::Link {
  Program(int port, const std::string& id) : Link("demo", port, id) {}
  std::vector<std::string> errors() {
    return browser->read<std::vector<std::string>>([&] { return browser->errors; });
  }
};

}  // namespace

TEST(DeadServer, EveryRunningProgramHearsAtOnceThatTheServerIsGone) {
  // Half of the programs are idle, half wait on a message box for their
  // browser; the server then closes its connections, or resets them.
  constexpr int kPrograms = 20;
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const int descriptors = OpenDescriptors();
    const int threads = Threads();
    {
      appserver::StandIn server;
      server.setScript(appserver::DialogScript());
      ASSERT_GT(server.start(), 0);
      std::vector<std::unique_ptr<Program>> programs;
      for (int i = 0; i < kPrograms; ++i) {
        programs.push_back(std::make_unique<Program>(server.port(), "t" + std::to_string(i)));
        programs.back()->send(new ORH_MESSAGE_MS_APPSTARTED(1), "p-start");
      }
      for (auto& p : programs)
        ASSERT_TRUE(p->browser->waitFor([&] { return !p->browser->batches.empty(); }));
      for (int i = 0; i < kPrograms; i += 2) programs[i]->send(new ORH_MESSAGE_MS_CLICK(3), "p-click");
      for (int i = 0; i < kPrograms; i += 2) {
        auto& b = programs[i]->browser;
        ASSERT_TRUE(b->waitFor([&] { return b->batches.size() >= 2; }));  // the box
      }

      if (reset) {
        server.abort();
      } else {
        server.stop();
      }
      for (auto& p : programs) {
        ASSERT_TRUE(p->browser->waitFor([&] { return !p->browser->errors.empty(); }));
        EXPECT_EQ(p->errors(), std::vector<std::string>{"conn:8"});
        ASSERT_TRUE(p->end->wait(60s));
        EXPECT_EQ(p->end->finalStatus(), TerminalThread::Failed);
      }
      // Their later clicks are dropped, not queued.
      programs[1]->send(new ORH_MESSAGE_MS_CLICK(3), "p-late");
    }
    EXPECT_TRUE(Eventually([&] { return Threads() == threads; })) << Threads() << " threads, were " << threads;
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

TEST(DeadServer, AServerThatSaysNothingIsGivenUpAfterTheWait) {
  // Only the wait the server's silence runs into is short: the other one is
  // far longer than a loaded machine takes to answer, so that a slow answer
  // is never taken for the silence.
  struct Case {
    const char* what;
    appserver::StandIn::Silence silence;
    std::chrono::milliseconds login, data;
    std::string error;
  } cases[] = {
      {"silent at the login", appserver::StandIn::Silence::Login, 300ms, 60s, "conn:10"},
      {"silent after the login", appserver::StandIn::Silence::AfterLogin, 60s, 300ms, "conn:8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShortWaits waits(c.login, c.data);
    const int descriptors = OpenDescriptors();
    const int threads = Threads();
    {
      appserver::StandIn server;
      server.setSilence(c.silence);
      ASSERT_GT(server.start(), 0);
      Program p(server.port(), "t1");
      // The send waits for the login to end.
      if (c.silence == appserver::StandIn::Silence::AfterLogin) p.send(new ORH_MESSAGE_MS_APPSTARTED(1), "p-start");
      ASSERT_TRUE(p.end->wait(60s));
      EXPECT_EQ(p.end->finalStatus(), TerminalThread::Failed);
      EXPECT_EQ(p.errors(), std::vector<std::string>{c.error});
      EXPECT_TRUE(server.waitFinished(1));
    }
    EXPECT_TRUE(Eventually([&] { return Threads() == threads; })) << Threads() << " threads, were " << threads;
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}
