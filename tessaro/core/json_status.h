// The browser status codes (81 and 90 to 99) with their texts, and the JSON
// and binary forms in which a status reaches the browser.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "core/context_message.h"

namespace utils {
class Buffer;
}

namespace Tessaro {

class HTTP_Status_t;

enum JSON_Status : int32_t {
  JSON_STATUS_REUSING = 81,
  JSON_STATUS_INVALID_SESSION = 90,
  JSON_STATUS_STARTED = 91,
  JSON_STATUS_REQUEST = 92,
  JSON_STATUS_STOP = 93,
  JSON_STATUS_POLLING = 94,
  JSON_STATUS_SESSION_MISSING = 95,
  JSON_STATUS_INVALID_SESSION_FIELD = 96,
  JSON_STATUS_MISSING_ACTION = 97,
  JSON_STATUS_INVALID_ACTION = 98,
  JSON_STATUS_FINALIZED = 99,
};

// Puts the browser codes into the table, replacing entries of the same code.
void initializeJSONStatusMap(HTTP_Status_t* table);

// Longest status text written; a longer one is cut here.
constexpr size_t kStatusTextMax = 20480 - 1;

// The code's description (the table's default entry for an unknown code)
// with each "%s" replaced by the next argument in turn (a missing one reads
// as empty; "%%" is a percent sign). Other conversions are copied as they
// stand, so a description never reads memory it was not given.
std::string formatStatus(const HTTP_Status_t* table, int32_t code, const char* first = nullptr,
                         const char* second = nullptr);

// "close" for 90, "keep-alive" for every other code.
HTTP_Connection statusConnection(int32_t code);

// {"session": id (81 and 91 only, when given), "status": {"description", "code"}}.
cJSON* makeStatusJson(int32_t code, const std::string& text, const char* session = nullptr);

// code (16-bit), text, the byte 0, then the terminal id when given.
void makeStatusBinary(utils::Buffer& out, int32_t code, const std::string& text,
                      const std::string* terminal = nullptr);

// The queued forms of a status: JSON without "session", or a buffer response.
ContextResponseJson* makeStatusJsonResponse(int32_t code, const std::string& text);
ContextResponseBuffer* makeStatusBufferResponse(int32_t code, const std::string& text);

// Ordinary responses (code 200) carry the table's description of the code:
// the JSON form gains a "status" member, the binary form is prefixed with the
// code and the text. The text is "no http status" without a table.
std::string ordinaryStatusText(const HTTP_Status_t* table, int32_t code);
ContextResponseJson* makeOrdinaryJsonResponse(const HTTP_Status_t* table, int32_t code, const cJSON* document);
// Rewrites the response's block in place; false when memory ran out.
bool wrapOrdinaryBufferResponse(const HTTP_Status_t* table, int32_t code, ContextResponseBuffer* response);

}  // namespace Tessaro
