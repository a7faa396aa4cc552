// The components that hold other components: panels and the three layouts,
// group boxes, scroll boxes and scroll areas, splitters, folders with their
// pages, workspace folders, tab bars and docks. The module answers the
// server's geometry questions itself, so each container with borders, a
// title, tabs or a scroll bar tells its children less room than its bounds;
// the splitter lays its children out itself; the tab bars' and the group
// box title's heights come from the browser's measurements.
#pragma once

#include <cstdint>

#include "lib/hooks/kind_shape.h"

class MESSAGE_MS_SETBOUNDS;
class MESSAGE_MS_SRVMETHODCALL;
class tVariantList;

extern const KindShape kPanelShape;
extern const KindShape kPanelCssShape;
extern const KindShape kFlowLayoutShape;
extern const KindShape kGridLayoutShape;
extern const KindShape kLinearLayoutShape;
extern const KindShape kGroupBoxShape;
extern const KindShape kScrollBoxShape;
extern const KindShape kScrollAreaShape;
extern const KindShape kSplitterShape;
extern const KindShape kFolderShape;
extern const KindShape kFolderPageShape;
extern const KindShape kWorkspaceFolderShape;
extern const KindShape kTabShape;
extern const KindShape kMainDockShape;
extern const KindShape kWindowDockShape;

// The layouts forward the controls they place without touching the tree.
using TPanelHook = TShapedHook<kPanelShape>;
using TPanelCssHook = TShapedHook<kPanelCssShape>;
using TFlowLayoutHook = TShapedHook<kFlowLayoutShape>;
using TGridLayoutHook = TShapedHook<kGridLayoutShape>;
using TLinearLayoutHook = TShapedHook<kLinearLayoutShape>;
using TTabHook = TShapedHook<kTabShape>;
using TMainDockHook = TShapedHook<kMainDockShape>;
using TWindowDockHook = TShapedHook<kWindowDockShape>;

// The title's measured height moves the children down inside the frame; the
// children are laid out in the coordinates of the group box's container.
class TGroupBoxHook : public TShapedHook<kGroupBoxShape> {
 public:
  using TShapedHook::TShapedHook;
  // Only the title measurement (method 8638) stays here; every other
  // browser message, bounds reports included, goes to the server.
  int before_send(TSendMessage* msg) override;
  int before_send(MESSAGE_MS_SRVMETHODCALL* msg) override;
  int16_t getAlignTop() override;
  int16_t getAlignLeft() override;
  int16_t getAlignHeight() override;
  int16_t getAlignWidth() override;
  int updateTextHeight(tVariantList* params);

  int16_t titleHeight = 0;
};

class TScrollBoxHook : public TShapedHook<kScrollBoxShape> {
 public:
  using TOwnCodesHook::exec;
  using TShapedHook::TShapedHook;
  int exec(TReceiveMessage* msg) override;
  int16_t getClientHeight() override;
  int16_t getClientWidth() override;

  int32_t bordered = 1;  // a one-pixel frame
};

class TScrollAreaHook : public TShapedHook<kScrollAreaShape> {
 public:
  using TOwnCodesHook::exec;
  using TShapedHook::TShapedHook;
  // MS_SCROLLAREASETFRAME moves the frame into the scroll area.
  int exec(TReceiveMessage* msg) override;
  // Less the browser's scroll bar.
  int16_t getClientWidth() override;
};

class TSplitterHook : public TShapedHook<kSplitterShape> {
 public:
  using TOwnCodesHook::exec;
  using TShapedHook::TShapedHook;
  int exec(TReceiveMessage* msg) override;
  // The visible aligned children share the client area in equal cells,
  // stacked (orientation 1) or side by side.
  void calc_align() override;
  // A new child leaves the layout until the server aligns it again.
  void childAdded(TObjectHook* child) override;

  int32_t orientation = 0;
};

class TFolderHook : public TShapedHook<kFolderShape> {
 public:
  using TShapedHook::TShapedHook;
  int16_t getClientHeight() override;
  int16_t getClientWidth() override;
  // The browser's bounds, with the tab bar's measured height as a fifth number.
  int before_send_srvmethodcall_setbounds(tVariantList* params) override;

  int16_t tabHeight = 35;
  int16_t minimumTabHeight = 35;
};

class TWorkspaceFolderHook : public TShapedHook<kWorkspaceFolderShape> {
 public:
  using TOwnCodesHook::exec;
  using TShapedHook::TShapedHook;
  int exec(TReceiveMessage* msg) override;
  int16_t getClientHeight() override;
  int16_t getClientWidth() override;
  int before_send_srvmethodcall_setbounds(tVariantList* params) override;

  int16_t tabHeight = 35;
  int16_t minimumTabHeight = 35;
  bool hasTabs = true;
};

// A page fills its folder; the server's bounds take it out of the layout,
// and a page never sends its bounds to the browser.
class TFolderPageHook : public TShapedHook<kFolderPageShape> {
 public:
  using TOwnCodesHook::exec;
  using TShapedHook::TShapedHook;
  int exec(MESSAGE_MS_SETBOUNDS* msg) override;
  void updateClientBounds() override {}
};
