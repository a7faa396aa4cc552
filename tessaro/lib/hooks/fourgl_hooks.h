// The component kinds of 4GL programs: a main window, windows, input fields,
// prompts, display arrays and input arrays. The browser draws their screens;
// these hooks pass the 4GL messages on and answer or drop only a few here.
#pragma once

#include <cstdint>

#include "lib/hooks/own_codes.h"

class MESSAGE_MS_FREE;
class MESSAGE_MS_SENDBMPBUFFER;

extern const OwnCodes k4glMainWindowCodes;
extern const OwnCodes k4glWindowCodes;
extern const OwnCodes k4glInputCodes;
extern const OwnCodes k4glPromptCodes;
extern const OwnCodes k4glDisplayArrayCodes;
extern const OwnCodes k4glInputArrayCodes;

// The main window keeps no bounds, visibility, container or alignment:
// everything reaches the browser untouched, but for a few codes it drops
// and the image buffers it caches like any control.
class T4JSMainWindowHook : public TControlHook {
 public:
  T4JSMainWindowHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TControlHook::exec;
  int exec(TReceiveMessage* msg) override;
  int loadImage() override { return 1; }
};

// A window inside the main window: a control, not a form window.
class T4JSWindowHook : public TOwnCodesHook {
 public:
  T4JSWindowHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;
  // Released without leaving its container here; its destructor does that.
  int exec(MESSAGE_MS_FREE* msg) override;
};

class T4JSInputHook : public TOwnCodesHook {
 public:
  T4JSInputHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;
  // The image goes into the terminal's cache under its lower-cased name and
  // the message goes on without its bytes, whatever loadImage() says.
  int exec(MESSAGE_MS_SENDBMPBUFFER* msg) override;
};

using T4JSPromptHook = TRowHook<k4glPromptCodes>;

class T4JSDisplayArrayHook : public TOwnCodesHook {
 public:
  T4JSDisplayArrayHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal,
                       const OwnCodes& own = k4glDisplayArrayCodes);
};

// Inserting and deleting lines is always allowed: the server is answered
// here and the browser never sees these requests.
class T4JSInputArrayHook : public T4JSDisplayArrayHook {
 public:
  T4JSInputArrayHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using T4JSDisplayArrayHook::exec;
  int exec(TReceiveMessage* msg) override;
};
