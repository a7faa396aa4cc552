// Answers of the HTTP layer that need no context: OPTIONS and cross-origin
// preflights, configured redirections and uploads in slices.
#include "tsk/http_cors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "lib_base/diskroom.h"
#include "lib_base/wholefile.h"
#include "tsk/http_fields.h"
#include "tsk/http_response.h"
#include "tsk/log.h"
#include "tsk/lp_http.h"
#include "tsk/context.h"
#include "tsk/handle.h"
#include "tsk/super_context.h"
#include "utils/client_log.h"

namespace Tessaro {

namespace {
bool containsNoCase(std::string text, const char* what) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(what) != std::string::npos;
}

// An origin ("scheme://host[:port]") or a Host field ("host[:port]") taken
// apart, lower case; a missing port is the default one of the scheme given.
struct OriginParts {
  std::string scheme, host, port;
  bool ok = false;
};

void splitAuthority(std::string_view authority, const std::string& scheme, OriginParts& parts) {
  std::string_view host, port;
  parts.ok = splitHostPort(trimBlanks(authority), true, &host, &port);
  if (!parts.ok) return;
  parts.host = asciiLower(std::string(host));
  parts.port = port.empty() ? (scheme == "https" ? "443" : scheme == "http" ? "80" : "") : std::string(port);
}

OriginParts splitOrigin(const std::string& text) {
  OriginParts parts;
  std::string origin = asciiLower(text);
  if (!origin.empty() && origin.back() == '/') origin.pop_back();  // as a setting may be written
  const size_t at = origin.find("://");
  if (at == std::string::npos || at == 0 || at + 3 >= origin.size()) return parts;
  parts.scheme = origin.substr(0, at);
  splitAuthority(origin.substr(at + 3), parts.scheme, parts);
  return parts;
}

bool isNameChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

// A host name without the final dot of a fully qualified one ("h.example.").
std::string withoutFinalDot(std::string name) {
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

// Whether a Host field's host (lower case, an IPv6 address in brackets)
// names this server: an IP literal, "localhost", the machine's own names or
// a listed one. A page can only be served under such a name by this server
// or by whoever points a name of their own at it.
bool namesThisServer(const std::string& host, const std::vector<std::string>& listed) {
  in_addr v4;
  in6_addr v6;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.substr(0, inner.find('%')).c_str(), &v6) == 1;
  }
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
  const std::string name = withoutFinalDot(host);
  if (name == "localhost") return true;
  for (const std::string& own : machineHostNames())
    if (own == name) return true;
  for (const std::string& entry : listed)
    if (entry == "*" || withoutFinalDot(asciiLower(entry)) == name) return true;
  return false;
}

constexpr const char* kForeignOrigin = "page of another origin";
constexpr const char* kForeignHost = "page under a host name not the server's";

// A file size: decimal digits only, up to the largest signed 64-bit number.
bool readFileSize(const std::string& text, uint64_t& size) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  size = std::strtoull(text.c_str(), nullptr, 10);
  return size <= static_cast<uint64_t>(INT64_MAX);
}

// A name as it may stand between the single quotes of an upload reply: a
// quote or backslash of the name cannot end the text or make a field.
std::string replyText(const std::string& name) {
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '\'' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    } else {
      out += ch;
    }
  }
  return out;
}

// The room of the uploads still arriving, by upload folder: each holds its
// announced size from its first slice on, so uploads side by side cannot
// pass the folder's bound together.
struct UploadsArriving {
  std::mutex lock;
  std::map<std::string, uint64_t> reserved;
};

UploadsArriving& Arriving() {
  // Never freed: a connection may close after the process's statics are gone.
  static UploadsArriving* arriving = new UploadsArriving();
  return *arriving;
}
}  // namespace

bool isOriginText(const std::string& text) {
  const OriginParts parts = splitOrigin(text);
  if (!parts.ok || parts.port.size() > 5 || !std::isalpha(static_cast<unsigned char>(parts.scheme.front())))
    return false;
  for (char c : parts.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  if (parts.host.front() == '[') return namesThisServer(parts.host, {});
  for (char c : parts.host)
    if (!isNameChar(static_cast<unsigned char>(c)) || c == '_') return false;
  return true;
}

bool isHostNameText(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isNameChar(static_cast<unsigned char>(c))) return false;
  return true;
}

