// The components that play or show documents: the media player, the tree,
// the embedded browsers and web channel, the XML and page viewers, the
// printer spool preview and the OLE container. They pass their messages on
// as they come, but for a few: the media player's file, the tree's node and
// state images become names the browser can load, the tree's update brackets
// are dropped, and the embedded browser answers the server's URL question
// itself with an empty URL.
#pragma once

#include <cstdint>

#include "lib/hooks/own_codes.h"

class tStringList;

extern const OwnCodes kMediaPlayerCodes;
extern const OwnCodes kTreeCodes;
extern const OwnCodes kIBrowserCodes;
extern const OwnCodes kWebEngineCodes;
extern const OwnCodes kWebChannelCodes;
extern const OwnCodes kXmlViewerCodes;
extern const OwnCodes kPageViewCodes;
extern const OwnCodes kPrinterSpoolCodes;
extern const OwnCodes kTPViewerCodes;
extern const OwnCodes kOleContainerCodes;

class TMediaPlayerHook : public TOwnCodesHook {
 public:
  TMediaPlayerHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;
};

class TTreeHook : public TOwnCodesHook {
 public:
  TTreeHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;

 private:
  void change_node_images(tStringList* nodes);
};

class TIBrowserHook : public TOwnCodesHook {
 public:
  TIBrowserHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;
};

using TWebEngineHook = TRowHook<kWebEngineCodes>;
using TWebChannelHook = TRowHook<kWebChannelCodes>;
using TXmlViewerHook = TRowHook<kXmlViewerCodes>;
using TPageViewHook = TRowHook<kPageViewCodes>;
using TPrinterSpoolHook = TRowHook<kPrinterSpoolCodes>;
using TTPViewerHook = TRowHook<kTPViewerCodes>;
using TOleContainerHook = TRowHook<kOleContainerCodes>;
