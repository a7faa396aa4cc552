/*
 * Keeps the server's table of sites and answers the lookups made per request: which dynamic entry,
 * redirection, content type or compression rule fits a path. Set-up runs through HTTP_Sites::add,
 * which normalises the URL, and then through the site's addDynReq and addCORS, which start from
 * that site's URL and methods. The containers hold raw pointers and free them in their
 * destructors. Lookups in the dynamic-request and redirection lists take a shared lock that ends
 * with the call, so a returned entry must stay in its list while it is used.
 */
#include "tsk/http_sites.h"

#include <strings.h>

#include <cctype>
#include <mutex>
#include <string_view>
#include <vector>

#include "tsk/http_fields.h"

namespace Tessaro {

const char* const HTTP_SERVER_METHODS = "GET, HEAD, POST, PUT, PLACE, DELETE, TRACE, CONNECT, OPTIONS, PATCH";

// Entries belong to the list: each must come from new and be entered once, or it would be freed
// twice.
HTTP_DYN_REQ_V::~HTTP_DYN_REQ_V() {
  for (HTTP_DYN_REQ* e : *this) delete e;
}

namespace {

// The segments a URL list makes of a path, as views into it: the leading
// empty ones and one trailing separator dropped. False when there are more
// than room.
bool urlSegments(const std::string& path, std::string_view* out, size_t room, size_t* count) {
  *count = 0;
  // Returns before front() and back(), which need a non-empty text.
  if (path.empty()) return true;
  const std::string_view text(path);
  const size_t begin = text.front() == '/' ? 1 : 0;
  const size_t end = text.back() == '/' ? text.size() - 1 : text.size();
  // For "/" begin is 1 and end is 0, so the loop is skipped and the count stays 0. "/a/b/" gives
  // begin 1 and end 4, hence "a" and "b".
  for (size_t start = begin; begin <= end;) {
    size_t stop = text.find('/', start);
    if (stop == std::string_view::npos || stop > end) stop = end;
    const std::string_view piece = text.substr(start, stop - start);
    // An empty piece is dropped only before the first real one: "//a" gives "a", while "a//b"
    // gives "a", "" and "b".
    if (!piece.empty() || *count > 0) {
      if (*count == room) return false;
      out[(*count)++] = piece;
    }
    if (stop == end) break;
    start = stop + 1;
  }
  return true;
}

}  // namespace

// Compares segments case-sensitively, while addDynReq stores lower-case paths: the caller has to
// pass the path in lower case for exact segments to match.
HTTP_DYN_REQ* HTTP_DYN_REQ_V::isDynamicReq(const std::string& path) {
  std::shared_lock<std::shared_mutex> g(lock);
  if (empty()) return nullptr;
  // Asked for every request: the path is read in place. A score has one
  // mark per segment (exact '1', "*" '0'), the earlier segments first; the
  // marks of up to 64 segments are the bits of a number.
  constexpr size_t kMaxSegments = 64;
  std::string_view inPlace[kMaxSegments];
  size_t count = 0;
  const std::string_view* segments = inPlace;
  // Owns the strings deepViews points into, so it has to live as long as segments is used.
  URL_V deep;  // a path deeper than that
  std::vector<std::string_view> deepViews;
  if (!urlSegments(path, inPlace, kMaxSegments, &count)) {
    deep = path;
    deepViews.assign(deep.begin(), deep.end());
    segments = deepViews.data();
    count = deepViews.size();
  }
  HTTP_DYN_REQ* best = nullptr;
  uint64_t bestScore = 0;
  std::string bestMarks;
  for (HTTP_DYN_REQ* e : *this) {
    // Equal counts also keep the index into e->segments below within range.
    if (e->segments.size() != count) continue;
    if (count == 0) return e;
    uint64_t score = 0;
    std::string marks;
    bool match = true;
    for (size_t i = 0; i < count && match; ++i) {
      const std::string& own = e->segments[i];
      const bool exact = own == segments[i];
      if (!exact && own != "*") match = false;
      if (count <= kMaxSegments) score = score << 1 | (exact ? 1 : 0);
      else marks += exact ? '1' : '0';
    }
    if (!match) continue;
    // The null test lets an entry made only of "*", whose score is 0, be chosen. The strict
    // comparison keeps the first registered on a tie.
    if (best == nullptr || (count <= kMaxSegments ? score > bestScore : marks > bestMarks)) {
      best = e;
      bestScore = score;
      bestMarks = std::move(marks);
    }
  }
  return best;
}

HTTP_CORS_V::~HTTP_CORS_V() {
  for (HTTP_CORS* e : *this) delete e;
}

HTTP_REDIRECTIONS::~HTTP_REDIRECTIONS() {
  for (auto& e : *this) delete e.second;
}

// Tries an exact entry first, then the prefix entry that matches the longest leading part of the
// path.
HTTP_Redirection* HTTP_REDIRECTIONS::search(std::string path) {
  std::shared_lock<std::shared_mutex> g(lock);
  if (empty()) return nullptr;
  const size_t q = path.find('?');
  if (q != std::string::npos) path.erase(q);
  // Looked up before the slashes are normalised, so an exact entry has to be keyed as the request
  // spells it, a trailing "/" included.
  auto exact = find(path);
  if (exact != end() && exact->second->kind == 0) return exact->second;
  if (path.empty() || path == "/") {
    path = "/";
  } else {
    if (path[0] != '/') path.insert(0, 1, '/');
    if (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  // Candidates: the leading parts ending before each "/" ("/" itself for the
  // first), then the whole path.
  std::vector<std::string> candidates;
  // "/a/b/c" gives "/", "/a" and "/a/b" here, and the whole path is added after the loop.
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/') candidates.push_back(i == 0 ? std::string("/") : path.substr(0, i));
  if (path != "/") candidates.push_back(path);
  HTTP_Redirection* best = nullptr;
  size_t bestParts = 0;
  for (auto& e : *this) {
    HTTP_Redirection* r = e.second;
    if (r->kind != 1) continue;
    // An entry with levels 2 is compared with "/" and "/a" only; one with levels 0 matches
    // nothing.
    const size_t n = std::min<uint64_t>(r->levels, candidates.size());
    for (size_t i = 0; i < n; ++i)
      if (candidates[i] == r->path && i + 1 > bestParts) {
        best = r;
        bestParts = i + 1;
      }
  }
  return best;
}

// Returns a reference into the map or to defaultType, not a copy: it is good only until that entry
// changes.
const std::string& Content_Types_s::get(const std::string& extension) const {
  auto it = find(extension);
  if (it != end()) return it->second;
  it = find("*");
  if (it != end()) return it->second;
  return defaultType;
}

namespace {

const char* const kDontZip[] = {
    "3g2", "3ga", "3gp", "3gpp", "7z", "aac", "ace", "afa", "ai", "aif", "aiff", "alz", "amr", "apk", "apk",
    "arc", "arj", "arw", "asf", "au", "aup", "avi", "azw", "azw3", "b1", "ba", "bh", "bup", "bz2", "cab",
    "caf", "cda", "cdr", "cfs", "cpt", "cr2", "crw", "dar", "dcm", "dd", "dgc", "divx", "djvu", "dmg", "dmg",
    "dng", "dot", "dotx", "dwg", "dxf", "ear", "emz", "eps", "epub", "f4v", "fb2", "flac", "flv", "fpx", "gca",
    "gif", "gsm", "gz", "gzip", "h264", "ha", "hki", "hwp", "ice", "ico", "ics", "img", "ipa", "jar", "jp2",
    "jpeg", "jpg", "kar", "key", "kgb", "kmz", "lha", "lit", "lrf", "lzh", "lzma", "lzx", "m2ts", "m4a", "m4p",
    "m4r", "m4v", "mid", "midi", "mkv", "mmf", "mobi", "mod", "mov", "mp2", "mp3", "mp4", "mpeg", "mpg", "mpga",
    "mswmm", "mts", "nef", "odg", "odp", "ogg", "ogv", "oma", "opus", "orf", "pak", "paq6", "paq7", "paq8",
    "partimg", "pcd", "pcx", "pdb", "pdf", "pea", "pes", "pict", "pim", "pit", "png", "pps", "ppsx", "ppt",
    "pptm", "pptx", "prc", "psd", "qcp", "qda", "ra", "ram", "rar", "rem", "rk", "rm", "s7z", "sda", "sea",
    "sen", "sfw", "sfx", "sit", "sitx", "sqx", "svg", "swf", "tar", "tbz2", "tga", "tgz", "tgz", "tif", "tiff",
    "tlz", "ts", "u22", "uc", "uc0", "uc2", "uca", "ucn", "ue2", "uha", "vep", "vob", "war", "wav", "webm",
    "webp", "wim", "wlmp", "wma", "wmf", "wmv", "wpg", "woff2", "xar", "xp3", "yz1", "Z", "zip", "zipx", "zoo",
    "zpaq", "zz"};

}  // namespace

DONT_ZIP_FILES_s::DONT_ZIP_FILES_s() {
  lock.init(true);
  lock.lock();
  // Lower-casing lets "Z" be found by the lower-cased lookup, and the set merges the repeated
  // names, so size() is smaller than the array.
  for (const char* e : kDontZip) m_extensions.insert(asciiLower(e));
  lock.unlock();
}

// The set is filled once, by the constructor, and only read afterwards: every
// file request looks it up, so it takes no process-wide lock for that.
bool DONT_ZIP_FILES_s::contains(const std::string& extension) const { return m_extensions.count(extension) != 0; }

size_t DONT_ZIP_FILES_s::size() const { return m_extensions.size(); }

// "Docs/" becomes "/docs". Only one trailing "/" goes: "/a//" becomes "/a/".
std::string HTTP_Site::verifyPath(const std::string& text) {
  if (text.empty() || text == "/") return "/";
  std::string out;
  if (text[0] != '/') out += '/';
  out += text;
  if (out.back() == '/') out.pop_back();
  return asciiLower(out);
}

// The prefix should end in "/", as HTTP_Site::prefix() gives it; "/app" alone would also accept
// "/apple". With "/app/", the path "/APP/./x//y/" gives "x/y/". On false, below is left untouched.
bool pathBelowSite(std::string_view prefix, std::string_view path, std::string* below) {
  if (path.size() < prefix.size() || strncasecmp(path.data(), prefix.data(), prefix.size()) != 0) return false;
  below->clear();
  size_t i = prefix.size();
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    if (!segment.empty() && segment != ".") {
      if (!below->empty()) *below += '/';
      below->append(segment);
    }
    i = end + 1;
  }
  if (!below->empty() && path.back() == '/') *below += '/';
  return true;
}

bool HTTP_Site::inUntrustedFolder(std::string_view path) const {
  std::string below;
  if (untrustedFolders.empty() || !pathBelowSite(prefix(), path, &below)) return false;
  // Without a "/" find gives npos and the whole text is taken, so the folder's own name counts as
  // well as what lies in it.
  const std::string_view first = std::string_view(below).substr(0, below.find('/'));
  for (const std::string& folder : untrustedFolders)
    if (first.size() == folder.size() && strncasecmp(first.data(), folder.data(), first.size()) == 0) return true;
  return false;
}

HTTP_Site::HTTP_Site(const std::string& u, const std::string& root, const std::string& pages, void* data)
    : url(verifyPath(u)), userData(data), rootPath(root) {
  defaultPages = pages;
  methods = HTTP_SERVER_METHODS;
  // "www\pages" is stored as "www/pages/". The final "/" is added whatever the root ends with, and
  // the default-page lookup relies on it when it appends the rest of the path directly.
  for (char& c : rootPath)
    if (c == '\\') c = '/';
  rootPath += '/';
}

void HTTP_Site::addDynReq(const std::string& path, void* data) {
  std::unique_lock<std::shared_mutex> g(lock);
  HTTP_DYN_REQ* e = new HTTP_DYN_REQ();
  e->methods = methods;
  const std::string q = verifyPath(path);
  e->path = url == "/" ? q : url + q;
  e->segments = e->path;
  e->userData = data;
  std::unique_lock<std::shared_mutex> l(dynReqs.lock);
  dynReqs.push_back(e);
}

void HTTP_Site::addCORS(const std::string& origin, const std::string& list) {
  std::unique_lock<std::shared_mutex> g(lock);
  METHODS_V wanted;
  wanted = list;
  HTTP_CORS* e = new HTTP_CORS();
  e->origin = origin;
  std::vector<std::string> out;
  e->methods.assignElements(STRING_V(methods) &= wanted);
  std::unique_lock<std::shared_mutex> l(cors.lock);
  cors.push_back(e);
  for (size_t i = 0; i < cors.size(); ++i)
    for (size_t j = i + 1; j < cors.size(); ++j)
      if (cors[i]->origin == "*" || cors[i]->origin < cors[j]->origin) std::swap(cors[i], cors[j]);
}

// A site is either in the map or in m_notEntered, so each is freed once.
HTTP_Sites::~HTTP_Sites() {
  for (auto& e : *this) delete e.second;
  for (HTTP_Site* s : m_notEntered) delete s;
}

HTTP_Site* HTTP_Sites::add(const std::string& url, const std::string& rootPath, const std::string& defaultPages,
                           void* userData) {
  std::unique_lock<std::shared_mutex> g(lock);
  HTTP_Site* site = new HTTP_Site(url, rootPath, defaultPages, userData);
  // One more than the number of slashes: "/" counts 2 and "/a/b" counts 3.
  uint64_t n = 1;
  for (char c : site->url)
    if (c == '/') ++n;
  if (n > levels) levels = n;
  // emplace leaves an existing entry alone. The rejected site is kept aside because the caller
  // still gets its pointer, though a lookup by URL finds the first one.
  if (!emplace(site->url, site).second) m_notEntered.push_back(site);
  return site;
}

HTTP_Parms::HTTP_Parms() : status(new HTTP_Status_t()) { methods = HTTP_SERVER_METHODS; }

HTTP_Parms::~HTTP_Parms() { delete status; }

}  // namespace Tessaro
