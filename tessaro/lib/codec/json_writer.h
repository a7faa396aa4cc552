// The JSON browser writer: one array of message objects, each {"type": code,
// "comp": handle, then the fields the message's write_json adds}.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "lib/codec/field_forms.h"
#include "lib/codec/message_writer.h"
#include "lib_base/critsec.h"
#include "remote/field_types.h"
#include "remote/fieldcodec.h"
#include "remote/logmessages.h"
#include "remote/message.h"


// A member name. Names given as texts are copied into the tree; a name of
// static lifetime (the generated codecs' keys) is marked so and referenced.
struct JsonKey {
  JsonKey(const char* s) : text(s), constant(false) {}  // NOLINT: implicit on purpose
  JsonKey(const std::string& s) : text(s.c_str()), constant(false) {}  // NOLINT
  static JsonKey literal(const char* s) {
    JsonKey k(s);
    k.constant = true;
    return k;
  }
  const char* text;
  bool constant;
};

class JSON_Writer : public MessageWriter, public orh::codec::JsonFieldWriter {
 public:
  explicit JSON_Writer(const std::string& charset);
  ~JSON_Writer() override;

  bool isEmpty() override;
  // Under the writer's lock: a new object with "type" and "comp", the message's
  // fields, then the object joins the array. A field that throws leaves the
  // array and the count as they were (the half-built object is discarded).
  void write_message(TMessage* msg) override;
  void clear() override;
  // The items of the messages and their texts, counted as each message joins.
  uint64_t heldBytes() override;
  // A message's fields, each under its key (write_message holds the lock).
  void writeFields(void* obj, const orh::codec::Side& side) override;
  // The array printed (formatted, as cJSON_Print prints it).
  std::string get_response();
  cJSON* root() const { return root_; }
  cJSON* current() const { return current_; }
  // The code's name without its flag suffixes.
  static std::string get_message_id(TMessage* msg) {
    const std::string name = TLogMessages::getMsgString(msg->msgCode);
    return name.substr(0, name.find(" | "));
  }

  // A string member, converted from the code page to UTF-8.
  void write(JsonKey key, const std::string& value);

  void write_msint(JsonKey key, int32_t v) { number(key, v); }
  void write_msint64(JsonKey key, int64_t v) { number(key, static_cast<double>(v)); }
  void write_msuint(JsonKey key, uint32_t v) { number(key, v); }
  void write_mscoords(JsonKey key, int16_t v) { number(key, v); }
  void write_msword(JsonKey key, uint16_t v) { number(key, v); }
  void write_msdouble(JsonKey key, double v) { number(key, v); }
  void write_msfiletime(JsonKey key, int64_t v) { number(key, static_cast<double>(v)); }
  void write_mshandlet(JsonKey key, uint32_t v) { number(key, v); }
  void write_mshandlec(JsonKey key, uint16_t v) { number(key, v); }
  void write_mshandlew(JsonKey key, uint32_t v) { number(key, v); }
  void write_mshandlef(JsonKey key, int32_t v) { number(key, v); }
  void write_mscolor(JsonKey key, int32_t v) { number(key, v); }
  void write_mskeycode(JsonKey key, int16_t v) { number(key, v); }
  void write_msboolean(JsonKey key, unsigned char v);
  void write_mschar(JsonKey key, char v);
  void write_msdatetime(JsonKey key, long double date);
  void write_tstring(JsonKey key, const tString& text);
  void write_tstringlist(JsonKey key, const tStringList& list);
  void write_tbinarybuffer(JsonKey key, const TBinaryBuffer& buffer);
  void write_tmemorystream(JsonKey key, const TMemoryStream& stream);
  void write_tbinarylist(JsonKey key, const tBinaryList& list);
  // Letters other than A, C, D, L, N and U throw orvelle_exception.
  void write_tvariant(JsonKey key, const tVariant& v);
  void write_tvariantlist(JsonKey key, const tVariantList& list);
  // Letters other than C, D, I, L, N and U throw orvelle_exception.
  void write_tvalue(JsonKey key, const TValue& v);

  // The variant object {"type", "value"}, owned by the caller; the key is not used.
  cJSON* JSON_addtvariant(JsonKey key, const tVariant& v);

 private:
  void number(JsonKey key, double v) { add(key, cJSON_CreateNumber(v)); }
  void add(JsonKey key, cJSON* item);
  cJSON* text(const char* p, size_t n);
  cJSON* dateText(long double date);

  cJSON* root_;
  cJSON* current_;
  uint64_t held_ = 0;
  tCriticalSection lock_;
};
