/*
 * Checks conversions between calendar fields and msdatetime, a day count whose fraction is the
 * time of day. In base 0 the empty date is 0 and 1 January 1900 is 2; in base 1 they are -1 and 1.
 * Many checks encode, decode and compare, so an encoder and its decoder must change together.
 * Fixed numbers such as 45292 pin the absolute scale, which a round trip alone would not notice.
 * The Abl functions use a day count of their own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lib_base/datetime.h"

namespace {

struct Ymd {
  unsigned y, m, d;
};

// Returns the decoder's reference arguments as one value. Tests recognise the empty date by its
// three fields adding up to 0.
Ymd Decode(msdatetime x, unsigned char base = 0) {
  Ymd r{};
  DecodeDate(x, r.y, r.m, r.d, base);
  return r;
}

TEST(Dates, EncodeKnownDays) {
  EXPECT_EQ(EncodeDate(1900, 1, 1, 0, 0), 2);
  EXPECT_EQ(EncodeDate(1900, 1, 1, 0, 1), 1);
  EXPECT_EQ(EncodeDate(1899, 12, 30, 0, 0), 0);
  EXPECT_EQ(EncodeDate(2024, 1, 1, 0, 0), 45292);
  EXPECT_EQ(EncodeDate(1, 1, 1, 0, 0), EncodeDate(2001, 1, 1, 0, 0));  // a two-digit year
}

TEST(Dates, EmptyAndInvalidDates) {
  msdatetime out = 123;
  EXPECT_TRUE(DoEncodeDate(0, 0, 0, out, 1940, 0));
  EXPECT_EQ(out, 0);
  EXPECT_EQ(EncodeDate(0, 0, 0), 0);
  out = 123;
  EXPECT_FALSE(DoEncodeDate(2024, 2, 30, out, 1940, 0));
  // EncodeDate gives 0 for an invalid date as well as for the empty one; the bool from
  // DoEncodeDate is what tells them apart.
  EXPECT_EQ(EncodeDate(2024, 2, 30), 0);
  EXPECT_FALSE(DoEncodeDate(10000, 1, 1, out, 1940, 0));
  EXPECT_FALSE(DoEncodeDate(2024, 13, 1, out, 1940, 0));
  EXPECT_FALSE(DoEncodeDate(2024, 0, 5, out, 1940, 0));  // month 0 alone is not the empty date
  EXPECT_EQ(EncodeDate(2023, 2, 29), 0);
  EXPECT_NE(EncodeDate(2024, 2, 29), 0);
}

TEST(Dates, TwoDigitYearsFollowThePivot) {
  // The pivot is the first year of a 100-year window: with 1990, 95 becomes 1995 and 5 becomes
  // 2005. Pivot 0 acts as 1940, so 39 becomes 2039 and 40 becomes 1940.
  struct {
    unsigned year, pivot, expect;
  } cases[] = {{39, 0, 2039}, {40, 0, 1940}, {99, 0, 1999}, {0, 0, 2000},
               {99, 2000, 2099}, {50, 1900, 1950}, {5, 1990, 2005}, {95, 1990, 1995}};
  for (auto& c : cases) {
    Ymd r = Decode(EncodeDate(c.year, 6, 15, c.pivot, 0));
    EXPECT_EQ(r.y, c.expect) << c.year << " pivot " << c.pivot;
    EXPECT_EQ(r.m, 6u);
    EXPECT_EQ(r.d, 15u);
  }
}

TEST(Dates, DecodeEmptyDatesOfBothBases) {
  Ymd r = Decode(0, 0);
  EXPECT_EQ(r.y + r.m + r.d, 0u);
  r = Decode(-1, 1);
  EXPECT_EQ(r.y + r.m + r.d, 0u);
  r = Decode(45292, 0);
  EXPECT_EQ(r.y, 2024u);
  EXPECT_EQ(r.m, 1u);
  EXPECT_EQ(r.d, 1u);
  r = Decode(45292, 1);  // the alternative base counts one day less
  EXPECT_EQ(r.d, 2u);
}

TEST(Dates, RoundTripEveryDayAcrossLeapYearsAndCenturies) {
  // 1899-12-31 .. 2101-01-01 in both bases, plus the corners of the range.
  for (unsigned char base = 0; base <= 1; ++base) {
    msdatetime first = EncodeDate(1899, 12, 31, 0, base);
    msdatetime last = EncodeDate(2101, 1, 1, 0, base);
    // 201 years of 365 days make 73365, the leap days from 1904 to 2096 add 49 (2100 has none),
    // and 31 December 1899 adds one: 73415.
    ASSERT_EQ(last - first, 73415);
    Ymd prev = Decode(first, base);
    for (msdatetime x = first + 1; x <= last; x += 1) {
      Ymd r = Decode(x, base);
      ASSERT_EQ(EncodeDate(r.y, r.m, r.d, 1900, base), x);
      bool nextDay = (r.y == prev.y && r.m == prev.m && r.d == prev.d + 1) ||
                     (r.y == prev.y && r.m == prev.m + 1 && r.d == 1) ||
                     (r.y == prev.y + 1 && r.m == 1 && r.d == 1);
      ASSERT_TRUE(nextDay) << r.y << "-" << r.m << "-" << r.d;
      prev = r;
    }
  }
  for (auto d : {Ymd{1600, 2, 29}, Ymd{2000, 2, 29}, Ymd{9999, 12, 31}, Ymd{100, 3, 1}}) {
    Ymd r = Decode(EncodeDate(d.y, d.m, d.d, 0, 0));
    EXPECT_EQ(r.y, d.y);
    EXPECT_EQ(r.m, d.m);
    EXPECT_EQ(r.d, d.d);
  }
  EXPECT_EQ(EncodeDate(1900, 2, 29), 0);  // 1900 is not a leap year
}

TEST(Dates, HostileDayNumbersDecodeAsEmpty) {
  // In base 0, 31 December 9999 is 2958465 and 1 January 0001 is -693593, so 5e6 and -700000 are
  // finite yet out of range. NaN fails ordered comparisons, so a range check must be written to
  // reject it.
  for (long double x : {(long double)NAN, (long double)INFINITY, -1e30L, 1e30L, 5e6L, -700000.0L}) {
    Ymd r = Decode(x);
    EXPECT_EQ(r.y + r.m + r.d, 0u) << (double)x;
    unsigned h, mi, s, ms;
    DecodeDateTime(x, r.y, r.m, r.d, h, mi, s, ms, 0);
    EXPECT_EQ(r.y, 0u);
  }
}

TEST(Dates, TimeOfDay) {
  msdatetime noon = EncodeDate(2024, 3, 5) + 0.5L;
  unsigned y, m, d, h, mi, s, ms;
  DecodeDateTime(noon, y, m, d, h, mi, s, ms, 0);
  EXPECT_EQ(d, 5u);
  EXPECT_EQ(h, 12u);
  EXPECT_EQ(mi + s + ms, 0u);

  msdatetime t = EncodeDateTime(2024, 3, 5, 14, 7, 9, 42);
  DecodeDateTime(t, y, m, d, h, mi, s, ms, 0);
  EXPECT_EQ(y, 2024u);
  EXPECT_EQ(h, 14u);
  EXPECT_EQ(mi, 7u);
  EXPECT_EQ(s, 9u);
  EXPECT_EQ(ms, 42u);

  // The wire carries doubles: a time that went through one still decodes exactly.
  DecodeDateTime((double)t, y, m, d, h, mi, s, ms, 0);
  // A double near 45356 moves in steps of about 0.6 microseconds, so rounding to the millisecond
  // still gives 42.
  EXPECT_EQ(s, 9u);
  EXPECT_EQ(ms, 42u);
}

TEST(Dates, JustBeforeMidnightIsTheNextDayNotHour24) {
  // The missing 1e-12 of a day is under 0.1 microseconds, so the time rounds to 24:00:00.000. That
  // has to carry into the date, here to 29 February because 2024 is a leap year.
  msdatetime x = EncodeDate(2024, 2, 28) + 0.999999999999L;
  unsigned y, m, d, h, mi, s, ms;
  DecodeDateTime(x, y, m, d, h, mi, s, ms, 0);
  EXPECT_EQ(y, 2024u);
  EXPECT_EQ(m, 2u);
  EXPECT_EQ(d, 29u);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(mi + s + ms, 0u);
  // Year end rolls the year.
  DecodeDateTime(EncodeDate(2023, 12, 31) + 0.9999999999999L, y, m, d, h, mi, s, ms, 0);
  EXPECT_EQ(y, 2024u);
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(d, 1u);
  // One millisecond before midnight stays on its day.
  DecodeDateTime(EncodeDateTime(2023, 12, 31, 23, 59, 59, 999), y, m, d, h, mi, s, ms, 0);
  EXPECT_EQ(d, 31u);
  EXPECT_EQ(h, 23u);
  EXPECT_EQ(ms, 999u);
}

TEST(Dates, DecodeTimeCutsAndTimeStampPacks) {
  unsigned h, mi, s, ms;
  DecodeTime(EncodeDateTime(2024, 1, 1, 23, 59, 59, 999), h, mi, s, ms);
  EXPECT_EQ(h, 23u);
  EXPECT_EQ(mi, 59u);
  EXPECT_EQ(s, 59u);
  // The stored fraction can lie just under 999 ms, and cutting then leaves 998; DecodeDateTime
  // rounds the same time of day to 999.
  EXPECT_GE(ms, 998u);  // cut, not rounded
  TTimeStamp ts = DateTimeToTimeStamp(2.25L, 0);
  EXPECT_EQ(ts.Date, 693596);  // 1 January 1900 counted from 1 January 0001 as 1
  // A quarter of a day is 6 hours, or 21600000 ms.
  EXPECT_EQ(ts.Time, 21600000);
  EXPECT_EQ(DateTimeToTimeStamp(0, 0).Date, 0);
  EXPECT_EQ(DateTimeToTimeStamp(-1, 1).Date, 0);
  unsigned q, r;
  DivMod(-1, 10, q, r);  // unsigned division
  EXPECT_EQ(q, 429496729u);
  EXPECT_EQ(r, 5u);
}

TEST(Dates, Comparisons) {
  // The expected results equal the difference in the highest field that differs: months 3 - 2 = 1,
  // years 2023 - 2024 = -1, hours 10 - 8 = 2, seconds 5 - 1 = 4. This first pair is two days apart
  // yet gives 1.
  EXPECT_EQ(CompareDates(EncodeDate(2024, 3, 1), EncodeDate(2024, 2, 28)), 1);
  EXPECT_EQ(CompareDates(EncodeDate(2023, 3, 1), EncodeDate(2024, 2, 28)), -1);
  EXPECT_EQ(CompareDates(EncodeDate(2024, 3, 1) + 0.9L, EncodeDate(2024, 3, 1)), 0);
  EXPECT_EQ(CompareDateTimes(EncodeDateTime(2024, 3, 1, 10, 0, 0, 0),
                             EncodeDateTime(2024, 3, 1, 8, 30, 0, 0)),
            2);
  EXPECT_EQ(CompareDatesAbl(EncodeDateAbl(2000, 1, 3), EncodeDateAbl(2000, 1, 1)), 2);
  EXPECT_EQ(CompareDateTimesAbl(EncodeDateTimeAbl(2000, 1, 1, 0, 0, 5, 0),
                                EncodeDateTimeAbl(2000, 1, 1, 0, 0, 1, 0)),
            4);
}

TEST(Dates, AblDayNumbers) {
  EXPECT_EQ(EncodeDateAbl(2000, 1, 1), 2451546);
  EXPECT_EQ(EncodeDateAbl(0, 1, 1), 0);
  // The Gregorian reform: 4 October 1582 (Julian) is followed by 15 October.
  EXPECT_EQ(EncodeDateAbl(1582, 10, 15) - EncodeDateAbl(1582, 10, 4), 1);
  struct {
    int y;
    unsigned m, d;
  } cases[] = {{2000, 1, 1}, {1582, 10, 15}, {1582, 10, 4}, {1000, 2, 29},
               {1, 1, 1},    {-1, 12, 31},   {1970, 1, 1},  {2024, 2, 29}};
  // 29 February 1000 exists only in the Julian calendar, so that row fails if Gregorian leap rules
  // are applied before the 1582 reform.
  for (auto& c : cases) {
    int y;
    unsigned m, d;
    DecodeDateAbl(EncodeDateAbl(c.y, c.m, c.d), y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  int y;
  unsigned m, d, h, mi, s, ms;
  DecodeDateTimeAbl(EncodeDateTimeAbl(2000, 1, 1, 18, 30, 15, 250), y, m, d, h, mi, s, ms);
  EXPECT_EQ(h, 18u);
  EXPECT_EQ(mi, 30u);
  EXPECT_EQ(s, 15u);
  EXPECT_EQ(ms, 250u);
  DecodeDateAbl(NAN, y, m, d);
  EXPECT_EQ(y, 0);
}

TEST(Dates, IntervalsRoundTrip) {
  struct {
    unsigned a, b, c, h, mi, s, ms, l;
  } cases[] = {{0, 0, 0, 0, 0, 0, 0, 0},
               {9998, 30, 4, 23, 59, 59, 999, 7},
               {12, 0, 11, 1, 2, 3, 4, 0},
               {1, 29, 11, 12, 0, 0, 0, 3}};
  // Eight fields share one encoded value. The second row fills them all, so a field spilling into
  // another would show.
  for (auto& c : cases) {
    unsigned a, b, cc, h, mi, s, ms, l;
    DecodeInterval(EncodeInterval(c.a, c.b, c.c, c.h, c.mi, c.s, c.ms, c.l), a, b, cc, h, mi, s, ms, l);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(cc, c.c);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(mi, c.mi);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(ms, c.ms);
    EXPECT_EQ(l, c.l);
  }
}

}  // namespace
