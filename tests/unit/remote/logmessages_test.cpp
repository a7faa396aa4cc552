// The time texts and the trace lines of TLogMessages, with a fixed clock and a
// captured print sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_base/services.h"
#include "remote/logmessages.h"

namespace {

using Clock = TLogMessages::Clock;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

Clock::time_point g_now;
Clock::time_point fakeNow() { return g_now; }

std::mutex g_linesLock;
std::vector<std::string> g_lines;
void capture(const char* text) {
  std::lock_guard<std::mutex> hold(g_linesLock);
  g_lines.emplace_back(text);
}

// 31 January 2025, 09:05:07 UTC.
const Clock::time_point kJan31 = Clock::time_point(seconds(1738314307));

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    g_lines.clear();
    g_now = kJan31 + milliseconds(42);
    msprintf_set_sink(&capture);
  }
  void TearDown() override { msprintf_set_sink(nullptr); }
};

TEST_F(TraceTest, ClockText) {
  char out[128];
  TLogMessages::formatClock(kJan31 + milliseconds(42), out, sizeof out);
  EXPECT_STREQ(out, "250131 09:05:07.042");
  TLogMessages::formatClock(kJan31 + milliseconds(7), out, sizeof out);
  EXPECT_STREQ(out, "250131 09:05:07.007");
  TLogMessages::formatClock(kJan31 + milliseconds(999), out, sizeof out);
  EXPECT_STREQ(out, "250131 09:05:07.999");
}

TEST_F(TraceTest, ElapsedText) {
  struct Case {
    Clock::duration d;
    const char* text;
  } cases[] = {
      {milliseconds(75042), "       00:1:15.042"},
      {minutes(61) + milliseconds(2500), "       00:1:2.500"},  // hours are not shown
      {milliseconds(7), "       00:0:0.007"},
      {minutes(59) + seconds(59) + milliseconds(999), "       00:59:59.999"},
      {-seconds(5), "       00:0:0.000"},  // a clock set back
  };
  char out[128];
  for (const Case& c : cases) {
    TLogMessages::formatElapsed(c.d, out, sizeof out);
    EXPECT_STREQ(out, c.text);
  }
}

TEST_F(TraceTest, GetTimeFillsTimeText) {
  TLogMessages log(&fakeNow);
  log.lastReceive = g_now - milliseconds(75042);
  log.getTime(false);
  EXPECT_STREQ(log.timeText, "250131 09:05:07.042");
  log.getTime(true);
  EXPECT_STREQ(log.timeText, "       00:1:15.042");
}

TEST_F(TraceTest, StartsDisabledAndWritesNothing) {
  TLogMessages log(&fakeNow);
  EXPECT_FALSE(log.enabled);
  EXPECT_EQ(log.threadId, 0);
  EXPECT_EQ(log.lastReceive.time_since_epoch().count(), 0);
  log.traceToBrowser(5, 0x809C);
  log.traceFromBrowser(5, 0x8021);
  EXPECT_TRUE(g_lines.empty());
  EXPECT_STREQ(log.timeText, "");  // getTime was not called
}

TEST_F(TraceTest, LineForms) {
  TLogMessages log(&fakeNow);
  log.enabled = true;
  log.threadId = 4711;
  log.resetChronometer();  // the connection's start
  g_now += milliseconds(1500);
  log.traceToBrowser(5, 0x00F7);  // no BIT_COMMIT
  g_now += seconds(1);
  log.traceToBrowser(12345, 0x809C);  // BIT_COMMIT: the chronometer follows
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0], "[250131 09:05:08.542] T 4711\tO    5\t[S__] MS_SHOW\n");
  EXPECT_EQ(g_lines[1], "[250131 09:05:09.542] T 4711\tO 12345\t[SW>] MS_MESSAGEBOX | BIT_COMMIT\n");
  EXPECT_EQ(g_lines[2], "[       00:0:2.500] T 4711\tO 12345\t[__R] CHRONOMETER\n");

  // A message from the browser restarts the chronometer.
  g_lines.clear();
  g_now += seconds(3);
  log.traceFromBrowser(7, 0x8021);
  g_now += milliseconds(250);
  log.traceToBrowser(7, 0x816D);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0], "[250131 09:05:12.542] T 4711\tO    7\t[__R] MS_CLICK | BIT_COMMIT\n");
  EXPECT_EQ(g_lines[1], "[250131 09:05:12.792] T 4711\tO    7\t[SW>] MS_QUIT | BIT_COMMIT\n");
  EXPECT_EQ(g_lines[2], "[       00:0:0.250] T 4711\tO    7\t[__R] CHRONOMETER\n");

  // Codes without a name still make a line.
  g_lines.clear();
  log.traceToBrowser(1, 0x8A8D);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "[250131 09:05:12.792] T 4711\tO    1\t[SW>] MSG_UNKNOWN\n");
}

// The terminal thread and engine threads trace on one connection at once: each
// committing line keeps its chronometer line right after it.
TEST_F(TraceTest, LinesOfSeveralThreadsDoNotMix) {
  TLogMessages log;  // the real clock: the fake one is not thread-safe to move
  log.enabled = true;
  auto trace = [&log](uint16_t comp) {
    for (int i = 0; i < 200; ++i) {
      log.traceToBrowser(comp, 0x809C);
      log.traceFromBrowser(comp, 0x8021);
    }
  };
  std::thread a(trace, 1), b(trace, 2);
  a.join();
  b.join();
  ASSERT_EQ(g_lines.size(), 2u * 200 * 3);
  for (size_t i = 0; i < g_lines.size(); ++i) {
    if (g_lines[i].find("[SW>]") == std::string::npos) continue;
    ASSERT_LT(i + 1, g_lines.size());
    const std::string comp = g_lines[i].substr(g_lines[i].find("\tO "), 7);
    EXPECT_NE(g_lines[i + 1].find(comp + "\t[__R] CHRONOMETER\n"), std::string::npos) << g_lines[i + 1];
  }
}

}  // namespace
