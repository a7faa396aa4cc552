// MD5 digests (RFC 1321), fed incrementally, read as raw bytes or lower-case hex.
#pragma once

#include <cstdint>

class tMD5 {
 public:
  tMD5();

  // Back to the initial state: no bytes fed, not finalised.
  void init();
  // Feeds count bytes; ignored once finalised.
  void update(unsigned char* input, unsigned int count);
  // Pads, appends the bit length and stores the digest; ignored when already done.
  void finalize();
  // Copies the 16 digest bytes when finalised; does nothing otherwise.
  void raw_digest(unsigned char* out16);
  // Writes 32 lower-case hex digits and a NUL into out33 and returns non-zero when
  // finalised; writes nothing and returns 0 otherwise.
  int hex_digest(char* out33);

  // One call over a memory block: hex digest into out33; returns 1.
  static int CalcStreamMD5(unsigned char* input, unsigned int count, char* out33);

 private:
  void transform(const unsigned char block[64]);
  static void encode(unsigned char* out, const uint32_t* in, unsigned int len);
  static void decode(uint32_t* out, const unsigned char* in, unsigned int len);

  uint32_t state[4];
  uint32_t count[2];  // bits fed, low word first
  unsigned char buffer[64];
  unsigned char digest[16];
  unsigned char finalized;
};
