#include "lib/gateway.h"

#include "core/json_context.h"
#include "core/json_context_manager.h"
#include "lib/orvelle_session_manager.h"
#include "tsk/context.h"
#include "tsk/lp_http.h"
#include "tsk/session.h"

namespace {

using namespace Tessaro;

// Routes what the HTTP layer hands over: pages are served with the request's
// parameters, files are sent by the layer itself; anything that needs the
// browser sessions (dynamic paths, WebSocket) ends the connection for now.
class PageContext : public JSON_Context {
 public:
  explicit PageContext(Context_Manager_t* manager) : JSON_Context(manager) {}
  int onRead(Message_t* m) override {
    const int r = JSON_Context::onRead(m);
    if (r != Toskel::CONTEXT_EVALUATE_CONTINUE) return r;
    if (m_http == nullptr || m_http->subProtocolType() != PROTOCOL_HTTP) return Toskel::CONTEXT_EVALUATE_DONE;
    switch (m_http->m_dynReqType) {
      case LP_HTTP::DYN_SERVER_PAGE:
        return onHttpPageRequest(m);
      case LP_HTTP::DYN_FILE:
        return read(kReadSize) ? Toskel::CONTEXT_EVALUATE_CONTINUE : Toskel::CONTEXT_EVALUATE_ERROR;
      default:
        return Toskel::CONTEXT_EVALUATE_DONE;
    }
  }
};

class PageContextManager : public JSON_Context_Manager {
 public:
  using JSON_Context_Manager::JSON_Context_Manager;
  ~PageContextManager() override { stop(); }
  Context_t* allocNewContext(char) override { return new PageContext(this); }
};

}  // namespace

Session_Manager_t* makeSessionManager(const std::string& appServerAddress, int appServerPort,
                                      int expeditiousSessions, uint64_t sessionTimeout, uint64_t pollingTimeout,
                                      int webSocketPing, uint64_t garbageTimeout, HTTP_Status_t* status) {
  return new Orvelle_SessionManager(appServerAddress, appServerPort, expeditiousSessions, sessionTimeout,
                                    pollingTimeout, webSocketPing, garbageTimeout, status);
}

Context_Manager_t* makeContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                                      Session_Manager_t* sessionManager, HTTP_Parms*, Logical_Protocols_Parms*,
                                      const std::string&, const std::string&, bool messageAck) {
  return new PageContextManager(messagePool, handlePool, sessionManager, messageAck);
}
