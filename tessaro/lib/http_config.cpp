// The HTTP configuration of the server: parameters, sites, TLS and the two
// protocol stacks.
#include <cjson/cJSON.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "lib/application.h"
#include "lib/entry.h"
#include "lib_base/diskroom.h"
#include "lib/module_log.h"
#include "lib/orvelle_context.h"
#include "tsk/http_sites.h"
#include "tsk/log.h"
#include "tsk/lp_http.h"
#include "tsk/logical_protocols_parms.h"
#include "tsk/tsk_ssl_context.h"
#include "utils/path.h"
#include "utils/string.h"

namespace {

const char* const kRootPaths[] = {"/ws",           "/passthrough", "/ping",         "/start",
                                  "/request",      "/response",    "/stop",         "/*/start",
                                  "/*/request",    "/*/response",  "/*/stop"};
const char* const kProductPaths[] = {"/ws",       "/passthrough", "/start",     "/request",    "/response",
                                     "/stop",     "/*/start",     "/*/request", "/*/response", "/*/stop"};
const char* const kVirtualDirPaths[] = {"/request", "/response", "/*/start", "/*/request", "/*/response"};

// Header names compare without regard to case: a configured name replaces
// or removes a default header however it is written.
std::map<std::string, std::string>::iterator findHeader(std::map<std::string, std::string>& headers,
                                                        const std::string& name) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (strcasecmp(it->first.c_str(), name.c_str()) == 0) return it;
  }
  return headers.end();
}

void setHeader(std::map<std::string, std::string>& headers, const std::string& name, const std::string& value) {
  auto it = findHeader(headers, name);
  if (it != headers.end()) {
    it->second = value;
  } else {
    headers[name] = value;
  }
}

template <size_t N>
void addSite(Tessaro::HTTP_Parms* parms, const std::string& path, const std::string& root,
             const std::string& defaultPage, const char* const (&dynamicPaths)[N]) {
  Tessaro::HTTP_Site* site = parms->sites.add(path, root, defaultPage, nullptr);
  // The browser context's cache header for files, without a context per file.
  site->fileCacheControl = [prefix = Orvelle_Context::sitePrefixOf(site->url)](const std::string& requestPath) {
    return Orvelle_Context::fileCacheControl(prefix, requestPath);
  };
  // A browser's own files, uploads and the images cached for programs are
  // anyone's content on the gateway's own origin.
  site->untrustedFolders = {"user", "upload", "cache"};
  // The same folders on the disk, for every site that reaches them: a
  // program's site made at run time is rooted at the web root too.
  for (const std::string& folder : site->untrustedFolders) {
    const std::string path = site->rootPath + folder;
    auto& all = parms->untrustedFolders;
    if (std::find(all.begin(), all.end(), path) == all.end()) all.push_back(path);
  }
  site->addCORS("*", "GET, POST");
  for (const char* dynamicPath : dynamicPaths) site->addDynReq(dynamicPath, nullptr);
}

}  // namespace

void Application::loadProtocols() {
  httpProtocols = new Tessaro::Logical_Protocols_Parms();
  httpParms = new Tessaro::HTTP_Parms();
  httpParms->serverName = "Arvenic Orvelle Tessaro";
  httpParms->charset = charset;
  httpParms->srvPageExt = "html";

  addSite(httpParms, "/", rootDir, defaultPage, kRootPaths);
  if (settings->config.getBooleanValue("DRIVERS", "MultiProtocolPort", true)) {
    addSite(httpParms, "/tessaro", rootDir, defaultPage, kProductPaths);
  }

  loadVirtualDirectories();
  // The web root's lock file is the host's alone.
  uint64_t lockDevice = 0, lockInode = 0;
  if (WebRootLockFile(&lockDevice, &lockInode)) httpParms->unservedFiles.emplace_back(lockDevice, lockInode);
  loadSSL();
  loadFixedHeaders();
  loadContentTypes();
  loadSettings();

  Tessaro::LP_HTTP::registerLayer();
  if (sslContext != nullptr) httpProtocols->addSSL(sslContext);
  httpProtocols->addHTTP(httpParms);
  framingProtocols = new Tessaro::Logical_Protocols_Parms();
  framingProtocols->addToskel();
}

void Application::loadVirtualDirectories() {
  for (const std::string& section : settings->getVirtualDirSections()) {
    const std::string path = section.substr(settings->section.size());
    if (settings->config.existKey(section, "MPP")) {
      msprintf_srv("[INFO] Skipped mapping %s. Reason: Legacy MPP mapping.\n", path.c_str());
      continue;
    }
    if (path == "/tessaro" || path == "/ws") {
      msprintf_srv("[INFO] Skipped mapping %s. Reason: Reserved system mapping.\n", path.c_str());
      continue;
    }
    const std::string root = settings->config.getStringValue(section, "root_dir", rootDir);
    const std::string page = settings->config.getStringValue(section, "default_page", defaultPage);
    msprintf_srv("[INFO] Adding %s mapped to %s.\n", path.c_str(), root.c_str());
    addSite(httpParms, path, utils::path::normalize(root), page, kVirtualDirPaths);
  }
}

