/*
 * Walks a table of field descriptors and makes one typed call on a reader or writer for each
 * entry. ORH_BROWSER_TYPES drives all four interpreters: each defines its own X, expands the list
 * into the cases of its switch and undefines X again. Control enters through the writeFields and
 * readFields members at the end, which pass themselves as the target, and returns to that object's
 * primitives. A new field type therefore needs a row in the list and a primitive of that name in
 * all four classes.
 */
#include "lib/codec/field_forms.h"

#include <cstdint>

#include "lib/codec/buffer_reader.h"
#include "lib/codec/buffer_writer.h"
#include "lib/codec/json_reader.h"
#include "lib/codec/json_writer.h"
#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"

namespace orh {
namespace codec {

namespace {

// The member of a field, of the type its descriptor names (the types the
// generator declares for each field type).
template <class T>
T& at(void* obj, const Field& f) {
  // T must be the member's declared type: with a wrong third column in the type list, the
  // primitive would touch the wrong number of bytes.
  return *reinterpret_cast<T*>(static_cast<char*>(obj) + f.offset);
}

}  // namespace

// The browser primitives are named by the type in lower case.
#define ORH_BROWSER_TYPES(X)              \
  X(msint, msint, int32_t)                \
  X(msuint, msuint, uint32_t)             \
  X(mscolor, mscolor, int32_t)            \
  X(mshandleC, mshandlec, uint16_t)       \
  X(mshandleF, mshandlef, int32_t)        \
  X(mshandleT, mshandlet, uint32_t)       \
  X(mshandleW, mshandlew, uint32_t)       \
  X(mscoords, mscoords, int16_t)          \
  X(mskeycode, mskeycode, int16_t)        \
  X(msword, msword, uint16_t)             \
  X(mschar, mschar, char)                 \
  X(msboolean, msboolean, unsigned char)  \
  X(msint64, msint64, int64_t)            \
  X(MSFILETIME, msfiletime, int64_t)      \
  X(msdouble, msdouble, double)           \
  X(msdatetime, msdatetime, long double)  \
  X(tString, tstring, ::tString)          \
  X(tStringList, tstringlist, ::tStringList) \
  X(TBinaryBuffer, tbinarybuffer, ::TBinaryBuffer) \
  X(TMemoryStream, tmemorystream, ::TMemoryStream) \
  X(tBinaryList, tbinarylist, ::tBinaryList) \
  X(tVariant, tvariant, ::tVariant)       \
  X(tVariantList, tvariantlist, ::tVariantList) \
  X(TValue, tvalue, ::TValue)

void readBuffer(void* obj, const Side& side, BufferReader* r) {
  // A side with count 0 makes no call.
  for (const Field* f = side.fields; f != side.fields + side.count; ++f) {
    switch (f->type) {
// The row X(mscoords, mscoords, int16_t) becomes case FieldType::mscoords with the call
// r->read_mscoords(at<int16_t>(obj, *f)).
#define X(T, t, M)                    \
  case FieldType::T:                  \
    r->read_##t(at<M>(obj, *f));      \
    break;
      ORH_BROWSER_TYPES(X)
#undef X
    }
  }
}

// The primitives get no key, so a field is known by its place alone. Reordering the descriptors of
// a side changes the bytes on the wire, and the other end has to follow.
void writeBuffer(void* obj, const Side& side, BufferWriter* w) {
  for (const Field* f = side.fields; f != side.fields + side.count; ++f) {
    switch (f->type) {
#define X(T, t, M)                    \
  case FieldType::T:                  \
    w->write_##t(at<M>(obj, *f));     \
    break;
      ORH_BROWSER_TYPES(X)
#undef X
    }
  }
}

void readJson(void* obj, const Side& side, JSON_Reader* r) {
  for (const Field* f = side.fields; f != side.fields + side.count; ++f) {
    switch (f->type) {
// Here the key finds the value, so the order of the members in the JSON text does not matter.
// Several primitives leave the member alone when the key is missing, so obj should hold its
// defaults before the call.
#define X(T, t, M)                          \
  case FieldType::T:                        \
    r->read_##t(f->key, at<M>(obj, *f));    \
    break;
      ORH_BROWSER_TYPES(X)
#undef X
    }
  }
}

void writeJson(void* obj, const Side& side, JSON_Writer* w) {
  for (const Field* f = side.fields; f != side.fields + side.count; ++f) {
    switch (f->type) {
// The same key names the field in both JSON directions, so renaming it in a descriptor changes
// what the browser must send and expect.
#define X(T, t, M)                                                \
  case FieldType::T:                                              \
    w->write_##t(JsonKey::literal(f->key), at<M>(obj, *f));       \
    break;
      ORH_BROWSER_TYPES(X)
#undef X
    }
  }
}

}  // namespace codec
}  // namespace orh

// These overrides connect the abstract field interfaces to the interpreters above. They are
// defined here because the interpreters are the code that needs the full definitions of all four
// classes.
void BufferWriter::writeFields(void* obj, const orh::codec::Side& side) { orh::codec::writeBuffer(obj, side, this); }
void BufferReader::readFields(void* obj, const orh::codec::Side& side) { orh::codec::readBuffer(obj, side, this); }
void JSON_Writer::writeFields(void* obj, const orh::codec::Side& side) { orh::codec::writeJson(obj, side, this); }
void JSON_Reader::readFields(void* obj, const orh::codec::Side& side) { orh::codec::readJson(obj, side, this); }
