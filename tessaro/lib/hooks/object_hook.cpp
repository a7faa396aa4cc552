/*
 * Keeps a shadow of a component's place, bounds and visibility, so that layout and geometry
 * questions are settled here. A server message enters through exec, which casts it by its code and
 * returns 1 to pass it to the browser or 0 to keep it; a browser message enters through
 * before_send, where 1 lets it go on to the server. Requested bounds and layout results meet in
 * setGeometry, which writes real changes to the browser, while setBounds picks whose calc_align
 * runs next. Ownership follows the children lists; the aligned lists only refer to hooks.
 */
#include "lib/hooks/object_hook.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "lib/hooks/component_factory.h"
#include "lib/hooks/resource_manager.h"
#include "lib/terminal_hook.h"
#include "remote/messages.h"
#include "utils/string.h"

namespace hookgeom {

// For example, 70000.9 becomes 70000 and then 4464, -1.7 becomes -1, and 3000000000 is held at
// 2147483647, whose low 16 bits give -1.
int16_t Coordinate(tVariantList* params, int32_t i) {
  const double v = params->Get(i)->Numeric();
  // NaN and the infinities have no integer value to cast to, so they count as 0.
  if (!std::isfinite(v)) return 0;
  const double t = std::trunc(v);
  const long long n = t > 2147483647.0 ? 2147483647LL : t < -2147483648.0 ? -2147483648LL : static_cast<long long>(t);
  return Wrap(static_cast<int>(n));
}

void RemoveFirst(std::vector<TObjectHook*>& list, const TObjectHook* h) {
  auto it = std::find(list.begin(), list.end(), h);
  if (it != list.end()) list.erase(it);
}

}  // namespace hookgeom

namespace {

using hookgeom::Coordinate;
using hookgeom::RemoveFirst;
using hookgeom::Wrap;

// Matches by handle, so when two hooks share one, only the earlier in the list goes.
void RemoveFirstHandle(std::vector<TObjectHook*>& list, uint16_t handle) {
  auto it = std::find_if(list.begin(), list.end(), [&](TObjectHook* h) { return h->componentHandle == handle; });
  if (it != list.end()) list.erase(it);
}

}  // namespace

// ---- TObjectHook ----

TObjectHook::TObjectHook(uint16_t handle, TObjectHook* parent_, TerminalMessageHook* terminal_)
    : TMessageHookWeb(handle, parent_), parent(parent_), terminal(terminal_) {
  // The parent needs this entry to clear the back pointers in its destructor.
  if (parent != nullptr) parent->createdHere_.push_back(this);
}

TObjectHook::~TObjectHook() {
  // Done first, so that the container's lists hold no pointer to a hook being destroyed.
  leaveContainer();
  // The attached subtree goes with this hook.
  while (!children.empty()) {
    TObjectHook* c = children.front();
    children.erase(children.begin());
    RemoveFirst(alignedChildren, c);
    // With the container cleared, the child's own leaveContainer returns at once and does not
    // touch the lists being emptied here.
    c->container = nullptr;
    delete c;
  }
  // Hooks made under this one outlive it without a parent.
  for (TObjectHook* h : createdHere_) {
    // The base class has a parent field of its own, hidden by this one; both must be cleared.
    // Deleted children have already taken themselves off createdHere_, so only survivors are met
    // here.
    h->parent = nullptr;
    h->TMessageHookWeb::parent = nullptr;
  }
  createdHere_.clear();
  if (parent != nullptr) RemoveFirst(parent->createdHere_, this);
  if (terminal != nullptr) {
    // Only what names this very hook: a newer hook made under the same
    // handle keeps its registration.
    if (terminal->lastFound == this) terminal->lastFound = nullptr;
    auto it = terminal->handleMap.find(componentHandle);
    if (it != terminal->handleMap.end() && it->second == this) terminal->handleMap.erase(it);
    RemoveFirst(terminal->topLevelHooks, this);
  }
}

