/*
 * Follows the layout of container components, so that the places of their children can be worked
 * out from what the server and the browser say. The exec methods take server messages that change
 * the inner area or the tree, such as a border, tabs or a scrolled frame; the before_send methods
 * take what the browser measured. Both store numbers that the getClient and getAlign methods turn
 * into the room left for children, and the next layout reads them. New values therefore have to be
 * stored before calc_align is called. Several kinds need no more than a KindShape row.
 */
#include "lib/hooks/container_hooks.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lib/hooks/resource_manager.h"
#include "lib/terminal_hook.h"
#include "lib_base/tvalue.h"
#include "remote/messages.h"

namespace {

const OwnCode kPanel[] = {{MS_SETALIGNMENT, 1}, {MS_SETLOWERED, 1}, {MS_SETRAISED, 1}, {MS_SETTRANSPARENT, 0}};
// The three codes are also in kPanel, but with the other number, so the two tables cannot be
// merged.
const OwnCode kPanelCss[] = {{MS_SETALIGNMENT, 0}, {MS_SETLOWERED, 0}, {MS_SETRAISED, 0}};
// The layouts are panels with codes of their own.
const OwnCode kFlowLayout[] = {{MS_SETALIGNMENT, 1},
                               {MS_SETLOWERED, 1},
                               {MS_SETRAISED, 1},
                               {MS_SETTRANSPARENT, 0},
                               {MS_ADDCONTROLINFLOWLAYOUT, 1}};
const OwnCode kGridLayout[] = {
    {MS_SETALIGNMENT, 1},           {MS_SETLOWERED, 1},           {MS_SETRAISED, 1}, {MS_SETTRANSPARENT, 0},
    {MS_ADDCONTROLINGRIDLAYOUT, 1}, {MS_ADDSPACERINGRIDLAYOUT, 1}};
const OwnCode kLinearLayout[] = {{MS_SETALIGNMENT, 1},
                                 {MS_SETLOWERED, 1},
                                 {MS_SETRAISED, 1},
                                 {MS_SETTRANSPARENT, 0},
                                 {MS_SETLINEARLAYOUTDIRECTION, 1},
                                 {MS_ADDCONTROLINLINEARLAYOUT, 1},
                                 {MS_ADDSPACERINLINEARLAYOUT, 1}};
// Where an exec in this file handles a listed code itself, it returns the number given here;
// change both together.
const OwnCode kScrollBox[] = {{MS_SETSTYLE, 1}, {MS_SCROLLBOXRESET, 1}};
const OwnCode kScrollArea[] = {{MS_SCROLLAREASETFRAME, 1}, {MS_TSCROLLBOXSETTRACKING, 1}};
const OwnCode kSplitter[] = {{MS_SP_SETORIENT, 1},    {MS_SP_SETCHILDCOLLAPSE, 1}, {MS_SP_SETCOLLAPSE, 1},
                             {MS_SP_MOVTOFIRST, 1},   {MS_SP_MOVTOLAST, 1},        {MS_SP_SETOPAQUERESIZE, 1},
                             {MS_SP_SETRESIZEMODE, 1}};
const OwnCode kFolder[] = {{MS_SETFOLDEROPTION, 1}};
const OwnCode kFolderPage[] = {{MS_TFOLDERPAGEVISIBLE, 1}};
const OwnCode kWorkspaceFolder[] = {
    {MS_SETFOLDEROPTION, 1}, {MS_WSF_HASTAB, 1}, {MS_WS_SETBUTTONCLOSETAB, 1}, {MS_WSSETTABICON, 1}};
const OwnCode kTab[] = {{MS_TABCLEAR, 1}, {MS_TABSETPROMPT, 1}, {MS_TABSETOPTION, 1}, {MS_TABREMOVEPROMPT, 1}};
const OwnCode kMainDock[] = {
    {MS_TMDOCKSETCENTRAL, 0}, {MS_TMDOCKADDDOCK, 0}, {MS_TMDOCKTABDOCK, 0}, {MS_TMDOCKSETTABVERTICAL, 0}};
const OwnCode kWindowDock[] = {{MS_WNDOCKPROP, 1}, {MS_TWDOCKADD, 1}, {MS_TWDOCKSETFEATURES, 1}};

const OwnCodes kPanelCodes = Codes(kPanel);
const OwnCodes kPanelCssCodes = Codes(kPanelCss);
const OwnCodes kFlowLayoutCodes = Codes(kFlowLayout);
const OwnCodes kGridLayoutCodes = Codes(kGridLayout);
const OwnCodes kLinearLayoutCodes = Codes(kLinearLayout);
const OwnCodes kScrollBoxCodes = Codes(kScrollBox);
const OwnCodes kScrollAreaCodes = Codes(kScrollArea);
const OwnCodes kSplitterCodes = Codes(kSplitter);
const OwnCodes kFolderCodes = Codes(kFolder);
const OwnCodes kFolderPageCodes = Codes(kFolderPage);
const OwnCodes kWorkspaceFolderCodes = Codes(kWorkspaceFolder);
const OwnCodes kTabCodes = Codes(kTab);
const OwnCodes kMainDockCodes = Codes(kMainDock);
const OwnCodes kWindowDockCodes = Codes(kWindowDock);
// A shape points at its codes, so a kind without any, the group box, needs an empty set to point
// at.
const OwnCodes kNoCodes = OwnCodes{nullptr, 0};

using hookgeom::Coordinate;
using hookgeom::RemoveFirst;
using hookgeom::Wrap;

// One report of the browser, in the order of its parameters. tabChanged says that the hook's tab
// height was updated on the way, which calls for a new layout even if the four bounds are the
// same.
struct Measured {
  int16_t left, top, width, height;
  bool tabChanged;
};

// Bounds and, with exactly five numbers, the tab bar's height, which is
// taken only when it differs and exceeds the lower bound.
Measured ReadBounds(tVariantList* params, int16_t& tabHeight, int16_t minimumTabHeight) {
  Measured m{Coordinate(params, 0), Coordinate(params, 1), Coordinate(params, 2), Coordinate(params, 3), false};
  if (params->Count() == 5) {
    const int16_t tab = Coordinate(params, 4);
    // With 30 stored and a lower bound of 20, a report of 35 is taken, while 30 and 20 are both
    // passed over. The parameter refers to the hook's own field, so getClientHeight counts with
    // the new height from here on.
    if (tab != tabHeight && tab > minimumTabHeight) {
      tabHeight = tab;
      m.tabChanged = true;
    }
  }
  return m;
}

}  // namespace

