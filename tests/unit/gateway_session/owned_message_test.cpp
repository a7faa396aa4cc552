// A browser's event belongs to its send command until a terminal takes it:
// a send whose terminal a disconnect took away in the meantime, or whose
// command never runs, frees its message: the messages made here count
// themselves, in every build (and LeakSanitizer checks the rest where the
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

// A click that counts the clicks made and the clicks deleted: what is made
// and never deleted is held by nobody.
class CountedClick : public ORH_MESSAGE_MS_CLICK {
 public:
  explicit CountedClick(uint16_t comp) : ORH_MESSAGE_MS_CLICK(comp) { made.fetch_add(1); }
  ~CountedClick() override { deleted.fetch_add(1); }
  CountedClick(const CountedClick&) = delete;
  CountedClick& operator=(const CountedClick&) = delete;
  static int alive() { return made.load() - deleted.load(); }
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> deleted{0};
};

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
  const int aliveBefore = CountedClick::alive();
  connect("t1");
  {
    // Parsed while the terminal was there; run after its disconnect.
    ContextMessageExecSend late;
    late.terminal = "t1";
    late.message = std::make_unique<CountedClick>(3);
    disconnect("t1");
    session_->onReadBrowser(&late);
  }
  EXPECT_FALSE(journal_.has("send t1#1"));
  EXPECT_EQ(CountedClick::alive(), aliveBefore) << "the late send's message was not deleted";
  // A command dropped before it ran.
  auto dropped = std::make_unique<ContextMessageExecSend>();
  dropped->message = std::make_unique<CountedClick>(4);
  dropped.reset();
  EXPECT_EQ(CountedClick::alive(), aliveBefore) << "the dropped command's message was not deleted";
  EXPECT_EQ(leaksFound(), 0);
}

TEST_F(OwnedMessages, EventsRacingDisconnectsOfTheirThreadAreAllFreed) {
  constexpr int kRounds = 300;
  const int madeBefore = CountedClick::made.load();
  const int aliveBefore = CountedClick::alive();
  std::atomic<bool> done{false};
  std::thread events([&] {
    while (!done.load()) send("t1", std::make_unique<CountedClick>(3));
  });
  // As many rounds as it takes for the events to have raced them a while.
  for (int i = 0; i < kRounds || CountedClick::made.load() - madeBefore < kRounds; ++i) {
    connect("t1");
    disconnect("t1");
  }
  done = true;
  events.join();
  // A terminal keeps what it sent until it goes; the session's end takes
  // the terminals it still has.
  session_.reset();
  EXPECT_EQ(CountedClick::alive(), aliveBefore) << CountedClick::made.load() - madeBefore << " clicks made";
  EXPECT_EQ(leaksFound(), 0);
}

}  // namespace
