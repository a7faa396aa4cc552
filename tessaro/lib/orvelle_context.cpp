#include "lib/orvelle_context.h"

#include <memory>
#include <string_view>

#include "core/json_context_manager.h"
#include "core/json_session.h"
#include "lib/orvelle_context_manager.h"
#include "lib/orvelle_session.h"
#include "lib/terminal.h"
#include "tsk/heap_release.h"
#include "tsk/http_sites.h"
#include "tsk/lp_http.h"
#include "tsk/message.h"
#include "utils/client_log.h"

using Tessaro::ContextMessage;
using Tessaro::LP_HTTP;
using Tessaro::Message_t;
namespace Toskel = Tessaro::Toskel;

namespace {

// A command whose parse held this much gives the freed pages back: the
// allocator would keep them for the life of the process.
constexpr size_t kCommandTrimAfter = size_t{1} << 20;

// A session's terminal as the command parser reads through it.
class TerminalView : public Orvelle_CommandParser::Terminal {
 public:
  explicit TerminalView(Tessaro_Terminal* terminal) : terminal_(terminal) {}
  std::string charset() const override { return terminal_->getCharset(); }
  bool language2() const override { return terminal_->isProgLanguage2(); }
  TReceiveMessage* takeWaiting(uint16_t comp, uint16_t code) override {
    return terminal_->popMessageStack(comp, code);
  }

 private:
  Tessaro_Terminal* terminal_;
};

constexpr const char* kServerVersion = "10.1.4";
constexpr const char* kServerBuild = "7.00.240223P";

}  // namespace

Orvelle_Context::Orvelle_Context(Tessaro::Context_Manager_t* manager) : JSON_Context(manager) {}

Orvelle_Context::~Orvelle_Context() = default;

Tessaro::Session_Manager_t* Orvelle_Context::Session_Manager() const {
  auto* manager = dynamic_cast<Tessaro::JSON_Context_Manager*>(getContext_Manager());
  return manager != nullptr ? manager->sessionManager() : nullptr;
}

int Orvelle_Context::onAccept(Message_t* message) {
  // A pooled context serves one connection after another: the last command
  // of the previous browser is no reference for a duplicate of this one.
  m_parser.reset();
  const int result = JSON_Context::onAccept(message);
  m_sitePrefix = sitePrefixOf(getSite());
  m_userPath = m_sitePrefix + "user/";
  return result;
}

void Orvelle_Context::connectionEnded() {
  JSON_Context::connectionEnded();
  m_sitePrefix.clear();
  m_userPath.clear();
}

int Orvelle_Context::onRead(Message_t* message) {
  // A failed read is reported, and the polling session told, by the base.
  if (message->IoResult != 0 || findHttp() == nullptr) return JSON_Context::onRead(message);
  // What this request makes the module log is counted against its client.
  const utils::client_log::ClientScope client(clientAddress());
  if (m_http->subProtocolType() == Tessaro::PROTOCOL_WEBSOCKET) {
    // An empty message holds no command: the WebSocket ends, unless a relay
    // carries it. Every other frame goes to the base, an empty control frame
    // too (a pong to an empty ping): it asks for the next frame, or the
    // connection would read no more for its context.
    const int op = m_http->readOpCode();
    const bool data = op != LP_HTTP::WS_PING && op != LP_HTTP::WS_PONG && op != LP_HTTP::WS_CLOSE;
    if (message->transferred == 0 && data && !relaysWebSocket()) return Toskel::CONTEXT_EVALUATE_DONE;
    return JSON_Context::onRead(message);
  }
  if (!m_http->request().complete()) return Toskel::CONTEXT_EVALUATE_DONE;
  switch (m_http->request().kind()) {
    case LP_HTTP::DYN_FILE:
      return onHttpFileRequest(message);
    case LP_HTTP::DYN_SERVER_PAGE:
      return onHttpPageRequest(message);
    case LP_HTTP::DYN_REQUEST:
      return onReadAjaxRest(message);
    default:
      return JSON_Context::onRead(message);
  }
}

std::string Orvelle_Context::siteName(const std::string& requestPath) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= requestPath.size()) {
    size_t end = requestPath.find('/', start);
    if (end == std::string::npos) end = requestPath.size();
    if (end > start) segments.push_back(requestPath.substr(start, end - start));
    start = end + 1;
  }
  std::string name;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!name.empty()) name += '/';
    name += segments[i];
  }
  return name;
}

