#include "core/json_context.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "tsk/http_fields.h"
#include "tsk/http_status.h"
#include "tsk/lp_http.h"
#include "tsk/message.h"
#include "utils/base64.h"

namespace Tessaro {

namespace {

bool sameNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && b[i] == '\0';
}

}  // namespace

JSON_Context::JSON_Context(Context_Manager_t* manager) : Context_t(manager) {}

JSON_Context::~JSON_Context() = default;

LP_HTTP* JSON_Context::findHttp() {
  m_http = dynamic_cast<LP_HTTP*>(findProtocol(m_currentHandle, PROTOCOL_HTTP, PROTOCOL_NONE));
  return m_http;
}

int JSON_Context::execMessage(Message_t* message) {
  m_currentHandle = message->handleId.load();
  int result;
  switch (message->type) {
    case MSG_TYPE_ACCEPT:
      result = onAccept(message);
      break;
    case MSG_TYPE_READ:
      result = onRead(message);
      break;
    case MSG_TYPE_WRITE:
      result = onWrite(message);
      break;
    default:
      printMessage(true, __FILE__, __LINE__, 3, message->IoResult, nullptr, 0,
                   "severe error, unknown message type, IoResult: %ld", static_cast<long>(message->IoResult));
      result = Toskel::CONTEXT_EVALUATE_ERROR;
      break;
  }
  m_lastResult = result;
  if (result != Toskel::CONTEXT_EVALUATE_CONTINUE) disconnect();
  return result;
}

