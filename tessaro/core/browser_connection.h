// What a browser session needs of the connection that reads its responses:
// the connection context implements BrowserConnection, its manager
// BrowserConnections. Keeping the session to this much lets its response
// queue run without sockets.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "core/context_message.h"

namespace Tessaro {

class BrowserConnection {
 public:
  virtual ~BrowserConnection() = default;
  virtual uint64_t contextId() const = 0;
  virtual bool isWebSocket() const = 0;
  // Each returns true when the write was posted.
  virtual bool writeJson(const cJSON* document, int32_t status, HTTP_Connection connection) = 0;
  // One binary frame on a WebSocket.
  virtual bool writeBuffer(const unsigned char* bytes, uint64_t size, int32_t status, HTTP_Connection connection) = 0;
  virtual bool writePing() = 0;
  // Has the session's write notification run later on the worker pool.
  virtual void fireWriteNotification() = 0;
  // The same for the session with that id.
  virtual void fireWriteNotification(uint64_t sessionId) {
    (void)sessionId;
    fireWriteNotification();
  }
  virtual std::string errorText() const = 0;
  // Whether bytes written to the connection still wait to go out on its socket.
  virtual bool writesPending() { return false; }
  // The session of the connection's latest request (0: none).
  virtual uint64_t servedSession() const { return 0; }
};

class BrowserConnections {
 public:
  // Why a connection could not be taken (the framework's CONTEXT_TO_RUN reasons).
  enum Reason : int {
    TAKEN = 0,
    NOT_FOUND = 1,
    ALREADY_LOCKED = 2,
    FREE = 3,
    RUNNING = 4,
    ALREADY_LOCKED_TRYAGAIN = 5,
    NO_CONTEXT_MANAGER = 6,
    CONTEXT_MANAGER_STOPPED = 7,
  };
  virtual ~BrowserConnections() = default;
  // The connection without taking it; null when it is gone.
  virtual BrowserConnection* find(uint64_t contextId) = 0;
  // Takes the connection for the calling thread (try-lock); null with the reason.
  virtual BrowserConnection* take(uint64_t contextId, Reason& reason) = 0;
  virtual void release(BrowserConnection* connection) = 0;
  // Whether the browser acknowledges responses ("MessageAck").
  virtual bool acknowledgements() const = 0;
};

}  // namespace Tessaro
