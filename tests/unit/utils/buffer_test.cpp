/*
 * Exercises a growable byte buffer in which appends advance an offset while the capacity, reported
 * by size(), changes separately. The tests fix the byte layout of integers and strings, the growth
 * rule, writes at a given position, and what resizing does to the contents.
 */
#include "utils/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> bytes(const utils::Buffer& b) {
  return std::vector<unsigned char>(b.data(), b.data() + b.offset());
}

using Bytes = std::vector<unsigned char>;

}  // namespace

TEST(Buffer, NewBufferIsEmptyWithItsCapacity) {
  utils::Buffer b(4096);
  EXPECT_TRUE(b.isEmpty());
  EXPECT_EQ(b.offset(), 0u);
  EXPECT_EQ(b.size(), 4096u);
}

TEST(Buffer, LittleEndianLayouts) {
  // Starting at 4 bytes makes the appends grow the buffer too, to 27 written bytes. 258 is 0x0102,
  // stored as 02 01 00 00; 65538 is 0x00010002, of which write_int16 keeps the low half, 02 00.
  utils::Buffer b(4);
  EXPECT_EQ(b.write_int32(258), 4u);
  EXPECT_EQ(b.write_int16(65538), 2u);
  EXPECT_EQ(b.write_int64(1), 8u);
  EXPECT_EQ(b.write_byte('\x7F'), 1u);
  EXPECT_EQ(b.write_int32(-2), 4u);
  EXPECT_EQ(b.write_int64(0x0102030405060708LL), 8u);
  EXPECT_EQ(bytes(b), (Bytes{0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFE, 0xFF,
                             0xFF, 0xFF, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
}

TEST(Buffer, LengthPrefixedStrings) {
  utils::Buffer b(16);
  // The result counts the text without its 4-byte length prefix, so "abc" returns 3 but takes 7
  // bytes.
  EXPECT_EQ(b.write_string("abc", 3), 3u);
  EXPECT_EQ(b.write_string("", 0), 0u);
  char mutableText[] = "x\0y";
  EXPECT_EQ(b.write_string(mutableText, 3), 3u);
  EXPECT_EQ(bytes(b), (Bytes{3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 3, 0, 0, 0, 'x', 0, 'y'}));
}

TEST(Buffer, GrowthDoublesOrJumpsToNeededSize) {
  // The fifth byte doubles 4 to 8; below, 10000 exceeds twice 4096, so the capacity becomes
  // exactly 10000.
  utils::Buffer small(4);
  small.write_int32(1);
  small.write_byte(1);
  EXPECT_EQ(small.size(), 8u);

  utils::Buffer big(4096);
  std::string data(10000, 'z');
  EXPECT_EQ(big.write(data.data(), 10000), 10000u);
  EXPECT_EQ(big.size(), 10000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()), big.offset()), data);
}

TEST(Buffer, ZeroLengthWriteChangesNothing) {
  utils::Buffer b(4);
  EXPECT_EQ(b.write("x", 0, 100), 0u);
  EXPECT_EQ(b.write("x", 0), 0u);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_TRUE(b.isEmpty());
}

TEST(Buffer, PositionedWritesNeverMoveTheOffset) {
  utils::Buffer b(4);
  b.write("abcd", 4);
  EXPECT_EQ(b.write("XY", 2, 1), 2u);
  EXPECT_EQ(b.offset(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "aXYd");
  EXPECT_EQ(b.write("Q", 1, 20), 1u);
  EXPECT_GE(b.size(), 21u);
  EXPECT_EQ(b.offset(), 4u);
  EXPECT_EQ(b.data()[20], 'Q');
  // Only -1 means "append"; other negative positions write nothing.
  EXPECT_EQ(b.write("Q", 1, -2), 0u);
}

TEST(Buffer, AppendingFromItsOwnStorageSurvivesGrowth) {
  utils::Buffer b(4);
  b.write("abcd", 4);
  // The source is the very storage that has to grow to 8 bytes, so its contents must be copied
  // before the old block goes away.
  EXPECT_EQ(b.write(b.data(), 4), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.offset()), "abcdabcd");
}

TEST(Buffer, ShrinkAndClear) {
  utils::Buffer b(4096);
  std::string data(100, 'k');
  b.write(data.data(), 100);
  b.shrink();
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.offset()), data);
  b.shrink();  // offset equals capacity: nothing to do
  EXPECT_EQ(b.size(), 100u);

  b.clear();
  EXPECT_TRUE(b.isEmpty());
  EXPECT_EQ(b.size(), 100u);

  // From capacity 0 doubling gains nothing, so the 3-byte write takes the needed size.
  utils::Buffer empty(4096);
  empty.shrink();
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.write("abc", 3), 3u);
  EXPECT_EQ(empty.size(), 3u);
}

TEST(Buffer, UnlinkSendBufferResizesExactly) {
  utils::Buffer b(8);
  b.write("abcdef", 6);
  EXPECT_TRUE(b.unlinkSendBuffer(32));
  EXPECT_EQ(b.size(), 32u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.offset()), "abcdef");
  // Resizing below the 6 written bytes has to pull the offset back as well, or it would point past
  // the storage.
  EXPECT_TRUE(b.unlinkSendBuffer(0));
  EXPECT_EQ(b.size(), 0u);
  EXPECT_LE(b.offset(), b.size());
}
