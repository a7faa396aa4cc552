/*
 * Tracks the geometry of windows, dialogs and workspaces from the server's messages and corrects
 * some of those messages on the way. Each exec(TReceiveMessage*) picks an overload by msgCode and
 * leaves the codes it does not list to its base class. A style message sets framed, which the
 * bounds, size and maximize code read later, so the style in force when a message arrives decides
 * its result. A window and its workspace point at each other; setWorkspace and the two destructors
 * keep both ends in step.
 */
#include "lib/hooks/window_hooks.h"

#include <algorithm>

#include "lib/hooks/resource_manager.h"
#include "lib/terminal_hook.h"
#include "utils/string.h"
#include "remote/messages.h"

namespace {

using hookgeom::Wrap;

// Half of the area less half of the size, each half truncated toward zero;
// nothing starts left of or above the area.
int16_t Centre(int area, int size) {
  // Halving each side separately matters for odd sizes: area 100 and size 51 give 50 - 25 = 25,
  // where halving the difference would give 24.
  const int at = area / 2 - size / 2;
  return at < 0 ? int16_t{0} : Wrap(at);
}

// Style bits: bit 31 clear with bits 22 and 23 both set is a caption bar.
bool CaptionBar(int32_t style) {
  // Tested as unsigned: 0x00C00000 is a caption bar, 0x00800000 is not (one bit of the pair), nor
  // is 0x80C00000 (bit 31 set).
  const auto v = static_cast<uint32_t>(style);
  return (v & 0x80000000u) == 0 && (v & 0xC00000u) == 0xC00000u;
}

constexpr uint16_t kSnappedWindowHandle = 3000;

}  // namespace

// ---- TWindowHook ----

TWindowHook::TWindowHook(uint16_t handle, TObjectHook* parent_, TerminalMessageHook* terminal_)
    : TObjectHook(handle, parent_, terminal_) {
  if (terminal != nullptr) terminal->windowMap[handle] = this;
  setWSID();
}

TWindowHook::~TWindowHook() {
  // Leaves the workspace's list first; otherwise the list would keep a pointer to a destroyed
  // window, and ~TWorkspaceHook would write through it.
  setWorkspace(nullptr);
  if (terminal != nullptr) {
    auto it = terminal->windowMap.find(componentHandle);
    // The entry may already belong to a newer window under the same handle, which must stay
    // registered.
    if (it != terminal->windowMap.end() && it->second == this) terminal->windowMap.erase(it);
  }
}

int TWindowHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_SETSTYLE:
      return exec(static_cast<MESSAGE_MS_SETSTYLE*>(msg));
    case MS_SHOWWINDOW:
      return exec(static_cast<MESSAGE_MS_SHOWWINDOW*>(msg));
    case MS_SETCENTERED:
      return exec(static_cast<MESSAGE_MS_SETCENTERED*>(msg));
    default:
      // Icon, end, escape, activation, focus, colour, init block and
      // transparency go to the browser unchanged.
      return TObjectHook::exec(msg);
  }
}

void TWindowHook::setParentHandle(uint16_t) { setWSID(); }

int TWindowHook::exec(MESSAGE_MS_SETBOUNDS* msg) {
  // Centring comes before the frame adjustment, so it works on the server's own size. A framed 400
  // x 300 window in a 1000 x 700 area gets left 500 - 200 = 300 and top 350 - 150 = 200, and only
  // then becomes 398 x 302.
  if (centred) {
    int w = terminal != nullptr ? terminal->viewportWidth : 0;
    int h = terminal != nullptr ? terminal->viewportHeight : 0;
    // A hidden workspace does not count here: the window is centred in the viewport instead.
    if (workspace != nullptr && workspace->visible) {
      w = workspace->getClientWidth();
      h = workspace->getClientHeight();
    }
    msg->nLeft = Centre(w, msg->nWidth);
    msg->nTop = Centre(h, msg->nHeight);
  }
  if (framed) {
    msg->nHeight = Wrap(msg->nHeight + 2);
    msg->nWidth = Wrap(msg->nWidth - 2);
  }
  return TObjectHook::exec(msg);
}

int16_t TWindowHook::getHeight() { return Wrap(height + (framed ? 6 : 1)); }
int16_t TWindowHook::getWidth() { return width; }
// With height 300, a framed window reports 306 outside and 272 inside, an unframed one 301 and
// 300. Once isSnapped() holds, the inside is the full 300.
int16_t TWindowHook::getClientHeight() { return framed && !isSnapped() ? Wrap(height - 28) : height; }
int16_t TWindowHook::getClientWidth() { return width; }

