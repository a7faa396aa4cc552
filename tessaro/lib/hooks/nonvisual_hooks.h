// The components without a place in a layout. The socket client and the
// timer are invisible helpers of a window: they join their creation parent's
// container as soon as they are made, without a widget or a layout, and so
// go with it. The file dialog and the remote open/save dialog are shown by
// the browser by itself: they never join a container and pass every message
// straight to the browser; the remote open/save dialog also serves the
// browser's file calls for its component from the terminal's store.
#pragma once

#include <cstdint>

#include "lib/hooks/own_codes.h"

class MESSAGE_MS_EXECUTEGETFILE;
class MESSAGE_MS_SRVMETHODCALL;

extern const OwnCodes kSocketClientCodes;
extern const OwnCodes kTimerCodes;

// A helper that stands in its creation parent's container from the start.
class TAttachedHelperHook : public TOwnCodesHook {
 public:
  // Joins the creation parent's container when there is a parent.
  TAttachedHelperHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal, OwnCodes own);

  // Joins the container of the hook registered for handle, leaving the one
  // it stood in before; no widget, no layout, no childAdded. A later
  // MS_SETPARENTWINDOW still attaches it as any control.
  void setParent(uint16_t handle);
};

class TSocketClientHook : public TAttachedHelperHook {
 public:
  TSocketClientHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
};

class TTimerHook : public TAttachedHelperHook {
 public:
  TTimerHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
};

// A dialog the browser shows by itself: every message goes to the browser as
// it came, without the base's bounds, visibility or container handling, and
// the file request waits there for the user's choice.
class TBrowserDialogHook : public TObjectHook {
 public:
  using TObjectHook::TObjectHook;
  using TObjectHook::exec;
  int exec(TReceiveMessage* msg) override;
  virtual int exec(MESSAGE_MS_EXECUTEGETFILE* msg);

  // The file request is the one message a web agent could take.
  bool canExec(TReceiveMessage* msg) const;
  bool agentExec(TReceiveMessage* msg) const;
};

class TFileDialogHook : public TBrowserDialogHook {
 public:
  using TBrowserDialogHook::TBrowserDialogHook;
};

class TRemoteOpenSaveHook : public TBrowserDialogHook {
 public:
  using TBrowserDialogHook::TBrowserDialogHook;
  using TBrowserDialogHook::before_send;
  // The browser's file calls (close, create, write) are served by the
  // terminal's store and never reach the server; any other call is handled
  // as any component's.
  int before_send(MESSAGE_MS_SRVMETHODCALL* msg) override;
};