// The casts rely on each code belonging to exactly the message class named beside it. The typed
// overloads are virtual, so a derived kind can replace one answer without repeating the switch.
int TObjectHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_SETMSG:
    case MS_SHOWHINT:
      return exec_unused(msg);
    case MS_FREE:
      return exec(static_cast<MESSAGE_MS_FREE*>(msg));
    case MS_SETPARENTWINDOW:
      return exec(static_cast<MESSAGE_MS_SETPARENTWINDOW*>(msg));
    case MS_SETBOUNDS:
      return exec(static_cast<MESSAGE_MS_SETBOUNDS*>(msg));
    case MS_SHOW:
      return exec(static_cast<MESSAGE_MS_SHOW*>(msg));
    case MS_HIDE:
      return exec(static_cast<MESSAGE_MS_HIDE*>(msg));
    case MS_GETWHANDLE:
      return exec(static_cast<MESSAGE_MS_GETWHANDLE*>(msg));
    case MS_QUERYCOORS:
      return exec(static_cast<MESSAGE_MS_QUERYCOORS*>(msg));
    case MS_GETCLIENTRECT:
      return exec(static_cast<MESSAGE_MS_GETCLIENTRECT*>(msg));
    case MS_GETCLIENTHEIGHT:
      return exec(static_cast<MESSAGE_MS_GETCLIENTHEIGHT*>(msg));
    case MS_GETCLIENTWIDTH:
      return exec(static_cast<MESSAGE_MS_GETCLIENTWIDTH*>(msg));
    case MS_CHECKNEEDBMP:
      return exec(static_cast<MESSAGE_MS_CHECKNEEDBMP*>(msg));
    case MS_SETBMPNAME:
      return exec(static_cast<MESSAGE_MS_SETBMPNAME*>(msg));
    case MS_SENDBMPBUFFER:
      return exec(static_cast<MESSAGE_MS_SENDBMPBUFFER*>(msg));
    case MS_SETCSS:
      return exec(static_cast<MESSAGE_MS_SETCSS*>(msg));
    case MS_SYSREFRESH:
      // The terminal's own handler runs it, whatever component it names.
      return terminal != nullptr ? terminal->exec(static_cast<MESSAGE_MS_SYSREFRESH*>(msg)) : 1;
    default:
      return 1;
  }
}

int TObjectHook::sendToAgent(TReceiveMessage* msg) { return terminal != nullptr ? terminal->sendToAgent(msg) : 0; }

// A plain hook stays where it is; TControlHook overrides this to attach itself.
void TObjectHook::setParentHandle(uint16_t) {}

int TObjectHook::exec_unused(TReceiveMessage*) { return 0; }

// Only detaches the hook, without deleting it. The container is remembered first because
// leaveContainer clears the pointer, and the layout runs afterwards so that the siblings fill the
// gap.
int TObjectHook::exec(MESSAGE_MS_FREE*) {
  TObjectHook* c = container;
  if (c != nullptr) {
    leaveContainer();
    if (alignment != kAlignNone) c->calc_align();
  }
  return 1;
}

int TObjectHook::exec(MESSAGE_MS_SETPARENTWINDOW* msg) {
  setParentHandle(msg->handle);
  return 1;
}

// A negative width or height means "keep the present one": with a width of 120, nWidth -1 stays
// 120. Left and top are taken as they come, negative or not. The message itself stays here, since
// setGeometry writes the resulting bounds to the browser.
int TObjectHook::exec(MESSAGE_MS_SETBOUNDS* msg) {
  const int16_t w = msg->nWidth < 0 ? getWidth() : msg->nWidth;
  const int16_t h = msg->nHeight < 0 ? getHeight() : msg->nHeight;
  setBounds(msg->nLeft, msg->nTop, w, h);
  return 0;
}

// calc_align skips hidden children, so showing an aligned hook must lay the container out again to
// make room for it. A repeated show is forwarded without a new layout.
int TObjectHook::exec(MESSAGE_MS_SHOW*) {
  if (visible) return 1;
  visible = true;
  if (container != nullptr && alignment != kAlignNone) container->calc_align();
  return 1;
}

