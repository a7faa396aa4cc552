// The component factory: the server creates every component with a message
// on the terminal's handle 1 naming the new handle (ID) and its owner
// (ownerID). The factory makes the component's hook from the kind table,
// registers it in the root hook's handleMap, and keeps a hook without an
// owner in the root hook's topLevelHooks; the creation message goes on to
// the browser, which makes the widget.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/hook_web.h"

class TObjectHook;
class TReceiveMessage;
class TerminalMessageHook;

// One kind of component: the creation code, the hook class that shadows it
// and the few flags that set it apart in the layout. A kind without a class
// of its own yet is shadowed by TControlHook.
struct ComponentKind {
  enum : uint32_t {
    kScrollArea = 0x1,  // children scroll: the browser alone knows their place
    kSplitter = 0x2,    // lays its panes out itself
  };
  uint16_t code;           // exact, flag bits included
  const char* className;   // the hook class, by name
  // The new handle and the owner's, from the creation message.
  bool (*ids)(TReceiveMessage* msg, uint16_t* id, uint16_t* owner);
  TObjectHook* (*make)(uint16_t id, TObjectHook* parent, TerminalMessageHook* terminal);
  uint32_t flags;
};

// The kind table, in code order.
const ComponentKind* ComponentKinds(size_t* count);
// The kind a creation code makes, or null.
const ComponentKind* FindComponentKind(uint16_t code);

class ComponentFactoryHook : public TMessageHookWeb {
 public:
  explicit ComponentFactoryHook(TerminalMessageHook* terminal);

  // 1: a hook was made (the message goes on to the browser), or the code is
  // MS_4GLENDMAINWINDOW; 0: no creation message.
  int exec(TReceiveMessage* msg) override;

  TerminalMessageHook* terminal;
};