// Each shape: codes, starting height and width, the widget's alignment, images.
const KindShape kPanelShape = {&kPanelCodes, 0, 0, kAlignNone, false};
const KindShape kPanelCssShape = {&kPanelCssCodes, 0, 0, kAlignNone, false};
const KindShape kFlowLayoutShape = {&kFlowLayoutCodes, 0, 0, kAlignNone, false};
const KindShape kGridLayoutShape = {&kGridLayoutCodes, 0, 0, kAlignNone, false};
const KindShape kLinearLayoutShape = {&kLinearLayoutCodes, 0, 0, kAlignNone, false};
const KindShape kGroupBoxShape = {&kNoCodes, 0, 0, kAlignNone, false};
const KindShape kScrollBoxShape = {&kScrollBoxCodes, 0, 0, kAlignNone, false};
const KindShape kScrollAreaShape = {&kScrollAreaCodes, 0, 0, kAlignNone, false};
const KindShape kSplitterShape = {&kSplitterCodes, 0, 0, kAlignNone, false};
const KindShape kFolderShape = {&kFolderCodes, 0, 0, kAlignNone, false};
// The one shape here that does not start with kAlignNone. A page gives this alignment up when the
// server sends it bounds, in TFolderPageHook::exec.
const KindShape kFolderPageShape = {&kFolderPageCodes, 0, 0, kAlignClient, false};
const KindShape kWorkspaceFolderShape = {&kWorkspaceFolderCodes, 0, 0, kAlignNone, false};
const KindShape kTabShape = {&kTabCodes, 0, 0, kAlignNone, false};
const KindShape kMainDockShape = {&kMainDockCodes, 0, 0, kAlignNone, false};
const KindShape kWindowDockShape = {&kWindowDockCodes, 0, 0, kAlignNone, false};

// ---- Group box ----

int TGroupBoxHook::before_send(TSendMessage* msg) {
  // The code tells the message's class, so this test has to come before the cast.
  if (msg->msgCode != MS_SRVMETHODCALL) return 1;
  return before_send(static_cast<MESSAGE_MS_SRVMETHODCALL*>(msg));
}

int TGroupBoxHook::before_send(MESSAGE_MS_SRVMETHODCALL* msg) {
  // Method 8638 carries the title's height as its first parameter.
  if (msg->methodID != 8638) return 1;
  return updateTextHeight(&msg->params);
}

