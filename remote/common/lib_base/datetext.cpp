/*
 * Turns clock readings and file times into fixed-layout texts and day numbers, and reads such
 * texts back by character position. Readings of the current time go through one replaceable clock
 * held in an atomic pointer, and their calendar fields are then printed or passed to the
 * day-number encoders. Writers and parsers share their layouts only by position, so a change on
 * one side must be matched on the other. Zone shifts work on seconds of the day and carry into the
 * day number.
 */
#include "lib_base/datetext.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib_base/hostutil.h"

// Fixed English names, so the texts do not change with the locale; MonthIndex compares against the
// same table the writers print from.
const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

bool SystemClock(struct timespec* now) { return clock_gettime(CLOCK_REALTIME, now) == 0; }

// Never null, because SetRealTimeClock replaces nullptr with SystemClock, so Now calls it
// unchecked. The release store pairs with the acquire load in Now: what a caller set up before
// installing its clock is visible to the threads that use it.
std::atomic<tRealTimeClock> g_clock{&SystemClock};

bool Now(struct timespec* now) { return g_clock.load(std::memory_order_acquire)(now); }

// The current local (or UTC) calendar fields; the epoch when the clock fails.
struct tm NowTm(bool utc = false) {
  struct timespec ts {};
  if (!Now(&ts)) ts.tv_sec = 0;
  time_t t = ts.tv_sec;
  struct tm out {};
  if (utc) {
    msgmtime(&t, &out);
  } else {
    mslocaltime(&t, &out);
  }
  return out;
}

msdatetime Today(const struct tm& t, unsigned char base) {
  return EncodeDate(unsigned(t.tm_year + 1900), unsigned(t.tm_mon + 1), unsigned(t.tm_mday), 1940, base);
}

int DayMove(int hour, int offset) {
  int h = hour + offset;
  // Hour 24 still belongs to the same day, as in MSGetTimeAtu: hour 22 with offset 2 gives 0, with
  // offset 3 gives 1. The move is one day at most, which covers offsets of up to 24 hours either
  // way.
  return h > 24 ? 1 : h < 0 ? -1 : 0;
}

// The decimal number in n characters of text from p (strtol; no digits: 0).
// A position beyond the text is the sub-string assertion.
unsigned int Num(const tString& text, int32_t p, int32_t n) {
  return unsigned(std::strtol(text.Copy(p, n).c_str(), nullptr, 10));
}

int MonthIndex(const tString& text, int32_t p) {
  tString m = text.Copy(p, 3);
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(m.c_str(), months[i]) == 0) return i;
  return -1;
}

