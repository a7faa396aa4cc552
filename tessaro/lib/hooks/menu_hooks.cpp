/*
 * Handles the messages, starting sizes and placement of menus, bars and buttons. Most kinds are
 * pure data: a row of codes inside a shape, which TShapedHook reads. The classes with code of
 * their own see a message first, turn its image names into URLs or record a setting, and leave the
 * remaining codes to TOwnCodesHook::exec(), where 1 forwards to the browser and 0 stops here. The
 * toolbar's exec() records button size and alignment, and childAdded() applies them to buttons
 * that come later. Placement depends on order: a hook needs its container and alignment before the
 * layout runs.
 */
#include "lib/hooks/menu_hooks.h"

#include <vector>

#include "lib/hooks/resource_manager.h"
#include "lib/hooks/window_hooks.h"
#include "lib/terminal_hook.h"
#include "remote/messages.h"

namespace {

// A code with a handler of its own is listed too, with the handler's usual
// result; the class takes it before the row is read.
const OwnCode kMenuBar[] = {{MS_MENUBARADDITEM, 1}, {MS_MENURESET, 1}, {MS_MENUSETDEFUP, 1}};
const OwnCode kMenu[] = {
    {MS_MENUINIT, 1}, {MS_MENUADDITEM, 1}, {MS_MENURESET, 1}, {MS_MENUPROPEX, 1}, {MS_MENURESETITEM, 1}};
// Separators and check marks of a plain menu item stay here, while the popup item's row forwards
// both, so the two rows cannot be merged.
const OwnCode kMenuItem[] = {
    {MS_MENUADDITEM, 1},    {MS_MENUADDSEPARATOR, 0},  {MS_SETACTION, 1},      {MS_MENUCHECKITEM, 0},
    {MS_MENUITEMPROPEX, 1}, {MS_MENUITEMSETACTIVE, 1}, {MS_TMISETSELECTED, 1},
};
// The popup menu keeps its reset items' hooks and swallows its properties.
const OwnCode kMenuPopup[] = {
    {MS_MENUADDITEM, 1}, {MS_MENURESET, 1}, {MS_MENURESETITEM, 1}, {MS_POPUPMENUACTIVATE, 1}, {MS_MENUPROPEX, 0}};
const OwnCode kMenuPopupItem[] = {
    {MS_MENUADDITEM, 1}, {MS_MENUADDSEPARATOR, 1}, {MS_SETACTION, 1}, {MS_MENUCHECKITEM, 1}};
const OwnCode kTrackMenu[] = {
    {MS_TTRMENUADDBUTTON, 1},  {MS_TTRMENUINSERTBUTTON, 1},    {MS_TTRMENUSETIMAGE, 1}, {MS_TTRMENUSELECTBUTTON, 1},
    {MS_TTRMENUMOVEBUTTON, 1}, {MS_TTRMENUREMOVEBUTTON, 1},    {MS_TTRMENURESET, 1},    {MS_TTRMENUSETCOLORS, 1},
    {MS_TTRMENUSETFONT, 1},    {MS_TTRMENUSETHEIGHTBUTTON, 1},
};
// The button alignment is carried out on the hooks themselves, so its 0 agrees with what
// TToolbarHook::exec() returns for it.
const OwnCode kToolbar[] = {{MS_SETTOOLBARBUTTONSIZE, 1}, {MS_SETTOOLBARNOAUTOAJUST, 1}, {MS_TBARSETBUTTONALIGN, 0}};
const OwnCode kToolBox[] = {{MS_TB_ADDGROUP, 1}, {MS_TB_REMOVEGROUP, 1}, {MS_TB_SETCURRENTGROUP, 1}};
const OwnCode kMessageBar[] = {{MS_SETMESSAGEBARPROMPT, 1}, {MS_SETMESSAGEBARPROMPTDEF, 1}, {MS_SETMESSAGEBARCLOCK, 0}};
const OwnCode kMessageBarItem[] = {{MS_SETMESSAGEBARPROMPT, 1}, {MS_SETMESSAGEBARSIZE, 1}};
const OwnCode kMultiBtn[] = {
    {MS_MB_ADDBUTTON, 1}, {MS_MB_SETTITLE, 1}, {MS_MB_SETORIENTATION, 1}, {MS_MB_SETFONTS, 1}, {MS_MB_SETHLINE, 1}};
const OwnCode kButton[] = {{MS_BUTTONSETPOPUPMENU, 1}};
const OwnCode kSButton[] = {{MS_BUTTONSETPOPUPMENU, 1}, {MS_SETBTNTYPE, 1}};
const OwnCode kBtnbmp[] = {{MS_BUTTONSETPOPUPMENU, 1}, {MS_TBTNBMPSETNOTEXT, 1}};
const OwnCode kSystemTray[] = {{MS_SYSTRAYADDMENU, 1}, {MS_SYSTRAYSHOWMSG, 1}};

const OwnCodes kMenuBarCodes = Codes(kMenuBar);
const OwnCodes kMenuCodes = Codes(kMenu);
const OwnCodes kMenuItemCodes = Codes(kMenuItem);
const OwnCodes kMenuPopupCodes = Codes(kMenuPopup);
const OwnCodes kMenuPopupItemCodes = Codes(kMenuPopupItem);
const OwnCodes kTrackMenuCodes = Codes(kTrackMenu);
const OwnCodes kToolbarCodes = Codes(kToolbar);
const OwnCodes kToolBoxCodes = Codes(kToolBox);
const OwnCodes kMessageBarCodes = Codes(kMessageBar);
const OwnCodes kMessageBarItemCodes = Codes(kMessageBarItem);
const OwnCodes kMultiBtnCodes = Codes(kMultiBtn);
const OwnCodes kButtonCodes = Codes(kButton);
const OwnCodes kSButtonCodes = Codes(kSButton);
const OwnCodes kBtnbmpCodes = Codes(kBtnbmp);
const OwnCodes kSystemTrayCodes = Codes(kSystemTray);
// TShapedHook's constructor dereferences the shape's codes pointer, so a kind without codes still
// needs a row to point to, if an empty one.
const OwnCodes kNoCodes = OwnCodes{nullptr, 0};

// The pointer is borrowed, as the terminal keeps the store. No terminal and a terminal without a
// store both give null, so callers test once.
ResourceManager* Store(TerminalMessageHook* terminal) {
  return terminal != nullptr ? terminal->resources.get() : nullptr;
}

// Without a store the name stays as it was, unlike in ResolveImageFields(), which empties it.
void AdjustImage(TerminalMessageHook* terminal, tString& name) {
  if (ResourceManager* store = Store(terminal)) store->adjust_image_name(name);
}

// Every field, empty ones too, so that each keeps its number.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  // There is one field more than there are separators, so the result is never empty: "a;;b" gives
  // "a", "" and "b", and an empty text gives one empty field. After a trailing separator, from
  // equals the text's length, which substr() accepts and answers with an empty field.
  for (;;) {
    const size_t at = text.find(';', from);
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// Whether h is this hook or one of the containers it stands in.
bool AtOrAbove(const TObjectHook* h, const TObjectHook* self) {
  // The climb follows container, not the creation parent, because a container owns the hooks in it
  // and deleting one would take self along. A null h matches nothing.
  for (const TObjectHook* up = self; up != nullptr; up = up->container) {
    if (up == h) return true;
  }
  return false;
}

}  // namespace

// Each shape: codes, starting height and width, the widget's alignment, images.
const KindShape kMenuBarShape = {&kMenuBarCodes, 22, 0, kAlignTop, false};
// A 0 leaves the size from the base class alone: the menu starts 205 wide, with no height imposed.
const KindShape kMenuShape = {&kMenuCodes, 0, 205, kAlignLeft, true};
const KindShape kMenuItemShape = {&kMenuItemCodes, 0, 0, kAlignNone, true};
const KindShape kMenuPopupShape = {&kMenuPopupCodes, 0, 0, kAlignNone, false};
const KindShape kMenuPopupItemShape = {&kMenuPopupItemCodes, 0, 0, kAlignNone, true};
const KindShape kTrackMenuShape = {&kTrackMenuCodes, 0, 0, kAlignNone, false};
const KindShape kToolbarShape = {&kToolbarCodes, 24, 0, kAlignTop, true};
const KindShape kToolBoxShape = {&kToolBoxCodes, 0, 0, kAlignNone, false};
const KindShape kMessageBarShape = {&kMessageBarCodes, 28, 0, kAlignBottom, true};
const KindShape kMessageBarItemShape = {&kMessageBarItemCodes, 0, 0, kAlignNone, true};
const KindShape kMultiBtnShape = {&kMultiBtnCodes, 0, 0, kAlignNone, true};
const KindShape kButtonShape = {&kButtonCodes, 0, 0, kAlignNone, true};
// The values equal kButtonShape's, but the template argument is the object itself, so a separate
// shape makes TBrowseButtonHook a type distinct from TButtonHook.
const KindShape kBrowseButtonShape = {&kButtonCodes, 0, 0, kAlignNone, true};
const KindShape kSButtonShape = {&kSButtonCodes, 0, 0, kAlignNone, true};
const KindShape kHButtonShape = {&kNoCodes, 0, 0, kAlignNone, false};
const KindShape kBtnbmpShape = {&kBtnbmpCodes, 28, 28, kAlignNone, true};
const KindShape kSystemTrayShape = {&kSystemTrayCodes, 0, 0, kAlignNone, true};

// ---- Menu ----

int TMenuHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_MENUPROPEX: {
      auto* m = static_cast<MESSAGE_MS_MENUPROPEX*>(msg);
      for (tString* name : {&m->cArrowUpNoSel, &m->cArrowUpSel, &m->cArrowDownNoSel, &m->cArrowDownSel})
        AdjustImage(terminal, *name);
      return 1;
    }
    case MS_MENURESETITEM: {
      // An unknown handle or a missing terminal leaves item null: nothing is deleted, and the
      // browser still gets the message.
      TObjectHook* item =
          terminal != nullptr ? terminal->find_hook(static_cast<MESSAGE_MS_MENURESETITEM*>(msg)->hMenuItem) : nullptr;
      // The menu itself, or a container it stands in, would be deleted
      // under the running handler: only the browser is told.
      if (item != nullptr && !AtOrAbove(item, this)) delete item;
      return 1;
    }
    default:
      return TOwnCodesHook::exec(msg);
  }
}

