// What "MaxPrograms" is when the configuration leaves it out, from the
// limits the host runs under.
#include <gtest/gtest.h>

#include <cstdint>

#include "lib/program_ledger.h"

namespace {

TEST(DefaultMaxPrograms, IsBoundedByTheDescriptorsTheThreadsAndAFixedCeiling) {
  const struct {
    uint64_t descriptors, threads;  // 0: no limit
    int programs;
  } cases[] = {
      {1024, 32768, 256},           // the usual descriptor limit
      {20000, 32768, 4096},         // 5,000 by descriptors: the ceiling
      {524288, 32768, 4096},        // a hard limit raised: no longer past pid_max
      {1048576, 0, 4096},           // no thread limit known
      {1048576, 4000, 1000},        // few threads allowed: a quarter of them
      {0, 0, 4096},                 // no limit at all
      {0, 2, 1},                    // never none
      {3, 1000, 1},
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

}  // namespace
