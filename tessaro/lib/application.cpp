/*
 * Takes the gateway from its configuration to a running server and back down again. Construction
 * sets defaults, works out paths, loads the settings and sets up the log; initialize then builds
 * the pools and managers, and start opens the listener before it starts the session manager. The
 * order matters, because later steps use what earlier ones left in the members: the log needs the
 * settings, and the context manager takes the pools and the session manager. Shutdown stops the
 * managers and pools before deleting them, and the destructor drops the protocol parameters and
 * settings last.
 */
#include "lib/application.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/gateway.h"
#include "tsk/context.h"
#include "tsk/handle.h"
#include "tsk/log.h"
#include "tsk/message.h"
#include "tsk/os_error.h"
#include "tsk/session.h"
#include "tsk/super_context.h"

extern "C" {
Application* app = nullptr;
}

namespace {
const char kVersion[] = "10.1.4";
const char kBuild[] = "7.00.240223P";
}  // namespace

Application::Application() {
  init_members();
  load_paths();
  load_settings();
  // Comes last because it reads through the settings pointer and places the log in executableDir.
  configure_log();
}

Application::Application(const std::string& path) {
  init_members();
  load_paths();
  // load_paths has just stored the default configPath, so the given path must be set after it or
  // it would be overwritten.
  configPath = path;
  load_settings();
  configure_log();
}

Application::~Application() {
  finalize();
  delete log;
  log = nullptr;
  deleteProtocols();
  delete settings;
  settings = nullptr;
}

// Starts the framework log at level 0 before any setting is known; configure_log repeats the same
// three calls with the configured values.
void Application::init_members() {
  Tessaro::log_tsk::setName("tessaro_");
  Tessaro::log_tsk::setSystemInfo("Tessaro", 0);
  Tessaro::log_tsk::init(0, false, nullptr, 0, 0);
  version = kVersion;
  appServerPort = 0;
  httpPort = 0;
  websocketType_ = 1;
  messageAck = true;
  debug = false;
  pollingLowered = false;
  logMessages = false;
  httpPingInterval = 0;
  webSocketPing = 0;
}

void Application::load_paths() {
  char buffer[1024];
  // readlink adds no terminating zero, so one byte is spared and the string is built from the
  // returned count.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // Without the executable's path the files go to the working directory.
  const std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("./tessaro");
  configPath = exe + ".ini";
  // For /opt/gw/tessaro the configuration is /opt/gw/tessaro.ini and the directory /opt/gw/; the
  // fallback ./tessaro gives ./tessaro.ini and ./ instead.
  const size_t slash = configPath.find_last_of("/\\");
  executableDir = (slash == std::string::npos ? std::string(".") : configPath.substr(0, slash)) + "/";
}

void Application::configure_log() {
  log = new Logger(executableDir);
  utils::ini::IniFile& ini = settings->config;
  const std::string& s = settings->section;
  const int level = ini.getIntegerValue(s, "ToskelLogLevel", 0);
  const int files = ini.getIntegerValue(s, "ToskelLogFiles", 10);
  const int size = ini.getIntegerValue(s, "ToskelLogSize", 1048576);
  Tessaro::log_tsk::setName("tessaro_");
  Tessaro::log_tsk::setSystemInfo("Tessaro", static_cast<uint16_t>(httpPort));
  // The level also decides the second argument, so the default level of 0 passes false there.
  Tessaro::log_tsk::init(static_cast<uint32_t>(level), level > 0, nullptr, static_cast<uint32_t>(files),
                         static_cast<uint32_t>(size));
  // Both switches are static members of Super_Context and are only ever raised here: a setting of
  // false leaves them at their present value.
  if (ini.getBooleanValue(s, "ToskelLogContextMessage", false)) Tessaro::Super_Context::s_logContextMessage = true;
  if (ini.getBooleanValue(s, "ToskelLogLogicalProtocolMessage", false)) Tessaro::Super_Context::s_logLpMessage = true;
}

bool Application::createDirectories() {
  msprintf_srv("[INFO] Creating Temporary directories...\n");
  // A directory that is not empty stays as it is.
  for (const char* name : {"cache/", "user/"}) {
    // The names are appended directly, so rootDir must already end with a slash.
    const std::string dir = rootDir + name;
    rmdir(dir.c_str());
    mkdir(dir.c_str(), 0777);
  }
  return true;
}

// Starts from bounds and lays the application's own members over it, so these win where both hold
// a value. The result is a snapshot: a member changed later does not alter it, which is why
// setAppServerPort hands a new port to the managers itself.
GatewaySettings Application::gatewaySettings() const {
  GatewaySettings s = bounds;
  s.appServerAddress = appServerAddress;
  s.appServerPort = appServerPort;
  s.linkType = websocketType_;
  s.obfuscateProtocol = obfuscateProtocol;
  s.webSocketPing = webSocketPing;
  s.logMessages = logMessages;
  s.rootDir = rootDir;
  s.vtdebug = debug;
  return s;
}

// The member hides the free function of the same name, so the call below needs its leading :: to
// reach the one that takes the managers.
void Application::setAppServerPort(int32_t port) {
  appServerPort = port;
  // Managers made already take it for what they make from now on.
  ::setAppServerPort(sessionManager, contextManager, port);
}

