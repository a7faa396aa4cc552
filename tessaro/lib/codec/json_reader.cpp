/*
 * Fills message members from a parsed JSON object, one read_ method per field type. Single values
 * other than booleans go through find, which turns a missing or mistyped key into null so that the
 * member stays as it is. Lists, buffers and variants go through required, which also reports the
 * problem. Texts pass through store, which converts them to the terminal's code page and copies
 * them. Arrays have their element types checked before the first element is converted, and one
 * variant reader serves single variants, variant lists and TValue members.
 */
#include "lib/codec/json_reader.h"

#include <cstring>

#include "lib/codec/datefield.h"
#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/msassert.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "remote/fieldvalues.h"
#include "utils/exception.h"
#include "utils/json.h"

namespace {

constexpr const char* kNotImplemented = "The method or operation is not implemented.";
constexpr const char* kInvalidType = "Invalid field type!";

// Masks off the flag bits cJSON keeps above the type, so that the result compares directly with
// the cJSON_ constants.
int typeOf(const cJSON* item) { return item->type & 0xFF; }

// Every element of the array must be of that type.
void expectElements(const cJSON* array, int type) {
  // A separate pass ahead of the conversion, so that a mistyped element is found before the
  // callers store anything from the array. An empty array passes.
  for (const cJSON* e = array->child; e != nullptr; e = e->next) {
    if (typeOf(e) != type) DoAssert(__FILE__, __LINE__, kInvalidType, 0);
  }
}

}  // namespace

JSON_Reader::JSON_Reader(cJSON* object, const std::string& charset, bool language)
    : object_(object), codePage_(charset), language_(language) {}

cJSON* JSON_Reader::find(const char* key, int type) const {
  // A null object reads like one without members.
  cJSON* m = object_ != nullptr ? cJSON_GetObjectItem(object_, key) : nullptr;
  return m != nullptr && typeOf(m) == type ? m : nullptr;
}

cJSON* JSON_Reader::required(const char* key, int type) const {
  cJSON* m = find(key, type);
  // Any type other than cJSON_Array is reported as an object, so this method suits only those two.
  if (m != nullptr) return m;
  // The shared getters write the report ("AssertException - ...") and give null.
  return type == cJSON_Array ? utils::json::get_array(object_, key) : utils::json::get_object(object_, key);
}

void JSON_Reader::store(tString& text, const char* utf8) const {
  // The converted text may lie in the per-thread scratch, so it is copied into the tString
  // straight away, before another conversion can overwrite it.
  const codec::CodePage::Text t = codePage_.fromUtf8(utf8, std::strlen(utf8));
  codec::assign(text, t.data, t.size);
}

namespace {
// The number's integer value as the parser keeps it: cut toward zero within
// the signed 32-bit range.
template <typename T>
void integer(const cJSON* m, T& v) {
  // Narrower members keep the low bits: 70000 read into a uint16_t gives 4464.
  if (m != nullptr) v = static_cast<T>(m->valueint);
}

// Unsigned 32-bit members take the whole unsigned range; negative numbers
// wrap as their signed value would.
void unsigned32(const cJSON* m, uint32_t& v) {
  if (m == nullptr) return;
  // valueint stops at 2147483647, so 3000000000 can only be taken from the double.
  const double d = m->valuedouble;
  if (d >= 4294967295.0) {
    v = 0xFFFFFFFFu;
  } else if (d >= 0) {
    v = static_cast<uint32_t>(d);
  } else {
    // Converting a negative double to unsigned is undefined in C++, so this goes through the
    // signed integer: -1 gives 0xFFFFFFFF.
    v = static_cast<uint32_t>(m->valueint);
  }
}
}  // namespace

