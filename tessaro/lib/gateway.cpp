#include "lib/gateway.h"

#include "lib/orvelle_context_manager.h"
#include "lib/orvelle_session_manager.h"

using namespace Tessaro;

Session_Manager_t* makeSessionManager(const std::string& appServerAddress, int appServerPort,
                                      int expeditiousSessions, uint64_t sessionTimeout, uint64_t pollingTimeout,
                                      int webSocketPing, uint64_t garbageTimeout, HTTP_Status_t* status) {
  return new Orvelle_SessionManager(appServerAddress, appServerPort, expeditiousSessions, sessionTimeout,
                                    pollingTimeout, webSocketPing, garbageTimeout, status);
}

Context_Manager_t* makeContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                                      Session_Manager_t* sessionManager, HTTP_Parms* httpParms,
                                      Logical_Protocols_Parms* framingProtocols, const std::string& rootDir,
                                      const std::string& defaultPage, bool messageAck) {
  return new Orvelle_Context_Manager(messagePool, handlePool, sessionManager, httpParms, framingProtocols, rootDir,
                                     defaultPage, messageAck);
}