int Orvelle_Context::onReadAjaxRest(Message_t* message) {
  const Tessaro::HTTP_DYN_REQ* dynamic = m_http->request().dynamicPath();
  const std::string last = dynamic != nullptr && !dynamic->segments.empty() ? dynamic->segments.back() : "";
  if (last == "ping") {
    writeStatusMessage(200);
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  if (last == "start" || last == "stop") {
    auto* manager = dynamic_cast<Orvelle_Context_Manager*>(getContext_Manager());
    const std::string name = siteName(m_http->request().path());
    if (manager != nullptr) {
      if (last == "start") {
        // A program's site never takes a path that is served already: such a
        // start is refused, and the paths stay everyone's.
        std::string taken;
        if (!manager->ExistsSite(name) && !manager->AddSite(name, clientAddress(), &taken) && !taken.empty()) {
          writeStatusMessage(400);
          return Toskel::CONTEXT_EVALUATE_CONTINUE;
        }
      } else if (manager->ExistsSite(name)) {
        manager->RemoveSite(name);
      }
    }
  }
  return JSON_Context::onRead(message);
}

std::string Orvelle_Context::sitePrefixOf(const std::string& siteUrl) {
  std::string prefix = siteUrl;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + "/";
}

const char* Orvelle_Context::fileCacheControl(const std::string& sitePrefix, const std::string& path) {
  // Decided on the path as the file system resolves it: "/./user/x" and
  // "/tessaro//user/x" name the same file as "/user/x".
  std::string rest;
  const bool under = Tessaro::pathBelowSite(sitePrefix, path, &rest);
  const bool fresh = under && (rest == "settings.json" || rest.compare(0, 5, "user/") == 0);
  return fresh ? "no-cache" : "public, max-age=691200";
}

int Orvelle_Context::onHttpFileRequest(Message_t* message) {
  (void)message;
  addHeader("Cache-Control", fileCacheControl(m_sitePrefix, m_http->request().path()));
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

int Orvelle_Context::onHttpPageRequest(Message_t* message) {
  const Tessaro::HttpRequestView request = m_http->request();
  const std::string& path = request.path();
  const std::string pages = request.site() != nullptr ? request.site()->defaultPages.toString() : std::string();
  if (path == m_sitePrefix || path == m_sitePrefix + pages) {
    addHeader("Cache-Control", "no-cache");
    addHeader("Clear-Site-Data", "\"cache\"");
    addHeader("Access-Control-Expose-Headers", "Server, X-Server-Name, X-Server-Version, X-Server-Build");
    addHeader("X-Server-Name", request.settings() != nullptr ? request.settings()->serverName.c_str() : "");
    addHeader("X-Server-Version", kServerVersion);
    addHeader("X-Server-Build", kServerBuild);
    if (hasParam("D") || hasParam("DEBUG")) addHeader("X-AppServer-Port", std::to_string(m_appServerPort).c_str());
  }
  return JSON_Context::onHttpPageRequest(message);
}

ContextMessage* Orvelle_Context::parseContextMessageText(Message_t* message) {
  m_parser.setObfuscated(m_obfuscated);
  ContextMessage* command = m_parser.parseText(message->data, message->data != nullptr ? message->transferred : 0);
  if (m_parser.lastParseBytes() >= kCommandTrimAfter) Tessaro::tsk::releaseFreeHeap();
  answerRefused();
  return command;
}

ContextMessage* Orvelle_Context::parseContextMessageBinary(Message_t* message) {
  ContextMessage* command = m_parser.parseBinary(message->data, message->data != nullptr ? message->transferred : 0);
  answerRefused();
  return command;
}

void Orvelle_Context::answerRefused() {
  // A malformed frame is told as the HTTP form is (400), in the frame's own
  // form; the WebSocket goes on. Plain HTTP answers every request without a
  // command already.
  if (m_parser.refused() && m_isWebSocket) writeStatusMessage(400);
}

bool Orvelle_Context::writeAck(ContextMessageExec* command) {
  if (command == nullptr) return false;
  const std::string frame = Orvelle_CommandParser::ackFrame(*command);
  Tessaro::ContextResponseBuffer response(frame.data(), frame.size());
  return write(92, Tessaro::HTTP_CONNECTION_KEEP_ALIVE, &response, LP_HTTP::WS_BINARY);
}

bool Orvelle_Context::useTerminal(const std::string& session, const std::string& thread,
                                  const std::function<void(Orvelle_CommandParser::Terminal*)>& use) {
  Tessaro::JSON_Session* found = getSessionFromUuid(session, false);
  if (found == nullptr) return false;
  auto* gateway = dynamic_cast<Orvelle_Session*>(found);
  if (gateway == nullptr) {
    use(nullptr);
    return true;
  }
  TESSARO_TERMINAL_TO_USE guard(gateway, thread);
  if (guard.terminal == nullptr) {
    use(nullptr);
    return true;
  }
  TerminalView view(guard.terminal);
  use(&view);
  return true;
}

void Orvelle_Context::logError(const std::string& text) {
  printMessage(true, __FILE__, __LINE__, 3, 0, nullptr, 0, "%s", text.c_str());
}
