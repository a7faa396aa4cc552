#include "remote/fieldcodec.h"

#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "remote/connreader.h"

namespace orh {
namespace codec {

namespace {

// The member of a field, of the type its descriptor names.
template <class T>
T& at(void* obj, const Field& f) {
  return *reinterpret_cast<T*>(static_cast<char*>(obj) + f.offset);
}

// A stream from the server carries no length: it is the rest of the message,
// which is why the table keeps such a field last. The stream primitive itself
// refuses every read, so the field is taken straight from the reader's
// incoming message; a reader without one keeps the primitive's refusal.
void readRest(TConnectionReader* r, ::TMemoryStream& v, unsigned char required) {
  auto* mem = dynamic_cast<TMemoryConnectionReader*>(r);
  ::TMemoryStream* in = mem != nullptr ? mem->incoming() : nullptr;
  if (in == nullptr) {
    r->read_TMemoryStream(v, -1, required);
    return;
  }
  const uint32_t pos = in->Position();
  const uint32_t n = in->Remain();
  v.Clear();
  v.Write(in->Payload() + pos, n, -1);
  v.Position(0);
  in->Position(pos + n);
}

}  // namespace

// The member types are those the generator declares for each field type.
// The server-stream primitives of the types whose reads take a position;
// tStringList's take none and are called apart.
#define ORH_CONN_TYPES(X)                  \
  X(msint, int32_t)                        \
  X(msuint, uint32_t)                      \
  X(mscolor, int32_t)                      \
  X(mshandleC, uint16_t)                   \
  X(mshandleF, int32_t)                    \
  X(mshandleT, uint32_t)                   \
  X(mshandleW, uint32_t)                   \
  X(mscoords, int16_t)                     \
  X(mskeycode, int16_t)                    \
  X(msword, uint16_t)                      \
  X(mschar, char)                          \
  X(msboolean, unsigned char)              \
  X(msint64, int64_t)                      \
  X(MSFILETIME, int64_t)                   \
  X(msdouble, double)                      \
  X(msdatetime, long double)               \
  X(tString, ::tString)                    \
  X(TBinaryBuffer, ::TBinaryBuffer)        \
  X(TMemoryStream, ::TMemoryStream)        \
  X(tBinaryList, ::tBinaryList)            \
  X(tVariant, ::tVariant)                  \
  X(tVariantList, ::tVariantList)          \
  X(TValue, ::TValue)

void readConn(void* obj, const Side& side, TConnectionReader* r) {
  const unsigned char req = side.required;
  for (const Field* f = side.fields; f != side.fields + side.count; ++f) {
    if (f->type == FieldType::TMemoryStream) {
      readRest(r, at<::TMemoryStream>(obj, *f), req);
      continue;
    }
    switch (f->type) {
#define X(T, M)                              \
  case FieldType::T:                         \
    r->read_##T(at<M>(obj, *f), -1, req);    \
    break;
      ORH_CONN_TYPES(X)
#undef X
      case FieldType::tStringList:
        r->read_tStringList(at<::tStringList>(obj, *f), req);
        break;
    }
  }
}

void writeConn(void* obj, const Side& side, TConnectionReader* r) {
  for (const Field* f = side.fields; f != side.fields + side.count; ++f) {
    switch (f->type) {
#define X(T, M)                          \
  case FieldType::T:                     \
    r->write_##T(at<M>(obj, *f), -1);    \
    break;
      ORH_CONN_TYPES(X)
#undef X
      case FieldType::tStringList:
        r->write_tStringList(at<::tStringList>(obj, *f));
        break;
    }
  }
}

}  // namespace codec
}  // namespace orh