tString& LocalForm(tString& out, const struct tm& t) {
  return out.sprintf("%02d/%02d/%04d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

int64_t MakeLocal(struct tm& t) {
  t.tm_isdst = -1;  // the zone's own rule at that date, as localtime wrote it
  // mktime brings out-of-range fields back into range, so 32 January becomes 1 February instead of
  // an error.
  return int64_t(mktime(&t));
}

}  // namespace

void SetRealTimeClock(tRealTimeClock clock) {
  g_clock.store(clock != nullptr ? clock : &SystemClock, std::memory_order_release);
}

tString& GetCurrentDateTime(tString& out) { return LocalForm(out, NowTm()); }

tString& GetDateTime(tString& out, int64_t fileTime) {
  time_t t = time_t(fileTime);
  struct tm local {};
  mslocaltime(&t, &local);
  return LocalForm(out, local);
}

msdatetime GetCurrentDateTime() { return Today(NowTm(), 0); }

const char* GetCurrentDateTimeWithMills(tString& out) {
  struct timespec ts {};
  // Reads the clock directly because NowTm drops the nanoseconds. On failure it prints a fixed
  // text, not the epoch that NowTm falls back to.
  if (!Now(&ts)) {
    out.sprintf("%02d/%02d/%04d %02d:%02d:%02d.%03d", 0, 1, 1900, 0, 0, 0, 0);
    return out.c_str();
  }
  time_t t = ts.tv_sec;
  struct tm local {};
  mslocaltime(&t, &local);
  out.sprintf("%02d/%02d/%04d %02d:%02d:%02d.%03d", local.tm_mday, local.tm_mon + 1,
              local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
              int(ts.tv_nsec / 1000000));
  return out.c_str();
}

void GetCurrentDateTimeWithMills(std::string& out) {
  tString s;
  // The returned pointer refers to the characters of s, so they must be copied into out before s
  // goes away.
  out = GetCurrentDateTimeWithMills(s);
}

tString getCurrentTime() {
  struct tm t = NowTm();
  tString out;
  out.sprintf("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

void MSGetTimeAtu(char* dst, int n, int offset) {
  if (dst == nullptr || n <= 0) return;
  struct tm t = NowTm();
  int h = t.tm_hour + offset;
  if (h > 24) h -= 24;
  if (h < 0) h += 24;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, t.tm_min, t.tm_sec);
  // strncpy fills the rest of the n characters with zeros, so dst must really hold n; the
  // eight-character text gets its terminator only when n is 9 or more.
  std::strncpy(dst, text, size_t(n));
}

msdatetime MSGetDateAtu(int, int offset, unsigned char base) {
  struct tm t = NowTm();
  return Today(t, base) + DayMove(t.tm_hour, offset);
}

msdatetime MSGetDateTimeAtu(unsigned int pivot, int offset, unsigned char useGMT) {
  struct tm t = NowTm(useGMT != 0);
  // The offset decides only the day: at 23:00 with offset 3 the result is tomorrow's date, still
  // with 23:00 as its time.
  return EncodeDateTime(unsigned(t.tm_year + 1900), unsigned(t.tm_mon + 1), unsigned(t.tm_mday),
                        unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec), 0, pivot, 0) +
         DayMove(t.tm_hour, offset);
}

void ConvertDateTime(msdatetime date, const char* text, tString* out) {
  if (out == nullptr) return;
  unsigned int y, m, d;
  DecodeDate(date, y, m, d, 0);
  out->sprintf("%02u/%02u/%04u %s", d, m, y, text != nullptr ? text : "");
}

msdatetime ConvertDateTime(const tString& text, tString* out) {
  const char* blank = std::strchr(text.c_str(), ' ');
  if (blank == nullptr) DoAssert(__FILE__, __LINE__, "invalid apos on tString::Copy()", 0);
  int32_t at = int32_t(blank - text.c_str());
  // out is written before the date is cut from text, so the two must be different strings.
  if (out != nullptr) *out = text.Copy(at + 1);
  tString date = text.Copy(0, at);
  return EncodeDate(Num(date, 6, 4), Num(date, 3, 2), Num(date, 0, 2), 0, 0);
}

int64_t hostToAppTime(const int64_t* in, int64_t* out) {
  // Both scales are the same here, so the value passes unchanged; a null input counts as 0 and a
  // null output is skipped.
  int64_t v = in != nullptr ? *in : 0;
  if (out != nullptr) *out = v;
  return v;
}

int64_t appTimeToHost(const int64_t* in, int64_t* out) { return hostToAppTime(in, out); }

int fileTimeToQuelm(const int64_t* fileTime, tString& out) {
  time_t t = time_t(*fileTime);
  struct tm l {};
  mslocaltime(&t, &l);
  out.sprintf("%.4d%.2d%.2d %.2d:%.2d:%.2d", l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour,
              l.tm_min, l.tm_sec);
  return 1;
}

int fileTimeToFtp(const int64_t* fileTime, tString& out) {
  time_t t = time_t(*fileTime);
  struct tm l {};
  mslocaltime(&t, &l);
  // This text has no year, while ftpToFileTime reads one at position 7, so the two layouts are not
  // interchangeable.
  out.sprintf("%3s %.2d %.2d:%.2d", months[l.tm_mon], l.tm_mday, l.tm_hour, l.tm_min);
  return 1;
}

int fileTimeToGMT(const int64_t* fileTime, tString& out) {
  time_t t = time_t(*fileTime);
  struct tm g {};
  if (msgmtime(&t, &g) == nullptr) return 0;
  // Padding the day to two digits keeps the month at position 8 and the year at 12, where
  // GMTToFileTime looks for them.
  out.sprintf("%s, %2.2d %s %d %2.2d:%2.2d:%2.2d GMT", days[g.tm_wday], g.tm_mday, months[g.tm_mon],
              g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return 1;
}

int quelmToFileTime(const char* text, int64_t* out) {
  tString s(text);
  struct tm t {};
  t.tm_year = int(Num(s, 0, 4)) - 1900;
  t.tm_mon = int(Num(s, 4, 2)) - 1;
  t.tm_mday = int(Num(s, 6, 2));
  t.tm_hour = int(Num(s, 9, 2));
  t.tm_min = int(Num(s, 12, 2));
  t.tm_sec = int(Num(s, 15, 2));
  *out = MakeLocal(t);
  return 1;
}

int ftpToFileTime(const char* text, int64_t* out) {
  tString s(text);
  int month = MonthIndex(s, 0);
  if (month < 0) return 0;
  struct tm t {};
  t.tm_mon = month;
  t.tm_mday = int(Num(s, 4, 2));
  t.tm_year = int(Num(s, 7, 4)) - 1900;
  t.tm_hour = int(Num(s, 12, 2));
  t.tm_min = int(Num(s, 15, 2));
  *out = MakeLocal(t);
  return 1;
}

int GMTToFileTime(const char* text, int64_t* out) {
  tString s(text);
  int month = MonthIndex(s, 8);
  if (month < 0) return 0;
  struct tm t {};
  // The weekday and the trailing zone name are not looked at. timegm below takes the fields as
  // UTC, so the host's zone plays no part.
  t.tm_mday = int(Num(s, 5, 2));
  t.tm_mon = month;
  t.tm_year = int(Num(s, 12, 4)) - 1900;
  t.tm_hour = int(Num(s, 17, 2));
  t.tm_min = int(Num(s, 20, 2));
  t.tm_sec = int(Num(s, 23, 2));
  *out = int64_t(timegm(&t));
  return 1;
}

namespace {

// Adds the zone's offset to the seconds of the day, carries at most one day into the day number
// and decodes the sum. For example, "20240701 00:30:00" to UTC with timezone -3600 and summer set
// gives 1800 - 3600 - 3600 = -5400, then 81000 on the day before: "20240630 22:30:00".
int ShiftZone(const tString& in, tString& out, tString& error, unsigned char summer, bool toUtc) {
  const char* name = toUtc ? "localToUTC" : "utcToLocal";
  const char* bad = nullptr;
  if (in.Length() != 17) {
    bad = "size";
  } else {
    for (int32_t i = 0; i < 17; ++i) {
      char c = in.c_str()[i];
      if (!(c >= '0' && c <= '9') && c != ' ' && c != ':') bad = "format";
    }
  }
  if (bad != nullptr) {
    // The first letter of bad tells "size" from "format", so these words cannot be changed freely.
    if (bad[0] == 's') {
      error.sprintf("Invalid date size on %s. (%s)", name, in.c_str());
    } else {
      error.sprintf("Invalid date format on %s. Verify (%s)", name, in.c_str());
    }
    out = "                 ";
    return 0;
  }
  // Sets timezone, the seconds west of UTC in standard time, so it must run before the offset is
  // used.
  tzset();
  long s = long(Num(in, 9, 2)) * 3600 + long(Num(in, 12, 2)) * 60 + long(Num(in, 15, 2));
  s += toUtc ? timezone : -timezone;
  if (summer) s += toUtc ? -3600 : 3600;
  msdatetime date = EncodeDate(Num(in, 0, 4), Num(in, 4, 2), Num(in, 6, 2), 1900, 0);
  // Exactly 86400 needs no carry: as a fraction it is one whole day, so the sum already decodes to
  // midnight of the next day.
  if (s > 86400) {
    s -= 86400;
    date += 1;
  } else if (s < 0) {
    s += 86400;
    date -= 1;
  }
  unsigned int y, mo, d, h, mi, se, ms;
  // The decoder rounds to the millisecond; cutting could turn a fraction slightly below the true
  // value into the second before.
  DecodeDateTime(date + msdatetime(s) * 1000 / 86400000, y, mo, d, h, mi, se, ms, 0);
  out.sprintf("%.4u%.2u%.2u %.2u:%.2u:%.2u", y, mo, d, h, mi, se);
  return 1;
}

}  // namespace

int localToUTC(const tString& in, tString& out, tString& error, unsigned char summer) {
  return ShiftZone(in, out, error, summer, true);
}

int utcToLocal(const tString& in, tString& out, tString& error, unsigned char summer) {
  return ShiftZone(in, out, error, summer, false);
}

void splitDate(const tString& text, unsigned int& year, unsigned int& month, unsigned int& day) {
  tString s(text.c_str());
  bool slash = std::strchr(s.c_str(), '/') != nullptr;
  int32_t len = s.Length();
  if (len == 10 || (len == 8 && !slash)) {
    // Blanks count as zeros, so "2024 3 5" reads as 2024, 3, 5.
    s.Replace(' ', '0');
    year = Num(s, 0, 4);
    month = Num(s, len == 10 ? 5 : 4, 2);
    day = Num(s, len == 10 ? 8 : 6, 2);
    return;
  }
  year = month = day = 0;
  if (slash) {
    const char* p = s.c_str();
    year = unsigned(std::strtol(p, nullptr, 10));
    const char* first = std::strchr(p, '/');
    month = unsigned(std::strtol(first + 1, nullptr, 10));
    const char* second = std::strchr(first + 1, '/');
    // Without a second slash the day stays 0: "2024/3" gives 2024, 3, 0.
    if (second != nullptr) day = unsigned(std::strtol(second + 1, nullptr, 10));
    return;
  }
  while (s.Length() < 9) s.Concat('0');
  // The zeros appended above make positions 4 and 6 exist in short texts: "202403" becomes
  // "202403000" and gives day 0.
  year = Num(s, 0, 4);
  month = Num(s, 4, 2);
  day = Num(s, 6, 2);
}

void splitDateTime(const tString& text, unsigned int& a, unsigned int& b, unsigned int& c,
                   unsigned int& hour, unsigned int& minute, unsigned int& second,
                   unsigned int& msec) {
  a = Num(text, 6, 4);
  b = Num(text, 0, 2);
  c = Num(text, 3, 2);
  hour = Num(text, 11, 2);
  minute = Num(text, 14, 2);
  second = Num(text, 17, 2);
  // Needs text up to position 20; one that stops after the seconds has 19 characters and meets the
  // sub-string assertion.
  msec = Num(text, 20, 3);
}
