// Sites that browser programs register under paths of their own and that
// leave the server's site table a minute after their stop, on an injected
// clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "lib/orvelle_context_manager.h"
#include "parser_fixture.h"
#include "tsk/http_sites.h"

using namespace std::chrono_literals;
using Tessaro::HTTP_Site;
using Clock = Orvelle_SiteRegistry::Clock;

namespace {

// A registry working on a real site table, with time moved by hand. The registry is declared after
// the table and the clock count, so it is destroyed before the things it points to.
class Sites : public ::testing::Test {
 protected:
  Sites() : registry(std::make_unique<Orvelle_SiteRegistry>(&parms.sites, [this] { return now(); })) {}

  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks.load())); }
  // Only changes the count and tells the registry nothing; a test then calls removeDue() itself or
  // wakes the removal thread.
  void advance(Clock::duration d) { ticks += d.count(); }
  bool add(const std::string& name, const std::string& client = "10.0.0.1") {
    return registry->add(name, "/srv/web/", "index.html", client);
  }
  // Looks the URL up with find, so that asking for a missing site gives null and adds no entry to
  // the table under test.
  HTTP_Site* site(const std::string& url) {
    auto it = parms.sites.find(url);
    return it != parms.sites.end() ? it->second : nullptr;
  }

  // Shared with the removal thread, which may read the time while a test advances it.
  std::atomic<Clock::rep> ticks{Clock::duration(1000h).count()};
  Tessaro::HTTP_Parms parms;
  std::unique_ptr<Orvelle_SiteRegistry> registry;
  gwtest::Printed printed;
};

TEST_F(Sites, StartRegistersTheSiteWithItsDynamicPathsOnce) {
  ASSERT_TRUE(add("tessaro/ab12"));
  EXPECT_TRUE(registry->exists("tessaro/ab12"));
  HTTP_Site* s = site("/tessaro/ab12");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->rootPath.rfind("/srv/web/", 0), 0u) << s->rootPath;
  // Must stop the test on a mismatch, since the loop below indexes eleven entries without a check
  // of its own.
  ASSERT_EQ(s->dynReqs.size(), 11u);
  const char* expected[] = {"/ws",    "/passthrough", "/ping",       "/start",       "/request", "/response",
                            "/stop",  "/*/start",     "/*/request",  "/*/response",  "/*/stop"};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(s->dynReqs[i]->path, std::string("/tessaro/ab12") + expected[i]);
  ASSERT_EQ(s->cors.size(), 1u);
  EXPECT_EQ(s->cors[0]->origin, "*");
  // Two segments in the name need a bound of at least three, one more than the name itself has.
  EXPECT_GE(parms.sites.levels, 3u);

  // A second start changes nothing.
  ASSERT_TRUE(add("tessaro/ab12"));
  EXPECT_EQ(site("/tessaro/ab12"), s);
  EXPECT_EQ(s->dynReqs.size(), 11u);
  EXPECT_EQ(registry->sitesOf("10.0.0.1"), 1u);
}

TEST_F(Sites, ThreeSegmentsRaiseTheLevelBound) {
  // Lowered first, so that the bound checked below can only come from add(): three segments and
  // one more make four.
  parms.sites.levels = 1;
  ASSERT_TRUE(add("a/b/c"));
  EXPECT_GE(parms.sites.levels, 4u);
}

TEST_F(Sites, StopRemovesTheSiteSixtySecondsLater) {
  ASSERT_TRUE(add("tessaro/ab12"));
  registry->remove("tessaro/ab12");
  registry->remove("tessaro/ab12");
  EXPECT_EQ(registry->pendingRemovals(), 1u) << "one removal per name waits";

  // One second short of the minute nothing is due, so the count of 0 is exact even with the
  // removal thread running. The next second reaches exactly 60, and that is when the site leaves.
  advance(59s);
  EXPECT_EQ(registry->removeDue(), 0u);
  EXPECT_TRUE(registry->exists("tessaro/ab12"));
  advance(1s);
  registry->removeDue();  // unless the removal thread was first
  EXPECT_FALSE(registry->exists("tessaro/ab12"));
  EXPECT_EQ(parms.sites.count("/tessaro/ab12"), 0u);
  EXPECT_EQ(registry->sitesOf("10.0.0.1"), 0u);
  EXPECT_EQ(registry->pendingRemovals(), 0u);
}

// The removal is asked for at 0s and due at 60s. The second add at 30s succeeds because the site
// is still there, but it neither cancels nor postpones the removal.
TEST_F(Sites, RegisteredAgainWhileTheRemovalWaits) {
  ASSERT_TRUE(add("tessaro/x"));
  HTTP_Site* first = site("/tessaro/x");
  registry->remove("tessaro/x");
  advance(30s);
  ASSERT_TRUE(add("tessaro/x"));
  advance(30s);
  registry->removeDue();  // unless the removal thread was first
  EXPECT_FALSE(registry->exists("tessaro/x")) << "the waiting removal still takes it";

  // A later start registers it anew, with the site kept since its removal.
  ASSERT_TRUE(add("tessaro/x"));
  // The same object returns to the table, so its paths and origins must not be appended a second
  // time: still eleven and one, not twenty-two and two.
  EXPECT_EQ(site("/tessaro/x"), first);
  EXPECT_EQ(first->dynReqs.size(), 11u);
  EXPECT_EQ(first->cors.size(), 1u);
}