const std::vector<std::string>& machineHostNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return out;
    out.push_back(withoutFinalDot(asciiLower(host)));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
      if (found != nullptr && found->ai_canonname != nullptr && isHostNameText(found->ai_canonname)) {
        const std::string full = withoutFinalDot(asciiLower(found->ai_canonname));
        if (full != out.front()) out.push_back(full);
      }
      freeaddrinfo(found);
    }
    return out;
  }();
  return names;
}

std::string LP_HTTP::peerAddress() const {
  char host[64] = "", port[16] = "";
  if (handle == nullptr ||
      Context_t::getHostAddress(reinterpret_cast<const sockaddr*>(&handle->peerAddress), host, sizeof host, port,
                                sizeof port) != 0)
    return std::string();
  return host;
}

std::string LP_HTTP::browserScheme() const {
  const HTTP_Field_s* proto = m_parser.headers.find("X-Forwarded-Proto");
  if (proto == nullptr || m_parms == nullptr || !m_parms->trustedProxy) return m_scheme;
  const std::string peer = peerAddress();
  if (peer.empty() || !m_parms->trustedProxy(peer)) return m_scheme;
  // The first proxy's word: the scheme the browser itself used.
  const std::string& value = proto->firstValue();
  const std::string scheme = asciiLower(std::string(trimBlanks(std::string_view(value).substr(0, value.find(',')))));
  return scheme == "http" || scheme == "https" ? scheme : m_scheme;
}

const char* LP_HTTP::originRefusal() const {
  const HTTP_Field_s* originField = m_parser.headers.find("Origin");
  if (originField == nullptr) return nullptr;
  // A browser sends "scheme://host[:port]" or "null"; any other text is a
  // program's (the framework's own client sends its address) and no page's.
  const std::string text = originField->valuesStr();
  if (text.find("://") == std::string::npos && asciiLower(text) != "null") return nullptr;
  const OriginParts origin = splitOrigin(text);
  if (!origin.ok) return kForeignOrigin;  // "null" and the like: an opaque page
  // The Host's port, when it has none, is the default of the scheme the
  // request came in with (as the proxy in front reports it), never the one
  // the page claims.
  OriginParts own;
  const HTTP_Field_s* hostField = m_parser.headers.find("Host");
  if (hostField != nullptr) splitAuthority(hostField->firstValue(), browserScheme(), own);
  static const std::vector<std::string> kNoNames;
  if (!own.ok || !namesThisServer(own.host, m_parms != nullptr ? m_parms->serverNames : kNoNames))
    return kForeignHost;
  // The server's own pages: the same host and port as the request went to.
  // The scheme is not compared: a proxy in front may end TLS.
  if (own.host == origin.host && own.port == origin.port) return nullptr;
  if (m_parms == nullptr) return kForeignOrigin;
  for (const std::string& entry : m_parms->allowedOrigins) {
    if (entry == "*") return nullptr;
    const OriginParts allowed = splitOrigin(entry);
    if (allowed.ok && allowed.scheme == origin.scheme && allowed.host == origin.host && allowed.port == origin.port)
      return nullptr;
  }
  return kForeignOrigin;
}

int LP_HTTP::refuseForeignOrigin(Message_t* message, const char* refusal) {
  const HTTP_Field_s* originField = m_parser.headers.find("Origin");
  const HTTP_Field_s* hostField = m_parser.headers.find("Host");
  const std::string origin = originField != nullptr ? originField->valuesStr() : std::string();
  const std::string host = hostField != nullptr ? hostField->firstValue() : std::string();
  const bool foreignHost = refusal == kForeignHost;
  const std::string peer = peerAddress();
  const std::string client =
      m_parms != nullptr && m_parms->clientOf ? m_parms->clientOf(peer, m_parser.headers.find("X-Forwarded-For")) : peer;
  {
    const utils::client_log::ClientScope scope(client);
    if (foreignHost)
      utils::client_log::print(refusal, "[WARN] Refused a page's request to a host name not in ServerNames: Host '%s', "
                                        "Origin '%s', URL '%s' (403)\n",
                               utils::client_log::quote(host).c_str(), utils::client_log::quote(origin).c_str(),
                               utils::client_log::quote(m_urlPath).c_str());
    else
      utils::client_log::print(refusal, "[WARN] Refused a page of another origin: Origin '%s', URL '%s' (403)\n",
                               utils::client_log::quote(origin).c_str(), utils::client_log::quote(m_urlPath).c_str());
  }
  TSK_LOG(W, "LPH", __LINE__) << "request refused, " << refusal << ", origin: " << utils::client_log::quote(origin)
                              << ", host: " << utils::client_log::quote(host)
                              << ", URL: " << utils::client_log::quote(m_urlPath) << log_endl;
  if (foreignHost)
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 403, "host not allowed: %s",
                                 encodeForError(host).c_str());
  return writeHtmlErrorMessage(__FILE__, __LINE__, message, 403, "origin not allowed: %s",
                               encodeForError(origin).c_str());
}

