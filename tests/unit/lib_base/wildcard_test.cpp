/*
 * Runs one table of text and pattern pairs through three matchers with different syntax. The later
 * tests check what true or false does not show: the end position, start offsets, cost, and how far
 * a bracket expression moves the pattern index. The matchers share one signature, so a row only
 * has to name its matcher.
 */
#include "lib_base/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

enum class Fn { kMatch, kElike, kEmatch };

struct Case {
  Fn fn;
  const char* text;
  const char* pattern;
  bool expected;
};

bool Call(Fn fn, const char* text, const char* pattern, int32_t* end) {
  switch (fn) {
    case Fn::kMatch: return Rmatch(text, 0, pattern, 0, end);
    case Fn::kElike: return Elike(text, 0, pattern, 0, end);
    case Fn::kEmatch: return Ematch(text, 0, pattern, 0, end);
  }
  return false;
}

// Two rows worth tracing: "a*?b" fails on "ab" because the question mark still needs a character,
// and "m*iss*ppi" fits "mississippi" with the second star taking "issi".
const Case kCases[] = {
    // File-name wildcards: letter case does not count.
    {Fn::kMatch, "readme.txt", "*.TXT", true},
    {Fn::kMatch, "readme.txt", "*.tx", false},
    {Fn::kMatch, "", "?", false},
    {Fn::kMatch, "", "*", true},
    {Fn::kMatch, "", "", true},
    {Fn::kMatch, "abc", "", true},
    {Fn::kMatch, "abc", "a*", true},
    {Fn::kMatch, "abc", "*c", true},
    {Fn::kMatch, "abc", "*b", false},
    {Fn::kMatch, "abc", "a?c", true},
    {Fn::kMatch, "abc", "a?", false},
    {Fn::kMatch, "abc", "abcd", false},
    {Fn::kMatch, "ab", "a*?b", false},
    {Fn::kMatch, "axxb", "a*?b", true},
    {Fn::kMatch, "mississippi", "m*iss*ppi", true},
    {Fn::kMatch, "mississippi", "m*iss*ppx", false},
    {Fn::kMatch, "a[b]", "a[b]", true},
    {Fn::kMatch, "a\\b", "a\\b", true},
    // LIKE: "%" and "_", backslash escapes, letter case counts.
    {Fn::kElike, "100%", "100\\%", true},
    {Fn::kElike, "1000", "100\\%", false},
    {Fn::kElike, "abc", "a_c", true},
    {Fn::kElike, "abc", "A_C", false},
    {Fn::kElike, "a_c", "a\\_c", true},
    {Fn::kElike, "abc", "a\\_c", false},
    {Fn::kElike, "a\\c", "a\\\\c", true},
    {Fn::kElike, "abc", "%c", true},
    {Fn::kElike, "abc", "a%", true},
    {Fn::kElike, "abc", "a*c", false},
    {Fn::kElike, "abc", "abc\\", true},
    {Fn::kElike, "", "_", false},
    // Bracket expressions.
    {Fn::kEmatch, "b", "[a-c]", true},
    {Fn::kEmatch, "d", "[a-c]", false},
    {Fn::kEmatch, "d", "[^a-c]", true},
    {Fn::kEmatch, "b", "[^a-c]", false},
    {Fn::kEmatch, "b", "[a-c", false},
    {Fn::kEmatch, "", "[a-c]", false},
    {Fn::kEmatch, "x", "[xa-c]", true},
    {Fn::kEmatch, "b", "[xa-c]", true},
    {Fn::kEmatch, "-", "[xa-c]", false},
    {Fn::kEmatch, "x", "[^xa-c]", false},
    {Fn::kEmatch, "]", "[\\]]", true},
    {Fn::kEmatch, "bx", "[a-c]x", true},
    {Fn::kEmatch, "by", "[a-c]x", false},
    {Fn::kEmatch, "file7.log", "file[0-9].*", true},
    {Fn::kEmatch, "fileA.log", "file[0-9].*", false},
    {Fn::kEmatch, "a*b", "a\\*b", true},
    {Fn::kEmatch, "axb", "a\\*b", false},
    {Fn::kEmatch, "ABC", "abc", false},
    {Fn::kEmatch, "abc", "?b?", true},
};

TEST(Wildcard, TableOfPatterns) {
  for (const Case& c : kCases) {
    EXPECT_EQ(Call(c.fn, c.text, c.pattern, nullptr), c.expected)
        << "fn " << int(c.fn) << " text \"" << c.text << "\" pattern \"" << c.pattern << "\"";
  }
  EXPECT_TRUE(Match("README.TXT", "readme.*"));
  EXPECT_FALSE(Match("readme", "readme.*"));
}

TEST(Wildcard, EndPositionAndStartPositions) {
  int32_t end = -1;
  // A trailing star stops where it was reached.
  ASSERT_TRUE(Rmatch("abcdef", 0, "ab*", 0, &end));
  // "ab" uses indexes 0 and 1 and the star takes nothing more, so the end is 2 and not 6.
  EXPECT_EQ(end, 2);
  // The first percent sign takes "bc", the d sits at index 3, and the last sign stops at 4.
  ASSERT_TRUE(Elike("abcdef", 0, "a%d%", 0, &end));
  EXPECT_EQ(end, 4);
  // Without one, at the end of the text.
  ASSERT_TRUE(Ematch("abcdef", 0, "*f", 0, &end));
  EXPECT_EQ(end, 6);
  // An empty pattern: the start position.
  ASSERT_TRUE(Rmatch("abcdef", 3, "", 0, &end));
  EXPECT_EQ(end, 3);
  // Start positions in text and pattern.
  EXPECT_TRUE(Rmatch("xxabc", 2, "zza?c", 2, nullptr));
  // From offset 1 the text is "xabc", and its x does not fit the a at pattern offset 2.
  EXPECT_FALSE(Rmatch("xxabc", 1, "zza?c", 2, nullptr));
}

TEST(Wildcard, ManyStarsStayCheap) {
  // A naive recursive search needs about 2^25 steps for this.
  std::string text(4000, 'a');
  std::string pattern;
  for (int i = 0; i < 25; ++i) pattern += "*a";
  pattern += "*b";
  // The text has no b, so no placing of the stars succeeds. No time limit is set here: an
  // exponential search would show as a test that hangs.
  EXPECT_FALSE(Match(text.c_str(), pattern.c_str()));
  text += 'b';
  EXPECT_TRUE(Match(text.c_str(), pattern.c_str()));
}

TEST(Wildcard, MatchRangeLeavesThePatternAfterTheExpression) {
  int32_t t = 0;
  // The index starts behind the opening bracket. The closing one is at 4, so 5 is left for the
  // caller, who also has to advance the text index.
  int32_t p = 1;
  EXPECT_TRUE(matchRange("k", t, "[a-z]rest", p));
  EXPECT_EQ(p, 5);
  EXPECT_EQ(t, 0);
  p = 1;
  EXPECT_FALSE(matchRange("k", t, "[a-c", p));
  // Without a closing bracket the index stops at the end of the four-character pattern.
  EXPECT_EQ(p, 4);
  // Signed byte values: a high byte lies below every ASCII letter.
  p = 1;
  // As a signed byte 0xE9 is -23, below the 97 of a.
  EXPECT_FALSE(matchRange("\xE9", t, "[a-z]", p));
}

}  // namespace
