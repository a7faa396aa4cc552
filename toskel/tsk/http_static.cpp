// Static files of a site: path mapping, directories, entity tags and 304,
// server pages handed to the context, and the file body.
#include "tsk/http_static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib_base/services.h"
#include "lib_base/wholefile.h"
#include "tsk/handle.h"
#include "tsk/http_response.h"
#include "tsk/log.h"
#include "tsk/logical_protocols.h"
#include "tsk/lp_http.h"
#include "tsk/super_context.h"
#include "tsk/url_coding.h"
#include "utils/client_log.h"

namespace Tessaro {

namespace {

// Kept files by path; a file whose size or modification time changed is
// dropped at its next lookup.
class FileCache {
 public:
  static constexpr int64_t kMaxFile = 1 << 20;
  static constexpr int64_t kMaxTotal = 64ll << 20;
  std::shared_ptr<const StaticFile> find(const std::string& path, int64_t size, int64_t mtimeNs) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_files.find(path);
    if (it == m_files.end()) return nullptr;
    if (it->second->size != size || it->second->mtimeNs != mtimeNs) {
      m_total -= cost(*it->second);
      m_files.erase(it);
      return nullptr;
    }
    return it->second;
  }
  void put(const std::string& path, const std::shared_ptr<const StaticFile>& file) {
    std::lock_guard<std::mutex> g(m_lock);
    auto& slot = m_files[path];
    const int64_t previous = slot ? cost(*slot) : 0;
    if (m_total - previous + cost(*file) > kMaxTotal) {
      if (!slot) m_files.erase(path);
      return;
    }
    m_total += cost(*file) - previous;
    slot = file;
  }

 private:
  static int64_t cost(const StaticFile& f) { return static_cast<int64_t>(f.bytes.size() + f.gzip.size()); }
  std::mutex m_lock;
  std::unordered_map<std::string, std::shared_ptr<const StaticFile>> m_files;
  int64_t m_total = 0;
};

FileCache s_fileCache;

std::string extensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.find_last_of("/\\");
  if (dot == std::string::npos || dot + 1 >= name.size()) return std::string();
  if (slash != std::string::npos && dot < slash) return std::string();
  return name.substr(dot + 1);
}
// The opaque part of an entity tag: a weak tag and its strong form match
// (weak comparison).
std::string_view opaqueTag(std::string_view tag) {
  return tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/' ? tag.substr(2) : tag;
}

// Whether an If-None-Match value ("*" or a comma list of tags) holds the tag.
bool entityTagListHolds(std::string_view list, std::string_view tag) {
  const std::string_view wanted = opaqueTag(tag);
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    if (i >= list.size()) break;
    if (list[i] == '*') return true;
    size_t start = i;
    if (list.compare(i, 2, "W/") == 0) i += 2;
    if (i < list.size() && list[i] == '"') {
      const size_t close = list.find('"', i + 1);
      if (close == std::string_view::npos) return false;  // unterminated: nothing matches
      i = close + 1;
    } else {
      // Not a tag as sent by this server: skipped up to the next comma.
      while (i < list.size() && list[i] != ',') ++i;
      continue;
    }
    if (opaqueTag(list.substr(start, i - start)) == wanted) return true;
  }
  return false;
}

// Whether a browser may run what a file of this extension or content type
// holds: pages, scripts, vector images, XML and its style sheets, archived
// pages and the old script containers.
bool canRunScript(const std::string& extension, const std::string& type) {
  static const char* const kExtensions[] = {
      "htm",  "html", "shtm", "shtml", "stm", "xht", "xhtml", "mht",  "mhtml", "nws",  "svg", "svgz",
      "xml",  "xsl",  "xslt", "xsd",   "wsdl", "rdf", "xul",   "xop",  "js",    "mjs",  "cjs", "jsm",
      "hta",  "htc",  "htt",  "sct",   "swf",  "vbs", "wsf"};
  const std::string ext = asciiLower(extension);
  for (const char* e : kExtensions)
    if (ext == e) return true;
  const std::string t = asciiLower(std::string(trimBlanks(std::string_view(type).substr(0, type.find(';')))));
  static const char* const kTypes[] = {"text/html",      "application/xhtml+xml", "image/svg+xml", "text/xml",
                                       "application/xml", "text/xsl",              "message/rfc822", "multipart/related",
                                       "application/hta", "text/x-component",      "text/webviewhtml", "text/scriptlet",
                                       "application/x-shockwave-flash"};
  for (const char* k : kTypes)
    if (t == k) return true;
  const bool xml = t.size() > 4 && t.compare(t.size() - 4, 4, "+xml") == 0;
  return xml || t.find("javascript") != std::string::npos || t.find("ecmascript") != std::string::npos;
}

