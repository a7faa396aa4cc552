#include "lib_comm/apcompress.h"

#include <zlib.h>

int ap_compress(unsigned char* dest, uint32_t* destLen, const unsigned char* source, uint32_t sourceLen) {
  uLongf n = *destLen;
  int r = compress(dest, &n, source, sourceLen);
  *destLen = static_cast<uint32_t>(n);
  return r;
}

int ap_compress2(unsigned char* dest, uint32_t* destLen, const unsigned char* source, uint32_t sourceLen,
                 int level) {
  uLongf n = *destLen;
  int r = compress2(dest, &n, source, sourceLen, level);
  *destLen = static_cast<uint32_t>(n);
  return r;
}

int ap_uncompress(unsigned char* dest, uint32_t* destLen, const unsigned char* source, uint32_t sourceLen) {
  uLongf n = *destLen;
  int r = uncompress(dest, &n, source, sourceLen);
  *destLen = static_cast<uint32_t>(n);
  return r;
}
