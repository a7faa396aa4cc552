/*
 * Converts text between a named code page and UTF-8, taking the cheapest way that gives the right
 * bytes. set sorts the name into one of four kinds, and toUtf8 and fromUtf8 then return the input
 * itself, run a short Latin-1 loop or call iconv. Converted texts share one string per thread, so
 * a result has to be used or copied before the same thread converts again.
 */
#include "lib/codec/codepage.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

#include "utils/string.h"

namespace codec {

namespace {

bool startsWith(const std::string& s, const char* prefix) {
  return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Shared by both directions and by each CodePage object on the thread. An earlier result must not
// be passed in as input, because the Latin-1 loops resize and overwrite this string while they
// read p.
std::string& scratch() {
  thread_local std::string s;
  return s;
}

CodePage::Text viaIconv(const char* p, size_t n, const char* from, const char* to) {
  std::string& s = scratch();
  s.assign(p, n);
  // Converts in place and may change the length, so data and size are taken from s afterwards.
  utils::string::convert(s, from, to);
  return {s.data(), s.size()};
}

}  // namespace

// ORs the bytes together eight at a time, so a high bit set anywhere survives into acc for the
// single test at the end. memcpy allows p to be unaligned. No bytes at all count as ASCII.
bool isAscii(const char* p, size_t n) {
  size_t i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

void CodePage::set(const std::string& name) {
  name_ = name;
  // The exact names are tested before the prefixes: "ISO-8859-1" also begins with "ISO-8859" and
  // would otherwise miss the direct Latin-1 loop, while "ISO-8859-15" equals none of them and
  // falls through to the prefix test.
  if (strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "UTF8") == 0) {
    kind_ = kUtf8;
  } else if (strcasecmp(name.c_str(), "ISO-8859-1") == 0 || strcasecmp(name.c_str(), "ISO8859-1") == 0 ||
             strcasecmp(name.c_str(), "LATIN1") == 0) {
    kind_ = kLatin1;
  } else if (startsWith(name, "ISO-8859") || startsWith(name, "ISO8859") || startsWith(name, "CP125") ||
             startsWith(name, "WINDOWS-125") || startsWith(name, "CP850") || startsWith(name, "CP437") ||
             startsWith(name, "KOI8") || strcasecmp(name.c_str(), "ASCII") == 0) {
    // Code pages whose first 128 characters are ASCII: plain ASCII texts are
    // the same bytes in UTF-8.
    kind_ = kAsciiCompatible;
  } else {
    kind_ = kOther;
  }
}

CodePage::Text CodePage::toUtf8(const char* p, size_t n) const {
  if (kind_ == kUtf8 || n == 0 || (kind_ != kOther && isAscii(p, n))) return {p, n};
  if (kind_ == kLatin1) {
    // Every ISO-8859-1 byte is the code point of the same value.
    std::string& s = scratch();
    // Room for the worst case of two bytes per character, cut to the real length after the loop.
    // Byte 0xE9 becomes 0xC3 0xA9.
    s.resize(2 * n);
    char* o = &s[0];
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x80) {
        *o++ = static_cast<char>(c);
      } else {
        *o++ = static_cast<char>(0xC0 | (c >> 6));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    s.resize(static_cast<size_t>(o - s.data()));
    return {s.data(), s.size()};
  }
  return viaIconv(p, n, name_.c_str(), "UTF-8");
}

CodePage::Text CodePage::fromUtf8(const char* p, size_t n) const {
  if (kind_ == kUtf8 || n == 0 || (kind_ != kOther && isAscii(p, n))) return {p, n};
  if (kind_ == kLatin1) {
    // Code points up to U+00FF map to one byte each; anything else (or a
    // malformed sequence) is left to iconv and its error report.
    std::string& s = scratch();
    // The result is never longer than the input, since two bytes shrink to one: 0xC3 0xA9 gives
    // back 0xE9.
    s.resize(n);
    char* o = &s[0];
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x80) {
        *o++ = static_cast<char>(c);
      } else if ((c == 0xC2 || c == 0xC3) && i + 1 < n && (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80) {
        *o++ = static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(p[i + 1]) & 0x3F));
        // Skips the continuation byte that was just merged.
        ++i;
      } else {
        // Starts again from the whole input at p; the part already converted in the scratch is
        // overwritten.
        return viaIconv(p, n, "UTF-8", name_.c_str());
      }
    }
    s.resize(static_cast<size_t>(o - s.data()));
    return {s.data(), s.size()};
  }
  return viaIconv(p, n, "UTF-8", name_.c_str());
}

}  // namespace codec
