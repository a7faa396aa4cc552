/*
 * Builds a batch of messages as one cJSON tree and prints it as text on request. write_message
 * makes an object, points current_ at it and calls the message's write_json, which calls back into
 * the write_ methods here; each turns its value into a cJSON item that add hangs on current_.
 * These methods therefore need a message in progress. Several take lock_ again beneath
 * write_message, so the lock must let the same thread re-enter. The batch grows until clear
 * replaces the tree and resets the counters.
 */
#include "lib/codec/json_writer.h"

#include <cstring>
#include <memory>

#include "lib/codec/datefield.h"
#include "lib/codec/json_print.h"
#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "remote/fieldvalues.h"
#include "utils/exception.h"
#include "utils/json.h"

namespace {

constexpr const char* kWriterNotImplemented = "The method or operation is not implemented.";

// Frees a tree that is still unattached when an exception unwinds; release() ends that duty once a
// parent takes the tree over.
struct TreeDeleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using Tree = std::unique_ptr<cJSON, TreeDeleter>;


cJSON* byteArray(const unsigned char* p, size_t n) {
  cJSON* a = cJSON_CreateArray();
  // Bytes go out as signed numbers: 0x7F becomes 127, 0x80 becomes -128 and 0xFF becomes -1. A
  // length of zero gives [].
  for (size_t i = 0; i < n; ++i) cJSON_AddItemToArray(a, cJSON_CreateNumber(static_cast<signed char>(p[i])));
  return a;
}

}  // namespace

JSON_Writer::JSON_Writer(const std::string& charset)
    : MessageWriter(charset), root_(cJSON_CreateArray()), current_(nullptr) {}

JSON_Writer::~JSON_Writer() { cJSON_Delete(root_); }

bool JSON_Writer::isEmpty() { return root_->child == nullptr; }

void JSON_Writer::write_message(TMessage* msg) {
  tCriticalSectionLock hold(lock_);
  Tree object(cJSON_CreateObject());
  // current_ only borrows the object; the Tree, and later root_, owns it.
  current_ = object.get();
  try {
    add(JsonKey::literal("type"), cJSON_CreateNumber(msg->msgCode));
    add(JsonKey::literal("comp"), cJSON_CreateNumber(msg->comp));
    msg->write_json(this);
  } catch (...) {
    // Unwinding deletes the object, so current_ must not keep pointing at it.
    current_ = nullptr;
    throw;
  }
  // Measured before the hand-over, because release() leaves the Tree empty.
  held_ += utils::json::treeBytes(object.get());
  cJSON_AddItemToArray(root_, object.release());
  ++messageCount;
}

uint64_t JSON_Writer::heldBytes() {
  tCriticalSectionLock hold(lock_);
  return held_;
}

void JSON_Writer::clear() {
  tCriticalSectionLock hold(lock_);
  // Deleting the array frees each message object in it; an array that is already empty is kept.
  if (root_->child != nullptr) {
    cJSON_Delete(root_);
    root_ = cJSON_CreateArray();
  }
  current_ = nullptr;
  messageCount = 0;
  held_ = 0;
}

std::string JSON_Writer::get_response() {
  tCriticalSectionLock hold(lock_);
  std::string out;
  out.reserve(4096);
  codec::printFormatted(root_, out);
  return out;
}

// Hands the item to current_, which frees it with the tree. A constant key is referenced, not
// copied, so its text must outlive the tree; other keys are copied and may be temporaries.
void JSON_Writer::add(JsonKey key, cJSON* item) {
  if (key.constant) {
    cJSON_AddItemToObjectCS(current_, key.text, item);
  } else {
    cJSON_AddItemToObject(current_, key.text, item);
  }
}

// The byte just after the text is read to look for a terminator, so callers must pass memory where
// that byte is readable, as the strings used here have.
cJSON* JSON_Writer::text(const char* p, size_t n) {
  const codec::CodePage::Text t = codePage().toUtf8(p, codec::textLength(p, n));
  // A converted text lies in a std::string and is terminated; a text passed
  // through is terminated where the caller's text ends, or needs a copy.
  if (t.data != p || t.data[t.size] == 0) return cJSON_CreateString(t.data);
  return cJSON_CreateString(std::string(t.data, t.size).c_str());
}

cJSON* JSON_Writer::dateText(long double date) {
  // The stack buffer suffices because cJSON_CreateString copies it.
  char t[codec::kDateTextRoom];
  codec::formatDate(date, language, t);
  return cJSON_CreateString(t);
}

void JSON_Writer::write(JsonKey key, const std::string& value) { add(key, text(value.c_str(), value.size())); }

void JSON_Writer::write_msboolean(JsonKey key, unsigned char v) { add(key, cJSON_CreateBool(v != 0)); }

void JSON_Writer::write_mschar(JsonKey key, char v) {
  // The second byte gives the single character the terminator that text looks for.
  const char s[2] = {v, 0};
  add(key, text(s, 1));
}

void JSON_Writer::write_msdatetime(JsonKey key, long double date) { add(key, dateText(date)); }