void Application::loadSSLClientAuth(std::string& mode, std::string& caFile) {
  mode = utils::string::trim(settings->config.getStringValue(settings->section, "SSLClientAuth", "none"));
  utils::string::to_lower(mode);
  std::string file;
  if (mode == "optional" || mode == "required") {
    const std::string& s = settings->section;
    file = settings->config.existKey(s, "SSLCACertificate") ? settings->config.getStringValue(s, "SSLCACertificate", "")
                                                            : settings->config.getStringValue(s, "SSLCACertificateFile", "");
    if (FILE* f = fopen(file.c_str(), "r")) {
      fclose(f);
      msprintf("ClientAuth: %s\n", mode.c_str());
      msprintf("ClientCertChainFileName: %s\n", file.c_str());
      caFile = file;
      return;
    }
  }
  // Client certificates are not used.
  mode = "none";
  caFile.clear();
}

void Application::loadSSL() {
  if (sslMethod.empty() || sslCertificate.empty() || sslKey.empty()) {
    msprintf_srv("[INFO] Server not protected, using non encrypted data\n");
    // A certificate or key alone looks like HTTPS to whoever wrote it: say why it is not.
    if (!sslCertificate.empty() || !sslKey.empty()) {
      msprintf_srv("[WARN] SSLCertificate or SSLKey is set but TLS is off: HTTPS needs SSLMethod, SSLCertificate and "
                   "SSLKey together.\n");
    }
    return;
  }
  const std::string& s = settings->section;
  bool hasPassPhrase = false;
  std::string passPhrase;
  if (settings->config.existKey(s, "SSLPassPhrase")) {
    hasPassPhrase = true;
    passPhrase = settings->config.getStringValue(s, "SSLPassPhrase", "");
  } else if (settings->config.existKey(s, "ssl_passphrase")) {
    hasPassPhrase = true;
    passPhrase = settings->config.getStringValue(s, "ssl_passphrase", "");
  }
  std::string mode;
  std::string caFile;
  loadSSLClientAuth(mode, caFile);
  sslContext = new Tessaro::TSK_SSL_Context(sslCertificate.c_str(), sslKey.c_str(), sslMethod,
                                            hasPassPhrase ? passPhrase.c_str() : nullptr, false,
                                            caFile.empty() ? nullptr : caFile.c_str(), mode == "required");
  if (sslContext->isInitializedOK()) {
    msprintf_srv("[INFO] Server using SSL Method '%s'\n", sslMethod.c_str());
    return;
  }
  msprintf_srv("[WARN] Could not start SSL.\n");
  msprintf_srv("[ERROR] errorCode= %d \n", sslContext->getErrorCode());
  if (!sslContext->getErrorText().empty()) msprintf_srv("[ERROR] errorFromTSK= %s \n", sslContext->getErrorText().c_str());
  if (!sslContext->getSSLErrorText().empty()) {
    msprintf_srv("[ERROR] errorFromSSL= %s \n", sslContext->getSSLErrorText().c_str());
  }
  sslContext->print_errors();
  delete sslContext;
  sslContext = nullptr;
  sslFailed = true;
}

void Application::loadFixedHeaders() {
  auto& headers = httpParms->headers;
  headers["X-Content-Type-Options"] = "nosniff";
  headers["X-Frame-Options"] = "SAMEORIGIN";
  headers["X-XSS-Protection"] = "1; mode=block";
  headers["Referrer-Policy"] = "origin";
  headers["Content-Security-Policy"] = std::string(
                                           "default-src 'self' 'unsafe-inline' 'unsafe-eval' http: https: ws: data: "
                                           "file:;") +
                                       "connect-src *; " + "frame-src * blob: file: web-agent:; ";
  const std::string section = settings->config.getStringValue(settings->section, "HttpHeaders", "");
  if (!section.empty()) {
    if (settings->config.existSection(section)) loadFixedHeadersSection(section);
    return;
  }
  const std::string json = settings->config.getStringValue(settings->section, "HttpHeaders_Options", "");
  if (!json.empty()) loadFixedHeadersJSON(json);
}

void Application::loadFixedHeadersSection(const std::string& section) {
  for (const auto& entry : settings->getEntries(section)) {
    if (entry.second.empty()) {
      auto it = findHeader(httpParms->headers, entry.first);
      if (it != httpParms->headers.end()) httpParms->headers.erase(it);
    } else {
      setHeader(httpParms->headers, entry.first, entry.second);
    }
  }
}

