/*
 * Checks the helpers of utils::string against literal inputs and exact expected results, so the
 * tables below serve as their working contract. The tests go from building text (format, join,
 * case, replace, escape) through taking it apart (trim, split, list entries) to the JSON,
 * brace-list and number readers. They are independent of each other, except that the parse-failure
 * test redirects msprintf output for its own scope through LogCapture.
 */
#include "utils/string.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib_base/msassert.h"
#include "lib_base/stringz.h"
#include "support/log_capture.h"

namespace us = utils::string;
using Pieces = std::vector<std::string>;
using Map = std::map<std::string, std::string>;

namespace {

// Reads the same va_list twice, which is defined only if format works on a copy of the list it is
// given.
std::string format_of(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string first = us::format(fmt, args);
  // The caller's list stays usable after format.
  std::string second = us::format(fmt, args);
  va_end(args);
  EXPECT_EQ(first, second);
  return first;
}

}  // namespace

TEST(StringFormat, FormatsAnyLength) {
  EXPECT_EQ(format_of("%s-%d", "a", 42), "a-42");
  // The 10002-character result shows that the length is measured and not capped by a small fixed
  // buffer.
  std::string big(10000, 'q');
  EXPECT_EQ(format_of("<%s>", big.c_str()), "<" + big + ">");
  std::string out;
  // The return value is one more than the five characters in out, so it must not be used as the
  // length of the text.
  EXPECT_EQ(us::sprintf(out, "%05d", 42), 6);
  EXPECT_EQ(out, "00042");
}

TEST(StringJoin, SeparatorsAndEdgeCases) {
  const Pieces three = {"a", "b", "c"};
  EXPECT_EQ(us::join(three, std::string(", ")), "a, b, c");
  EXPECT_EQ(us::join(three, '/'), "a/b/c");
  EXPECT_EQ(us::join(three, "--"), "a--b--c");
  EXPECT_EQ(us::join(three), "abc");
  EXPECT_EQ(us::join(Pieces{}, ','), "");
  EXPECT_EQ(us::join(Pieces{"only"}, ','), "only");
  // The cast selects the const char* form, which reports a null separator by throwing.
  EXPECT_THROW(us::join(three, static_cast<const char*>(nullptr)), std::logic_error);
}

TEST(StringCase, OnlyAsciiLettersChange) {
  // Byte 0xC9 is an accented capital in Latin-1, so a locale-aware conversion would alter it. The
  // escape ends before z, which is not a hex digit.
  std::string t = "AbC-\xC9z";
  us::to_lower(t);
  EXPECT_EQ(t, "abc-\xC9z");
  us::to_upper(t);
  EXPECT_EQ(t, "ABC-\xC9Z");
}