// ---- Menu item ----

int TMenuItemHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode != MS_MENUITEMPROPEX) return TOwnCodesHook::exec(msg);
  auto* m = static_cast<MESSAGE_MS_MENUITEMPROPEX*>(msg);
  // The names are changed in place through their addresses, so the forwarded message carries the
  // results.
  for (tString* name : {&m->cResHover, &m->cArrowRightNoSel, &m->cArrowRightSel, &m->cArrowDownNoSel, &m->cArrowDownSel,
                        &m->cResSelected, &m->cResSelDetail})
    AdjustImage(terminal, *name);
  return 1;
}

// ---- Track menu ----

std::string ResolveImageFields(TerminalMessageHook* terminal, const std::string& text, size_t first, size_t last) {
  std::vector<std::string> fields = Fields(text);
  ResourceManager* store = Store(terminal);
  // With "a;b;x;(null);y", first 2 and last 4, x and y are looked up and "(null)" stays, while a
  // and b are never touched. A last beyond the end is harmless, since the field count also bounds
  // the loop.
  for (size_t i = first; i <= last && i < fields.size(); ++i) {
    if (fields[i].empty() || fields[i] == "(null)") continue;
    // A missing store counts like an unknown image: the field becomes empty, but its separators
    // remain, so later fields keep their numbers.
    fields[i] = store != nullptr ? store->findResourceName(fields[i]) : std::string();
  }
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out += ';';
    out += fields[i];
  }
  return out;
}

