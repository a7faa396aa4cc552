// When a handle pool's count of open connections asks for the heap's free
// pages to go back: at the end of a burst, and down to its last connections,
// never under steady traffic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tsk/heap_release.h"

namespace {

using Tessaro::tsk::HeapBurstWatch;
using Tessaro::tsk::kHeapBurstMinimum;

// Opens (positive) and closes (negative) in turn; the open counts at which a
// close asked for a release.
std::vector<int64_t> releasesOf(const std::vector<int>& steps) {
  HeapBurstWatch watch;
  std::vector<int64_t> at;
  for (int step : steps)
    for (int i = 0; i < (step < 0 ? -step : step); ++i) {
      if (step > 0) {
        watch.opened();
      } else if (watch.closed()) {
        at.push_back(watch.open());
      }
    }
  return at;
}

struct Case {
  const char* name;
  std::vector<int> steps;
  std::vector<int64_t> releases;
};

TEST(HeapBurstWatch, AsksAtTheEndOfABurstOnly) {
  const int64_t m = kHeapBurstMinimum;
  const Case cases[] = {
      {"a burst followed down to its last connection", {300, -300}, {150, 75, 37, 18, 9, 4, 2, 1, 0}},
      {"a burst above connections that stay", {10, 300, -300}, {155, 77, 38, 19}},
      {"a burst smaller than the minimum", {static_cast<int>(m - 1), -static_cast<int>(m - 1)}, {}},
      {"steady traffic around a level", {100, -40, 40, -40, 40, -40}, {}},
      {"a new burst stops following the last one", {300, -160, 200, -100}, {150}},
  };
  for (const Case& c : cases) EXPECT_EQ(releasesOf(c.steps), c.releases) << c.name;
}

}  // namespace
