/*
 * Checks how ExecutionInfo turns its messages into lines of the framework log, caught in g_entries
 * by a callback. A message logged with false waits until the object is destroyed; one logged with
 * true sends out those waiting and itself, as error lines. The fixture installs a settable
 * processor clock, a manual wall clock and the callback before each test and takes them out
 * afterwards, since they are process-wide.
 */
#include "tsk/ExecutionInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tsk/clock.h"
#include "tsk/log.h"

using namespace Tessaro;

namespace {

std::vector<std::string> g_entries;
void capture(const char* text, uint32_t length) { g_entries.emplace_back(text, length); }

int64_t g_cpu = 0;
int64_t fakeCpu() { return g_cpu; }

class ExecutionInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_entries.clear();
    // Not zero, so that offsets are seen to be relative: the first message prints 0ms at this
    // reading, and 2000 more prints 2ms.
    g_cpu = 1000000;
    ExecutionInfo::setProcessorClock(fakeCpu);
    setClock(&clock_);
    log_tsk::init(15, false, capture, 0, 0);
  }
  void TearDown() override {
    ExecutionInfo::setProcessorClock(nullptr);
    // clock_ dies with the fixture, so its address must not stay installed.
    setClock(nullptr);
    log_tsk::init(15, false, nullptr, 0, 0);
  }
  // The entry's text after the line head "... LOG0130 I ".
  static std::string body(const std::string& line, const char* letter) {
    const std::string mark = std::string(" ") + letter + " ";
    // The first match is the level, as no single-letter word comes before it in the line head; a
    // line of another level gives an empty text.
    size_t at = line.find(mark);
    return at == std::string::npos ? std::string() : line.substr(at + 3);
  }
  std::string header() {
    char date[128];
    ExecutionInfo::formatDateAndTime(date, sizeof date, 0);
    return std::string(date) + ", " + ExecutionInfo::getSource() + "(" + std::to_string(getpid()) + "/";
  }
  ManualClock clock_{1700000000};
};

// Every message is a line of the framework log of its own, its head first:
// no text of a message starts a line.
TEST_F(ExecutionInfoTest, OneQuietMessageIsAnInfoLine) {
  {
    ExecutionInfo info;
    info.logMessage(false, "/src/toskel/tsk/IpcSocket.cpp", 77, 0, 0, nullptr, 0, "hello %d", 5);
    EXPECT_TRUE(g_entries.empty());
  }
  ASSERT_EQ(g_entries.size(), 1u);
  const std::string b = body(g_entries[0], "I");
  EXPECT_EQ(b.substr(0, header().size()), header());
  EXPECT_EQ(b.substr(b.find("), ") + 3), "0ms [IpcSocket.cpp:77], hello 5\n");
}

TEST_F(ExecutionInfoTest, ConnectionCodeMakesErrorLinesWithCodesAndOffsets) {
  ExecutionInfo info;
  info.logMessage(false, "a.cpp", 1, 0, 0, nullptr, 0, "one");
  g_cpu += 2000;
  info.logMessage(false, "a.cpp", 2, 0, 0, nullptr, 0, "two");
  g_cpu += 2000;
  // The length 11 counts the zero byte and the text behind it, yet the data shown ends at the
  // zero. The -1 is printed as an unsigned 64-bit number.
  info.logMessage(true, "a.cpp", 3, 5, -1, "raw\0ignored", 11, "three\nfour");
  const char* const expected[] = {
      "0ms [a.cpp:1], one\n",
      "2ms [a.cpp:2], two\n",
      "4ms [a.cpp:3], conCode: 5, retCode: 18446744073709551615, message: three\\nfour, rawdata: size: 11, data: "
      "\"raw\"\n",
  };
  ASSERT_EQ(g_entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string b = body(g_entries[i], "E");
    EXPECT_EQ(b.substr(0, header().size()), header()) << i;
    EXPECT_EQ(b.substr(b.find("), ") + 3), expected[i]) << i;
  }
}

TEST_F(ExecutionInfoTest, MaskWithoutTheLevelDropsTheEntry) {
  log_tsk::init(log_tsk::I, false, capture, 0, 0);
  ExecutionInfo info;
  info.logMessage(true, "a.cpp", 1, 3, 0, nullptr, 0, "error entry");
  EXPECT_TRUE(g_entries.empty());
}

// With 9999 bytes, the text from ", rawdata" to the closing quote adds 31 characters to the data,
// and a terminator makes 32. The fifth digit of 10000 needs one more, so there the closing quote
// is cut off.
TEST_F(ExecutionInfoTest, RawTextBufferIsSizePlus32) {
  for (size_t size : {9999u, 10000u}) {
    g_entries.clear();
    std::string raw(size, 'r');
    ExecutionInfo info;
    info.logMessage(true, "a.cpp", 1, 0, 0, raw.data(), raw.size(), "m");
    ASSERT_EQ(g_entries.size(), 1u);
    const std::string& e = g_entries[0];
    const bool quoted = e.substr(e.size() - 3) == "r\"\n";
    EXPECT_EQ(quoted, size == 9999u) << size;
  }
}

TEST(ExecutionInfoStatic, FileNamesAndDate) {
  EXPECT_STREQ(ExecutionInfo::extractFileName("/a/b/c.cpp"), "c.cpp");
  EXPECT_STREQ(ExecutionInfo::extractFileName("c.cpp"), "c.cpp");
  EXPECT_STREQ(ExecutionInfo::extractFileName("/c.cpp"), "/c.cpp");
  char buf[128];
  const time_t t = 1700000000;
  tm lt{};
  localtime_r(&t, &lt);
  char expect[64];
  strftime(expect, sizeof expect, "%Y-%m-%d %H:%M:%S, ", &lt);
  const char* days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  EXPECT_EQ(std::string(ExecutionInfo::formatDateAndTime(buf, sizeof buf, t)), std::string(expect) + days[lt.tm_wday]);
}

}  // namespace
