// The manager of browser connection contexts: makes a context for each
// accepted connection and holds what every context of the server shares
// (the session manager, the acknowledgement setting). The sessions reach
// their connections through it.
#pragma once

#include <atomic>
#include <string>

#include "core/browser_connection.h"
#include "core/client_address.h"
#include "tsk/context.h"

namespace Tessaro {

class HTTP_Status_t;
class OwnWrites;
class JSON_Session_Manager;
class Session_Manager_t;

class JSON_Context_Manager : public Context_Manager_t, public BrowserConnections {
 public:
  // Puts the browser status codes into the table (when given).
  JSON_Context_Manager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool, Session_Manager_t* sessionManager,
                       HTTP_Status_t* statusTable);
  JSON_Context_Manager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool, Session_Manager_t* sessionManager,
                       bool messageAck);
  ~JSON_Context_Manager() override;

  Context_t* allocNewContext(char type) override;
  using Context_Manager_t::info;
  // The framework's report followed by the session manager's.
  void info(std::string& text) override;

  Session_Manager_t* sessionManager() const { return m_sessionManager; }
  Session_Manager_t* Session_Manager() const { return m_sessionManager; }
  // The session manager as the browser layer's, or null when it is not one.
  JSON_Session_Manager* jsonSessionManager() const { return m_jsonSessionManager; }
  // Whether the browser acknowledges responses ("MessageAck"); set once
  // before the listener starts.
  bool acknowledgements() const override { return m_messageAck; }
  bool messageAck() const { return m_messageAck; }
  void setAcknowledgements(bool on) { m_messageAck = on; }
  // The proxies whose X-Forwarded-For names the client ("TrustedProxies");
  // set once before the listener starts.
  const TrustedProxies& trustedProxies() const { return m_trustedProxies; }
  void setTrustedProxies(TrustedProxies proxies) { m_trustedProxies = std::move(proxies); }

  // BrowserConnections over the framework's contexts: find without locking,
  // take with CONTEXT_TO_RUN (application side, try-lock).
  BrowserConnection* find(uint64_t contextId) override;
  BrowserConnection* take(uint64_t contextId, Reason& reason) override;
  void release(BrowserConnection* connection) override;
  // Before run lets the context go: completes the writes sent whole under
  // writes (taken on a thread that is no engine thread), as the engine
  // would once their socket reported writable.
  static void completeWrites(Context_t* context, CONTEXT_TO_RUN& run, OwnWrites& writes);

 private:
  Session_Manager_t* const m_sessionManager;
  JSON_Session_Manager* const m_jsonSessionManager;
  std::atomic<bool> m_messageAck{false};
  TrustedProxies m_trustedProxies;
};

}  // namespace Tessaro
