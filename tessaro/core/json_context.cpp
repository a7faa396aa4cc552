#include "core/json_context.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/client_address.h"
#include "core/json_context_manager.h"
#include "core/json_session.h"
#include "core/json_session_manager.h"
#include "core/json_status.h"
#include "lib_base/services.h"
#include "tsk/handle.h"
#include "tsk/http_fields.h"
#include "tsk/http_response.h"
#include "tsk/http_status.h"
#include "tsk/lp_http.h"
#include "tsk/lin_notification.h"
#include "tsk/lnx_engine.h"
#include "tsk/logical_protocols.h"
#include "tsk/message.h"
#include "tsk/tsk_ssl_session.h"
#include "utils/base64.h"
#include "utils/buffer.h"
#include "utils/client_log.h"

namespace Tessaro {

namespace {

bool sameNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && b[i] == '\0';
}

}  // namespace

// The context's write notification. A callback already handed to the worker
// pool may still run while its context is being deleted; every callback
// therefore enters through the registry of living notifications, and the
// context waits for a running callback before it lets its notification go.
class JSON_Context::WriteNotification : public Notification {
 public:
  WriteNotification() : Notification(&JSON_Context::writePollingNotificationCallback, 1) {}
  // Under the notification's lock.
  uint64_t sessionId = 0;
  uint64_t handleId = 0;
  uint64_t contextId = 0;
  Context_Manager_t* manager = nullptr;
  JSON_Session_Manager* sessions = nullptr;
};

