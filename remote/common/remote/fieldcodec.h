// The field codecs of the message classes. Each row of the message table
// becomes, per side (fields from the server, fields to the server), one
// constant list of field descriptors: key, type and the member's offset in
// its class. The same list drives the three operations of its side, so the
// server stream, the binary browser form and the JSON form always carry the
// same members in the same order with the primitives of the same type:
//   fields from the server: read_conn, write_buffer, write_json
//   fields to the server:   write_conn, read_buffer, read_json
// The server stream is read and written here. The two browser forms are
// reached through the four interfaces below, which the browser writers and
// readers of the gateway implement; a message hands them its side and itself.
// Every interpreter makes one primitive call per field, in order, and nothing
// else: short or malformed input behaves as the primitive says.
#pragma once

#include <cstddef>
#include <cstdint>

class TConnectionReader;

namespace orh {
namespace codec {

// The 24 field types, named as the message table names them.
enum class FieldType : uint8_t {
  msint,
  msuint,
  mscolor,
  mshandleC,
  mshandleF,
  mshandleT,
  mshandleW,
  mscoords,
  mskeycode,
  msword,
  mschar,
  msboolean,
  msint64,
  MSFILETIME,
  msdouble,
  msdatetime,
  tString,
  tStringList,
  TBinaryBuffer,
  TMemoryStream,
  tBinaryList,
  tVariant,
  tVariantList,
  TValue,
};

struct Field {
  const char* key;  // the JSON key and the member's name
  FieldType type;
  uint16_t offset;  // of the member in its MESSAGE_ class
};

// One side of a row: its fields in wire order; `required` applies to every
// server-stream read of the side.
struct Side {
  const Field* fields;
  uint8_t count;
  uint8_t required;
};

// obj is the MESSAGE_ object the offsets are relative to.
void readConn(void* obj, const Side& side, TConnectionReader* reader);
void writeConn(void* obj, const Side& side, TConnectionReader* reader);

// The browser forms. Each takes or gives every field of one side of obj, in
// order; the binary form ignores the keys, the JSON form names the members by
// them.
class BufferFieldWriter {
 public:
  virtual void writeFields(void* obj, const Side& side) = 0;

 protected:
  ~BufferFieldWriter() = default;
};

class BufferFieldReader {
 public:
  virtual void readFields(void* obj, const Side& side) = 0;

 protected:
  ~BufferFieldReader() = default;
};

class JsonFieldWriter {
 public:
  virtual void writeFields(void* obj, const Side& side) = 0;

 protected:
  ~JsonFieldWriter() = default;
};

class JsonFieldReader {
 public:
  virtual void readFields(void* obj, const Side& side) = 0;

 protected:
  ~JsonFieldReader() = default;
};

}  // namespace codec
}  // namespace orh

// Used by the generated classes: a descriptor, and the three operations of
// each side, all from the one descriptor list of that side.
#define ORH_FIELD(Class, key, type) \
  { #key, ::orh::codec::FieldType::type, static_cast<uint16_t>(offsetof(Class, key)) }

#define ORH_FROM_SERVER(NAME, side)                                                     \
  void MESSAGE_##NAME::read_conn(TConnectionReader* r) {                              \
    ::orh::codec::readConn(static_cast<MESSAGE_##NAME*>(this), side, r);              \
  }                                                                                     \
  void ORH_MESSAGE_##NAME::write_buffer(::orh::codec::BufferFieldWriter* w) {         \
    w->writeFields(static_cast<MESSAGE_##NAME*>(this), side);                           \
  }                                                                                     \
  void ORH_MESSAGE_##NAME::write_json(::orh::codec::JsonFieldWriter* w) {             \
    w->writeFields(static_cast<MESSAGE_##NAME*>(this), side);                           \
  }

#define ORH_TO_SERVER(NAME, side)                                                       \
  void MESSAGE_##NAME::write_conn(TConnectionReader* r) {                             \
    ::orh::codec::writeConn(static_cast<MESSAGE_##NAME*>(this), side, r);             \
  }                                                                                     \
  void ORH_MESSAGE_##NAME::read_buffer(::orh::codec::BufferFieldReader* r) {          \
    r->readFields(static_cast<MESSAGE_##NAME*>(this), side);                            \
  }                                                                                     \
  void ORH_MESSAGE_##NAME::read_json(::orh::codec::JsonFieldReader* r) {              \
    r->readFields(static_cast<MESSAGE_##NAME*>(this), side);                            \
  }
