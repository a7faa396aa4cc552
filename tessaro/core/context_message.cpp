/*
 * Builds the payloads of responses to the browser: a JSON response owns a cJSON tree, a buffer
 * response owns a malloc'ed block and gets a fresh compact id, and each frees what it holds when
 * destroyed.
 */
#include "core/context_message.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tsk/log.h"
#include "utils/client_log.h"
#include "utils/uuid.h"

namespace Tessaro {

std::string newCompactUuid() {
  const std::string raw = utils::uuid::generate_uuid_v4();
  std::string id;
  // A UUID's 36 characters less its four hyphens leave 32.
  id.reserve(32);
  for (char c : raw) {
    if (c != '-') id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return id;
}

ContextResponseJson::ContextResponseJson(const cJSON* document) : ContextResponse(ContextTypeJson) {
  json = document != nullptr ? cJSON_Duplicate(document, 1) : cJSON_CreateObject();
}

ContextResponseJson::ContextResponseJson(const char* text) : ContextResponse(ContextTypeJson) {
  json = text != nullptr ? cJSON_Parse(text) : nullptr;
  if (json == nullptr) {
    const char* at = cJSON_GetErrorPtr();
    tsk::log::_log l('E', "JSN", __LINE__);
    tsk::log::_log::fmt << "JSON - error, the the message doesn't contains a valid JSON object, cJSON error: '"
                        << utils::client_log::quote(at) << "', message: " << utils::client_log::quote(text);
  }
}

// After a failed parse json is null, which cJSON_Delete accepts.
ContextResponseJson::~ContextResponseJson() { cJSON_Delete(json); }

ContextResponseBuffer::ContextResponseBuffer() : ContextResponse(ContextTypeBuffer) { initialize(); }

ContextResponseBuffer::ContextResponseBuffer(const void* bytes, uint64_t n) : ContextResponse(ContextTypeBuffer) {
  initialize();
  if (bytes != nullptr && n > 0) {
    // Must come from malloc, since replace and the destructor release it with free; if allocation
    // fails, the response stays empty with size 0.
    auto* block = static_cast<unsigned char*>(std::malloc(n));
    if (block != nullptr) {
      std::memcpy(block, bytes, n);
      replace(block, n);
    }
  }
}

ContextResponseBuffer::~ContextResponseBuffer() { std::free(buffer); }

void ContextResponseBuffer::initialize() { uuid = newCompactUuid(); }

void ContextResponseBuffer::replace(unsigned char* block, uint64_t n) {
  // Passing the block already held only updates its size, so it must not be freed here.
  if (block != buffer) std::free(buffer);
  buffer = block;
  // A null block gives size 0 whatever n says.
  size = block != nullptr ? n : 0;
}

}  // namespace Tessaro
