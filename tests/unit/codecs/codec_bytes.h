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
#include "support/le_bytes.h"

namespace codectest {

using support::Bytes;
using support::hex;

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