namespace {

struct LiveEntry {
  int running = 0;
  bool retired = false;
};

std::mutex& liveLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::condition_variable& liveChanged() {
  static std::condition_variable* cv = new std::condition_variable();
  return *cv;
}
std::unordered_map<const void*, LiveEntry>& liveNotifications() {
  static auto* live = new std::unordered_map<const void*, LiveEntry>();
  return *live;
}

void enliven(const void* n) {
  std::lock_guard<std::mutex> l(liveLock());
  liveNotifications()[n] = LiveEntry{};
}

bool enterCallback(const void* n) {
  std::lock_guard<std::mutex> l(liveLock());
  auto it = liveNotifications().find(n);
  if (it == liveNotifications().end() || it->second.retired) return false;
  ++it->second.running;
  return true;
}

void leaveCallback(const void* n) {
  std::lock_guard<std::mutex> l(liveLock());
  auto it = liveNotifications().find(n);
  if (it != liveNotifications().end()) --it->second.running;
  liveChanged().notify_all();
}

// After it returns no callback runs for n, nor will one start.
void retire(const void* n) {
  std::unique_lock<std::mutex> l(liveLock());
  auto it = liveNotifications().find(n);
  if (it == liveNotifications().end()) return;
  it->second.retired = true;
  liveChanged().wait(l, [&] { return liveNotifications()[n].running == 0; });
  liveNotifications().erase(n);
}

// Tries of a busy connection on one worker before the pool is asked again.
constexpr int kBusyTurns = 16;

const char* reasonText(int result) {
  switch (result) {
    case 1: return "CER_NOT_FOUND";
    case 3: return "CER_FREE";
    case 5: return "CER_ALREADY_LOCKED_TRYAGAIN";
    case 6: return "CER_NO_CONTEXT_MANAGER";
    case 7: return "CER_CONTEXT_MANAGER_STOPPED";
    default: return "CER_ALREADY_LOCKED || CER_RUNNING";
  }
}

// A session held for one scope.
// With closing, its release may close a session that wants it (only where
// nothing uses the session after the scope).
class ScopedSession {
 public:
  ScopedSession(JSON_Session_Manager* manager, uint64_t id, bool closing)
      : manager_(manager), session_(manager != nullptr && id != 0 ? manager->holdSession(id) : nullptr),
        closing_(closing) {}
  ~ScopedSession() {
    if (session_ == nullptr) return;
    if (closing_)
      manager_->releaseHoldAndClose(session_);
    else
      JSON_Session_Manager::releaseHold(session_);
  }
  ScopedSession(const ScopedSession&) = delete;
  ScopedSession& operator=(const ScopedSession&) = delete;
  JSON_Session* operator->() const { return session_; }
  JSON_Session* get() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  JSON_Session_Manager* manager_;
  JSON_Session* session_;
  bool closing_;
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The managers are looked up once: the framework's engine threads may still
// run a context while its manager is being destroyed.
JSON_Context::JSON_Context(Context_Manager_t* manager)
    : Context_t(manager),
      m_manager(dynamic_cast<JSON_Context_Manager*>(manager)),
      m_sessions(m_manager != nullptr ? m_manager->jsonSessionManager() : nullptr),
      m_writeNotification(new WriteNotification()) {
  enliven(m_writeNotification);
}

JSON_Context::~JSON_Context() {
  retire(m_writeNotification);
  m_writeNotification->cancel();
  delete m_writeNotification;
  JSON_Session_Manager::releaseHold(m_held);
  delete m_run;
}

void JSON_Context::Close() {
  // A connection the HTTP layer ended by itself (a WebSocket message refused
  // as too big or broken, one not done in time) never ran disconnect: the
  // session bound to it ends with it all the same, its relay with it.
  if (m_open && !m_sessionName.empty()) {
    if (JSON_Session_Manager* sessions = jsonSessionManager()) sessions->closeByConnection(m_sessionName);
  }
  m_open = false;
  Context_t::Close();
  m_writeNotification->releaseDescriptors();
}

void JSON_Context::connectionEnded() {
  // The HTTP layer goes with its handle: a pooled context must not reach it
  // through a later operation (a failed accept, another connection's).
  m_http = nullptr;
  m_clientIP = "127.0.0.1";
  m_publicIP.clear();
  m_peerAddress.clear();
  m_acceptedClient.clear();
}

const HTTP_Status_t* JSON_Context::statusTable() const {
  const HTTP_Parms* settings = m_http != nullptr ? m_http->request().settings() : nullptr;
  return settings != nullptr ? settings->status : nullptr;
}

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
  // Let go first: disconnecting may wait for the session manager's lock.
  releaseHeldSession();
  if (result != Toskel::CONTEXT_EVALUATE_CONTINUE) disconnect();
  if (m_releaseSession) freeSession();
  return result;
}

int JSON_Context::onAccept(Message_t* message) {
  // The layer of this connection is looked up below, once it is accepted.
  m_http = nullptr;
  m_isWebSocket = false;
  m_sessionId = 0;
  m_releaseSession = false;
  // A reused context must not carry the previous connection's session or
  // forwarded address.
  releaseHeldSession();
  m_sessionName.clear();
  m_sessionUuid.clear();
  m_publicIP.clear();
  if (message->IoResult != 0) {
    printMessage(true, __FILE__, __LINE__, 3, message->IoResult, nullptr, 0,
                 "error on accept incomming connection, status: %ld", static_cast<long>(message->IoResult));
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  char host[64] = "";
  char port[16] = "";
  m_peerAddress.clear();
  if (getRemoteHostAddress(m_currentHandle, host, sizeof host, port, sizeof port) == 0) {
    m_clientIP = std::string(host) + ":" + port;
    m_peerAddress = host;
  }
  m_open = true;
  if (findHttp() == nullptr) {
    printMessage(true, __FILE__, __LINE__, 3, 0, nullptr, 0,
                 "OnAccept - error, the HTTP protocol is mandatory to run the JSON context");
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  if (const HTTP_Field_s* forwarded = m_http->request().header("X-Forwarded-For")) {
    const std::string joined = forwarded->valuesStr();
    if (!joined.empty()) m_publicIP = joined;
  }
  // A WebSocket's upgrade request is gone once frames arrive.
  m_acceptedClient = clientAddress();
  if (m_http->subProtocolType() == PROTOCOL_WEBSOCKET) {
    m_isWebSocket = true;
    std::string path = m_http->request().path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last == "passthrough" || last == "tessaro") {
      JSON_Session* s = alocNewSession(message->handleId.load(), true);
      // Beyond the bounds on sessions the connection has nothing to go to.
      if (s == nullptr) return Toskel::CONTEXT_EVALUATE_ERROR;
      s->wsBound = true;
      // The relay's messages wait for its server as long as it is slow, and
      // reach it as they arrive.
      m_http->relayWebSocketMessages();
      s->onContextConnectPassthrough(m_currentHandle);
      // Refused as a program is: the close frame says why, and the
      // connection, its session with it, ends once it is written.
      const std::string refused = s->passthroughRefused();
      if (!refused.empty()) return m_http->closeWebSocket(1013, refused);
    }
  }
  return read(kReadSize) ? Toskel::CONTEXT_EVALUATE_CONTINUE : Toskel::CONTEXT_EVALUATE_ERROR;
}

std::string JSON_Context::clientAddress() const {
  if (m_isWebSocket && !m_acceptedClient.empty()) return m_acceptedClient;
  const HTTP_Field_s* forwarded = m_http != nullptr ? m_http->request().header("X-Forwarded-For") : nullptr;
  static const TrustedProxies kNone;
  return clientAddressOf(m_peerAddress, forwarded, m_manager != nullptr ? m_manager->trustedProxies() : kNone);
}

int JSON_Context::onRead(Message_t* message) {
  if (message->IoResult != 0) {
    printMessage(true, __FILE__, __LINE__, 3, message->IoResult, nullptr, 0,
                 "error on read request from browser, status: %ld", static_cast<long>(message->IoResult));
    JSON_Session* s = getSession();
    if (s != nullptr && s->getPollingContextId() == id.load())
      s->onContextReadBrowserError(id.load(), m_errorText, m_errorTextSize);
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  // A request handed on by the HTTP layer may have an empty body; only a
  // read of the socket itself means the peer closed.
  if (message->transferred == 0 && message->id.load() != 0) return Toskel::CONTEXT_EVALUATE_DONE;
  if (findHttp() == nullptr) return Toskel::CONTEXT_EVALUATE_ERROR;
  if (m_http->subProtocolType() == PROTOCOL_WEBSOCKET) {
    if (m_http->readOpCode() == LP_HTTP::WS_CLOSE) return Toskel::CONTEXT_EVALUATE_DONE;
    // From here on the relay reads the socket; no read is asked for.
    const int handed = handOverPassthrough(message);
    if (handed >= 0) return handed;
    // The first message was offered before it came: the layer reads it on
    // when the relay did not take the socket (on TLS), and the read this
    // offer took is asked for again.
    if (m_http->readOpCode() == LP_HTTP::WS_STREAM)
      return read(kReadSize) ? Toskel::CONTEXT_EVALUATE_CONTINUE : Toskel::CONTEXT_EVALUATE_ERROR;
    JSON_Session* s = m_sessionName.empty() ? nullptr : getSession(m_sessionName, false);
    const bool relayed = s != nullptr && s->wsBound;
    if (relayed) {
      // What the relay writes is its server's stream, bounded by the relay:
      // the browser's bytes go on to the server while it waits.
      if (Logical_Protocols* stack = currentStack()) stack->setWritesAnswerInput(false);
    }
    // The next frame is taken whether or not this one is answered.
    if (!read(kReadSize)) return Toskel::CONTEXT_EVALUATE_ERROR;
    switch (m_http->readOpCode()) {
      case LP_HTTP::WS_PONG:
        return Toskel::CONTEXT_EVALUATE_CONTINUE;
      case LP_HTTP::WS_PING: {
        // The layer keeps one pong on its way and the latest waiting: pings
        // from a peer that reads nothing cost no more.
        if (!m_http->answerPing(message->data, message->transferred)) return Toskel::CONTEXT_EVALUATE_ERROR;
        ScopedSession s(jsonSessionManager(), m_sessionId.load(), false);
        if (s && !s->wsBound) s->setIdle();
        return Toskel::CONTEXT_EVALUATE_CONTINUE;
      }
      default:
        break;
    }
    if (relayed) {
      s->passthroughManager = getContext_Manager();
      s->passthroughContextId = id.load();
      s->onContextReadWebsocket(m_currentHandle, reinterpret_cast<const unsigned char*>(message->data),
                                message->transferred);
      // A relay whose server is slow takes no more for now: the connection
      // reads no more until the relay lets it (holdInput(false)).
      if (s->passthroughFull() && !holdInput(true)) return Toskel::CONTEXT_EVALUATE_ERROR;
      return Toskel::CONTEXT_EVALUATE_CONTINUE;
    }
  }
  ContextMessage* command = parseContextMessage(message);
  if (command == nullptr) {
    // A frame without a command is left unanswered; an HTTP request always
    // gets its answer, or its connection would wait for one for good.
    if (!m_isWebSocket) return answerNoCommand();
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  const int result = dispatch(message, command);
  delete command;
  return result;
}

int JSON_Context::handOverPassthrough(Message_t* message) {
  const int op = m_http->readOpCode();
  if (op == LP_HTTP::WS_PING || op == LP_HTTP::WS_PONG || op == LP_HTTP::WS_CLOSE) return -1;
  JSON_Session* s = m_sessionName.empty() ? nullptr : getSession(m_sessionName, false);
  if (s == nullptr || !s->wsBound || !s->takesPassthroughSocket()) return -1;
  Context_Manager_t* manager = getContext_Manager();
  Handle_t* h = manager != nullptr ? manager->findHandle(m_currentHandle) : nullptr;
  if (h == nullptr || h->type.load() != HND_TYPE_TCP || h->socket.load() < 0) return -1;
  PassthroughHandOver hand;
  if (!m_http->handOverWebSocketInput(hand.leftover, hand.messageLimit)) return -1;
  // From here the bytes past the message are the relay's: failing, the
  // WebSocket ends.
  hand.socket = fcntl(h->socket.load(), F_DUPFD_CLOEXEC, 0);
  if (hand.socket < 0) return Toskel::CONTEXT_EVALUATE_ERROR;
  hand.first = reinterpret_cast<const unsigned char*>(message->data);
  hand.firstSize = message->transferred;
  // The receive timer goes with the socket: the relay keeps its bound.
  hand.idleSeconds = m_http->idleTimeoutSeconds();
  JSON_Session_Manager* sessions = jsonSessionManager();
  const uint64_t sessionId = m_sessionId.load();
  hand.keepAlive = [sessions, sessionId] {
    ScopedSession held(sessions, sessionId, false);
    if (held) held->setIdle();
  };
  s->passthroughManager = getContext_Manager();
  s->passthroughContextId = id.load();
  if (!s->onHandOverPassthrough(hand)) {
    ::close(hand.socket);
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  // The engine reports nothing more of the socket; the relay ends the
  // connection through this context when it is done.
  tskForgetSocketEvents(h->engine.load());
  h->clearReceiveTimeout();
  s->setIdle();
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

int JSON_Context::dispatch(Message_t* message, ContextMessage* command) {
  const uint64_t self = id.load();
  const bool acks = m_manager != nullptr && m_manager->messageAck();
  auto* exec = dynamic_cast<ContextMessageExec*>(command);
  static const std::string kNoTerminal;
  const std::string& terminal = exec != nullptr ? exec->terminal : kNoTerminal;

  if (command->action == ContextActionNone) {
    writeStatusMessage(JSON_STATUS_MISSING_ACTION);
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  if (command->action == ContextActionStart) {
    if (!command->session.empty()) {
      writeStatusMessage(JSON_STATUS_INVALID_SESSION_FIELD);
      return Toskel::CONTEXT_EVALUATE_CONTINUE;
    }
    attach(nullptr);
    m_sessionId = 0;
    JSON_Session* s = nullptr;
    if (auto* start = dynamic_cast<ContextMessageStart*>(command)) {
      for (const std::string& known : start->sessions)
        if ((s = getSessionFromUuid(known, false)) != nullptr) break;
    }
    if (s != nullptr) {
      writeStatusMessage(JSON_STATUS_REUSING, m_sessionUuid.c_str());
    } else {
      s = alocNewSession(message->handleId.load(), false);
    }
    if (s != nullptr) s->onContextConnectWebsocket(self);
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  if (command->session.empty()) {
    writeStatusMessage(JSON_STATUS_SESSION_MISSING);
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  JSON_Session* s = getSessionFromUuid(command->session, false);
  if (s == nullptr) {
    const int32_t kind = exec != nullptr ? exec->kind : 0;
    if (command->action == ContextActionExecute &&
        (kind == ContextMessageExec::Disconnect || kind == ContextMessageExec::BeforeUnload)) {
      // The browser lets go of a session that is gone already: nothing to refuse.
      printMessage(true, __FILE__, __LINE__, 0, 0, nullptr, 0, "%s\n%s",
                   kind == ContextMessageExec::Disconnect ? "OK, received 'disconnect', but not found session"
                                                          : "OK, received 'before-unload', but not found session",
                   utils::client_log::quote(command->session).c_str());
      if (m_isWebSocket)
        writeAck(exec);
      else
        writeAcceptedStatusMessage(terminal);
    } else {
      writeStatusMessage(JSON_STATUS_INVALID_SESSION, command->session.c_str(), "get session from string");
    }
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  switch (command->action) {
    case ContextActionExecute:
      if (exec != nullptr && exec->kind == ContextMessageExec::Ack) {
        if (acks)
          s->onContextReadAck(self, exec);
        else
          msprintf("[WARN] Received unexpected Remote Ack\n");
        break;
      }
      if (!m_isWebSocket)
        writeAcceptedStatusMessage(terminal);
      else if (acks && exec != nullptr)
        writeAck(exec);
      s->onContextReadBrowser(self, command);
      if (!acks) s->onContextReadAck(self);
      break;
    case ContextActionPolling:
      s->pollingRequest(this);
      break;
    case ContextActionStop:
      writeStatusMessage(JSON_STATUS_STOP);
      s->stop(self, false, true);
      m_sessionId = 0;
      m_releaseSession = false;
      break;
    default:
      writeStatusMessage(JSON_STATUS_INVALID_ACTION);
      break;
  }
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

int JSON_Context::onWrite(Message_t* message) {
  if (message->IoResult != 0) {
    printMessage(true, __FILE__, __LINE__, 3, message->IoResult, nullptr, 0,
                 "error on write request to browser, status: %ld", static_cast<long>(message->IoResult));
    JSON_Session* s = getSession();
    if (s != nullptr && s->getPollingContextId() == id.load())
      s->onContextWriteBrowserError(id.load(), reinterpret_cast<const unsigned char*>(message->data),
                                    message->transferred, m_errorText, m_errorTextSize);
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  JSON_Session* s = m_sessionName.empty() ? nullptr : getSession(m_sessionName, false);
  if (s != nullptr && s->wsBound) {
    s->onWritePassthrough();
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  if (m_open && !read(kReadSize)) return Toskel::CONTEXT_EVALUATE_ERROR;
  // An answer this connection was handed is out: a poll of the session on
  // another connection may have waited for it.
  if (s != nullptr && s->handedWaits()) s->checkHanded();
  if (s != nullptr && s->getPollingContextId() == id.load())
    s->onContextWriteBrowser(id.load(), reinterpret_cast<const unsigned char*>(message->data), message->transferred);
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

bool JSON_Context::read(uint64_t size) {
  if (HandleRead(m_currentHandle, size) == 0) return true;
  printMessage(true, __FILE__, __LINE__, 3, -1, nullptr, 0, "error on read request from browser, status: %ld", -1L);
  return false;
}

bool JSON_Context::relaysWebSocket() {
  JSON_Session* s = m_sessionName.empty() ? nullptr : getSession(m_sessionName, false);
  return s != nullptr && s->wsBound;
}

Logical_Protocols* JSON_Context::currentStack() {
  Context_Manager_t* manager = getContext_Manager();
  Handle_t* h = manager != nullptr ? manager->findHandleToUse(m_currentHandle) : nullptr;
  return h != nullptr ? h->logicalProtocols() : nullptr;
}

bool JSON_Context::holdInput(bool hold) {
  Logical_Protocols* stack = currentStack();
  return stack != nullptr && stack->holdInput(hold);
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

void JSON_Context::setAnswer(int32_t code, HTTP_Connection connection) {
  HttpResponseView answer = m_http->response();
  answer.setStatus(code);
  answer.setKeepAlive(connection == HTTP_CONNECTION_KEEP_ALIVE);
  if (code == JSON_STATUS_FINALIZED) m_releaseSession = true;
}

bool JSON_Context::write(int32_t code, HTTP_Connection connection, const cJSON* document) {
  if (m_http == nullptr || document == nullptr) return false;
  setAnswer(code, connection);
  if (m_isWebSocket) {
    m_http->writeOpCode(LP_HTTP::WS_TEXT);
  } else if (!m_http->response().hasField("Content-Type")) {
    const HTTP_Parms* settings = m_http->request().settings();
    const std::string charset = settings != nullptr ? upper(settings->charset) : std::string();
    addHeader("Content-Type", ("application/json;charset=\"" + charset + "\"").c_str());
  }
  char* text = cJSON_Print(document);
  if (text == nullptr) return false;
  const bool written = writeHTTP(m_currentHandle, text, std::strlen(text));
  cJSON_free(text);
  return written;
}

bool JSON_Context::write(int32_t code, HTTP_Connection connection, const ContextResponseBuffer* response) {
  if (m_http == nullptr || response == nullptr) return false;
  setAnswer(code, connection);
  return writeHTTP(m_currentHandle, reinterpret_cast<const char*>(response->buffer), response->size);
}

bool JSON_Context::write(int32_t code, HTTP_Connection connection, const ContextResponseBuffer* response,
                         LP_HTTP::WebSockets_OpCode opcode) {
  if (m_http == nullptr || response == nullptr) return false;
  m_http->writeOpCode(opcode);
  return write(code, connection, response);
}

bool JSON_Context::writeWS(int32_t code, HTTP_Connection connection, const char* bytes, uint64_t size,
                           LP_HTTP::WebSockets_OpCode opcode) {
  if (m_http == nullptr) return false;
  setAnswer(code, connection);
  m_http->writeOpCode(opcode);
  const bool written = writeHTTP(m_currentHandle, bytes, size);
  // A pass-through session's own frames leave its idle state alone.
  ScopedSession s(jsonSessionManager(), m_sessionId.load(), false);
  if (s && (!s->wsBound || opcode == LP_HTTP::WS_PING)) s->setIdle();
  return written;
}

bool JSON_Context::writeWebSocketPing() {
  static const char kPayload[] = "TESSARO";
  return writeWS(200, HTTP_CONNECTION_KEEP_ALIVE, kPayload, sizeof kPayload - 1, LP_HTTP::WS_PING);
}

bool JSON_Context::closeWebSocket(uint16_t code) {
  return m_http != nullptr && m_http->closeWebSocket(code, std::string()) == Toskel::CONTEXT_EVALUATE_CONTINUE;
}

bool JSON_Context::webSocketClosing() const { return m_http != nullptr && m_http->wsCloseSent(); }

bool JSON_Context::writesPending() {
  Context_Manager_t* manager = getContext_Manager();
  Handle_t* h = manager != nullptr ? manager->findHandle(m_currentHandle.load(), false) : nullptr;
  return h != nullptr && h->writeQueueLength() > 0;
}

bool JSON_Context::writeJson(const cJSON* document, int32_t code, HTTP_Connection connection) {
  return write(code, connection, document);
}

bool JSON_Context::writeBuffer(const unsigned char* bytes, uint64_t size, int32_t code, HTTP_Connection connection) {
  if (m_http == nullptr) return false;
  setAnswer(code, connection);
  if (m_isWebSocket) m_http->writeOpCode(LP_HTTP::WS_BINARY);
  return writeHTTP(m_currentHandle, reinterpret_cast<const char*>(bytes), size);
}

bool JSON_Context::disconnect() {
  if (!m_sessionName.empty()) {
    if (JSON_Session_Manager* sessions = jsonSessionManager()) sessions->closeByConnection(m_sessionName);
  }
  if (!m_open) return true;
  m_sessionId = 0;
  m_open = false;
  return HandleClose(m_currentHandle, false) == 0;
}

bool JSON_Context::writeStatusMessage(int32_t code, const char* first, const char* second) {
  if (!m_open || m_http == nullptr) return false;
  const HTTP_Status_t* table = statusTable();
  const std::string text = formatStatus(table, code, first, second);
  if (m_isWebSocket && m_http->readDataType() == 2) return writeStatusMessageBinary(code, text);
  return writeStatusMessageJson(code, text);
}

bool JSON_Context::writeStatusMessageJson(int32_t code, const std::string& text) {
  cJSON* document = makeStatusJson(code, text, m_sessionUuid.c_str());
  const bool written = write(code, statusConnection(code), document);
  cJSON_Delete(document);
  return written;
}

bool JSON_Context::writeStatusMessageBinary(int32_t code, const std::string& text) {
  utils::Buffer bytes(16 + text.size());
  makeStatusBinary(bytes, code, text);
  ContextResponseBuffer response(bytes.data(), bytes.offset());
  return write(code, statusConnection(code), &response, LP_HTTP::WS_BINARY);
}

bool JSON_Context::writeStatusMessageBinary(int32_t code, const std::string& text, const std::string& terminal) {
  utils::Buffer bytes(16 + text.size() + terminal.size());
  makeStatusBinary(bytes, code, text, &terminal);
  ContextResponseBuffer response(bytes.data(), bytes.offset());
  return write(code, statusConnection(code), &response, LP_HTTP::WS_BINARY);
}

bool JSON_Context::writeAcceptedStatusMessage(const std::string& terminal) {
  if (!m_open || m_http == nullptr) return false;
  const HTTP_Status_t* table = statusTable();
  const HTTP_SD_s* entry = table != nullptr ? table->get(JSON_STATUS_REQUEST) : nullptr;
  const std::string text = entry != nullptr && entry->description != nullptr ? entry->description : "";
  if (m_isWebSocket && m_http->readDataType() == 2) return writeStatusMessageBinary(JSON_STATUS_REQUEST, text, terminal);
  return writeStatusMessageJson(JSON_STATUS_REQUEST, text);
}

JSON_Session* JSON_Context::attach(JSON_Session* session) {
  if (session != nullptr && session == m_held) {
    // Held once is enough.
    JSON_Session_Manager::releaseHold(session);
    return session;
  }
  releaseHeldSession();
  m_held = session;
  return session;
}

void JSON_Context::releaseHeldSession() {
  JSON_Session* held = m_held;
  m_held = nullptr;
  if (held == nullptr) return;
  if (JSON_Session_Manager* sessions = held->getSessionManager())
    sessions->releaseHoldAndClose(held);
  else
    JSON_Session_Manager::releaseHold(held);
}

JSON_Session* JSON_Context::getSession() {
  JSON_Session_Manager* sessions = jsonSessionManager();
  const uint64_t sessionId = m_sessionId;
  return attach(sessions != nullptr && sessionId != 0 ? sessions->holdSession(sessionId) : nullptr);
}

JSON_Session* JSON_Context::getSession(const std::string& name, bool report) {
  m_sessionName = name;
  JSON_Session_Manager* sessions = jsonSessionManager();
  JSON_Session* s = attach(sessions != nullptr ? sessions->holdSession(name) : nullptr);
  if (s != nullptr) {
    m_sessionId = s->getId();
    m_sessionUuid = s->getUuid();
    return s;
  }
  m_sessionId = 0;
  m_sessionUuid.clear();
  if (report) writeStatusMessage(JSON_STATUS_INVALID_SESSION, name.c_str(), "get session from string");
  return nullptr;
}

JSON_Session* JSON_Context::getSessionFromUuid(const std::string& uuid, bool report) {
  JSON_Session_Manager* sessions = jsonSessionManager();
  JSON_Session* s = getSession(sessions != nullptr ? sessions->getSessionId(uuid) : std::string(), false);
  // The browser knows the session by its uuid: the answer names that.
  if (s == nullptr && report)
    writeStatusMessage(JSON_STATUS_INVALID_SESSION, uuid.c_str(), "get session from string");
  return s;
}

JSON_Session* JSON_Context::alocNewSession(uint64_t handleId, bool quiet) {
  JSON_Session_Manager* sessions = jsonSessionManager();
  if (sessions == nullptr) return nullptr;
  // Counted for the client and, on a WebSocket, for the connection: a page
  // needs one session, a flood of starts gets the bound's status.
  const std::string client = clientCountedAs(clientAddress());
  const uint64_t connection = m_isWebSocket ? id.load() : 0;
  if (const int32_t refused = sessions->admitSession(client, connection)) {
    if (!quiet) writeStatusMessage(refused);
    return nullptr;
  }
  auto* tls = dynamic_cast<TSK_SSL_Session*>(findProtocol(handleId, PROTOCOL_SSL, PROTOCOL_NONE));
  JSON_Session* made = sessions->newSession(id.load(), getContext_Manager(), tls != nullptr ? tls->ssl() : nullptr);
  if (made != nullptr) {
    made->onOpenedBy(m_clientIP, m_publicIP, clientAddress());
    sessions->ownSession(made->getId(), client, connection);
  } else {
    sessions->letGoSession(client, connection);
  }
  // Held through the manager, as every session this context uses.
  JSON_Session* s = attach(made != nullptr ? sessions->holdSession(made->getId()) : nullptr);
  if (s == nullptr) return nullptr;
  s->initialize();
  m_sessionId = s->getId();
  m_sessionName = s->getIdText();
  m_sessionUuid = s->getUuid();
  if (!quiet) {
    s->setIdle();
    writeStatusMessage(JSON_STATUS_STARTED, m_sessionUuid.c_str());
  }
  return s;
}

void JSON_Context::freeSession() {
  JSON_Session_Manager* sessions = jsonSessionManager();
  const uint64_t sessionId = m_sessionId;
  if (sessions != nullptr && sessionId != 0) {
    // Closed by the last hold: this one, or that of an operation still at work on it.
    {
      ScopedSession s(sessions, sessionId, true);
      if (s) {
        s->stop(id.load(), false, true);
        s->wantClose();
      }
    }
    releaseHeldSession();
    sessions->CloseSession(sessionId);
  }
  m_sessionId = 0;
  m_releaseSession = false;
}

bool JSON_Context::isPollingContext() {
  JSON_Session* s = getSession();
  return s != nullptr && s->getPollingContextId() == id.load();
}

void JSON_Context::fireWritePollingNotification(uint64_t sessionId, int seconds) {
  WriteNotification* n = m_writeNotification;
  std::lock_guard<std::recursive_mutex> l(n->lock);
  n->outcome = Notification::OUTCOME_ASYNC;
  n->sessionId = sessionId;
  n->data = &n->sessionId;
  n->dataSize = sizeof n->sessionId;
  n->handleId = m_currentHandle;
  n->contextId = id.load();
  n->manager = getContext_Manager();
  n->sessions = jsonSessionManager();
  // Armed again from scratch: a notification still armed keeps its descriptors watched.
  n->cancel();
  if (seconds <= 0) {
    // Fired at once: no time-out, so no timer descriptor to make and drop.
    n->set(0);
    n->fire();
  } else {
    n->set(seconds);
  }
}

void JSON_Context::writePollingNotificationCallback(void* argument) {
  auto* n = static_cast<WriteNotification*>(argument);
  if (!enterCallback(n)) return;
  uint64_t sessionId, contextId;
  Context_Manager_t* manager;
  JSON_Session_Manager* sessions;
  {
    std::lock_guard<std::recursive_mutex> l(n->lock);
    sessionId = n->sessionId;
    contextId = n->contextId;
    manager = n->manager;
    sessions = n->sessions;
  }
  // A connection busy for a moment (its engine thread finishing the event
  // that handed a command on) is tried again a few times on this worker,
  // giving way in between, before the notification goes round the pool.
  for (int turn = 0;; ++turn) {
    // Written on this worker and completed before the context is let go,
    // with no engine thread woken to send it.
    OwnWrites writes;
    CONTEXT_TO_RUN run(manager, contextId, Context_t::SIDE_APPLICATION, true, true, false);
    const int result = run.getResult();
    auto* context = result == 0 ? dynamic_cast<JSON_Context*>(run.getContext()) : nullptr;
    if (context != nullptr) {
      {
        ScopedSession s(sessions, sessionId, true);
        if (s)
          s->writePollingNotification(context);
        else
          printMessage(true, __FILE__, __LINE__, 3, 0, nullptr, 0, "notificationCallback - error, the session is invalid");
        if (s && context->m_releaseSession) s->wantClose();
      }
      context->releaseHeldSession();
      if (context->m_releaseSession) {
        context->m_releaseSession = false;
        if (context->m_sessionId == sessionId) context->m_sessionId = 0;
        if (sessions != nullptr) sessions->CloseSession(sessionId);
      }
      JSON_Context_Manager::completeWrites(context, run, writes);
    } else if (result == 1) {
      // The context was closed while this ran: its descriptors go now.
      n->releaseDescriptors();
      // The connection is gone, not the session: its responses stay queued
      // for the browser's next connection (an abandoned session ends by the
      // garbage sweep).
      msprintf("JSON_Context::writePollingNotificationCallback: CONTEXT_TO_RUN failed. reason: %s\n",
               reasonText(result));
    } else if (result == 2 || result == 4) {
      Context_t* still = manager != nullptr ? manager->findContext(contextId) : nullptr;
      if (still != nullptr && turn < kBusyTurns) {
        sched_yield();
        continue;
      }
      if (still != nullptr) {
        // Busy: try again, the connection is never waited for.
        std::lock_guard<std::recursive_mutex> l(n->lock);
        n->cancel();
        n->set(0);
        n->fire();
      } else {
        msprintf("JSON_Context::writePollingNotificationCallback: CONTEXT_TO_RUN failed. reason: %s\n",
                 reasonText(result));
      }
    } else {
      msprintf("JSON_Context::writePollingNotificationCallback: CONTEXT_TO_RUN failed. reason: %s\n",
               reasonText(result));
    }
    break;
  }
  leaveCallback(n);
}

int JSON_Context::websocketType(Message_t*) {
  if (m_http == nullptr) return 0;
  if (m_http->subProtocolType() != PROTOCOL_WEBSOCKET) return 1;
  return m_http->readDataType();
}

namespace {
void warnUndefined(const char* first, Message_t* message) {
  if (!utils::client_log::admitted(first)) return;
  msprintf("%s", first);
  if (message == nullptr) return;
  msprintf("[WARN]   size: %d\n", message->size());
  const size_t size = message->data != nullptr ? static_cast<size_t>(message->size()) : 0;
  msprintf("[WARN]   data: %s\n", utils::client_log::quote(message->data, size).c_str());
}
}  // namespace

bool JSON_Context::isWebSocketBinary(Message_t* message) {
  const int type = websocketType(message);
  if (type == 0) warnUndefined("[WARN] Received WSDT_UNDEFINED\n", message);
  return type == 2;
}

ContextMessage* JSON_Context::parseContextMessage(Message_t* message) {
  switch (websocketType(message)) {
    case 1:
      return parseContextMessageText(message);
    case 2:
      return parseContextMessageBinary(message);
    default:
      warnUndefined("[WARN] parseContextMessage Received WSDT_UNDEFINED\n", message);
      return nullptr;
  }
}

bool JSON_Context::hasParam(const char* name) const {
  if (m_http == nullptr) return false;
  const HTTP_Fields_s& query = m_http->request().query();
  for (size_t i = 0; i < query.size(); ++i)
    if (sameNoCase(query.at(i)->name, name)) return true;
  return false;
}

void JSON_Context::addHeader(const char* name, const char* value) {
  // The field list adds a value to a field of the same name.
  if (m_http != nullptr) m_http->response().addField(name, value);
}

std::string JSON_Context::getSite() const {
  const HTTP_Site* site = m_http != nullptr ? m_http->request().site() : nullptr;
  if (site == nullptr) return "";
  std::string url = site->url;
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

int JSON_Context::answerNoCommand() {
  if (!m_open || m_http == nullptr) return Toskel::CONTEXT_EVALUATE_ERROR;
  const HTTP_Status_t* table = statusTable();
  const int32_t code = 400;
  cJSON* document = makeStatusJson(code, formatStatus(table, code));
  // The request itself was whole: the connection goes on unless it asked to close.
  const HTTP_Connection connection = m_http->request().keepAlive() ? HTTP_CONNECTION_KEEP_ALIVE : HTTP_CONNECTION_CLOSE;
  const bool written = write(code, connection, document);
  cJSON_Delete(document);
  return written ? Toskel::CONTEXT_EVALUATE_CONTINUE : Toskel::CONTEXT_EVALUATE_ERROR;
}

int JSON_Context::answerPageError(Message_t* message, int status) {
  // The page the HTTP layer answers a missing or unreadable file with: it
  // names the URL asked for, nothing of this program's own.
  const HttpRequestView request = m_http->request();
  const HTTP_Parms& settings = *request.settings();
  const std::string detail =
      status == 404 || status == 503 ? "URL: " + encodeForError(request.urlPath()) : "Internal server error";
  const std::string page = htmlErrorPage(settings, status, &detail);
  HttpResponseView response = m_http->response();
  if (!response.hasField("Content-Type")) response.addField("Content-Type", settings.contentTypes.get("html").c_str());
  response.setStatus(status);
  return writeHTTP(message->handleId.load(), page.data(), page.size()) ? Toskel::CONTEXT_EVALUATE_CONTINUE
                                                                       : Toskel::CONTEXT_EVALUATE_ERROR;
}

int JSON_Context::onHttpPageRequest(Message_t* message) {
  if (m_http == nullptr && findHttp() == nullptr) return Toskel::CONTEXT_EVALUATE_ERROR;
  const std::string path = m_http->request().fileName();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Out of descriptors the page is there all the same: the browser may try again.
  if (fd < 0) return answerPageError(message, descriptorsRanOut(errno, path) ? 503 : 404);
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  if (path.find(".html") != std::string::npos) addHeader("Content-Type", "text/html;charset=utf-8");
  std::string text;
  try {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return answerPageError(message, 500);
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return answerPageError(message, 500);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that shrank since it was measured is served as far as it goes.
    text.resize(got);
    replaceParameters(text, jsonParameters(m_http->request().query()));
  } catch (const std::exception&) {
    return answerPageError(message, 500);
  }
  m_http->response().setStatus(200);
  return writeHTTP(message->handleId.load(), text.data(), text.size()) ? Toskel::CONTEXT_EVALUATE_CONTINUE
                                                                       : Toskel::CONTEXT_EVALUATE_ERROR;
}

}  // namespace Tessaro