// Each case only chooses the text, the range of image fields and the fewest fields it needs; the
// shared code below then does the rewriting.
int TTrackMenuHook::exec(TReceiveMessage* msg) {
  tString* text = nullptr;
  size_t first = 0;
  size_t last = 0;
  size_t minimum = 0;
  switch (msg->msgCode) {
    case MS_TTRMENUADDBUTTON:
      text = &static_cast<MESSAGE_MS_TTRMENUADDBUTTON*>(msg)->button;
      first = 2;
      minimum = 3;
      break;
    case MS_TTRMENUINSERTBUTTON:
      text = &static_cast<MESSAGE_MS_TTRMENUINSERTBUTTON*>(msg)->button;
      first = 2;
      minimum = 4;
      break;
    case MS_TTRMENUSETIMAGE:
      text = &static_cast<MESSAGE_MS_TTRMENUSETIMAGE*>(msg)->image;
      first = 1;
      last = 1;
      minimum = 2;
      break;
    default:
      return TOwnCodesHook::exec(msg);
  }
  const std::string in = text->c_str();
  const size_t count = Fields(in).size();
  // A text with too few fields is forwarded untouched. The test also keeps the unsigned
  // subtractions below from wrapping and last from falling under first: 3 - 1 and 4 - 2 both give
  // 2.
  if (count < minimum) return 1;
  // With "a;b;c;d" the count is 4: an added button has fields 2 to 3 resolved, c and d, an
  // inserted one only field 2, c.
  if (msg->msgCode == MS_TTRMENUADDBUTTON) last = count - 1;
  if (msg->msgCode == MS_TTRMENUINSERTBUTTON) last = count - 2;  // the last field is never an image
  *text = ResolveImageFields(terminal, in, first, last).c_str();
  return 1;
}

