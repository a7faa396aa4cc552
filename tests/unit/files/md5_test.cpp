/*
 * Checks tMD5 through its one-call form and through the sequence of update, finalize and digest.
 * The one-call form is first tied to published digests and then serves as the reference for data
 * fed in pieces. The state of the object matters: a digest can be had only after finalize, further
 * input is then ignored, and init starts a new message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib_comm/md5.h"

namespace {

// The buffer holds 32 hex digits and the closing zero. The size is passed separately, so zero
// bytes inside the text are hashed as well.
std::string hexOf(const std::string& text) {
  char out[33];
  tMD5::CalcStreamMD5(reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                      static_cast<unsigned int>(text.size()), out);
  return out;
}

TEST(MD5, ReproducesTheRfc1321TestSuite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOf(c.text), c.digest) << '"' << c.text << '"';
}

TEST(MD5, PiecewiseFeedingMatchesOneUpdate) {
  std::string data;
  // Since 7 and 256 share no factor, the low byte runs through all 256 values, zero included,
  // before it repeats.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7 + 3);
  tMD5 bytewise;
  for (char& c : data) bytewise.update(reinterpret_cast<unsigned char*>(&c), 1);
  bytewise.finalize();
  char hex[33];
  ASSERT_NE(bytewise.hex_digest(hex), 0);
  EXPECT_EQ(std::string(hex), hexOf(data));

  // Uneven pieces that straddle block boundaries.
  tMD5 pieces;
  // 1 + 62 leaves 63 bytes waiting, one short of a block; the next 64 cross the boundary, and 65
  // more end exactly on byte 192, three full blocks.
  size_t sizes[] = {1, 62, 64, 65, 127, 200, 481};
  size_t at = 0;
  for (size_t n : sizes) {
    pieces.update(reinterpret_cast<unsigned char*>(&data[at]), static_cast<unsigned int>(n));
    at += n;
  }
  ASSERT_EQ(at, data.size());
  pieces.finalize();
  pieces.hex_digest(hex);
  EXPECT_EQ(std::string(hex), hexOf(data));
}

TEST(MD5, PaddingAroundTheLengthBoundary) {
  // 55 bytes pad into one block, 56 need a second one.
  EXPECT_EQ(hexOf(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  // Padding adds at least one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fits, 56 + 1
  // + 8 = 65 does not.
  EXPECT_EQ(hexOf(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(hexOf(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

TEST(MD5, DigestOnlyOnceFinalised) {
  tMD5 md5;
  unsigned char abc[] = {'a', 'b', 'c'};
  md5.update(abc, 3);
  char hex[33];
  // Known filler makes it visible that a refused digest call leaves the caller's buffer untouched.
  std::memset(hex, 'x', sizeof hex);
  EXPECT_EQ(md5.hex_digest(hex), 0);
  EXPECT_EQ(hex[0], 'x');
  unsigned char raw[16];
  std::memset(raw, 0xAA, sizeof raw);
  md5.raw_digest(raw);
  EXPECT_EQ(raw[0], 0xAA);

  md5.finalize();
  md5.update(abc, 3);  // ignored once finalised
  md5.finalize();      // changes nothing
  md5.hex_digest(hex);
  EXPECT_EQ(std::string(hex), "900150983cd24fb0d6963f7d28e17f72");
  md5.raw_digest(raw);
  // The first and last raw bytes match the outer digit pairs of the hex digest, 90 and 72.
  EXPECT_EQ(raw[0], 0x90);
  EXPECT_EQ(raw[15], 0x72);

  md5.init();
  md5.finalize();
  md5.hex_digest(hex);
  EXPECT_EQ(std::string(hex), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
