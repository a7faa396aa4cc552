// The hooks that frame everything else: form windows, dialogs and
// workspaces. Windows and dialogs keep their style, centre themselves when
// asked and maximize into their workspace's client area, or into the
// browser's viewport without one; a workspace fills its container's client
// area less its status bar. All three answer size questions from these rules.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/hooks/object_hook.h"

class MESSAGE_MS_DIALOGMAXIMIZED;
class MESSAGE_MS_SETCENTERED;
class MESSAGE_MS_SETSTYLE;
class MESSAGE_MS_SETWORKSPACESTATUSBARTEXT;
class MESSAGE_MS_SHOWWINDOW;
class MESSAGE_MS_WSADDBARPANEL;
class MESSAGE_MS_WS_SETSTATUSBARVISIBLE;
class TWorkspaceHook;

class TWindowHook : public TObjectHook {
 public:
  // Registers in the root hook's windowMap (a window made under the same
  // handle before is replaced there).
  TWindowHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  ~TWindowHook() override;

  using TObjectHook::exec;
  int exec(TReceiveMessage* msg) override;
  // A window joins no container: it only takes its workspace again.
  void setParentHandle(uint16_t handle) override;
  // Centred and framed windows adjust the server's bounds first.
  int exec(MESSAGE_MS_SETBOUNDS* msg) override;
  int16_t getHeight() override;
  int16_t getWidth() override;
  int16_t getClientHeight() override;
  int16_t getClientWidth() override;
  virtual int exec(MESSAGE_MS_SETSTYLE* msg);
  virtual int exec(MESSAGE_MS_SHOWWINDOW* msg);
  virtual int exec(MESSAGE_MS_SETCENTERED* msg);
  virtual void setStyle(int32_t style);

  // Fills the workspace's client area, or the viewport without one.
  void maximize();
  void setWSID();
  bool isSnapped() const { return snapped && maximized && framed; }

  bool centred = false;
  bool maximized = false;  // never cleared
  TWorkspaceHook* workspace = nullptr;  // not owned; cleared when it goes
  bool framed = true;
  bool snapped = false;  // never cleared

 private:
  friend class TWorkspaceHook;
  void setWorkspace(TWorkspaceHook* ws);
};

class TModalDialogHook : public TWindowHook {
 public:
  TModalDialogHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);

  using TWindowHook::exec;
  int exec(TReceiveMessage* msg) override;
  int loadImage() override;
  // Attaches to a control (or a visible workspace), leaving the container
  // it stood in before.
  void setParentHandle(uint16_t handle) override;
  // Always answered here, inside a scroll area too.
  int exec(MESSAGE_MS_QUERYCOORS* msg) override;
  void setStyle(int32_t style) override;
  virtual int exec(MESSAGE_MS_DIALOGMAXIMIZED* msg);

  // Nothing while the dialog stands outside any workspace.
  void maximize();

  bool canAutoMaximize = false;
  bool outsideWorkspace = true;
};

class TWorkspaceHook : public TControlHook {
 public:
  TWorkspaceHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  // Windows that used this workspace's area fall back to the viewport.
  ~TWorkspaceHook() override;

  using TControlHook::exec;
  int exec(TReceiveMessage* msg) override;
  // The workspace's bounds follow its container's layout alone.
  int exec(MESSAGE_MS_SETBOUNDS* msg) override;
  int exec(MESSAGE_MS_QUERYCOORS* msg) override;
  void updateClientBounds() override;
  int16_t getHeight() override;
  int16_t getWidth() override;
  int16_t getClientHeight() override;
  int16_t getClientWidth() override;
  void onCreateWidget() override;
  // Image names ("#name") among the tab-separated parts become the store's.
  virtual int exec(MESSAGE_MS_SETWORKSPACESTATUSBARTEXT* msg);
  virtual int exec(MESSAGE_MS_WS_SETSTATUSBARVISIBLE* msg);
  virtual int exec(MESSAGE_MS_WSADDBARPANEL* msg);

  int16_t statusBarHeight = 35;
  bool statusBarVisible = true;

 private:
  friend class TWindowHook;
  std::vector<TWindowHook*> windows_;  // windows whose workspace this is
};