int TGroupBoxHook::updateTextHeight(tVariantList* params) {
  // Stores the height without starting a layout; getAlignTop uses it the next time it is asked.
  titleHeight = Coordinate(params, 0);
  return 0;
}

// The children start below the title: with top 10 and a title height of 15 that is 25. While the
// height is 0, 2 is used, which gives 12.
int16_t TGroupBoxHook::getAlignTop() { return Wrap(top + (titleHeight != 0 ? titleHeight : 2)); }
int16_t TGroupBoxHook::getAlignLeft() { return Wrap(left + 3); }
// top is added to the base's answer before 6 is taken off: 100 with top 10 gives 104. The width
// below does the same with left and 4.
int16_t TGroupBoxHook::getAlignHeight() { return Wrap(TObjectHook::getAlignHeight() + top - 6); }
int16_t TGroupBoxHook::getAlignWidth() { return Wrap(TObjectHook::getAlignWidth() + left - 4); }

// ---- Scroll box ----

int TScrollBoxHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode == MS_SETSTYLE) {
    // Only the bit of value 4 counts, and each message decides anew: style 5 gives a border, a
    // later style 3 takes it away.
    bordered = (static_cast<MESSAGE_MS_SETSTYLE*>(msg)->nStyle & 4) != 0 ? 1 : 0;
    return 1;
  }
  return TOwnCodesHook::exec(msg);
}

// A border costs 2 in each direction, so a height of 100 leaves 98.
int16_t TScrollBoxHook::getClientHeight() { return bordered == 1 ? Wrap(height - 2) : height; }
int16_t TScrollBoxHook::getClientWidth() { return bordered == 1 ? Wrap(width - 2) : width; }

// ---- Scroll area ----

int TScrollAreaHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode != MS_SCROLLAREASETFRAME) return TOwnCodesHook::exec(msg);
  TObjectHook* frame =
      terminal != nullptr ? terminal->find_hook(static_cast<MESSAGE_MS_SCROLLAREASETFRAME*>(msg)->ID) : nullptr;
  // With no hook for the frame there is nothing to move here, but the browser still gets the
  // message.
  if (frame == nullptr) return 1;
  // Into the children only: the browser scrolls the frame, no layout places
  // it. A frame at or above the scroll area would make the tree own itself.
  TObjectHook* from = frame->container;
  // Walks from this hook up to the root; below becomes true when the frame is this hook or one of
  // those that contain it.
  bool below = false;
  for (TObjectHook* up = this; up != nullptr; up = up->container) below = below || up == frame;
  // A frame without a container, one already in this area and one at or above it keep their place
  // in the tree. They still get the bounds set below.
  if (from != nullptr && from != this && !below) {
    // The frame leaves both lists of its old container before it joins this one, so that it never
    // stands in two containers.
    RemoveFirst(from->alignedChildren, frame);
    RemoveFirst(from->children, frame);
    children.push_back(frame);
    frame->container = this;
  }
  // The frame is at least as wide as the area: in an area of 300, a frame of 200 becomes 300 and
  // one of 500 stays 500. Its height is kept.
  const int16_t w = frame->getWidth() > getWidth() ? frame->getWidth() : getWidth();
  frame->setBounds(0, 0, w, frame->getHeight());
  return 1;
}

// The scrollbar's room is taken off whether or not a bar is showing: a width of 300 with a
// scrollbarSize of 15 leaves 285.
int16_t TScrollAreaHook::getClientWidth() { return Wrap(width - (terminal != nullptr ? terminal->scrollbarSize : 0)); }

// ---- Splitter ----

int TSplitterHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode == MS_SP_SETORIENT) {
    orientation = static_cast<MESSAGE_MS_SP_SETORIENT*>(msg)->nOrient;
    return 1;
  }
  return TOwnCodesHook::exec(msg);
}

// A child comes in unaligned. calc_align gives a full cell to one that has kAlignClient by then,
// and fills in a width or height that is 0.
void TSplitterHook::childAdded(TObjectHook* child) { child->setControlAlignment(kAlignNone); }

