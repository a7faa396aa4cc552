// Server-wide HTTP settings: sites (URL prefixes served from a root
// directory, virtual directories included) with their default pages,
// methods, dynamic-request paths and cross-origin entries; redirections,
// content types, fixed headers, limits and switches; and the built-in list
// of file extensions that are never gzip-compressed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib_base/critsec.h"
#include "tsk/http_status.h"
#include "tsk/string_v.h"

namespace Tessaro {

class HTTP_Field_s;

// One dynamic-request path: requests on it go to the context instead of
// being served as files.
struct HTTP_DYN_REQ {
  std::string path;  // full path, lower case
  URL_V segments;    // a "*" segment matches any one segment
  METHODS_V methods;
  void* userData = nullptr;
};

class HTTP_DYN_REQ_V : public std::vector<HTTP_DYN_REQ*> {
 public:
  HTTP_DYN_REQ_V() = default;
  virtual ~HTTP_DYN_REQ_V();
  HTTP_DYN_REQ_V(const HTTP_DYN_REQ_V&) = delete;
  HTTP_DYN_REQ_V& operator=(const HTTP_DYN_REQ_V&) = delete;

  // The entry with as many segments as the path whose segments all match,
  // the best score first (an exact segment beats "*", earlier segments weigh
  // more), the first registered on ties; null when none. Takes the read lock.
  HTTP_DYN_REQ* isDynamicReq(const std::string& path);

  std::shared_mutex lock;
};

struct HTTP_CORS {
  std::string origin;  // "*" = any origin
  METHODS_V methods;
};

class HTTP_CORS_V : public std::vector<HTTP_CORS*> {
 public:
  HTTP_CORS_V() = default;
  virtual ~HTTP_CORS_V();
  HTTP_CORS_V(const HTTP_CORS_V&) = delete;
  HTTP_CORS_V& operator=(const HTTP_CORS_V&) = delete;

  std::shared_mutex lock;
};

// Kind 0: exact path (302); 1: prefix (307 with the rest of the path).
struct HTTP_Redirection {
  int32_t kind = 0;
  uint64_t levels = 0;  // leading path parts a prefix entry may take
  std::string path;
  std::string target;
};

class HTTP_REDIRECTIONS : public std::map<std::string, HTTP_Redirection*> {
 public:
  HTTP_REDIRECTIONS() = default;
  virtual ~HTTP_REDIRECTIONS();
  HTTP_REDIRECTIONS(const HTTP_REDIRECTIONS&) = delete;
  HTTP_REDIRECTIONS& operator=(const HTTP_REDIRECTIONS&) = delete;

  // The redirection for the path (its query string left out), or null. Takes the read lock.
  HTTP_Redirection* search(std::string path);

  std::shared_mutex lock;
};

class Content_Types_s : public std::map<std::string, std::string> {
 public:
  virtual ~Content_Types_s() {}
  // The type of the extension (exact key), else of "*", else the default type.
  const std::string& get(const std::string& extension) const;

  std::string defaultType = "application/octet-stream";
};

// File extensions (lower case) whose files are sent uncompressed.
class DONT_ZIP_FILES_s {
 public:
  DONT_ZIP_FILES_s();
  virtual ~DONT_ZIP_FILES_s() {}
  DONT_ZIP_FILES_s(const DONT_ZIP_FILES_s&) = delete;
  DONT_ZIP_FILES_s& operator=(const DONT_ZIP_FILES_s&) = delete;

  // Looks a lower-cased extension up.
  bool contains(const std::string& extension) const;
  size_t size() const;

  CS__Lock_t lock;  // held while the constructor fills the set

 private:
  std::set<std::string> m_extensions;
};

class HTTP_Site {
 public:
  HTTP_Site(const std::string& url, const std::string& rootPath, const std::string& defaultPages, void* userData);
  HTTP_Site(const HTTP_Site&) = delete;
  HTTP_Site& operator=(const HTTP_Site&) = delete;

  // "/" for an empty text or "/"; else a leading "/" when missing, one
  // trailing "/" removed, all lower case.
  static std::string verifyPath(const std::string& text);

  // Registers a dynamic-request path, prefixed by the site's URL unless the site is "/".
  void addDynReq(const std::string& path, void* userData);
  // Adds a cross-origin entry with the site's methods that the comma list names.
  void addCORS(const std::string& origin, const std::string& methods);