int TObjectHook::exec(MESSAGE_MS_HIDE*) {
  if (!visible) return 1;
  visible = false;
  if (container != nullptr && alignment != kAlignNone) container->calc_align();
  return 1;
}

int TObjectHook::exec(MESSAGE_MS_GETWHANDLE* msg) {
  msg->handle = 0xFFFFFFFFu;  // -1: no native window
  return 0;
}

int TObjectHook::exec(MESSAGE_MS_QUERYCOORS* msg) {
  if (container != nullptr && container->isScrollArea()) return 1;  // only the browser knows the scroll
  return answerCoords(msg);
}

// nRight and nBottom carry the width and height, not edges: a hook at left 10 with width 200
// answers nRight 200.
int TObjectHook::answerCoords(MESSAGE_MS_QUERYCOORS* msg) {
  msg->nLeft = left;
  msg->nTop = top;
  msg->nRight = getWidth();
  msg->nBottom = getHeight();
  msg->nClientWidth = getClientWidth();
  msg->nClientHeight = getClientHeight();
  return 0;
}

int TObjectHook::exec(MESSAGE_MS_GETCLIENTRECT* msg) {
  msg->Coord1 = left;
  msg->Coord2 = top;
  msg->Coord3 = getWidth();
  msg->Coord4 = getHeight();
  return 0;
}

int TObjectHook::exec(MESSAGE_MS_GETCLIENTHEIGHT* msg) {
  msg->nClientHeight = getClientHeight();
  return 0;
}

int TObjectHook::exec(MESSAGE_MS_GETCLIENTWIDTH* msg) {
  msg->nClientWidth = getClientWidth();
  return 0;
}

// Answers whether the server must send the image: lSendBuffer 0 when the cache holds this name and
// checksum, otherwise 1. Without a store nothing counts as cached.
int TObjectHook::exec(MESSAGE_MS_CHECKNEEDBMP* msg) {
  ResourceManager* store = terminal != nullptr ? terminal->resources.get() : nullptr;
  const bool cached = store != nullptr && store->file_exists_in_cache(msg->cBmpName.c_str(), msg->nCheckSum);
  msg->lSendBuffer = cached ? 0 : 1;
  // Not cached: the server is told at once to send the bytes.
  if (!cached || !loadImage()) return 0;
  // store cannot be null here, as cached is true only with a store.
  store->adjust_image_name(msg->cBmpName);
  return 1;
}

int TObjectHook::exec(MESSAGE_MS_SETBMPNAME* msg) {
  const int r = loadImage();
  const tString& name = msg->cImageName;
  // A drive-letter path is left as the server wrote it.
  if (name.Length() > 2 && name.c_str()[1] == ':') return r;
  if (r == 0) return 0;
  if (ResourceManager* store = terminal != nullptr ? terminal->resources.get() : nullptr)
    store->adjust_image_name(msg->cImageName);
  return 1;
}

// Stores the bytes under the lower-cased name and puts the resulting URL in the message; if the
// store gives none, the lower-cased name is used instead. An empty name stores nothing and is not
// forwarded.
int TObjectHook::exec(MESSAGE_MS_SENDBMPBUFFER* msg) {
  if (msg->cBmpName.Length() == 0) {
    msg->buffer.Clear();
    return 0;
  }
  std::string name = msg->cBmpName.c_str();
  utils::string::to_lower(name);
  ResourceManager* store = terminal != nullptr ? terminal->resources.get() : nullptr;
  const std::string url = store != nullptr ? store->write_cache(msg->buffer.data, msg->buffer.length, name) : "";
  msg->cBmpName = (url.empty() ? name : url).c_str();
  // Only the name travels on to the browser.
  msg->buffer.Clear();
  return loadImage();
}

int TObjectHook::exec(MESSAGE_MS_SETCSS* msg) {
  std::string text = msg->cCSS.c_str();
  utils::string::css::fix(&text);
  msg->cCSS = text.c_str();
  return 1;
}

