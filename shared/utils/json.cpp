#include "utils/json.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "utils/base64.h"
#include "utils/client_log.h"

namespace utils {
namespace json {

namespace {

// Reported as the source of the getters' checks.
constexpr const char* kSource = "shared/utils/json.cpp";

// The cJSON type without its flag bits (reference, constant name).
int type_of(const cJSON* item) { return item->type & 0xFF; }

// Accepting a null object lets lookups be chained without checks in between. cJSON_GetObjectItem
// compares names without regard to case.
cJSON* member(const cJSON* object, const std::string& key) {
  return object != nullptr ? cJSON_GetObjectItem(object, key.c_str()) : nullptr;
}

// A member of exactly this type, or null.
cJSON* typed(const cJSON* object, const std::string& key, int type) {
  // A JSON null is a member with a type of its own, so it counts as a mismatch here and the opt_
  // getters fall back to their default.
  cJSON* m = member(object, key);
  return m != nullptr && type_of(m) == type ? m : nullptr;
}

// Rounds toward zero: 2.9 gives 2 and -2.9 gives -2. A double holds whole numbers exactly only up
// to 2^53.
long long truncated(double v) { return static_cast<long long>(std::trunc(v)); }

// The required getters: both checks report with the calling getter's line, the
// message telling which check failed.
template <typename T, typename Convert>
T required(const cJSON* object, const std::string& key, int type, int line, T empty, Convert convert) {
  try {
    cJSON* m = member(object, key);
    // The name check has to come first: the type check treats a null member as an invalid type and
    // would report the wrong fault.
    assertFieldName(m, object, key, kSource, line);
    assertFieldType(m, type, object, key, kSource, line);
    return convert(m);
  } catch (tAssertException* e) {
    // One fault per getter, check and key; a client repeating it is logged once an interval.
    const std::string fault = std::string(kSource) + ":" + std::to_string(e->Line()) + " '" + key + "' " +
                              (member(object, key) == nullptr ? "name" : "type");
    // The fault text serves as the key for limiting repeats, so it holds the place, key and kind
    // of fault but not the member's content, which may differ on each call.
    client_log::print(fault, "AssertException - %s:%d - %s", e->File() != nullptr ? e->File() : "",
                      static_cast<int>(e->Line()), e->Message() != nullptr ? e->Message() : "");
    // The exception was thrown as a pointer from new, so this handler owns it.
    delete e;
    return empty;
  }
}

[[noreturn]] void fail(const char* message, const cJSON* object, const std::string& key, const char* file, int line) {
  std::string text = buildMessage(message, object, key);
  throw new tAssertException(file, static_cast<unsigned int>(line), text.c_str(), 0);
}

}  // namespace

std::string opt_string(const cJSON* object, const std::string& key, const std::string& def) {
  const cJSON* m = typed(object, key, cJSON_String);
  return m != nullptr && m->valuestring != nullptr ? std::string(m->valuestring) : def;
}

// A null default becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string opt_string(const cJSON* object, const std::string& key, const char* def) {
  return opt_string(object, key, std::string(def != nullptr ? def : ""));
}

// Fractions are lost: a parsed 2.7 reads as 2.
int opt_int(const cJSON* object, const std::string& key, int def) {
  const cJSON* m = typed(object, key, cJSON_Number);
  return m != nullptr ? m->valueint : def;
}

// Uses the double because valueint has only the range of an int; 5000000000 comes through whole.
long long opt_int64(const cJSON* object, const std::string& key, long long def) {
  const cJSON* m = typed(object, key, cJSON_Number);
  return m != nullptr ? truncated(m->valuedouble) : def;
}

double opt_double(const cJSON* object, const std::string& key, double def) {
  const cJSON* m = typed(object, key, cJSON_Number);
  return m != nullptr ? m->valuedouble : def;
}

// cJSON stores true and false as two separate types, so the single-type lookup does not fit.
// Numbers are not converted: a member holding 1 yields def.
bool opt_boolean(const cJSON* object, const std::string& key, bool def) {
  const cJSON* m = member(object, key);
  if (m == nullptr) return def;
  if (type_of(m) == cJSON_True) return true;
  if (type_of(m) == cJSON_False) return false;
  return def;
}

// The null returned for a missing object can be passed straight to another getter, which then
// gives its own default.
cJSON* opt_object(const cJSON* object, const std::string& key) { return typed(object, key, cJSON_Object); }

// __LINE__ is expanded here, not inside required, so that the log entry points to this getter.
std::string get_string(const cJSON* object, const std::string& key) {
  return required<std::string>(object, key, cJSON_String, __LINE__, std::string(), [](const cJSON* m) {
    return m->valuestring != nullptr ? std::string(m->valuestring) : std::string();
  });
}

// A logged failure returns 0, which the caller cannot tell from a stored 0.
int get_int(const cJSON* object, const std::string& key) {
  return required<int>(object, key, cJSON_Number, __LINE__, 0, [](const cJSON* m) { return m->valueint; });
}

long long get_int64(const cJSON* object, const std::string& key) {
  return required<long long>(object, key, cJSON_Number, __LINE__, 0,
                             [](const cJSON* m) { return truncated(m->valuedouble); });
}

double get_double(const cJSON* object, const std::string& key) {
  return required<double>(object, key, cJSON_Number, __LINE__, 0.0, [](const cJSON* m) { return m->valuedouble; });
}

// cJSON_False stands for either boolean in assertFieldType; the conversion then tells which one
// was found.
bool get_boolean(const cJSON* object, const std::string& key) {
  return required<bool>(object, key, cJSON_False, __LINE__, false,
                        [](const cJSON* m) { return type_of(m) == cJSON_True; });
}

// The cast only removes const from the pointer; nothing is copied, so changes made through it
// alter the source tree.
cJSON* get_object(const cJSON* object, const std::string& key) {
  return required<cJSON*>(object, key, cJSON_Object, __LINE__, nullptr,
                          [](const cJSON* m) { return const_cast<cJSON*>(m); });
}

cJSON* get_array(const cJSON* object, const std::string& key) {
  return required<cJSON*>(object, key, cJSON_Array, __LINE__, nullptr,
                          [](const cJSON* m) { return const_cast<cJSON*>(m); });
}

std::string buildMessage(const char* message, const cJSON* object, const std::string& key) {
  std::string text = message != nullptr ? message : "";
  text += " '";
  text += key;
  text += "'\n";
  // A null object prints as nothing. The object is the client's: a short
  // prefix of it, escaped, so that the line stays one line of bounded size.
  char* printed = object != nullptr ? cJSON_Print(object) : nullptr;
  // cJSON allocated this text, so it has to go back through cJSON_free once it has been copied.
  if (printed != nullptr) {
    text += client_log::quote(printed);
    cJSON_free(printed);
  }
  text += "\n\n";
  return text;
}

void assertFieldName(const cJSON* member, const cJSON* object, const std::string& key, const char* file, int line) {
  if (member == nullptr) fail("Invalid field name:", object, key, file, line);
}

// A null member is treated as cJSON_Invalid, so it fails against every real type. Asking for
// cJSON_False accepts both booleans, whereas asking for cJSON_True accepts only true.
void assertFieldType(const cJSON* member, int type, const cJSON* object, const std::string& key, const char* file,
                     int line) {
  int actual = member != nullptr ? type_of(member) : cJSON_Invalid;
  bool ok = actual == type || (type == cJSON_False && actual == cJSON_True);
  if (!ok) fail("Invalid field type:", object, key, file, line);
}

// Estimates nodes and nesting in one pass without parsing. In {"a":[1,2]} the count starts at 1,
// the two openers make it 3 and the comma 4, matching the object, the array and two numbers; depth
// reaches 2. An empty container counts one too many, so "[]" gives 2.
Shape shapeOf(const char* text, size_t size, size_t maxItems, int maxDepth) {
  Shape shape;
  if (text == nullptr || size == 0) return shape;
  // One item more than the commas and openers outside strings: every member
  // or element after the first of its container follows a comma.
  size_t items = 1;
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (inString) {
      // Skipping the escaped character keeps \" from ending the string. A backslash at the very
      // end moves i past size, which simply ends the loop.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        ++items;
        if (++depth > shape.depth) shape.depth = depth;
        break;
      case ']':
      case '}':
        // Surplus closers leave the depth at zero; judging malformed text is left to the parser.
        if (depth > 0) --depth;
        break;
      case ',':
        ++items;
        break;
      default:
        break;
    }
    // Stopping at the first excess bounds the work, so items is then the count reached, not the
    // total. With maxItems 3, the example above stops at its comma with 4.
    if (items > maxItems || shape.depth > maxDepth) {
      shape.within = false;
      break;
    }
  }
  shape.items = items;
  return shape;
}

