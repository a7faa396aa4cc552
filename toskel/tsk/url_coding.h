// Percent-decoding and -encoding of request targets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Tessaro {

// Decodes length bytes of src into dst: "+" gives a blank, "%" and two
// hexadecimal digits give one byte, any other byte is copied; a NUL follows
// every byte written. With decodeSlash false (a path) an encoded "/" stays
// as its three characters, so that it cannot split a segment, and an encoded
// NUL makes the whole decoding fail. A "%" without two characters after it
// is copied as it stands. Returns the bytes written; 0 for an empty input,
// a refused input, or when the output reaches dstSize (pass length + 1).
size_t UrlDecode(const char* src, size_t length, char* dst, size_t dstSize, bool decodeSlash);

// Encodes length bytes of src into dst: letters, digits and & ( ) + , - . / :
// = ? [ ] _ { } ~ as they are, a blank as "+", any other byte as "%" and two
// lower-case hexadecimal digits; a NUL follows when there is room. Returns the
// bytes written without the NUL, or 0 when dst is too small (pass 3 * length + 1).
size_t UrlEncode(const char* src, size_t length, char* dst, size_t dstSize);

// Letters, digits and the characters of keep as they are, every other byte as
// "%" and two upper-case hexadecimal digits.
std::string percentEncode(std::string_view text, const char* keep);

// The lower-case hexadecimal digit of the low four bits.
char to_hex(char nibble);
// The value of one hexadecimal digit as the decoder reads it: c - '0' for a
// decimal digit, else the lower-cased code minus 87 (no character is refused).
int fromHex2Char(char c);

}  // namespace Tessaro
