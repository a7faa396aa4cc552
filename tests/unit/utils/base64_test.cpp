/*
 * Pins down base64 encoding, decoding into both std::string and std::vector<char>, and the
 * alphabet's order, using literal cases and a seeded round trip.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace b64 = utils::base64;

TEST(Base64, EncodesRfcVectorsAndBothHighCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"a", "YQ=="},         {"ab", "YWI="},
      {"abc", "YWJj"},  {"\xFF", "/w=="},      {"\xFB\xFF", "+/8="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) EXPECT_EQ(b64::encode(plain), text) << plain;
  const unsigned char raw[] = {0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(b64::encode(raw, 4), "AAAAAQ==");
}

TEST(Base64, DecodesLenientlyStoppingAtFirstForeignCharacter) {
  // Decoding ends at the first character outside the alphabet, '=' included, and keeps whole bytes
  // only. "YW=Jj" has two usable characters, 12 bits, so it yields 'a' and drops 4 bits; "Y" has 6
  // bits and yields nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"YWJj", "abc"},        {"YWI=", "ab"},  {"YWI", "ab"},    {"YQ", "a"},     {"QQ", "A"},
      {"QQ==", "A"},          {"Y", ""},       {"", ""},         {"=YWJj", ""},   {"YWJj\nZGVm", "abc"},
      {"YW=Jj", "a"},         {"YWJj ZGVm", "abc"},              {"YW-_", "a"},
  };
  for (const auto& [text, plain] : cases) {
    EXPECT_EQ(b64::decode<std::string>(text), plain) << text;
    std::vector<char> v = b64::decode<std::vector<char>>(text);
    EXPECT_EQ(std::string(v.begin(), v.end()), plain) << text;
  }
}

TEST(Base64, RoundTripsAnyBytesIncludingNul) {
  // The fixed seed repeats the same bytes on every run; lengths 0 to 63 cover each remainder
  // modulo 3, and so each padding form.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 64; ++n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string text = b64::encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(b64::decode<std::string>(text), bytes);
  }
}

TEST(Base64, AlphabetIsInValueOrder) {
  ASSERT_EQ(b64::base64_chars.size(), 64u);
  EXPECT_EQ(b64::base64_chars.substr(0, 3), "ABC");
  EXPECT_EQ(b64::base64_chars.substr(26, 2), "ab");
  EXPECT_EQ(b64::base64_chars.substr(52), "0123456789+/");
}
