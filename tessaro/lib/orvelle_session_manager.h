// The gateway's session manager: makes an Orvelle_Session for each new
// browser session, or hands out a prepared one of the "OrvelleHTML" kind
// that an earlier stop left ready for reuse.
#pragma once

#include <cstdint>
#include <string>

#include "core/orhs_session.h"
#include "lib/gateway_settings.h"

class Orvelle_Session;

namespace Tessaro {
class Context_Manager_t;
class HTTP_Status_t;
class JSON_Session;
}  // namespace Tessaro

namespace orvelle_detail {
// Holds the settings for the manager's lifetime; a base, so that they exist
// before the base that keeps a pointer to the address text.
struct HeldSettings {
  explicit HeldSettings(GatewaySettings s) : gatewaySettings(std::move(s)) {}
  GatewaySettings gatewaySettings;
};
}  // namespace orvelle_detail

class Orvelle_SessionManager : private orvelle_detail::HeldSettings,
                               public Tessaro::ORHS_Session_Manager_JSON {
 public:
  // Times in seconds. Each session made gets the settings.
  Orvelle_SessionManager(const GatewaySettings& settings, int expeditiousSessions, uint64_t sessionTimeout,
                         uint64_t pollingTimeout, uint64_t garbageTimeout, Tessaro::HTTP_Status_t* statusTable);
  ~Orvelle_SessionManager() override;

  // A prepared session when there is one, else a new one; either is entered
  // in the manager.
  Tessaro::JSON_Session* newSession(uint64_t contextId, Tessaro::Context_Manager_t* manager,
                                    void* tlsSession) override;

  // Ends every program of every session, side by side, then stops.
  void stop() override;

  int expeditiousSessions() const { return expeditiousSessions_; }
  Tessaro::HTTP_Status_t* statusTable() const { return statusTable_; }
  const GatewaySettings& settings() const { return gatewaySettings; }
  // For the sessions made from now on; set before the server starts.
  void setAppServerPort(int32_t port) { gatewaySettings.appServerPort = port; }

 protected:
  // The image cache's directories that no program of a living session uses
  // go with the sessions.
  void swept() override;
  // Makes a new session; tests put a session with terminal doubles here.
  virtual Orvelle_Session* makeSession(uint64_t contextId, Tessaro::Context_Manager_t* manager, void* tlsSession);

 private:
  int expeditiousSessions_;
  Tessaro::HTTP_Status_t* statusTable_;
};
