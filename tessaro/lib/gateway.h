// The browser session layer's two managers, made by the application: the
// gateway's session manager (gateway sessions with their terminals) and its
// context manager (browser connections, pages, files and program sites).
#pragma once

#include <cstdint>
#include <string>

#include "lib/gateway_settings.h"

namespace Tessaro {
class Context_Manager_t;
class Handle_Pool_t;
class HTTP_Parms;
class HTTP_Status_t;
class Logical_Protocols_Parms;
class Message_Pool_t;
class Session_Manager_t;
}  // namespace Tessaro

Tessaro::Session_Manager_t* makeSessionManager(const GatewaySettings& settings, int expeditiousSessions,
                                               uint64_t sessionTimeout, uint64_t pollingTimeout,
                                               uint64_t garbageTimeout, Tessaro::HTTP_Status_t* status);

Tessaro::Context_Manager_t* makeContextManager(Tessaro::Message_Pool_t* messagePool,
                                               Tessaro::Handle_Pool_t* handlePool,
                                               Tessaro::Session_Manager_t* sessionManager,
                                               Tessaro::HTTP_Parms* httpParms,
                                               Tessaro::Logical_Protocols_Parms* framingProtocols,
                                               const std::string& rootDir, const std::string& defaultPage,
                                               bool messageAck, const GatewaySettings& settings);

// A new application-server port for the sessions and pages that the two
// managers make from now on.
void setAppServerPort(Tessaro::Session_Manager_t* sessionManager, Tessaro::Context_Manager_t* contextManager,
                      int32_t port);
