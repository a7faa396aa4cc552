// The gateway's context manager: makes the context of every browser
// connection and owns the sites that browser programs register under paths of
// their own (".../start") and that go again a minute after ".../stop".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_context_manager.h"
#include "lib/gateway_settings.h"

namespace Tessaro {
class HTTP_Parms;
class HTTP_Site;
class HTTP_Sites;
class Logical_Protocols_Parms;
}  // namespace Tessaro

// Sites registered at run time in the server's site table, and their delayed
// removal. Removals wait on one thread of the registry's own, which stop()
// ends (pending removals are then dropped). A site taken out of the table may
// still be held by a connection's HTTP layer, so it is kept until no
// connection can be left (see releaseRetired); a name registered again takes
// its kept site back instead of a new one.
class Orvelle_SiteRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kRemoveDelay{60};
  // Sites one client address may hold registered at once.
  static constexpr size_t kMaxSitesPerClient = 32;
  // Sites registered at once, whoever asked.
  static constexpr size_t kMaxSites = 4096;

  // The dynamic paths of a registered site, in their order.
  static const char* const kDynamicPaths[11];

  explicit Orvelle_SiteRegistry(Tessaro::HTTP_Sites* table, Now now = &Clock::now);
  ~Orvelle_SiteRegistry();
  Orvelle_SiteRegistry(const Orvelle_SiteRegistry&) = delete;
  Orvelle_SiteRegistry& operator=(const Orvelle_SiteRegistry&) = delete;

  // Registers "/" + name with the root path and default page, any origin
  // allowed for GET and POST, and the dynamic paths. A URL the table holds
  // keeps its site. False when the client, or all clients together, hold
  // their most sites already, or when the site would take paths that are
  // served already (servedPathsOf; what it would take is then put in taken,
  // when given).
  bool add(const std::string& name, const std::string& rootPath, const std::string& defaultPage,
           const std::string& client, std::string* taken = nullptr);
  bool exists(const std::string& name);
  // What a new site of that name would take from the paths served now, or
  // empty: a site below it, a fixed dynamic path of the site it would sit
  // in (start, request, response, stop, ping, the WebSocket and pass-through
  // paths), or a file or folder of that site's root. Empty for a name whose
  // site exists.
  std::string servedPathsOf(const std::string& name);
  // Takes the site out of the table kRemoveDelay from now; one removal per
  // name waits at a time. Nothing after stop().
  void remove(const std::string& name);

  // Carries out the removals that are due; returns how many sites left the table.
  size_t removeDue();
  // Ends the removal thread and drops the removals still waiting.
  void stop();
  // Makes the removal thread read the clock again (an injected clock moved).
  void wake();

  size_t pendingRemovals();
  size_t sitesOf(const std::string& client);
  size_t sites();

  // Gives up the sites taken out of the table: the caller frees them once no
  // connection can hold one. Those left are freed with the registry.
  std::vector<Tessaro::HTTP_Site*> releaseRetired();

 private:
  struct Pending {
    std::string name;
    Clock::time_point due;
  };

  void run();
  // Under the registry lock: the removals due now, taken off the list.
  std::vector<std::string> takeDue(Clock::time_point now);
  bool removeNow(const std::string& name);

  Tessaro::HTTP_Sites* const table_;
  const Now now_;

  std::mutex removing_;  // above the table's lock
  std::mutex lock_;      // leaf below the table's lock: never held while taking it
  std::condition_variable wake_;
  std::vector<Pending> pending_;
  std::map<std::string, std::string> owners_;  // normalised URL -> client
  std::map<std::string, size_t> perClient_;
  size_t registered_ = 0;
  std::map<std::string, Tessaro::HTTP_Site*> retired_;  // normalised URL -> site out of the table
  std::thread thread_;
  bool stopped_ = false;
};

// Frees sites after everything else of the manager has gone: as a base
// declared before the framework's, it is destroyed after the framework has
// stopped its engine threads and deleted the contexts.
struct Orvelle_RetiredSites {
  ~Orvelle_RetiredSites();
  std::vector<Tessaro::HTTP_Site*> sites;
};

class Orvelle_Context_Manager : private Orvelle_RetiredSites, public Tessaro::JSON_Context_Manager {
 public:
  Orvelle_Context_Manager(Tessaro::Message_Pool_t* messagePool, Tessaro::Handle_Pool_t* handlePool,
                          Tessaro::Session_Manager_t* sessionManager, Tessaro::HTTP_Parms* httpParms,
                          Tessaro::Logical_Protocols_Parms* protocolParms, const std::string& webRoot,
                          const std::string& defaultPage, bool messageAck, const GatewaySettings& settings,
                          Orvelle_SiteRegistry::Now now = &Orvelle_SiteRegistry::Clock::now);
  ~Orvelle_Context_Manager() override;

  Tessaro::Context_t* allocNewContext(char type) override;
  void stop() override;

  // Sites of browser programs; the one-name form takes the web root and the
  // default page. client: the address the request came from; taken, when
  // given, learns what a refused name would have taken (empty for other refusals).
  bool AddSite(const std::string& name, const std::string& client = std::string(), std::string* taken = nullptr);
  bool AddSite(const std::string& name, const std::string& rootPath, const std::string& defaultPage,
               const std::string& client = std::string());
  bool ExistsSite(const std::string& name);
  void RemoveSite(const std::string& name);

  Tessaro::HTTP_Parms* httpParms() const { return httpParms_; }
  Orvelle_SiteRegistry& sites() { return sites_; }
  // For the connections made from now on; set before the server starts.
  void setAppServerPort(int32_t port) { settings_.appServerPort = port; }

 private:
  Tessaro::Logical_Protocols_Parms* const protocolParms_;
  Tessaro::HTTP_Parms* const httpParms_;
  const std::string webRoot_;
  const std::string defaultPage_;
  GatewaySettings settings_;
  Orvelle_SiteRegistry sites_;
};