// The real path of name, or for a name not there (yet) the real path of its
// nearest ancestor that is, with the rest of the name after it; empty when
// no part of it resolves.
std::string realPathOrWouldBe(const std::string& name) {
  std::string head = name;
  std::string rest;
  for (;;) {
    char* real = ::realpath(head.empty() ? "/" : head.c_str(), nullptr);
    if (real != nullptr) {
      std::string out = real;
      std::free(real);
      if (!rest.empty() && out != "/") out += '/';
      return out + rest;
    }
    const size_t cut = head.find_last_of('/');
    if (cut == std::string::npos || head.empty()) return std::string();
    const std::string last = head.substr(cut + 1);
    if (!last.empty()) rest = rest.empty() ? last : last + "/" + rest;
    head.erase(cut);
  }
}

}  // namespace

bool LP_HTTP::unserved(const struct stat& st) const {
  for (const auto& file : m_parms->unservedFiles)
    if (file.first == static_cast<uint64_t>(st.st_dev) && file.second == static_cast<uint64_t>(st.st_ino)) return true;
  return false;
}

bool descriptorsRanOut(int error, const std::string& file) {
  if (error != EMFILE && error != ENFILE) return false;
  // While they lack, every request would write a line of its own.
  static utils::client_log::Repeats repeats(60000, 1, [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  });
  unsigned long passed = 0;
  if (repeats.admit("process", "descriptors", &passed))
    msprintf("[WARN] Out of file descriptors: %s could not be opened for a request, answered 503 (%lu more since "
             "the last line)\n",
             utils::client_log::quote(file).c_str(), passed);
  return true;
}

OpenFile::~OpenFile() {
  if (m_fd >= 0) ::close(m_fd);
}

std::string LP_HTTP::absoluteRoot() const {
  // An absolute root stays as configured, as the path rules would leave it.
  if (!m_site->rootPath.empty() && m_site->rootPath[0] == '/') return m_site->rootPath;
  std::filesystem::path root(m_site->rootPath);
  if (!root.has_root_directory()) {
    std::error_code ec;
    root = std::filesystem::absolute(root, ec).lexically_normal();
  }
  return root.string();
}

const std::string& LP_HTTP::realRoot() const {
  // Kept while the connection serves the same root.
  if (m_realRootOf.empty() || m_realRootOf != m_site->rootPath) {
    char* root = ::realpath(m_site->rootPath.empty() ? "." : m_site->rootPath.c_str(), nullptr);
    m_realRoot = root != nullptr ? root : "";
    m_realRootOf = root != nullptr ? m_site->rootPath : std::string();
    std::free(root);
  }
  return m_realRoot;
}

bool LP_HTTP::inUploadFolder(const char* realFolder) const {
  const char* slash = std::strrchr(realFolder, '/');
  // Every site's uploads land in its root's "upload" folder.
  if (slash != nullptr && std::strcmp(slash + 1, "upload") == 0) return true;
  // This site's upload folder may be a link to a folder of another name.
  if (m_realUploadOf.empty() || m_realUploadOf != m_site->rootPath) {
    std::string folder = m_site->rootPath.empty() ? std::string(".") : m_site->rootPath;
    if (folder.back() != '/') folder += '/';
    folder += "upload";
    char* real = ::realpath(folder.c_str(), nullptr);
    m_realUpload = real != nullptr ? real : "";
    m_realUploadOf = real != nullptr ? m_site->rootPath : std::string();
    std::free(real);
  }
  return !m_realUpload.empty() && m_realUpload == realFolder;
}

