// The formatted text of a cJSON tree, the same bytes cJSON_Print gives, made
// without cJSON's per-number formatting round trip for the integral numbers
// that make up most of the browser's messages.
#pragma once

#include <cjson/cJSON.h>

#include <string>

namespace codec {

// Appends the text of item; false (with out unchanged) for a tree cJSON cannot print.
bool printFormatted(const cJSON* item, std::string& out);

}  // namespace codec