int TObjectHook::before_send(TSendMessage* msg) {
  if (msg->msgCode != MS_SRVMETHODCALL) return 1;
  return before_send(static_cast<MESSAGE_MS_SRVMETHODCALL*>(msg));
}

int TObjectHook::before_send(MESSAGE_MS_SRVMETHODCALL* msg) {
  switch (msg->methodID) {
    case 198:  // the component's bounds
      return before_send_srvmethodcall_setbounds(&msg->params);
    case 626:  // coordinates of one or more components
      return updateServerCoords(&msg->params);
    default:
      return 1;
  }
}

// The browser's request is applied here and never goes on to the server as a method call. In a
// splitter only this hook's own children follow the change; elsewhere setBounds may lay out the
// container too.
int TObjectHook::before_send_srvmethodcall_setbounds(tVariantList* params) {
  const int16_t l = Coordinate(params, 0);
  const int16_t t = Coordinate(params, 1);
  const int16_t w = Coordinate(params, 2);
  const int16_t h = Coordinate(params, 3);
  if (container != nullptr && container->isSplitter()) {
    // The splitter does not lay its panes out again.
    if (setGeometry(l, t, w, h)) calc_align();
  } else {
    setBounds(l, t, w, h);
  }
  // The browser waits for an answer even when nothing changed.
  if (terminal != nullptr) terminal->flush(true);
  return 0;
}

// A report of coordinates does not force the next flush; other messages do.
int TObjectHook::after_send(TSendMessage* msg) { return msg->msgCode == MS_UPDATESERVERCOORDS ? 0 : 1; }

// Each group of seven entries is handle, left, top, right, bottom, client height, client width,
// with the height before the width. Fourteen entries give two messages; an empty list sends none
// but still flushes.
int TObjectHook::updateServerCoords(tVariantList* params) {
  const int32_t n = params->Count();
  for (int32_t i = 0; i < n; i += 7) {
    // A short last group fails in the list's own index check, as any
    // missing entry does; the message begun for it is not sent.
    const auto handle = static_cast<uint16_t>(Coordinate(params, i));
    auto* m = new ORH_MESSAGE_MS_UPDATESERVERCOORDS(handle);
    try {
      m->nLeft = Coordinate(params, i + 1);
      m->nTop = Coordinate(params, i + 2);
      m->nRight = Coordinate(params, i + 3);
      m->nBottom = Coordinate(params, i + 4);
      m->nClientHeight = Coordinate(params, i + 5);
      m->nClientWidth = Coordinate(params, i + 6);
    } catch (...) {
      // The message is still owned here until sendToAppServer takes it; groups sent before the
      // failing one stay sent.
      delete m;
      throw;
    }
    if (terminal != nullptr) {
      TObjectHook* h = terminal->find_hook(handle);
      if (h != nullptr && h->container != nullptr && h->container->isScrollArea()) {
        // Written straight into the fields, because setGeometry would send the browser's own
        // scroll position back to it.
        h->left = m->nLeft;
        h->top = m->nTop;
      }
    }
    sendToAppServer(m);
  }
  if (terminal != nullptr) terminal->flushMessages(false);
  return 0;
}

// Takes ownership of msg: the terminal receives it, or it is deleted when there is no terminal.
void TObjectHook::sendToAppServer(TSendMessage* msg) {
  if (terminal != nullptr) {
    terminal->sendToAppServer(msg);
  } else {
    delete msg;
  }
}

