#include "lib/hooks/resource_manager.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/hooks/file_wrapper.h"
#include "lib_base/diskman.h"
#include "lib_base/diskroom.h"
#include "lib_base/services.h"
#include "lib_base/stringz.h"
#include "lib_base/wholefile.h"
#include "tsk/url_coding.h"
#include "utils/path.h"
#include "utils/string.h"
#include "utils/uuid.h"

namespace {

std::string Lower(std::string s) {
  utils::string::to_lower(s);
  return s;
}

std::string Std(const tString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }

// A path as a list of whole components: "/" separated, empty pieces and "."
// dropped, ".." taking back the one before it. False when ".." climbs above
// the start of the path.
bool Components(const std::string& path, std::vector<std::string>* out) {
  out->clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string piece = path.substr(start, end - start);
    if (piece == "..") {
      if (out->empty()) return false;
      out->pop_back();
    } else if (!piece.empty() && piece != ".") {
      out->push_back(piece);
    }
    start = end + 1;
  }
  return true;
}

bool StartsWith(const std::vector<std::string>& path, const std::vector<std::string>& dir) {
  return path.size() >= dir.size() && std::equal(dir.begin(), dir.end(), path.begin());
}

// The path with "\" made "/", a drive dropped and "." and ".." resolved; its
// components into parts. False when it climbs above its start.
bool Normalise(const std::string& path, bool lower, std::vector<std::string>* parts, bool* absolute) {
  const std::string adjusted = utils::path::adjustFileName(path, lower);
  *absolute = !adjusted.empty() && adjusted[0] == '/';
  return Components(adjusted, parts);
}

std::string Join(const std::vector<std::string>& parts, bool absolute) {
  std::string s = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += '/';
    s += parts[i];
  }
  return s;
}

// Whether what the path names on the disk lies inside dir: the deepest part
// of the path that exists is resolved through every link and must stay below
// dir's own resolved place. A link that leads nowhere is refused, as writing
// through it would make its target. A dir that does not exist holds nothing.
bool OnDiskWithin(const std::string& path, const std::string& dir) {
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return true;
  std::vector<std::string> realDir;
  Components(real, &realDir);
  std::string cur = path;
  while (!cur.empty()) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) == 0) {
      char resolved[PATH_MAX];
      if (::realpath(cur.c_str(), resolved) == nullptr) return false;
      std::vector<std::string> parts;
      Components(resolved, &parts);
      return StartsWith(parts, realDir);
    }
    const size_t slash = cur.find_last_of('/');
    if (slash == std::string::npos) break;
    cur.erase(slash == 0 ? 1 : slash);
    if (cur == "/") break;
  }
  return false;
}

// The user directories in use, by path, with the number of stores (terminals
// of that browser session) that work in each. The last one removes it. Each
// browser session's directory is named by a token of its own, kept here while
// the directory lives: its URLs go into downloads, histories and logs, where
// the session id would hand the session over. Never freed: a terminal may go
// after the process's statics.
// Each directory also has what its files take, as far as this process
// knows: the writes add to it, and when it would pass the bound the
// directory is measured again (files replaced or removed give room back).
struct UserDirShares {
  std::mutex lock;
  std::map<std::string, int> count;
  std::map<std::string, std::string> folderOfSession;
  std::map<std::string, uint64_t> used;
};

UserDirShares& Shares() {
  static UserDirShares* shares = new UserDirShares();
  return *shares;
}

// The cache directories in use, below the cache root ("tcp/env"; "" for
// the root itself), with the number of stores that use each. Never freed,
// as the shares.
struct CacheUses {
  std::mutex lock;
  std::map<std::string, int> count;
};

CacheUses& CacheUsers() {
  static CacheUses* uses = new CacheUses();
  return *uses;
}

// Whether rel (below the cache root) lies in a directory in use, or on the
// way to one. Under the lock of the uses.
void CacheUse(const std::map<std::string, int>& inUse, const std::string& rel, bool* used, bool* onTheWay) {
  *used = *onTheWay = false;
  for (const auto& entry : inUse) {
    const std::string& d = entry.first;
    if (d.empty() || rel == d || (rel.size() > d.size() && rel.compare(0, d.size(), d) == 0 && rel[d.size()] == '/')) {
      *used = true;
      return;
    }
    if (d.size() > rel.size() && d.compare(0, rel.size(), rel) == 0 && d[rel.size()] == '/') *onTheWay = true;
  }
}