int LP_HTTP::dizoRizadaOptions(Message_t* message) {
  HTTP_Field_s* requestHeaders = m_parser.headers.find("Access-Control-Request-Headers");
  HTTP_Field_s* requestMethod = m_parser.headers.find("Access-Control-Request-Method");
  if (requestHeaders != nullptr || requestMethod != nullptr) {
    m_status = dizoRizadaCrossDomainHandshaking(requestHeaders, requestMethod);
  } else if (m_parms->optionsMode != 2 && m_dynReq != nullptr && m_dynReq->methods.exists("OPTIONS")) {
    return contextOwnedRequisition(message, DYN_REQUEST);
  } else {
    m_status = 200;
    if (!m_allowedMethods.exists("OPTIONS")) m_allowedMethods.add("OPTIONS");
    m_outFields.add("Allow", m_allowedMethods.toString().c_str());
  }
  const int r = writeHeaderOnly(message);
  return r == Toskel::CONTEXT_EVALUATE_CONTINUE ? nextRequest(message) : r;
}

int LP_HTTP::dizoRizadaCrossDomainHandshaking(HTTP_Field_s* requestHeaders, HTTP_Field_s* requestMethod) {
  if (m_originField == nullptr) {
    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -2, nullptr, 0,
                                "cross domain server handshaking header without field '%s'", "Origin");
    return 400;
  }
  int status = 200;
  if (m_hostField == nullptr) {
    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0,
                                "cross domain server handshaking header without field '%s'", "Host");
    status = 400;
  }
  if (m_cors == nullptr) {
    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0,
                                "cross domain server handshaking error, unauthorized domain '%s'",
                                m_originField->valuesStr().c_str());
    status = 401;
  }
  if (requestMethod != nullptr) {
    METHODS_V asked;
    asked = requestMethod->valuesStr();
    m_allowedMethods &= asked;
    if (m_allowedMethods.empty() || !m_allowedMethods.exists("OPTIONS")) m_allowedMethods.add("OPTIONS");
    m_outFields.add("Access-Control-Allow-Methods", m_allowedMethods.toString().c_str());
  }
  const std::string headers = requestHeaders != nullptr ? requestHeaders->valuesStr() : std::string();
  if (!headers.empty()) {
    m_outFields.add("Access-Control-Allow-Headers", headers.c_str());
    if (containsNoCase(headers, "authorization") || containsNoCase(headers, "set-cookie"))
      m_outFields.add("Access-Control-Allow-Credentials", "true");
  } else {
    m_outFields.add("Access-Control-Allow-Headers", "content-type, x-requested-with, origin, accept");
  }
  if (m_hostField != nullptr) m_outFields.add("Host", m_hostField->firstValue().c_str());
  m_outFields.add("Access-Control-Max-Age", "600");
  m_outFields.add("Vary", "Accept-Encoding, Origin");
  return status;
}

