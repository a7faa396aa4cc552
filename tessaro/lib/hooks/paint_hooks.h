// The components that draw: the paint panel, the bitmap, SVG, the drawing
// pad and charts. They pass their messages on as they come, but for a few:
// the paint panel gives the browser loadable image names inside its shapes
// and drops what the browser has no use for, the bitmap answers the server's
// size questions itself unless it takes the size of its image, and the
// drawing pad's messages never reach the browser at all.
#pragma once

#include <cstdint>

#include "lib/hooks/own_codes.h"

class MESSAGE_MS_GETCLIENTHEIGHT;
class MESSAGE_MS_GETCLIENTWIDTH;

extern const OwnCodes kPaintPanelCodes;
extern const OwnCodes kBitmapCodes;
extern const OwnCodes kSVGCodes;
extern const OwnCodes kDrawerCodes;
extern const OwnCodes kChartWinCodes;

class TPaintPanelHook : public TOwnCodesHook {
 public:
  TPaintPanelHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;
};

class TBitmapHook : public TOwnCodesHook {
 public:
  TBitmapHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;
  int loadImage() override { return 1; }
  // Sized to its image, the bitmap is measured by the browser; otherwise the
  // server is answered at once with the bitmap's own client size.
  int exec(MESSAGE_MS_GETCLIENTHEIGHT* msg) override;
  int exec(MESSAGE_MS_GETCLIENTWIDTH* msg) override;

  // The last MS_SETBMPAUTOSIZE: the bitmap takes the size of its image.
  bool autoSize = false;
};

using TSVGHook = TRowHook<kSVGCodes>;
using TDrawerHook = TRowHook<kDrawerCodes>;
using TChartWinHook = TRowHook<kChartWinCodes>;
