#include "lib/hooks/nonvisual_hooks.h"

#include "lib/terminal_hook.h"
#include "lib/terminal_store_access.h"
#include "remote/messages.h"

namespace {

// The browser's file calls that the terminal's store serves.
constexpr int32_t kMethodFileClose = 33111;
constexpr int32_t kMethodFileCreate = 33113;
constexpr int32_t kMethodFileWrite = 33124;

// Rows: the codes each kind knows, all answered by the browser.
const OwnCode kSocketClient[] = {
    {MS_SOCKETCLIENTCONNECT, 1}, {MS_SOCKETCLIENTDISCONNECT, 1}, {MS_SOCKETCLIENTSEND, 1},
    {MS_SOCKETCLIENTRECEIVE, 1}, {MS_SOCKETCLIENTRESET, 1},      {MS_SOCKETCLIENTISCONNECTED, 1},
    {MS_SOCKETCLIENTGETERROR, 1},
};
const OwnCode kTimer[] = {{MS_HASSRVACTION, 1}, {MS_SETINTERVAL, 1}, {MS_TM_SETLIVE, 1}, {MS_SETENABLED, 1}};

}  // namespace

const OwnCodes kSocketClientCodes = Codes(kSocketClient);
const OwnCodes kTimerCodes = Codes(kTimer);

// ---- Socket client and timer ----

TAttachedHelperHook::TAttachedHelperHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal,
                                         OwnCodes own)
    : TOwnCodesHook(handle, parent, terminal, own) {
  if (parent != nullptr) setParent(parent->componentHandle);
}

void TAttachedHelperHook::setParent(uint16_t handle) {
  TObjectHook* p = terminal != nullptr ? terminal->find_hook(handle) : nullptr;
  if (container != nullptr) {
    if (container->componentHandle == handle) return;
    leaveContainer();
  }
  if (p == nullptr) return;
  // A container at or below this hook would own its own owner: refused.
  if (TObjectHook* c = p->getContainer()) attachTo(c);
}

TSocketClientHook::TSocketClientHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TAttachedHelperHook(handle, parent, terminal, kSocketClientCodes) {}

TTimerHook::TTimerHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TAttachedHelperHook(handle, parent, terminal, kTimerCodes) {}

// ---- Dialogs ----

int TBrowserDialogHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode == MS_EXECUTEGETFILE) return exec(static_cast<MESSAGE_MS_EXECUTEGETFILE*>(msg));
  return 1;
}

int TBrowserDialogHook::exec(MESSAGE_MS_EXECUTEGETFILE*) { return 1; }

bool TBrowserDialogHook::canExec(TReceiveMessage* msg) const { return msg->msgCode == MS_EXECUTEGETFILE; }

bool TBrowserDialogHook::agentExec(TReceiveMessage* msg) const { return msg->msgCode == MS_EXECUTEGETFILE; }

int TRemoteOpenSaveHook::before_send(MESSAGE_MS_SRVMETHODCALL* msg) {
  switch (msg->methodID) {
    case kMethodFileClose:
    case kMethodFileCreate:
    case kMethodFileWrite:
      // Answered here with the reply for this component; without a store
      // there is nothing to serve, and the server never knew these calls.
      if (terminal != nullptr && terminal->store != nullptr) terminal->store->fileMethodCall(*terminal, msg);
      return 0;
    default:
      // The dialog stands in no container that could take the call: it is
      // handled as any component's (bounds kept here, coordinates and other
      // calls passed to the server).
      return TObjectHook::before_send(msg);
  }
}
