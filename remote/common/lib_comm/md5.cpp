/*
 * Computes MD5 digests over input that may arrive in pieces of any size. Input collects in a
 * 64-byte buffer, and each full block is mixed into the four-word state. Finalizing pads the data
 * through the same update path, then stores the digest that the two readers copy out. An object
 * must be initialised again before it can hash another message.
 */
#include "lib_comm/md5.h"

#include <cstdio>
#include <cstring>

namespace {

// Needs n from 1 to 31, since a shift by 32 is undefined; the shift table stays within 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step shift amounts and sine-derived constants of the four rounds.
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

tMD5::tMD5() { init(); }

void tMD5::init() {
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
  count[0] = count[1] = 0;
  std::memset(buffer, 0, sizeof buffer);
  std::memset(digest, 0, sizeof digest);
  finalized = 0;
}

void tMD5::update(unsigned char* input, unsigned int length) {
  if (finalized || length == 0) return;
  // The low count word holds bits, so this gives the bytes waiting in the buffer: after 70 bytes,
  // 560 >> 3 = 70, and 70 & 63 = 6.
  unsigned int index = (count[0] >> 3) & 0x3F;
  uint32_t bits = static_cast<uint32_t>(length) << 3;
  count[0] += bits;
  // A sum smaller than its addend has wrapped, so one is carried. The next line adds the top three
  // length bits that the shift by 3 dropped.
  if (count[0] < bits) count[1]++;
  count[1] += static_cast<uint32_t>(length) >> 29;

  unsigned int partLen = 64 - index;
  unsigned int i = 0;
  if (length >= partLen) {
    std::memcpy(buffer + index, input, partLen);
    transform(buffer);
    // Whole blocks are hashed straight from the input. With 6 bytes buffered and 130 arriving, 58
    // fill the buffer, one block is taken at 58, and the 8 bytes from 122 are kept.
    for (i = partLen; i + 63 < length; i += 64) transform(input + i);
    index = 0;
  }
  std::memcpy(buffer + index, input + i, length - i);
}

void tMD5::finalize() {
  if (finalized) return;
  static unsigned char padding[64] = {0x80};
  unsigned char bits[8];
  // The length must be captured before padding, because update also counts the padding bytes.
  encode(bits, count, 8);
  unsigned int index = (count[0] >> 3) & 0x3F;
  // Pads to 56 modulo 64, leaving 8 bytes for the length; at least one byte is always added. Index
  // 55 gives 1, index 56 gives 64.
  unsigned int padLen = index < 56 ? 56 - index : 120 - index;
  update(padding, padLen);
  update(bits, 8);
  encode(digest, state, 16);
  std::memset(buffer, 0, sizeof buffer);
  // Set only now, because update ignores input once this flag is on.
  finalized = 1;
}

void tMD5::raw_digest(unsigned char* out16) {
  if (finalized) std::memcpy(out16, digest, 16);
}

int tMD5::hex_digest(char* out33) {
  if (!finalized) return 0;
  // Each call writes two digits and a NUL, which the next pair overwrites.
  for (int i = 0; i < 16; ++i) std::snprintf(out33 + 2 * i, 3, "%02x", digest[i]);
  out33[32] = '\0';
  return 1;
}

int tMD5::CalcStreamMD5(unsigned char* input, unsigned int length, char* out33) {
  tMD5 md5;
  md5.update(input, length);
  md5.finalize();
  md5.hex_digest(out33);
  return 1;
}

void tMD5::transform(const unsigned char block[64]) {
  uint32_t x[16];
  decode(x, block, 64);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i >> 4) {
      // The top bits of i pick the round and g the message word, for example i = 17 gives (85 + 1)
      // & 15 = 6.
      case 0: f = F(b, c, d); g = i; break;
      case 1: f = G(b, c, d); g = (5 * i + 1) & 15; break;
      case 2: f = H(b, c, d); g = (3 * i + 5) & 15; break;
      default: f = I(b, c, d); g = (7 * i) & 15; break;
    }
    uint32_t next = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Writes the low byte first whatever the host byte order; len counts bytes and must be a multiple
// of 4.
void tMD5::encode(unsigned char* out, const uint32_t* in, unsigned int len) {
  for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
    out[j] = static_cast<unsigned char>(in[i] & 0xff);
    out[j + 1] = static_cast<unsigned char>((in[i] >> 8) & 0xff);
    out[j + 2] = static_cast<unsigned char>((in[i] >> 16) & 0xff);
    out[j + 3] = static_cast<unsigned char>((in[i] >> 24) & 0xff);
  }
}

void tMD5::decode(uint32_t* out, const unsigned char* in, unsigned int len) {
  for (unsigned int i = 0, j = 0; j < len; ++i, j += 4)
    out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
             (static_cast<uint32_t>(in[j + 2]) << 16) | (static_cast<uint32_t>(in[j + 3]) << 24);
}