int TWindowHook::exec(MESSAGE_MS_SETSTYLE* msg) {
  // A zero style leaves framed as it was and skips onCreateWidget.
  if (msg->nStyle == 0) return 1;
  setStyle(msg->nStyle);
  // Must follow setStyle, which has just recomputed framed for this message.
  if (framed && componentHandle == kSnappedWindowHandle) snapped = true;
  onCreateWidget();
  return 1;
}

int TWindowHook::exec(MESSAGE_MS_SHOWWINDOW* msg) {
  // maximize is not virtual, so the dialog's outsideWorkspace test is not applied on this path.
  if (msg->nShow == 3) maximize();  // the window's own, for a dialog too
  return 1;
}

int TWindowHook::exec(MESSAGE_MS_SETCENTERED* msg) {
  centred = msg->lcentered == 1;
  return 1;
}

void TWindowHook::setStyle(int32_t style) { framed = (style & 0x80) != 0 || CaptionBar(style); }

void TWindowHook::maximize() {
  maximized = true;
  int w = 0;
  int h = 0;
  if (workspace != nullptr) {
    w = workspace->getClientWidth();
    h = workspace->getClientHeight();
  } else if (terminal != nullptr) {
    w = terminal->viewportWidth;
    h = terminal->viewportHeight;
  }
  // A framed window gives up 8 in each direction, so a 1000 x 700 area yields 992 x 692; a snapped
  // one takes the whole area.
  if (framed && !snapped) {
    w -= 8;
    h -= 8;
  }
  if (setGeometry(0, 0, Wrap(w), Wrap(h))) calc_align();
}

// Looks at the direct parent only. A parent window's workspace is copied as it is now, so a later
// change there is not followed until this runs again. A parent of another kind leaves the present
// workspace in place.
void TWindowHook::setWSID() {
  if (parent == nullptr) {
    setWorkspace(nullptr);
  } else if (auto* ws = dynamic_cast<TWorkspaceHook*>(parent)) {
    setWorkspace(ws);
  } else if (auto* w = dynamic_cast<TWindowHook*>(parent)) {
    setWorkspace(w->workspace);
  }
}

void TWindowHook::setWorkspace(TWorkspaceHook* ws) {
  // Without this return, setting the same workspace again would move the window to the end of the
  // list.
  if (ws == workspace) return;
  if (workspace != nullptr) {
    auto& list = workspace->windows_;
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end()) list.erase(it);
  }
  workspace = ws;
  if (ws != nullptr) ws->windows_.push_back(this);
}

// ---- TModalDialogHook ----

TModalDialogHook::TModalDialogHook(uint16_t handle, TObjectHook* parent_, TerminalMessageHook* terminal_)
    : TWindowHook(handle, parent_, terminal_) {}

int TModalDialogHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_DIALOGMAXIMIZED:
      return exec(static_cast<MESSAGE_MS_DIALOGMAXIMIZED*>(msg));
    case MS_DIALOGMINIMUMSIZE:
      return 1;
    default:
      return TWindowHook::exec(msg);
  }
}

int TModalDialogHook::loadImage() { return 1; }

// Ignores a handle that is no control, and a hidden workspace. The workspace pointer is not
// touched here: it still comes from the parent through setWSID.
void TModalDialogHook::setParentHandle(uint16_t handle) {
  TObjectHook* p = terminal != nullptr ? terminal->find_hook(handle) : nullptr;
  if (dynamic_cast<TControlHook*>(p) == nullptr) return;
  if (dynamic_cast<TWorkspaceHook*>(p) != nullptr && !p->visible) return;
  // One container at a time: the dialog leaves the one it stood in, so
  // that no two hooks own it.
  if (container != p && !attachTo(p)) return;
  // The search starts at the new container itself and climbs, so a dialog on a panel inside a
  // workspace counts as inside. The flag is only ever cleared here, never set again.
  for (TObjectHook* up = p; up != nullptr; up = up->container) {
    if (dynamic_cast<TWorkspaceHook*>(up) != nullptr) {
      outsideWorkspace = false;
      break;
    }
  }
}

int TModalDialogHook::exec(MESSAGE_MS_QUERYCOORS* msg) { return answerCoords(msg); }

