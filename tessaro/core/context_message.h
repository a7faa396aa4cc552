// Browser commands as they travel from the command parser through the
// connection context to the session, and the responses a session queues for
// the browser until they are written and released.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The command owns the message it carries; the message's virtual destructor
// lets the layers below delete it without its catalogue.
#include "remote/message.h"

namespace Tessaro {

enum ContextAction : int32_t {
  ContextActionNone = 0,
  ContextActionStart = 1,
  ContextActionExecute = 2,
  ContextActionStop = 3,
  ContextActionPolling = 4,
};

// Connection handling carried by an HTTP answer.
enum HTTP_Connection : int32_t { HTTP_CONNECTION_CLOSE = 0, HTTP_CONNECTION_KEEP_ALIVE = 1 };

enum ContextType : int32_t { ContextTypeJson = 0, ContextTypeBuffer = 1 };

class ContextMessage {
 public:
  explicit ContextMessage(ContextAction a) : action(a) {}
  virtual ~ContextMessage() = default;
  ContextMessage(const ContextMessage&) = delete;
  ContextMessage& operator=(const ContextMessage&) = delete;

  std::string session;  // as the browser sent it; empty when none was sent
  ContextAction action;
};

}  // namespace Tessaro

class ContextMessageStart : public Tessaro::ContextMessage {
 public:
  ContextMessageStart() : ContextMessage(Tessaro::ContextActionStart) {}
  std::vector<std::string> sessions;  // the ids the browser already holds, in order received
};

class ContextMessageExec : public Tessaro::ContextMessage {
 public:
  enum Kind : int32_t { Connect = 1, Send = 2, Respond = 3, Disconnect = 4, BeforeUnload = 5, Ack = 6 };
  ContextMessageExec() : ContextMessage(Tessaro::ContextActionExecute) {}
  int32_t kind = 0;
  std::string terminal;  // the browser's "thread"

 protected:
  explicit ContextMessageExec(int32_t k) : ContextMessage(Tessaro::ContextActionExecute), kind(k) {}
};

class ContextMessageExecConnect : public ContextMessageExec {
 public:
  ContextMessageExecConnect() : ContextMessageExec(Connect) {}
  std::string charset, program, environment, communication, serverAddress;
  int32_t serverPort = 0;
  std::string username, hostname;
  int32_t agentPort;
  std::string site, endpointAddress;
  bool endpointBroker;
  int32_t screenHeight, screenWidth, viewportHeight, viewportWidth, scrollbarSize;
};

class ContextMessageExecSend : public ContextMessageExec {
 public:
  ContextMessageExecSend() : ContextMessageExec(Send) {}
  // Owned until the terminal takes it: a send whose terminal is gone, or
  // whose command is never run, frees its message with the command.
  std::unique_ptr<TSendMessage> message;
  std::string promise;
};

class ContextMessageExecRespond : public ContextMessageExec {
 public:
  ContextMessageExecRespond() : ContextMessageExec(Respond) {}
  std::string requestId;
  TReceiveMessage* pending = nullptr;  // the terminal's, not owned
};

class ContextMessageExecDisconnect : public ContextMessageExec {
 public:
  ContextMessageExecDisconnect() : ContextMessageExec(Disconnect) {}
};

class ContextMessageExecBeforeUnload : public ContextMessageExec {
 public:
  ContextMessageExecBeforeUnload() : ContextMessageExec(BeforeUnload) {}
};

class ContextMessageExecAck : public ContextMessageExec {
 public:
  ContextMessageExecAck() : ContextMessageExec(Ack) {}
  std::string responseId;
};

namespace Tessaro {

class ContextResponse {
 public:
  explicit ContextResponse(ContextType t) : type(t) {}
  virtual ~ContextResponse() = default;
  ContextResponse(const ContextResponse&) = delete;
  ContextResponse& operator=(const ContextResponse&) = delete;

  int32_t status = 200;
  HTTP_Connection connection = HTTP_CONNECTION_KEEP_ALIVE;
  ContextType type;
  // What the response holds, counted by the session that queues it.
  uint64_t heldBytes = 0;
};

class ContextResponseJson : public ContextResponse {
 public:
  // Keeps its own deep copy; a null document gives an empty object.
  explicit ContextResponseJson(const cJSON* document);
  // Parses the text; text that does not parse leaves no document (logged).
  explicit ContextResponseJson(const char* text);
  ~ContextResponseJson() override;

  cJSON* json = nullptr;
};

class ContextResponseBuffer : public ContextResponse {
 public:
  ContextResponseBuffer();
  ContextResponseBuffer(const void* bytes, uint64_t size);
  ~ContextResponseBuffer() override;

  // A fresh response id.
  void initialize();
  // Takes ownership of a malloc'ed block, releasing the previous one.
  void replace(unsigned char* block, uint64_t size);

  std::string uuid;
  unsigned char* buffer = nullptr;
  uint64_t size = 0;
};

// A version-4 UUID as 32 lower-case hexadecimal digits.
std::string newCompactUuid();

}  // namespace Tessaro