int LP_HTTP::verifyRedirection(Message_t* message) {
  const HTTP_Redirection* entry = m_parms->redirections.search(m_urlPath);
  if (entry == nullptr) return Toskel::CONTEXT_EVALUATE_CONTINUE;
  std::string target = entry->target;
  if (entry->kind == 1 && m_site != nullptr && m_urlPath.size() > m_site->url.size())
    target += m_urlPath.substr(m_site->url.size());
  m_chunk = CHUNK_LAST;
  m_outFields.add("location", target.c_str());
  m_encoded.reset();
  if (entry->kind == 0) {
    m_status = 302;
    const std::string body =
        "<html><head><meta charset=\"UTF-8\">"
        "<script type=\"text/javascript\">setTimeout(function(){location.href=\"" +
        target +
        "\"} , 3000);</script>"
        "<title>Document Moved</title></head><body bgcolor=\"#f2f2f2\">"
        "<center>Please wait, the document will be redirected in 3 seconds...<br>"
        "<br>If you aren't automatically redirected, click here<a href=\"" +
        target + "\">" + target + "</a>...</center></body></html>";
    const int savedGzip = m_gzip;
    m_gzip = 0;
    const int e = encode(body.data(), body.size());
    m_gzip = savedGzip;
    if (e != 0) return Toskel::CONTEXT_EVALUATE_DONE;
  } else {
    m_status = 307;
    m_outFields.add("Non-Authoritative-Reason", "HSTS");
    if (makeHttpHeader(0) != 0) return Toskel::CONTEXT_EVALUATE_DONE;
    m_encoded.append("0\r\n\r\n", 5);
    m_chunk = CHUNK_NONE;
    m_headerPending = true;
  }
  const int r = write(message, m_encoded.data, m_encoded.size);
  m_encoded.allocBuffer(0);  // written (copied): the block goes back
  return r == Toskel::CONTEXT_EVALUATE_CONTINUE ? nextRequest(message) : r;
}

const char* const LP_HTTP::kUploadTooLarge = "{status:1, message:'error the file is too large, file %s'}";
const char* const LP_HTTP::kUploadNoRoom = "{status:1, message:'error no room on the disk for the file, file %s'}";

bool LP_HTTP::isUploadRequest() const {
  const HTTP_Field_s* f = m_parser.headers.find("X-REQUESTED-UPLOAD");
  return f != nullptr && f->firstValue() == "XMLHttpUpload";
}

void LP_HTTP::closeUpload() {
  if (m_uploadReserved != 0) {
    UploadsArriving& a = Arriving();
    std::lock_guard<std::mutex> g(a.lock);
    auto it = a.reserved.find(m_uploadFolder);
    if (it != a.reserved.end() && (it->second -= std::min(it->second, m_uploadReserved)) == 0) a.reserved.erase(it);
    m_uploadReserved = 0;
  }
  if (m_file != nullptr) std::fclose(m_file);
  m_file = nullptr;
  // An upload given up before all its bytes came leaves nothing behind.
  if (!m_uploadTemp.empty()) ::unlink(m_uploadTemp.c_str());
  m_uploadTemp.clear();
  m_uploadName.clear();
}

bool LP_HTTP::commitUpload() {
  const int fd = ::fileno(m_file);
  bool ok = std::fflush(m_file) == 0 && ::fchmod(fd, 0644) == 0;
  ok = std::fclose(m_file) == 0 && ok;
  m_file = nullptr;
  // One rename: a reader sees the previous file or this one whole, and of two
  // uploads of one name the last one done wins.
  ok = ok && wholefile::putInPlace(m_uploadTemp, m_uploadPath);
  if (ok) m_uploadTemp.clear();
  closeUpload();
  return ok;
}

int LP_HTTP::uploadReply(Message_t* message, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  m_chunk = CHUNK_NONE;
  // A text, never a page: its file name is the browser's own.
  m_outFields.add("Content-Type", "text/plain");
  if (encode(text, std::strlen(text)) != 0) return Toskel::CONTEXT_EVALUATE_DONE;
  const int r = write(message, m_encoded.data, m_encoded.size);
  m_encoded.allocBuffer(0);  // written (copied): the block goes back
  return r == Toskel::CONTEXT_EVALUATE_CONTINUE ? nextRequest(message) : r;
}