bool LP_HTTP::inUntrustedRealFolder(const std::string& realPath) const {
  const std::vector<std::string>& folders = m_parms->untrustedFolders;
  if (m_realUntrusted.size() != folders.size()) m_realUntrusted.assign(folders.size(), std::string());
  for (size_t i = 0; i < folders.size(); ++i) {
    // Kept once resolved; a folder not there yet is taken where it would be.
    std::string would;
    if (m_realUntrusted[i].empty()) {
      char* real = ::realpath(folders[i].c_str(), nullptr);
      if (real != nullptr) m_realUntrusted[i] = real;
      else would = realPathOrWouldBe(folders[i]);
      std::free(real);
    }
    const std::string& folder = m_realUntrusted[i].empty() ? would : m_realUntrusted[i];
    if (folder.empty()) continue;
    if (realPath.compare(0, folder.size(), folder) == 0 &&
        (realPath.size() == folder.size() || realPath[folder.size()] == '/' || folder == "/"))
      return true;
  }
  return false;
}

bool LP_HTTP::leavesRoot(const std::string& name, bool* uploaded, bool* untrusted) const {
  char* real = ::realpath(name.c_str(), nullptr);
  // Decided on the file's real folder, not on the site or spelling that
  // reached it; a missing file by the folder it would be in, should it be
  // written before it is read.
  if (untrusted != nullptr) *untrusted = false;
  const bool folders = untrusted != nullptr && !m_parms->untrustedFolders.empty();
  if (uploaded != nullptr || folders) {
    const std::string where = real != nullptr ? std::string(real) : realPathOrWouldBe(name);
    if (folders) *untrusted = inUntrustedRealFolder(where);
    if (uploaded != nullptr) {
      const size_t cut = where.find_last_of('/');
      *uploaded = cut != std::string::npos && cut > 0 && inUploadFolder(where.substr(0, cut).c_str());
    }
  }
  if (real == nullptr) return false;  // nothing there: answered as missing
  const std::string& root = realRoot();
  const size_t n = root.size();
  const bool inside = n > 0 && std::strncmp(real, root.c_str(), n) == 0 &&
                      (real[n] == '\0' || real[n] == '/' || root == "/");
  std::free(real);
  return !inside;
}

bool LP_HTTP::fileStatistics(Message_t* message, const std::string& path, struct stat* st, int* result) {
  if (::stat(path.c_str(), st) == 0) {
    *result = Toskel::CONTEXT_EVALUATE_CONTINUE;
    return true;
  }
  const int e = errno;
  const std::string url = encodeForError(m_urlPath);
  // A name longer than the file system takes names no file: missing too.
  if (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG) {
    m_status = 404;
    TSK_LOG(I, "LPH", __LINE__) << "No such file, filename: " << utils::client_log::quote(path) << log_endl;
    *result = writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", url.c_str());
  } else if (e == EINVAL) {
    Super_Context::printMessage(true, __FILE__, __LINE__, 1, 520, nullptr, 0,
                                "invalid parameter to retrieve file status for file: %s, URL: %s", path.c_str(),
                                url.c_str());
    *result = writeHtmlErrorMessage(__FILE__, __LINE__, message, 520, "URL: %s", url.c_str());
  } else {
    Super_Context::printMessage(true, __FILE__, __LINE__, 1, 420, nullptr, 0,
                                "there is impossible to retrieve file statistics for file: %s, URL: %s errno: %d",
                                path.c_str(), url.c_str(), e);
    *result = writeHtmlErrorMessage(__FILE__, __LINE__, message, 420, "URL: %s", url.c_str());
  }
  return false;
}

int LP_HTTP::refuseOutside(Message_t* message) {
  TSK_LOG(W, "LPH", __LINE__) << "File outside the site's root, filename: " << utils::client_log::quote(m_fileName) << log_endl;
  return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_urlPath).c_str());
}

