#include "lib/entry.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "lib/application.h"
#include "lib/passthrough_relay.h"

namespace {

const char kEntryVersion[] = "10.1.4";

// The application becomes visible to the rest of the module (and its log
// to the base library) only once it is fully built.
void publish(Application* a) {
  app = a;
  attachModuleLog(a != nullptr);
}

void destroyApplication() {
  Application* a = app;
  if (a == nullptr) return;
  delete a;
  publish(nullptr);
}

}  // namespace

int Create() {
  destroyApplication();
  try {
    publish(new Application());
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int Initialize(int appServerPort, const char* configPath) { return Initialize_v2(appServerPort, configPath, nullptr); }

int Initialize_v2(int appServerPort, const char* configPath, HostPrintFunction print) {
  destroyApplication();
  _msprintf = print;
  const int extracted = ExtractResources();
  if (extracted < 0) return extracted;
  try {
    publish(new Application(configPath != nullptr ? configPath : ""));
    app->appServerPort = appServerPort;
    return app->initialize() ? 1 : -1;
  } catch (const std::exception&) {
    destroyApplication();
    return -1;
  }
}

int Start() {
  if (app == nullptr) return -1;
  PassthroughRelay::allowAll();
  return app->start() ? 1 : -2;
}

int Start_v2(uint16_t* port) {
  const int r = Start();
  if (r > 0 && port != nullptr) *port = static_cast<uint16_t>(app->httpPort);
  return r;
}

void Stop() {
  Application* a = app;
  if (a == nullptr) return;
  // Pass-through relays end their browser connections through the framework
  // that stop takes down: they end first, and none starts after.
  PassthroughRelay::stopAll(10000);
  a->stop();
  a->finalize();
  // The log is gone: nothing is printed while the object goes.
  publish(nullptr);
  delete a;
}

int IsSecure() { return app != nullptr && app->isSecure() ? 1 : 0; }

int SetOption(const char* name, void* value, unsigned int length) {
  if (app == nullptr) return -1;
  if (name == nullptr) return 0;
  if (strcmp(name, "printFunction") == 0) {
    _msprintf = reinterpret_cast<HostPrintFunction>(value);
  } else if (strcmp(name, "rootDir") == 0) {
    if (value != nullptr) app->rootDir.assign(static_cast<const char*>(value), length);
  } else if (strcmp(name, "serverPort") == 0) {
    if (value != nullptr) {
      // Hosts pass either a counted text or a C string with no length.
      const char* text = static_cast<const char*>(value);
      const std::string digits = length > 0 ? std::string(text, strnlen(text, length)) : std::string(text);
      app->setAppServerPort(static_cast<int>(strtol(digits.c_str(), nullptr, 10)));
    }
  }
  return 0;
}

int GetOption(const char* name, unsigned char* value) {
  if (app == nullptr) return -1;
  if (name != nullptr && value != nullptr && strcmp(name, "isSecure") == 0) *value = app->isSecure() ? 1 : 0;
  return 0;
}

int ExtractResources() {
  // The web root of an application that exists is in use: it is not emptied.
  if (app != nullptr) return 0;
  return UnpackResources();
}

int GetTessaroVersion(char* buffer, int length) {
  if (buffer == nullptr) return 22;
  if (length <= 0) return 34;
  if (length < static_cast<int>(sizeof kEntryVersion)) {
    memcpy(buffer, kEntryVersion, static_cast<size_t>(length - 1));
    return 34;
  }
  memset(buffer, 0, static_cast<size_t>(length));
  memcpy(buffer, kEntryVersion, sizeof kEntryVersion);
  return 0;
}