void Application::loadFixedHeadersJSON(const std::string& text) {
  cJSON* object = cJSON_Parse(text.c_str());
  if (object == nullptr) {
    const char* at = cJSON_GetErrorPtr();
    TSK_LOG(E, "APP", __LINE__) << "JSON - error, the the message doesn't contains a valid JSON object, cJSON error: '"
                                << (at != nullptr ? at : "") << "', httpheaders_options: " << text
                                << Tessaro::log_endl;
    return;
  }
  for (const cJSON* item = object->child; item != nullptr; item = item->next) {
    std::string value;
    if (cJSON_IsNumber(item)) {
      value = std::to_string(static_cast<long long>(item->valuedouble));
    } else if (cJSON_IsString(item) && item->valuestring != nullptr) {
      value = item->valuestring;
    }
    if (item->string != nullptr) setHeader(httpParms->headers, item->string, value);
  }
  cJSON_Delete(object);
}

void Application::loadContentTypes() {
  for (const auto& entry : settings->getContentTypes()) httpParms->contentTypes[entry.first] = entry.second;
}

void Application::loadSettings() {
  const auto& ini = settings->config;
  const std::string& s = settings->section;
  httpParms->eTags = ini.getBooleanValue(s, "ETags", false) ? 1 : 0;
  httpParms->maxHeaderSize = ini.getIntegerValue(s, "MaxHeaderSize", 0);
  httpParms->maxBodySize = ini.getIntegerValue(s, "MaxBodySize", 0);
  // What browsers may leave on the disk: the upload folder in all, and a
  // reserve of the web root's file system that no write of theirs takes.
  httpParms->maxUploadBytes = static_cast<uint64_t>(std::max(0, ini.getIntegerValue(s, "MaxUploadMB", 1024))) << 20;
  diskroom::keepFree(rootDir, static_cast<uint64_t>(std::max(0, ini.getIntegerValue(s, "MinFreeDiskMB", 512))) << 20);
  httpParms->maxRequestTime = ini.getIntegerValue(s, "MaxRequestTime", 0);
  httpParms->onlyHostNames = ini.getBooleanValue(s, "OnlyHostNames", false) ? 1 : 0;
  httpParms->optionsAllowed = 0;
  // "AllowedOrigins": pages of these origins ("scheme://host[:port]", "*" for
  // any) may drive programs besides the gateway's own; any other page is
  // refused. An entry that is no origin would match nothing: the operator is told.
  for (const std::string& origin : utils::string::list_entries(ini.getStringValue(s, "AllowedOrigins", ""))) {
    if (origin == "*") {
      msprintf("[WARN] AllowedOrigins: '*' lets pages of any origin open the WebSocket and send commands; the "
               "origin check is off\n");
    } else if (!Tessaro::isOriginText(origin)) {
      msprintf("[WARN] AllowedOrigins: '%s' is no origin (scheme://host[:port]) and is left out\n", origin.c_str());
      continue;
    }
    httpParms->allowedOrigins.push_back(origin);
  }
  // "ServerNames": the names browsers reach the gateway by, besides IP
  // addresses, localhost and the machine's own names; a page's request to any
  // other name is refused (a name pointed at the gateway by someone else).
  for (const std::string& name : utils::string::list_entries(ini.getStringValue(s, "ServerNames", ""))) {
    if (name != "*" && !Tessaro::isHostNameText(name)) {
      msprintf("[WARN] ServerNames: '%s' is no host name and is left out\n", name.c_str());
      continue;
    }
    httpParms->serverNames.push_back(name);
  }
  std::string names = "IP addresses, localhost";
  for (const std::string& name : Tessaro::machineHostNames()) names += ", " + name;
  for (const std::string& name : httpParms->serverNames) names += ", " + name;
  msprintf("[INFO] Pages are served under these host names: %s\n", names.c_str());

  // A connection that sends nothing for "IdleTimeout" seconds is closed (0: never);
  // a WebSocket with a program is pinged far more often.
  const int idle = ini.getIntegerValue(s, "IdleTimeout", 300);
  httpParms->idleTimeout = idle > 0 ? idle : 0;
  // A request's head must arrive whole within "MaxHeaderTime" seconds of its
  // first byte, and a TLS handshake within "HandshakeTimeout" (0: no limit);
  // bytes trickled in one at a time do not keep either open.
  const int headTime = ini.getIntegerValue(s, "MaxHeaderTime", 30);
  httpParms->maxHeaderTime = headTime > 0 ? headTime : 0;
  if (sslContext != nullptr) {
    const int handshake = ini.getIntegerValue(s, "HandshakeTimeout", 30);
    sslContext->handshakeTimeout = handshake > 0 ? handshake : 0;
    sslContext->idleTimeout = httpParms->idleTimeout;
  }
}

Tessaro::HTTP_Status_t* Application::httpStatusTable() const {
  return httpParms != nullptr ? httpParms->status : nullptr;
}

void Application::deleteProtocols() {
  delete httpProtocols;
  httpProtocols = nullptr;
  delete framingProtocols;
  framingProtocols = nullptr;
  delete sslContext;
  sslContext = nullptr;
  delete httpParms;
  httpParms = nullptr;
}
