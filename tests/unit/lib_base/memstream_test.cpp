/*
 * Pins down the byte stream: how its storage grows, which bytes each writer produces, and what
 * each reader does with short or inconsistent data. Tests either write values and compare the
 * payload, or load raw bytes with Fill, read them, and compare the values or the captured
 * assertion text. Offset -1 works at the current position and moves it, while an explicit offset
 * leaves it alone. The required flag selects between raising an assertion and returning an empty
 * value, with a few exceptions tested below. The expected byte arrays are the wire format itself,
 * so changing one means changing what peers exchange.
 */
#include <gtest/gtest.h>

#include "stream_test_util.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib_base/diskman.h"
#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/monitorinfo.h"
#include "lib_base/symtab.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"

namespace {

// ---------------------------------------------------------------- storage

TEST(MemoryStream, ConstructionAndGrowth) {
  // The header counts towards Size from the start, but Position and Remain refer to the payload,
  // so both are 0 here.
  TMemoryStream h(4);
  EXPECT_EQ(h.Size(), 4u);
  EXPECT_EQ(h.Capacity(), 256u);
  EXPECT_EQ(h.Position(), 0u);
  EXPECT_EQ(h.Remain(), 0u);

  TMemoryStream s;
  EXPECT_EQ(s.Capacity(), 1u);
  s.WriteMSByte(1);
  EXPECT_EQ(s.Capacity(), 1u);  // the first byte fits without growing
  s.WriteMSByte(2);
  EXPECT_EQ(s.Capacity(), 256u);
  // Two bytes plus 254 fill the capacity of 256 exactly; only the next byte forces growth to 512.
  Bytes big(254, 7);
  s.Write(big.data(), 254, -1);  // 256 bytes in use: still fits
  EXPECT_EQ(s.Capacity(), 256u);
  s.WriteMSByte(3);
  EXPECT_EQ(s.Capacity(), 512u);

  TMemoryStream t;
  Bytes b256(256, 1);
  // Unlike s, which reached 256 bytes inside storage it already had, this stream must grow for
  // them and therefore ends at 512.
  t.Write(b256.data(), 256, -1);
  EXPECT_EQ(t.Capacity(), 512u);  // the next multiple strictly above

  // Clear drops the content but keeps the storage, so a reused stream need not allocate again.
  t.Clear();
  EXPECT_EQ(t.Capacity(), 512u);
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.Position(), 0u);
}