// Removes what lies below cacheRoot + rel and no store uses. Each entry is
// judged and removed under the lock of the uses: a store that takes a
// directory meanwhile makes it again afterwards, never loses a file to this.
size_t SweepCacheBelow(const std::string& cacheRoot, const std::string& rel) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(cacheRoot + rel, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  size_t removed = 0;
  CacheUses& uses = CacheUsers();
  for (const std::string& name : names) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    bool used = false, onTheWay = false;
    {
      std::lock_guard<std::mutex> g(uses.lock);
      CacheUse(uses.count, r, &used, &onTheWay);
      if (!used && !onTheWay) {
        // Links inside are removed themselves, never followed.
        std::error_code e;
        fs::remove_all(cacheRoot + r, e);
        ++removed;
        continue;
      }
    }
    std::error_code e;
    if (!used && fs::is_directory(fs::symlink_status(cacheRoot + r, e))) removed += SweepCacheBelow(cacheRoot, r);
  }
  return removed;
}

// A path below a URL: each of its pieces percent-encoded, as the server
// decodes a request's path into the name on the disk.
std::string UrlPath(const std::string& path) {
  std::string url;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    url += Tessaro::percentEncode(std::string_view(path).substr(start, end - start), "-._~!$&'()*,;=:@");
    if (end < path.size()) url += '/';
    start = end + 1;
  }
  return url;
}

// Whether a value of the cache path ("communication", "environment") has a
// piece "." or "..", which would name the cache itself, another value's
// directory or one outside the cache rather than a directory of its own. A
// backslash parts pieces too, as it does in the names the server sends.
bool HasDotPiece(const std::string& value) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find_first_of("/\\", start);
    if (end == std::string::npos) end = value.size();
    const std::string_view piece(value.data() + start, end - start);
    if (piece == "." || piece == "..") return true;
    start = end + 1;
  }
  return false;
}

// One value of the cache path: its pieces become directories.
bool SafeDirectoryValue(const std::string& value) {
  return !HasDotPiece(value) && value.find('\0') == std::string::npos;
}

struct Signature {
  const unsigned char* bytes;
  size_t size;
};

}  // namespace

ResourceManager::ResourceManager(TerminalMessageHook* hook_, std::string rootDir, const std::string* theme)
    : hook(hook_), root_dir_(std::move(rootDir)), theme_(theme) {
  if (!root_dir_.empty() && root_dir_.back() != '/') root_dir_ += '/';
  if (!root_dir_.empty()) resource_dir = root_dir_ + "resources/images/";
  resource_url = "resources/images/";
}

ResourceManager::~ResourceManager() {
  {
    std::lock_guard<std::mutex> g(filesLock_);
    files.clear();
  }
  if (userDirShared_) {
    UserDirShares& s = Shares();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.count.find(user_dir);
    if (it != s.count.end() && --it->second <= 0) {
      s.count.erase(it);
      s.used.erase(user_dir);
      s.folderOfSession.erase(sessionId_);
      rmdir(user_dir);
    }
  }
  if (cacheUsed_) {
    CacheUses& uses = CacheUsers();
    std::lock_guard<std::mutex> g(uses.lock);
    auto it = uses.count.find(cacheUse_);
    if (it != uses.count.end() && --it->second <= 0) uses.count.erase(it);
  }
  std::lock_guard<std::mutex> g(namesLock_);
  resource_names.clear();
}

// ---- Set-up ----

bool ResourceManager::acceptedCacheValue(const std::string& value) {
  if (value.size() > kMaxCacheValueLength || HasDotPiece(value)) return false;
  size_t depth = 0;
  bool inPiece = false;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '/') {
      inPiece = false;
    } else if (!inPiece) {
      inPiece = true;
      ++depth;
    }
  }
  return depth <= kMaxCacheValueDepth;
}

std::string ResourceManager::refusedCacheValues(const std::string& communication, const std::string& environment) {
  if (acceptedCacheValue(communication) && acceptedCacheValue(environment)) return std::string();
  return "Invalid communication or environment: at most " + std::to_string(kMaxCacheValueLength) +
         " characters in at most " + std::to_string(kMaxCacheValueDepth) +
         " directories, none of them \".\" or \"..\", no control characters";
}

