#include "lib_comm/wirevalues.h"

#include <cstring>

#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"

namespace {
int Next(int pos, int width) { return pos == -1 ? -1 : pos + width; }
}  // namespace

void write_TValue(TMemoryStream& s, TValue& v, int pos) {
  char letter = v.type();
  s.WriteMSChar(letter, pos);
  int at = Next(pos, 1);
  switch (letter) {
    case 'C':
      s.WriteMSString(v.asString(), at);
      break;
    case 'D':
      s.WriteMSDatetime(v.asDate(), at);
      break;
    case 'L':
      s.WriteMSBoolean(v.asBoolean(), at);
      break;
    case 'N':
      s.WriteMSDouble(v.asNumeric(), at);
      break;
    default:
      break;
  }
}

void read_TValue(TMemoryStream& s, TValue& v, int pos, unsigned char required) {
  char letter = s.ReadMSChar(pos, required);
  int at = Next(pos, 1);
  switch (letter) {
    case 'L':
      v.setBoolean(s.ReadMSBoolean(at, required));
      break;
    case 'C':
      v.setString(s.ReadMSString(at, required).c_str());
      break;
    case 'D':
      v.setDate(s.ReadMSDatetime(at, required));
      break;
    case 'N':
      v.setNumeric(s.ReadMSDouble(at, required));
      break;
    default:
      break;
  }
}

void write_tBinaryList(TMemoryStream& s, tBinaryList& list, int pos) {
  int32_t count = list.Count();
  s.WriteMSInt(count, pos);
  for (int32_t i = 0; i < count; ++i) {
    tBinaryBuffer* b = list[i];
    s.WriteMSBin(b != nullptr ? b->data() : nullptr, b != nullptr ? b->size() : 0, -1, 0);
  }
}

int32_t read_tBinaryList(TMemoryStream& s, tBinaryList& list, int pos, unsigned char required) {
  int32_t count = s.ReadMSInt(pos, required);
  // ReadMSInt without required returns 0 and consumes nothing on short data;
  // a real count of 0 has been consumed, which is all there is to it.
  if (count <= 0) return 0;
  // The bins follow at the current position. Walk them without consuming
  // anything: every length must fit in the bytes left.
  uint64_t at = uint64_t{s.HeaderSize()} + s.Position();
  bool ok = true;
  for (int32_t i = 0; i < count && ok; ++i) {
    uint32_t n;
    if (at + 4 > s.Size()) {
      ok = false;
      break;
    }
    std::memcpy(&n, s.Memory() + at, 4);
    if (s.Swap()) n = __builtin_bswap32(n);
    at += 4 + uint64_t{n};
    ok = at <= s.Size();
  }
  if (!ok) {
    if (pos == -1) s.Position(s.Position() - 4);  // give the count back
    if (required) DoAssert(__FILE__, __LINE__, MS_ERR_BINARY_LIST, 0);
    return 0;
  }
  list.SetCapacity(list.Count() + count);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t n = s.ReadMSBinSize(-1, 1);
    auto* element = new tBinaryBuffer();
    list.Add(element);
    *element = new tBinaryRef(int32_t(n + 1));
    s.ReadMSBin(element->data(), n, -1, 1);
  }
  return count;
}