TEST(StringReplaceAll, ReplacementIsNeverMatchedAgain) {
  struct Case {
    std::string text, search, replacement, expected;
  };
  // In the first row each of the three letters becomes two, giving six; rescanning the inserted
  // text would never end. An empty search text leaves the input unchanged.
  const std::vector<Case> cases = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"a\\b\\c", "\\", "/", "a/b/c"},
      {"abcabc", "bc", "", "aa"},
      {"xyz", "q", "w", "xyz"},
      {"abc", "", "z", "abc"},
  };
  // Each row is copied because replace_all edits its first argument in place.
  for (auto c : cases) {
    us::replace_all(c.text, c.search, c.replacement);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(StringReplaceAll, BaseLibraryStringForm) {
  tString t("a.b.c");
  // The copy is taken before the edit, to show that changing t leaves an earlier copy of the
  // string alone.
  tString shared = t;
  us::replace_all(t, ".", "::");
  EXPECT_STREQ(t.c_str(), "a::b::c");
  EXPECT_STREQ(shared.c_str(), "a.b.c");
  us::replace_all(t, "a::b::c", "");
  EXPECT_EQ(t.Length(), 0);
}

TEST(StringEscape, BackslashesFirstThenControlAndQuotes) {
  // A backslash and a newline give two backslashes followed by \n. Were the newline handled first,
  // its new backslash would be doubled as well.
  EXPECT_EQ(us::escape("\\\n"), "\\\\\\n");
  // The tab comes through unescaped, unlike carriage return, newline and both kinds of quote.
  EXPECT_EQ(us::escape("a\r\n'\"\tb"), "a\\r\\n\\'\\\"\tb");
  EXPECT_THROW(us::escape(nullptr), std::logic_error);
}

TEST(StringTrim, RemovesWholeRunsOnly) {
  EXPECT_EQ(us::trim("   "), "");
  EXPECT_EQ(us::trim(""), "");
  // Only spaces are removed by default, so trimming from the right stops at the tab and keeps the
  // space before it.
  EXPECT_EQ(us::trim("  a b \t "), "a b \t");
  EXPECT_EQ(us::trim("xxaxx", 'x'), "a");
  // With two characters, the first is stripped from the left end and the second from the right,
  // which is why the reversed braces in the next case stay.
  EXPECT_EQ(us::trim("{{a}}", '{', '}'), "a");
  EXPECT_EQ(us::trim("}a{", '{', '}'), "}a{");
  std::string kept = "  z  ";
  EXPECT_EQ(us::trim(kept), "z");
  EXPECT_EQ(kept, "  z  ");
}

TEST(StringSplit, StringSeparatorKeepsInnerEmptyPiecesCharacterDropsThem) {
  // A string separator keeps empty pieces at the start and in the middle, but the one after the
  // final comma is dropped.
  EXPECT_EQ(us::split("a,,b,", std::string(",")), (Pieces{"a", "", "b"}));
  EXPECT_EQ(us::split(",a", std::string(",")), (Pieces{"", "a"}));
  EXPECT_EQ(us::split("", std::string(",")), Pieces{});
  EXPECT_EQ(us::split("a::b", std::string("::")), (Pieces{"a", "b"}));
  // An empty separator cannot divide anything, so the whole text comes back as a single piece.
  EXPECT_EQ(us::split("ab", std::string()), (Pieces{"ab"}));
  EXPECT_EQ(us::split("a,,b,", ','), (Pieces{"a", "b"}));
  EXPECT_EQ(us::split(",a", ','), (Pieces{"a"}));
  EXPECT_EQ(us::split(",,,", ','), Pieces{});
}

// Every list setting (AllowedServers, TrustedProxies, AllowedOrigins,
// ServerNames) reads its entries the same way, whatever separators it is
// written with.
TEST(StringListEntries, CommasSemicolonsAndBlanksInAnyMix) {
  // Runs of separators never yield empty entries. Colons, brackets, slashes and asterisks are
  // ordinary characters, so "[::1]:8080" remains one entry.
  const struct {
    const char* text;
    Pieces entries;
  } cases[] = {
      {"", {}},
      {" \t ,;, ", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a, b ,c", {"a", "b", "c"}},
      {"a b\tc", {"a", "b", "c"}},
      {"a;b; c", {"a", "b", "c"}},
      {",,a,,", {"a"}},
      {"  10.0.0.5;\t[::1]:8080 , db:*  ", {"10.0.0.5", "[::1]:8080", "db:*"}},
      {"https://portal.example, http://tools.example:8443/", {"https://portal.example", "http://tools.example:8443/"}},
      {"*", {"*"}},
  };
  for (const auto& k : cases) EXPECT_EQ(us::list_entries(k.text), k.entries) << k.text;
}

TEST(StringJsonReaders, ListsAndMaps) {
  // Scalars become their JSON text, while the nested list leaves an empty string in its place, so
  // later positions do not shift.
  EXPECT_EQ(us::parse_stringlist("[1,\"a\",true,null,[2],false,2.5]"),
            (Pieces{"1", "a", "true", "null", "", "false", "2.5"}));
  EXPECT_EQ(us::parse_stringlist("{\"x\":1,\"y\":\"z\"}"), (Pieces{"1", "z"}));
  EXPECT_EQ(us::parse_stringlist("7"), Pieces{});
  // The text may come without its outer braces. For a repeated key the last value wins, as the
  // next case shows.
  EXPECT_EQ(us::tvariant_to_map("\"a\":\"x\""), (Map{{"a", "x"}}));
  EXPECT_EQ(us::tvariant_to_map("{\"a\":1,\"a\":2,\"b\":true}"), (Map{{"a", "2"}, {"b", "true"}}));
}

TEST(StringJsonReaders, ParseFailureIsLoggedAndGivesNothing) {
  // Has to exist before the readers run, since its constructor clears earlier lines and installs
  // the sink.
  LogCapture log;
  EXPECT_EQ(us::parse_stringlist("[1,"), Pieces{});
  EXPECT_EQ(us::tvariant_to_map("a:"), Map{});
  ASSERT_EQ(log.get().size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log.get()[0].rfind("Error on parse: '", 0), 0u);
  EXPECT_NE(log.get()[0].find("\n\n[1,\n\n"), std::string::npos);
  EXPECT_NE(log.get()[1].find("{a:}"), std::string::npos);
}

TEST(StringBraceLists, MapsAndValueArrays) {
  EXPECT_EQ(us::to_map("{x1:0, y1:1}"), (Map{{"x1", "0"}, {"y1", "1"}}));
  // to_map keeps the blank after the colon, whereas array_from_map drops it in the next case.
  EXPECT_EQ(us::to_map("{x1: 0}"), (Map{{"x1", " 0"}}));
  EXPECT_EQ(us::array_from_map("{x1: 0}", "x1"), (Pieces{"0"}));
  EXPECT_EQ(us::array_from_map("{stop:0 red, stop:1 blue}", "stop"), (Pieces{"0 red", "1 blue"}));
  // A map holds one value per key, so the second stop replaces the first; array_from_map is the
  // way to get both.
  EXPECT_EQ(us::to_map("{stop:0 red, stop:1 blue}"), (Map{{"stop", "1 blue"}}));
  EXPECT_EQ(us::to_map("{\"a\":\"b\"}"), (Map{{"a", "b"}}));
  // A colour takes its remaining pieces along.
  EXPECT_EQ(us::array_from_map("{stop:0 rgba(0, 0, 0, 255), stop:1 rgb(1, 2, 3)}", "stop"),
            (Pieces{"0 rgba(0,  0,  0,  255)", "1 rgb(1,  2,  3)"}));
  // Pieces without a value, and a colour cut short, end the call cleanly.
  EXPECT_EQ(us::to_map("{lonely, a:1, c:rgb(1}"), (Map{{"a", "1"}, {"c", "rgb(1"}}));
}

TEST(StringNumbers, LenientReaders) {
  // Reads the leading number and ignores what follows; text without a number gives 0 instead of
  // the exception std::stoi would throw.
  EXPECT_EQ(us::stoi("12px"), 12);
  EXPECT_EQ(us::stoi("  -7"), -7);
  EXPECT_EQ(us::stol("x"), 0);
  EXPECT_EQ(us::stoul("42z"), 42ul);
  EXPECT_DOUBLE_EQ(us::stod("abc"), 0.0);
  EXPECT_DOUBLE_EQ(us::stod("2.5e1q"), 25.0);
  EXPECT_FLOAT_EQ(us::stof("1.25"), 1.25f);
  EXPECT_EQ(us::to_decimal_string(0.5), "0.50");
  EXPECT_EQ(us::to_decimal_string(-3.14159), "-3.14");
}

TEST(StringNumbers, DoubleToStringFifteenSignificantDigits) {
  // Rounding to fifteen digits turns 0.30000000000000004 into 0.3. Exponents are never written,
  // and a value too small to show becomes plain 0 without a minus sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},        {0.25, "0.25"},
      {100, "100"},        {0, "0"},
      {-0.5, "-0.5"},      {0.1 + 0.2, "0.3"},
      {1e-20, "0"},        {-1e-20, "0"},
      {-7, "-7"},          {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"}, {123456.7890123456789, "123456.789012346"},
      {1e15 + 0.5, "1000000000000000"}, {1e20, "100000000000000000000"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(us::double_to_string(v), text) << v;
}

TEST(StringFormat, MeasureFailureIsAnAssertion) {
  // In the C locale a wide character above 0x7F cannot be formatted as %ls.
  const wchar_t bad[] = {static_cast<wchar_t>(0x20AC), 0};
  std::string out;
  try {
    us::sprintf(out, "%ls", bad);
    FAIL() << "no assertion";
  } catch (tAssertException* e) {
    // The assertion is thrown as a pointer, so the handler has to delete it. The expected position
    // is tied to where the assertion stands in its source and moves with it.
    EXPECT_STREQ(e->Message(), "_vscprintf error");
    EXPECT_EQ(e->Line(), 24u);
    delete e;
  }
}
