// One-shot zlib compression of message frames behind 32-bit lengths.
// Each copies the length into zlib's type, calls zlib and copies it back
// whatever the result. Results are zlib's: 0 OK, -3 damaged data, -4 out of
// memory, -5 destination too small. Reentrant; no state.
#pragma once

#include <cstdint>

int ap_compress(unsigned char* dest, uint32_t* destLen, const unsigned char* source, uint32_t sourceLen);
int ap_compress2(unsigned char* dest, uint32_t* destLen, const unsigned char* source, uint32_t sourceLen,
                 int level);
int ap_uncompress(unsigned char* dest, uint32_t* destLen, const unsigned char* source, uint32_t sourceLen);
