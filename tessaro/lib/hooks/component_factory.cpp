/*
 * Turns a creation message into a hook and enters it in the terminal's tables. Each row of the
 * kind table pairs a message class with a hook class, and two small templates supply the functions
 * that read the handles and build the hook. exec finds the row by the message's code, reads the
 * new handle and its owner, looks up the owner, builds the hook and then registers it. Nothing is
 * made or registered until all the checks have passed. A handle that is already in use passes to
 * the new hook, while the old hook stays alive.
 */
#include "lib/hooks/component_factory.h"

#include <algorithm>

#include "lib/hooks/browse_hooks.h"
#include "lib/hooks/container_hooks.h"
#include "lib/hooks/fourgl_hooks.h"
#include "lib/hooks/input_hooks.h"
#include "lib/hooks/media_hooks.h"
#include "lib/hooks/menu_hooks.h"
#include "lib/hooks/nonvisual_hooks.h"
#include "lib/hooks/object_hook.h"
#include "lib/hooks/paint_hooks.h"
#include "lib/hooks/window_hooks.h"
#include "lib/terminal_hook.h"
#include "remote/messages.h"

namespace {

// Reads the two handles through the concrete message class. The dynamic_cast checks that the
// object really is of the class its code promises; on a mismatch the answer is false and both
// outputs keep their values, so the caller must not use them then.
template <class M>
bool Ids(TReceiveMessage* msg, uint16_t* id, uint16_t* owner) {
  auto* m = dynamic_cast<M*>(msg);
  if (m == nullptr) return false;
  *id = m->ID;
  *owner = m->ownerID;
  return true;
}

// Gives each hook class the same function signature, so that its constructor can be reached
// through a plain pointer in the table. The caller takes charge of the new object.
template <class H>
TObjectHook* Make(uint16_t id, TObjectHook* parent, TerminalMessageHook* terminal) {
  return new H(id, parent, terminal);
}

// One row: the creation message's class gives the code and the fields.
template <class M, class H>
constexpr ComponentKind Kind(const char* className, uint32_t flags) {
  // The code comes from the same class that Ids casts to, so a row cannot pair one message's code
  // with another's fields. className is stored as a pointer, so the text must last as long as the
  // table, as a string literal does.
  return ComponentKind{M::kCode, className, &Ids<M>, &Make<H>, flags};
}

// Adding a kind is one row; a kind that gets a class of its own names it
// in place of TControlHook.
const ComponentKind kKinds[] = {
    Kind<MESSAGE_MS_CREATEBMP, TBitmapHook>("TBitmapHook", 0),
    Kind<MESSAGE_MS_CREATEBROWSEBUTTON, TBrowseButtonHook>("TBrowseButtonHook", 0),
    Kind<MESSAGE_MS_CREATEBTNBMP, TBtnbmpHook>("TBtnbmpHook", 0),
    Kind<MESSAGE_MS_CREATEBUTTON, TSButtonHook>("TSButtonHook", 0),
    Kind<MESSAGE_MS_CREATECALEND, TMSCalendarHook>("TMSCalendarHook", 0),
    Kind<MESSAGE_MS_CREATECHECKBOX, TCheckBoxHook>("TCheckBoxHook", 0),
    Kind<MESSAGE_MS_CREATECOMBOBOX, TComboBoxHook>("TComboBoxHook", 0),
    Kind<MESSAGE_MS_CREATEFOLDER, TFolderHook>("TFolderHook", 0),
    Kind<MESSAGE_MS_CREATEFOLDERPAGE, TFolderPageHook>("TFolderPageHook", 0),
    Kind<MESSAGE_MS_CREATEFORM, TWindowHook>("TWindowHook", 0),
    Kind<MESSAGE_MS_CREATEGET, TGetHook>("TGetHook", 0),
    Kind<MESSAGE_MS_CREATEGETDADOS, TGetDadosHook>("TGetDadosHook", 0),
    Kind<MESSAGE_MS_CREATEGROUPBOX, TGroupBoxHook>("TGroupBoxHook", 0),
    Kind<MESSAGE_MS_CREATEIEXPLORER, TIBrowserHook>("TIBrowserHook", 0),
    Kind<MESSAGE_MS_CREATELISTBOX, TListBoxHook>("TListBoxHook", 0),
    Kind<MESSAGE_MS_CREATEMENU, TMenuHook>("TMenuHook", 0),
    Kind<MESSAGE_MS_CREATEMENUITEM, TMenuItemHook>("TMenuItemHook", 0),
    Kind<MESSAGE_MS_CREATEMENUITEMPOPUP, TMenuPopupItemHook>("TMenuPopupItemHook", 0),
    Kind<MESSAGE_MS_CREATEMESSAGEBAR, TMessageBarHook>("TMessageBarHook", 0),
    Kind<MESSAGE_MS_CREATEMESSAGEBARITEM, TMessageBarItemHook>("TMessageBarItemHook", 0),
    Kind<MESSAGE_MS_CREATEMETER, TMeterHook>("TMeterHook", 0),
    Kind<MESSAGE_MS_CREATEMULTIGET, TMultiGetHook>("TMultiGetHook", 0),
    Kind<MESSAGE_MS_CREATEOPENSAVE, TRemoteOpenSaveHook>("TRemoteOpenSaveHook", 0),
    Kind<MESSAGE_MS_CREATEPAGEVIEW, TPageViewHook>("TPageViewHook", 0),
    Kind<MESSAGE_MS_CREATEPANEL, TPanelHook>("TPanelHook", 0),
    Kind<MESSAGE_MS_CREATEPOPUPMENU, TMenuPopupHook>("TMenuPopupHook", 0),
    Kind<MESSAGE_MS_CREATEPUSHBUTTON, TButtonHook>("TButtonHook", 0),
    Kind<MESSAGE_MS_CREATERADIOBUTTON, TRadioButtonHook>("TRadioButtonHook", 0),
    Kind<MESSAGE_MS_CREATESAY, TSayHook>("TSayHook", 0),
    Kind<MESSAGE_MS_CREATESCROLLBOX, TScrollBoxHook>("TScrollBoxHook", 0),
    Kind<MESSAGE_MS_CREATESELBR, TMSSelbrHook>("TMSSelbrHook", 0),
    Kind<MESSAGE_MS_CREATETAB, TTabHook>("TTabHook", 0),
    Kind<MESSAGE_MS_CREATETCBROWSE, TCBrowseHook>("TCBrowseHook", 0),
    Kind<MESSAGE_MS_CREATETIMER, TTimerHook>("TTimerHook", 0),
    Kind<MESSAGE_MS_CREATETOOLBAR, TToolbarHook>("TToolbarHook", 0),
    Kind<MESSAGE_MS_CREATETREE, TTreeHook>("TTreeHook", 0),
    Kind<MESSAGE_MS_CREATEWORKTIME, TWorktimeHook>("TWorktimeHook", 0),
    Kind<MESSAGE_MS_CREATECALENDGRID, TMSCalendGridHook>("TMSCalendGridHook", 0),
    Kind<MESSAGE_MS_CREATEPRINTERSPOOL, TPrinterSpoolHook>("TPrinterSpoolHook", 0),
    Kind<MESSAGE_MS_CREATEOLECONTAINER, TOleContainerHook>("TOleContainerHook", 0),
    Kind<MESSAGE_MS_CREATEGRAPHIC, TChartWinHook>("TChartWinHook", 0),
    Kind<MESSAGE_MS_CREATEDIALOG, TModalDialogHook>("TModalDialogHook", 0),
    Kind<MESSAGE_MS_CREATEMENUBAR, TMenuBarHook>("TMenuBarHook", 0),
    Kind<MESSAGE_MS_CREATEWORKSPACE, TWorkspaceHook>("TWorkspaceHook", 0),
    Kind<MESSAGE_MS_CREATEWORKSPACEFOLDER, TWorkspaceFolderHook>("TWorkspaceFolderHook", 0),
    Kind<MESSAGE_MS_4GLCREATEPROMPT, T4JSPromptHook>("T4JSPromptHook", 0),
    Kind<MESSAGE_MS_4GLCREATEWINDOW, T4JSWindowHook>("T4JSWindowHook", 0),
    Kind<MESSAGE_MS_4GLCREATEDISPLAYARRAY, T4JSDisplayArrayHook>("T4JSDisplayArrayHook", 0),
    Kind<MESSAGE_MS_4GLCREATEINPUTARRAY, T4JSInputArrayHook>("T4JSInputArrayHook", 0),
    Kind<MESSAGE_MS_4GLCREATEMAINWINDOW, T4JSMainWindowHook>("T4JSMainWindowHook", 0),
    Kind<MESSAGE_MS_4GLCREATEEDITALIAS, T4JSInputHook>("T4JSInputHook", 0),
    Kind<MESSAGE_MS_CREATEHBUTTON, THButtonHook>("THButtonHook", 0),
    Kind<MESSAGE_MS_CREATETOOLBOX, TToolBoxHook>("TToolBoxHook", 0),
    Kind<MESSAGE_MS_CREATESIMPLEEDITOR, TSimpleEditorHook>("TSimpleEditorHook", 0),
    Kind<MESSAGE_MS_CREATECOLORTRIANGLE, TColorTriangleHook>("TColorTriangleHook", 0),
    Kind<MESSAGE_MS_CREATESLIDER, TSliderHook>("TSliderHook", 0),
    Kind<MESSAGE_MS_CREATESPINBOX, TSpinBoxHook>("TSpinBoxHook", 0),
    Kind<MESSAGE_MS_CREATESPLITTER, TSplitterHook>("TSplitterHook", ComponentKind::kSplitter),
    Kind<MESSAGE_MS_CREATEMULTIBTN, TMultiBtnHook>("TMultiBtnHook", 0),
    Kind<MESSAGE_MS_CREATELISTBOXEX, TListBoxExHook>("TListBoxExHook", 0),
    Kind<MESSAGE_MS_CREATESCROLLAREA, TScrollAreaHook>("TScrollAreaHook", ComponentKind::kScrollArea),
    Kind<MESSAGE_MS_CREATESVG, TSVGHook>("TSVGHook", 0),
    Kind<MESSAGE_MS_CREATEDRAWER, TDrawerHook>("TDrawerHook", 0),
    Kind<MESSAGE_MS_CREATEPAINTPANEL, TPaintPanelHook>("TPaintPanelHook", 0),
    Kind<MESSAGE_MS_CREATEPANELCSS, TPanelCssHook>("TPanelCssHook", 0),
    Kind<MESSAGE_MS_CREATEWINDOWDOCK, TWindowDockHook>("TWindowDockHook", 0),
    Kind<MESSAGE_MS_CREATEMAINDOCK, TMainDockHook>("TMainDockHook", 0),
    Kind<MESSAGE_MS_CREATEGRID, TGridHook>("TGridHook", 0),
    Kind<MESSAGE_MS_CREATETPVIEWER, TTPViewerHook>("TTPViewerHook", 0),
    Kind<MESSAGE_MS_CREATETRACKMENU, TTrackMenuHook>("TTrackMenuHook", 0),
    Kind<MESSAGE_MS_CREATESYSTEMTRAY, TSystemTrayHook>("TSystemTrayHook", 0),
    Kind<MESSAGE_MS_CREATEXMLVIEWER, TXmlViewerHook>("TXmlViewerHook", 0),
    Kind<MESSAGE_MS_CREATEMPLAYER, TMediaPlayerHook>("TMediaPlayerHook", 0),
    Kind<MESSAGE_MS_CREATEWEBCHANNEL, TWebChannelHook>("TWebChannelHook", 0),
    Kind<MESSAGE_MS_CREATEWEBENGINE, TWebEngineHook>("TWebEngineHook", 0),
    Kind<MESSAGE_MS_CREATELINEARLAYOUT, TLinearLayoutHook>("TLinearLayoutHook", 0),
    Kind<MESSAGE_MS_CREATEGRIDLAYOUT, TGridLayoutHook>("TGridLayoutHook", 0),
    Kind<MESSAGE_MS_CREATEFLOWLAYOUT, TFlowLayoutHook>("TFlowLayoutHook", 0),
    Kind<MESSAGE_MS_FILEDIALOG, TFileDialogHook>("TFileDialogHook", 0),
    Kind<MESSAGE_MS_CREATESOCKETCLIENT, TSocketClientHook>("TSocketClientHook", 0),
    Kind<MESSAGE_MS_CREATETGRIDCONTAINER, TGridContainerHook>("TGridContainerHook", 0),
};

}  // namespace

