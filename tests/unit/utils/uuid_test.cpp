/*
 * Tests the hex digit helper and the version 4 UUID generator. The generator is sampled for layout
 * and digit spread, then run from several threads at once to look for duplicates.
 */
#include "utils/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

TEST(Uuid, HexDigitTexts) {
  EXPECT_EQ(utils::uuid::hex(0), "0");
  EXPECT_EQ(utils::uuid::hex(9), "9");
  EXPECT_EQ(utils::uuid::hex(10), "A");
  EXPECT_EQ(utils::uuid::hex(15), "F");
  // Only 0 to 15 map to a hex digit; values outside that range come back as decimal text.
  EXPECT_EQ(utils::uuid::hex(16), "16");
  EXPECT_EQ(utils::uuid::hex(-3), "-3");
}

TEST(Uuid, FormatAndEveryDigitInEveryFreePosition) {
  // 8-4-4-4-12 upper-case hex digits, version 4, variant 8 to B.
  auto well_formed = [](const std::string& id) {
    for (size_t p = 0; p < id.size(); ++p) {
      char c = id[p];
      bool ok = (p == 8 || p == 13 || p == 18 || p == 23) ? c == '-'
                : p == 14                                  ? c == '4'
                : p == 19 ? (c == '8' || c == '9' || c == 'A' || c == 'B')
                          : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
      if (!ok) return false;
    }
    return true;
  };
  std::vector<std::set<char>> seen(36);
  // With even digits, the chance that a given one of sixteen is missing at a position after 2000
  // draws is (15/16)^2000, about 1 in 10^56, so the exact set sizes below do not fail by chance.
  for (int i = 0; i < 2000; ++i) {
    std::string id = utils::uuid::generate_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(well_formed(id)) << id;
    for (size_t p = 0; p < id.size(); ++p) seen[p].insert(id[p]);
  }
  for (size_t p = 0; p < 36; ++p) {
    if (p == 8 || p == 13 || p == 18 || p == 23) continue;
    if (p == 14) {
      EXPECT_EQ(seen[p].size(), 1u);
    } else if (p == 19) {
      EXPECT_EQ(seen[p], (std::set<char>{'8', '9', 'A', 'B'}));
    } else {
      EXPECT_EQ(seen[p].size(), 16u) << "position " << p;
    }
  }
}

TEST(Uuid, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(utils::uuid::generate_uuid_v4());
    });
  for (auto& th : threads) th.join();
  // The set drops duplicates, so a single collision would leave fewer than 16000 entries.
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}
