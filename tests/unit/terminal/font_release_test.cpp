// A program's font caches given back when it ends: the caches that held much
// ask for the heap's free pages to go back to the system, those that held
// little ask for nothing. Nothing else in this process asks for a release, so
// what is asked for is the emptying's.
#include <gtest/gtest.h>

#include <string>

#include "lib/font_metrics_cache.h"
#include "support/eventually.h"
#include "tsk/heap_release.h"

namespace {

// A cache given `fonts` fonts of `widths` bytes each.
void fillFontCache(FontMetricsCache& cache, int fonts, uint32_t widths) {
  for (int i = 0; i < fonts; ++i) {
    TBinaryBuffer b;
    b.SetLength(widths);
    ASSERT_TRUE(cache.setWidths("Font " + std::to_string(i) + ",10px", b)) << i;
  }
}

// No release asked for or running: the count stays until one is asked for.
bool releasesSettled() {
  return support::eventually([] { return !Tessaro::tsk::heapReleasePending(); });
}

TEST(FontRelease, EmptyingCachesThatHeldMuchAsksForARelease) {
  FontMetricsCache cache;
  // Some 512 KiB: far above what asks for a release, below the bound.
  fillFontCache(cache, 256, 2048);
  ASSERT_GT(FontMetricsCache::totals().bytes, 256u << 10);
  ASSERT_TRUE(releasesSettled());
  const uint64_t before = Tessaro::tsk::heapReleaseCount();
  cache.close();
  // Asked for by the close itself: pending now, or done already.
  EXPECT_TRUE(Tessaro::tsk::heapReleasePending() || Tessaro::tsk::heapReleaseCount() > before);
  EXPECT_TRUE(support::eventually([&] { return Tessaro::tsk::heapReleaseCount() > before; }));
  EXPECT_EQ(FontMetricsCache::totals().fonts, 0u);
  // A second close, and the destructor's, ask for nothing more.
  ASSERT_TRUE(releasesSettled());
  const uint64_t after = Tessaro::tsk::heapReleaseCount();
  cache.close();
  EXPECT_FALSE(Tessaro::tsk::heapReleasePending());
  EXPECT_EQ(Tessaro::tsk::heapReleaseCount(), after);
}

TEST(FontRelease, EmptyingCachesThatHeldLittleAsksForNone) {
  ASSERT_TRUE(releasesSettled());
  const uint64_t before = Tessaro::tsk::heapReleaseCount();
  {
    FontMetricsCache cache;
    fillFontCache(cache, 16, 256);
    cache.close();
  }
  EXPECT_FALSE(Tessaro::tsk::heapReleasePending());
  EXPECT_EQ(Tessaro::tsk::heapReleaseCount(), before);
  EXPECT_EQ(FontMetricsCache::totals().fonts, 0u);
}

}  // namespace
