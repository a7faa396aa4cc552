// A terminal's root hook over a browser double with an unconnected
// connection: the thread never runs, the test plays its part.
#pragma once

#include "browser_double.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"

namespace terminal_test {

// Connect fields for a program whose terminal reaches no server.
inline ContextMessageExecConnect& Unconnected(ContextMessageExecConnect& c) {
  FillConnect(c, "demo", "", 0);
  return c;
}

template <class Browser = BrowserDouble>
struct HookRig {
  HookRig()
      : browser(Unconnected(connect), false),
        hook(&browser, "t1", "demo", "env", "tcp", 768, 1024, 700, 1000, 17, "", 0, "", false, false),
        thread(hook.getThread()) {}

  ContextMessageExecConnect connect;
  Browser browser;
  TerminalMessageHook hook;
  TerminalThread* thread;
};

}  // namespace terminal_test