// Places visible aligned children in a fixed order: top, bottom, left, right, then client in what
// remains. In a 400 by 300 area with top 30, bottom 20, left 100 and right 50, T becomes 30, B 280
// and the band 250; L becomes 100 and R 350, so the client child gets left 100, top 30, width 250,
// height 250. It uses setGeometry rather than setBounds, which would call back into this layout
// during the walk.
void TObjectHook::calc_align() {
  if (alignedChildren.empty()) return;
  int16_t T = getAlignTop();
  int16_t B = getAlignHeight();
  int16_t L = getAlignLeft();
  int16_t R = getAlignWidth();
  // A placement writes for the browser but never changes the lists; the
  // copy keeps the walk safe all the same.
  const std::vector<TObjectHook*> list = alignedChildren;
  for (TObjectHook* c : list) {
    if (c->alignment != kAlignTop || !c->visible) continue;
    c->setGeometry(0, T, getClientWidth(), c->getHeight());
    T = Wrap(T + c->getHeight());
  }
  // The edge moves before the placement, so the first bottom child in the list is the lowest and
  // later ones stack above it.
  for (TObjectHook* c : list) {
    if (c->alignment != kAlignBottom || !c->visible) continue;
    B = Wrap(B - c->getHeight());
    c->setGeometry(0, B, getClientWidth(), c->getHeight());
  }
  const int16_t band = Wrap(B - T);
  for (TObjectHook* c : list) {
    if (c->alignment != kAlignLeft || !c->visible) continue;
    c->setGeometry(L, T, c->getWidth(), band);
    L = Wrap(L + c->getWidth());
  }
  // As with the bottom ones, the first right child stands outermost.
  for (TObjectHook* c : list) {
    if (c->alignment != kAlignRight || !c->visible) continue;
    R = Wrap(R - c->getWidth());
    c->setGeometry(R, T, c->getWidth(), band);
  }
  // The remaining area is not used up here, so several client children would get the same
  // rectangle. In a scroll area the child keeps its own client height, which may exceed the band.
  for (TObjectHook* c : list) {
    if (c->alignment != kAlignClient || !c->visible) continue;
    const bool scrolled = c->container != nullptr && c->container->isScrollArea();
    c->setGeometry(L, T, Wrap(R - L), scrolled ? c->getClientHeight() : band);
  }
  // Runs for hidden and unmoved children too, after all placements, so each subtree is laid out
  // with its final size.
  for (TObjectHook* c : list) c->calc_align();
}

void TObjectHook::updateClientBounds() {
  if (terminal == nullptr) return;
  ORH_MESSAGE_MS_SETBOUNDS m(componentHandle);
  m.nLeft = left;
  m.nTop = top;
  m.nWidth = width;
  m.nHeight = height;
  terminal->appendToBrowser(&m, true);
}

// Returns whether anything changed; equal bounds write nothing to the browser. The fields are set
// first because updateClientBounds reads them.
bool TObjectHook::setGeometry(int16_t l, int16_t t, int16_t w, int16_t h) {
  if (l == left && t == top && w == width && h == height) return false;
  left = l;
  top = t;
  width = w;
  height = h;
  updateClientBounds();
  return true;
}

// An aligned hook lets its container decide the final place: a top-aligned hook asking for left 15
// is put back to 0 but keeps its requested height. That layout also descends into the aligned
// children, so calc_align is called directly only for an unaligned or detached hook.
void TObjectHook::setBounds(int16_t l, int16_t t, int16_t w, int16_t h) {
  if (!setGeometry(l, t, w, h)) return;
  if (container != nullptr && alignment != kAlignNone) {
    container->calc_align();
  } else {
    calc_align();
  }
}

void TObjectHook::childAdded(TObjectHook*) {}
int16_t TObjectHook::getHeight() { return height; }
int16_t TObjectHook::getWidth() { return width; }
int16_t TObjectHook::getClientHeight() { return height; }
int16_t TObjectHook::getClientWidth() { return width; }
int16_t TObjectHook::getAlignTop() { return 0; }
int16_t TObjectHook::getAlignLeft() { return 0; }
// calc_align takes this and getAlignWidth as the bottom and right edges of the layout area, not as
// extents measured from its top and left.
int16_t TObjectHook::getAlignHeight() { return getClientHeight(); }
int16_t TObjectHook::getAlignWidth() { return getClientWidth(); }
void TObjectHook::setControlAlignment(int32_t a) { alignment = a; }
void TObjectHook::onCreateWidget() {}
TObjectHook* TObjectHook::getContainer() { return this; }