TEST_F(Sites, OnlyRegisteredSitesLeave) {
  // Put straight into the table, past the registry, as a configured site would be. remove()
  // therefore finds no registration for it and queues nothing, while exists() still sees it.
  HTTP_Site* configured = parms.sites.add("/tessaro", "/srv/web/", "index.html", nullptr);
  registry->remove("tessaro");
  registry->remove("never/registered");
  advance(60s);
  EXPECT_EQ(registry->removeDue(), 0u);
  EXPECT_EQ(site("/tessaro"), configured);
  EXPECT_TRUE(registry->exists("tessaro"));
}

TEST_F(Sites, NamesAreLookedUpAsTheTableKeepsThem) {
  // The table keeps URLs in lower case; a name with capitals is found and
  // removed all the same.
  ASSERT_TRUE(add("Tessaro/AB12"));
  EXPECT_NE(site("/tessaro/ab12"), nullptr);
  EXPECT_TRUE(registry->exists("Tessaro/AB12"));
  registry->remove("Tessaro/AB12");
  advance(60s);
  registry->removeDue();  // unless the removal thread was first
  EXPECT_FALSE(registry->exists("tessaro/ab12"));
}

TEST_F(Sites, AClientRegistersABoundedNumberOfSites) {
  const size_t most = Orvelle_SiteRegistry::kMaxSitesPerClient;
  for (size_t i = 0; i < most; ++i) ASSERT_TRUE(add("p/" + std::to_string(i))) << i;
  EXPECT_FALSE(add("p/over"));
  EXPECT_FALSE(registry->exists("p/over"));
  // The refusal is also reported on the module's printed output, with the name in its URL form.
  EXPECT_TRUE(printed.has("[WARN] Site '/p/over' not registered"));
  EXPECT_TRUE(add("p/other", "10.0.0.2")) << "another client is not held back";

  // Once one of its sites has gone the client may register again.
  registry->remove("p/0");
  advance(60s);
  registry->removeDue();
  // The refused "p/over" was never counted, so one removal leaves exactly one free place.
  EXPECT_EQ(registry->sitesOf("10.0.0.1"), most - 1);
  EXPECT_TRUE(add("p/over"));
}

TEST_F(Sites, AllClientsTogetherRegisterABoundedNumberOfSites) {
  const size_t perClient = Orvelle_SiteRegistry::kMaxSitesPerClient;
  // Whole clients fill the table exactly only while kMaxSites is a multiple of kMaxSitesPerClient;
  // with 10 and 4, say, two clients would stop at 8 and the check on the total would fail.
  const size_t clients = Orvelle_SiteRegistry::kMaxSites / perClient;
  for (size_t c = 0; c < clients; ++c)
    for (size_t i = 0; i < perClient; ++i)
      ASSERT_TRUE(add("c" + std::to_string(c) + "/" + std::to_string(i), "client-" + std::to_string(c)));
  EXPECT_EQ(registry->sites(), Orvelle_SiteRegistry::kMaxSites);
  // The newcomer has no sites of its own, so only the bound on the total can refuse it.
  EXPECT_FALSE(add("fresh/one", "newcomer"));
  registry->remove("c0/0");
  advance(60s);
  registry->removeDue();  // unless the removal thread was first
  EXPECT_TRUE(add("fresh/one", "newcomer"));
}

// A site taken out of the table is not deleted, as the registry keeps it for a later start.
// releaseRetired() passes ownership to the caller and empties the registry's list, so a second
// call returns nothing and the test has to delete what it got.
TEST_F(Sites, RetiredSitesAreHandedToTheirLastOwner) {
  ASSERT_TRUE(add("tessaro/x"));
  HTTP_Site* s = site("/tessaro/x");
  registry->remove("tessaro/x");
  advance(60s);
  registry->removeDue();
  std::vector<HTTP_Site*> retired = registry->releaseRetired();
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0], s);
  EXPECT_TRUE(registry->releaseRetired().empty());
  for (HTTP_Site* r : retired) delete r;
}

// After stop() a new removal is not queued either, so the site stays in the table however far the
// clock moves.
TEST_F(Sites, StopEndsTheRemovalThreadAndDropsWaitingRemovals) {
  ASSERT_TRUE(add("tessaro/x"));
  registry->remove("tessaro/x");
  registry->stop();
  EXPECT_EQ(registry->pendingRemovals(), 0u);
  registry->remove("tessaro/x");
  EXPECT_EQ(registry->pendingRemovals(), 0u);
  advance(60s);
  EXPECT_EQ(registry->removeDue(), 0u);
  EXPECT_TRUE(registry->exists("tessaro/x"));
}

// The removal of x is asked for at 0s and due at 60s, that of y at 20s and due at 80s. The clock
// ends at 60s, between the two.
TEST_F(Sites, TheRemovalThreadFollowsTheClock) {
  ASSERT_TRUE(add("tessaro/x"));
  ASSERT_TRUE(add("tessaro/y"));
  registry->remove("tessaro/x");
  advance(20s);
  registry->remove("tessaro/y");
  advance(40s);
  // Moving the injected clock wakes nobody, so the thread has to be told to look at the time
  // again.
  registry->wake();
  // Only x is due; the thread takes it out on its own.
  for (int i = 0; i < 10000 && registry->exists("tessaro/x"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(registry->exists("tessaro/x"));
  EXPECT_TRUE(registry->exists("tessaro/y"));
  EXPECT_EQ(registry->pendingRemovals(), 1u);
  registry.reset();  // joins the thread, frees the site it took out
}

}  // namespace
