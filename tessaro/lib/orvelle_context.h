// The gateway's browser connection: routes each request by the kind the HTTP
// layer recognised (static files get their cache header, pages the server
// headers, the dynamic paths of a site register or drop per-program sites),
// turns the browser's commands into command objects and acknowledges them on
// a WebSocket with a binary frame.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_context.h"
#include "lib/orvelle_command_parser.h"

namespace Tessaro {
class Session_Manager_t;
}

class Orvelle_Context : public Tessaro::JSON_Context, private Orvelle_CommandParser::Host {
 public:
  explicit Orvelle_Context(Tessaro::Context_Manager_t* manager);
  ~Orvelle_Context() override;

  void setAppServerAddress(const char* address) { m_appServerAddress = address != nullptr ? address : ""; }
  void setAppServerPort(int port) { m_appServerPort = port; }
  // Text commands carry their messages as Base64 text.
  void setObfuscated(bool on) { m_obfuscated = on; }
  Tessaro::Session_Manager_t* Session_Manager() const;

  int onAccept(Tessaro::Message_t* message) override;
  int onRead(Tessaro::Message_t* message) override;
  // The dynamic paths "ping", "start" and "stop".
  int onReadAjaxRest(Tessaro::Message_t* message);
  int onHttpFileRequest(Tessaro::Message_t* message) override;
  int onHttpPageRequest(Tessaro::Message_t* message) override;
  Tessaro::ContextMessage* parseContextMessageBinary(Tessaro::Message_t* message) override;
  // Tells the browser of a frame the parser refused as malformed.
  void answerRefused();
  Tessaro::ContextMessage* parseContextMessageText(Tessaro::Message_t* message) override;
  // The acknowledgement frame, as one binary WebSocket frame.
  bool writeAck(ContextMessageExec* command) override;

  const std::string& sitePrefix() const { return m_sitePrefix; }
  const std::string& userPath() const { return m_userPath; }
  const std::string& appServerAddress() const { return m_appServerAddress; }
  int appServerPort() const { return m_appServerPort; }
  const std::string& lastReceivedId() const { return m_parser.lastReceivedId(); }

  // The site a request path names: its non-empty segments without the last
  // one, joined with "/" ("/tessaro/ab12/start" names "tessaro/ab12").
  static std::string siteName(const std::string& requestPath);
  // The prefix of a site's paths: its URL and "/" ("/" for the root site).
  static std::string sitePrefixOf(const std::string& siteUrl);
  // The "Cache-Control" of a plain file: the site's settings and user files
  // are fetched fresh, the others kept for eight days. Also the site's file
  // rule, so files are answered without entering a context.
  static const char* fileCacheControl(const std::string& sitePrefix, const std::string& path);

 protected:
  // The site's paths go with the connection they were read from.
  void connectionEnded() override;

 private:
  // Orvelle_CommandParser::Host
  bool useTerminal(const std::string& session, const std::string& thread,
                   const std::function<void(Orvelle_CommandParser::Terminal*)>& use) override;
  void logError(const std::string& text) override;

  std::string m_userPath;
  std::string m_sitePrefix;
  std::string m_appServerAddress;
  int32_t m_appServerPort = 0;
  bool m_obfuscated = false;
  Orvelle_CommandParser m_parser{this};
};