int LP_HTTP::uploadFile(Message_t* message) {
  phase |= PHASE_PRIVATE;
  if (m_uploadStep == 0) {
    // The first piece of a slice: its fields are read, the file opened.
    const int r = beginSlice(message);
    if (m_uploadStep == 0) return r;  // answered with an error page
  }
  // Each piece goes to the file as it arrives; nothing of the slice is kept.
  const uint64_t piece = m_parser.body.size;
  m_sliceBytes += piece;
  if (m_uploadStep == 1 && piece > m_fileSize - m_bytes) {
    refuseSize(m_bytes + piece);
  } else if (m_uploadStep == 1 && piece > 0) {
    m_bytes += piece;
    // The disk's reserve is kept whatever else writes there meanwhile.
    const size_t written = diskroom::allows(piece) ? std::fwrite(m_parser.body.data, 1, piece, m_file) : 0;
    if (written < piece) {
      char text[1024];
      std::snprintf(text, sizeof text,
                    "{status:1, message:'error writing on file %s, bytes received: %u, bytes written: %d'}",
                    replyText(m_fileName).c_str(), static_cast<unsigned>(m_sliceBytes),
                    static_cast<int>(m_sliceBytes - piece + written));
      closeUpload();
      m_uploadRefusal = text;
      m_uploadStep = 2;
    }
  }
  m_parser.body.reset();
  if (!m_messageComplete) return read(message);
  // The last slice must bring the file to its size exactly.
  if (m_uploadStep == 1 && m_slice >= m_slices && m_bytes != m_fileSize) refuseSize(m_bytes);
  if (m_uploadStep == 2) return uploadReply(message, "%s", m_uploadRefusal.c_str());
  const std::string name = replyText(m_fileName);
  const unsigned percentage = m_slices < 1 ? 0 : static_cast<unsigned>(m_slice * 100 / m_slices);
  const unsigned slice = static_cast<unsigned>(m_slice), total = static_cast<unsigned>(m_slices);
  const auto bytes = static_cast<unsigned long long>(m_bytes), fileSize = static_cast<unsigned long long>(m_fileSize);
  if (m_slice < m_slices)
    return uploadReply(message,
                       "{status:0, filename:'%s', slice:%u, slices:%u, percentage:%u, bytes:%llu, filesize:%llu}",
                       name.c_str(), slice, total, percentage, bytes, fileSize);
  if (!commitUpload())
    return uploadReply(message, "{status:1, message:'error moving file %s into place'}", name.c_str());
  return uploadReply(message,
                     "{status:9, filename:'%s', slice:%u, slices:%u, percentage:%u, bytes:%llu, filesize:%llu}",
                     name.c_str(), slice, total, percentage, bytes, fileSize);
}

void LP_HTTP::refuseSize(uint64_t received) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "{status:1, message:'error the bytes received differ from the file size, file %s, bytes received: "
                "%llu, file size: %llu'}",
                replyText(m_fileName).c_str(), static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(m_fileSize));
  closeUpload();
  m_uploadRefusal = text;
  m_uploadStep = 2;
}

int LP_HTTP::refuseUploadSize(Message_t* message, const char* format) {
  const HTTP_Field_s* nameField = m_parser.headers.find("file-name");
  const std::string shown = replyText(nameField != nullptr ? nameField->firstValue() : std::string());
  char text[1024];
  std::snprintf(text, sizeof text, format, shown.c_str());
  closeUpload();
  m_uploadStep = 0;
  const HTTP_Field_s* sizeField = m_parser.headers.find("file-size");
  TSK_LOG(W, "LPH", __LINE__) << "upload refused before its body, file: "
                              << utils::client_log::quote(nameField != nullptr ? nameField->firstValue() : "")
                              << ", size: " << utils::client_log::quote(sizeField != nullptr ? sizeField->firstValue() : "")
                              << ", body: " << m_parser.contentLength << log_endl;
  // The rest of the body is not read: the connection ends with the answer.
  m_status = 413;
  m_chunk = CHUNK_NONE;
  m_outConnection = CONNECTION_NONE;
  m_inConnection = CONNECTION_ERROR_SENT;
  phase |= PHASE_PRIVATE;
  m_outFields.add("Content-Type", "text/plain");
  if (encode(text, std::strlen(text)) != 0) return Toskel::CONTEXT_EVALUATE_DONE;
  const int r = write(message, m_encoded.data, m_encoded.size);
  m_encoded.allocBuffer(0);  // written (copied): the block goes back
  return r;
}

