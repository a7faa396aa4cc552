// Pass-through protocol stack: the stand-in for the layered stack (TLS, HTTP,
// WebSocket, framing) until those layers exist. Every completion goes
// straight to the context and every read or write goes straight to the
// socket. It keeps the interface the framework core calls.
#pragma once

#include <cstdint>

#include "tsk/message.h"

namespace Tessaro {

class Handle_t;
class Super_Context;
class Logical_Protocols;
class CONTEXT_TO_RUN;

enum Protocol_Type_e : int32_t {
  PROTOCOL_NONE = 0,
  PROTOCOL_SSL = 1,
  PROTOCOL_HTTP = 2,
  PROTOCOL_WEBSOCKET = 3,
  PROTOCOL_AJAX = 4,
  PROTOCOL_TOSKEL = 5,
};

class Logical_Protocol;

struct LP_Interface {
  unsigned char secure = 0;
  unsigned char secure2 = 0;
  Logical_Protocol* leftOver = nullptr;
  Logical_Protocols* stack = nullptr;
  Handle_t* handle = nullptr;
  Super_Context* context = nullptr;
};

// Description of the stack every connection of a listener gets; the
// pass-through stack has no layers to describe.
class Logical_Protocols_Parms {
 public:
  virtual ~Logical_Protocols_Parms() {}
};

class Logical_Protocols {
 public:
  Logical_Protocols(Logical_Protocols_Parms* parms, Handle_t* handle, Super_Context* context);
  virtual ~Logical_Protocols() {}

  // 1 done, 2 error, 3 go on: the context's answer.
  int execMessage(Message_t* message);
  void setSide(bool server) { m_server = server; }
  bool isServerSide() const { return m_server; }
  Logical_Protocol* findProtocol(Protocol_Type_e type, Protocol_Type_e subType) { return nullptr; }
  long HandleWrite(const char* data, uint64_t size, Logical_Protocol* writer);
  long HandleRead(uint64_t size, Logical_Protocol* reader);
  static void readLeftOverCallBack(CONTEXT_TO_RUN* run, LP_Interface* lp) {}
  LP_Interface* lpInterface() { return &m_interface; }

 private:
  LP_Interface m_interface;
  bool m_server = true;
};

}  // namespace Tessaro
