#include "lib/orvelle_session_manager.h"

#include "lib/hooks/resource_manager.h"
#include "lib/orvelle_session.h"
#include "lib/terminal.h"

#include <algorithm>
#include <vector>

Orvelle_SessionManager::Orvelle_SessionManager(const GatewaySettings& settings, int expeditiousSessions,
                                               uint64_t sessionTimeout, uint64_t pollingTimeout,
                                               uint64_t garbageTimeout, Tessaro::HTTP_Status_t* statusTable)
    : HeldSettings(settings),
      ORHS_Session_Manager_JSON(gatewaySettings.appServerAddress.c_str(), gatewaySettings.appServerPort,
                                pollingTimeout,
                                gatewaySettings.webSocketPing > 0 ? static_cast<uint64_t>(gatewaySettings.webSocketPing)
                                                                  : 0),
      expeditiousSessions_(expeditiousSessions),
      statusTable_(statusTable) {
  if (expeditiousSessions_ > 0) {
    setExpeditiousSessionParameters(Orvelle_Session::kSessionType, static_cast<unsigned long>(expeditiousSessions_));
  }
  setSessionTimeoutInSec(sessionTimeout);
  setGarbageTimeoutInSec(garbageTimeout);
  SessionBounds bounds;
  bounds.perClient = static_cast<size_t>(std::max(0, gatewaySettings.maxSessionsPerClient));
  bounds.total = static_cast<size_t>(std::max(0, gatewaySettings.maxSessions));
  bounds.waitingPerClient = static_cast<uint64_t>(std::max(0, gatewaySettings.maxQueuedBytesPerClient));
  setSessionBounds(bounds);
}

Orvelle_SessionManager::~Orvelle_SessionManager() { stop(); }

void Orvelle_SessionManager::swept() { ResourceManager::sweepCache(settings().rootDir); }

void Orvelle_SessionManager::stop() {
  // Each program is given a second to send its last answers as it ends:
  // the seconds run together, on the ends timer. Held, no session is closed
  // meanwhile.
  std::vector<Orvelle_Session*> held;
  {
    std::lock_guard<std::recursive_mutex> l(lock_);
    for (auto& entry : sessions_)
      if (auto* s = dynamic_cast<Orvelle_Session*>(entry.second)) {
        s->holdForCheck();
        held.push_back(s);
      }
  }
  // All the seconds start first, then each session waits out what is left.
  for (Orvelle_Session* s : held) s->releaseAllWaits();
  runSideBySide(held.size(), [&](size_t i) { held[i]->disconnectAll(); });
  for (Orvelle_Session* s : held) releaseHoldAndClose(s);
  ORHS_Session_Manager_JSON::stop();
  // Nothing of a program may outlive the module.
  Tessaro_Terminal::waitForEnds();
}

Orvelle_Session* Orvelle_SessionManager::makeSession(uint64_t contextId, Tessaro::Context_Manager_t* manager,
                                                     void* tlsSession) {
  return new Orvelle_Session(manager, this, contextId, Orvelle_Session::kSessionType, getSessionTimeoutInSec(),
                             appServerAddress(), appServerPort(), statusTable_, tlsSession, nullptr, gatewaySettings);
}

Tessaro::JSON_Session* Orvelle_SessionManager::newSession(uint64_t contextId, Tessaro::Context_Manager_t* manager,
                                                          void* tlsSession) {
  if (expeditiousSessions_ > 0) {
    Tessaro::Session_t* ready =
        getExpeditiousSection(manager, contextId, Orvelle_Session::kSessionType, getSessionTimeoutInSec());
    if (auto* s = dynamic_cast<Orvelle_Session*>(ready)) {
      // A prepared session still carries its last life: a new id, an empty
      // queue, no terminals and the new connection's certificate.
      s->reuse(contextId, tlsSession);
      AddSession(s);
      return s;
    }
  }
  Orvelle_Session* s = makeSession(contextId, manager, tlsSession);
  AddSession(s);
  return s;
}
