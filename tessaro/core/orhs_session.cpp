/*
 * Adds the application server's address and port to a JSON session and puts one condition in front
 * of the framework's close.
 */
#include "core/orhs_session.h"

namespace Tessaro {

ORHS_Session_JSON::ORHS_Session_JSON(Context_Manager_t* contextManager, JSON_Session_Manager* sessionManager,
                                     uint64_t contextId, const char* kind, uint64_t value,
                                     const char* appServerAddress, int32_t appServerPort,
                                     HTTP_Status_t* statusTable, BrowserConnections* connections)
    : JSON_Session(contextManager, sessionManager, contextId, kind, value, statusTable, connections),
      appServerAddress_(appServerAddress),
      appServerPort_(appServerPort) {}

bool ORHS_Session_JSON::close(bool force) {
  // The hold wins over force: false is returned before Session_t::close has run at all.
  if (heldByCheck()) return false;
  return Session_t::close(force);
}

}  // namespace Tessaro
