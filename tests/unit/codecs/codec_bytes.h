// Literal byte strings for the codec tests: a builder for the wire forms and
// small helpers to run a message through each form.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "lib/codec/buffer_reader.h"
#include "lib/codec/buffer_writer.h"
#include "lib/codec/json_reader.h"
#include "lib/codec/json_writer.h"
#include "lib_base/memstream.h"
#include "lib_base/msassert.h"
#include "remote/connreader.h"
#include "remote/message.h"

namespace codectest {

// Little-endian bytes, built left to right.
struct Bytes {
  std::string s;
  Bytes& u8(unsigned v) { s += static_cast<char>(v); return *this; }
  Bytes& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
  Bytes& i32(int64_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<unsigned>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
    return *this;
  }
  Bytes& i64(int64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<unsigned>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
    return *this;
  }
  Bytes& dbl(double d) {
    char b[8];
    std::memcpy(b, &d, 8);
    s.append(b, 8);
    return *this;
  }
  Bytes& raw(const std::string& t) { s += t; return *this; }
  // Server-stream text: the bytes and a zero byte.
  Bytes& z(const std::string& t) { s += t; s += '\0'; return *this; }
  // Browser text: a 32-bit count and the bytes.
  Bytes& t(const std::string& t) { return i32(static_cast<int64_t>(t.size())).raw(t); }
  operator std::string() const { return s; }
};

inline std::string hex(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A server-stream reader over bytes, and one collecting what is written.
struct Conn {
  TMemoryStream in, out;
  TMemoryConnectionReader reader{&in, &out};
  explicit Conn(const std::string& bytes = std::string()) {
    if (!bytes.empty()) in.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), -1);
    in.Position(0);
  }
  std::string written() const {
    return std::string(reinterpret_cast<const char*>(out.Payload()), out.PayloadSize());
  }
};

// The frame BufferWriter::write_message makes of a message.
inline std::string frame(TMessage* m, const std::string& charset = "ISO-8859-1") {
  BufferWriter w(charset);
  w.write_message(m);
  return std::string(reinterpret_cast<const char*>(w.getSendBuffer()), w.offset());
}

// The unformatted JSON object JSON_Writer::write_message makes of a message.
inline std::string json(TMessage* m, const std::string& charset = "ISO-8859-1") {
  JSON_Writer w(charset);
  w.write_message(m);
  char* p = cJSON_PrintUnformatted(cJSON_GetArrayItem(w.root(), 0));
  std::string out = p;
  cJSON_free(p);
  return out;
}

struct JsonDoc {
  explicit JsonDoc(const std::string& text) : tree(cJSON_Parse(text.c_str())) {}
  ~JsonDoc() { cJSON_Delete(tree); }
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;
  cJSON* tree;
};

// Runs f and gives the text of the tAssertException it throws ("" when none).
template <class F>
std::string assertText(F f) {
  try {
    f();
  } catch (tAssertException* e) {
    std::string text = e->Message() != nullptr ? e->Message() : "";
    delete e;
    return text;
  }
  return "";
}

}  // namespace codectest
