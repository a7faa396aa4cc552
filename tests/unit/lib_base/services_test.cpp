/*
 * Checks that msprintf hands each formatted text whole to the installed sink and drops it when
 * there is none, and that two host queries give fixed answers.
 */
#include "lib_base/services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Global because the sink is a plain function without state; the msprintf tests clear it first.
std::vector<std::string> g_serviceLines;
void captureServiceLine(const char* text) { g_serviceLines.emplace_back(text); }
}  // namespace

TEST(Msprintf, WritesNothingWithoutApplication) {
  g_serviceLines.clear();
  msprintf_set_sink(nullptr);
  msprintf("lost %d\n", 1);
  EXPECT_TRUE(g_serviceLines.empty());
}

TEST(Msprintf, PassesTextUnchangedIncludingLongLines) {
  g_serviceLines.clear();
  msprintf_set_sink(captureServiceLine);
  msprintf("a %s b", "x");
  std::string big(5000, 'y');
  msprintf("%s\n", big.c_str());
  msprintf_set_sink(nullptr);
  ASSERT_EQ(g_serviceLines.size(), 2u);
  EXPECT_EQ(g_serviceLines[0], "a x b");
  EXPECT_EQ(g_serviceLines[1], big + "\n");
}

TEST(HostAnswers, FixedValues) {
  EXPECT_EQ(caseSensitive(), 0);
  EXPECT_EQ(getServerLanguageType(), 1);
}