int LP_HTTP::httpSendFile(Message_t* message) {
  m_status = 0;
  closeUpload();
  phase |= PHASE_PRIVATE;
  if (m_parms->serverName.empty())
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 406, "HTTP error - the parameter host name is missing");
  if (m_site->rootPath.empty())
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 406, "HTTP error - the parameter root path is missing");
  const std::string prefix = m_site->url == "/" ? std::string("/") : m_site->url + "/";
  const std::string tail = m_urlPath.size() > prefix.size() ? m_urlPath.substr(prefix.size()) : std::string();
  m_fileName = absoluteRoot();
  if (!tail.empty()) {
    if (m_fileName.empty() || m_fileName.back() != '/') m_fileName += '/';
    m_fileName += tail;
  }
  // An upload still arriving, or a file the module is still writing, is only
  // a part of some file: never served.
  if (m_fileName.find("..") != std::string::npos || wholefile::isTemporary(m_fileName)) {
    TSK_LOG(W, "LPH", __LINE__) << "Invalid file name, filename: " << utils::client_log::quote(m_fileName) << log_endl;
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_urlPath).c_str());
  }
  struct stat st;
  const bool there = ::stat(m_fileName.c_str(), &st) == 0;
  if (there && unserved(st)) {
    m_status = 404;
    TSK_LOG(I, "LPH", __LINE__) << "No such file, filename: " << utils::client_log::quote(m_fileName) << log_endl;
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_urlPath).c_str());
  }
  // A link inside the root may point anywhere: what it leads to must be
  // inside too. A kept copy was read after that proof under the same real
  // root, and its bytes are what is sent while the file keeps its size and
  // time: no second proof.
  std::shared_ptr<const StaticFile> kept;
  if (there && S_ISREG(st.st_mode)) {
    const int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    kept = s_fileCache.find(m_fileName, st.st_size, mtimeNs);
  }
  // An uploaded file is anyone's content: never a server page, only a download.
  m_fileUploaded = false;
  m_fileUntrusted = false;
  if (kept == nullptr || kept->realRoot.empty() || kept->realRoot != realRoot()) {
    kept.reset();
    if (leavesRoot(m_fileName, &m_fileUploaded, &m_fileUntrusted)) return refuseOutside(message);
  } else {
    m_fileUploaded = kept->uploaded;
    m_fileUntrusted = kept->untrusted;
  }
  // What anyone may have written (a browser's own files, uploads, cached
  // images) is never run as a page of this origin: by the folder the path
  // names on this site, and by the folder the file really lies in.
  bool untrusted = m_fileUntrusted || m_site->inUntrustedFolder(m_urlPath);
  std::string extension = extensionOf(m_fileName);
  if (!m_fileUploaded && !untrusted && !extension.empty() && m_parms->srvPageExt.exists(extension))
    return contextOwnedRequisition(message, DYN_SERVER_PAGE);
  int result = Toskel::CONTEXT_EVALUATE_CONTINUE;
  if (!there && !fileStatistics(message, m_fileName, &st, &result)) return result;
  m_fileBytes = st.st_size;
  m_fileMtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (S_ISDIR(st.st_mode)) {
    if (m_urlPath.empty() || m_urlPath.back() != '/') {
      if (m_hostField == nullptr)
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_urlPath).c_str());
      // The path as the browser can send it back (percent-encoded: a decoded
      // path may hold any byte); a Host that is no host[:port] is not echoed,
      // the browser resolves the path against the URL it asked for.
      const std::string& host = m_hostField->firstValue();
      const std::string path = percentEncode(m_urlPath, "-._~!$&'()*,;=:@/") + "/";
      const std::string location = isHostAndPort(host, true) ? m_scheme + "://" + host + path : path;
      m_outFields.add("location", location.c_str());
      m_status = 301;
      return writeHeaderOnly(message);
    }
    if (untrusted) {
      TSK_LOG(W, "LPH", __LINE__) << "No default page in an untrusted folder, filename: " << utils::client_log::quote(m_fileName) << log_endl;
      return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_urlPath).c_str());
    }
    if (m_site->defaultPages.empty()) {
      TSK_LOG(W, "LPH", __LINE__) << "Error defaultPage missing" << log_endl;
      return writeHtmlErrorMessage(__FILE__, __LINE__, message, 406, "HTTP error - the parameter default page is missing");
    }
    std::string dir = m_site->rootPath + tail;
    if (dir.empty() || dir.back() != '/') dir += '/';
    bool found = false;
    for (const std::string& page : m_site->defaultPages) {
      m_fileName = dir + page;
      if (leavesRoot(m_fileName, &m_fileUploaded, &m_fileUntrusted)) return refuseOutside(message);
      untrusted = untrusted || m_fileUntrusted;
      extension = extensionOf(m_fileName);
      if (!m_fileUploaded && !untrusted && !extension.empty() && m_parms->srvPageExt.exists(extension))
        return contextOwnedRequisition(message, DYN_SERVER_PAGE);
      if (::stat(m_fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !unserved(st)) {
        found = true;
        m_fileBytes = st.st_size;
        m_fileMtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        break;
      }
    }
    if (!found) return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_urlPath).c_str());
  }
  m_fileType = m_fileUploaded ? std::string("application/octet-stream") : m_parms->contentTypes.get(extension);
  m_cachedFile = kept != nullptr ? kept : s_fileCache.find(m_fileName, m_fileBytes, m_fileMtimeNs);
  if (m_cachedFile != nullptr && m_cachedFile->type == m_fileType) {
    m_fileDate = m_cachedFile->date;
    m_fileTag = m_cachedFile->tag;
  } else {
    m_cachedFile.reset();  // read again and kept with this type
    m_fileDate = httpDate(st.st_mtime);
    m_fileTag.clear();
  }
  if (s_DateCtrl) m_outFields.add("Last-Modified", m_fileDate.c_str());
  if (m_parms->eTags) {
    if (m_fileTag.empty()) m_fileTag = makeETag(m_fileName + m_fileDate + m_fileType);
    m_outFields.add("ETag", m_fileTag.c_str());
    const HTTP_Field_s* inm = m_parser.headers.find("if-none-match");
    bool unchanged = false;
    if (inm != nullptr)
      for (const std::string& value : inm->values) unchanged = unchanged || entityTagListHolds(value, m_fileTag);
    if (unchanged) {
      if (m_status == 0) m_status = 304;
      m_cachedFile.reset();
      return writeHeaderOnly(message);
    }
  }
  m_outFields.add("Content-Type", m_fileType.c_str());
  if (m_fileUploaded || untrusted) addUntrustedFields(m_fileUploaded || canRunScript(extension, m_fileType));
  // A body (never read for a file) still goes the context's way, inflated as before.
  const int r = m_site->fileCacheControl && m_parser.body.size == 0 ? siteFileFields(message)
                                                                     : contextOwnedRequisition(message, DYN_FILE);
  if (r != Toskel::CONTEXT_EVALUATE_CONTINUE) {
    m_cachedFile.reset();
    return r;
  }
  const int sent = sendFile(message, extension);
  m_cachedFile.reset();
  return sent;
}

