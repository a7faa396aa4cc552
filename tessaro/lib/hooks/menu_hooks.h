// Menus, menu items, the track menu, toolbars, tool boxes, message bars and
// buttons. Menu bars, menus, toolbars and message bars take a fixed place in
// their container's layout and start with a default size; the images their
// properties name become loadable URLs; a menu drops the hook of an item the
// server resets; the toolbar sizes and aligns every button put into it; the
// message bar stays with the component that created it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/hooks/kind_shape.h"

extern const KindShape kMenuBarShape;
extern const KindShape kMenuShape;
extern const KindShape kMenuItemShape;
extern const KindShape kMenuPopupShape;
extern const KindShape kMenuPopupItemShape;
extern const KindShape kTrackMenuShape;
extern const KindShape kToolbarShape;
extern const KindShape kToolBoxShape;
extern const KindShape kMessageBarShape;
extern const KindShape kMessageBarItemShape;
extern const KindShape kMultiBtnShape;
extern const KindShape kButtonShape;
extern const KindShape kBrowseButtonShape;
extern const KindShape kSButtonShape;
extern const KindShape kHButtonShape;
extern const KindShape kBtnbmpShape;
extern const KindShape kSystemTrayShape;

using TMenuBarHook = TShapedHook<kMenuBarShape>;
using TMenuPopupHook = TShapedHook<kMenuPopupShape>;
using TMenuPopupItemHook = TShapedHook<kMenuPopupItemShape>;
using TToolBoxHook = TShapedHook<kToolBoxShape>;
using TMessageBarItemHook = TShapedHook<kMessageBarItemShape>;
using TMultiBtnHook = TShapedHook<kMultiBtnShape>;
using TButtonHook = TShapedHook<kButtonShape>;
using TBrowseButtonHook = TShapedHook<kBrowseButtonShape>;
using TSButtonHook = TShapedHook<kSButtonShape>;
using THButtonHook = TShapedHook<kHButtonShape>;
using TBtnbmpHook = TShapedHook<kBtnbmpShape>;
using TSystemTrayHook = TShapedHook<kSystemTrayShape>;

class TMenuHook : public TShapedHook<kMenuShape> {
 public:
  using TOwnCodesHook::exec;
  using TShapedHook::TShapedHook;
  // Arrow images become URLs; a reset item's hook goes with its subtree.
  int exec(TReceiveMessage* msg) override;
};

class TMenuItemHook : public TShapedHook<kMenuItemShape> {
 public:
  using TOwnCodesHook::exec;
  using TShapedHook::TShapedHook;
  // Hover, arrow and selection images become URLs.
  int exec(TReceiveMessage* msg) override;
};

// The track menu's buttons are ";"-separated texts whose image fields are
// resolved through the store.
class TTrackMenuHook : public TShapedHook<kTrackMenuShape> {
 public:
  using TOwnCodesHook::exec;
  using TShapedHook::TShapedHook;
  int exec(TReceiveMessage* msg) override;
};

// Fields from `first` to `last` (inclusive, counted from 0) of a ";"-separated
// text, each that is neither empty nor "(null)" replaced by the store's URL
// for it (empty when the store does not know it). Every field keeps its
// place, empty ones included.
std::string ResolveImageFields(TerminalMessageHook* terminal, const std::string& text, size_t first, size_t last);

class TToolbarHook : public TShapedHook<kToolbarShape> {
 public:
  using TOwnCodesHook::exec;
  using TShapedHook::TShapedHook;
  int exec(TReceiveMessage* msg) override;
  // A fixed button size gives the toolbar the buttons' height first.
  int loadImage() override;
  // In a dialog that fills its workspace, the dialog is maximized again.
  void setParentHandle(uint16_t handle) override;
  // Every new button takes the button size and the button alignment.
  void childAdded(TObjectHook* child) override;

  // The size of the buttons: the size the server set once it fixed it,
  // else square as high as the toolbar.
  int16_t getButtonWidth();
  int16_t getButtonHeight();
  // The server's button alignment in the layout's own terms: 1 -> 3,
  // 2 -> 4, 3 -> 1, 4 -> 2, any other value as it is.
  static int32_t translateAlignment(int32_t align);

  int32_t buttonAlignment = kAlignLeft;
  bool fixedButtonSize = false;  // never cleared
  // Unset until the server sets the button size.
  std::optional<int16_t> buttonHeight;
  std::optional<int16_t> buttonWidth;
};

class TMessageBarHook : public TShapedHook<kMessageBarShape> {
 public:
  using TShapedHook::TShapedHook;
  // Attaches to its creation parent's container, whatever handle the server
  // names.
  void setParentHandle(uint16_t handle) override;
};
