// A terminal against the application-server stand-in over loopback, for the
// tests that drive one: polling for a condition, counting what the process
// holds, and one program's connection with its browser double. The test
// target adds tests/unit/terminal to its include path for the double.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "browser_double.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "standin.h"
#include "support/proc_entries.h"

namespace terminal_test {

// Polls until the condition holds or the bound has passed.
template <typename F>
bool Eventually(F ready, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline int OpenDescriptors() { return countEntries("/proc/self/fd"); }

inline int Threads() {
  static const bool warm = (warmThreads(), true);
  (void)warm;
  return countEntries("/proc/self/task");
}

// One program's terminal: its connect command, the browser double holding
// the hook, and the end that outlives the thread.
struct Link {
  Link() = default;
  Link(const std::string& program, int port, const std::string& terminal = "") { open(program, port, terminal); }

  void open(const std::string& program, int port, const std::string& terminal = "") {
    FillConnect(connect, program, "127.0.0.1", port);
    if (!terminal.empty()) connect.terminal = terminal;
    browser = std::make_unique<BrowserDouble>(connect, true);
    end = browser->hook()->threadEnd();
  }
  void send(TSendMessage* m, const std::string& promise) {
    ContextMessageExecSend cmd;
    cmd.message.reset(m);
    cmd.promise = promise;
    browser->send(&cmd);
  }
  void respond(TReceiveMessage* m) {
    ContextMessageExecRespond cmd;
    cmd.pending = m;
    browser->respond(&cmd);
  }

  ContextMessageExecConnect connect;
  std::unique_ptr<BrowserDouble> browser;
  std::shared_ptr<TerminalThreadEnd> end;
};

// A stand-in of its own, listed as a base before the Link so that it outlives
// the terminal that talks to it.
struct OwnStandIn {
  appserver::StandIn server;
};

}  // namespace terminal_test
