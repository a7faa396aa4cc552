// The gateway's context manager: a context for every connection, the sites
// of browser programs under the manager's web root and default page, and the
// end of waiting removals with the manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "lib/orvelle_context.h"
#include "lib/orvelle_context_manager.h"
#include "tsk/handle.h"
#include "tsk/http_sites.h"
#include "tsk/message.h"

using namespace std::chrono_literals;
using Clock = Orvelle_SiteRegistry::Clock;

namespace {

// The pools, the parameters and the clock count are declared before the manager because it is
// built with pointers to them and a callback into this fixture. Members are destroyed in reverse
// order, so the manager goes first, while all it points to still exists.
class Manager : public ::testing::Test {
 protected:
  Manager()
      : manager(std::make_unique<Orvelle_Context_Manager>(&messages, &handles, nullptr, &parms, nullptr, "/srv/web/",
                                                          "main.html", true, GatewaySettings(),
                                                          [this] { return now(); })) {}

  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks.load())); }

  // Atomic because the removal thread may read the clock through now() while the test body moves
  // it forward.
  std::atomic<Clock::rep> ticks{Clock::duration(1000h).count()};
  Tessaro::Message_Pool_t messages;
  Tessaro::Handle_Pool_t handles;
  Tessaro::HTTP_Parms parms;
  std::unique_ptr<Orvelle_Context_Manager> manager;
};

TEST_F(Manager, EveryConnectionGetsAGatewayContext) {
  // The returned context belongs to the caller, so the test takes it into a unique_ptr at once.
  std::unique_ptr<Tessaro::Context_t> context(manager->allocNewContext(0));
  auto* gateway = dynamic_cast<Orvelle_Context*>(context.get());
  ASSERT_NE(gateway, nullptr);
  EXPECT_EQ(gateway->type(), 0);
  EXPECT_EQ(gateway->appServerPort(), 0);
  EXPECT_EQ(gateway->lastReceivedId(), "");
  EXPECT_TRUE(manager->acknowledgements());
}

TEST_F(Manager, SitesTakeTheWebRootAndDefaultPage) {
  EXPECT_FALSE(manager->ExistsSite("tessaro/ab12"));
  ASSERT_TRUE(manager->AddSite("tessaro/ab12", "10.0.0.1"));
  EXPECT_TRUE(manager->ExistsSite("tessaro/ab12"));
  // The table's key is the registered name with a slash in front.
  Tessaro::HTTP_Site* site = parms.sites["/tessaro/ab12"];
  ASSERT_NE(site, nullptr);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the path
  // starts with the web root.
  EXPECT_EQ(site->rootPath.rfind("/srv/web/", 0), 0u);
  ASSERT_EQ(site->defaultPages.size(), 1u);
  EXPECT_EQ(site->defaultPages[0], "main.html");
}

TEST_F(Manager, RemovalWaitsAMinuteAndEndsWithTheManager) {
  ASSERT_TRUE(manager->AddSite("tessaro/a"));
  ASSERT_TRUE(manager->AddSite("tessaro/b"));
  manager->RemoveSite("tessaro/a");
  // The clock now stands exactly one minute after the removal was asked for, which is already
  // enough for it to be due.
  ticks += Clock::duration(60s).count();
  manager->sites().removeDue();  // unless the removal thread was first
  EXPECT_FALSE(manager->ExistsSite("tessaro/a"));

  // The clock does not move again, so this removal is still waiting when stop() drops it, and
  // "/tessaro/b" stays in the table.
  manager->RemoveSite("tessaro/b");
  manager->stop();
  EXPECT_EQ(manager->sites().pendingRemovals(), 0u);
  // The manager goes with the site it took out; the table keeps the other.
  manager.reset();
  EXPECT_NE(parms.sites.find("/tessaro/b"), parms.sites.end());
}

// Empty segments from doubled or trailing slashes do not count: "/tessaro//ab12/stop/" has the
// segments tessaro, ab12 and stop, and without the last the name is "tessaro/ab12". A path of one
// segment or none gives an empty name.
TEST(SiteName, SegmentsWithoutTheLast) {
  struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/tessaro/ab12/start", "tessaro/ab12"},
      {"/tessaro//ab12/stop/", "tessaro/ab12"},
      {"/start", ""},
      {"/", ""},
      {"", ""},
      {"/a/b/c/stop", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Orvelle_Context::siteName(c.path), c.name) << c.path;
}

}  // namespace
