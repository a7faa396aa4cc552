// The gateway's session manager: makes an Orvelle_Session for each new
// browser session, or hands out a prepared one of the "OrvelleHTML" kind
// that an earlier stop left ready for reuse.
#pragma once

#include <cstdint>
#include <string>

#include "core/orhs_session.h"

class Orvelle_Session;

namespace Tessaro {
class Context_Manager_t;
class HTTP_Status_t;
class JSON_Session;
}  // namespace Tessaro

namespace orvelle_detail {
// Holds the application-server address for the manager's lifetime; a base,
// so that it exists before the base that keeps a pointer to its text.
struct AppServerAddress {
  explicit AppServerAddress(std::string a) : appServerAddressText(std::move(a)) {}
  std::string appServerAddressText;
};
}  // namespace orvelle_detail

class Orvelle_SessionManager : private orvelle_detail::AppServerAddress,
                               public Tessaro::ORHS_Session_Manager_JSON {
 public:
  // Times in seconds.
  Orvelle_SessionManager(const std::string& appServerAddress, int32_t appServerPort, int expeditiousSessions,
                         uint64_t sessionTimeout, uint64_t pollingTimeout, int webSocketPing, uint64_t garbageTimeout,
                         Tessaro::HTTP_Status_t* statusTable);
  ~Orvelle_SessionManager() override;

  // A prepared session when there is one, else a new one; either is entered
  // in the manager.
  Tessaro::JSON_Session* newSession(uint64_t contextId, Tessaro::Context_Manager_t* manager,
                                    void* tlsSession) override;

  // Ends every program of every session, side by side, then stops.
  void stop() override;

  int expeditiousSessions() const { return expeditiousSessions_; }
  Tessaro::HTTP_Status_t* statusTable() const { return statusTable_; }

 protected:
  // Makes a new session; tests put a session with terminal doubles here.
  virtual Orvelle_Session* makeSession(uint64_t contextId, Tessaro::Context_Manager_t* manager, void* tlsSession);

 private:
  int expeditiousSessions_;
  Tessaro::HTTP_Status_t* statusTable_;
};
