#include "core/json_context_manager.h"

#include "core/json_context.h"

namespace Tessaro {

JSON_Context_Manager::JSON_Context_Manager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                                           Session_Manager_t* sessionManager, bool messageAck)
    : Context_Manager_t(messagePool, handlePool), m_sessionManager(sessionManager), m_messageAck(messageAck) {}

JSON_Context_Manager::~JSON_Context_Manager() { stop(); }

Context_t* JSON_Context_Manager::allocNewContext(char) { return new JSON_Context(this); }

}  // namespace Tessaro