void JSON_Reader::read_msint(const char* key, int32_t& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_msuint(const char* key, uint32_t& v) { unsigned32(find(key, cJSON_Number), v); }
void JSON_Reader::read_msuint16(const char* key, uint16_t& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_msmsg(const char* key, uint16_t& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_mscoords(const char* key, int16_t& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_msword(const char* key, uint16_t& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_mshandlet(const char* key, uint32_t& v) { unsigned32(find(key, cJSON_Number), v); }
void JSON_Reader::read_mshandlec(const char* key, uint16_t& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_mshandlew(const char* key, uint32_t& v) { unsigned32(find(key, cJSON_Number), v); }
void JSON_Reader::read_mshandlef(const char* key, int32_t& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_mscolor(const char* key, int32_t& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_mskeycode(const char* key, int16_t& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_msbyte(const char* key, unsigned char& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_msdbgact(const char* key, char& v) { integer(find(key, cJSON_Number), v); }
void JSON_Reader::read_msdbgenv(const char* key, char& v) { integer(find(key, cJSON_Number), v); }

void JSON_Reader::read_msint64(const char* key, int64_t& v) {
  const cJSON* m = find(key, cJSON_Number);
  if (m == nullptr) return;
  // Taken from the double because valueint has only 32 bits. Integers up to 2^53 in size arrive
  // exactly; beyond that they may already have been rounded by the parser.
  const double d = m->valuedouble;
  // Out-of-range doubles saturate instead of being undefined.
  if (d >= 9223372036854775807.0) {
    v = INT64_MAX;
  } else if (d <= -9223372036854775808.0) {
    v = INT64_MIN;
  } else {
    v = static_cast<int64_t>(d);
  }
}

void JSON_Reader::read_msdouble(const char* key, double& v) {
  const cJSON* m = find(key, cJSON_Number);
  if (m != nullptr) v = m->valuedouble;
}

void JSON_Reader::read_msfiletime(const char* key, int64_t& v) {
  const cJSON* m = find(key, cJSON_Number);
  if (m != nullptr) v = static_cast<int64_t>(m->valueint);
}

void JSON_Reader::read_msboolean(const char* key, unsigned char& v) {
  // Looked up without find because true and false are two separate cJSON types.
  const cJSON* m = object_ != nullptr ? cJSON_GetObjectItem(object_, key) : nullptr;
  if (m != nullptr && typeOf(m) == cJSON_True) {
    v = 1;
  } else if (m != nullptr && typeOf(m) == cJSON_False) {
    v = 0;
  } else {
    // Also brings the member into the range 0 to 1: a leftover 5 becomes 0.
    v = v == 1 ? 1 : 0;
  }
}

void JSON_Reader::read_mschar(const char* key, char& v) {
  const cJSON* m = find(key, cJSON_String);
  // An empty string still has its terminator, so index 0 is valid and yields the 0.
  if (m != nullptr) v = m->valuestring != nullptr ? m->valuestring[0] : 0;
}

void JSON_Reader::read_msdatetime(const char* key, long double& date) {
  const cJSON* m = find(key, cJSON_String);
  if (m == nullptr || m->valuestring == nullptr) return;
  const char* s = m->valuestring;
  const size_t n = std::strlen(s);
  // The length is tested first so that a short text counts as no date instead of an error.
  // "01/02/2024" has its separators at positions 2 and 5 and is parsed; "1/2/24" is long enough
  // but has '2' at position 2, so it throws.
  if (n < 6) {
    date = 0;
  } else if (codec::hasDateSeparators(s, n)) {
    date = codec::parseDate(s, n, language_);
  } else {
    throw orvelle_exception("Invalid Date", __FILE__, __LINE__);
  }
}

void JSON_Reader::read_tstring(const char* key, tString& text) {
  const cJSON* m = find(key, cJSON_String);
  // An empty string is a value too and empties the text; only a missing or mistyped key keeps the
  // old one.
  if (m != nullptr && m->valuestring != nullptr) store(text, m->valuestring);
}

void JSON_Reader::read_tstringlist(const char* key, tStringList& list) {
  // Cleared before the lookup, so a missing key leaves an empty list rather than the old entries.
  list.ClearList();
  const cJSON* a = required(key, cJSON_Array);
  if (a == nullptr) return;
  expectElements(a, cJSON_String);
  codec::StringListAppender append(list);
  // One tString serves all elements, so its buffer can be reused from one to the next.
  tString text;
  for (const cJSON* e = a->child; e != nullptr; e = e->next) {
    store(text, e->valuestring != nullptr ? e->valuestring : "");
    append.add(text.c_str());
  }
}

void JSON_Reader::read_tbinarybuffer(const char* key, TBinaryBuffer& buffer) {
  const cJSON* a = required(key, cJSON_Array);
  // Unlike the string list, the buffer keeps its old content when the key is missing.
  if (a == nullptr) return;
  expectElements(a, cJSON_Number);
  const auto n = static_cast<uint32_t>(cJSON_GetArraySize(a));
  if (n == 0) {
    buffer.Clear();
    return;
  }
  // The size comes from the same child list the loop walks, so i stays below n.
  buffer.SetLength(n);
  uint32_t i = 0;
  // Keeps the low 8 bits of each number: 300 is stored as 44 and -1 as 255.
  for (const cJSON* e = a->child; e != nullptr; e = e->next) buffer.data[i++] = static_cast<unsigned char>(e->valueint);
}

void JSON_Reader::read_tmemorystream(const char* key, TMemoryStream& stream) {
  const cJSON* a = required(key, cJSON_Array);
  if (a == nullptr) return;
  expectElements(a, cJSON_Number);
  const auto n = static_cast<uint32_t>(cJSON_GetArraySize(a));
  // The size includes the stream's header, so an empty array leaves just the header. The payload
  // pointer is fetched after the resize, not before.
  stream.BufferSize(stream.HeaderSize() + n);
  unsigned char* p = stream.Payload();
  for (const cJSON* e = a->child; e != nullptr; e = e->next) *p++ = static_cast<unsigned char>(e->valueint);
}

void JSON_Reader::read_tbinarylist(const char* key, tBinaryList& list) {
  const cJSON* a = required(key, cJSON_Array);
  if (a == nullptr) return;
  expectElements(a, cJSON_Array);
  // The inner arrays are all checked before the first Add, so a mistyped byte in the last one does
  // not leave half the elements in the list.
  for (const cJSON* e = a->child; e != nullptr; e = e->next) expectElements(e, cJSON_Number);
  for (const cJSON* e = a->child; e != nullptr; e = e->next) {
    auto* element = new tBinaryBuffer();
    // Elements are appended to what the list already holds. Each is added before it is filled, so
    // the list has the pointer from the start.
    list.Add(element);
    *element = new tBinaryRef(cJSON_GetArraySize(e));
    // Points at the room just created for this element, which has one byte for each number in the
    // inner array.
    unsigned char* p = element->data();
    for (const cJSON* b = e->child; b != nullptr; b = b->next) *p++ = static_cast<unsigned char>(b->valueint);
  }
}

void JSON_Reader::read_tvariant(const char* key, tVariant& v) {
  const cJSON* o = required(key, cJSON_Object);
  // A missing key leaves the variant unchanged, type included.
  if (o != nullptr) read_tvariant(o, v);
}

void JSON_Reader::read_tvariant(const cJSON* o, tVariant& v) {
  const cJSON* type = cJSON_GetObjectItem(o, "type");
  // A missing or non-string type is treated as "U", a variant without content.
  char letter = 'U';
  if (type != nullptr && typeOf(type) == cJSON_String && type->valuestring != nullptr) letter = type->valuestring[0];
  // Must come before any content is stored: the "C" branch writes through v.value.s and relies on
  // it being set for that type. The switch then tests v.type as ValueType left it, not the letter
  // that was read.
  v.ValueType(letter);
  switch (v.type) {
    case 'C': {
      const cJSON* value = cJSON_GetObjectItem(o, "value");
      const bool isText = value != nullptr && typeOf(value) == cJSON_String && value->valuestring != nullptr;
      // A missing or mistyped value gives an empty text, not the old one.
      store(*v.value.s, isText ? value->valuestring : "");
      break;
    }
    case 'D': {
      // Read by position without the separator check; a text too short to
      // hold a date (the empty one of a missing value included) gives 0.
      const std::string text = utils::json::get_string(o, "value");
      // strlen on the c_str ends the text at its first zero byte, which may come before the
      // string's own size.
      v.value.d = codec::parseDate(text.c_str(), std::strlen(text.c_str()), language_);
      break;
    }
    case 'L':
      v.value.l = utils::json::get_boolean(o, "value") ? 1 : 0;
      break;
    case 'N':
      v.value.n = utils::json::get_double(o, "value");
      break;
    case 'U':
      break;
    default:
      throw orvelle_exception(kNotImplemented, __FILE__, __LINE__);
  }
}

void JSON_Reader::read_tvariantlist(const char* key, tVariantList& list) {
  const cJSON* a = required(key, cJSON_Array);
  if (a == nullptr) return;
  // Checks only that the elements are objects; their type letters are examined one at a time in
  // the loop.
  expectElements(a, cJSON_Object);
  for (const cJSON* e = a->child; e != nullptr; e = e->next) {
    auto* v = new tVariant();
    // Added before it is read because read_tvariant can throw on an unknown letter. The list then
    // already holds this variant and the ones before it.
    list.Add(v);
    read_tvariant(e, *v);
  }
}

void JSON_Reader::read_tvalue(const char* key, TValue& v) {
  // A fresh variant for each call, so nothing from an earlier field can reach v when the key is
  // missing.
  tVariant read;
  read_tvariant(key, read);
  // Passing true makes any letter without a case of its own in setValue reset v instead of keeping
  // its old value.
  codec::setValue(v, read, true);
}