void LP_HTTP::addUntrustedFields(bool attachment) {
  if (attachment) m_outFields.add("Content-Disposition", attachmentDisposition(m_fileName, true).c_str());
  m_outFields.add("X-Content-Type-Options", "nosniff");
  // Shown inline or not, it runs no script and has an origin of its own.
  m_outFields.add("Content-Security-Policy", "sandbox");
  m_ownFieldsFirst = true;
}

int LP_HTTP::siteFileFields(Message_t* message) {
  if (m_site->enabled == 0) return notFound(message, __LINE__);
  if (const char* cache = m_site->fileCacheControl(m_requestPath)) m_outFields.add("Cache-Control", cache);
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

int LP_HTTP::sendFile(Message_t* message, const std::string& extension) {
  std::string lower = extension;
  asciiLowerInPlace(lower);
  if (s_dontZipMap.contains(lower)) m_gzip = 0;
  m_chunk = CHUNK_NONE;
  m_status = 200;
  const bool attachment = m_outFields.find("Content-Disposition") != nullptr;
  for (HTTP_Field_s* f = m_parser.queryFields.first(); f != nullptr && !attachment; f = m_parser.queryFields.next()) {
    if (f->name == "download" && f->firstValue() == "1") {
      // The file's own type gives way: one type, the download's.
      if (HTTP_Field_s* type = m_outFields.find("Content-Type")) type->values.assign(1, "application/octet-stream");
      else m_outFields.add("Content-Type", "application/octet-stream");
      m_outFields.add("Content-Disposition", attachmentDisposition(m_fileName, false).c_str());
      m_outFields.add("Cache-Control", "private");
      m_outFields.add("Content-Description", "File Transfer");
      m_outFields.add("Content-Transfer-Encoding", "binary");
    }
  }
  std::shared_ptr<const StaticFile> cached = m_cachedFile;
  if (cached == nullptr && m_fileBytes >= 0 && m_fileBytes <= FileCache::kMaxFile) {
    std::FILE* f = std::fopen(m_fileName.c_str(), "rb");
    if (f != nullptr) {
      auto fresh = std::make_shared<StaticFile>();
      fresh->size = m_fileBytes;
      fresh->mtimeNs = m_fileMtimeNs;
      fresh->type = m_fileType;
      fresh->date = m_fileDate;
      fresh->tag = m_fileTag;
      fresh->realRoot = realRoot();
      fresh->uploaded = m_fileUploaded;
      fresh->untrusted = m_fileUntrusted;
      fresh->bytes.resize(static_cast<size_t>(m_fileBytes));
      const size_t n = m_fileBytes > 0 ? std::fread(&fresh->bytes[0], 1, fresh->bytes.size(), f) : 0;
      // A file that grew or shrank while being read is not kept.
      const bool whole = n == fresh->bytes.size() && std::fgetc(f) == EOF;
      std::fclose(f);
      if (whole) {
        // Same stream settings as a body compressed on the way out, so the bytes are identical.
        if (!fresh->bytes.empty() && compressBody(fresh->bytes.data(), fresh->bytes.size()))
          fresh->gzip.assign(m_deflated.data, m_deflated.size);
        s_fileCache.put(m_fileName, fresh);
        cached = fresh;
      }
    }
  }
  if (cached != nullptr) {
    // An incompressible file (no gzip form) goes out as it is.
    const bool gzip =
        m_gzip == 1 && !isHead() && !cached->gzip.empty() && m_outFields.find("Content-Encoding") == nullptr;
    const std::string& body = gzip ? cached->gzip : cached->bytes;
    if (gzip) m_outFields.add("Content-Encoding", "gzip");
    int r;
    if (m_subProtocol != PROTOCOL_WEBSOCKET && m_chunk == CHUNK_NONE && m_remaining == 0 && m_headerPending) {
      // The header of the whole body, then the kept bytes themselves.
      m_encoded.reset();
      if (makeHttpHeader(body.size()) != 0) {
        TSK_LOG(E, "LPH", __LINE__) << "encode error, file name: " << utils::client_log::quote(m_fileName) << log_endl;
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 500, "Internal server error");
      }
      if (!isHead() && !m_lps->sendsFiles(this) &&
          (static_cast<int64_t>(body.size()) > FileStream::kKeptPiece || !roomFor(m_encoded.size + body.size()))) {
        // Through a layer that encrypts it, the body goes in pieces as the
        // connection takes them, never encrypted whole ahead of the socket;
        // one that would take what waits past the bound waits for the answers
        // before it to drain.
        m_stream.kept = cached;
        m_stream.keptBytes = body.data();
        m_stream.next = 0;
        m_stream.end = static_cast<int64_t>(body.size());
        m_stream.direct = false;
        return sendPieces(message);
      }
      r = writeShared(message, cached, body.data(), isHead() ? 0 : body.size());
    } else {
      const int keep = m_gzip;
      m_gzip = 0;  // the body is already in its final form
      const int e = encode(body.data(), body.size());
      m_gzip = keep;
      if (e != 0) {
        TSK_LOG(E, "LPH", __LINE__) << "encode error, file name: " << utils::client_log::quote(m_fileName) << log_endl;
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 500, "Internal server error");
      }
      r = write(message, m_encoded.data, m_encoded.size);
    }
    m_encoded.allocBuffer(0);  // written (copied): the block goes back
    return r;
  }
  return streamFile(message);
}