  int32_t enabled = 1;
  std::string url;
  DEFPAGE_V defaultPages;
  METHODS_V methods;
  std::string serverName;  // override; empty = the server's name
  void* userData;
  HTTP_DYN_REQ_V dynReqs;
  HTTP_CORS_V cors;
  std::string rootPath;
  std::string xFrameOptions;
  unsigned char spaFallback = 0;
  unsigned char hsts = 0;
  uint64_t hstsMaxAge = 631138519;
  unsigned char includeSubDomains = 0;
  std::shared_mutex lock;
  unsigned char noIndex = 0;
  // The "Cache-Control" value the application gives a plain file of this
  // site by the request's decoded path (null: none), fixed when the site is
  // configured: with it a file is answered without entering the context.
  std::function<const char*(const std::string& path)> fileCacheControl;
  // Folders right under the root whose files anyone may have written
  // (lower case): what they hold is never a server page nor a default page,
  // and a browser neither sniffs nor runs it. Their paths on the disk go to
  // HTTP_Parms::untrustedFolders as well, which every site follows.
  std::vector<std::string> untrustedFolders;
  // The site's prefix: "/" or its URL and "/".
  std::string prefix() const { return url == "/" ? url : url + "/"; }
  // Whether a decoded request path of this site names something in one of
  // the untrusted folders, however the path is spelled.
  bool inUntrustedFolder(std::string_view path) const;
};

// The part of a decoded request path below a site's prefix, as the file
// system resolves it: empty and "." segments dropped, one '/' between the
// others, a final '/' kept. The prefix is matched without regard to case, as
// sites are. False when the path is not below the prefix.
bool pathBelowSite(std::string_view prefix, std::string_view path, std::string* below);

class HTTP_Sites : public std::map<std::string, HTTP_Site*> {
 public:
  HTTP_Sites() = default;
  virtual ~HTTP_Sites();
  HTTP_Sites(const HTTP_Sites&) = delete;
  HTTP_Sites& operator=(const HTTP_Sites&) = delete;

  // Makes and enters a site. When a site of the same normalised URL is
  // already there it stays; the new one is returned all the same (and freed
  // with the table).
  HTTP_Site* add(const std::string& url, const std::string& rootPath, const std::string& defaultPages,
                 void* userData);

  uint64_t levels = 0;  // most URL levels of any site added
  std::shared_mutex lock;

 private:
  std::vector<HTTP_Site*> m_notEntered;
};

extern const char* const HTTP_SERVER_METHODS;  // the ten methods every site starts with

class HTTP_Parms {
 public:
  HTTP_Parms();
  virtual ~HTTP_Parms();
  HTTP_Parms(const HTTP_Parms&) = delete;
  HTTP_Parms& operator=(const HTTP_Parms&) = delete;

  std::string serverName = "broker";
  std::string charset;
  SRVPAGEEXT_V srvPageExt;
  METHODS_V methods;
  HTTP_Status_t* status;
  HTTP_Sites sites;
  HTTP_REDIRECTIONS redirections;
  HTTP_DYN_REQ_V dynReqs;
  Content_Types_s contentTypes;
  std::map<std::string, std::string> headers;
  unsigned char earlyDispatch = 0;
  unsigned char gzipOff = 0;
  unsigned char noIndex = 0;
  int32_t optionsMode = 0;
  unsigned char eTags = 1;
  unsigned char onlyHostNames = 0;
  unsigned char optionsAllowed = 1;
  int32_t maxHeaderSize = 0;  // 0 = no limit
  int32_t maxBodySize = 0;  // also the largest upload, whatever its slices
  // What the upload folder of a site may hold in all, the uploads still
  // arriving counted at their announced size (0: no bound).
  uint64_t maxUploadBytes = 0;
  // Folders on the disk (absolute paths) whose files anyone may have
  // written: a file whose real path lies in one is treated as a file of a
  // site's untrusted folder, whatever site (one made at run time included)
  // and spelling reach it.
  std::vector<std::string> untrustedFolders;
  // Files (device, inode) that are never served, whatever path names them:
  // answered as missing.
  std::vector<std::pair<uint64_t, uint64_t>> unservedFiles;
  int32_t maxUrlSize = 0;
  int32_t maxRequestTime = 0;  // seconds
  // Seconds from the first byte of a request's head to its end (0: no limit).
  int32_t maxHeaderTime = 0;
  int32_t keepAliveTimeout = 0;
  uint64_t keepAliveMax = 0;
  // Seconds a connection may wait for input before it is closed (0: no
  // limit); a keep-alive time-out, when set, takes its place.
  int32_t idleTimeout = 0;
  // Origins ("scheme://host[:port]") besides the server's own that may open a
  // WebSocket or send a request to a dynamic path; every other page is
  // refused. An entry "*" lets every origin in.
  std::vector<std::string> allowedOrigins;
  // Host names of the server besides IP literals, "localhost" and the
  // machine's own names ("*": any name). A page's request whose Host is
  // another name went to a name pointed at this server from elsewhere (DNS
  // rebinding): it is refused like a page of another origin.
  std::vector<std::string> serverNames;
  // The proxies in front of the server, set by whoever knows them (unset:
  // none). trustedProxy: whether a peer address (text) is one; its
  // X-Forwarded-Proto then names the scheme the browser used. clientOf: the
  // client a request from that peer comes from, given its X-Forwarded-For (or
  // null), as the log names it.
  std::function<bool(const std::string& peer)> trustedProxy;
  std::function<std::string(const std::string& peer, const HTTP_Field_s* forwarded)> clientOf;
};

}  // namespace Tessaro
