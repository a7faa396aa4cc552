// Many control kinds differ only in data: their row of codes, the size they
// start with, the alignment their widget takes when it is made and whether
// they show images. One shape per kind, and one class that reads it; a kind
// with an algorithm of its own derives from its shaped class.
#pragma once

#include <cstdint>

#include "lib/hooks/own_codes.h"

struct KindShape {
  const OwnCodes* codes;
  int16_t height;           // the starting height, 0 for none
  int16_t width;            // the starting width, 0 for none
  int32_t widgetAlignment;  // taken when the widget is made; kAlignNone: none
  bool images;              // loadImage()
};

template <const KindShape& S>
class TShapedHook : public TOwnCodesHook {
 public:
  TShapedHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
      : TOwnCodesHook(handle, parent, terminal, *S.codes) {
    if (S.height != 0) height = S.height;
    if (S.width != 0) width = S.width;
  }
  int loadImage() override { return S.images ? 1 : 0; }
  void onCreateWidget() override {
    if (S.widgetAlignment != kAlignNone) setControlAlignment(S.widgetAlignment);
  }
};