// Bit 0x4000 alone frames a dialog, though it would not frame a plain window.
void TModalDialogHook::setStyle(int32_t style) {
  framed = (style & 0x4000) != 0 || (style & 0x80) != 0 || CaptionBar(style);
}

int TModalDialogHook::exec(MESSAGE_MS_DIALOGMAXIMIZED* msg) {
  canAutoMaximize = msg->lcanAutoMaximize == 1;
  if (msg->lMaximize != 0) maximize();
  return 1;
}

void TModalDialogHook::maximize() {
  if (outsideWorkspace) return;
  TWindowHook::maximize();
}

// ---- TWorkspaceHook ----

TWorkspaceHook::TWorkspaceHook(uint16_t handle, TObjectHook* parent_, TerminalMessageHook* terminal_)
    : TControlHook(handle, parent_, terminal_) {}

TWorkspaceHook::~TWorkspaceHook() {
  // Clears the pointers directly, because setWorkspace(nullptr) would erase from windows_ while
  // this loop walks it.
  for (TWindowHook* w : windows_) w->workspace = nullptr;
  windows_.clear();
}

int TWorkspaceHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_SETWORKSPACESTATUSBARTEXT:
      return exec(static_cast<MESSAGE_MS_SETWORKSPACESTATUSBARTEXT*>(msg));
    case MS_WS_SETSTATUSBARVISIBLE:
      return exec(static_cast<MESSAGE_MS_WS_SETSTATUSBARVISIBLE*>(msg));
    case MS_WSADDBARPANEL:
      return exec(static_cast<MESSAGE_MS_WSADDBARPANEL*>(msg));
    case MS_WS_SETSCROLLSTATUSBAR:
    case MS_WSSETBARPOS:
      return 1;
    default:
      return TControlHook::exec(msg);
  }
}

int TWorkspaceHook::exec(MESSAGE_MS_SETBOUNDS*) { return 0; }

int TWorkspaceHook::exec(MESSAGE_MS_QUERYCOORS*) { return 1; }

void TWorkspaceHook::updateClientBounds() {}

int16_t TWorkspaceHook::getHeight() { return getClientHeight(); }
int16_t TWorkspaceHook::getWidth() { return getClientWidth(); }

// On its own, a workspace in a viewport 800 high with the default bar of 35 has 765 left, or 800
// with the bar hidden. getHeight returns the same figure, so the bar is not part of either.
int16_t TWorkspaceHook::getClientHeight() {
  const int s = statusBarVisible ? statusBarHeight : 0;
  if (container != nullptr) return Wrap(height - s);
  return Wrap((terminal != nullptr ? terminal->viewportHeight : 0) - s);
}

int16_t TWorkspaceHook::getClientWidth() {
  if (container != nullptr) return width;
  return Wrap(terminal != nullptr ? terminal->viewportWidth : 0);
}

void TWorkspaceHook::onCreateWidget() { setControlAlignment(kAlignClient); }

int TWorkspaceHook::exec(MESSAGE_MS_SETWORKSPACESTATUSBARTEXT* msg) {
  ResourceManager* store = terminal != nullptr ? terminal->resources.get() : nullptr;
  // Every part keeps its place, empty ones too: they are the bar's panels.
  const std::string in = msg->cText.c_str();
  std::string text;
  size_t from = 0;
  for (;;) {
    const size_t tab = in.find('\t', from);
    // "a\t#logo\t" gives three parts: "a", "#" plus the store's answer for "logo", and an empty
    // one. Without a store the second becomes a bare "#".
    std::string part = utils::string::trim(in.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    // "#name" names an image: the browser loads it under the store's name.
    if (!part.empty() && part[0] == '#') part = "#" + (store != nullptr ? store->findResourceName(part.substr(1)) : "");
    text += part;
    // Leaving before the tab is appended keeps the number of tabs equal to the input's; an empty
    // text passes through once and stays empty.
    if (tab == std::string::npos) break;
    text += '\t';
    from = tab + 1;
  }
  msg->cText = text.c_str();
  return 1;
}

int TWorkspaceHook::exec(MESSAGE_MS_WS_SETSTATUSBARVISIBLE* msg) {
  statusBarVisible = msg->lEnabled == 1;
  return 1;
}

int TWorkspaceHook::exec(MESSAGE_MS_WSADDBARPANEL* msg) {
  // Each panel message replaces the height instead of adding to it, so the last one counts.
  statusBarHeight = Wrap(msg->size);
  return 1;
}
