// The field codecs of the message classes. Each row of the message table
// becomes, per side (fields from the server, fields to the server), one
// constant list of field descriptors: key, type and the member's offset in
// its class. The same list drives the three operations of its side, so the
// server stream, the binary browser form and the JSON form always carry the
// same members in the same order with the primitives of the same type:
//   fields from the server: read_conn, write_buffer, write_json
//   fields to the server:   write_conn, read_buffer, read_json
// The interpreters below make one primitive call per field, in order, and
// nothing else: short or malformed input behaves as the primitive says.
#pragma once

#include <cstddef>
#include <cstdint>

class TConnectionReader;
class BufferReader;
class BufferWriter;
class JSON_Reader;
class JSON_Writer;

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
void readBuffer(void* obj, const Side& side, BufferReader* reader);
void writeBuffer(void* obj, const Side& side, BufferWriter* writer);
void readJson(void* obj, const Side& side, JSON_Reader* reader);
void writeJson(void* obj, const Side& side, JSON_Writer* writer);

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
  void ORH_MESSAGE_##NAME::write_buffer(BufferWriter* w) {                            \
    ::orh::codec::writeBuffer(static_cast<MESSAGE_##NAME*>(this), side, w);           \
  }                                                                                     \
  void ORH_MESSAGE_##NAME::write_json(JSON_Writer* w) {                               \
    ::orh::codec::writeJson(static_cast<MESSAGE_##NAME*>(this), side, w);             \
  }

#define ORH_TO_SERVER(NAME, side)                                                       \
  void MESSAGE_##NAME::write_conn(TConnectionReader* r) {                             \
    ::orh::codec::writeConn(static_cast<MESSAGE_##NAME*>(this), side, r);             \
  }                                                                                     \
  void ORH_MESSAGE_##NAME::read_buffer(BufferReader* r) {                             \
    ::orh::codec::readBuffer(static_cast<MESSAGE_##NAME*>(this), side, r);            \
  }                                                                                     \
  void ORH_MESSAGE_##NAME::read_json(JSON_Reader* r) {                                \
    ::orh::codec::readJson(static_cast<MESSAGE_##NAME*>(this), side, r);              \
  }
