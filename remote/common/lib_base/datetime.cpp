/*
 * Converts calendar dates to day numbers and back, with the time of day as the fraction, in three
 * numberings: the standard one, a Julian-Day-Number one and an interval one. Encoders work out the
 * whole day and add Fraction. Decoders take the floor first, so the fraction runs forward from
 * midnight for negative numbers too: -1.25 is day -2 at 18:00. Where the time is rounded,
 * TimeOfDay must run before the date is decoded, because it may move the day.
 */
#include "lib_base/datetime.h"

#include <cmath>

#include "lib_base/numfmt.h"

const int MonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                              {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
const int IMSecsPerDay = 86400000;

namespace {

// Days from 1 January 0001 to 30 December 1899.
constexpr int64_t kDaysToEpoch = 693594;
// Days from 1 January 0001 to 31 December 9999: the last decodable day.
constexpr int64_t kLastDay = 3652058;

// The time of day of a day number in milliseconds, rounded as the decoders
// round it: first to 15 significant digits, then to a whole millisecond.
double RoundedTimeOfDay(msdatetime x, msdatetime whole) {
  double g = static_cast<double>((x - whole) * 86400000.0L);
  double ip;
  if (std::modf(g, &ip) == 0.0) return g;
  if (ip > 99999999999999.0) return ip;
  // 1234.4999999999998 has four whole digits, so it is first rounded to 11 decimals, giving
  // 1234.5, and then to 1235; rounding once would give 1234. The zero case avoids log10(0).
  int digits = ip == 0.0 ? 0 : static_cast<int>(std::floor(std::log10(ip))) + 1;
  return RoundHalfUp(RoundHalfUp(g, 15 - digits), 0);
}

void SplitTime(double ms, unsigned int& hour, unsigned int& minute, unsigned int& second,
               unsigned int& msec) {
  // 45296789 ms splits into 12 h, 34 min, 56 s and 789 ms. A negative value counts as 0.
  uint64_t t = ms > 0 ? static_cast<uint64_t>(ms) : 0;
  hour = static_cast<unsigned int>(t / 3600000);
  t %= 3600000;
  minute = static_cast<unsigned int>(t / 60000);
  t %= 60000;
  second = static_cast<unsigned int>(t / 1000);
  msec = static_cast<unsigned int>(t % 1000);
}

double Fraction(unsigned int hour, unsigned int minute, unsigned int second, unsigned int msec) {
  // The fields are not range-checked: hour 25 gives more than 1 and so moves the day. The double
  // factors keep the products out of unsigned arithmetic, where they could wrap.
  return (static_cast<double>(msec) + second * 1000.0 + minute * 60000.0 + hour * 3600000.0) /
         86400000.0;
}

// Splits off the time of day, rounded to the millisecond, and returns the
// day number whose date goes with it: a time that rounds up to midnight is
// the start of the next day, not hour 24 of this one.
msdatetime TimeOfDay(msdatetime x, unsigned int& hour, unsigned int& minute, unsigned int& second,
                     unsigned int& msec) {
  hour = minute = second = msec = 0;
  if (!std::isfinite(static_cast<double>(x))) return x;
  msdatetime whole = std::floor(x);
  double g = RoundedTimeOfDay(x, whole);
  // 1.9999999999 has about 86399999.99 ms, which rounds to 86400000 and becomes day 2 at
  // 00:00:00.000. Without this step the time would read 24:00 on day 1.
  if (g >= 86400000.0) {
    g -= 86400000.0;
    x = whole + 1;
  }
  SplitTime(g, hour, minute, second, msec);
  return x;
}

int Diff(unsigned int a, unsigned int b) { return static_cast<int>(a) - static_cast<int>(b); }

}  // namespace

bool IsLeapYear(unsigned int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool DoEncodeDate(unsigned int year, unsigned int month, unsigned int day, msdatetime& out,
                  unsigned int pivot, unsigned char base) {
  if (month == 0 || day == 0) {
    out = 0;
    return year == 0 && month == 0 && day == 0;
  }
  if (year < 100) {
    // With pivot 1940, year 24 becomes 1924, lies before the pivot and moves on to 2024; 75
    // becomes 1975 and stays.
    unsigned int p = pivot > 1900 ? pivot : 1900;
    unsigned int century = p / 100 * 100;
    year += century;
    if (year < p) year += 100;
  }
  // From here on a refusal leaves out as the caller had it, unlike the zero month or day above,
  // which sets it to 0.
  if (year > 9999 || month > 12) return false;
  const int* lengths = MonthDays[IsLeapYear(year) ? 1 : 0];
  if (day > static_cast<unsigned int>(lengths[month - 1])) return false;
  int64_t d = day;
  for (unsigned int m = 1; m < month; ++m) d += lengths[m - 1];
  int64_t y = static_cast<int64_t>(year) - 1;
  // For 1 January 1900, y is 1899 and the sum is 693135 + 474 - 18 + 4 + 1 - 693594 = 2.
  out = static_cast<msdatetime>(y * 365 + y / 4 - y / 100 + y / 400 + d - kDaysToEpoch -
                                (base ? 1 : 0));
  return true;
}

msdatetime EncodeDate(unsigned int year, unsigned int month, unsigned int day, unsigned int pivot,
                      unsigned char base) {
  msdatetime out = 0;
  // A refused date and the empty date both return 0; a caller that must tell them apart needs
  // DoEncodeDate.
  if (!DoEncodeDate(year, month, day, out, pivot == 0 ? 1940 : pivot, base)) return 0;
  return out;
}

msdatetime EncodeDateTime(unsigned int year, unsigned int month, unsigned int day,
                          unsigned int hour, unsigned int minute, unsigned int second,
                          unsigned int msec, unsigned int pivot, unsigned char base) {
  return EncodeDate(year, month, day, pivot, base) + Fraction(hour, minute, second, msec);
}

TTimeStamp DateTimeToTimeStamp(msdatetime x, unsigned char base) {
  TTimeStamp ts{0, 0};
  // Only the exact empty value is caught: 0.5 in the standard base is noon on 30 December 1899.
  if (x == (base ? -1 : 0)) return ts;
  // Wire doubles may be anything: keep far-off and non-numbers out of the
  // integer conversions (they decode as the empty date).
  if (!std::isfinite(static_cast<double>(x))) return ts;
  msdatetime whole = std::floor(x);
  if (whole < -kDaysToEpoch || whole > kLastDay) return ts;
  ts.Date = static_cast<int32_t>(whole + kDaysToEpoch);
  ts.Time = static_cast<int32_t>(86400000.0L * (x - whole));
  return ts;
}

void DivMod(int dividend, unsigned int divisor, unsigned int& quotient, unsigned int& remainder) {
  unsigned int u = static_cast<unsigned int>(dividend);
  quotient = u / divisor;
  remainder = u % divisor;
}

void DecodeDate(msdatetime x, unsigned int& year, unsigned int& month, unsigned int& day,
                unsigned char base) {
  year = month = day = 0;
  TTimeStamp ts = DateTimeToTimeStamp(x, base);
  if (ts.Date <= 0) return;
  // t counts from 0 at 1 January 0001. Day numbers in the alternative base are already one
  // smaller, so only the standard base subtracts 1.
  int64_t t = base ? ts.Date : ts.Date - 1;
  if (t < 0 || t > kLastDay) return;
  unsigned int y = 1;
  // Spans of 400, 100, 4 and 1 years have 146097, 36524, 1461 and 365 days. Day 2 gives t =
  // 693595: four 400-year spans leave 109207, two centuries leave 36159, 24 four-year groups leave
  // 1095 and three years leave 0, so the date is 1 January 1900.
  while (t >= 146097) {
    t -= 146097;
    y += 400;
  }
  unsigned int q, r;
  DivMod(static_cast<int>(t), 36524, q, r);
  // The last day of a 400-year span would fall into a fifth century (146096 / 36524 = 4); it
  // belongs to the fourth, which is one day longer.
  if (q == 4) {
    q = 3;
    r += 36524;
  }
  y += 100 * q;
  DivMod(static_cast<int>(r), 1461, q, r);
  y += 4 * q;
  DivMod(static_cast<int>(r), 365, q, r);
  // Likewise for 31 December of a leap year: 1460 / 365 = 4, but it is day 365, counted from 0, of
  // the fourth year.
  if (q == 4) {
    q = 3;
    r = 365;
  }
  y += q;
  const int* lengths = MonthDays[IsLeapYear(y) ? 1 : 0];
  unsigned int m = 0;
  while (m < 11 && r >= static_cast<unsigned int>(lengths[m])) r -= lengths[m++];
  year = y;
  month = m + 1;
  day = r + 1;
}

void DecodeDateTime(msdatetime x, unsigned int& year, unsigned int& month, unsigned int& day,
                    unsigned int& hour, unsigned int& minute, unsigned int& second,
                    unsigned int& msec, unsigned char base) {
  // The date comes from the number TimeOfDay returns, so date and time agree after a round-up. A
  // finite number outside the decodable years still gets its time, with date 0/0/0.
  DecodeDate(TimeOfDay(x, hour, minute, second, msec), year, month, day, base);
}

void DecodeTime(msdatetime x, unsigned int& hour, unsigned int& minute, unsigned int& second,
                unsigned int& msec) {
  // Cuts where DecodeDateTime rounds: 1.9999999999 reads 23:59:59.999 here and midnight there.
  SplitTime(DateTimeToTimeStamp(x, 0).Time, hour, minute, second, msec);
}

int CompareDates(msdatetime a, msdatetime b) {
  unsigned int y1, m1, d1, y2, m2, d2;
  // Values that decode to no date become 0/0/0, so they equal one another and come before real
  // dates. The result may be in years, months or days, so only its sign can be compared between
  // calls.
  DecodeDate(a, y1, m1, d1, 0);
  DecodeDate(b, y2, m2, d2, 0);
  if (y1 != y2) return Diff(y1, y2);
  if (m1 != m2) return Diff(m1, m2);
  return Diff(d1, d2);
}

int CompareDateTimes(msdatetime a, msdatetime b) {
  int c = CompareDates(a, b);
  if (c != 0) return c;
  unsigned int h1, n1, s1, ms1, h2, n2, s2, ms2;
  DecodeTime(a, h1, n1, s1, ms1);
  DecodeTime(b, h2, n2, s2, ms2);
  if (h1 != h2) return Diff(h1, h2);
  if (n1 != n2) return Diff(n1, n2);
  if (s1 != s2) return Diff(s1, s2);
  return Diff(ms1, ms2);
}

msdatetime EncodeDateAbl(int year, unsigned int month, unsigned int day) {
  if (year == 0) return 0;
  // With no year 0, year -1 becomes 0 for the arithmetic. January and February are then counted as
  // months 13 and 14 of the year before, which puts the leap day at the end of the counted year.
  int64_t jy = year < 0 ? static_cast<int64_t>(year) + 1 : year;
  int64_t jm;
  if (month > 2) {
    jm = static_cast<int64_t>(month) + 1;
  } else {
    jy -= 1;
    jm = static_cast<int64_t>(month) + 13;
  }
  // For 1 January 2000, jy = 1999 and jm = 14 give 730134 + 428 + 1 + 1720995 = 2451558; the
  // correction below, 2 - 19 + 4, makes it 2451545, and the final + 1 gives 2451546.
  int64_t j = static_cast<int64_t>(std::floor(365.25 * static_cast<double>(jy))) +
              static_cast<int64_t>(std::floor(30.6001 * static_cast<double>(jm))) + day + 1720995;
  // 588829 is 15 + 31 * (10 + 12 * 1582), that is 15 October 1582; dates from then on get the
  // Gregorian century correction.
  if (static_cast<int64_t>(day) + 31 * (static_cast<int64_t>(month) + 12 * int64_t{year}) >=
      588829) {
    int64_t ja = static_cast<int64_t>(0.01 * static_cast<double>(jy));
    j += 2 - ja + static_cast<int64_t>(0.25 * static_cast<double>(ja));
  }
  return static_cast<msdatetime>(j + 1);
}

msdatetime EncodeDateTimeAbl(int year, unsigned int month, unsigned int day, unsigned int hour,
                             unsigned int minute, unsigned int second, unsigned int msec) {
  return EncodeDateAbl(year, month, day) + Fraction(hour, minute, second, msec);
}

void DecodeDateAbl(msdatetime x, int& year, unsigned int& month, unsigned int& day) {
  year = 0;
  month = day = 0;
  // Below Julian Day 0 and far beyond year 9999 nothing is decoded.
  if (!std::isfinite(static_cast<double>(x)) || x < 1 || x > 100000000) return;
  int64_t j = static_cast<int64_t>(x) - 1;
  // The calendars are ten days apart just before the change, so taking ten off lets the Gregorian
  // formula below give Julian dates there: 2299161 decodes as 4 October 1582, 2299162 as 15
  // October. The branch for older dates adds the ten back.
  if (j <= 2299160) j -= 10;
  if (j <= 2298170) {
    int64_t jb = j + 10 + 1524;
    float diff = static_cast<float>(jb - 2439870) - 122.1f;
    int64_t jc = static_cast<int64_t>(6680 + diff / 365.25);
    int64_t jd = static_cast<int64_t>(365 * jc + 0.25 * static_cast<double>(jc));
    int64_t je = static_cast<int64_t>(static_cast<double>(jb - jd) / 30.6001);
    int64_t d = jb - jd - static_cast<int64_t>(30.6001 * static_cast<double>(je));
    int64_t m = je - 1 > 12 ? je - 13 : je - 1;
    int64_t y = m > 2 ? jc - 4716 : jc - 4715;
    if (y == 0) y = -1;
    year = static_cast<int>(y);
    month = static_cast<unsigned int>(m);
    day = static_cast<unsigned int>(d);
    return;
  }
  // The truncating divisions are part of the method, so the terms must not be regrouped. j =
  // 2451545 gives n = 68, i = 99 and k = 11, hence day 1, month 1 and year 100 * 19 + 99 + 1 =
  // 2000.
  int64_t l = j + 68569;
  int64_t n = 4 * l / 146097;
  l -= (146097 * n + 3) / 4;
  int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  int64_t k = 80 * l / 2447;
  day = static_cast<unsigned int>(l - 2447 * k / 80);
  l = k / 11;
  month = static_cast<unsigned int>(k + 2 - 12 * l);
  year = static_cast<int>(100 * (n - 49) + i + l);
}

void DecodeDateTimeAbl(msdatetime x, int& year, unsigned int& month, unsigned int& day,
                       unsigned int& hour, unsigned int& minute, unsigned int& second,
                       unsigned int& msec) {
  DecodeDateAbl(TimeOfDay(x, hour, minute, second, msec), year, month, day);
}

int CompareDatesAbl(msdatetime a, msdatetime b) {
  int y1, y2;
  unsigned int m1, d1, m2, d2;
  DecodeDateAbl(a, y1, m1, d1);
  DecodeDateAbl(b, y2, m2, d2);
  if (y1 != y2) return y1 - y2;
  if (m1 != m2) return Diff(m1, m2);
  return Diff(d1, d2);
}

int CompareDateTimesAbl(msdatetime a, msdatetime b) {
  int y1, y2;
  unsigned int m1, d1, h1, n1, s1, ms1, m2, d2, h2, n2, s2, ms2;
  // Times are rounded to the millisecond here, while CompareDateTimes cuts them.
  DecodeDateTimeAbl(a, y1, m1, d1, h1, n1, s1, ms1);
  DecodeDateTimeAbl(b, y2, m2, d2, h2, n2, s2, ms2);
  if (y1 != y2) return y1 - y2;
  const unsigned int l[] = {m1, d1, h1, n1, s1, ms1};
  const unsigned int r[] = {m2, d2, h2, n2, s2, ms2};
  for (int i = 0; i < 6; ++i)
    if (l[i] != r[i]) return Diff(l[i], r[i]);
  return 0;
}

msdatetime EncodeInterval(unsigned int a, unsigned int b, unsigned int c, unsigned int hour,
                          unsigned int minute, unsigned int second, unsigned int msec,
                          unsigned int l) {
  // The 64-bit factors keep large fields from wrapping. Fields come back unchanged only while c is
  // below 12, b * 12 + c below 365 and a below 9999: c = 15 decodes as b = 1, c = 3.
  return static_cast<msdatetime>(uint64_t{l} * 3649635 + uint64_t{a} * 365 + uint64_t{b} * 12 + c) +
         Fraction(hour, minute, second, msec);
}

void DecodeInterval(msdatetime x, unsigned int& a, unsigned int& b, unsigned int& c,
                    unsigned int& hour, unsigned int& minute, unsigned int& second,
                    unsigned int& msec, unsigned int& l) {
  a = b = c = hour = minute = second = msec = l = 0;
  // The upper limit keeps l within 32 bits: 1e15 / 3649635 is about 274 million.
  if (!std::isfinite(static_cast<double>(x)) || x < 0 || x > 1e15L) return;
  // The floor is taken after rounding, so a time that rounds up to midnight adds one day before
  // the split.
  msdatetime whole = std::floor(TimeOfDay(x, hour, minute, second, msec));
  uint64_t f = static_cast<uint64_t>(whole);
  l = static_cast<unsigned int>(f / 3649635);
  uint64_t r = f - uint64_t{l} * 3649635;
  a = static_cast<unsigned int>(r / 365);
  r -= uint64_t{a} * 365;
  b = static_cast<unsigned int>(r / 12);
  c = static_cast<unsigned int>(r - uint64_t{b} * 12);
}
