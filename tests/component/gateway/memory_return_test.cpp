// What a burst or a large request made the host hold goes back once it is
// done: the message pool keeps a small reserve of free messages and deletes
// the rest, and a connection whose request held a large body asks for the
// heap's free pages back when the body goes, without waiting for a burst of
// closed connections.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/application.h"
#include "running_module.h"
#include "support/eventually.h"
#include "support/proc_entries.h"
#include "tsk/heap_release.h"
#include "tsk/message.h"

namespace gateway {
namespace {

using support::eventually;

class MemoryReturn : public RunningModule {};

TEST_F(MemoryReturn, ThePoolKeepsAReserveOfTheMessagesABurstMade) {
  // A client and a server descriptor a connection.
  constexpr int kConnections = 3000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kConnections + 256 && files.rlim_max >= 2 * kConnections + 256) {
    files.rlim_cur = 2 * kConnections + 256;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2 * kConnections + 256) GTEST_SKIP() << "too few descriptors";

  // All from one address: past its usual bound of connections.
  const uint16_t port = start("MaxConnectionsPerClient=0");
  Tessaro::Message_Pool_t* pool = app->messagePool;
  ASSERT_NE(pool, nullptr);
  const int before = pool->size();
  // A burst of connections open at once, each answered once and waiting for
  // its next request: each holds a message of its own.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back(new Client(port));
    ASSERT_TRUE(clients.back()->send("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n")) << i;
    std::string head;
    ASSERT_TRUE(clients.back()->readHead(&head)) << i;
  }
  const int burst = pool->size();
  ASSERT_GE(burst, before + kConnections);
  clients.clear();
  // Back to the reserve once they are gone; the caches of the (at most 32)
  // messages each thread freed last come on top.
  constexpr int kReserve = static_cast<int>(Tessaro::Message_Pool_t::kReserve);
  const int kThreadCaches = 32 * countEntries("/proc/self/task");
  ASSERT_LT(2 * kReserve + kThreadCaches, kConnections) << "too many threads to tell";
  EXPECT_TRUE(eventually([&] { return pool->freeCount() <= 2 * kReserve; })) << pool->freeCount();
  EXPECT_TRUE(eventually([&] { return pool->size() <= before + 2 * kReserve + kThreadCaches; }))
      << "before " << before << ", burst " << burst << ", now " << pool->size();
  EXPECT_GT(pool->trimmedCount(), 0u);
  // Messages are still made and taken as before.
  Client again(port);
  ASSERT_TRUE(again.send("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string head;
  EXPECT_TRUE(again.readHead(&head));
  EXPECT_EQ(head.compare(0, 9, "HTTP/1.1 "), 0) << head;
}

TEST_F(MemoryReturn, ALargeBodyAsksForTheHeapBackWhenItGoes) {
  const uint16_t port = start("");
  struct Body {
    const char* name;
    std::string body;
  };
  std::string numbers = "0";
  for (int i = 0; i < (1 << 20); ++i) numbers += ",0";
  // Each a single connection of a single request: far from a burst.
  const Body bodies[] = {
      {"a command with a long text",
       R"({"action":"polling","session":"none","x":")" + std::string(3 << 20, 'a') + R"("})"},
      {"a command of many numbers, refused", R"({"action":"polling","session":"none","x":[)" + numbers + "]}"},
  };
  for (const Body& b : bodies) {
    Tessaro::tsk::releaseFreeHeap();  // whatever start-up left: served first
    ASSERT_TRUE(eventually([] { return !Tessaro::tsk::heapReleasePending(); })) << b.name;
    const uint64_t released = Tessaro::tsk::heapReleaseCount();
    {
      Client c(port);
      const Answer a = c.post("/request", b.body);
      ASSERT_TRUE(a.ok) << b.name;
    }
    EXPECT_TRUE(eventually([&] { return Tessaro::tsk::heapReleaseCount() > released; })) << b.name;
  }
}

}  // namespace
}  // namespace gateway