void ResourceManager::setCacheDirectory(const std::string& site, const std::string& environment,
                                        const std::string& communication) {
  const std::string c = Lower(communication);
  const std::string e = Lower(environment);
  // A value that would lead out of the cache gives the terminal no cache.
  if (!SafeDirectoryValue(c) || !SafeDirectoryValue(e)) {
    cache_url.clear();
    cache_dir.clear();
    return;
  }
  cache_url = site + "/cache/";
  std::string sub = "cache/";
  for (const std::string* v : {&c, &e}) {
    if (v->empty()) continue;
    sub += *v + "/";
    // The URL names the directories as they are named on the disk.
    cache_url += UrlPath(*v) + "/";
  }
  if (root_dir_.empty()) {
    cache_dir.clear();
    return;
  }
  // Made with the first file written into it: a browser's connect alone
  // leaves nothing on the disk.
  cache_dir = root_dir_ + sub;
  cacheTree_ = sub;
  // In use while this store lives: the sweep leaves it.
  std::vector<std::string> parts;
  Components(sub.substr(6), &parts);
  cacheUse_ = Join(parts, false);
  CacheUses& uses = CacheUsers();
  std::lock_guard<std::mutex> g(uses.lock);
  ++uses.count[cacheUse_];
  cacheUsed_ = true;
}

size_t ResourceManager::sweepCache(const std::string& rootDir) {
  if (rootDir.empty()) return 0;
  std::string cacheRoot = rootDir;
  if (cacheRoot.back() != '/') cacheRoot += '/';
  cacheRoot += "cache/";
  return SweepCacheBelow(cacheRoot, std::string());
}

const std::string& ResourceManager::madeCacheDirectory() {
  if (!cacheTree_.empty()) mktree(root_dir_, cacheTree_);
  return cache_dir;
}

void ResourceManager::setUserDirectory(const std::string& site, const std::string& sessionId) {
  // The session id is one directory name of its own.
  if (sessionId.empty() || sessionId == "." || sessionId == ".." || sessionId.find('/') != std::string::npos ||
      sessionId.find('\0') != std::string::npos) {
    user_url.clear();
    user_dir.clear();
    return;
  }
  if (root_dir_.empty()) {
    // Nothing on the disk: the URL still names no session.
    user_url = Lower(site + "/user/" + utils::uuid::random_token() + "/");
    return;
  }
  UserDirShares& s = Shares();
  std::lock_guard<std::mutex> g(s.lock);
  // Its own random name, never derived from the session id, which a
  // download link would otherwise hand over.
  std::string& token = s.folderOfSession[sessionId];
  if (token.empty()) token = utils::uuid::random_token();
  user_url = Lower(site + "/user/" + token + "/");
  user_dir = root_dir_ + "user/";
  mkdir(user_dir);
  user_dir += token + "/";
  mkdir(user_dir);
  ++s.count[user_dir];
  sessionId_ = sessionId;
  userDirShared_ = true;
}

// ---- Containment ----

bool ResourceManager::isInDirectory(const std::string& path, const std::string& dir, bool lower) const {
  if (!beginsWith(path, dir, lower)) return false;
  // And it stays there by whole components, and on the disk.
  std::vector<std::string> p, d;
  bool pAbs = false, dAbs = false;
  if (!Normalise(path, lower, &p, &pAbs) || !Normalise(dir, lower, &d, &dAbs)) return false;
  if (pAbs != dAbs || !StartsWith(p, d)) return false;
  // On the disk, the name as the caller uses it (lower-cased with the flag),
  // its ".." steps taken where the disk takes them: after any link.
  return OnDiskWithin(utils::path::adjustFileName(path, lower), dir);
}

bool ResourceManager::isInUserDirectory(const std::string& path, bool lower) const {
  return isInDirectory(path, user_dir, lower);
}

bool ResourceManager::isInUserDirectory(const tString& path, bool lower) const {
  return isInDirectory(Std(path), user_dir, lower);
}

bool ResourceManager::isInUserDirectory(const char* path, bool lower) const {
  return path != nullptr && isInDirectory(path, user_dir, lower);
}