int LP_HTTP::streamFile(Message_t* message) {
  const int fd = ::open(m_fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors the file is there all the same: the client may try again.
    if (descriptorsRanOut(errno, m_fileName))
      return writeHtmlErrorMessage(__FILE__, __LINE__, message, 503, "URL: %s", encodeForError(m_urlPath).c_str());
    TSK_LOG(W, "LPH", __LINE__) << "Error opening file, filename: " << utils::client_log::quote(m_fileName) << log_endl;
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_urlPath).c_str());
  }
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    TSK_LOG(E, "LPH", __LINE__) << "read error: " << errno << ", file name: " << utils::client_log::quote(m_fileName) << log_endl;
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 500, "Internal server error");
  }
  // Sent as it is: compressing a large body for every request costs more
  // than the bytes it saves.
  m_chunk = CHUNK_NONE;
  m_encoded.reset();
  if (m_subProtocol == PROTOCOL_WEBSOCKET || m_remaining != 0 || !m_headerPending ||
      makeHttpHeader(static_cast<uint64_t>(st.st_size)) != 0) {
    TSK_LOG(E, "LPH", __LINE__) << "encode error, file name: " << utils::client_log::quote(m_fileName) << log_endl;
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 500, "Internal server error");
  }
  // A HEAD answer is the header alone: nothing of the file is read.
  if (isHead() || st.st_size == 0) {
    const int r = write(message, m_encoded.data, m_encoded.size);
    m_encoded.allocBuffer(0);
    return r;
  }
  m_stream.file = std::move(file);
  m_stream.next = 0;
  m_stream.end = st.st_size;
  m_stream.direct = m_lps->sendsFiles(this);
  return sendPieces(message);
}

