// The context of one browser connection: takes the operations the framework
// hands it (accept, read, write) and serves pages with the request's query
// parameters folded in. Routing of requests, commands and files is left to
// the derived context through the virtual hooks.
#pragma once

#include <cstdint>
#include <string>

#include "tsk/context.h"

namespace Tessaro {

class HTTP_Fields_s;
class LP_HTTP;
class Message_t;

class JSON_Context : public Context_t {
 public:
  // Where a page carries the request's parameters.
  static constexpr const char* kParametersMarker = "<%=getJSONParameters()%>";
  static constexpr uint64_t kReadSize = 20480;

  explicit JSON_Context(Context_Manager_t* manager);
  ~JSON_Context() override;

  int execMessage(Message_t* message) override;
  char type() override { return 0; }

  virtual int onHttpPageRequest(Message_t* message);
  virtual int onHttpFileRequest(Message_t* message) { (void)message; return Toskel::CONTEXT_EVALUATE_CONTINUE; }
  virtual int onAccept(Message_t* message);
  virtual int onRead(Message_t* message);
  virtual int onWrite(Message_t* message);

  bool read(uint64_t size);
  bool writeHTTP(uint64_t handleId, const char* bytes, uint64_t size);
  bool disconnect();

  bool hasParam(const char* name) const;
  void addHeader(const char* name, const char* value);
  std::string getSite() const;
  std::string getClientIP() const { return m_clientIP; }
  std::string getPublicIP() const { return m_publicIP; }
  LP_HTTP* http() const { return m_http; }

  // The query parameters as a JSON object (a name given more than once gets
  // an array of its values), printed compactly and Base64-encoded.
  static std::string jsonParameters(const HTTP_Fields_s& fields);
  // Replaces every marker in text by value; returns how many were replaced.
  static size_t replaceParameters(std::string& text, const std::string& value);

 protected:
  LP_HTTP* findHttp();

  uint64_t m_currentHandle = 0;
  LP_HTTP* m_http = nullptr;
  bool m_isWebSocket = false;
  bool m_open = false;
  int m_lastResult = 0;
  std::string m_clientIP = "127.0.0.1";
  std::string m_publicIP;

 private:
  int answerPageError(Message_t* message, int status, int line);
};

}  // namespace Tessaro
