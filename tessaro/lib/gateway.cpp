/*
 * Creates the gateway's concrete session and context managers and returns them as base-class
 * pointers, so callers need only the forward declarations in the header. The objects come from
 * plain new and no pointer to them is kept here, so their release is left to the caller. A later
 * port change finds the concrete types again by casting.
 */
#include "lib/gateway.h"

#include "lib/orvelle_context_manager.h"
#include "lib/orvelle_session_manager.h"

using namespace Tessaro;

Session_Manager_t* makeSessionManager(const GatewaySettings& settings, int expeditiousSessions,
                                      uint64_t sessionTimeout, uint64_t pollingTimeout, uint64_t garbageTimeout,
                                      HTTP_Status_t* status) {
  return new Orvelle_SessionManager(settings, expeditiousSessions, sessionTimeout, pollingTimeout, garbageTimeout,
                                    status);
}

Context_Manager_t* makeContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                                      Session_Manager_t* sessionManager, HTTP_Parms* httpParms,
                                      Logical_Protocols_Parms* framingProtocols, const std::string& rootDir,
                                      const std::string& defaultPage, bool messageAck,
                                      const GatewaySettings& settings) {
  return new Orvelle_Context_Manager(messagePool, handlePool, sessionManager, httpParms, framingProtocols, rootDir,
                                     defaultPage, messageAck, settings);
}

// The two casts are independent: a null pointer or a manager of another type is skipped silently,
// and the other one still receives the port.
void setAppServerPort(Session_Manager_t* sessionManager, Context_Manager_t* contextManager, int32_t port) {
  if (auto* s = dynamic_cast<Orvelle_SessionManager*>(sessionManager)) s->setAppServerPort(port);
  if (auto* c = dynamic_cast<Orvelle_Context_Manager*>(contextManager)) c->setAppServerPort(port);
}