bool LP_HTTP::roomFor(uint64_t bytes) const {
  // Its own writes' completions come back to this layer, so an answer that
  // waits for room while one is on its way is sure to go on.
  if (m_writesInFlight == 0 || handle == nullptr) return true;
  return handle->unwrittenBytes() + bytes <= Logical_Protocols::kUnwrittenBound;
}

int LP_HTTP::sendPieces(Message_t* message) {
  FileStream& s = m_stream;
  // The first piece carries the header. Sent by the kernel from the file, it
  // goes at once, whatever answers before it are still on their way
  // (pipelined). A piece a layer encodes is the connection's own memory
  // until written: it goes only while what waits, it included, stays within
  // what the connection may leave unwritten, so that a reader that stalls
  // holds no more than that, however many answers it asked for.
  const int inFlight = s.kept != nullptr ? FileStream::kKeptPiecesInFlight : FileStream::kPiecesInFlight;
  while (streaming() && s.next < s.end) {
    const int64_t piece = s.direct ? FileStream::kPiece : s.kept != nullptr ? FileStream::kKeptPiece : FileStream::kLayerPiece;
    const int64_t n = std::min(piece, s.end - s.next);
    const bool turn = m_writesInFlight < inFlight || s.next == 0;
    // The header goes with the first piece.
    const char* head = s.head.empty() ? m_encoded.data : s.head.data();
    const uint64_t headSize = s.head.empty() ? m_encoded.size : s.head.size();
    if (!turn || (!s.direct && !roomFor(headSize + static_cast<uint64_t>(n)))) {
      // Every message that reaches this layer starts with m_encoded empty.
      if (headSize > 0 && s.head.empty()) s.head.assign(m_encoded.data, m_encoded.size);
      break;
    }
    long r;
    if (s.kept != nullptr) {
      r = m_lps->HandleWrite(head, headSize, s.kept, s.keptBytes + s.next, static_cast<uint64_t>(n), this);
    } else if (s.direct) {
      r = m_lps->HandleWriteFile(head, headSize, s.file, s.file->fd(), s.next, static_cast<uint64_t>(n), this);
    } else {
      std::shared_ptr<std::string> piece;
      for (const auto& p : s.pieces)
        if (p.use_count() == 1) piece = p;
      if (piece == nullptr) piece = s.pieces.emplace_back(std::make_shared<std::string>());
      piece->resize(static_cast<size_t>(n));
      int64_t got = 0;
      while (got < n) {
        const ssize_t k = ::pread(s.file->fd(), &(*piece)[static_cast<size_t>(got)], static_cast<size_t>(n - got),
                                  static_cast<off_t>(s.next + got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += k;
      }
      if (got < n) {
        // Cut shorter (or unreadable) since its length was sent: the answer
        // cannot be completed, the connection ends.
        TSK_LOG(E, "LPH", __LINE__) << "read error: " << errno << ", file name: " << utils::client_log::quote(m_fileName) << log_endl;
        endStream();
        return Toskel::CONTEXT_EVALUATE_ERROR;
      }
      r = m_lps->HandleWrite(head, headSize, piece, piece->data(), static_cast<uint64_t>(n), this);
    }
    m_encoded.allocBuffer(0);  // the header went with the first piece
    s.head.clear();
    if (r != 0) {
      endStream();
      Super_Context::printMessage(true, __FILE__, __LINE__, 3, r, nullptr, 0, "LP_HTTP::write, error: %d",
                                  static_cast<int>(r));
      return processError(message, static_cast<int>(r));
    }
    ++m_writesInFlight;
    s.next += n;
  }
  if (streaming() && s.next >= s.end && m_writesInFlight == 0) endStream();
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

void LP_HTTP::endStream() {
  m_stream.file.reset();
  m_stream.kept.reset();
  m_stream.keptBytes = nullptr;
  m_stream.pieces.clear();
  std::string().swap(m_stream.head);
  m_stream.next = m_stream.end = 0;
}

}  // namespace Tessaro
