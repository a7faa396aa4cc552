/*
 * Converts URL text between its percent-encoded and plain forms, a byte at a time. The decoder
 * joins two hexadecimal digits into each escaped byte, while both encoders share one test for the
 * bytes that need no escape. UrlEncode fills a caller's buffer with a fixed set of kept
 * characters; percentEncode returns a string and lets the caller choose the set.
 */
#include "tsk/url_coding.h"

#include <cctype>
#include <cstring>

namespace Tessaro {

int fromHex2Char(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 87;
}

char to_hex(char nibble) { return "0123456789abcdef"[nibble & 0x0F]; }

namespace {

// Letters, digits and the characters of keep go into a URL as they are.
bool keptInUrl(unsigned char c, const char* keep) {
  // Setting bit 0x20 folds upper case onto lower, so 'A' (0x41) is tested as 'a' (0x61). Zero is
  // excluded because strchr would find the terminator of keep.
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c != 0 && std::strchr(keep, c) != nullptr);
}

}  // namespace

size_t UrlDecode(const char* src, size_t length, char* dst, size_t dstSize, bool decodeSlash) {
  if (length == 0 || src == nullptr || dst == nullptr) return 0;
  size_t out = 0;
  auto put = [&](char c) {
    dst[out++] = c;
    // A full buffer fails even when the text is complete, since the NUL needs a place too: "abc"
    // takes a dstSize of 4.
    if (out >= dstSize) return false;
    dst[out] = '\0';
    return true;
  };
  for (size_t i = 0; i < length;) {
    const char c = src[i];
    if (c == '+') {
      if (!put(' ')) return 0;
      ++i;
    } else if (c == '%' && i + 2 < length) {
      const unsigned high = static_cast<unsigned>(fromHex2Char(src[i + 1]));
      const unsigned low = static_cast<unsigned>(fromHex2Char(src[i + 2]));
      // Characters that are no hexadecimal digits still give a byte: "%zz" yields 35 twice, joined
      // to 0x233, and the mask leaves 0x33, '3'.
      const char byte = static_cast<char>(((high << 4) | low) & 0xFF);
      if (!decodeSlash && byte == '/') {
        for (int k = 0; k < 3; ++k)
          if (!put(src[i + k])) return 0;
      } else {
        // A NUL inside a path would cut it short where the checks look.
        if (!decodeSlash && byte == '\0') return 0;
        if (!put(byte)) return 0;
      }
      i += 3;
    } else {
      if (!put(c)) return 0;
      ++i;
    }
  }
  return out;
}

size_t UrlEncode(const char* src, size_t length, char* dst, size_t dstSize) {
  if (dstSize == 0 || dst == nullptr) return 0;
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (out >= dstSize) return 0;
    if (keptInUrl(c, "&()+,-./:=?[]_{}~")) {
      dst[out++] = static_cast<char>(c);
    } else if (c == ' ') {
      dst[out++] = '+';
    } else {
      // An escape is begun only when all three of its characters fit.
      if (dstSize - out < 3) return 0;
      dst[out++] = '%';
      dst[out++] = to_hex(static_cast<char>(c >> 4));
      dst[out++] = to_hex(static_cast<char>(c));
    }
  }
  if (out < dstSize) dst[out] = '\0';
  return out;
}

std::string percentEncode(std::string_view text, const char* keep) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (keptInUrl(c, keep)) {
      out += ch;
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 0x0F];
    }
  }
  return out;
}

}  // namespace Tessaro
