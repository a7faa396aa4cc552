// The JSON browser reader: the fields of one browser message, looked up by
// key without regard to the case of ASCII letters (the first match wins).
// Numbers, booleans, characters, dates and texts whose key is missing or of
// another type keep the member's value; lists, buffers and variants report a
// missing or mistyped key in the module log and read as absent.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "lib/codec/codepage.h"
#include "lib/codec/field_forms.h"
#include "remote/field_types.h"
#include "remote/fieldcodec.h"


class JSON_Reader : public orh::codec::JsonFieldReader {
 public:
  // The object is not owned and must outlive the reader.
  JSON_Reader(cJSON* object, const std::string& charset, bool language);

  cJSON* object() const { return object_; }

  // A message's fields, each by its key.
  void readFields(void* obj, const orh::codec::Side& side) override;

  // A number: its integer value cut toward zero and kept within the signed
  // 32-bit range, stored in the member's width. Unsigned 32-bit members keep
  // values up to 2^32 - 1.
  void read_msint(const char* key, int32_t& v);
  void read_msuint(const char* key, uint32_t& v);
  void read_msuint16(const char* key, uint16_t& v);
  void read_msmsg(const char* key, uint16_t& v);
  void read_mscoords(const char* key, int16_t& v);
  void read_msword(const char* key, uint16_t& v);
  void read_mshandlet(const char* key, uint32_t& v);
  void read_mshandlec(const char* key, uint16_t& v);
  void read_mshandlew(const char* key, uint32_t& v);
  void read_mshandlef(const char* key, int32_t& v);
  void read_mscolor(const char* key, int32_t& v);
  void read_mskeycode(const char* key, int16_t& v);
  void read_msbyte(const char* key, unsigned char& v);
  void read_msdbgact(const char* key, char& v);
  void read_msdbgenv(const char* key, char& v);
  void read_msint64(const char* key, int64_t& v);
  void read_msdouble(const char* key, double& v);
  // The 32-bit integer value, sign-extended.
  void read_msfiletime(const char* key, int64_t& v);
  // true 1, false 0; anything else keeps 1 when the member held 1, else 0.
  void read_msboolean(const char* key, unsigned char& v);
  // The string's first byte, unconverted (an empty string gives 0).
  void read_mschar(const char* key, char& v);
  // "dd/mm/yyyy": the date; a text of six characters or more without the two
  // separators throws orvelle_exception "Invalid Date"; a shorter one (the
  // empty text of a zero date included) reads as 0.
  void read_msdatetime(const char* key, long double& date);
  void read_tstring(const char* key, tString& text);
  // Emptied first; an element that is not a string is a tAssertException.
  void read_tstringlist(const char* key, tStringList& list);
  // One byte per number (its low 8 bits); an empty array empties the buffer.
  void read_tbinarybuffer(const char* key, TBinaryBuffer& buffer);
  void read_tmemorystream(const char* key, TMemoryStream& stream);
  void read_tbinarylist(const char* key, tBinaryList& list);
  // {"type": letter, "value": ...}; letters other than C, I, D, L, N and U
  // throw orvelle_exception.
  void read_tvariant(const char* key, tVariant& v);
  void read_tvariant(const cJSON* object, tVariant& v);
  // Appends; every element must be an object.
  void read_tvariantlist(const char* key, tVariantList& list);
  // As a variant; "U" (and a missing key) resets the value.
  void read_tvalue(const char* key, TValue& v);

 private:
  // The member of exactly that type, or null.
  cJSON* find(const char* key, int type) const;
  // The array or object of a key, or null after the logged report.
  cJSON* required(const char* key, int type) const;
  void store(tString& text, const char* utf8) const;

  cJSON* object_;
  codec::CodePage codePage_;
  bool language_;
};
