/*
 * Turns typed field reads and writes into operations on two memory streams, one for each
 * direction. Fixed-size values and variants go straight to the stream's own primitives, while
 * texts and binary buffers are read here directly from the stream's storage, with startOf,
 * availableAt and consume doing the position arithmetic. Fields carry no tags, so reads must
 * follow the order of the writes. The stream pointers are used unchecked: the one for a direction
 * must be set before a call in that direction.
 */
#include "remote/connreader.h"

#include <cstring>

#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/msassert.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "lib_comm/wirevalues.h"
#include "remote/fieldvalues.h"

namespace {

// Offset in the storage of the next byte a read at pos takes, and the bytes
// readable from there.
uint32_t startOf(TMemoryStream& s, int pos) {
  // Position() counts from the end of the header, while an explicit pos is already an offset into
  // the whole storage. With an 8-byte header and position 4, the read starts at 12; an explicit
  // pos of 4 starts at 4.
  return pos == -1 ? s.HeaderSize() + s.Position() : static_cast<uint32_t>(pos);
}
// The comparison guards the unsigned subtraction: a start of 12 in a stream of size 10 gives 0
// instead of wrapping to a huge count.
uint32_t availableAt(const TMemoryStream& s, uint32_t start) { return start <= s.Size() ? s.Size() - start : 0; }

// Moves the position past n bytes read at pos (only the current position moves).
void consume(TMemoryStream& s, int pos, uint32_t n) {
  if (pos == -1) s.Position(s.Position() + n);
}

}  // namespace

#define TESSARO_FIXED(Name, Type, Stream)                                                 \
  void TMemoryConnectionReader::read_##Name(Type& v, int pos, unsigned char required) { \
    v = in_->Read##Stream(pos, required);                                               \
  }                                                                                     \
  void TMemoryConnectionReader::write_##Name(Type v, int pos) { out_->Write##Stream(v, pos); }

// Each line defines one read and write pair: the member suffix, the C++ type, and the suffix of
// the stream's Read and Write methods. The type must match the declaration in the header, or the
// override fails to compile.
TESSARO_FIXED(mshandleC, uint16_t, MSHandleC)
TESSARO_FIXED(mshandleF, int32_t, MSHandleF)
TESSARO_FIXED(mshandleT, uint32_t, MSHandleT)
TESSARO_FIXED(mshandleW, uint32_t, MSHandleW)
TESSARO_FIXED(msmsg, uint16_t, MSMsg)
TESSARO_FIXED(msint, int32_t, MSInt)
TESSARO_FIXED(msuint, uint32_t, MSUint)
TESSARO_FIXED(msint64, int64_t, MSInt64)
TESSARO_FIXED(msuint64, uint64_t, MSUint64)
TESSARO_FIXED(msuint16, uint16_t, MSUint16)
TESSARO_FIXED(mscolor, int32_t, MSColor)
TESSARO_FIXED(mschar, char, MSChar)
TESSARO_FIXED(msboolean, unsigned char, MSBoolean)
TESSARO_FIXED(msdatetime, msdatetime, MSDatetime)
TESSARO_FIXED(msdouble, double, MSDouble)
TESSARO_FIXED(msdbgact, char, MSDbgact)
TESSARO_FIXED(msdbgenv, char, MSDbgenv)
TESSARO_FIXED(mscoords, int16_t, MSCoords)
TESSARO_FIXED(msbyte, unsigned char, MSByte)
TESSARO_FIXED(mskeycode, int16_t, MSKeyCode)
TESSARO_FIXED(msword, uint16_t, MSWord)
TESSARO_FIXED(MSFILETIME, int64_t, MSFileTime)
#undef TESSARO_FIXED

uint32_t TMemoryConnectionReader::read_BinSize(int pos, unsigned char required) {
  return in_->ReadMSBinSize(pos, required);
}

uint32_t TMemoryConnectionReader::read_Bin(void* dst, uint32_t room, int pos, unsigned char required) {
  return in_->ReadMSBin(dst, room, pos, required);
}

void TMemoryConnectionReader::write_bin(const void* data, int n, int pos) { out_->WriteMSBin(data, n, pos); }

void TMemoryConnectionReader::read_tString(tString& v, int pos, unsigned char required) {
  const uint32_t start = startOf(*in_, pos);
  const uint32_t avail = availableAt(*in_, start);
  if (avail == 0) {
    if (required) DoAssert(__FILE__, __LINE__, "Invalid TMemoryStream::ReadMSString", 0);
    v.mpCleanUp();
    return;
  }
  const unsigned char* p = in_->Memory() + start;
  // The search is bounded by the bytes present, so a text without its zero byte cannot run past
  // the storage.
  const void* zero = std::memchr(p, 0, avail);
  if (zero == nullptr) {
    v.mpCleanUp();
    return;
  }
  const auto n = static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - p);
  codec::assign(v, reinterpret_cast<const char*>(p), n);
  // The zero byte is consumed too: for "AB" n is 2 and the position moves by 3, to the start of
  // the next field.
  consume(*in_, pos, n + 1);
}

