// Random and truncated input through every read primitive of the byte stream.
// Bounded and seeded, so it is quick and repeatable; the sanitizer build runs
// it under ASan and UBSan, which report any read outside the data.
#include <gtest/gtest.h>

#include "stream_test_util.h"

#include <functional>
#include <random>
#include <vector>

#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/monitorinfo.h"
#include "lib_base/symtab.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"

namespace {

using ReadOp = std::function<void(TMemoryStream&, int, unsigned char)>;

// One table for all rounds: a table's first name costs a whole character page.
tSymTab& Symbols() {
  // The table is built on the first call and keeps its names between rounds, so no check may
  // assume that it is empty.
  static tSymTab table;
  return table;
}

// Every read primitive, called the way a careful caller would call it.
std::vector<ReadOp> ReadOps() {
  // Each entry takes an offset and a required flag; -1 stands for the current position. Operations
  // are picked by index, so adding or moving an entry changes what the fixed seed runs.
  return {
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSHandleC(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSHandleF(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSHandleT(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSHandleW(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSMsg(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSInt(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSInt64(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSUint(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSUint64(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSUint16(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSint16(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSShort(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSColor(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSChar(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSBoolean(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSDatetime(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSDouble(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSDbgact(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSDbgenv(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSCoords(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSByte(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSKeyCode(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSWord(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSFileTime(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSString(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadMSStringConst(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) { s.ReadSmallMSString(p, r); },
      [](TMemoryStream& s, int p, unsigned char r) {
        // The size is a single byte, at most 255, so buf always has room. At an explicit offset
        // the data starts one byte after the size; with -1 the first read has already moved the
        // position.
        unsigned char n = s.ReadSmallBufferSize(p, r);
        unsigned char buf[256];
        s.ReadSmallBufer(buf, n, p == -1 ? -1 : p + 1, r);
      },
      [](TMemoryStream& s, int p, unsigned char r) {
        // With required 0 the size comes back as 0 when the announced length does not fit the
        // data, so a wild length cannot cause a huge allocation here.
        Bytes buf(s.ReadMSBinSize(p, 0));
        s.ReadMSBin(buf.data(), p, r);
      },
      [](TMemoryStream& s, int p, unsigned char r) {
        tBinaryBuffer b;
        s.ReadMSBinaryBuffer(b, p, r);
        // The buffer holds the announced bytes plus one, never more than the data.
        EXPECT_LE(uint32_t(b.size()), s.Size() + 1);
      },
      [](TMemoryStream& s, int p, unsigned char r) {
        tStringList l;
        s.ReadMSStringList(l, p, r);
        // Every string needs at least its zero byte, so a list can never hold more entries than
        // the stream has bytes.
        EXPECT_LE(uint32_t(l.GetCount()), s.Size());
      },
      [](TMemoryStream& s, int p, unsigned char r) {
        tVariant v;
        s.ReadMSVariant(v, p, r);
      },
      [](TMemoryStream& s, int p, unsigned char r) {
        tVariantList l;
        s.ReadMSVariantList(l, p, r);
        // Capacity is checked instead of the count, because an announced count must not reserve
        // memory before it has been compared with the data left.
        EXPECT_LE(uint32_t(l.Capacity()), s.Size());
      },
      [](TMemoryStream& s, int p, unsigned char r) {
        tMonitorUserInfoList l;
        s.ReadMSMonitorUserInfoList(l, p, r);
      },
      [](TMemoryStream& s, int p, unsigned char r) {
        TMemoryStream dst(4);
        s.ReadStream(&dst, r);
        // Capacity grows in steps of 256. The slack of 512 allows for that rounding but still
        // catches a destination sized by an announced length.
        EXPECT_LE(dst.Capacity(), s.Size() + 512);
        EXPECT_LE(dst.Position(), dst.PayloadSize());
      },
      [](TMemoryStream& s, int, unsigned char r) { s.ReadStream(nullptr, r); },
      [](TMemoryStream& s, int, unsigned char r) { s.ReadMSSymTab(&Symbols(), 1, r); },
      [](TMemoryStream& s, int, unsigned char r) { s.ReadProgramName(&Symbols(), 0, r); },
      [](TMemoryStream& s, int p, unsigned char) {
        unsigned char buf[16];
        s.Read(buf, sizeof buf, p);
      },
      [](TMemoryStream& s, int p, unsigned char) { s.Position(uint32_t(p)); },
  };
}

// Bytes that steer the primitives: small lengths, type letters, big counts.
unsigned char Biased(std::mt19937& rng) {
  static const unsigned char interesting[] = {0,   1,   2,   3,   4,   0xFF, 0x7F, 0x80, 'A',
                                              'C', 'I', 'N', 'D', 'L', 'U', '\\', 0xFE};
  // One draw in three can be any byte and the others come from the table, so most buffers reach
  // the length and type branches while no value is excluded.
  if (rng() % 3 == 0) return static_cast<unsigned char>(rng());
  return interesting[rng() % sizeof interesting];
}

int RandomPos(std::mt19937& rng, uint32_t size) {
  switch (rng() % 6) {
    case 0:
      // Covers offsets inside the data and up to seven bytes past its end, where a read is most
      // likely to be only partly covered.
      return int(rng() % (size + 8));
    case 1:
      // Gives -2 to -5. The value -1 is left out because it means the current position, which half
      // of the draws return below.
      return -int(rng() % 4) - 2;  // negative offsets other than -1
    case 2:
      return int(rng() & 0x7FFFFFFF);
    default:
      return -1;
  }
}

// Position counts from the end of the header, so its limit is the payload size and not Size. A
// failed ASSERT leaves only this helper; the calling test goes on.
void CheckInvariants(const TMemoryStream& s) {
  ASSERT_GE(s.Size(), s.HeaderSize());
  ASSERT_LE(s.Size(), s.Capacity());
  ASSERT_LE(const_cast<TMemoryStream&>(s).Position(), s.PayloadSize());
}

TEST(MemoryStreamFuzz, RandomBuffersThroughEveryReadPrimitive) {
  std::vector<ReadOp> ops = ReadOps();
  // Every later draw depends on the ones before it, so an extra call to rng changes all the rounds
  // that follow.
  std::mt19937 rng(20240305);
  for (int round = 0; round < 10000; ++round) {
    TMemoryStream s(rng() % 3 == 0 ? 4 : 0);
    s.SetSwap(rng() % 4 == 0);
    Bytes b(rng() % 48);
    for (auto& c : b) c = Biased(rng);
    // An empty vector may return a null data pointer, so the write is skipped for it.
    if (!b.empty()) s.Write(b.data(), uint32_t(b.size()), -1);
    s.Position(0);
    int steps = 1 + int(rng() % 12);
    for (int i = 0; i < steps; ++i) {
      const ReadOp& op = ops[rng() % ops.size()];
      unsigned char required = rng() % 2;
      int pos = RandomPos(rng, s.Size());
      uint32_t before = s.Position();
      try {
        op(s, pos, required);
      } catch (tAssertException* e) {
        // Assertions are thrown as pointers to heap objects, so each handler must delete what it
        // catches or the leak shows up in the sanitizer build.
        delete e;
        // A failed read of a single value leaves the position where it was.
        if (pos == -1) {
          // Operations made of several reads can move forward before one of them fails, so this
          // only requires that the position never goes back.
          EXPECT_GE(s.Position(), before);
        }
      }
      CheckInvariants(s);
    }
  }
}

// A message holding one field of every kind, written with the writers.
void WriteEverything(TMemoryStream& s) {
  // Fields follow each other without names or tags, so their order here is the format that
  // ReadEverything relies on.
  s.WriteMSHandleC(7);
  s.WriteMSInt(-5);
  s.WriteMSInt64(int64_t(1) << 40);
  s.WriteMSDouble(2.5);
  s.WriteMSDatetime(45000.5L);
  s.WriteMSString("text");
  s.WriteSmallMSString("small");
  s.WriteMSBin("bin", 3);
  tStringList sl;
  sl.AddString("one");
  sl.AddString("two");
  s.WriteMSStringList(sl);
  tVariant v;
  v.ValueType('A');
  auto* inner = new tVariant();
  inner->ValueType('C');
  // The zero byte inside the text makes this variant travel with a length, as 'I', although its
  // type is 'C'; the array around it therefore covers that form too.
  inner->String() = tString("z\0z", 3);
  v.List().Add(inner);
  auto* num = new tVariant();
  num->ValueType('N');
  v.List().Add(num);
  s.WriteMSVariant(v);
  tBinaryBuffer bb;
  bb = new tBinaryRef(4);
  s.WriteMSBinaryBuffer(bb);
  // The two header bytes are sent with the payload, so the embedded stream takes 4 + 2 + 4 = 10
  // bytes.
  TMemoryStream inner2(2);
  inner2.WriteMSInt(1);
  s.WriteStream(&inner2);
  s.WriteMSFileTime(99);
}

// Must read the same kinds in the same order as WriteEverything; a field added there needs its
// reader at the same place here.
void ReadEverything(TMemoryStream& s, unsigned char r) {
  s.ReadMSHandleC(-1, r);
  s.ReadMSInt(-1, r);
  s.ReadMSInt64(-1, r);
  s.ReadMSDouble(-1, r);
  s.ReadMSDatetime(-1, r);
  s.ReadMSString(-1, r);
  s.ReadSmallMSString(-1, r);
  Bytes bin(s.ReadMSBinSize(-1, 0));
  s.ReadMSBin(bin.data(), -1, r);
  tStringList sl;
  s.ReadMSStringList(sl, -1, r);
  tVariant v;
  s.ReadMSVariant(v, -1, r);
  tBinaryBuffer bb;
  s.ReadMSBinaryBuffer(bb, -1, r);
  // The header size has to match that of the stream that was sent, because the header bytes are
  // part of the transferred data.
  TMemoryStream inner(2);
  s.ReadStream(&inner, r);
  s.ReadMSFileTime(-1, r);
}

TEST(MemoryStreamFuzz, TruncatedMessagesFailCleanly) {
  TMemoryStream full;
  WriteEverything(full);
  full.Position(0);
  ReadEverything(full, 1);
  // Shows that writers and readers agree on every length; otherwise a failure in the loop below
  // could come from a mismatch instead of the cut.
  ASSERT_EQ(full.Remain(), 0u);  // the whole message reads back

  // Runs through every proper prefix, from no bytes at all to one byte short, so each field is cut
  // at each of its bytes.
  for (uint32_t cut = 0; cut < full.Size(); ++cut) {
    for (unsigned char required = 0; required <= 1; ++required) {
      TMemoryStream s;
      s.Write(full.Memory(), cut, -1);
      s.Position(0);
      bool failed = false;
      try {
        ReadEverything(s, required);
      } catch (tAssertException* e) {
        delete e;
        failed = true;
      }
      // Required fields cannot all be read from a cut message.
      if (required) {
        // Nothing is expected of the optional pass, because some reads, such as that of a binary
        // buffer, raise on a bad length even when not required.
        EXPECT_TRUE(failed) << "cut at " << cut;
      }
      CheckInvariants(s);
    }
  }
}

TEST(MemoryStreamFuzz, FlippedBytesOfAValidMessage) {
  TMemoryStream full;
  WriteEverything(full);
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    TMemoryStream s;
    s.Write(full.Memory(), full.Size(), -1);
    int flips = 1 + int(rng() % 3);
    // Neither stream has a header, so Memory starts at the first field. A flip may hit the same
    // byte twice or store the value already there, so no particular outcome is expected, only
    // intact invariants.
    for (int i = 0; i < flips; ++i) s.Memory()[rng() % s.Size()] = Biased(rng);
    s.Position(0);
    try {
      ReadEverything(s, rng() % 2);
    } catch (tAssertException* e) {
      delete e;
    }
    CheckInvariants(s);
  }
}

}  // namespace
