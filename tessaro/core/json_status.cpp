/*
 * Turns a numeric status code into text and packs it as a JSON object, a binary block or a queued
 * response. Descriptions come from a status table that initializeJSONStatusMap fills, so it must
 * run before formatStatus can give the browser codes these texts. The status builders take
 * finished text, while the ordinary-response functions look theirs up through ordinaryStatusText.
 * Nothing is kept between calls; objects returned by pointer are new and pass to the caller.
 */
#include "core/json_status.h"

#include <cstdlib>
#include <cstring>

#include "tsk/http_status.h"
#include "utils/buffer.h"

namespace Tessaro {

// No text here has more than two "%s", the number of arguments formatStatus can fill.
void initializeJSONStatusMap(HTTP_Status_t* table) {
  if (table == nullptr) return;
  table->add(81, "reusing", "reusing session '%s'");
  table->add(90, "invalid session", "the session '%s' doesn't exists, command: %s");
  table->add(91, "started", "session '%s' started");
  table->add(92, "request", "the request was accepted by the session");
  table->add(93, "stop and close", "the stop request was accepted by session");
  table->add(94, "session polling", "session '%s' polling requisition");
  table->add(95, "session missing", "the field session is missing or have invalid length");
  table->add(96, "invalid session field", "the field session can't be informed in session start");
  table->add(97, "missing action", "the field action is missing");
  table->add(98, "invalid action", "the action informed is invalid");
  table->add(99, "session finalized", "the session '%s' %s");
}

// For code 90 with "ab" and "run" the result is "the session 'ab' doesn't exists, command: run".
// No table or no description gives an empty string.
std::string formatStatus(const HTTP_Status_t* table, int32_t code, const char* first, const char* second) {
  if (table == nullptr) return std::string();
  const HTTP_SD_s* entry = table->get(code);
  if (entry == nullptr || entry->description == nullptr) return std::string();
  const char* args[2] = {first, second};
  size_t next = 0;
  std::string out;
  for (const char* p = entry->description; *p != '\0'; ++p) {
    // Reading p[1] stays in bounds: at a final '%' it is the terminating zero, so that '%' is
    // copied as it stands.
    if (p[0] == '%' && p[1] == 's') {
      const char* a = next < 2 ? args[next] : nullptr;
      ++next;
      if (a != nullptr) out.append(a);
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      out.push_back('%');
      ++p;
    } else {
      out.push_back(*p);
    }
    // Tested after each append, so one long argument can overshoot the limit; the resize below
    // cuts the excess.
    if (out.size() >= kStatusTextMax) break;
  }
  if (out.size() > kStatusTextMax) out.resize(kStatusTextMax);
  return out;
}

HTTP_Connection statusConnection(int32_t code) {
  return code == JSON_STATUS_INVALID_SESSION ? HTTP_CONNECTION_CLOSE : HTTP_CONNECTION_KEEP_ALIVE;
}

static cJSON* statusObject(int32_t code, const std::string& text) {
  cJSON* status = cJSON_CreateObject();
  cJSON_AddStringToObject(status, "description", text.c_str());
  cJSON_AddNumberToObject(status, "code", code);
  return status;
}

cJSON* makeStatusJson(int32_t code, const std::string& text, const char* session) {
  cJSON* doc = cJSON_CreateObject();
  // A session passed with another code is left out silently.
  if (session != nullptr && (code == JSON_STATUS_REUSING || code == JSON_STATUS_STARTED)) {
    cJSON_AddStringToObject(doc, "session", session);
  }
  cJSON_AddItemToObject(doc, "status", statusObject(code, text));
  return doc;
}

void makeStatusBinary(utils::Buffer& out, int32_t code, const std::string& text, const std::string* terminal) {
  out.write_int16(code);
  out.write_string(text.data(), text.size());
  out.write_byte(0);
  if (terminal != nullptr) out.write_string(terminal->data(), terminal->size());
}

ContextResponseJson* makeStatusJsonResponse(int32_t code, const std::string& text) {
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddItemToObject(doc, "status", statusObject(code, text));
  auto* r = new ContextResponseJson(static_cast<const cJSON*>(nullptr));
  // Frees whatever json the constructor left before the pointer is overwritten; cJSON_Delete
  // accepts null.
  cJSON_Delete(r->json);
  r->json = doc;
  r->status = code;
  r->connection = HTTP_CONNECTION_KEEP_ALIVE;
  return r;
}

ContextResponseBuffer* makeStatusBufferResponse(int32_t code, const std::string& text) {
  utils::Buffer b(64 + text.size());
  makeStatusBinary(b, code, text);
  auto* r = new ContextResponseBuffer(b.data(), b.offset());
  r->status = code;
  r->connection = HTTP_CONNECTION_KEEP_ALIVE;
  return r;
}

std::string ordinaryStatusText(const HTTP_Status_t* table, int32_t code) {
  if (table == nullptr) return "no http status";
  return formatStatus(table, code);
}

ContextResponseJson* makeOrdinaryJsonResponse(const HTTP_Status_t* table, int32_t code, const cJSON* document) {
  auto* r = new ContextResponseJson(document);
  if (r->json != nullptr) {
    // cJSON_AddItemToObject appends without replacing, so an old "status" would remain as a
    // duplicate key and be found first.
    cJSON_DeleteItemFromObjectCaseSensitive(r->json, "status");
    cJSON_AddItemToObject(r->json, "status", statusObject(code, ordinaryStatusText(table, code)));
  }
  r->status = code;
  r->connection = HTTP_CONNECTION_KEEP_ALIVE;
  return r;
}

bool wrapOrdinaryBufferResponse(const HTTP_Status_t* table, int32_t code, ContextResponseBuffer* response) {
  const std::string text = ordinaryStatusText(table, code);
  // Two bytes of code, four of text length, then text and old content, low bytes first: code 200,
  // text "OK" and 3 content bytes make 11, starting C8 00 02 00 00 00.
  const uint64_t n = 2 + 4 + text.size() + response->size;
  auto* block = static_cast<unsigned char*>(std::malloc(n));
  // The response is still untouched here, so on failure it keeps its old content and status.
  if (block == nullptr) return false;
  const uint16_t c = static_cast<uint16_t>(code);
  const uint32_t len = static_cast<uint32_t>(text.size());
  unsigned char* p = block;
  *p++ = static_cast<unsigned char>(c & 0xff);
  *p++ = static_cast<unsigned char>(c >> 8);
  for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(len >> (8 * i));
  std::memcpy(p, text.data(), text.size());
  p += text.size();
  if (response->size > 0) std::memcpy(p, response->buffer, response->size);
  // Must follow the copy above, which still reads the old buffer and size.
  response->replace(block, n);
  response->status = code;
  return true;
}

}  // namespace Tessaro
