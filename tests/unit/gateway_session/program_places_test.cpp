// What "MaxPrograms" is when the configuration leaves it out, from the
// limits the host runs under.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/program_ledger.h"

namespace {

TEST(DefaultMaxPrograms, IsBoundedByTheDescriptorsTheThreadsAndAFixedCeiling) {
  const struct {
    uint64_t descriptors, threads;  // 0: no limit
    int programs;
  } cases[] = {
      // The usual descriptor limit: a quarter (256) left to the lingering
      // table, five of the rest for each relay, a sixth of it left.
      {1024, 32768, 128},
      {20000, 32768, 2650},         // the table's 4,096 left, a sixth of the rest, below the ceiling
      {30000, 32768, 4096},         // 4,317 by descriptors: the ceiling
      {524288, 32768, 4096},        // a hard limit raised: no longer past pid_max
      {1048576, 0, 4096},           // no thread limit known
      {1048576, 4000, 1000},        // few threads allowed: a quarter of them
      {1024, 400, 100},             // fewer by the threads than by the descriptors
      {0, 0, 4096},                 // no limit at all
      {0, 2, 1},                    // never none
      {3, 1000, 1},
      {1, 1000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors, " + std::to_string(c.threads) + " threads");
    EXPECT_EQ(DefaultMaxPrograms(c.descriptors, c.threads), c.programs);
  }
}

TEST(DefaultMaxPrograms, OfThisProcessStaysWithinTheCeiling) {
  const int programs = DefaultMaxPrograms();
  EXPECT_GT(programs, 0);
  EXPECT_LE(programs, kMostDefaultPrograms);
}

// A client refused at a full host is logged the first time; while the host
// stays at or above half its places, its programs ending and starting anew,
// no refusal is logged again; once it has run below half, the next one is.
TEST(ProgramLedger, ARefusalAtAFullHostIsLoggedAgainOnlyOnceTheHostRanBelowHalf) {
  constexpr size_t kTotal = 4;
  ProgramLedger ledger;
  std::vector<std::shared_ptr<void>> places;
  // Each program from an address of its own: no client nears the reserve.
  int next = 0;
  const auto fill = [&] {
    while (ledger.counted() < kTotal) {
      ProgramLedger::Refused why;
      places.push_back(ledger.take("10.0.0." + std::to_string(++next), 0, kTotal, &why));
      ASSERT_NE(places.back(), nullptr);
    }
  };
  const auto refusal = [&] {
    ProgramLedger::Refused why;
    EXPECT_EQ(ledger.take("192.0.2.1", 0, kTotal, &why), nullptr);
    EXPECT_EQ(why.bound, ProgramLedger::Refusal::Host);
    return why.logLine;
  };
  const std::string logged = "[WARN] Program not started for 192.0.2.1: the host runs 4 programs already (MaxPrograms)\n";
  const struct {
    size_t givenBack;  // places given back before the host is filled again
    bool logged;
  } steps[] = {
      {0, true},   // the first refusal
      {0, false},  // the host stays full
      {1, false},  // 3 of 4 left running
      {2, false},  // 2 of 4: half, not below it
      {3, true},   // 1 of 4: below half
      {0, false},
  };
  fill();
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.givenBack) + " given back");
    places.resize(places.size() - step.givenBack);
    EXPECT_EQ(ledger.counted(), kTotal - step.givenBack);
    fill();
    EXPECT_EQ(refusal(), step.logged ? logged : std::string());
  }
}

}  // namespace
