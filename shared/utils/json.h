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

// The member's text decoded from Base64 and parsed; a new tree the caller
// releases with cJSON_Delete, or null after a logged parse failure.
cJSON* get_obfuscated_object(const cJSON* object, const std::string& key);
// Base64 text of the tree's unformatted JSON.
std::string print_obfuscated(const cJSON* tree);

// The memory a tree takes: its items, their texts and the keys it owns (a
// constant key is not its own); walked without recursion.
uint64_t treeBytes(const cJSON* tree);

}  // namespace json
}  // namespace utils
