// Day-number dates: an extended-precision count of days whose fraction is the
// time of day. Day 0 is 30 December 1899 (1 January 1900 is day 2); with the
// alternative base every day number is one smaller. The empty date is 0 in the
// standard base and -1 in the alternative base.
#pragma once

#include <cstdint>

// The date-time value of message fields and 'D' values.
typedef long double msdatetime;

// Month lengths of a common year (row 0) and of a leap year (row 1).
extern const int MonthDays[2][12];
// Milliseconds in a day.
extern const int IMSecsPerDay;

// Time of day in milliseconds and days since 1 January 0001 plus one.
// Returned as one 64-bit value: time in the low half, date in the high half.
struct TTimeStamp {
  int32_t Time;
  int32_t Date;
};

bool IsLeapYear(unsigned int year);

// True when the fields make a date (or are all 0, the empty date). A year
// below 100 is placed in the century that makes it not earlier than the pivot
// (at least 1900).
bool DoEncodeDate(unsigned int year, unsigned int month, unsigned int day, msdatetime& out,
                  unsigned int pivot, unsigned char base);
// The day number of a date, or 0 when the fields are not a date. Pivot 0 is 1940.
msdatetime EncodeDate(unsigned int year, unsigned int month, unsigned int day,
                      unsigned int pivot = 0, unsigned char base = 0);
msdatetime EncodeDateTime(unsigned int year, unsigned int month, unsigned int day,
                          unsigned int hour, unsigned int minute, unsigned int second,
                          unsigned int msec, unsigned int pivot = 0, unsigned char base = 0);
// Splits the whole days of a day number; the empty date (and any day number
// outside years 1 to 9999, or not a number) gives 0/0/0.
void DecodeDate(msdatetime date, unsigned int& year, unsigned int& month, unsigned int& day,
                unsigned char base = 0);
// As DecodeDate, and the time of day rounded to the nearest millisecond. A
// time that rounds up to midnight is 00:00:00.000 of the next day.
void DecodeDateTime(msdatetime date, unsigned int& year, unsigned int& month, unsigned int& day,
                    unsigned int& hour, unsigned int& minute, unsigned int& second,
                    unsigned int& msec, unsigned char base = 0);
// The time of day, cut (not rounded) to whole milliseconds.
void DecodeTime(msdatetime date, unsigned int& hour, unsigned int& minute, unsigned int& second,
                unsigned int& msec);
TTimeStamp DateTimeToTimeStamp(msdatetime date, unsigned char base = 0);
// Unsigned division of the dividend (taken as unsigned) by the divisor.
void DivMod(int dividend, unsigned int divisor, unsigned int& quotient, unsigned int& remainder);

// First non-zero difference (first minus second) of year, month, day.
int CompareDates(msdatetime a, msdatetime b);
// As CompareDates, then hour, minute, second and millisecond.
int CompareDateTimes(msdatetime a, msdatetime b);

// Julian-Day-Number based day numbers (JDN + 1; 1 January 2000 is 2,451,546);
// the Julian calendar before 15 October 1582, no year 0.
msdatetime EncodeDateAbl(int year, unsigned int month, unsigned int day);
msdatetime EncodeDateTimeAbl(int year, unsigned int month, unsigned int day, unsigned int hour,
                             unsigned int minute, unsigned int second, unsigned int msec);
void DecodeDateAbl(msdatetime date, int& year, unsigned int& month, unsigned int& day);
void DecodeDateTimeAbl(msdatetime date, int& year, unsigned int& month, unsigned int& day,
                       unsigned int& hour, unsigned int& minute, unsigned int& second,
                       unsigned int& msec);
int CompareDatesAbl(msdatetime a, msdatetime b);
int CompareDateTimesAbl(msdatetime a, msdatetime b);

// Interval numbers: l x 3,649,635 + a x 365 + b x 12 + c, plus a time of day.
msdatetime EncodeInterval(unsigned int a, unsigned int b, unsigned int c, unsigned int hour,
                          unsigned int minute, unsigned int second, unsigned int msec,
                          unsigned int l);
void DecodeInterval(msdatetime x, unsigned int& a, unsigned int& b, unsigned int& c,
                    unsigned int& hour, unsigned int& minute, unsigned int& second,
                    unsigned int& msec, unsigned int& l);
