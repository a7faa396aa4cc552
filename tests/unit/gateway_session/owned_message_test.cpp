// A browser's event belongs to its send command until a terminal takes it:
// a send whose terminal a disconnect took away in the meantime, or whose
// command never runs, frees its message (checked by LeakSanitizer where the
// build has it).
#include <atomic>
#include <thread>

#include "fixtures.h"
#include "remote/messages.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace gwtest;

namespace {

// Leaks found so far in the process (0 without a leak checker).
int leaksFound() {
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check();
#else
  return 0;
#endif
}

using OwnedMessages = GatewaySession;

TEST_F(OwnedMessages, ASendWhoseTerminalADisconnectTookFreesItsMessage) {
  connect("t1");
  {
    // Parsed while the terminal was there; run after its disconnect.
    ContextMessageExecSend late;
    late.terminal = "t1";
    late.message = std::make_unique<ORH_MESSAGE_MS_CLICK>(3);
    disconnect("t1");
    session_->onReadBrowser(&late);
  }
  EXPECT_FALSE(journal_.has("send t1#1"));
  // A command dropped before it ran.
  auto dropped = std::make_unique<ContextMessageExecSend>();
  dropped->message = std::make_unique<ORH_MESSAGE_MS_CLICK>(4);
  dropped.reset();
  EXPECT_EQ(leaksFound(), 0);
}

TEST_F(OwnedMessages, EventsRacingDisconnectsOfTheirThreadAreAllFreed) {
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::thread events([&] {
    while (!done.load()) send("t1", std::make_unique<ORH_MESSAGE_MS_CLICK>(3));
  });
  for (int i = 0; i < kRounds; ++i) {
    connect("t1");
    disconnect("t1");
  }
  done = true;
  events.join();
  EXPECT_EQ(leaksFound(), 0);
}

}  // namespace
