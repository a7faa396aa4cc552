#include "lib/gateway.h"

#include "tsk/context.h"
#include "tsk/lp_http.h"
#include "tsk/session.h"

namespace {

using namespace Tessaro;

// Lets the HTTP layer answer static files; ends the connection on anything
// that needs the browser session layer (pages, dynamic paths, WebSocket).
class AcceptOnlyContext : public Context_t {
 public:
  explicit AcceptOnlyContext(Context_Manager_t* manager) : Context_t(manager) {}
  char type() override { return 0; }
  int execMessage(Message_t* m) override {
    const uint64_t h = primaryHandle.load();
    if (m->IoResult != 0) return Toskel::CONTEXT_EVALUATE_DONE;
    switch (m->type) {
      case MSG_TYPE_ACCEPT:
        return HandleRead(h, 20480) == 0 ? Toskel::CONTEXT_EVALUATE_CONTINUE : Toskel::CONTEXT_EVALUATE_ERROR;
      case MSG_TYPE_READ: {
        if (m->transferred == 0 && m->id.load() != 0) return Toskel::CONTEXT_EVALUATE_DONE;  // peer closed
        auto* http = dynamic_cast<LP_HTTP*>(findProtocol(h, PROTOCOL_HTTP, PROTOCOL_NONE));
        if (http == nullptr || http->subProtocolType() != PROTOCOL_HTTP || http->m_dynReqType != LP_HTTP::DYN_FILE) {
          return Toskel::CONTEXT_EVALUATE_DONE;
        }
        // The layer sends the file.
        return HandleRead(h, 20480) == 0 ? Toskel::CONTEXT_EVALUATE_CONTINUE : Toskel::CONTEXT_EVALUATE_ERROR;
      }
      case MSG_TYPE_WRITE:
        return Toskel::CONTEXT_EVALUATE_CONTINUE;
      default:
        return Toskel::CONTEXT_EVALUATE_ERROR;
    }
  }
};

class AcceptOnlyManager : public Context_Manager_t {
 public:
  AcceptOnlyManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool)
      : Context_Manager_t(messagePool, handlePool) {}
  ~AcceptOnlyManager() override { stop(); }
  Context_t* allocNewContext(char) override { return new AcceptOnlyContext(this); }
};

}  // namespace

Session_Manager_t* makeSessionManager(const std::string&, int, int, uint64_t sessionTimeout, uint64_t,
                                      int, uint64_t garbageTimeout, HTTP_Status_t*) {
  auto* manager = new Session_Manager_t();
  manager->setSessionTimeoutInSec(sessionTimeout);
  manager->setGarbageTimeoutInSec(garbageTimeout);
  return manager;
}

Context_Manager_t* makeContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                                      Session_Manager_t*, HTTP_Parms*, Logical_Protocols_Parms*,
                                      const std::string&, const std::string&, bool) {
  return new AcceptOnlyManager(messagePool, handlePool);
}