bool ResourceManager::isInCacheRootDirectory(const std::string& path, bool lower) const {
  if (root_dir_.empty()) return false;
  return isInDirectory(path, root_dir_ + "cache/", lower);
}

bool ResourceManager::isBelowUserDirectory(const std::string& path) const {
  return isInUserDirectory(path, false) && !get_filename(path).empty();
}

std::string ResourceManager::confined(const std::string& dir, const std::string& rel) const {
  if (dir.empty()) return std::string();
  std::vector<std::string> p, d;
  bool pAbs = false, dAbs = false;
  if (!Normalise(dir + rel, false, &p, &pAbs) || !Normalise(dir, false, &d, &dAbs)) return std::string();
  // Strictly below: the directory itself is no file of it.
  if (pAbs != dAbs || p.size() <= d.size() || !StartsWith(p, d)) return std::string();
  const std::string path = Join(p, pAbs);
  return OnDiskWithin(path, dir) ? path : std::string();
}

// ---- Name mapping ----

bool ResourceManager::beginsWith(const std::string& path, const std::string& dir, bool lower) {
  if (dir.empty()) return false;
  const std::string head = path.substr(0, std::min(path.size(), dir.size()));
  return utils::path::adjustFileName(head, lower) == utils::path::adjustFileName(dir, lower);
}

