// The context manager's side of the inter-process sockets.
#include "tsk/IpcAsyncSocket.h"
#include "tsk/context.h"

namespace Tessaro {

bool Context_Manager_t::startIpc() {
  // A failed start leaves the flag false, so a later call tries again and stopIpc has nothing to
  // undo.
  if (ipcStarted) return true;
  ipcStarted = IpcAsyncSocket::start(this);
  return ipcStarted;
}

void Context_Manager_t::stopIpc() {
  if (!ipcStarted) return;
  IpcAsyncSocket::stop(this);
  ipcStarted = false;
}

void Context_Manager_t::waitIpcTasks() { IpcAsyncSocket::waitTasks(this); }

int Context_Manager_t::startIpc(const char* name, bool flag, char contextType, Logical_Protocols_Parms* parms) {
  // Set before the start is tried; either step failing gives -2.
  ipcListener = true;
  if (!startIpc()) return -2;
  return IpcAsyncSocket::startListener(this, name, flag, contextType, parms) ? 0 : -2;
}

}  // namespace Tessaro
