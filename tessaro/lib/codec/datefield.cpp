/*
 * Formats and reads dates at fixed character positions, leaving the calendar arithmetic to
 * DecodeDate and EncodeDate. The same language flag must be used in both directions for a text to
 * give back its day number.
 */
#include "lib/codec/datefield.h"

#include <cstdlib>
#include <cstring>

namespace codec {

namespace {

// Writes v with at least `width` digits; returns the characters written.
size_t putDigits(unsigned v, size_t width, char* out) {
  // Digits come out lowest first and are reversed below; a 32-bit unsigned has at most ten.
  char tmp[12];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) tmp[n++] = '0';
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Copies the characters because strtol needs a terminator; n must not exceed 7.
long field(const char* p, size_t n) {
  char text[8];
  std::memcpy(text, p, n);
  text[n] = 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace

size_t formatDate(msdatetime date, bool language, char* out) {
  unsigned year = 0, month = 0, day = 0;
  DecodeDate(date, year, month, day, language ? 1 : 0);
  size_t n = putDigits(day, 2, out);
  out[n++] = '/';
  n += putDigits(month, 2, out + n);
  out[n++] = '/';
  n += putDigits(year, 4, out + n);
  out[n] = 0;
  return n;
}

bool hasDateSeparators(const char* p, size_t n) { return n >= 6 && p[2] == '/' && p[5] == '/'; }

msdatetime parseDate(const char* p, size_t n, bool language) {
  if (n < 6) return 0;
  const long day = field(p, 2);
  const long month = field(p + 3, 2);
  // "01/02/99" leaves two characters for the year, and a text of exactly six leaves none, which
  // reads as year 0.
  const long year = field(p + 6, n - 6 < 4 ? n - 6 : 4);
  return EncodeDate(static_cast<unsigned>(year), static_cast<unsigned>(month), static_cast<unsigned>(day), 0,
                    language ? 1 : 0);
}

}  // namespace codec
