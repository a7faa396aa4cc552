// Literal wire bytes for tests: a little-endian builder and a hex view that
// shows where two byte strings part.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace support {

// Little-endian bytes, built left to right.
struct Bytes {
  std::string s;
  Bytes& u8(unsigned v) {
    s += static_cast<char>(v);
    return *this;
  }
  Bytes& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
  Bytes& u32(uint64_t v) { return le(v, 4); }
  Bytes& i32(int64_t v) { return le(static_cast<uint64_t>(v), 4); }
  Bytes& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
  Bytes& dbl(double d) {
    char b[8];
    std::memcpy(b, &d, 8);
    s.append(b, 8);
    return *this;
  }
  Bytes& raw(const std::string& t) {
    s += t;
    return *this;
  }
  // A text on the server's stream: its bytes and a zero byte.
  Bytes& z(const std::string& t) {
    s += t;
    s += '\0';
    return *this;
  }
  // A browser text: a 32-bit count and the bytes.
  Bytes& t(const std::string& text) { return u32(text.size()).raw(text); }
  operator std::string() const { return s; }

 private:
  Bytes& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) u8(static_cast<unsigned>((v >> (8 * i)) & 0xFF));
    return *this;
  }
};

// "0A 1B ...": upper-case hex, one space between bytes.
inline std::string hex(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace support