std::string ResourceManager::get_filename(const std::string& path) const {
  if (beginsWith(path, user_dir, false)) {
    // A name that only seems to lie in the user directory has no name there.
    if (!isInUserDirectory(path, false)) return std::string();
    // The rest inside the user directory, "." and ".." resolved, so that
    // the name used on the disk is the one that was tested.
    std::vector<std::string> p, d;
    bool pAbs = false, dAbs = false;
    Normalise(path, false, &p, &pAbs);
    Normalise(user_dir, false, &d, &dAbs);
    return Join(std::vector<std::string>(p.begin() + static_cast<long>(d.size()), p.end()), false);
  }
  size_t cut = path.rfind('\\');
  if (cut == std::string::npos) cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string ResourceManager::adjust_disk_filename(const std::string& name) const {
  return diskFilename(name, true);
}

std::string ResourceManager::adjust_user_filename(const std::string& name) const {
  return diskFilename(name, false);
}

std::string ResourceManager::diskFilename(const std::string& name, bool cacheToo) const {
  std::string s = name;
  utils::string::replace_all(s, "\\", "/");
  std::string drive, dir, base, ext;
  SplitPath(s, &drive, &dir, &base, &ext, 1, 0);
  s = dir + base + ext;
  if (cacheToo && !root_dir_.empty() && beginsWith(s, root_dir_ + "cache/", false)) {
    // A path of the cache stays there, when it really lies there.
    if (!isInCacheRootDirectory(s, false)) return std::string();
    std::vector<std::string> p, c;
    bool absolute = false;
    Normalise(s, false, &p, &absolute);
    Normalise(root_dir_ + "cache/", false, &c, &absolute);
    // The cache root itself is no file of it.
    return p.size() > c.size() ? Join(p, absolute) : std::string();
  }
  const std::string rel = get_filename(s);
  return rel.empty() ? std::string() : confined(user_dir, rel);
}

std::string ResourceManager::adjust_web_filename(std::string path) const {
  utils::string::to_lower(path);
  const std::string rel = get_filename(path);
  // The URL names a file of the user directory, or nothing.
  std::vector<std::string> parts;
  if (user_url.empty() || !Components(rel, &parts) || parts.empty()) return std::string();
  if (!user_dir.empty() && confined(user_dir, rel).empty()) return std::string();
  return user_url + rel;
}

void ResourceManager::adjust_web_filename(tString& path) const {
  const std::string url = adjust_web_filename(Std(path));
  path = tString(url.c_str(), url.size());
}

std::string ResourceManager::findFileInUserDirectory(const tString& name) const {
  std::string n = Std(name);
  utils::string::replace_all(n, "\\", "/");
  for (const auto& [lower, withDir] : {std::pair<bool, bool>{false, false}, {false, true}, {true, false}, {true, true}}) {
    std::string url = findFileInUserDirectory(n, lower, withDir);
    if (!url.empty()) return url;
  }
  return std::string();
}

std::string ResourceManager::findFileInUserDirectory(const std::string& name, bool lower, bool withDir) const {
  std::string drive, dir, base, ext;
  SplitPath(lower ? Lower(name) : name, &drive, &dir, &base, &ext, 1, 0);
  const std::string rel = (withDir ? dir : std::string()) + base + ext;
  const std::string path = confined(user_dir, rel);
  if (path.empty() || !exist_file(path)) return std::string();
  std::string url = user_url + rel;
  utils::string::replace_all(url, "\\", "/");
  return url;
}

std::string ResourceManager::diskPathOfUserUrl(const std::string& url) const {
  if (user_url.empty() || url.compare(0, user_url.size(), user_url) != 0) return std::string();
  return confined(user_dir, url.substr(user_url.size()));
}

// ---- Images ----

int ResourceManager::getImageType(const unsigned char* data, size_t len) {
  static const unsigned char gif87[] = {0x47, 0x49, 0x46, 0x38, 0x37, 0x61};
  static const unsigned char gif89[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61};
  static const unsigned char png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static const unsigned char bmp[] = {0x42, 0x4D};
  static const unsigned char jpg[] = {0xFF, 0xD8, 0xFF};
  static const unsigned char jpeg[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
  static const unsigned char tiffMono[] = {0x0C, 0xED};
  static const unsigned char tiff1[] = {0x49, 0x20, 0x49};
  static const unsigned char tiff2[] = {0x49, 0x49, 0x2A, 0x00};
  static const unsigned char tiff3[] = {0x4D, 0x4D, 0x00, 0x2A};
  static const unsigned char tiff4[] = {0x4D, 0x4D, 0x00, 0x2B};
  if (data == nullptr) return -1;
  static const Signature allTypes[] = {{gif87, sizeof gif87}, {gif89, sizeof gif89}, {png, sizeof png},
                                       {bmp, sizeof bmp},     {jpg, sizeof jpg},     {jpeg, sizeof jpeg},
                                       {tiffMono, sizeof tiffMono}, {tiff1, sizeof tiff1}, {tiff2, sizeof tiff2},
                                       {tiff3, sizeof tiff3}, {tiff4, sizeof tiff4}};
  for (size_t row = 0; row < sizeof allTypes / sizeof allTypes[0]; ++row) {
    // Data shorter than a signature does not match it.
    if (len >= allTypes[row].size && std::memcmp(data, allTypes[row].bytes, allTypes[row].size) == 0)
      return static_cast<int>(row);
  }
  return -1;
}

namespace {

const char* ExtensionOf(int type) {
  switch (type) {
    case 0:
    case 1:
      return ".gif";
    case 2:
      return ".png";
    case 3:
      return ".bmp";
    case 4:
    case 5:
      return ".jpg";
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
      return ".tif";
    default:
      return "";
  }
}

}  // namespace

std::string ResourceManager::write_cache(const unsigned char* data, uint64_t len, std::string name) {
  if (len == 0) {
    // The server named an image without sending it.
    if (!isInUserDirectory(name, false)) {
      const size_t slash = name.rfind('/');
      if (slash != std::string::npos) name.erase(0, slash + 1);
    }
    return findResourceName(name);
  }
  name = utils::string::trim(name, '/', '/');
  name = utils::string::trim(name, '\\', '\\');
  if (name.find('.') == std::string::npos) name += ExtensionOf(getImageType(data, static_cast<size_t>(len)));
  // An image outside the cache is not stored, and has no URL.
  if (confined(cache_dir, name).empty()) return std::string();
  madeCacheDirectory();
  // Tested again now that the directories are there: one may be a link.
  const std::string path = confined(cache_dir, name);
  if (path.empty()) return std::string();
  // The disk's reserve is not taken for an image.
  if (!diskroom::allows(len)) return std::string();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) mktree(cache_dir, name.substr(0, slash));
  // Browsers fetch the image while a later program stores it again: it is
  // written beside its place and moved there whole.
  const bool stored = wholefile::replace(path, [&](const std::string& temporary) {
    std::ofstream out(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(len));
    out.close();
    return !out.fail();
  });
  // A URL of an image that is not there would only be fetched in vain.
  if (!stored) {
    msprintf("[WARN] The image %s could not be stored in the cache: %s\n", name.c_str(), std::strerror(errno));
    return std::string();
  }
  return cache_url + UrlPath(name);
}

bool ResourceManager::file_exists_in_cache(const std::string& name, uint32_t) const {
  const std::string path = confined(cache_dir, name);
  return !path.empty() && exist_file(path);
}

bool ResourceManager::exist_file(const std::string& path) {
  struct stat st;
  // A directory opens for reading too, but is no file to serve.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

std::string ResourceManager::check_file(const std::string& base, const std::string& name,
                                        const std::string& ext) const {
  const std::string r = name + ext;
  const std::string path = confined(base, r);
  return !path.empty() && exist_file(path) ? r : std::string();
}

std::string ResourceManager::tryFindResourceExtension(const std::string& name, const std::string& base) const {
  if (name.empty()) return std::string();
  for (const char* ext : {"", ".png", ".jpg", ".gif", ".bmp"}) {
    std::string f = check_file(base, name, ext);
    if (!f.empty()) return f;
  }
  return std::string();
}

std::string ResourceManager::tryFindResourceName(const std::string& name) const {
  std::string f = tryFindResourceExtension(name, cache_dir);
  if (!f.empty()) return cache_url + UrlPath(f);
  f = tryFindResourceExtension(name, resource_dir);
  if (!f.empty()) return resource_url + f;
  f = tryFindResourceExtension(name, user_dir);
  if (!f.empty()) return user_url + f;
  return std::string();
}

std::string ResourceManager::findResourceName(std::string name) {
  const std::string theme = theme_ != nullptr ? Lower(*theme_) : std::string();
  const std::string key = Lower(get_filename(name));
  {
    std::lock_guard<std::mutex> g(namesLock_);
    auto it = resource_names.find(key);
    if (it != resource_names.end()) return it->second;
  }
  std::string r;
  if (theme == "ocean" || theme == "mdi") r = tryFindResourceName(key + "_" + theme);
  if (r.empty()) r = tryFindResourceName(key);
  if (r.empty()) return r;
  std::lock_guard<std::mutex> g(namesLock_);
  resource_names.emplace(key, r);
  return r;
}

void ResourceManager::adjust_image_name(tString& name) {
  const std::string url = findResourceName(Std(name));
  name = tString(url.c_str(), url.size());
}

// ---- File handles ----

int32_t ResourceManager::enter(const std::string& name, bool append) {
  return enterPath(adjust_disk_filename(name), append);
}

int32_t ResourceManager::enterPath(const std::string& path, bool append) {
  std::lock_guard<std::mutex> g(filesLock_);
  const int32_t handle = static_cast<int32_t>(files.size()) + 1;
  auto w = std::make_unique<FileWrapper>(path, handle);
  if (append) w->copy_file();
  else w->create();
  files.emplace(handle, std::move(w));
  return handle;
}

int32_t ResourceManager::prepare_file(const std::string& name) {
  const std::string path = adjust_disk_filename(name);
  std::lock_guard<std::mutex> g(filesLock_);
  const int32_t handle = static_cast<int32_t>(files.size()) + 1;
  files.emplace(handle, std::make_unique<FileWrapper>(path, handle));
  return handle;
}

int32_t ResourceManager::create_file(const std::string& name, int32_t) { return enter(name, false); }

int32_t ResourceManager::create_user_file(const std::string& name) {
  const int32_t handle = enterPath(adjust_user_filename(name), false);
  std::lock_guard<std::mutex> g(filesLock_);
  userHandles_.insert(handle);
  return handle;
}

int32_t ResourceManager::write_user_file(const char* buffer, int32_t count, int32_t handle) {
  {
    std::lock_guard<std::mutex> g(filesLock_);
    if (userHandles_.count(handle) == 0) return -1;
  }
  return write_file(buffer, count, handle);
}

int32_t ResourceManager::close_user_file(int32_t handle) {
  {
    std::lock_guard<std::mutex> g(filesLock_);
    if (userHandles_.count(handle) == 0) return 0;
  }
  return close_file(handle);
}

int32_t ResourceManager::add_file(const std::string& name) { return enter(name, true); }

int32_t ResourceManager::open_file(std::string& name) {
  name = adjust_disk_filename(name);
  // A refused name is held by no handle.
  if (name.empty()) return 0;
  std::lock_guard<std::mutex> g(filesLock_);
  for (auto& [handle, w] : files) {
    if (w->path == name) {
      w->open();
      return handle;
    }
  }
  return 0;
}

FileWrapper* ResourceManager::find_file(const std::string& path) {
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> g(filesLock_);
  for (auto& [handle, w] : files) {
    if (w->path == path) return w.get();
  }
  return nullptr;
}

FileWrapper* ResourceManager::wrapper(int32_t handle) {
  auto it = files.find(handle);
  return it != files.end() ? it->second.get() : nullptr;
}

int32_t ResourceManager::read_file(char* buffer, int32_t count, int32_t handle) {
  std::lock_guard<std::mutex> g(filesLock_);
  FileWrapper* w = wrapper(handle);
  return w != nullptr ? w->read(buffer, count) : -1;
}

int32_t ResourceManager::write_file(const char* buffer, int32_t count, int32_t handle) {
  std::lock_guard<std::mutex> g(filesLock_);
  FileWrapper* w = wrapper(handle);
  if (w == nullptr) return -1;
  // A write past the bounds fails as a write on a full disk: the file being
  // written is dropped when it is closed, the former one stays.
  if (count > 0 && !roomFor(w->path, static_cast<uint64_t>(count))) return w->refuse();
  return w->write(buffer, count);
}

bool ResourceManager::roomFor(const std::string& path, uint64_t bytes) {
  if (userDirShared_ && userFolderBound_ != 0 && beginsWith(path, user_dir, false)) {
    UserDirShares& s = Shares();
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t& used = s.used[user_dir];
    if (used + bytes > userFolderBound_) {
      // Measured, not guessed, before a write is refused.
      used = diskroom::folderBytes(user_dir);
      if (used + bytes > userFolderBound_) {
        if (!userFolderTold_) {
          userFolderTold_ = true;
          msprintf("[WARN] Refusing writes into the user folder of a browser session: it would pass %llu MB "
                   "(MaxUserFolderMB)\n",
                   static_cast<unsigned long long>(userFolderBound_ >> 20));
        }
        return false;
      }
    }
    used += bytes;
  }
  return diskroom::allows(bytes);
}

int32_t ResourceManager::seek_file(int32_t handle, int32_t origin, int32_t offset) {
  std::lock_guard<std::mutex> g(filesLock_);
  FileWrapper* w = wrapper(handle);
  return w != nullptr ? w->seek(origin, offset) : -1;
}

int32_t ResourceManager::close_file(int32_t handle) {
  std::lock_guard<std::mutex> g(filesLock_);
  FileWrapper* w = wrapper(handle);
  if (w == nullptr) return 0;
  w->close();
  return 1;
}

int32_t ResourceManager::delete_file(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  // Only a file of the user directory or the cache is ever removed.
  const std::string p = path;
  if (isInUserDirectory(p, false)) {
    if (confined(user_dir, get_filename(p)).empty()) return -1;
  } else if (!isInCacheRootDirectory(p, false) || adjust_disk_filename(p).empty()) {
    return -1;
  }
  return std::remove(path) == 0 ? 0 : -1;
}

// ---- Disk steps ----

int ResourceManager::mkdir(const std::string& path) { return ::mkdir(path.c_str(), 0777); }

void ResourceManager::mktree(std::string base, std::string sub) {
  size_t lead = base.find_first_not_of(' ');
  base.erase(0, lead == std::string::npos ? base.size() : lead);
  while (!base.empty() && base.back() == '/') base.pop_back();
  sub = utils::string::trim(sub, '/', '/');
  size_t start = 0;
  while (start <= sub.size()) {
    size_t end = sub.find('/', start);
    if (end == std::string::npos) end = sub.size();
    const std::string piece = sub.substr(start, end - start);
    // No directory is made through a step out.
    if (piece == "..") return;
    if (!piece.empty() && piece != ".") {
      base += "/" + piece;
      mkdir(base);
    }
    start = end + 1;
  }
}

void ResourceManager::rmdir(const std::string& path) {
  if (path.empty()) return;
  // Links inside are removed themselves, never followed.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}
