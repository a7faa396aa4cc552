#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/string.h"

using utils::string::convert;

namespace {

// Runs a conversion, returning its result and what it printed.
int convert_captured(std::string& text, const char* from, const char* to, std::string& printed) {
  testing::internal::CaptureStdout();
  int r = convert(text, from, to);
  printed = testing::internal::GetCapturedStdout();
  return r;
}

}  // namespace

TEST(Convert, RoundTripsSingleByteCodePages) {
  struct Case {
    const char* page;
    std::string native;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {"ISO-8859-1", "\xE9", "\xC3\xA9"},
      {"ISO-8859-1", "caf\xE9 \xFC", "caf\xC3\xA9 \xC3\xBC"},
      {"CP1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"CP1251", "\x88", "\xE2\x82\xAC"},  // the euro sign
  };
  for (const auto& c : cases) {
    std::string text = c.native;
    EXPECT_EQ(convert(text, c.page, "UTF-8"), 1) << c.page;
    EXPECT_EQ(text, c.utf8);
    EXPECT_EQ(convert(text, std::string("UTF-8"), std::string(c.page)), 1);
    EXPECT_EQ(text, c.native);
  }
}

TEST(Convert, EmptyTextConvertsToEmpty) {
  std::string text;
  EXPECT_EQ(convert(text, "ISO-8859-1", std::string("UTF-8")), 1);
  EXPECT_TRUE(text.empty());
}

TEST(Convert, FailureReportsAndKeepsTheText) {
  struct Case {
    std::string input;
    const char* error;
    const char* byteLine;
  };
  const std::vector<Case> cases = {
      {"\xC3", "EINVAL", "-61"},
      {"\xFF", "EILSEQ", "-1"},
      {"ab\xC3\x28", "EILSEQ", "97, 98, -61, 40"},
  };
  for (const auto& c : cases) {
    std::string text = c.input;
    std::string printed;
    EXPECT_EQ(convert_captured(text, "UTF-8", "ISO-8859-1", printed), 0);
    EXPECT_EQ(text, c.input);
    EXPECT_EQ(printed, std::string("Iconv Error: ") + c.error + "\nFrom: UTF-8 To: ISO-8859-1\n\n" + c.byteLine + "\n");
  }
  // The cached descriptor is usable again after a failure.
  std::string text = "\xC3\xA9";
  EXPECT_EQ(convert(text, "UTF-8", "ISO-8859-1"), 1);
  EXPECT_EQ(text, "\xE9");
}

TEST(Convert, CharacterMissingFromTargetPageFails) {
  std::string text = "\xE2\x82\xAC";  // euro sign: not in ISO-8859-1
  std::string printed;
  EXPECT_EQ(convert_captured(text, "UTF-8", "ISO-8859-1", printed), 0);
  EXPECT_EQ(text, "\xE2\x82\xAC");
  EXPECT_EQ(printed.rfind("Iconv Error: EILSEQ\n", 0), 0u);
}

TEST(Convert, OutputIsCutAtFirstZeroByte) {
  std::string text("ab\0cd", 5);
  EXPECT_EQ(convert(text, "ISO-8859-1", "UTF-8"), 1);
  EXPECT_EQ(text, "ab");
  text = "a";
  EXPECT_EQ(convert(text, "UTF-8", "UTF-16LE"), 1);
  EXPECT_EQ(text, "a");
}

TEST(Convert, UnknownCodePageLeavesTextUnchanged) {
  std::string text = "abc";
  std::string printed;
  EXPECT_EQ(convert_captured(text, "NO-SUCH-PAGE", "UTF-8", printed), 0);
  EXPECT_EQ(text, "abc");
  EXPECT_NE(printed.find("From: NO-SUCH-PAGE To: UTF-8"), std::string::npos);
}

TEST(Convert, ConcurrentConversionsDoNotInterfere) {
  std::vector<std::thread> threads;
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 300; ++i) {
        std::string text = t % 2 ? "\xCF\xF0\xE8" : "caf\xE9";
        const char* page = t % 2 ? "CP1251" : "ISO-8859-1";
        std::string original = text;
        if (convert(text, page, "UTF-8") != 1 || convert(text, "UTF-8", page) != 1 || text != original) ++bad[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

TEST(ToWstring, DecodesCodePointsAndDropsIncompleteTail) {
  EXPECT_EQ(utils::string::to_wstring("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::wstring(L"a\u00E9\u20AC\U0001F600"));
  EXPECT_EQ(utils::string::to_wstring("\xEF\xBB\xBFx"), std::wstring(L"\uFEFFx"));
  EXPECT_EQ(utils::string::to_wstring("a\xC3"), std::wstring(L"a"));
  EXPECT_EQ(utils::string::to_wstring("a\xE2\x82"), std::wstring(L"a"));
  for (std::string bad : {"\xFF", "\xC3x", "\xC0\x80", "\xED\xA0\x80", "\x80"})
    EXPECT_THROW(utils::string::to_wstring(bad), std::range_error) << bad;
}
