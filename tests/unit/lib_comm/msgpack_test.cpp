/*
 * Pins down the byte layouts of message headers, length-prefixed packs, tagged values and binary
 * lists by comparing them with literal bytes and reading them back. The value and list readers
 * take a final flag: with 1 short input asserts, with 0 it yields a zero or empty result. The last
 * test feeds them random bytes and accepts either outcome, as long as positions and capacities
 * stay within the stream.
 */
#include <gtest/gtest.h>

#include "../lib_base/stream_test_util.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "lib_comm/msgpack.h"
#include "lib_comm/wirevalues.h"

namespace {

TEST(MsgPack, HeaderIsCachedUntilWritten) {
  TMsgPack m;
  EXPECT_EQ(m.HeaderSize(), 4u);
  m.SetHeader(0x0001, 0xC16E);
  m.WriteMSInt(5);
  // Integers go out low byte first: 0xC16E becomes 6E C1 behind the two-byte handle.
  EXPECT_EQ(Bytes(m.Memory(), m.Memory() + m.Size()), (Bytes{1, 0, 0x6E, 0xC1, 5, 0, 0, 0}));
  EXPECT_EQ(m.Handle(), 1);
  EXPECT_EQ(m.Code(), 0xC16E);
  EXPECT_EQ(m.modified, 0);
  m.WriteMSInt(6);  // a field write leaves the cache alone
  EXPECT_EQ(m.modified, 0);
  // Offset 2 is the code's place behind the handle. Without the stale mark Code() would still
  // return 0xC16E.
  m.WriteMSMsg(0x413A, 2);  // a header write marks it stale
  EXPECT_EQ(m.modified, 1);
  EXPECT_EQ(m.Code(), 0x413A);
}

TEST(DataPack, SplitsLengthPrefixedMessages) {
  TDataPack pack;
  EXPECT_EQ(pack.HeaderSize(), 6u);
  TMsgPack a, b;
  a.SetHeader(2, 0x0485);
  a.WriteMSString("x");
  b.SetHeader(3, 0x816D);
  pack.WriteStream(&a);
  pack.WriteStream(&b);
  // The length counts the message header too: 4 plus "x" and its zero make 6, and a message
  // without fields gives 4.
  EXPECT_EQ(Payload(pack), (Bytes{6, 0, 0, 0, 2, 0, 0x85, 0x04, 'x', 0, 4, 0, 0, 0, 3, 0, 0x6D, 0x81}));
  pack.Position(0);
  TMsgPack m;
  ASSERT_EQ(pack.NextMsgPack(&m), 1);
  EXPECT_EQ(m.Handle(), 2);
  EXPECT_EQ(m.Code(), 0x0485);
  EXPECT_EQ(m.Position(), 0u);
  EXPECT_STREQ(m.ReadMSString().c_str(), "x");
  ASSERT_EQ(pack.NextMsgPack(&m), 1);
  EXPECT_EQ(m.Code(), 0x816D);  // the refill marked the cache stale
  EXPECT_EQ(m.PayloadSize(), 0u);
  // At the end of the pack the message stays as it was, so only the return value tells that
  // nothing was read.
  EXPECT_EQ(pack.NextMsgPack(&m), 0);
  EXPECT_EQ(m.Code(), 0x816D);

  TDataPack bad;
  Fill(bad, {0xFF, 0xFF, 0, 0, 1, 0, 2, 0});
  EXPECT_EQ(AssertText([&] { bad.NextMsgPack(&m); }), MS_ERR_STREAM_LENGTH);
  Fill(bad, {2, 0, 0, 0, 1, 0});  // shorter than a message header
  EXPECT_EQ(AssertText([&] { bad.NextMsgPack(&m); }), MS_ERR_STREAM_LENGTH);
  // Two bytes cannot hold the four-byte length, so the integer read itself asserts.
  Fill(bad, {2, 0});
  EXPECT_EQ(AssertText([&] { bad.NextMsgPack(&m); }), "Invalid ReadMSUint");
}

// Swapping reverses the bytes of numbers and dates only. A null string is written as an empty one,
// and a date travels as an eight-byte double: 45000.5 is 0x40E5F91000000000.
TEST(WireValues, TaggedValueByteLayouts) {
  struct {
    std::function<void(TValue&)> set;
    Bytes little, swapped;
  } cases[] = {
      {[](TValue& v) { v.setString("ab"); }, {'C', 'a', 'b', 0}, {'C', 'a', 'b', 0}},
      {[](TValue& v) { v.setString(nullptr); }, {'C', 0}, {'C', 0}},
      {[](TValue& v) { v.setNumeric(1.5); },
       {'N', 0, 0, 0, 0, 0, 0, 0xF8, 0x3F},
       {'N', 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {[](TValue& v) { v.setDate(45000.5L); },
       {'D', 0, 0, 0, 0, 0x10, 0xF9, 0xE5, 0x40},
       {'D', 0x40, 0xE5, 0xF9, 0x10, 0, 0, 0, 0}},
      {[](TValue& v) { v.setBoolean(1); }, {'L', 1}, {'L', 1}},
      {[](TValue& v) { v.reset(); }, {'U'}, {'U'}},
  };
  for (auto& c : cases) {
    for (unsigned char swap = 0; swap <= 1; ++swap) {
      TValue v;
      c.set(v);
      TMemoryStream s;
      s.SetSwap(swap);
      write_TValue(s, v);
      const Bytes& expect = swap ? c.swapped : c.little;
      EXPECT_EQ(Payload(s), expect);
      s.Position(0);
      TValue r;
      read_TValue(s, r);
      EXPECT_EQ(r.type(), v.type());
      EXPECT_EQ(r.getSize(), v.getSize());
      EXPECT_EQ(s.Remain(), 0u);
    }
  }
  TMemoryStream s;
  TValue v;
  v.setNumeric(3);
  Fill(s, {'X', 1, 2});  // no payload form: the value stays
  read_TValue(s, v);
  EXPECT_EQ(v.asNumeric(), 3);
  // Only the tag is consumed; the two bytes behind it remain.
  EXPECT_EQ(s.Position(), 1u);
  Fill(s, {'L'});
  read_TValue(s, v, -1, 0);
  EXPECT_EQ(v.asBoolean(), 0);
  Fill(s, {'N', 1, 2});
  EXPECT_EQ(AssertText([&] { read_TValue(s, v, -1, 1); }), "Invalid ReadMSDouble");
  Fill(s, {'C', 'a', 'b'});
  EXPECT_EQ(AssertText([&] { read_TValue(s, v, -1, 1); }), "Invalid String Len TMemoryStream::ReadMSString");
}

TEST(WireValues, BinaryLists) {
  tBinaryList list;
  auto* one = new tBinaryBuffer();
  *one = new tBinaryRef(2);
  one->data()[0] = 7;
  one->data()[1] = 8;
  list.Add(one);
  list.Add(new tBinaryBuffer());
  TMemoryStream s;
  write_tBinaryList(s, list);
  // A count of 2, then for each entry its length and bytes; the empty buffer is just a zero
  // length.
  EXPECT_EQ(Payload(s), (Bytes{2, 0, 0, 0, 2, 0, 0, 0, 7, 8, 0, 0, 0, 0}));
  s.Position(0);
  tBinaryList back;
  EXPECT_EQ(read_tBinaryList(s, back), 2);
  ASSERT_EQ(back.Count(), 2);
  ASSERT_EQ(back[0]->size(), 3);  // the announced bytes and a zero
  EXPECT_EQ(back[0]->data()[1], 8);
  EXPECT_EQ(back[0]->data()[2], 0);
  EXPECT_EQ(back[1]->size(), 1);
  EXPECT_EQ(s.Remain(), 0u);

  // A count of 0x7FFFFFFF cannot fit in the four bytes left. It must be refused before room is
  // reserved, which the capacity of 0 shows.
  Fill(s, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});
  tBinaryList hostile;
  EXPECT_EQ(AssertText([&] { read_tBinaryList(s, hostile, -1, 1); }), MS_ERR_BINARY_LIST);
  EXPECT_EQ(read_tBinaryList(s, hostile, -1, 0), 0);
  EXPECT_EQ(s.Position(), 0u);
  EXPECT_EQ(hostile.Capacity(), 0);
  // The entry claims five bytes and has two, so no partial entry may stay in the list.
  Fill(s, {1, 0, 0, 0, 5, 0, 0, 0, 1, 2});
  EXPECT_EQ(read_tBinaryList(s, hostile, -1, 0), 0);
  EXPECT_EQ(hostile.Count(), 0);
  Fill(s, {0, 0, 0, 0});
  EXPECT_EQ(read_tBinaryList(s, hostile), 0);
  EXPECT_EQ(s.Remain(), 0u);
}

}  // namespace

namespace {

// Random bytes through the link's composite readers; ASan watches the reads.
TEST(WireValues, RandomInputFailsCleanly) {
  std::mt19937 rng(11);
  static const unsigned char letters[] = {'C', 'D', 'L', 'N', 'U', 'I', 0, 1, 4, 0xFF};
  for (int round = 0; round < 3000; ++round) {
    Bytes b(rng() % 24);
    // About half the bytes are drawn from tags and small counts, so more rounds get past the first
    // check than with plain noise.
    for (auto& c : b) c = rng() % 2 ? letters[rng() % sizeof letters] : static_cast<unsigned char>(rng());
    TMemoryStream s;
    s.SetSwap(rng() % 4 == 0);
    Fill(s, b);
    unsigned char required = rng() % 2;
    try {
      if (rng() % 2) {
        TValue v;
        read_TValue(s, v, -1, required);
      } else {
        tBinaryList l;
        read_tBinaryList(s, l, -1, required);
        EXPECT_LE(uint32_t(l.Capacity()), s.Size());
      }
    } catch (tAssertException* e) {
      delete e;
    }
    // This holds after an assertion too: a failed read may not leave the position past the data.
    EXPECT_LE(s.Position(), s.PayloadSize());
  }
}

}  // namespace
