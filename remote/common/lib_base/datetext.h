// Clock readings and date texts: the local date and time of every log line,
// file times (seconds since 1970 UTC) in three text forms and back, local time
// to UTC and back, and parsers of date texts.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include "lib_base/datetime.h"
#include "lib_base/stringz.h"

// The real-time clock every "current" reading goes through; false when it
// cannot be read. Tests install their own; nullptr restores clock_gettime.
using tRealTimeClock = bool (*)(struct timespec* now);
void SetRealTimeClock(tRealTimeClock clock);

extern const char* const months[12];  // "Jan" .. "Dec"
extern const char* const days[7];     // "Sun" .. "Sat"

// "dd/mm/yyyy hh:mm:ss" of the current local time, into out.
tString& GetCurrentDateTime(tString& out);
// The same for a file time.
tString& GetDateTime(tString& out, int64_t fileTime);
// Today's day number (no time of day).
msdatetime GetCurrentDateTime();
// "dd/mm/yyyy hh:mm:ss.mmm" of the current local time ("00/01/1900 00:00:00.000"
// when the clock cannot be read); returns out's characters.
const char* GetCurrentDateTimeWithMills(tString& out);
void GetCurrentDateTimeWithMills(std::string& out);
// "hh:mm:ss" of the current local time.
tString getCurrentTime();
// "hh:mm:ss" with the hour moved by offset (above 24 wraps, 24 stays),
// copied with strncpy into at most n characters of dst.
void MSGetTimeAtu(char* dst, int n, int offset);
// Today's day number, a day later or earlier when current hour + offset
// passes 24 or goes below 0.
msdatetime MSGetDateAtu(int unused, int offset, unsigned char base);
// The current date and time (UTC with useGMT), the date moved as MSGetDateAtu.
msdatetime MSGetDateTimeAtu(unsigned int pivot, int offset, unsigned char useGMT);

// out = "dd/mm/yyyy " followed by text.
void ConvertDateTime(msdatetime date, const char* text, tString* out);
// Splits text at its first blank: out gets what follows; the date before it
// ("dd/mm/yyyy") is returned as a day number.
msdatetime ConvertDateTime(const tString& text, tString* out);

int64_t hostToAppTime(const int64_t* in, int64_t* out);
int64_t appTimeToHost(const int64_t* in, int64_t* out);
// "yyyymmdd hh:mm:ss" local; returns 1.
int fileTimeToQuelm(const int64_t* fileTime, tString& out);
// "Mon dd hh:mm" local; returns 1.
int fileTimeToFtp(const int64_t* fileTime, tString& out);
// "Day, dd Mon yyyy hh:mm:ss GMT"; 0 when the time cannot be converted.
int fileTimeToGMT(const int64_t* fileTime, tString& out);
// The inverses (local time, daylight saving as the zone has it at that date).
int quelmToFileTime(const char* text, int64_t* out);
// "Mon dd yyyy hh:mm"; 0 (out untouched) for an unknown month.
int ftpToFileTime(const char* text, int64_t* out);
// The layout fileTimeToGMT writes, read as UTC; 0 for an unknown month.
int GMTToFileTime(const char* text, int64_t* out);

// "yyyymmdd hh:mm:ss" between local time and UTC (summer: one hour more).
// Bad input: error text, out = 17 blanks, result 0.
int localToUTC(const tString& in, tString& out, tString& error, unsigned char summer);
int utcToLocal(const tString& in, tString& out, tString& error, unsigned char summer);

// "yyyy-mm-dd" (any separators), "yyyymmdd" or "y/m/d".
void splitDate(const tString& text, unsigned int& year, unsigned int& month, unsigned int& day);
// By position in "dd/mm/yyyy hh:mm:ss.mmm": a = year, b = characters 0-1,
// c = 3-4, then hour, minute, second, millisecond.
void splitDateTime(const tString& text, unsigned int& a, unsigned int& b, unsigned int& c,
                   unsigned int& hour, unsigned int& minute, unsigned int& second,
                   unsigned int& msec);