// ---- Toolbar ----

int32_t TToolbarHook::translateAlignment(int32_t align) {
  // The mapping is its own inverse, 1 to 3 and 3 back to 1, so a value must be translated exactly
  // once; buttonAlignment already holds the result.
  switch (align) {
    case 1:
      return kAlignTop;
    case 2:
      return kAlignBottom;
    case 3:
      return kAlignLeft;
    case 4:
      return kAlignRight;
    default:
      return align;
  }
}

// A size the server sent counts only once fixedButtonSize is set, and the two messages may come in
// either order. Until then a toolbar 24 high gives buttons of 24 by 24.
int16_t TToolbarHook::getButtonWidth() { return fixedButtonSize && buttonWidth ? *buttonWidth : height; }
int16_t TToolbarHook::getButtonHeight() { return fixedButtonSize && buttonHeight ? *buttonHeight : height; }

int TToolbarHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_SETTOOLBARBUTTONSIZE: {
      auto* m = static_cast<MESSAGE_MS_SETTOOLBARBUTTONSIZE*>(msg);
      // Only recorded here: buttons already in the toolbar keep their size, and childAdded() and
      // loadImage() read the new one later.
      buttonHeight = m->nBtnHeight;
      buttonWidth = m->nBtnWidth;
      return 1;
    }
    case MS_SETTOOLBARNOAUTOAJUST:
      fixedButtonSize = true;
      return 1;
    case MS_TBARSETBUTTONALIGN: {
      // Kept in the member as well as applied below, so that buttons added later get the same
      // alignment from childAdded().
      buttonAlignment = translateAlignment(static_cast<MESSAGE_MS_TBARSETBUTTONALIGN*>(msg)->align);
      // Aligning lays the toolbar out but never changes its children.
      const std::vector<TObjectHook*> buttons = children;
      for (TObjectHook* b : buttons) b->setControlAlignment(buttonAlignment);
      return 0;
    }
    default:
      return TOwnCodesHook::exec(msg);
  }
}

int TToolbarHook::loadImage() {
  // With the size fixed but no height received, getButtonHeight() returns the toolbar's own
  // height, and the bounds stay the same.
  if (fixedButtonSize) setBounds(left, top, width, getButtonHeight());
  return 1;
}

void TToolbarHook::setParentHandle(uint16_t handle) {
  TControlHook::setParentHandle(handle);
  // The container is read only after the base call, which may have changed it. The cast gives null
  // for no container and for one that is not a modal dialog.
  auto* dialog = dynamic_cast<TModalDialogHook*>(container);
  if (dialog != nullptr && dialog->workspace != nullptr && dialog->canAutoMaximize) dialog->maximize();
}

void TToolbarHook::childAdded(TObjectHook* child) {
  // The size comes before the alignment, because aligning lays the toolbar out and should find the
  // button at its final size.
  child->setGeometry(0, 0, getButtonWidth(), getButtonHeight());
  child->setControlAlignment(buttonAlignment);
}

// ---- Message bar ----

void TMessageBarHook::setParentHandle(uint16_t handle) {
  // The handle serves only to recognize the present container, in which case nothing is done. Any
  // other handle makes the bar leave and attach through its creation parent.
  if (container != nullptr) {
    if (container->componentHandle == handle) return;
    leaveContainer();
  }
  if (parent != nullptr) {
    TObjectHook* c = parent->getContainer();
    if (c != nullptr) attachTo(c);
  }
  // This sets the bottom alignment from the shape, so it has to come before calc_align() places
  // the bar.
  onCreateWidget();
  // Tested again because the bar may stand in no container now, for instance when it has no
  // creation parent or that parent offers none.
  if (container != nullptr) {
    if (alignment != kAlignNone) container->calc_align();
    container->childAdded(this);
  }
}
