/*
 * Adds web sites to the server's shared site table at run time and takes them out again after a
 * delay. An add first checks that the new URL would not hide paths served already, then applies
 * the bounds per client and in all before it enters the site. A removal is queued with a due time,
 * and a thread started by the first request carries it out; removed sites are kept aside for a
 * later add of the same URL. The table has its own lock, taken before lock_ wherever both are
 * held, while lock_ covers the queue, the owners, the counts and the retired sites.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "lib/orvelle_context_manager.h"
#include "lib_base/services.h"
#include "tsk/http_sites.h"
#include "utils/client_log.h"

using Tessaro::HTTP_Site;

// The bound must match the list: with fewer entries the rest would be null pointers, which add
// hands to addDynReq.
const char* const Orvelle_SiteRegistry::kDynamicPaths[11] = {
    "/ws",       "/passthrough", "/ping",       "/start",       "/request",  "/response",
    "/stop",     "/*/start",     "/*/request",  "/*/response",  "/*/stop",
};

namespace {

// The table's key of a site name: the URL as the site itself normalises it.
std::string keyOf(const std::string& name) { return HTTP_Site::verifyPath("/" + name); }

// Empty segments are dropped, so "/a//b/" gives "a" and "b", and "/" gives none.
std::vector<std::string> urlSegmentsOf(const std::string& url) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < url.size()) {
    size_t end = url.find('/', start);
    if (end == std::string::npos) end = url.size();
    if (end > start) out.push_back(url.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether the folder holds an entry of that name, compared without regard to
// case (request paths are routed in lower case).
bool folderHolds(const std::string& folder, const std::string& lowerName) {
  // With the error code, a missing or unreadable folder ends the loop and counts as holding
  // nothing, instead of throwing.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (entry == lowerName) return true;
  }
  return false;
}

}  // namespace

// Returns what the name would take, or an empty text when it is free. Sites below the URL are
// looked for first, then the fixed dynamic paths of the nearest site above it, then that site's
// root folder.
std::string Orvelle_SiteRegistry::servedPathsOf(const std::string& name) {
  const std::string key = keyOf(name);
  const std::vector<std::string> segments = urlSegmentsOf(key);
  const std::string below = key == "/" ? key : key + "/";
  HTTP_Site* enclosing = nullptr;
  std::string root;
  size_t depth = 0;  // segments of the enclosing site's URL
  {
    std::shared_lock<std::shared_mutex> table(table_->lock);
    // The longest URL above the key wins: for "/a/b/c", a site "/a/b" is chosen over "/a" and "/".
    size_t longest = 0;
    for (const auto& [url, site] : *table_) {
      if (site == nullptr) continue;
      // The site itself is no shadow of anything: a start on it goes on as one.
      if (url == key) return std::string();
      if (url.compare(0, below.size(), below) == 0) return "the site '" + url + "'";
      // The added slash keeps the match to whole segments, so "/ab" is not taken to lie below
      // "/a".
      const bool above = url == "/" || key.compare(0, url.size() + 1, url + "/") == 0;
      if (above && url.size() >= longest) {
        longest = url.size();
        enclosing = site;
      }
    }
    if (enclosing == nullptr) return std::string();
    // The enclosing site's fixed dynamic paths: a wildcard segment is what a
    // program's own site is there to take.
    std::shared_lock<std::shared_mutex> paths(enclosing->dynReqs.lock);
    for (const Tessaro::HTTP_DYN_REQ* dynamic : enclosing->dynReqs) {
      const std::vector<std::string> fixed = urlSegmentsOf(dynamic->path);
      if (fixed.size() < segments.size()) continue;
      if (std::equal(segments.begin(), segments.end(), fixed.begin()))
        return "the dynamic path '" + dynamic->path + "'";
    }
    // Copied out so that the folder can be read from disk after both locks are released.
    root = enclosing->rootPath;
    depth = urlSegmentsOf(enclosing->url).size();
  }
  // The first segment below the enclosing site: a file or folder of its root.
  if (depth < segments.size() && !root.empty() && folderHolds(root, segments[depth]))
    return "the file or folder '" + segments[depth] + "' of '" + root + "'";
  return std::string();
}

Orvelle_SiteRegistry::Orvelle_SiteRegistry(Tessaro::HTTP_Sites* table, Now now) : table_(table), now_(std::move(now)) {}

// The thread has to be joined before the retired sites are deleted, since its removals write to
// retired_.
Orvelle_SiteRegistry::~Orvelle_SiteRegistry() {
  stop();
  for (auto& e : retired_) delete e.second;
}

// Ownership passes to the caller; clearing the map keeps the destructor from deleting the same
// sites.
std::vector<HTTP_Site*> Orvelle_SiteRegistry::releaseRetired() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<HTTP_Site*> out;
  for (auto& e : retired_) out.push_back(e.second);
  retired_.clear();
  return out;
}

bool Orvelle_SiteRegistry::add(const std::string& name, const std::string& rootPath, const std::string& defaultPage,
                               const std::string& client, std::string* takenPaths) {
  const std::string key = keyOf(name);
  const std::string taken = servedPathsOf(name);
  if (!taken.empty()) {
    utils::client_log::print("site would take served paths",
                             "[WARN] Site '%s' not registered: it would take paths served already, %s\n",
                             utils::client_log::quote(key).c_str(), utils::client_log::quote(taken).c_str());
    if (takenPaths != nullptr) *takenPaths = taken;
    return false;
  }
  HTTP_Site* site = nullptr;
  bool fresh = false;
  {
    std::unique_lock<std::shared_mutex> table(table_->lock);
    auto held = table_->find(key);
    // Checked again under the exclusive lock, as the table may have changed since servedPathsOf
    // let go of it. A site already there counts as success and leaves owners and counts alone.
    if (held != table_->end() && held->second != nullptr) return true;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto mine = perClient_.find(client);
      const size_t ofClient = mine != perClient_.end() ? mine->second : 0;
      // An empty client is held only to the total bound, not to the one per client.
      if ((!client.empty() && ofClient >= kMaxSitesPerClient) || registered_ >= kMaxSites) {
        utils::client_log::print("site not registered",
                                 "[WARN] Site '%s' not registered: %zu sites of %s and %zu in all are registered "
                                 "already\n",
                                 utils::client_log::quote(key).c_str(), ofClient,
                                 utils::client_log::quote(client).c_str(), registered_);
        return false;
      }
      auto kept = retired_.find(key);
      if (kept != retired_.end()) {
        site = kept->second;
        retired_.erase(kept);
      }
      owners_[key] = client;
      ++perClient_[client];
      ++registered_;
    }
    if (site == nullptr) {
      site = new HTTP_Site("/" + name, rootPath, defaultPage, nullptr);
      fresh = true;
    }
    // One more than the slashes in the URL: "/a/b" gives 3. The table's value is only raised here,
    // and removeNow leaves it as it is.
    uint64_t levels = 1;
    for (char c : site->url)
      if (c == '/') ++levels;
    if (table_->levels < levels) table_->levels = levels;
    (*table_)[key] = site;
  }
  // A site taken back keeps the paths it was given the first time.
  if (fresh) {
    site->addCORS("*", "GET, POST");
    for (const char* path : kDynamicPaths) site->addDynReq(path, nullptr);
  }
  return true;
}

bool Orvelle_SiteRegistry::exists(const std::string& name) {
  std::unique_lock<std::shared_mutex> table(table_->lock);
  auto it = table_->find(keyOf(name));
  return it != table_->end() && it->second != nullptr;
}

void Orvelle_SiteRegistry::remove(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  if (stopped_) return;
  const std::string key = keyOf(name);
  // A repeated request keeps the first due time, so asking again does not put the removal off.
  for (const Pending& p : pending_)
    if (keyOf(p.name) == key) return;
  pending_.push_back(Pending{name, now_() + kRemoveDelay});
  if (!thread_.joinable()) thread_ = std::thread(&Orvelle_SiteRegistry::run, this);
  wake_.notify_all();
}

// The caller holds lock_. Entries due later stay in front and the rest are cut off in the order
// they were asked for: with due times 5, 3 and 9 at time 5, 9 stays and 5 and 3 are returned.
std::vector<std::string> Orvelle_SiteRegistry::takeDue(Clock::time_point now) {
  std::vector<std::string> due;
  auto it = std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.due > now; });
  for (auto d = it; d != pending_.end(); ++d) due.push_back(d->name);
  pending_.erase(it, pending_.end());
  return due;
}

size_t Orvelle_SiteRegistry::removeDue() {
  // One caller at a time: when it returns, every removal that was due is done,
  // whether the removal thread or the caller carried it out.
  std::lock_guard<std::mutex> one(removing_);
  std::vector<std::string> due;
  {
    // lock_ is held only to take the names: removeNow locks the table first and then lock_ itself,
    // so keeping it here would deadlock.
    std::lock_guard<std::mutex> g(lock_);
    due = takeDue(now_());
  }
  size_t removed = 0;
  for (const std::string& name : due)
    if (removeNow(name)) ++removed;
  return removed;
}

bool Orvelle_SiteRegistry::removeNow(const std::string& name) {
  const std::string key = keyOf(name);
  std::unique_lock<std::shared_mutex> table(table_->lock);
  std::lock_guard<std::mutex> g(lock_);
  // Only sites registered here leave: the configured ones stay whatever a
  // browser asks.
  auto owner = owners_.find(key);
  if (owner == owners_.end()) return false;
  auto it = table_->find(key);
  if (it == table_->end() || it->second == nullptr) return false;
  // The object outlives its table entry, so a pointer to it obtained earlier stays valid, and add
  // can put it back.
  retired_[key] = it->second;
  table_->erase(it);
  auto count = perClient_.find(owner->second);
  // A client's entry goes with its last site, which keeps the map from growing with clients that
  // have left.
  if (count != perClient_.end() && --count->second == 0) perClient_.erase(count);
  owners_.erase(owner);
  --registered_;
  return true;
}

// Sleeps until the earliest due time and works everything out anew after each wake-up, so early or
// spurious wake-ups do no harm.
void Orvelle_SiteRegistry::run() {
  std::unique_lock<std::mutex> g(lock_);
  while (!stopped_) {
    if (pending_.empty()) {
      wake_.wait(g);
      continue;
    }
    Clock::time_point next = pending_.front().due;
    for (const Pending& p : pending_) next = std::min(next, p.due);
    const Clock::time_point now = now_();
    if (next > now) {
      wake_.wait_for(g, next - now);
      continue;
    }
    // removeDue takes lock_ itself, and the mutex is not recursive.
    g.unlock();
    removeDue();
    g.lock();
  }
}

// Removals still queued are dropped, so their sites stay in the table, and later calls of remove
// are ignored. The join comes after lock_ is released because run needs it to see the flag and
// leave.
void Orvelle_SiteRegistry::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = true;
    pending_.clear();
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// Makes the thread read now_ again, which matters when that clock moves ahead of the time being
// slept.
void Orvelle_SiteRegistry::wake() {
  std::lock_guard<std::mutex> g(lock_);
  wake_.notify_all();
}

// Names already taken by removeDue no longer count, even while their removal is still under way.
size_t Orvelle_SiteRegistry::pendingRemovals() {
  std::lock_guard<std::mutex> g(lock_);
  return pending_.size();
}

// Counts the sites entered through add, not those the table held from elsewhere.
size_t Orvelle_SiteRegistry::sites() {
  std::lock_guard<std::mutex> g(lock_);
  return registered_;
}

size_t Orvelle_SiteRegistry::sitesOf(const std::string& client) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = perClient_.find(client);
  return it != perClient_.end() ? it->second : 0;
}
