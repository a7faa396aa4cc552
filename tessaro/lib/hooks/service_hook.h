// The service hooks of a terminal: on the terminal's own handle 1 they take the
// server's requests that a desktop client serves on its own machine, and for
// each decide whether the browser gets it or it is answered here. Most differ
// only in data: the codes they own, the result of each, whether the browser's
// web agent takes it, and the reply fields set before the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/hook_web.h"

class TReceiveMessage;
class TerminalMessageHook;

// One code that a service hook owns.
struct ServiceCode {
  uint16_t code;  // exact, flag bits included
  int result;     // 1: on to the browser; 0: answered here
  bool agent;     // the web agent takes it when the browser has one
  // Rewrites the message or fills its reply fields; null: nothing to change.
  void (*answer)(TReceiveMessage* msg);
};

class TServiceHook : public TMessageHookWeb {
 public:
  // codes: a table that outlives the hook.
  TServiceHook(TMessageHookWeb* parent, const ServiceCode* codes, size_t count);

  // Whether the code is this hook's (the handle is not looked at).
  virtual bool canExec(TReceiveMessage* msg);
  // The row's answer, then its result; 0 for a code that is not this hook's.
  int exec(TReceiveMessage* msg) override;
  // Whether the message goes to the browser's web agent.
  virtual bool agentExec(TReceiveMessage* msg);
  // The browser answered a message of this hook: 1 passes the answer on.
  virtual int respond(TReceiveMessage* msg);

 protected:
  const ServiceCode* find(uint16_t code) const;

 private:
  const ServiceCode* codes_;
  size_t count_;
};

// The service hooks in the order the root hook asks them which takes a
// message. The file manager's place is kept while it is not made: a slot
// that holds no hook is passed over.
enum ServiceSlot : int {
  HotKeysSlot,
  GraphicPrintSlot,
  HelpDialogTextSlot,
  MessageBoxSlot,
  LibManagerSlot,
  ResourceManagerSlot,
  FileManagerSlot,
  PrinterSlot,
  HsmSlot,
  NanForSlot,
  ServiceSlotCount
};

// Whether the web-agent decision asks the hook of a slot: the help dialog and
// the message box are never the agent's.
constexpr bool askedForAgent(int slot) { return slot != HelpDialogTextSlot && slot != MessageBoxSlot; }

// Makes a terminal's service hooks into their slots, each with the root hook
// as its parent; deletes them again.
void makeServiceHooks(TerminalMessageHook* root, TServiceHook* (&slots)[ServiceSlotCount]);
void deleteServiceHooks(TServiceHook* (&slots)[ServiceSlotCount]);

// The key of the font-metric caches: name, size and unit, and the three
// styles as "true" or "false", joined by ",".
std::string fontCacheKey(const char* name, int32_t size, const char* unit, unsigned char bold, unsigned char italic,
                         unsigned char underline);