// The largest possible limits effectively switch the shape check off.
cJSON* get_obfuscated_object(const cJSON* object, const std::string& key) {
  return get_obfuscated_object(object, key, SIZE_MAX, INT_MAX, nullptr);
}

// Null can mean a missing or mistyped member, text that does not parse, or a shape over the
// limits. Only the last sets beyond to true, which lets the caller tell it apart.
cJSON* get_obfuscated_object(const cJSON* object, const std::string& key, size_t maxItems, int maxDepth,
                             bool* beyond) {
  std::string text = base64::decode<std::string>(get_string(object, key));
  if (beyond != nullptr) *beyond = false;
  if (!shapeOf(text.data(), text.size(), maxItems, maxDepth).within) {
    if (beyond != nullptr) *beyond = true;
    return nullptr;
  }
  // Receives the position where parsing stopped. The 0 passed below means that text following a
  // complete value is not an error.
  const char* end = nullptr;
  // The error position comes from this parse, not from cJSON's shared one.
  cJSON* tree = cJSON_ParseWithOpts(text.c_str(), &end, 0);
  if (tree == nullptr)
    client_log::print("obfuscated message does not parse", "Error on parse: '%s'\n\n%s\n\n",
                      client_log::quote(end).c_str(), client_log::quote(text).c_str());
  return tree;
}

