// The module's one top-level object: settings, module log, web-root set-up,
// HTTP and protocol parameters, pools and managers, start and stop.
#pragma once

#include <cstdint>
#include <string>

#include "lib/gateway_settings.h"
#include "lib/module_log.h"
#include "lib/settings.h"

struct cJSON;

namespace Tessaro {
class HTTP_Parms;
class HTTP_Status_t;
class Logical_Protocols_Parms;
class TSK_SSL_Context;
class Message_Pool_t;
class Handle_Pool_t;
class Session_Manager_t;
class Context_Manager_t;
}  // namespace Tessaro

class Application {
 public:
  // Builds on the default configuration: the host executable's path + ".ini".
  Application();
  explicit Application(const std::string& configPath);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Directories, "settings.json", protocol parameters, pools and managers;
  // then the banner and the settings. Nothing listens yet.
  bool initialize();
  // Opens the listener and starts the session manager.
  bool start();
  void stop();
  // stop, then deletes the managers, the pools and the log.
  void finalize();
  // SSL method, certificate and key all configured (the TLS context is not consulted).
  bool isSecure() const;
  int websocketType() const { return websocketType_; }
  // What the managers hand to the sessions, terminals and threads they make.
  GatewaySettings gatewaySettings() const;
  // The "serverPort" option: the application's port and its managers'.
  void setAppServerPort(int32_t port);

  void printStartupBanner();
  void show_settings();
  bool createDirectories();
  int load_settings();

  // "settings.json" in the web root, for the front-end.
  void write_settings_json();
  bool copyAgentUpdateFile(const std::string& path);
  void createAgentJSONObjFile(const std::string& path, cJSON* object);

  // The HTTP configuration: sites, dynamic paths, TLS, headers, content types, limits.
  void loadProtocols();
  void loadVirtualDirectories();
  void loadSSL();
  void loadSSLClientAuth(std::string& mode, std::string& caFile);
  void loadFixedHeaders();
  void loadFixedHeadersSection(const std::string& section);
  void loadFixedHeadersJSON(const std::string& text);
  void loadContentTypes();
  void loadSettings();
  // The status table of the HTTP parameters, for the session manager.
  Tessaro::HTTP_Status_t* httpStatusTable() const;

  std::string version;
  std::string executableDir;  // ends with "/"
  Logger* log = nullptr;
  int32_t httpPingInterval = 0;
  int32_t webSocketPing = 0;
  Tessaro::HTTP_Parms* httpParms = nullptr;
  Settings* settings = nullptr;
  std::string configPath;
  uint64_t pollingTimeout = 0;
  int32_t expeditiousSessions = 0;
  uint64_t sessionTimeout = 0;
  uint64_t garbageTimeout = 0;
  bool logMessages = false;
  std::string appServerAddress;
  int32_t appServerPort = 0;
  int32_t httpPort = 0;
  std::string sslMethod;
  std::string sslCertificate;
  std::string sslKey;
  std::string charset;
  std::string rootDir;  // ends with "/"
  std::string defaultPage;
  bool obfuscateProtocol = false;
  bool pollingLowered = false;
  bool messageAck = true;
  bool debug = false;
  // What browsers and servers may make the host hold, and whom it believes:
  // read from the settings, handed to the managers as they are.
  GatewaySettings bounds;
  Tessaro::Message_Pool_t* messagePool = nullptr;
  Tessaro::Handle_Pool_t* handlePool = nullptr;
  Tessaro::Session_Manager_t* sessionManager = nullptr;
  Tessaro::Context_Manager_t* contextManager = nullptr;
  Tessaro::TSK_SSL_Context* sslContext = nullptr;
  // TLS was configured but could not be set up: the server must not start in plain text.
  bool sslFailed = false;
  Tessaro::Logical_Protocols_Parms* httpProtocols = nullptr;
  Tessaro::Logical_Protocols_Parms* framingProtocols = nullptr;

 private:
  void init_members();
  void load_paths();
  void configure_log();
  void insertStatusMessages() {}
  void deleteProtocols();

  int32_t websocketType_ = 1;
};

// The one application object, or null while none exists.
extern "C" TESSARO_EXPORT Application* app;