void JSON_Writer::write_tstring(JsonKey key, const tString& s) {
  add(key, text(s.c_str(), static_cast<size_t>(s.Length())));
}

void JSON_Writer::write_tstringlist(JsonKey key, const tStringList& list) {
  tCriticalSectionLock hold(lock_);
  cJSON* a = cJSON_CreateArray();
  for (const tStringList::Node* n = list.head; n != nullptr; n = n->next) {
    cJSON_AddItemToArray(a, text(n->text, std::strlen(n->text)));
  }
  add(key, a);
}

void JSON_Writer::write_tbinarybuffer(JsonKey key, const TBinaryBuffer& buffer) {
  tCriticalSectionLock hold(lock_);
  add(key, byteArray(buffer.data, buffer.length));
}

void JSON_Writer::write_tmemorystream(JsonKey key, const TMemoryStream& stream) {
  add(key, byteArray(stream.Payload(), stream.PayloadSize()));
}

void JSON_Writer::write_tbinarylist(JsonKey key, const tBinaryList& list) {
  tCriticalSectionLock hold(lock_);
  cJSON* a = cJSON_CreateArray();
  for (int32_t i = 0; i < list.Count(); ++i) {
    const tBinaryBuffer* b = list.Items()[i];
    // A null entry becomes [], so each buffer keeps its list position in the JSON array.
    cJSON_AddItemToArray(a, b != nullptr ? byteArray(b->data(), static_cast<size_t>(b->size())) : cJSON_CreateArray());
  }
  add(key, a);
}

cJSON* JSON_Writer::JSON_addtvariant(JsonKey, const tVariant& v) {
  cJSON* value;
  switch (v.type) {
    case 'A':
      // An array variant is written as [] whatever it holds.
      value = cJSON_CreateArray();
      break;
    case 'C':
      value = v.value.s != nullptr ? text(v.value.s->c_str(), static_cast<size_t>(v.value.s->Length()))
                                   : cJSON_CreateString("");
      break;
    case 'D':
      value = dateText(v.value.d);
      break;
    case 'L':
      value = cJSON_CreateBool(v.value.l != 0);
      break;
    case 'N':
      value = cJSON_CreateNumber(v.value.n);
      break;
    case 'U':
      value = cJSON_CreateNull();
      break;
    // Thrown before the wrapping object is made, so no cJSON item is left without an owner.
    default: {
      tString message;
      message.sprintf("The method or operation is not implemented.\n - %s: valueType '%c'\n", "JSON_addtvariant",
                      v.type);
      throw orvelle_exception(message.c_str(), __FILE__, __LINE__);
    }
  }
  cJSON* object = cJSON_CreateObject();
  // The letter may live on the stack because its text is copied; the two keys below are literals
  // and are only referenced.
  const char letter[2] = {v.type, 0};
  cJSON_AddItemToObjectCS(object, "type", cJSON_CreateString(letter));
  cJSON_AddItemToObjectCS(object, "value", value);
  return object;
}

void JSON_Writer::write_tvariant(JsonKey key, const tVariant& v) { add(key, JSON_addtvariant(key, v)); }

void JSON_Writer::write_tvariantlist(JsonKey key, const tVariantList& list) {
  tCriticalSectionLock hold(lock_);
  // JSON_addtvariant can throw on a later element; the Tree then frees the elements already
  // converted.
  Tree a(cJSON_CreateArray());
  for (int32_t i = 0; i < list.Count(); ++i) {
    const tVariant* v = list.Items()[i];
    if (v != nullptr) {
      cJSON_AddItemToArray(a.get(), JSON_addtvariant(key, *v));
    } else {
      // A null entry is written as a default-constructed variant, which keeps the later elements
      // at their indexes.
      cJSON_AddItemToArray(a.get(), JSON_addtvariant(key, tVariant()));
    }
  }
  add(key, a.release());
}

void JSON_Writer::write_tvalue(JsonKey key, const TValue& v) {
  cJSON* value;
  switch (v.type()) {
    case 'C': {
      const char* s = v.asString();
      value = s != nullptr ? text(s, std::strlen(s)) : cJSON_CreateString("");
      break;
    }
    case 'D':
      // A date of zero or below becomes an empty string, whereas JSON_addtvariant formats whatever
      // date it gets.
      value = v.asDate() > 0 ? dateText(v.asDate()) : cJSON_CreateString("");
      break;
    case 'U':
    case 'I':
      // This is the text "null", not a JSON null: the member reads {"type":"U","value":"null"},
      // while a variant of letter U gives {"type":"U","value":null}.
      value = cJSON_CreateString("null");
      break;
    case 'L':
      value = cJSON_CreateBool(v.asBoolean() != 0);
      break;
    case 'N':
      value = cJSON_CreateNumber(v.asNumeric());
      break;
    default:
      throw orvelle_exception(kWriterNotImplemented, __FILE__, __LINE__);
  }
  cJSON* object = cJSON_CreateObject();
  const char letter[2] = {v.type(), 0};
  cJSON_AddItemToObjectCS(object, "type", cJSON_CreateString(letter));
  cJSON_AddItemToObjectCS(object, "value", value);
  add(key, object);
}
