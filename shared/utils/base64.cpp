/*
 * Converts bytes to padded Base64 text and back. Both directions rest on one alphabet: encode
 * indexes it with 6-bit values, and decode looks characters up in a reverse table built from it at
 * compile time.
 */
#include "utils/base64.h"

#include <array>

namespace utils {
namespace base64 {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789+/";

// Character -> value, -1 for anything outside the alphabet ("=" included).
// Constant-initialised, so usable from any static initialiser.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  // Zero is the value of "A", so the zeroed table must be filled with -1 before the alphabet is
  // entered.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

const std::string base64_chars = kAlphabet;

std::string encode(const unsigned char* b, uint32_t n) {
  std::string out;
  out.reserve((static_cast<size_t>(n) + 2) / 3 * 4);
  const char* a = kAlphabet;
  uint32_t i = 0;
  // Since i never passes n, the unsigned difference cannot wrap, whereas i + 3 could near the
  // 32-bit limit.
  for (; n - i >= 3; i += 3) {
    out += a[b[i] >> 2];
    out += a[((b[i] & 0x03) << 4) | (b[i + 1] >> 4)];
    out += a[((b[i + 1] & 0x0F) << 2) | (b[i + 2] >> 6)];
    out += a[b[i + 2] & 0x3F];
  }
  if (n - i == 1) {
    out += a[b[i] >> 2];
    out += a[(b[i] & 0x03) << 4];
    out += "==";
  } else if (n - i == 2) {
    out += a[b[i] >> 2];
    out += a[((b[i] & 0x03) << 4) | (b[i + 1] >> 4)];
    out += a[(b[i + 1] & 0x0F) << 2];
    out += '=';
  }
  return out;
}

std::string encode(const std::string& bytes) {
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

template <typename T>
T decode(const std::string& text) {
  T out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned s[4];
  int k = 0;
  // The unsigned type keeps bytes above 0x7F from becoming negative indexes.
  for (unsigned char c : text) {
    int v = kValues[c];
    if (v < 0) break;
    s[k++] = static_cast<unsigned>(v);
    if (k == 4) {
      // "TWFu" has the values 19, 22, 5, 46, which give the bytes 77, 97, 110: "Man".
      out.push_back(static_cast<char>((s[0] << 2) | (s[1] >> 4)));
      out.push_back(static_cast<char>(((s[1] & 0x0F) << 4) | (s[2] >> 2)));
      out.push_back(static_cast<char>(((s[2] & 0x03) << 6) | s[3]));
      k = 0;
    }
  }
  // An unfinished group of k characters gives k - 1 bytes.
  if (k >= 2) out.push_back(static_cast<char>((s[0] << 2) | (s[1] >> 4)));
  if (k == 3) out.push_back(static_cast<char>(((s[1] & 0x0F) << 4) | (s[2] >> 2)));
  return out;
}

// The template body is visible only here, so another result type needs its own instantiation.
template std::vector<char> decode<std::vector<char>>(const std::string&);
template std::string decode<std::string>(const std::string&);

}  // namespace base64
}  // namespace utils
