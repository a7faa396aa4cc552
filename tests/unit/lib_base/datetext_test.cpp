/*
 * Checks date texts and their parsers against a fixed clock and time zone. FakeClock hands out
 * g_now and g_nanos; the fixture installs it and resets g_now before its tests, because some
 * change it. Utc builds instants regardless of the zone, so local results can be compared with
 * known UTC times. The DateParsers tests at the end work on text alone and need neither clock nor
 * zone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib_base/datetext.h"

namespace {

// 5 March 2024 14:07:09.042 in a zone three hours behind UTC.
time_t g_now = 0;
long g_nanos = 42000000;
bool g_clockWorks = true;

bool FakeClock(struct timespec* now) {
  now->tv_sec = g_now;
  now->tv_nsec = g_nanos;
  return g_clockWorks;
}

time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC, where mktime would apply the TZ set by the fixture.
  return timegm(&t);
}

class DateTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX counts zone offsets west of Greenwich, so the 3 means local time is UTC minus 3 hours:
    // 17:07:09 UTC shows as 14:07:09.
    setenv("TZ", "<-03>3", 1);
    tzset();
    g_now = Utc(2024, 3, 5, 17, 7, 9);
    g_clockWorks = true;
    SetRealTimeClock(&FakeClock);
  }
  void TearDown() override { SetRealTimeClock(nullptr); }
};

TEST_F(DateTexts, CurrentDateAndTimeTexts) {
  tString s;
  EXPECT_STREQ(GetCurrentDateTime(s).c_str(), "05/03/2024 14:07:09");
  EXPECT_STREQ(GetCurrentDateTimeWithMills(s), "05/03/2024 14:07:09.042");
  std::string std;
  GetCurrentDateTimeWithMills(std);
  EXPECT_EQ(std, "05/03/2024 14:07:09.042");
  EXPECT_STREQ(getCurrentTime().c_str(), "14:07:09");
  EXPECT_EQ(GetCurrentDateTime(), EncodeDate(2024, 3, 5));
  g_clockWorks = false;
  // A failed clock gives the text of a zeroed struct tm: day 0, month 0 + 1, year 0 + 1900.
  EXPECT_STREQ(GetCurrentDateTimeWithMills(s), "00/01/1900 00:00:00.000");
  tString at;
  EXPECT_STREQ(GetDateTime(at, Utc(2024, 1, 1, 2, 0, 0)).c_str(), "31/12/2023 23:00:00");
}

TEST_F(DateTexts, HourOffsets) {
  g_now = Utc(2024, 3, 5, 23 + 3 - 24, 10, 0) + 86400;  // 23:10 local
  char text[16];
  std::memset(text, 0, sizeof text);
  MSGetTimeAtu(text, sizeof text, 1);
  // Hour 23 + 1 is kept as 24 and only 25 wraps to 01, which matches MSGetDateAtu below, where 24
  // still belongs to the same day.
  EXPECT_STREQ(text, "24:10:00");
  MSGetTimeAtu(text, sizeof text, 2);
  EXPECT_STREQ(text, "01:10:00");
  char shortText[4] = {'x', 'x', 'x', 'x'};
  MSGetTimeAtu(shortText, 4, 0);
  EXPECT_EQ(std::memcmp(shortText, "23:1", 4), 0);  // strncpy: no terminator added
  EXPECT_EQ(MSGetDateAtu(0, 1, 0), EncodeDate(2024, 3, 5));  // 24 stays on the day
  EXPECT_EQ(MSGetDateAtu(0, 2, 0), EncodeDate(2024, 3, 6));
  EXPECT_EQ(MSGetDateAtu(0, -24, 0), EncodeDate(2024, 3, 4));
  msdatetime gmt = MSGetDateTimeAtu(0, 0, 1);
  EXPECT_EQ(gmt, EncodeDateTime(2024, 3, 6, 2, 10, 0, 0));
}

TEST_F(DateTexts, FileTimeForms) {
  int64_t t = Utc(2024, 3, 5, 17, 7, 9);
  tString s;
  EXPECT_EQ(fileTimeToQuelm(&t, s), 1);
  EXPECT_STREQ(s.c_str(), "20240305 14:07:09");
  int64_t back = 0;
  EXPECT_EQ(quelmToFileTime(s.c_str(), &back), 1);
  EXPECT_EQ(back, t);
  EXPECT_EQ(fileTimeToFtp(&t, s), 1);
  EXPECT_STREQ(s.c_str(), "Mar 05 14:07");
  EXPECT_EQ(ftpToFileTime("Mar 05 2024 14:07", &back), 1);
  // The parsed text holds no seconds, so the 9 are lost.
  EXPECT_EQ(back, t - 9);
  EXPECT_EQ(ftpToFileTime("Xyz 05 2024 14:07", &back), 0);
  EXPECT_EQ(fileTimeToGMT(&t, s), 1);
  EXPECT_STREQ(s.c_str(), "Tue, 05 Mar 2024 17:07:09 GMT");
  EXPECT_EQ(GMTToFileTime(s.c_str(), &back), 1);
  EXPECT_EQ(back, t);
  int64_t far = INT64_MAX;
  EXPECT_EQ(fileTimeToGMT(&far, s), 0);  // beyond what the C library converts
  int64_t copy = 0;
  EXPECT_EQ(hostToAppTime(&t, &copy), t);
  EXPECT_EQ(copy, t);
}

TEST_F(DateTexts, LocalAndUtc) {
  // Local to UTC adds 3 hours, or 2 with summer set: 22:30 becomes 01:30 or 00:30 on the next day.
  struct {
    const char* in;
    bool toUtc;
    unsigned char summer;
    const char* out;
  } cases[] = {{"20240305 14:07:09", true, 0, "20240305 17:07:09"},
               {"20240305 22:30:00", true, 0, "20240306 01:30:00"},
               {"20240305 22:30:00", true, 1, "20240306 00:30:00"},
               {"20240101 01:00:00", false, 0, "20231231 22:00:00"},
               {"20241231 23:00:00", true, 0, "20250101 02:00:00"}};
  for (auto& c : cases) {
    tString out, err;
    int r = c.toUtc ? localToUTC(c.in, out, err, c.summer) : utcToLocal(c.in, out, err, c.summer);
    EXPECT_EQ(r, 1) << c.in;
    EXPECT_STREQ(out.c_str(), c.out) << c.in;
  }
  tString out, err;
  EXPECT_EQ(localToUTC("20240305 14:07:0", out, err, 0), 0);
  EXPECT_STREQ(out.c_str(), "                 ");
  EXPECT_STREQ(err.c_str(), "Invalid date size on localToUTC. (20240305 14:07:0)");
  // This text has the full 17 characters, so it gets past the size check that stopped the one
  // before and fails on format.
  EXPECT_EQ(utcToLocal("2024-305 14:07:09", out, err, 0), 0);
  EXPECT_STREQ(err.c_str(), "Invalid date format on utcToLocal. Verify (2024-305 14:07:09)");
}

TEST(DateParsers, SplitDate) {
  for (const char* text : {"2024-03-05", "20240305", "2024/3/5", "2024 03 05"}) {
    tString t(text);
    unsigned y, m, d;
    splitDate(t, y, m, d);
    EXPECT_EQ(y, 2024u) << text;
    EXPECT_EQ(m, 3u) << text;
    EXPECT_EQ(d, 5u) << text;
    EXPECT_STREQ(t.c_str(), text);  // the caller's text is unchanged
  }
  unsigned y, m, d;
  splitDate(tString("2024/7"), y, m, d);
  EXPECT_EQ(m, 7u);
  EXPECT_EQ(d, 0u);
  splitDate(tString("2024"), y, m, d);
  EXPECT_EQ(y, 2024u);
  EXPECT_EQ(m, 0u);
  unsigned a, b, c, h, mi, s, ms;
  // With the year last, the other two numbers follow it in text order: 2024, 5, 3. ConvertDateTime
  // below reads the same text day first, as 5 March.
  splitDateTime(tString("05/03/2024 14:07:09.042"), a, b, c, h, mi, s, ms);
  EXPECT_EQ(a, 2024u);
  EXPECT_EQ(b, 5u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(h, 14u);
  EXPECT_EQ(mi, 7u);
  EXPECT_EQ(s, 9u);
  EXPECT_EQ(ms, 42u);
}

TEST(DateParsers, ConvertDateTime) {
  tString out;
  ConvertDateTime(EncodeDate(2024, 3, 5), "hello", &out);
  EXPECT_STREQ(out.c_str(), "05/03/2024 hello");
  tString rest;
  EXPECT_EQ(ConvertDateTime(out, &rest), EncodeDate(2024, 3, 5));
  EXPECT_STREQ(rest.c_str(), "hello");
  // The exception is thrown as a pointer, so the handler deletes it and throws an int for
  // EXPECT_THROW to match. Without an assertion no int is thrown and the check fails.
  EXPECT_THROW(
      try { ConvertDateTime(tString("05/03/2024"), &rest); } catch (tAssertException* e) {
        delete e;
        throw 1;
      },
      int);
}

}  // namespace