int JSON_Context::onAccept(Message_t* message) {
  m_isWebSocket = false;
  // A reused context must not carry the previous connection's forwarded address.
  m_publicIP.clear();
  if (message->IoResult != 0) {
    printMessage(true, __FILE__, __LINE__, 3, message->IoResult, nullptr, 0,
                 "error on accept incomming connection, status: %ld", static_cast<long>(message->IoResult));
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  char host[64] = "";
  char port[16] = "";
  if (getRemoteHostAddress(m_currentHandle, host, sizeof host, port, sizeof port) == 0)
    m_clientIP = std::string(host) + ":" + port;
  m_open = true;
  if (findHttp() == nullptr) {
    printMessage(true, __FILE__, __LINE__, 3, 0, nullptr, 0,
                 "OnAccept - error, the HTTP protocol is mandatory to run the JSON context");
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  if (const HTTP_Field_s* forwarded = m_http->m_parser.headers.find("X-Forwarded-For")) {
    const std::string joined = forwarded->valuesStr();
    if (!joined.empty()) m_publicIP = joined;
  }
  m_isWebSocket = m_http->subProtocolType() == PROTOCOL_WEBSOCKET;
  return read(kReadSize) ? Toskel::CONTEXT_EVALUATE_CONTINUE : Toskel::CONTEXT_EVALUATE_ERROR;
}

int JSON_Context::onRead(Message_t* message) {
  if (message->IoResult != 0) {
    printMessage(true, __FILE__, __LINE__, 3, message->IoResult, nullptr, 0,
                 "error on read request from browser, status: %ld", static_cast<long>(message->IoResult));
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  // A request handed on by the HTTP layer may have an empty body; only a
  // read of the socket itself means the peer closed.
  if (message->transferred == 0 && message->id.load() != 0) return Toskel::CONTEXT_EVALUATE_DONE;
  findHttp();
  // Commands are parsed by the derived context.
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

int JSON_Context::onWrite(Message_t* message) {
  if (message->IoResult != 0) {
    printMessage(true, __FILE__, __LINE__, 3, message->IoResult, nullptr, 0,
                 "error on write request to browser, status: %ld", static_cast<long>(message->IoResult));
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  if (m_open && !read(kReadSize)) return Toskel::CONTEXT_EVALUATE_ERROR;
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

bool JSON_Context::read(uint64_t size) {
  if (HandleRead(m_currentHandle, size) == 0) return true;
  printMessage(true, __FILE__, __LINE__, 3, -1, nullptr, 0, "error on read request from browser, status: %ld", -1L);
  return false;
}

bool JSON_Context::writeHTTP(uint64_t handleId, const char* bytes, uint64_t size) {
  const int e = HandleWrite(handleId, bytes, size);
  if (e == 0) return true;
  disconnect();
  status.store(CTX_IDLE);
  m_lastResult = Toskel::CONTEXT_EVALUATE_ERROR;
  printMessage(true, __FILE__, __LINE__, 3, e, nullptr, 0, "error on write request to browser, status: %ld",
               static_cast<long>(e));
  return false;
}

bool JSON_Context::disconnect() {
  if (!m_open) return true;
  m_open = false;
  m_http = nullptr;
  return HandleClose(m_currentHandle, false) == 0;
}

bool JSON_Context::hasParam(const char* name) const {
  if (m_http == nullptr) return false;
  for (size_t i = 0; i < m_http->m_parser.queryFields.size(); ++i)
    if (sameNoCase(m_http->m_parser.queryFields.at(i)->name, name)) return true;
  return false;
}

void JSON_Context::addHeader(const char* name, const char* value) {
  // The field list adds a value to a field of the same name.
  if (m_http != nullptr) m_http->m_outFields.add(name, value);
}

std::string JSON_Context::getSite() const {
  if (m_http == nullptr || m_http->m_site == nullptr) return "";
  std::string url = m_http->m_site->url;
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string JSON_Context::jsonParameters(const HTTP_Fields_s& fields) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> object(cJSON_CreateObject(), cJSON_Delete);
  for (size_t i = 0; i < fields.size(); ++i) {
    const HTTP_Field_s* field = fields.at(i);
    cJSON* value;
    if (field->values.size() == 1) {
      value = cJSON_CreateString(field->values.front().c_str());
    } else {
      value = cJSON_CreateArray();
      for (const std::string& v : field->values) cJSON_AddItemToArray(value, cJSON_CreateString(v.c_str()));
    }
    cJSON_AddItemToObject(object.get(), field->name.c_str(), value);
  }
  std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(object.get()), cJSON_free);
  return utils::base64::encode(std::string(printed ? printed.get() : "{}"));
}

size_t JSON_Context::replaceParameters(std::string& text, const std::string& value) {
  const std::string marker = kParametersMarker;
  size_t count = 0;
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
    ++count;
  }
  return count;
}

int JSON_Context::answerPageError(Message_t* message, int status, int line) {
  const HTTP_SD_s* entry = m_http->m_parms->status->get(status);
  char body[512];
  const int n = std::snprintf(body, sizeof body, "[%s:%d], %d - %s - %s", __FILE__, line, status, entry->reason,
                              entry->description);
  m_http->m_status = status;
  const uint64_t size = n < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(n), sizeof body - 1);
  return writeHTTP(message->handleId.load(), body, size) ? Toskel::CONTEXT_EVALUATE_CONTINUE
                                                         : Toskel::CONTEXT_EVALUATE_ERROR;
}

int JSON_Context::onHttpPageRequest(Message_t* message) {
  if (m_http == nullptr && findHttp() == nullptr) return Toskel::CONTEXT_EVALUATE_ERROR;
  const std::string path = m_http->m_fileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return answerPageError(message, 404, __LINE__);
  if (path.find(".html") != std::string::npos) addHeader("Content-Type", "text/html;charset=utf-8");
  std::string text;
  try {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) return answerPageError(message, 500, __LINE__);
    text.resize(static_cast<size_t>(size));
    in.read(text.data(), size);
    // A file that shrank since it was measured is served as far as it goes.
    text.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) return answerPageError(message, 500, __LINE__);
    replaceParameters(text, jsonParameters(m_http->m_parser.queryFields));
  } catch (const std::exception&) {
    return answerPageError(message, 500, __LINE__);
  }
  m_http->m_status = 200;
  return writeHTTP(message->handleId.load(), text.data(), text.size()) ? Toskel::CONTEXT_EVALUATE_CONTINUE
                                                                       : Toskel::CONTEXT_EVALUATE_ERROR;
}

}  // namespace Tessaro
