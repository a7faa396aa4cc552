// Shared by the browser-reader fuzz targets: the first bytes of an input
// choose what is read, the rest is the browser's data.
//   byte 0: bit 0 set: a receive class (an answer), clear: a send class (an
//           event); bit 1 set: a synthetic field list instead of a class
//   bytes 1-2: the message code (little-endian), or for a synthetic list
//           byte 1 is the field count and the next bytes the field types
// Whatever is read is then written to the server stream and the other
// browser form, so the values read are exercised as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/codec/buffer_writer.h"
#include "lib/codec/json_writer.h"
#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/msassert.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "remote/connreader.h"
#include "remote/fieldcodec.h"
#include "remote/message.h"
#include "utils/exception.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace fuzz {

// One member of every field type.
struct AllTypes {
  int32_t msint{};
  uint32_t msuint{};
  int32_t mscolor{};
  uint16_t mshandleC{};
  int32_t mshandleF{};
  uint32_t mshandleT{};
  uint32_t mshandleW{};
  int16_t mscoords{};
  int16_t mskeycode{};
  uint16_t msword{};
  char mschar{};
  unsigned char msboolean{};
  int64_t msint64{};
  int64_t MSFILETIME{};
  double msdouble{};
  long double msdatetime{};
  tString tString_;
  tStringList tStringList_;
  TBinaryBuffer TBinaryBuffer_;
  TMemoryStream TMemoryStream_;
  tBinaryList tBinaryList_;
  tVariant tVariant_;
  tVariantList tVariantList_;
  TValue TValue_;
};

#define FUZZ_F(m, t) {#t, orh::codec::FieldType::t, static_cast<uint16_t>(offsetof(AllTypes, m))}
const orh::codec::Field kAll[24] = {
    FUZZ_F(msint, msint), FUZZ_F(msuint, msuint), FUZZ_F(mscolor, mscolor), FUZZ_F(mshandleC, mshandleC),
    FUZZ_F(mshandleF, mshandleF), FUZZ_F(mshandleT, mshandleT), FUZZ_F(mshandleW, mshandleW),
    FUZZ_F(mscoords, mscoords), FUZZ_F(mskeycode, mskeycode), FUZZ_F(msword, msword), FUZZ_F(mschar, mschar),
    FUZZ_F(msboolean, msboolean), FUZZ_F(msint64, msint64), FUZZ_F(MSFILETIME, MSFILETIME),
    FUZZ_F(msdouble, msdouble), FUZZ_F(msdatetime, msdatetime), FUZZ_F(tString_, tString),
    FUZZ_F(tStringList_, tStringList), FUZZ_F(TBinaryBuffer_, TBinaryBuffer),
    FUZZ_F(TMemoryStream_, TMemoryStream), FUZZ_F(tBinaryList_, tBinaryList), FUZZ_F(tVariant_, tVariant),
    FUZZ_F(tVariantList_, tVariantList), FUZZ_F(TValue_, TValue),
};
#undef FUZZ_F

struct Header {
  bool synthetic = false;
  bool receive = false;
  uint16_t code = 0;
  orh::codec::Field fields[32];
  uint8_t count = 0;
  size_t used = 0;  // header bytes
};

inline Header header(const uint8_t* data, size_t size) {
  Header h;
  if (size < 3) return h;
  h.receive = (data[0] & 1) != 0;
  h.synthetic = (data[0] & 2) != 0;
  if (!h.synthetic) {
    h.code = static_cast<uint16_t>(data[1] | (data[2] << 8));
    h.used = 3;
    return h;
  }
  h.count = static_cast<uint8_t>(data[1] % 33);
  if (size < 2u + h.count) h.count = static_cast<uint8_t>(size - 2);
  for (uint8_t i = 0; i < h.count; ++i) h.fields[i] = kAll[data[2 + i] % 24];
  h.used = 2u + h.count;
  return h;
}

inline TMessage* makeMessage(const Header& h) {
  return h.receive ? static_cast<TMessage*>(orh::ReceiveMessageFactory(h.code, 1))
                   : static_cast<TMessage*>(orh::SendMessageFactory(h.code, 1));
}

// Runs f, swallowing the failures a reader may report for malformed input.
template <class F>
bool guarded(F f) {
  try {
    f();
    return true;
  } catch (tAssertException* e) {
    delete e;
  } catch (const orvelle_exception&) {
  }
  return false;
}

// The values read go on to the server stream and to both browser forms; the
// JSON writer may refuse letters without a JSON form.
template <class WriteConn, class WriteBuffer, class WriteJson>
void writeOut(WriteConn conn, WriteBuffer buffer, WriteJson json) {
  TMemoryStream out;
  TMemoryConnectionReader w(nullptr, &out);
  conn(&w);
  BufferWriter bw("ISO-8859-1");
  buffer(&bw);
  JSON_Writer jw("ISO-8859-1");
  guarded([&] { json(&jw); });
}

}  // namespace fuzz
