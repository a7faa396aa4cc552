// The manager of browser connection contexts: makes a context for each
// accepted connection and holds what every context of the server shares.
#pragma once

#include "tsk/context.h"

namespace Tessaro {

class Session_Manager_t;

class JSON_Context_Manager : public Context_Manager_t {
 public:
  JSON_Context_Manager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool, Session_Manager_t* sessionManager,
                       bool messageAck);
  ~JSON_Context_Manager() override;

  Context_t* allocNewContext(char type) override;

  Session_Manager_t* sessionManager() const { return m_sessionManager; }
  // Whether the browser acknowledges responses ("MessageAck").
  bool acknowledgements() const { return m_messageAck; }

 private:
  Session_Manager_t* const m_sessionManager;
  const bool m_messageAck;
};

}  // namespace Tessaro