TEST(MemoryStream, ReadWritePositions) {
  TMemoryStream s;
  Fill(s, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  s.Position(7);
  unsigned char buf[10];
  EXPECT_EQ(s.Read(buf, 10, -1), 3u);
  EXPECT_EQ(s.Remain(), 0u);
  EXPECT_EQ(s.Read(buf, 10, -1), 0u);
  // A position past the end is clamped to the size, and the call returns the value actually set.
  EXPECT_EQ(s.Position(1000), 10u);
  EXPECT_EQ(s.Read(buf, 4, 8), 2u);  // an offset reads what is there
  EXPECT_EQ(s.Read(buf, 4, 10), 0u);
  EXPECT_EQ(s.Read(buf, 4, 100000), 0u);  // past the end: nothing, no underflow
  // A negative offset other than -1 reads nothing, whereas the same kind of offset raises an
  // assertion in Write.
  EXPECT_EQ(s.Read(buf, 4, -7), 0u);
  EXPECT_EQ(s.Position(), 10u);

  s.Position(2);
  // The new size is the offset plus the length, 20 + 2 = 22, although only ten bytes were in use.
  s.Write("\xAA\xBB", 2, 20);  // beyond the size: extends, position stays
  EXPECT_EQ(s.Size(), 22u);
  EXPECT_EQ(s.Position(), 2u);
  s.Write("\xCC", 1, 0);  // inside: size unchanged
  EXPECT_EQ(s.Size(), 22u);
  EXPECT_EQ(s.Memory()[0], 0xCC);
  // Without the clamp the position of 2 would lie past the single byte left.
  s.BufferSize(1);  // clamps the position
  EXPECT_EQ(s.Position(), 1u);
  EXPECT_NE(AssertText([&] { s.Write("x", 1, -2); }), "");
}

TEST(MemoryStream, WriteFromItsOwnStorageWhileGrowing) {
  TMemoryStream s;
  Bytes b(200);
  // The first 200 values all differ, so a copy shifted by even one byte would be noticed.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i);
  s.Write(b.data(), 200, -1);
  // Appending the stream's own bytes forces a reallocation under the source.
  s.Write(s.Memory(), 200, -1);
  ASSERT_EQ(s.Size(), 400u);
  EXPECT_EQ(std::memcmp(s.Memory() + 200, b.data(), 200), 0);
  // The length has to be taken before its own field is appended: 400 + 4 + 400 = 804, and the copy
  // starts at 404.
  s.WriteStream(&s);  // a stream appended to itself
  EXPECT_EQ(s.Size(), 804u);
  EXPECT_EQ(std::memcmp(s.Memory() + 404, b.data(), 200), 0);
}

TEST(MemoryStream, HeaderAreaAndCopies) {
  TMemoryStream s(4);
  s.WriteMSInt(0x11223344);
  EXPECT_EQ(s.Size(), 8u);
  EXPECT_EQ(s.Payload()[0], 0x44);
  // Explicit offsets count from the start of the header, not of the payload, so 0 and 2 address
  // the two header fields and the position stays behind the integer.
  s.WriteMSHandleC(0x0102, 0);  // header fields go at explicit offsets
  s.WriteMSMsg(0x0304, 2);
  EXPECT_EQ(s.Position(), 4u);
  EXPECT_EQ(s.ReadMSHandleC(0), 0x0102);
  EXPECT_EQ(s.ReadMSMsg(2), 0x0304);
  s.BufferSize(1);  // never below the header
  EXPECT_EQ(s.Size(), 4u);
  EXPECT_EQ(s.Position(), 0u);

  TMemoryStream a(2);
  a.WriteMSString("hello");
  // Skips the 'h', so the read yields "ello" and leaves the position at 6, the end of the payload.
  // The copy must carry over both that position and the scratch text.
  a.Position(1);
  a.ReadMSString(-1, 1);
  TMemoryStream b(&a, 1);
  EXPECT_EQ(b.HeaderSize(), 2u);
  EXPECT_EQ(b.Position(), a.Position());
  EXPECT_EQ(Payload(b), Payload(a));
  EXPECT_STREQ(b.Scratch().c_str(), "ello");
  TMemoryStream c;
  c = a;
  // Clearing the source shows that c owns its bytes: 2 for the header and 6 for "hello" with its
  // zero.
  a.Clear();
  EXPECT_EQ(c.Size(), 8u);
}

TEST(MemoryStream, GrowthLimit) {
  TMemoryStream s;
  EXPECT_EQ(AssertText([&] { s.Unlink(0xAAAAAAAAu); }), "Memory Unlink Error!");
  EXPECT_EQ(AssertText([&] { s.Write("x", 1, 1 << 20); }), "");  // within the limit: fine
  EXPECT_EQ(s.Size(), (1u << 20) + 1);
  TMemoryStream t;
  t.Position(0);
  EXPECT_EQ(AssertText([&] {
              char c = 0;
              // Only one byte exists behind the pointer, so the size must be refused before
              // anything is copied; the stream stays empty.
              t.Write(&c, 0xFFFFFFFFu, -1);
            }),
            "Memory Unlink Error!");
  EXPECT_EQ(t.Size(), 0u);
}

// ---------------------------------------------------------------- fixed width

struct FixedCase {
  const char* name;
  // Writes the case's value at the current position, so the same row serves both byte orders.
  std::function<void(TMemoryStream&)> write;
  // Reads at pos with required and says whether the expected value came back.
  std::function<bool(TMemoryStream&, int, unsigned char)> read;
  Bytes little;  // the bytes on the wire, little-endian
  // The exact assertion text, which need not repeat the name of the reader: the MSInt64 row
  // expects "Invalid ReadMSInt".
  const char* shortMsg;
};

// NAME is pasted into the writer and reader names and also used as the label. The bytes come last
// as variadic arguments because their list contains commas. Casting VALUE to TYPE on both sides
// makes the comparison use the type that was written.
#define FIXED(NAME, TYPE, VALUE, MSG, ...)                                                       \
  FixedCase {                                                                                    \
    #NAME, [](TMemoryStream& s) { s.Write##NAME(static_cast<TYPE>(VALUE), -1); },               \
        [](TMemoryStream& s, int pos, unsigned char req) {                                       \
          return s.Read##NAME(pos, req) == static_cast<TYPE>(VALUE);                              \
        },                                                                                        \
        Bytes{__VA_ARGS__}, MSG                                                                   \
  }

std::vector<FixedCase> FixedCases() {
  // Negative values travel in two's complement: -300 is 0xFED4 and is sent as D4 FE. A long double
  // date is narrowed to an 8-byte double, so its sample value must be exactly representable there.
  return {
      FIXED(MSHandleC, uint16_t, 0xBEEF, "Invalid ReadMSHandleC", 0xEF, 0xBE),
      FIXED(MSHandleF, int32_t, -2, "Invalid ReadMSHandleF", 0xFE, 0xFF, 0xFF, 0xFF),
      FIXED(MSHandleT, uint32_t, 0x01020304, "Invalid ReadMSHandleT", 4, 3, 2, 1),
      FIXED(MSHandleW, uint32_t, 0xA0B0C0D0, "Invalid ReadMSHandleW", 0xD0, 0xC0, 0xB0, 0xA0),
      FIXED(MSMsg, uint16_t, 0xC16E, "Invalid ReadMSMsg", 0x6E, 0xC1),
      FIXED(MSInt, int32_t, 0x01020304, "Invalid ReadMSInt", 4, 3, 2, 1),
      FIXED(MSInt64, int64_t, -0x0102030405060708LL, "Invalid ReadMSInt", 0xF8, 0xF8, 0xF9, 0xFA,
            0xFB, 0xFC, 0xFD, 0xFE),
      FIXED(MSUint64, uint64_t, 0x0102030405060708ULL, "Invalid ReadMSUint64", 8, 7, 6, 5, 4, 3, 2,
            1),
      FIXED(MSUint16, uint16_t, 0x1234, "Invalid ReadMSUint16", 0x34, 0x12),
      FIXED(MSint16, int16_t, -300, "Invalid ReadMSint16", 0xD4, 0xFE),
      FIXED(MSShort, int16_t, 0x0102, "Invalid ReadMSShort", 2, 1),
      FIXED(MSColor, int32_t, 0x00FF8000, "Invalid ReadMSColor", 0x00, 0x80, 0xFF, 0x00),
      FIXED(MSCoords, int16_t, -1, "Invalid ReadMSCoords", 0xFF, 0xFF),
      FIXED(MSKeyCode, int16_t, 0x0D0A, "Invalid ReadMSkeyCode", 0x0A, 0x0D),
      FIXED(MSWord, uint16_t, 0xFFFE, "Invalid ReadMsWord", 0xFE, 0xFF),
      FIXED(MSChar, char, 'Z', "Invalid ReadMSChar", 'Z'),
      FIXED(MSBoolean, unsigned char, 1, "Invalid ReadMSBoolean", 1),
      FIXED(MSByte, unsigned char, 0xF0, "Invalid ReadMSByte", 0xF0),
      FIXED(MSDbgact, char, 'a', "Invalid ReadMSDbgact", 'a'),
      FIXED(MSDbgenv, char, 'e', "Invalid ReadMSDbgenv", 'e'),
      // 1.5 as an IEEE double.
      FIXED(MSDouble, double, 1.5, "Invalid ReadMSDouble", 0, 0, 0, 0, 0, 0, 0xF8, 0x3F),
      // 45000.5 as an IEEE double.
      FIXED(MSDatetime, long double, 45000.5L, "Invalid ReadMSDatetime", 0, 0, 0, 0, 0x10, 0xF9,
            0xE5, 0x40),
      FIXED(MSFileTime, int64_t, 1709647629LL, "Invalid ReadMsFileTime", 0x0D, 0x27, 0xE7, 0x65, 0,
            0, 0, 0),
  };
}

TEST(WirePrimitives, FixedWidthByteLayouts) {
  for (const FixedCase& c : FixedCases()) {
    for (unsigned char swap = 0; swap <= 1; ++swap) {
      Bytes expect = c.little;
      // Swapping reverses all bytes of a value, which changes nothing for the one-byte kinds.
      if (swap) expect.assign(c.little.rbegin(), c.little.rend());
      TMemoryStream w;
      w.SetSwap(swap);
      c.write(w);
      EXPECT_EQ(Payload(w), expect) << c.name << " swap " << int(swap);

      TMemoryStream r;
      r.SetSwap(swap);
      Fill(r, expect);
      EXPECT_TRUE(c.read(r, -1, 1)) << c.name << " swap " << int(swap);
      EXPECT_EQ(r.Remain(), 0u) << c.name;
      // The same bytes at an explicit offset (behind a filler byte).
      Bytes shifted = expect;
      // The value now starts at offset 1. Reading it there must leave the position at 0, where
      // Fill put it.
      shifted.insert(shifted.begin(), 0x5A);
      Fill(r, shifted);
      EXPECT_TRUE(c.read(r, 1, 1)) << c.name;
      EXPECT_EQ(r.Position(), 0u) << c.name;
    }
  }
}

TEST(WirePrimitives, ShortDataFailsOrReadsZero) {
  for (const FixedCase& c : FixedCases()) {
    // One byte short of the full width; for one-byte kinds this leaves an empty stream.
    Bytes cut(c.little.begin(), c.little.end() - 1);
    TMemoryStream s;
    Fill(s, cut);
    EXPECT_EQ(AssertText([&] { c.read(s, -1, 1); }), c.shortMsg) << c.name;
    EXPECT_EQ(s.Position(), 0u) << c.name;
    // Not required: zero (the expected value is never zero) and nothing consumed.
    EXPECT_EQ(AssertText([&] { EXPECT_FALSE(c.read(s, -1, 0)) << c.name; }), "");
    EXPECT_EQ(s.Position(), 0u) << c.name;
    // An explicit offset past the data is short too.
    Fill(s, c.little);
    EXPECT_EQ(AssertText([&] { c.read(s, 1, 1); }), c.shortMsg) << c.name;
    // The huge offset must be rejected by comparing it with the size, without any access near it.
    EXPECT_EQ(AssertText([&] { c.read(s, 1 << 30, 1); }), c.shortMsg) << c.name;
  }
  TMemoryStream s;
  Fill(s, {7});
  // The single byte 7 must not be returned as half a value; an optional read gives 0 and consumes
  // nothing.
  EXPECT_EQ(s.ReadMSUint16(-1, 0), 0);
  EXPECT_EQ(s.Position(), 0u);
  EXPECT_EQ(AssertText([&] { s.ReadMSUint16(-1, 1); }), "Invalid ReadMSUint16");
}

TEST(WirePrimitives, PointerAndUnsignedWriters) {
  TMemoryStream s;
  int x = 0;
  // The pointer is widened to 64 bits. It is read back through offset 0 because the write has
  // moved the position past it.
  s.WriteMSInt64(static_cast<void*>(&x));
  EXPECT_EQ(s.ReadMSUint64(0), reinterpret_cast<uintptr_t>(&x));
  s.Clear();
  s.WriteMSUint(0xDEADBEEF, -1, 1);
  EXPECT_EQ(Payload(s), (Bytes{0xEF, 0xBE, 0xAD, 0xDE}));
  EXPECT_EQ(s.ReadMSUint(0), 0xDEADBEEFu);
}

// ---------------------------------------------------------------- variable length

TEST(WirePrimitives, StringsByteLayouts) {
  TMemoryStream s;
  s.WriteMSString(tString("AB"));
  // A null pointer is written like an empty string, as a lone zero byte, so a reader cannot tell
  // them apart.
  s.WriteMSString(static_cast<const char*>(nullptr));
  s.WriteMSString("xy");
  s.WriteMSStringWithoutTerm(tString("q"));
  s.WriteSmallMSString("hi");
  s.WriteSmallMSString(tString(""));
  s.WriteSmallBuffer("\x01\x00\x02", 3);
  EXPECT_EQ(Payload(s), (Bytes{'A', 'B', 0, 0, 'x', 'y', 0, 'q', 2, 'h', 'i', 0, 3, 1, 0, 2}));

  s.Position(0);
  EXPECT_STREQ(s.ReadMSString().c_str(), "AB");
  EXPECT_STREQ(s.ReadMSString().c_str(), "");
  EXPECT_STREQ(s.ReadMSStringConst().c_str(), "xy");
  unsigned char q;
  // This text was written without length or terminator, so the reader has to know that it is one
  // byte long.
  EXPECT_EQ(s.ReadSmallBufer(&q, 1), 1u);
  EXPECT_EQ(q, 'q');
  EXPECT_STREQ(s.ReadSmallMSString().c_str(), "hi");
  EXPECT_EQ(s.ReadSmallMSString().Length(), 0);
  EXPECT_EQ(s.ReadSmallBufferSize(), 3);
  unsigned char three[3];
  EXPECT_EQ(s.ReadSmallBufer(three, 3), 3u);
  EXPECT_EQ(three[2], 2);
  EXPECT_EQ(s.Remain(), 0u);

  // Small strings at an explicit offset: length byte there, text right after.
  TMemoryStream o;
  // The length goes to offset 2 and the text to offsets 3 to 5, which makes the size 6.
  o.WriteSmallMSString("abc", 2);
  EXPECT_EQ(o.Size(), 6u);
  EXPECT_STREQ(o.ReadSmallMSString(2).c_str(), "abc");
  EXPECT_EQ(o.Position(), 0u);
}

TEST(WirePrimitives, StringReadsOnShortOrUnterminatedData) {
  TMemoryStream s;
  Fill(s, {0x41, 0x42, 0x00, 0x43});
  // The read takes "AB" and its zero, three bytes, which leaves only the 'C' that has no
  // terminator.
  EXPECT_STREQ(s.ReadMSString(-1, 1).c_str(), "AB");
  EXPECT_EQ(s.Position(), 3u);
  // 'C' without its zero byte.
  EXPECT_STREQ(s.ReadMSString(-1, 0).c_str(), "");
  EXPECT_EQ(s.Position(), 3u);
  EXPECT_EQ(AssertText([&] { s.ReadMSString(-1, 1); }), "Invalid String Len TMemoryStream::ReadMSString");
  // At the very end the message differs from the one for a missing terminator, so the two failures
  // can be told apart.
  s.Position(4);
  EXPECT_EQ(AssertText([&] { s.ReadMSString(-1, 1); }), "Invalid TMemoryStream::ReadMSString");
  EXPECT_STREQ(s.ReadMSString(-1, 0).c_str(), "");
  // An explicit offset uses the data after that offset.
  EXPECT_STREQ(s.ReadMSString(1, 1).c_str(), "B");
  EXPECT_EQ(AssertText([&] { s.ReadMSString(50, 1); }), "Invalid TMemoryStream::ReadMSString");

  Fill(s, {0x41, 0x42});
  EXPECT_STREQ(s.ReadMSString(-1, 0).c_str(), "");
  EXPECT_EQ(s.Position(), 0u);

  // A small string longer than the data that follows.
  Fill(s, {5, 'a', 'b'});
  EXPECT_EQ(AssertText([&] { s.ReadSmallMSString(-1, 1); }), MS_ERR_SMALL_STRING);
  // Five bytes are announced and two follow. The length byte, already read by then, must be given
  // back so that the position returns to 0.
  EXPECT_EQ(s.ReadSmallMSString(-1, 0).Length(), 0);
  EXPECT_EQ(s.Position(), 0u);
  Fill(s, {});
  // With no data at all the length byte itself is missing, so the error is the one of the byte
  // reader.
  EXPECT_EQ(AssertText([&] { s.ReadSmallMSString(-1, 1); }), "Invalid ReadMSByte");
}

TEST(WirePrimitives, ScratchStringIsReusedButCopiesSurvive) {
  TMemoryStream s;
  s.WriteMSString("first");
  s.WriteMSString("second");
  s.Position(0);
  // The reader returns a reference to the stream's scratch string, which the next read overwrites.
  // Text that must outlive that read has to be copied, as kept does.
  tString kept = s.ReadMSString();
  tString& again = s.ReadMSString();
  EXPECT_EQ(&again, &s.Scratch());
  EXPECT_STREQ(kept.c_str(), "first");
  EXPECT_STREQ(again.c_str(), "second");
}

TEST(WirePrimitives, SmallStringSizeLimit) {
  TMemoryStream s;
  std::string t254(254, 'x'), t255(255, 'x');
  s.WriteSmallMSString(t254.c_str());
  EXPECT_EQ(s.Size(), 255u);
  // The longest small string is 254 characters, one less than a length byte could express. A
  // refused text writes nothing, not even its length, so the size stays 1 + 254.
  EXPECT_EQ(AssertText([&] { s.WriteSmallMSString(t255.c_str()); }), "Incompatible string size.");
  EXPECT_EQ(s.Size(), 255u);
}

TEST(WirePrimitives, BinsAndBinaryBuffers) {
  TMemoryStream s;
  s.WriteMSBin("\x01\x02\x03", 3);
  // A null pointer is accepted together with length 0 and sends just the four length bytes.
  s.WriteMSBin(nullptr, 0);
  EXPECT_EQ(Payload(s), (Bytes{3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(AssertText([&] { s.WriteMSBin("x", -1); }),
            "Invalid negative buffer size on TMemoryStream::WriteMSBin");

  s.Position(0);
  EXPECT_EQ(s.ReadMSBinSize(), 3u);
  EXPECT_EQ(s.Position(), 0u);  // peeked, not consumed
  unsigned char out[3];
  EXPECT_EQ(s.ReadMSBin(out), 3u);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(s.Position(), 7u);
  EXPECT_EQ(s.ReadMSBin(out), 0u);
  EXPECT_EQ(s.Remain(), 0u);
  EXPECT_EQ(s.ReadMSBinSize(-1, 0), 0u);
  // At the end of the data the length field itself cannot be read, so the message comes from the
  // integer reader.
  EXPECT_EQ(AssertText([&] { s.ReadMSBinSize(-1, 1); }), "Invalid ReadMSInt");

  // A length beyond the bytes that follow.
  Fill(s, {0xFF, 0xFF, 0xFF, 0x7F, 1, 2});
  // The field announces 0x7FFFFFFF bytes while two follow. The optional forms return 0 and do not
  // consume the length.
  EXPECT_EQ(AssertText([&] { s.ReadMSBinSize(-1, 1); }), MS_ERR_BIN_LENGTH);
  EXPECT_EQ(s.ReadMSBinSize(-1, 0), 0u);
  EXPECT_EQ(s.ReadMSBin(out, -1, 0), 0u);
  EXPECT_EQ(s.Position(), 0u);
  tBinaryBuffer bb;
  // Unlike ReadMSBin, this reader raises on a bad length even when the value is not required, and
  // it leaves the buffer empty.
  EXPECT_EQ(AssertText([&] { s.ReadMSBinaryBuffer(bb, -1, 0); }), MS_ERR_BIN_LENGTH);
  EXPECT_EQ(bb.size(), 0);
  // A bin larger than the caller's room.
  Fill(s, {4, 0, 0, 0, 1, 2, 3, 4});
  // The data is complete, but four bytes do not fit the stated room of three, so nothing may be
  // copied.
  EXPECT_EQ(AssertText([&] { s.ReadMSBin(out, 3, -1, 1); }), MS_ERR_BIN_LENGTH);

  TMemoryStream b;
  tBinaryBuffer buf;
  buf = new tBinaryRef(2);
  buf.data()[0] = 9;
  buf.data()[1] = 8;
  b.WriteMSBinaryBuffer(buf);
  tBinaryBuffer none;
  b.WriteMSBinaryBuffer(none);
  EXPECT_EQ(Payload(b), (Bytes{2, 0, 0, 0, 9, 8, 0, 0, 0, 0}));
  b.Position(0);
  tBinaryBuffer back;
  b.ReadMSBinaryBuffer(back);
  ASSERT_EQ(back.size(), 3);  // the announced bytes and a zero after them
  EXPECT_EQ(back.data()[0], 9);
  EXPECT_EQ(back.data()[1], 8);
  EXPECT_EQ(back.data()[2], 0);
  b.ReadMSBinaryBuffer(back);
  // An empty bin still yields the one extra zero byte, and it replaces the earlier content instead
  // of adding to it.
  EXPECT_EQ(back.size(), 1);
}

TEST(WirePrimitives, StringListsAndHostileCounts) {
  tStringList list;
  list.AddString("a");
  // The empty string must survive as a lone zero byte between its neighbours; the count in front
  // tells the reader where the list ends.
  list.AddString("");
  list.AddString("bc");
  TMemoryStream s;
  s.WriteMSStringList(list);
  EXPECT_EQ(Payload(s), (Bytes{3, 0, 0, 0, 'a', 0, 0, 'b', 'c', 0}));
  s.Position(0);
  tStringList back;
  back.AddString("kept");
  // Reading appends, so "kept" stays first and the three new strings take indexes 1 to 3.
  s.ReadMSStringList(back);
  ASSERT_EQ(back.GetCount(), 4);
  EXPECT_STREQ(back.GetString(3), "bc");

  Fill(s, {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0});  // two billion strings in two bytes
  tStringList hostile;
  EXPECT_EQ(AssertText([&] { s.ReadMSStringList(hostile, -1, 1); }), MS_ERR_STRING_LIST);
  s.ReadMSStringList(hostile, -1, 0);
  EXPECT_EQ(hostile.GetCount(), 0);
  EXPECT_EQ(s.Position(), 0u);
  Fill(s, {1, 0});
  // A count that is itself cut off raises the list's own message, not that of the integer reader.
  EXPECT_EQ(AssertText([&] { s.ReadMSStringList(hostile, -1, 1); }), MS_ERR_STRING_LIST);
  Fill(s, {0xFF, 0xFF, 0xFF, 0xFF});  // a negative count reads nothing
  // A negative count is treated as an empty list even when required, and its four bytes are
  // consumed; only a positive count that is too large is refused.
  s.ReadMSStringList(hostile, -1, 1);
  EXPECT_EQ(hostile.GetCount(), 0);
  EXPECT_EQ(s.Remain(), 0u);
}

TEST(WirePrimitives, VariantByteLayouts) {
  tVariant v;
  TMemoryStream s;
  // The type letter goes out first and decides which value follows it, so it is set before each
  // value is filled in.
  v.ValueType('C');
  v.String() = "hi";
  s.WriteMSVariant(v);
  v.ValueType('N');
  v.value.n = 1.5;
  s.WriteMSVariant(v);
  v.ValueType('L');
  v.value.l = 1;
  s.WriteMSVariant(v);
  v.ValueType('D');
  v.value.d = 45000.5L;
  s.WriteMSVariant(v);
  // Type 'U' consists of its letter alone.
  v.ValueType('U');
  s.WriteMSVariant(v);
  v.ValueType('A');
  // An array sends its count and then complete variants; the fresh 'L' element goes out as the
  // letter and a 0.
  v.List().Add(new tVariant());
  v.List()[0]->ValueType('L');
  s.WriteMSVariant(v);
  // A text holding a zero byte travels as 'I' with a length.
  v.ValueType('C');
  // The length has to be given explicitly, because a plain C string would end at the first zero.
  v.String() = tString("a\0b", 3);
  s.WriteMSVariant(v);
  EXPECT_EQ(Payload(s), (Bytes{'C', 'h', 'i', 0,                         //
                               'N', 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,         //
                               'L', 1,                                    //
                               'D', 0, 0, 0, 0, 0x10, 0xF9, 0xE5, 0x40,   //
                               'U',                                       //
                               'A', 1, 0, 0, 0, 'L', 0,                   //
                               'I', 3, 0, 0, 0, 'a', 0, 'b'}));

  s.Position(0);
  tVariant r;
  s.ReadMSVariant(r);
  EXPECT_EQ(r.Type(), 'C');
  EXPECT_STREQ(r.String().c_str(), "hi");
  s.ReadMSVariant(r);
  EXPECT_EQ(r.Numeric(), 1.5);
  s.ReadMSVariant(r);
  EXPECT_EQ(r.value.l, 1);
  s.ReadMSVariant(r);
  EXPECT_EQ(r.value.d, 45000.5L);
  s.ReadMSVariant(r);
  EXPECT_EQ(r.Type(), 'U');
  s.ReadMSVariant(r);
  ASSERT_EQ(r.Type(), 'A');
  ASSERT_EQ(r.List().Count(), 1);
  EXPECT_EQ(r.List()[0]->Type(), 'L');
  s.ReadMSVariant(r);
  // 'I' exists only on the wire: the reader turns it back into 'C'. The comparison below covers
  // four bytes, so it also checks the zero after the text.
  EXPECT_EQ(r.Type(), 'C');
  ASSERT_EQ(r.String().Length(), 3);
  EXPECT_EQ(std::memcmp(r.String().c_str(), "a\0b", 4), 0);
  EXPECT_EQ(s.Remain(), 0u);
}

TEST(WirePrimitives, VariantListsAndHostileInput) {
  TMemoryStream s;
  tVariantList list;
  Fill(s, {0, 0, 0, 0});
  s.ReadMSVariantList(list);
  EXPECT_EQ(list.Count(), 0);
  Fill(s, {2, 0, 0, 0, 'U', 'U'});
  s.ReadMSVariantList(list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[1]->Type(), 'U');
  Fill(s, {1, 0, 0, 0, 'N', 0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
  s.ReadMSVariantList(list);  // appends after what the list holds
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[2]->Numeric(), 1.0);

  tVariantList hostile;
  // The count claims 268,435,455 variants with a single byte behind it.
  Fill(s, {0xFF, 0xFF, 0xFF, 0x0F, 'U'});
  EXPECT_EQ(AssertText([&] { s.ReadMSVariantList(hostile, -1, 1); }), MS_ERR_VARIANT_LIST);
  s.ReadMSVariantList(hostile, -1, 0);
  EXPECT_EQ(hostile.Count(), 0);
  EXPECT_EQ(hostile.Capacity(), 0);  // nothing sized by the count
  EXPECT_EQ(s.Position(), 0u);

  tVariant v;
  Fill(s, {});
  EXPECT_EQ(AssertText([&] { s.ReadMSVariant(v, -1, 1); }), MS_ERR_VARIANT);
  v.ValueType('N');
  s.ReadMSVariant(v, -1, 0);
  EXPECT_EQ(v.Type(), 'N');  // left unchanged
  // The text claims nine bytes and one follows, so the length check of the bin reader raises its
  // own message.
  Fill(s, {'I', 9, 0, 0, 0, 'a'});
  EXPECT_EQ(AssertText([&] { s.ReadMSVariant(v, -1, 1); }), MS_ERR_BIN_LENGTH);

  // Arrays nested far deeper than any message needs are refused, not recursed into.
  Bytes deep;
  // Each group is an array holding one element, so every single count fits its data and only a
  // limit on depth can stop the recursion before the stack runs out.
  for (int i = 0; i < 10000; ++i) deep.insert(deep.end(), {'A', 1, 0, 0, 0});
  deep.push_back('U');
  Fill(s, deep);
  EXPECT_EQ(AssertText([&] { s.ReadMSVariant(v, -1, 1); }), MS_ERR_VARIANT);
  Bytes ok;
  // Ten levels must still be accepted, so the limit has to lie above that.
  for (int i = 0; i < 10; ++i) ok.insert(ok.end(), {'A', 1, 0, 0, 0});
  ok.push_back('U');
  Fill(s, ok);
  s.ReadMSVariant(v);
  EXPECT_EQ(s.Remain(), 0u);
}

TEST(WirePrimitives, MonitorRecords) {
  tMonitorUserInfoList list;
  auto* info = new tMonitorUserInfo();
  // Every field gets its own letter or number, so a swapped pair would show up in the bytes below.
  for (int i = 0; i < 11; ++i) info->str[i] = std::string(1, char('a' + i)).c_str();
  for (int i = 0; i < 5; ++i) info->num[i] = i + 1;
  list.Add(info);
  TMemoryStream s;
  s.WriteMSMonitorUserInfoList(list);
  // The wire order is not the index order: numbers are placed between the strings, and str[10],
  // 'k', precedes str[9], 'j'. Writer and reader must keep the same sequence.
  Bytes expect = {1, 0, 0, 0, 'a', 0, 'b', 0, 1, 0, 0, 0, 'c', 0, 'd', 0, 'e', 0, 'f', 0, 'g', 0,
                  2, 0, 0, 0, 3, 0, 0, 0, 'h', 0, 4, 0, 0, 0, 'i', 0, 5, 0, 0, 0, 'k', 0, 'j', 0};
  EXPECT_EQ(Payload(s), expect);
  s.Position(0);
  tMonitorUserInfoList back;
  s.ReadMSMonitorUserInfoList(back);
  ASSERT_EQ(back.Count(), 1);
  EXPECT_STREQ(back[0]->str[9].c_str(), "j");
  EXPECT_EQ(back[0]->num[4], 5);
  Fill(s, {50, 0, 0, 0, 0});
  // Fifty records are announced with one byte behind them, so the count must be refused before any
  // record is built.
  EXPECT_EQ(AssertText([&] { s.ReadMSMonitorUserInfoList(back, -1, 1); }), MS_ERR_MONITOR_LIST);
}

TEST(WirePrimitives, SymbolTableReads) {
  tSymTab table;
  TMemoryStream s;
  Fill(s, {'p', 'r', 'g', '\\', 'n', 'a', 'm', 'e', 0, 'x'});
  // Reads up to the backslash and consumes it, 3 + 1 = 4 bytes. The argument 0 keeps the case,
  // while the 1 in the next read folds the name to upper case.
  const char* prog = s.ReadProgramName(&table, 0);
  EXPECT_STREQ(prog, "prg");
  EXPECT_EQ(s.Position(), 4u);
  const char* name = s.ReadMSSymTab(&table, 1);
  EXPECT_STREQ(name, "NAME");
  EXPECT_EQ(s.Position(), 9u);
  EXPECT_EQ(s.ReadMSSymTab(&table, 0, 0), nullptr);  // no terminator
  EXPECT_EQ(s.Position(), 9u);
}

// ---------------------------------------------------------------- stream to stream

TEST(MemoryStream, StreamsInStreams) {
  TMemoryStream s;
  s.WriteStream(nullptr);
  EXPECT_EQ(Payload(s), (Bytes{0, 0, 0, 0}));
  s.Position(0);
  TMemoryStream dst;
  dst.WriteMSString("old");
  // A length of 0 still replaces the destination, so the old text is gone afterwards.
  EXPECT_EQ(s.ReadStream(&dst), 0u);
  EXPECT_EQ(dst.Size(), 0u);

  TMemoryStream inner(2);
  // The header field travels with the payload, so the announced length is 2 + 4 = 6.
  inner.WriteMSHandleC(7, 0);
  inner.WriteMSInt(99);
  TMemoryStream outer;
  outer.WriteStream(&inner);
  EXPECT_EQ(Payload(outer), (Bytes{6, 0, 0, 0, 7, 0, 99, 0, 0, 0}));
  outer.Position(0);
  TMemoryStream into(2);
  EXPECT_EQ(outer.ReadStream(&into), 6u);
  EXPECT_EQ(into.Size(), 6u);
  // The destination has the same header size and is left at the start of its payload, so the
  // integer reads back directly.
  EXPECT_EQ(into.ReadMSInt(), 99);
  EXPECT_EQ(outer.Remain(), 0u);

  // Lengths beyond the data, or shorter than the destination's header.
  TMemoryStream bad;
  Fill(bad, {10, 0, 0, 0, 1, 2});
  EXPECT_EQ(AssertText([&] { bad.ReadStream(&into, 1); }), MS_ERR_STREAM_LENGTH);
  EXPECT_EQ(bad.ReadStream(&into, 0), 0u);
  EXPECT_EQ(bad.Position(), 0u);
  // The failed reads must not touch the destination, which keeps the six bytes from before.
  EXPECT_EQ(into.Size(), 6u);
  Fill(bad, {1, 0, 0, 0, 9});
  TMemoryStream header4(4);
  // One byte cannot fill a header of four, so the length is refused although the data for it is
  // present.
  EXPECT_EQ(AssertText([&] { bad.ReadStream(&header4, 1); }), MS_ERR_STREAM_LENGTH);
  Fill(bad, {1, 0});
  EXPECT_EQ(AssertText([&] { bad.ReadStream(&into, 1); }), "Invalid ReadMSUint");
  Fill(bad, {2, 0, 0, 0, 1, 2, 3});
  // A null destination skips the embedded stream: 4 + 2 bytes are consumed and the last one
  // remains.
  EXPECT_EQ(bad.ReadStream(nullptr), 2u);  // skipped
  EXPECT_EQ(bad.Remain(), 1u);
}

// ---------------------------------------------------------------- text forms and scramblers

TEST(MemoryStream, HexText) {
  TMemoryStream s;
  s.WriteMSByte(0x0A);
  s.WriteMSByte(0xFF);
  EXPECT_STREQ(s.toHexString().c_str(), "0AFF");
  TMemoryStream e;
  EXPECT_STREQ(e.toHexString().c_str(), "");
  tString text(" 0aff ");
  TMemoryStream r;
  r.WriteMSInt(5);
  // The argument is trimmed and upper-cased in place, and the decoded bytes replace the integer
  // written before.
  r.fromHexString(text);
  EXPECT_STREQ(text.c_str(), "0AFF");
  EXPECT_EQ(Payload(r), (Bytes{0x0A, 0xFF}));
  tString odd("ABC"), bad("0G");
  // An odd number of digits and a character that is not a hex digit must both be found before the
  // stream is changed.
  EXPECT_EQ(AssertText([&] { r.fromHexString(odd); }), "string index out of bounds");
  EXPECT_NE(AssertText([&] { r.fromHexString(bad); }), "");
  EXPECT_EQ(Payload(r), (Bytes{0x0A, 0xFF}));  // left as it was
}

TEST(MemoryStream, Scramblers) {
  unsigned char key[3] = {1, 2, 3};
  unsigned char buf[12] = {0};
  // Starting from zeros, the result shows the pattern being applied: the key bytes followed by one
  // position left unchanged, so it repeats every four bytes. Applying it a second time restores
  // the buffer.
  TMemoryStream::doCrp(key, 3, 0, buf, 12);
  const unsigned char expect[12] = {1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0};
  EXPECT_EQ(std::memcmp(buf, expect, 12), 0);
  TMemoryStream::doCrp(key, 3, 0, buf, 12);
  EXPECT_EQ(std::memcmp(buf, Bytes(12, 0).data(), 12), 0);
  unsigned char same[4] = {5, 6, 7, 8};
  TMemoryStream::doCrp(key, 0, 0, same, 4);
  EXPECT_EQ(same[0], 5);

  unsigned char m[6] = {0, 1, 2, 3, 4, 5};
  // With the last argument 0, bytes at odd indexes move to the front and those at even indexes
  // follow; 1 reverses this.
  mixbytes(m, 6, 0);
  const unsigned char mixed[6] = {1, 3, 5, 0, 2, 4};
  EXPECT_EQ(std::memcmp(m, mixed, 6), 0);
  // Covers the empty buffer and both odd and even lengths, whose two halves differ in size.
  for (int len = 0; len < 40; ++len) {
    Bytes orig(static_cast<size_t>(len), 0), b;
    for (int i = 0; i < len; ++i) orig[size_t(i)] = static_cast<unsigned char>(i * 37);
    b = orig;
    mixbytes(b.data(), len, 0);
    mixbytes(b.data(), len, 1);
    EXPECT_EQ(b, orig) << len;
  }
}

}  // namespace

namespace {

TEST(WirePrimitives, FileLists) {
  tFileList empty;
  TMemoryStream s;
  s.WriteMSFileList(empty);
  // An empty name ends the list, so a list without entries is a single zero byte.
  EXPECT_EQ(Payload(s), (Bytes{0}));
  s.Position(0);
  tFileList back;
  back.Add(new tFileInfo());  // emptied first
  s.ReadMSFileList(back);
  EXPECT_EQ(back.Count(), 0);
  EXPECT_EQ(s.Remain(), 0u);

  tFileList list;
  auto* a = new tFileInfo();
  a->setName("a.txt");
  a->setSize(258);
  a->setTime(1709647629);
  a->setAttrib(32);
  list.Add(a);
  auto* d = new tFileInfo();
  d->setName("dir");
  d->setAttrib(16);
  list.Add(d);
  s.Clear();
  s.WriteMSFileList(list);
  // Each entry is a name, a 4-byte size, the time as decimal text and a 4-byte attribute. Size 258
  // is 0x0102 and is sent as 2, 1, 0, 0; an unset time is sent as the text "0".
  Bytes expect = {'a', '.', 't', 'x', 't', 0, 2, 1, 0, 0};
  for (char c : std::string("1709647629")) expect.push_back(static_cast<unsigned char>(c));
  expect.insert(expect.end(), {0, 32, 0, 0, 0, 'd', 'i', 'r', 0, 0, 0, 0, 0, '0', 0, 16, 0, 0, 0, 0});
  EXPECT_EQ(Payload(s), expect);
  s.Position(0);
  s.ReadMSFileList(back);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_STREQ(back[0]->name.c_str(), "a.txt");
  EXPECT_EQ(back[0]->size, 258);
  EXPECT_EQ(back[0]->time, 1709647629);
  EXPECT_EQ(back[1]->attrib, 16u);
  EXPECT_EQ(s.Remain(), 0u);

  // A list cut short: required fields fail, optional reading stops with the data.
  Bytes cut(expect.begin(), expect.begin() + 8);
  Fill(s, cut);
  EXPECT_EQ(AssertText([&] { s.ReadMSFileList(back, -1, 1); }), "Invalid ReadMSInt");
  Fill(s, cut);
  s.ReadMSFileList(back, -1, 0);
  EXPECT_LE(back.Count(), 1);
}

}  // namespace