// A null tree and a failed print both give an empty string.
std::string print_obfuscated(const cJSON* tree) {
  char* printed = tree != nullptr ? cJSON_PrintUnformatted(tree) : nullptr;
  if (printed == nullptr) return std::string();
  std::string out = base64::encode(std::string(printed));
  cJSON_free(printed);
  return out;
}

// Sums the nodes plus their owned strings with terminators: {"a":"xy"} is two nodes and 2 + 3
// bytes. Allocator overhead is not included. An explicit stack replaces recursion, so a deeply
// nested tree cannot exhaust the call stack.
uint64_t treeBytes(const cJSON* tree) {
  uint64_t bytes = 0;
  std::vector<const cJSON*> open;
  if (tree != nullptr) open.push_back(tree);
  while (!open.empty()) {
    const cJSON* n = open.back();
    open.pop_back();
    bytes += sizeof(cJSON);
    if (n->valuestring != nullptr) bytes += std::strlen(n->valuestring) + 1;
    // A name flagged as constant is not owned by the node, so its bytes are left out.
    if (n->string != nullptr && (n->type & cJSON_StringIsConst) == 0) bytes += std::strlen(n->string) + 1;
    // Siblings of the starting node are followed too. Pushing next before child means the child is
    // visited first, leaving at most one waiting sibling per level on the stack.
    if (n->next != nullptr) open.push_back(n->next);
    if (n->child != nullptr) open.push_back(n->child);
  }
  return bytes;
}

}  // namespace json
}  // namespace utils