// Hands out the table itself, not a copy, so the caller must not free it. count is written without
// a test and may not be null.
const ComponentKind* ComponentKinds(size_t* count) {
  *count = sizeof kKinds / sizeof kKinds[0];
  return kKinds;
}

const ComponentKind* FindComponentKind(uint16_t code) {
  const ComponentKind* end = kKinds + sizeof kKinds / sizeof kKinds[0];
  // The search halves the range, so it relies on rows that ascend by code. A new row goes in at
  // its code's place: out of order it could be missed although it is in the table, and of two rows
  // with one code just the first would be found.
  const ComponentKind* it =
      std::lower_bound(kKinds, end, code, [](const ComponentKind& k, uint16_t c) { return k.code < c; });
  // lower_bound gives the first row whose code is not less. With rows 10, 20 and 30, code 25 lands
  // on 30 and is turned down by the comparison, and code 31 lands on end, which must not be read;
  // hence end is tested first.
  return it != end && it->code == code ? it : nullptr;
}

// The factory has no parent, so the inherited sendToAgent answers 0 here.
ComponentFactoryHook::ComponentFactoryHook(TerminalMessageHook* terminal_)
    : TMessageHookWeb(1, nullptr), terminal(terminal_) {}

int ComponentFactoryHook::exec(TReceiveMessage* msg) {
  // This message goes on to the browser without a hook being made.
  if (msg->msgCode == MS_4GLENDMAINWINDOW) return 1;
  const ComponentKind* kind = FindComponentKind(msg->msgCode);
  uint16_t id = 0;
  uint16_t owner = 0;
  // Read from left to right: kind is tested before its ids function is called, and ids fills in
  // the handles only when the message has the right class. A return here leaves the terminal's
  // tables as they were.
  if (kind == nullptr || terminal == nullptr || !kind->ids(msg, &id, &owner)) return 0;
  // The owner is sought before the new hook exists, so a message that gives one number as both ID
  // and owner cannot make a hook its own parent. A null result makes the hook a top-level one
  // below.
  TObjectHook* parent = terminal->find_hook(owner);
  TObjectHook* hook = kind->make(id, parent, terminal);
  // Set after the constructor has run, so a constructor cannot rely on the kind or its flags. The
  // pointer leads into the static table and is not owned by the hook.
  hook->kind = kind;
  // The reference lets one lookup serve both to read the older hook and to store the new one. A
  // null old means that the handle was free.
  TObjectHook*& entry = terminal->handleMap[id];
  TObjectHook* old = entry;
  entry = hook;
  if (old != nullptr) {
    // The newer hook takes the handle's messages at once. The older one
    // stays where it stands; one that stood nowhere is kept with the
    // top-level hooks, so that it still goes with the terminal.
    if (terminal->lastFound == old) terminal->lastFound = hook;
    // The search keeps a hook from being listed twice. If handle 7 was made without an owner, its
    // hook has been in this list since then; when 7 is made again, the old hook is found and not
    // added, and the new one joins below if it has no owner either.
    auto& top = terminal->topLevelHooks;
    if (old->container == nullptr && std::find(top.begin(), top.end(), old) == top.end()) top.push_back(old);
  }
  // A hook with an owner is left out of this list.
  if (parent == nullptr) terminal->topLevelHooks.push_back(hook);
  return 1;
}
