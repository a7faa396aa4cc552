/*
 * Builds the browser connections' contexts from the gateway settings and passes site registrations
 * on to the registry. The constructor installs the proxy rules in the HTTP layer, the connection
 * limiter and the base class, so they judge a peer by the same list. Shutdown runs in a fixed
 * order: the registry's removal thread ends, then the framework stops, and sites already out of
 * the table are freed last.
 */
#include "lib/orvelle_context_manager.h"

#include <algorithm>
#include <memory>

#include "core/client_address.h"
#include "lib/orvelle_context.h"
#include "lib_base/services.h"
#include "tsk/http_sites.h"

// httpParms must not be null and must outlive the manager, because the registry keeps a pointer to
// its site table. A negative maxConnectionsPerClient is raised to 0 before the cast, as -1 would
// turn into the largest size_t.
Orvelle_Context_Manager::Orvelle_Context_Manager(Tessaro::Message_Pool_t* messagePool,
                                                 Tessaro::Handle_Pool_t* handlePool,
                                                 Tessaro::Session_Manager_t* sessionManager,
                                                 Tessaro::HTTP_Parms* httpParms,
                                                 Tessaro::Logical_Protocols_Parms* protocolParms,
                                                 const std::string& webRoot, const std::string& defaultPage,
                                                 bool messageAck, const GatewaySettings& settings,
                                                 Orvelle_SiteRegistry::Now now)
    : JSON_Context_Manager(messagePool, handlePool, sessionManager, httpParms->status),
      protocolParms_(protocolParms),
      httpParms_(httpParms),
      webRoot_(webRoot),
      defaultPage_(defaultPage),
      settings_(settings),
      sites_(&httpParms->sites, std::move(now)) {
  setAcknowledgements(messageAck);
  Tessaro::TrustedProxies proxies(settings.trustedProxies);
  for (const std::string& word : proxies.rejected())
    msprintf("[WARN] TrustedProxies: '%s' is no IP address and is left out\n", word.c_str());
  // The HTTP layer reads the proxies too: the scheme they report, and the
  // client a refused page's request comes from.
  auto shared = std::make_shared<const Tessaro::TrustedProxies>(proxies);
  // The callbacks outlive this constructor, so each holds a share of the copied list rather than a
  // reference to the local one.
  httpParms->trustedProxy = [shared](const std::string& peer) { return shared->contains(peer); };
  httpParms->clientOf = [shared](const std::string& peer, const Tessaro::HTTP_Field_s* forwarded) {
    return Tessaro::clientAddressOf(peer, forwarded, *shared);
  };
  // A proxy's connections carry many clients: only the others are bounded.
  clientConnections().configure(
      static_cast<size_t>(std::max(0, settings.maxConnectionsPerClient)),
      [shared](const std::string& peer) { return shared->contains(peer); },
      [](const std::string& line) { msprintf("%s", line.c_str()); });
  // Moved last: the warnings and the shared copy above still read the list.
  setTrustedProxies(std::move(proxies));
}

Orvelle_RetiredSites::~Orvelle_RetiredSites() {
  for (Tessaro::HTTP_Site* site : sites) delete site;
}

Orvelle_Context_Manager::~Orvelle_Context_Manager() {
  // Repeating the stop here covers an owner that never called it; no removal can then retire a
  // site after the list is taken.
  stop();
  // Connections may still hold them until the framework's own destructor
  // has ended its engine threads.
  Orvelle_RetiredSites::sites = sites_.releaseRetired();
}

// Settings are read when the context is made, so a port set later does not reach contexts that
// already exist.
Tessaro::Context_t* Orvelle_Context_Manager::allocNewContext(char) {
  auto* context = new Orvelle_Context(this);
  context->setAppServerAddress(settings_.appServerAddress.c_str());
  context->setAppServerPort(settings_.appServerPort);
  context->setObfuscated(settings_.obfuscateProtocol);
  return context;
}

void Orvelle_Context_Manager::stop() {
  // Waiting removals end with the server; the sites stay in the table.
  sites_.stop();
  JSON_Context_Manager::stop();
}

// onReadAjaxRest answers 400 only when this returns false and taken is filled; after other
// refusals the request goes on to the base.
bool Orvelle_Context_Manager::AddSite(const std::string& name, const std::string& client, std::string* taken) {
  return sites_.add(name, webRoot_, defaultPage_, client, taken);
}

// With three strings the second is the root path, not the client, and a refusal gives no reason.
bool Orvelle_Context_Manager::AddSite(const std::string& name, const std::string& rootPath,
                                      const std::string& defaultPage, const std::string& client) {
  return sites_.add(name, rootPath, defaultPage, client);
}

bool Orvelle_Context_Manager::ExistsSite(const std::string& name) { return sites_.exists(name); }

// Returns at once; the site leaves the table 60 seconds later (kRemoveDelay).
void Orvelle_Context_Manager::RemoveSite(const std::string& name) { sites_.remove(name); }