int LP_HTTP::refuseSlice(const char* format, const char* name) {
  char text[1024];
  if (name != nullptr)
    std::snprintf(text, sizeof text, format, name);
  else
    std::snprintf(text, sizeof text, "%s", format);
  m_uploadRefusal = text;
  m_uploadStep = 2;
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

int LP_HTTP::beginSlice(Message_t* message) {
  const HTTP_Field_s* nameField = m_parser.headers.find("file-name");
  // A slice naming another file starts that file: the open one is given up.
  if (m_file != nullptr && nameField != nullptr && nameField->firstValue() != m_uploadName) closeUpload();
  if (m_file == nullptr) {
    if (m_site == nullptr || m_site->rootPath.empty())
      return writeHtmlErrorMessage(__FILE__, __LINE__, message, 406, "HTTP error - the parameter root path is missing");
    if (nameField == nullptr) return refuseSlice("{status:1, message:'error the parameter file name is missing'}", nullptr);
    const std::string name = nameField->firstValue();
    m_fileName = name;
    const std::string shown = replyText(name);
    // The name is one file inside "upload/": no path of its own, nor the
    // name of an upload still arriving.
    if (name.find("..") != std::string::npos || name.find_first_of("/\\") != std::string::npos || name.empty() ||
        wholefile::isTemporary(name))
      return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_urlPath).c_str());
    std::string path = m_site->rootPath;
    if (!path.empty() && path.back() != '/') path += '/';
    path += "upload/" + name;
    const HTTP_Field_s* size = m_parser.headers.find("file-size");
    if (size == nullptr)
      return refuseSlice("{status:1, message:'error the parameter file size is missing, file %s'}", shown.c_str());
    if (!readFileSize(size->firstValue(), m_fileSize))
      return refuseSlice("{status:1, message:'error the parameter file size is invalid, file %s'}", shown.c_str());
    const HTTP_Field_s* slices = m_parser.headers.find("slices");
    if (slices == nullptr)
      return refuseSlice("{status:1, message:'error the parameter slices is missing, file %s'}", shown.c_str());
    m_slices = static_cast<int32_t>(std::strtol(slices->firstValue().c_str(), nullptr, 10));
    if (m_slices < 1)
      return refuseSlice("{status:1, message:'error the file must have at least one slice, file %s'}", shown.c_str());
    m_slice = 0;
    m_bytes = 0;
    // The whole file is one body, whatever its slices; a file that may not
    // be stored is refused before any of its bytes is read.
    if (m_parms != nullptr && m_parms->maxBodySize > 0 && m_fileSize > static_cast<uint64_t>(m_parms->maxBodySize))
      return refuseUploadSize(message, kUploadTooLarge);
    // Neither the folder nor the file may lead out of the root through a link.
    const std::string folder = path.substr(0, path.rfind('/'));
    if (leavesRoot(folder)) return refuseOutside(message);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return refuseSlice("{status:1, message:'error opening file %s'}", shown.c_str());
    // Room for the whole file, in the folder's bound and on the disk.
    if (const char* refusal = reserveUpload(folder)) return refuseUploadSize(message, refusal);
    // The upload's own file, next to where it goes: other uploads of the name
    // write theirs, and a reader of the name never sees a part.
    std::string temp;
    const int fd = wholefile::createBeside(path, temp);
    m_file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (m_file == nullptr && fd >= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
    if (m_file == nullptr) {
      closeUpload();
      return refuseSlice("{status:1, message:'error opening file %s'}", shown.c_str());
    }
    m_uploadTemp = temp;
    m_uploadPath = path;
    m_uploadName = name;
  }
  ++m_slice;
  m_uploadStep = 1;
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

const char* LP_HTTP::reserveUpload(const std::string& folder) {
  const uint64_t room = diskroom::blocksOf(m_fileSize);
  UploadsArriving& a = Arriving();
  std::lock_guard<std::mutex> g(a.lock);
  uint64_t& reserved = a.reserved[folder];
  const uint64_t bound = m_parms != nullptr ? m_parms->maxUploadBytes : 0;
  const char* refusal = nullptr;
  if (bound != 0 && (room > bound || diskroom::folderBytes(folder) + reserved > bound - room)) {
    TSK_LOG(W, "LPH", __LINE__) << "upload refused, the upload folder would pass its bound (MaxUploadMB), file: "
                                << m_fileName << ", size: " << m_fileSize << log_endl;
    refusal = kUploadTooLarge;
  } else if (diskroom::allows(m_fileSize)) {
    reserved += room;
    m_uploadReserved = room;
    m_uploadFolder = folder;
    return nullptr;
  } else {
    refusal = kUploadNoRoom;
  }
  if (reserved == 0) a.reserved.erase(folder);
  return refusal;
}

}  // namespace Tessaro
