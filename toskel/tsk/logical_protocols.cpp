#include "tsk/logical_protocols.h"

#include "tsk/handle.h"
#include "tsk/super_context.h"

namespace Tessaro {

Logical_Protocols::Logical_Protocols(Logical_Protocols_Parms* parms, Handle_t* handle,
                                     Super_Context* context) {
  m_interface.stack = this;
  m_interface.handle = handle;
  m_interface.context = context;
}

int Logical_Protocols::execMessage(Message_t* message) {
  return m_interface.context->execMessage(message);
}

long Logical_Protocols::HandleWrite(const char* data, uint64_t size, Logical_Protocol* writer) {
  uint64_t id = 0;
  return m_interface.context->HandleExecuteWrite(m_interface.handle, &id, data, size);
}

long Logical_Protocols::HandleRead(uint64_t size, Logical_Protocol* reader) {
  uint64_t id = 0;
  return m_interface.context->HandleExecuteRead(m_interface.handle, &id, size);
}

}  // namespace Tessaro
