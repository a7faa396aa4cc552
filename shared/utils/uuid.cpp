#include "utils/uuid.h"

#include <openssl/rand.h>
#include <uuid/uuid.h>

namespace utils {
namespace uuid {

namespace {

// 16 random bytes from OpenSSL's generator (thread-safe); libuuid's random
// generator should OpenSSL ever fail to deliver.
void random_bytes(unsigned char (&bytes)[16]) {
  if (RAND_bytes(bytes, sizeof bytes) != 1) uuid_generate_random(bytes);
}

}  // namespace

std::string random_token() {
  static const char digits[] = "0123456789abcdef";
  unsigned char r[16];
  random_bytes(r);
  std::string out;
  out.reserve(32);
  for (unsigned char b : r) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string hex(int value) {
  if (value >= 10 && value <= 15) return std::string(1, static_cast<char>('A' + value - 10));
  return std::to_string(value);
}

std::string generate_uuid_v4() {
  static const char digits[] = "0123456789ABCDEF";
  unsigned char r[16];
  random_bytes(r);
  // Each nibble is one unbiased draw of 0..15. 30 free digits take 15 bytes;
  // the variant digit (8..11) takes two bits of the last byte.
  unsigned nibble[30];
  for (int i = 0; i < 15; ++i) {
    nibble[2 * i] = r[i] >> 4;
    nibble[2 * i + 1] = r[i] & 0x0F;
  }
  unsigned variant = 8 + (r[15] & 0x03);

  std::string out;
  out.reserve(36);
  int n = 0;
  auto put = [&](int count) {
    for (int i = 0; i < count; ++i) out += digits[nibble[n++]];
  };
  put(8);
  out += '-';
  put(4);
  out += "-4";
  put(3);
  out += '-';
  out += digits[variant];
  put(3);
  out += '-';
  put(12);
  return out;
}

}  // namespace uuid
}  // namespace utils
