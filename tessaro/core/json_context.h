// The context of one browser connection: takes the operations the framework
// hands it (accept, read, write), finds the session a command names, answers
// with status messages, hands commands to the session, lets the session
// write its queued responses and serves pages with the request's query
// parameters folded in. Parsing the commands is left to the derived context
// through the virtual hooks.
#pragma once

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/browser_connection.h"
#include "core/context_message.h"
#include "tsk/context.h"
#include "tsk/lp_http.h"

namespace Tessaro {

class HTTP_Fields_s;
class JSON_Context_Manager;
class JSON_Session;
class JSON_Session_Manager;
class Logical_Protocols;
class Message_t;
class Notification;
class OwnWrites;

class JSON_Context : public Context_t, public BrowserConnection {
 public:
  // Where a page carries the request's parameters.
  static constexpr const char* kParametersMarker = "<%=getJSONParameters()%>";
  static constexpr uint64_t kReadSize = 20480;

  explicit JSON_Context(Context_Manager_t* manager);
  ~JSON_Context() override;

  int execMessage(Message_t* message) override;
  using Context_t::Close;
  // Also gives back the write notification's descriptors while the context
  // waits in its pool.
  void Close() override;
  char type() override { return 0; }

  virtual int onHttpPageRequest(Message_t* message);
  virtual int onHttpFileRequest(Message_t* message) { (void)message; return Toskel::CONTEXT_EVALUATE_CONTINUE; }
  virtual int onAccept(Message_t* message);
  virtual int onRead(Message_t* message);
  virtual int onWrite(Message_t* message);
  // The command in a binary frame or in a text (JSON) body; null for none.
  // The caller owns what they return.
  virtual ContextMessage* parseContextMessageBinary(Message_t* message) { (void)message; return nullptr; }
  virtual ContextMessage* parseContextMessageText(Message_t* message) { (void)message; return nullptr; }
  // The acknowledgement frame of a command taken in on a WebSocket.
  virtual bool writeAck(ContextMessageExec* command) { (void)command; return false; }

  bool read(uint64_t size);
  // The WebSocket is a pass-through relay's.
  bool relaysWebSocket();
  // A relay whose server is slow holds the browser's input (true) and lets
  // it go on (false): false when the held read could not be posted.
  bool holdInput(bool hold);
  // A plain pass-through WebSocket's socket goes to its relay with its first
  // data message: the evaluation's result, or -1 when it stays here.
  int handOverPassthrough(Message_t* message);
  bool writeHTTP(uint64_t handleId, const char* bytes, uint64_t size);
  bool write(int32_t status, HTTP_Connection connection, const cJSON* document);
  bool write(int32_t status, HTTP_Connection connection, const ContextResponseBuffer* response);
  bool write(int32_t status, HTTP_Connection connection, const ContextResponseBuffer* response,
             LP_HTTP::WebSockets_OpCode opcode);
  bool writeWS(int32_t status, HTTP_Connection connection, const char* bytes, uint64_t size,
               LP_HTTP::WebSockets_OpCode opcode);
  bool writeWebSocketPing();
  // Closes the WebSocket with code: the connection ends once the close
  // frame, behind what was written before, is out.
  bool closeWebSocket(uint16_t code);
  // The WebSocket's close frame is queued (the HTTP layer's or closeWebSocket's).
  bool webSocketClosing() const;
  bool disconnect();

  // Status messages, written at once; false when the connection is not open.
  bool writeStatusMessage(int32_t code, const char* first = nullptr, const char* second = nullptr);
  bool writeStatusMessageJson(int32_t code, const std::string& text);
  bool writeStatusMessageBinary(int32_t code, const std::string& text);
  bool writeStatusMessageBinary(int32_t code, const std::string& text, const std::string& terminal);
  bool writeAcceptedStatusMessage(const std::string& terminal);

  // Sessions. A session found here is held against closing until the end of
  // the current operation, so it stays valid for the caller meanwhile.
  JSON_Session* getSession();
  JSON_Session* getSession(const std::string& name, bool report);
  JSON_Session* getSessionFromUuid(const std::string& uuid, bool report);
  JSON_Session* alocNewSession(uint64_t handleId, bool quiet);
  void freeSession();
  bool isPollingContext();
  uint64_t getSessionId() const { return m_sessionId; }
  const std::string& getSessionName() const { return m_sessionName; }
  const std::string& getSessionUuid() const { return m_sessionUuid; }
  JSON_Context_Manager* jsonContextManager() const { return m_manager; }
  JSON_Session_Manager* jsonSessionManager() const { return m_sessions; }

