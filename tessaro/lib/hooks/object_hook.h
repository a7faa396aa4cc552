// The component hooks' two bases. TObjectHook shadows one component of the
// program: its place in the tree, its bounds, visibility and alignment, the
// layout of its aligned children and the geometry answers that follow from
// them, so that the module answers them without asking the browser.
// TControlHook attaches a hook to its container and keeps the container's
// list of aligned children.
//
// The tree is changed only under the root hook's lock: the terminal thread
// holds it for every server message, a browser thread for every browser
// message it hands to the hooks.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/hook_web.h"

class MESSAGE_MS_CHECKNEEDBMP;
class MESSAGE_MS_FREE;
class MESSAGE_MS_GETCLIENTHEIGHT;
class MESSAGE_MS_GETCLIENTRECT;
class MESSAGE_MS_GETCLIENTWIDTH;
class MESSAGE_MS_GETWHANDLE;
class MESSAGE_MS_HIDE;
class MESSAGE_MS_QUERYCOORS;
class MESSAGE_MS_SENDBMPBUFFER;
class MESSAGE_MS_SETALIGN;
class MESSAGE_MS_SETBMPNAME;
class MESSAGE_MS_SETBOUNDS;
class MESSAGE_MS_SETCSS;
class MESSAGE_MS_SETPARENTWINDOW;
class MESSAGE_MS_SHOW;
class MESSAGE_MS_SRVMETHODCALL;
class TReceiveMessage;
class TSendMessage;
class TerminalMessageHook;
class tVariantList;
class TObjectHook;

namespace hookgeom {
// Sums and differences of coordinates wrap at 16 bits, as the wire's do.
inline int16_t Wrap(int v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// A browser's number as a 16-bit coordinate: truncated toward zero; beyond
// the 32-bit range it is held at its edge first, as no whole part is defined
// there; then the low 16 bits.
int16_t Coordinate(tVariantList* params, int32_t i);
// Removes the first entry that is h, if any.
void RemoveFirst(std::vector<TObjectHook*>& list, const TObjectHook* h);
}  // namespace hookgeom
struct ComponentKind;

// Alignments of a component in its container's layout.
enum : int32_t { kAlignNone = 0, kAlignLeft = 1, kAlignRight = 2, kAlignTop = 3, kAlignBottom = 4, kAlignClient = 5 };

class TObjectHook : public TMessageHookWeb {
 public:
  TObjectHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  // Leaves the container, deletes the attached subtree and unregisters what
  // is registered under this very hook.
  ~TObjectHook() override;

  // Dispatch by code; a code without a handler goes to the browser (1).
  int exec(TReceiveMessage* msg) override;
  int sendToAgent(TReceiveMessage* msg) override;
  virtual void setParentHandle(uint16_t handle);
  // MS_SETMSG, MS_SHOWHINT: never for the browser.
  virtual int exec_unused(TReceiveMessage* msg);
  virtual int exec(MESSAGE_MS_FREE* msg);
  virtual int exec(MESSAGE_MS_SETPARENTWINDOW* msg);
  virtual int exec(MESSAGE_MS_SETBOUNDS* msg);
  virtual int exec(MESSAGE_MS_SHOW* msg);
  virtual int exec(MESSAGE_MS_HIDE* msg);
  virtual int exec(MESSAGE_MS_GETWHANDLE* msg);
  virtual int exec(MESSAGE_MS_QUERYCOORS* msg);
  virtual int exec(MESSAGE_MS_GETCLIENTRECT* msg);
  virtual int exec(MESSAGE_MS_GETCLIENTHEIGHT* msg);
  virtual int exec(MESSAGE_MS_GETCLIENTWIDTH* msg);
  virtual int exec(MESSAGE_MS_CHECKNEEDBMP* msg);
  virtual int exec(MESSAGE_MS_SETBMPNAME* msg);
  virtual int exec(MESSAGE_MS_SENDBMPBUFFER* msg);
  virtual int exec(MESSAGE_MS_SETCSS* msg);

  // The browser's messages for this component: 1 lets one go to the server.
  virtual int before_send(TSendMessage* msg);
  virtual int before_send(MESSAGE_MS_SRVMETHODCALL* msg);
  virtual int before_send_srvmethodcall_setbounds(tVariantList* params);
  // After the message went to the server: the force flag of the next flush.
  virtual int after_send(TSendMessage* msg);

  virtual void calc_align();
  virtual void updateClientBounds();
  virtual bool setGeometry(int16_t left, int16_t top, int16_t width, int16_t height);
  virtual void childAdded(TObjectHook* child);
  virtual int16_t getHeight();
  virtual int16_t getWidth();
  virtual int16_t getClientHeight();
  virtual int16_t getClientWidth();
  virtual int16_t getAlignTop();
  virtual int16_t getAlignLeft();
  virtual int16_t getAlignHeight();
  virtual int16_t getAlignWidth();
  virtual void setControlAlignment(int32_t a);
  virtual void onCreateWidget();
  virtual TObjectHook* getContainer();

  int16_t getTop() const { return top; }
  int16_t getLeft() const { return left; }
  void setBounds(int16_t left, int16_t top, int16_t width, int16_t height);
  int find_child(uint16_t handle) const;
  void remove_child(uint16_t handle);
  void remove_child_align(uint16_t handle);
  void insert_child_align(TObjectHook* child);
  int getVisibleChildCount() const;
  bool hasWidget() const { return true; }
  void sendToAppServer(TSendMessage* msg);
  int updateServerCoords(tVariantList* params);

  // What the component factory made this hook as (null for a hook made by
  // other means); its flags tell the kinds the layout treats apart.
  bool isScrollArea() const;
  bool isSplitter() const;
  const ComponentKind* kind = nullptr;

  int16_t top = 0;
  int16_t left = 0;
  int16_t height = 0;
  int16_t width = 0;
  bool visible = true;
  int32_t alignment = kAlignNone;
  // The hook of the creation message's owner; cleared when that hook goes.
  TObjectHook* parent;
  TerminalMessageHook* terminal;
  // The hook in whose children this one stands, or null.
  TObjectHook* container = nullptr;
  std::vector<TObjectHook*> alignedChildren;  // not owned
  std::vector<TObjectHook*> children;         // owned

 protected:
  // Appends this hook to c's children (c becomes its container) after it
  // left its former container; false, changing nothing, when c is this hook
  // or stands below it, which would make the tree own itself.
  bool attachTo(TObjectHook* c);
  // Leaves the container's lists; the container pointer is cleared.
  void leaveContainer();
  // Answers the query with this hook's own bounds and client size.
  int answerCoords(MESSAGE_MS_QUERYCOORS* msg);

 private:
  // Hooks whose creation parent this is, so that none keeps a dangling
  // parent; not owned.
  std::vector<TObjectHook*> createdHere_;
};

class TControlHook : public TObjectHook {
 public:
  TControlHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);

  using TObjectHook::exec;
  int exec(TReceiveMessage* msg) override;
  void setParentHandle(uint16_t handle) override;
  void setControlAlignment(int32_t a) override;
  virtual int exec(MESSAGE_MS_SETALIGN* msg);
};
