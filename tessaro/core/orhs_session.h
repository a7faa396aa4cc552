// The layer between the browser session and the gateway session: it carries
// the application server's address and port and closes like a plain
// framework session (no status to the browser, the queue left to the owner).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/json_session.h"
#include "core/json_session_manager.h"

namespace Tessaro {

class ORHS_Session_JSON : public JSON_Session {
 public:
  ORHS_Session_JSON(Context_Manager_t* contextManager, JSON_Session_Manager* sessionManager, uint64_t contextId,
                    const char* kind, uint64_t value, const char* appServerAddress, int32_t appServerPort,
                    HTTP_Status_t* statusTable, BrowserConnections* connections);

  // The framework's close, except while the session manager's check holds it.
  bool close(bool force) override;
  void run() override {}

  // Hooks of an application-server connection made through the framework;
  // the gateway reaches the server through its terminals instead.
  virtual void onConnectAppServer() = 0;
  virtual void onConnectAppServerSocketError(const char* text, size_t size) = 0;
  virtual void onConnectAppServerError(const char* text, size_t size) = 0;
  virtual void onReadAppServer(const unsigned char* bytes, size_t size) = 0;
  virtual void onReadAppServerError(const char* text, size_t size) = 0;
  virtual void onWriteAppServer(const unsigned char* bytes, size_t size) = 0;
  virtual void onWriteAppServerError(const unsigned char* bytes, size_t size, const char* text, size_t textSize) = 0;
  virtual void onDisconnectAppServer() = 0;
  virtual void onAppServerContextQuitWithError(const char* text, size_t size) = 0;

  const char* appServerAddress() const { return appServerAddress_; }
  int32_t appServerPort() const { return appServerPort_; }

 private:
  const char* appServerAddress_;  // the session manager's
  int32_t appServerPort_;
};

class ORHS_Session_Manager_JSON : public JSON_Session_Manager {
 public:
  ORHS_Session_Manager_JSON(const char* appServerAddress, int32_t appServerPort, uint64_t pollingTimeout,
                            uint64_t pingInterval)
      : JSON_Session_Manager(pollingTimeout, pingInterval),
        appServerAddress_(appServerAddress),
        appServerPort_(appServerPort) {}

  const char* appServerAddress() const { return appServerAddress_; }
  int32_t appServerPort() const { return appServerPort_; }

 private:
  const char* appServerAddress_;
  int32_t appServerPort_;
};

}  // namespace Tessaro
