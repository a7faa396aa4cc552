// One string's buffer copied, assigned and destroyed from several threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib_base/stringz.h"

// Each thread makes and drops references to one buffer at full speed, so a count that is not
// updated atomically would free the buffer early or leak it.
TEST(tStringThreads, SharedBufferSurvivesConcurrentCopies) {
  tString shared("a text shared by every thread");
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, t] {
      tString mine(shared);
      for (int i = 0; i < kRounds; ++i) {
        tString copy(mine);
        tString other;
        other = copy;
        // Thread t changes its copy in rounds t, t + 64, t + 128 and so on.
        if (i % 64 == t) {
          other.Concat("!");  // a private change never touches the others
          ASSERT_EQ(other.Length(), mine.Length() + 1);
        }
        ASSERT_STREQ(copy.c_str(), "a text shared by every thread");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only shared itself is left after the joins; any lost increment or decrement would show here.
  EXPECT_EQ(shared.ref->count.load(), 1);
  EXPECT_STREQ(shared.c_str(), "a text shared by every thread");
}