bool Application::initialize() {
  const bool made = createDirectories();
  httpPort = settings->httpPort();
  // The port given to the log in configure_log may be out of date, so it is passed again once
  // httpPort has been taken from the settings.
  Tessaro::log_tsk::setSystemInfo("Tessaro", static_cast<uint16_t>(httpPort));
  write_settings_json();
  // Has to precede the managers, which are given the HTTP parameters and their status table.
  loadProtocols();
  messagePool = new Tessaro::Message_Pool_t();
  handlePool = new Tessaro::Handle_Pool_t();
  // From here to the end of the function, settings means this local value and no longer the
  // Settings pointer used above.
  const GatewaySettings settings = gatewaySettings();
  // Made before the context manager, which takes it as an argument.
  sessionManager = makeSessionManager(settings, expeditiousSessions, sessionTimeout, pollingTimeout, garbageTimeout,
                                      httpStatusTable());
  contextManager = makeContextManager(messagePool, handlePool, sessionManager, httpParms, framingProtocols, rootDir,
                                      defaultPage, messageAck, settings);
  insertStatusMessages();
  printStartupBanner();
  show_settings();
  return made;
}

void Application::printStartupBanner() {
  msprintf_srv("\n");
  msprintf_srv("    ~~  Arvenic  ~~\n");
  msprintf_srv("    web gateway for the application server\n");
  msprintf_srv("\n");
  msprintf_srv("Arvenic Tessaro\n");
  msprintf_srv("Build %s\n", kBuild);
  msprintf_srv("Version %s\n", version.c_str());
  msprintf_srv("Press Ctrl+C to terminate.\n");
  msprintf_srv("\n");
  msprintf_srv("\n");
  msprintf_srv("*** RELEASE VERSION ***\n");
  msprintf_srv("\n");
}

void Application::show_settings() {
  if (pollingLowered) msprintf_srv("[INFO] Polling timeout was updated to %d\n", static_cast<int>(pollingTimeout));
  msprintf_srv("[INFO] Root Path is \"%s\".\n", rootDir.c_str());
}

namespace {

// An empty value (the default port) or a whole number from -1 to 65535.
bool validPort(std::string text) {
  // Blanks and tabs around the number are dropped first, so " 8080 " is checked as "8080"; text
  // made only of them counts as empty and is accepted.
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return true;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (text == "-1") return true;
  // Five digits at most also keeps stol within range: 123456 is refused here, while 70000 passes
  // the digit test and fails the final comparison.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::stol(text) <= 65535;
}

}  // namespace

bool Application::start() {
  // Nothing to start before initialize made the managers (after Create alone).
  if (contextManager == nullptr || sessionManager == nullptr) return false;
  if (sslFailed) {
    msprintf_srv("[ERROR] TLS is configured but could not be set up: the server is not started.\n");
    return false;
  }
  int port = settings->httpPort();
  const bool brokerAgent = getenv("APPSERVER_WITH_BROKER_AGENT") != nullptr;
  if (brokerAgent) msprintf_srv("starting Tessaro with Broker Agent\n");
  // With the broker agent the configured port is not used, so it is not checked either. The check
  // reads the setting's text because port already holds a converted number.
  if (!brokerAgent && !validPort(settings->config.getStringValue(settings->section, "Port", ""))) {
    // A number past 65535 would wrap to another port without a word.
    msprintf_srv("[ERROR] Port '%s' is not a valid port (0 to 65535, or -1 to let the system choose): the server is "
                 "not started.\n",
                 settings->config.getStringValue(settings->section, "Port", "").c_str());
    return false;
  }
  const int error = contextManager->start(brokerAgent ? -1 : port, 0, httpProtocols, nullptr, false);
  if (error != 0) {
    Tessaro::OS_PrintError(error, __FILE__, __LINE__, nullptr);
    return false;
  }
  // When the system picked the port, the real number is read back and stored in the settings, so
  // that httpPort and the message below do not show -1.
  if (brokerAgent || port < 0) {
    port = static_cast<uint16_t>(contextManager->getPort());
    settings->setHttpPort(port);
  }
  httpPort = port;
  msprintf_srv("[INFO] Tessaro HTTP Server started on port %u.\n", static_cast<unsigned>(port));
  msprintf_srv("[INFO] Using %s communication protocol.\n", websocketType_ == 1 ? "WebSocket" : "JSON");
  // A failure here leaves the context manager started; stop() is what takes it down.
  const bool started = sessionManager->start();
  if (!started) msprintf_srv("[ERROR] Session manager could not be started.\n");
  return started;
}

// Each pointer is checked, so this may be called before initialize or after finalize.
void Application::stop() {
  if (contextManager != nullptr) contextManager->stop();
  if (handlePool != nullptr) handlePool->stop();
  if (messagePool != nullptr) messagePool->stop();
  if (sessionManager != nullptr) sessionManager->stop();
}

// The context manager was given the session manager and both pools, so it is deleted before them.
// Each pointer is set to null after its delete, which lets the destructor call this again after an
// explicit finalize.
void Application::finalize() {
  stop();
  delete contextManager;
  contextManager = nullptr;
  delete sessionManager;
  sessionManager = nullptr;
  delete messagePool;
  messagePool = nullptr;
  delete handlePool;
  handlePool = nullptr;
  delete log;
  log = nullptr;
}

bool Application::isSecure() const { return !sslMethod.empty() && !sslCertificate.empty() && !sslKey.empty(); }
