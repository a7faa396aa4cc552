// The service hooks whose codes are served by their tables alone (see
// service_hook.h), and the graphic print hook, which also keeps the widths
// the browser measured for the printed fonts.
#pragma once

#include "lib/hooks/service_hook.h"

// Hot keys: the browser sets them.
class THotKeysHook : public TServiceHook {
 public:
  explicit THotKeysHook(TMessageHookWeb* parent);
};

// Graphic printing and the report preview: drawn by the browser, with font
// sizes made non-negative on the way.
class TGraphicPrintHook : public TServiceHook {
 public:
  explicit TGraphicPrintHook(TerminalMessageHook* root);
  // The browser's widths of a printed font are kept by the terminal, the
  // first answer for a font winning; 1.
  int respond(TReceiveMessage* msg) override;

 private:
  TerminalMessageHook* root_;
};

class THelpDialogTextHook : public TServiceHook {
 public:
  explicit THelpDialogTextHook(TMessageHookWeb* parent);
};

class TMessageBoxHook : public TServiceHook {
 public:
  explicit TMessageBoxHook(TMessageHookWeb* parent);
};

// Calls into native libraries, which this side never makes: answered as
// failed, unless the browser's web agent takes them.
class TLibManager : public TServiceHook {
 public:
  explicit TLibManager(TMessageHookWeb* parent);
};

// Text-mode printing: drawn by the browser; the web agent answers whether
// there is a printer.
class TPrinterHook : public TServiceHook {
 public:
  explicit TPrinterHook(TMessageHookWeb* parent);
};

// Security-module, proxy and HTTPS-client requests: answered here with
// nothing done, unless the web agent takes them.
class THsmHook : public TServiceHook {
 public:
  explicit THsmHook(TMessageHookWeb* parent);
};

// Reading text files line by line: no file is opened here, so every read
// answers as at the end, unless the web agent takes them.
class TNanFor : public TServiceHook {
 public:
  explicit TNanFor(TMessageHookWeb* parent);
};