int TObjectHook::find_child(uint16_t handle) const {
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i]->componentHandle == handle) return static_cast<int>(i);
  }
  return -1;
}

void TObjectHook::remove_child(uint16_t handle) {
  remove_child_align(handle);
  RemoveFirstHandle(children, handle);
}

void TObjectHook::remove_child_align(uint16_t handle) { RemoveFirstHandle(alignedChildren, handle); }

// A child already listed moves to the end, so it never appears twice and is placed after siblings
// of the same alignment.
void TObjectHook::insert_child_align(TObjectHook* child) {
  // By the hook itself: an older hook of the same handle keeps its place.
  RemoveFirst(alignedChildren, child);
  alignedChildren.push_back(child);
}

// Unaligned children are not counted, even when visible.
int TObjectHook::getVisibleChildCount() const {
  return static_cast<int>(
      std::count_if(alignedChildren.begin(), alignedChildren.end(), [](TObjectHook* h) { return h->visible; }));
}

bool TObjectHook::isScrollArea() const { return kind != nullptr && (kind->flags & ComponentKind::kScrollArea) != 0; }

bool TObjectHook::isSplitter() const { return kind != nullptr && (kind->flags & ComponentKind::kSplitter) != 0; }

// c must not be null. The upward walk comes before leaveContainer so that a refusal leaves the old
// place intact; on success c owns this hook and deletes it in its destructor.
bool TObjectHook::attachTo(TObjectHook* c) {
  for (TObjectHook* up = c; up != nullptr; up = up->container) {
    if (up == this) return false;
  }
  leaveContainer();
  c->children.push_back(this);
  container = c;
  return true;
}

// Afterwards no container owns the hook, so no container's destructor will delete it.
void TObjectHook::leaveContainer() {
  if (container == nullptr) return;
  // By the hook itself, not the first of its handle: with a handle made
  // twice, the other hook stays where it is.
  RemoveFirst(container->alignedChildren, this);
  RemoveFirst(container->children, this);
  container = nullptr;
}

// ---- TControlHook ----

TControlHook::TControlHook(uint16_t handle, TObjectHook* parent_, TerminalMessageHook* terminal_)
    : TObjectHook(handle, parent_, terminal_) {}

int TControlHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode == MS_SETALIGN) return exec(static_cast<MESSAGE_MS_SETALIGN*>(msg));
  return TObjectHook::exec(msg);
}

// Moves the hook to the container that the named parent offers, which may be another hook than the
// parent. If it already stands in a container with this handle nothing happens; an unknown handle
// leaves it detached. onCreateWidget runs in either outcome of a move, before the container's
// layout and childAdded.
void TControlHook::setParentHandle(uint16_t handle) {
  TObjectHook* p = terminal != nullptr ? terminal->find_hook(handle) : nullptr;
  if (container != nullptr) {
    if (container->componentHandle == handle) return;
    leaveContainer();
  }
  if (p != nullptr) {
    TObjectHook* c = p->getContainer();
    // A container at or below this hook would own its own owner: refused,
    // the hook stays without a container.
    if (c != nullptr) attachTo(c);
  }
  onCreateWidget();
  if (container != nullptr) {
    if (alignment != kAlignNone) container->calc_align();
    container->childAdded(this);
  }
}

// Without a container only the value is stored. Changing from one alignment to another moves the
// hook to the end of the aligned list, so a left child turned top is placed below the existing top
// ones.
void TControlHook::setControlAlignment(int32_t a) {
  if (a == alignment) return;
  alignment = a;
  if (container == nullptr) return;
  if (a != kAlignNone) {
    container->insert_child_align(this);
  } else {
    RemoveFirst(container->alignedChildren, this);
  }
  container->calc_align();
}

// An unchanged alignment is kept from the browser; a change is laid out first and then forwarded.
int TControlHook::exec(MESSAGE_MS_SETALIGN* msg) {
  if (msg->nalign == alignment) return 0;
  setControlAlignment(msg->nalign);
  return 1;
}