  // Has the session with that id write to this connection from the worker
  // pool: at once (0 seconds) or after that many seconds.
  void fireWritePollingNotification(uint64_t sessionId, int seconds);
  static void writePollingNotificationCallback(void* notification);

  bool hasParam(const char* name) const;
  void addHeader(const char* name, const char* value);
  std::string getSite() const;
  std::string getClientIP() const { return m_clientIP; }
  std::string getPublicIP() const { return m_publicIP; }
  // The client this request comes from, as the bounds on what one client
  // holds count it (clientAddressOf with the manager's trusted proxies): on
  // plain HTTP read from the request at hand (a proxy may send requests of
  // several clients over one connection), on a WebSocket from its upgrade.
  std::string clientAddress() const;
  const char* getErrorMessage() const { return m_errorText; }
  size_t getErrorMessageSize() const { return m_errorTextSize; }
  LP_HTTP* http() const { return m_http; }

  // 0 without an HTTP layer, 1 plain HTTP, else the WebSocket data type of
  // the last frame (1 text, 2 binary, 0 control).
  int websocketType(Message_t* message);
  bool isWebSocketBinary(Message_t* message);
  ContextMessage* parseContextMessage(Message_t* message);

  // BrowserConnection: what the session writes through.
  uint64_t contextId() const override { return id.load(); }
  bool isWebSocket() const override { return m_isWebSocket; }
  bool writeJson(const cJSON* document, int32_t status, HTTP_Connection connection) override;
  bool writeBuffer(const unsigned char* bytes, uint64_t size, int32_t status, HTTP_Connection connection) override;
  bool writePing() override { return writeWebSocketPing(); }
  void fireWriteNotification() override { fireWriteNotification(m_sessionId); }
  void fireWriteNotification(uint64_t sessionId) override { fireWritePollingNotification(sessionId, 0); }
  std::string errorText() const override { return std::string(m_errorText, m_errorTextSize); }
  bool writesPending() override;
  uint64_t servedSession() const override { return m_sessionId.load(); }

  // The query parameters as a JSON object (a name given more than once gets
  // an array of its values), printed compactly and Base64-encoded.
  static std::string jsonParameters(const HTTP_Fields_s& fields);
  // Replaces every marker in text by value; returns how many were replaced.
  static size_t replaceParameters(std::string& text, const std::string& value);

 protected:
  LP_HTTP* findHttp();
  // Forgets the ended connection's HTTP layer and addresses.
  void connectionEnded() override;
  // The status texts of the connection's HTTP settings, or null.
  const HTTP_Status_t* statusTable() const;
  // Lets go of the session held for the current operation.
  void releaseHeldSession();

  std::atomic<uint64_t> m_currentHandle{0};
  LP_HTTP* m_http = nullptr;
  std::atomic<bool> m_isWebSocket{false};
  bool m_open = false;
  int m_lastResult = 0;
  std::string m_clientIP = "127.0.0.1";
  std::string m_publicIP;
  // The socket's peer address, and the client that the accepted request came from.
  std::string m_peerAddress;
  std::string m_acceptedClient;
  std::atomic<uint64_t> m_sessionId{0};
  std::string m_sessionName;
  std::string m_sessionUuid;
  bool m_releaseSession = false;
  char m_errorText[1024] = {};
  size_t m_errorTextSize = 0;

 private:
  class WriteNotification;

  // Answers a server page that cannot be read (404 missing, else 500) with the
  // HTML error page of the HTTP layer.
  int answerPageError(Message_t* message, int status);
  // Answers an HTTP request whose body holds no command: 400.
  int answerNoCommand();
  // Attaches the session (held), or detaches when null.
  JSON_Session* attach(JSON_Session* session);
  int dispatch(Message_t* message, ContextMessage* command);
  void setAnswer(int32_t status, HTTP_Connection connection);
  // The protocol stack of the connection in hand, or null.
  Logical_Protocols* currentStack();

  friend class JSON_Context_Manager;
  JSON_Context_Manager* const m_manager;
  JSON_Session_Manager* const m_sessions;
  JSON_Session* m_held = nullptr;
  WriteNotification* m_writeNotification;
  // The guard of a take by JSON_Context_Manager, kept by the taking thread.
  CONTEXT_TO_RUN* m_run = nullptr;
  // With the take of a thread that is no engine thread: its writes go out
  // at once and are completed before the context is let go.
  OwnWrites* m_ownWrites = nullptr;
};

}  // namespace Tessaro
