// Typed access to members of cJSON objects, and whole documents wrapped in
// Base64. Members are found without regard to ASCII case (the first match).
//
// opt_*: the member is optional; a missing one, or one of another type, gives
// the default silently.
// get_*: the member is required; a missing one, or one of another type, is
// reported in the module log with the whole object printed, and the getter
// returns its empty value (empty text, 0, false or null).
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

namespace utils {
namespace json {

std::string opt_string(const cJSON* object, const std::string& key, const std::string& def);
std::string opt_string(const cJSON* object, const std::string& key, const char* def);
int opt_int(const cJSON* object, const std::string& key, int def);
// The number's double value cut toward zero.
long long opt_int64(const cJSON* object, const std::string& key, long long def);
double opt_double(const cJSON* object, const std::string& key, double def);
bool opt_boolean(const cJSON* object, const std::string& key, bool def);
// The member when it is an object, else null (borrowed from the tree).
cJSON* opt_object(const cJSON* object, const std::string& key);

std::string get_string(const cJSON* object, const std::string& key);
int get_int(const cJSON* object, const std::string& key);
long long get_int64(const cJSON* object, const std::string& key);
double get_double(const cJSON* object, const std::string& key);
bool get_boolean(const cJSON* object, const std::string& key);
cJSON* get_object(const cJSON* object, const std::string& key);
cJSON* get_array(const cJSON* object, const std::string& key);

// The assertion text: message, " '", key, "'\n", the printed object, "\n\n".
std::string buildMessage(const char* message, const cJSON* object, const std::string& key);
// Throw a new tAssertException (by pointer) when the member is missing, or of
// another type than expected (cJSON_False accepts both booleans).
void assertFieldName(const cJSON* member, const cJSON* object, const std::string& key, const char* file, int line);
void assertFieldType(const cJSON* member, int type, const cJSON* object, const std::string& key, const char* file,
                     int line);

// What a parse of a JSON text would make, seen without making it: an upper
// bound of its items (every array, object, member and element) and the
// deepest nesting of arrays and objects. A parse costs some 80 bytes per item
// whatever the item's size ("0," is two bytes), so a text is bounded by its
// shape before it is parsed. The walk stops as soon as a bound is passed.
struct Shape {
  size_t items = 0;
  int depth = 0;
  bool within = true;  // neither bound was passed
};
Shape shapeOf(const char* text, size_t size, size_t maxItems, int maxDepth);

// The member's text decoded from Base64 and parsed; a new tree the caller
// releases with cJSON_Delete, or null after a logged parse failure.
cJSON* get_obfuscated_object(const cJSON* object, const std::string& key);
// The same, the decoded text parsed only when its shape stays within the
// bounds; beyond them null, with *beyond set (nothing logged).
cJSON* get_obfuscated_object(const cJSON* object, const std::string& key, size_t maxItems, int maxDepth,
                             bool* beyond);
// Base64 text of the tree's unformatted JSON.
std::string print_obfuscated(const cJSON* tree);

// The memory a tree takes: its items, their texts and the keys it owns (a
// constant key is not its own); walked without recursion.
uint64_t treeBytes(const cJSON* tree);

}  // namespace json
}  // namespace utils
