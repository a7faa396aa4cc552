// Base64 (standard alphabet, "=" padding, no line breaks) for the browser link:
// wrapped JSON messages, page parameters and file contents sent by the browser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace utils {
namespace base64 {

// The 64 alphabet characters in value order.
extern const std::string base64_chars;

std::string encode(const unsigned char* bytes, uint32_t length);
std::string encode(const std::string& bytes);

// Lenient: decoding stops, without error, at the first "=" or at the first
// character outside the alphabet; an unfinished last group gives what its
// characters hold. Instances exist for std::vector<char> and std::string.
template <typename T>
T decode(const std::string& text);

extern template std::vector<char> decode<std::vector<char>>(const std::string&);
extern template std::string decode<std::string>(const std::string&);

}  // namespace base64
}  // namespace utils