void TMemoryConnectionReader::write_tString(const tString& v, int pos) { out_->WriteMSString(v, pos); }

void TMemoryConnectionReader::write_tString(const char* v, int pos) { out_->WriteMSString(v, pos); }

void TMemoryConnectionReader::write_tStringList(tStringList& v) {
  // The reader takes exactly this many texts, so count must agree with the nodes in the chain.
  out_->WriteMSInt(v.count, -1);
  for (const tStringList::Node* n = v.head; n != nullptr; n = n->next) out_->WriteMSString(n->text, -1);
}

void TMemoryConnectionReader::read_tStringList(tStringList& v, unsigned char required) {
  const int32_t count = in_->ReadMSInt(-1, required);
  if (count <= 0) return;
  // Every text takes at least its zero byte: a count beyond the bytes left
  // cannot be honoured, and must not make the list grow past them.
  const uint32_t avail = in_->Remain();
  const uint32_t n = static_cast<uint32_t>(count) < avail ? static_cast<uint32_t>(count) : avail;
  tString text;
  for (uint32_t i = 0; i < n; ++i) {
    read_tString(text, -1, required);
    v.AddString(text.c_str());
  }
  // Reached when the count was cut down. With a count of 10 and four zero bytes left, four empty
  // texts are appended, then the assertion fires if the field is required; otherwise the list
  // keeps those four.
  if (n < static_cast<uint32_t>(count) && required) {
    DoAssert(__FILE__, __LINE__, "Invalid TMemoryStream::ReadMSString", 0);
  }
}

void TMemoryConnectionReader::read_TValue(TValue& v, int pos, unsigned char required) {
  ::read_TValue(*in_, v, pos, required);
}

void TMemoryConnectionReader::write_TValue(TValue& v, int pos) { ::write_TValue(*out_, v, pos); }

void TMemoryConnectionReader::read_TBinaryBuffer(TBinaryBuffer& v, int pos, unsigned char required) {
  // A negative length becomes a very large unsigned one and is then cut to the bytes present, like
  // any length that is too big.
  const auto n = static_cast<uint32_t>(in_->ReadMSInt(pos, required));
  if (n == 0) {
    v.Clear();
    return;
  }
  // The bytes after the length, at most the length: a length beyond them
  // sizes the buffer by what is present.
  const uint32_t start = pos == -1 ? startOf(*in_, -1) : static_cast<uint32_t>(pos) + 4;
  const uint32_t avail = availableAt(*in_, start);
  // A length of 100 with 30 bytes left gives a buffer of 30. A length with no bytes behind it
  // gives an empty buffer, even for a required field.
  const uint32_t got = n < avail ? n : avail;
  if (got == 0) {
    v.Clear();
    return;
  }
  v.SetLength(got);
  std::memcpy(v.data, in_->Memory() + start, got);
  // Reading the length at the current position already moved past it, so only the content is
  // consumed here.
  consume(*in_, pos, got);
}

void TMemoryConnectionReader::write_TBinaryBuffer(const TBinaryBuffer& v, int pos) {
  out_->WriteMSBin(v.data, static_cast<int>(v.length), pos);
}

// The matching write puts no length before the content, so a reader could not tell where it ends.
void TMemoryConnectionReader::read_TMemoryStream(TMemoryStream&, int, unsigned char) {
  DoAssert(__FILE__, __LINE__, "cannot read TMemoryStream", 0);
}

void TMemoryConnectionReader::write_TMemoryStream(const TMemoryStream& v, int pos) {
  out_->Write(v.Payload(), v.PayloadSize(), pos);
}

void TMemoryConnectionReader::read_tBinaryList(tBinaryList& v, int pos, unsigned char required) {
  ::read_tBinaryList(*in_, v, pos, required);
}

void TMemoryConnectionReader::write_tBinaryList(tBinaryList& v, int pos) { ::write_tBinaryList(*out_, v, pos); }

void TMemoryConnectionReader::read_tVariant(tVariant& v, int pos, unsigned char required) {
  in_->ReadMSVariant(v, pos, required);
}

void TMemoryConnectionReader::write_tVariant(tVariant& v, int pos) { out_->WriteMSVariant(v, pos); }

void TMemoryConnectionReader::read_tVariantList(tVariantList& v, int pos, unsigned char required) {
  in_->ReadMSVariantList(v, pos, required);
}

void TMemoryConnectionReader::write_tVariantList(tVariantList& v, int pos) { out_->WriteMSVariantList(v, pos); }