// Places the visible children one after another, from top to bottom when orientation is 1 and side
// by side otherwise. The room along that line is shared equally, and across it each cell has the
// full client size. A width of 300 with three visible children gives cells of 100.
void TSplitterHook::calc_align() {
  if (alignedChildren.empty()) return;
  int n = getVisibleChildCount();
  // With no visible child the count is 0, and the divisions below would fail.
  if (n == 0) n = 1;
  const bool stacked = orientation == 1;
  const int16_t cellWidth = stacked ? getClientWidth() : Wrap(getClientWidth() / n);
  const int16_t cellHeight = stacked ? Wrap(getClientHeight() / n) : getClientHeight();
  int16_t x = 0;
  int16_t y = 0;
  // Placing writes for the browser but never changes the list.
  const std::vector<TObjectHook*> list = alignedChildren;
  for (TObjectHook* c : list) {
    // A hidden child takes no room, as x and y do not move on for it.
    if (!c->visible) continue;
    const bool fills = c->alignment == kAlignClient;
    // A child with a size of its own keeps it, even if it differs from the cell. The next child
    // starts at its edge, not at the cell's: after a child 150 wide in cells of 100, x is 150.
    const int16_t w = fills || c->getWidth() == 0 ? cellWidth : c->getWidth();
    const int16_t h = fills || c->getHeight() == 0 ? cellHeight : c->getHeight();
    c->setGeometry(x, y, w, h);
    if (stacked) {
      y = Wrap(y + h);
    } else {
      x = Wrap(x + w);
    }
    // Comes after setGeometry, as the child shares out the size it has just been given.
    c->calc_align();
  }
}

// ---- Folder ----

int16_t TFolderHook::getClientHeight() { return Wrap(height - tabHeight); }
int16_t TFolderHook::getClientWidth() { return width; }

int TFolderHook::before_send_srvmethodcall_setbounds(tVariantList* params) {
  const Measured m = ReadBounds(params, tabHeight, minimumTabHeight);
  // In a splitter only the folder's own geometry and children are renewed, without going through
  // setBounds. setGeometry stands first in the condition, so it runs even when the tab height
  // alone would call for a layout.
  if (container == nullptr || !container->isSplitter()) {
    setBounds(m.left, m.top, m.width, m.height);
    if (m.tabChanged) calc_align();
  } else if (setGeometry(m.left, m.top, m.width, m.height) || m.tabChanged) {
    calc_align();
  }
  if (terminal != nullptr) terminal->flush(true);
  return 0;
}

// ---- Workspace folder ----

int TWorkspaceFolderHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_WSF_HASTAB:
      hasTabs = static_cast<MESSAGE_MS_WSF_HASTAB*>(msg)->lTab == 1;
      return 1;
    case MS_WSSETTABICON:
      // Without a terminal or a store the icon's name goes on as it came.
      if (ResourceManager* store = terminal != nullptr ? terminal->resources.get() : nullptr)
        store->adjust_image_name(static_cast<MESSAGE_MS_WSSETTABICON*>(msg)->cIcon);
      return 1;
    default:
      return TOwnCodesHook::exec(msg);
  }
}

// With height 200 and tabHeight 30, 167 is left for the children, or 197 without tabs.
int16_t TWorkspaceFolderHook::getClientHeight() { return Wrap(height - 3 - (hasTabs ? tabHeight : 0)); }
int16_t TWorkspaceFolderHook::getClientWidth() { return Wrap(width - 2); }

int TWorkspaceFolderHook::before_send_srvmethodcall_setbounds(tVariantList* params) {
  const Measured m = ReadBounds(params, tabHeight, minimumTabHeight);
  // For an aligned folder a new size can shift its neighbours, so the container lays out;
  // otherwise the folder lays out its own children. If the bounds are the same, a changed tab
  // height still alters the inner area.
  if (setGeometry(m.left, m.top, m.width, m.height)) {
    if (container != nullptr && alignment != kAlignNone) {
      container->calc_align();
    } else {
      calc_align();
    }
  } else if (m.tabChanged) {
    calc_align();
  }
  if (terminal != nullptr) terminal->flush(true);
  return 0;
}

// ---- Folder page ----

int TFolderPageHook::exec(MESSAGE_MS_SETBOUNDS* msg) {
  // The alignment is dropped first, so that the page stands by the bounds given here and is no
  // longer stretched over its container.
  setControlAlignment(kAlignNone);
  // A value of 0 or less means that the current one stays, for positions as well as sizes: left 0
  // and width 400 change the width alone.
  const int16_t l = msg->nLeft > 0 ? msg->nLeft : left;
  const int16_t t = msg->nTop > 0 ? msg->nTop : top;
  const int16_t w = msg->nWidth > 0 ? msg->nWidth : getWidth();
  const int16_t h = msg->nHeight > 0 ? msg->nHeight : getHeight();
  setBounds(l, t, w, h);
  return 0;
}
