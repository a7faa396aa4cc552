/*
 * Decides what becomes of the server's messages for the components that play or show documents:
 * some are rewritten, one is answered on the spot, the others follow a table. A message reaches a
 * component's exec(), which picks out the codes it treats itself and hands the others to
 * TOwnCodesHook::exec() with the row given at construction. The result says where the message goes
 * next: 1 on to the browser, 0 no further. Rewriting happens inside the message object, so what is
 * forwarded already carries the new names. They come from the terminal's resource store, which may
 * be absent.
 */
#include "lib/hooks/media_hooks.h"

#include <string>

#include "lib/hooks/resource_manager.h"
#include "lib/hooks/shape_texts.h"
#include "lib/terminal_hook.h"
#include "remote/messages.h"

namespace {

// Rows: the codes each kind knows. A 1 forwards, a 0 keeps the message here.
const OwnCode kMediaPlayer[] = {
    {MS_MPGETVOLUME, 1},        {MS_TMEDPPLAY, 1},         {MS_TMEDPSTOP, 1},        {MS_TMEDPPAUSE, 1},
    {MS_TMEDPSETVOLUME, 1},     {MS_TMEDPSETPLAYCOUNT, 1}, {MS_TMEDPSETSHOWBAR, 1},  {MS_TMEDPSETMUTE, 1},
};
// MS_TREEADDTREE, MS_TREEADDTREE2 and MS_TREECHANGEBMP are not in this row, because
// TTreeHook::exec() returns for them before the row is consulted.
const OwnCode kTree[] = {
    {MS_TREEHASSRVCHANGE, 1},     {MS_TREEDELETECURRENTNODE, 1}, {MS_TREERESET, 1},        {MS_TREEGOTONODE, 1},
    {MS_TREECHANGEPROMPT, 1},     {MS_TREEGETPROMPT, 1},         {MS_TREEGETNIVEL, 1},     {MS_TREEGETNODECOUNT, 1},
    {MS_TREECOLLAPSE, 1},         {MS_TREESETSCROLL, 1},         {MS_TTREESETFLAGS, 1},    {MS_TTREESETCOLUMNS, 1},
    {MS_TTREESETCOLWIDTH, 1},     {MS_TTREESETCOLSALIGN, 1},
    // The browser redraws the tree as its nodes come; it has no use for
    // the server's update brackets.
    {MS_TREEBEGINUPD, 0},         {MS_TREEENDUPD, 0},
};
const OwnCode kIBrowser[] = {{MS_SENDDLEXTLIST, 1}, {MS_TIBROWSERNAVIGATE, 1}, {MS_TIBROWSERPRINT, 1}};
const OwnCode kWebEngine[] = {
    {MS_WEBENGINENAVIGATE, 1},  {MS_WEBENGINEPRINT, 1},     {MS_WEBENGINERUNJAVASCRIPT, 1}, {MS_WEBENGINEGOBACK, 1},
    {MS_WEBENGINEFORWARD, 1},   {MS_WEBENGINESETWSPORT, 1}, {MS_WEBENGINESETASMAIN, 1},     {MS_WEBENGINESETHTML, 1},
    {MS_WEBENGINEPRINTPDF, 1},  {MS_WEBENGSETALLOWS, 1},
};
const OwnCode kWebChannel[] = {
    {MS_WEBCHANNELQUELMTOJS, 1}, {MS_WEBCHANNELCONNECT, 1}, {MS_WEBCHANNELDISCONNECT, 1}};
const OwnCode kXmlViewer[] = {{MS_XMLVIEWERSET, 1}};
const OwnCode kPageView[] = {
    {MS_SETHIGHLIGHT, 1},    {MS_GETNUMHIGHLIGHTS, 1}, {MS_PAGEVIEWFONTS, 1}, {MS_PAGEVIEWPAGESIZE, 1},
    {MS_PAGEVIEWPRINT, 1},   {MS_PAGEVIEWZOOM, 1},     {MS_PAGEVIEWBMPS, 1},
};
const OwnCode kPrinterSpool[] = {
    {MS_PRTSPOOLSETPAGE, 1},          {MS_PRTSPOOLSETPORTRAIT, 1},       {MS_PRTSPOOLSETPAGESIZE, 1},
    {MS_PRTSPOOLSETZOOM, 1},          {MS_PRTSPOOLSETCASESENSITIVE, 1},  {MS_PRTSPOOLSETTEXTHIGHLIGHT, 1},
};
const OwnCode kOleContainer[] = {{MS_OLEOPENFROMFILE, 1}, {MS_OLEDOVERDDEFAULT, 1}, {MS_OLEALLOWINPLACE, 1}};

// The terminal is captured as a bare pointer, so a lookup must not outlive it. The store is tested
// at each call, and without one the answer is an empty string, so callers need no check of their
// own.
ImageLookup StoreLookup(TerminalMessageHook* terminal) {
  return [terminal](const std::string& name) {
    return terminal != nullptr && terminal->resources != nullptr ? terminal->resources->findResourceName(name)
                                                                  : std::string();
  };
}

}  // namespace

// The header's extern declarations give these tables external linkage. A const at namespace scope
// would otherwise be private to this file, and the TRowHook aliases could not take it as their
// template argument.
const OwnCodes kMediaPlayerCodes = Codes(kMediaPlayer);
const OwnCodes kTreeCodes = Codes(kTree);
const OwnCodes kIBrowserCodes = Codes(kIBrowser);
const OwnCodes kWebEngineCodes = Codes(kWebEngine);
const OwnCodes kWebChannelCodes = Codes(kWebChannel);
const OwnCodes kXmlViewerCodes = Codes(kXmlViewer);
const OwnCodes kPageViewCodes = Codes(kPageView);
const OwnCodes kPrinterSpoolCodes = Codes(kPrinterSpool);
// The page viewer's sibling knows no code of its own.
const OwnCodes kTPViewerCodes = OwnCodes{nullptr, 0};
const OwnCodes kOleContainerCodes = Codes(kOleContainer);

// ---- Media player ----

TMediaPlayerHook::TMediaPlayerHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kMediaPlayerCodes) {}

// The file name has to change before the message leaves, so this code is caught ahead of the row.
// Without a terminal or a store the name stays as the server sent it and the message is still
// forwarded.
int TMediaPlayerHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode != MS_TMEDPOPENFILE) return TOwnCodesHook::exec(msg);
  // The browser plays the file from the user directory, by its URL.
  if (terminal != nullptr && terminal->resources != nullptr)
    terminal->resources->adjust_web_filename(static_cast<MESSAGE_MS_TMEDPOPENFILE*>(msg)->file);
  return 1;
}

// ---- Tree ----

TTreeHook::TTreeHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kTreeCodes) {}

int TTreeHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    // Both node messages pass the address of their own list, so the new names land in the very
    // message that the 1 forwards.
    case MS_TREEADDTREE:
      change_node_images(&static_cast<MESSAGE_MS_TREEADDTREE*>(msg)->cNodes);
      return 1;
    case MS_TREEADDTREE2:
      change_node_images(&static_cast<MESSAGE_MS_TREEADDTREE2*>(msg)->cNodes);
      return 1;
    case MS_TREECHANGEBMP: {
      // An image the store does not know becomes no image.
      auto* m = static_cast<MESSAGE_MS_TREECHANGEBMP*>(msg);
      const ImageLookup lookup = StoreLookup(terminal);
      // The two images are looked up independently: if only the second is unknown, image2 becomes
      // empty and image1 keeps its result.
      const std::string one = lookup(std::string(m->image1.c_str(), size_t(m->image1.Length())));
      const std::string two = lookup(std::string(m->image2.c_str(), size_t(m->image2.Length())));
      m->image1 = tString(one.c_str(), one.size());
      m->image2 = tString(two.c_str(), two.size());
      return 1;
    }
    default:
      return TOwnCodesHook::exec(msg);
  }
}

void TTreeHook::change_node_images(tStringList* nodes) { RewriteTreeNodes(*nodes, StoreLookup(terminal)); }

// ---- Embedded browser ----

TIBrowserHook::TIBrowserHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kIBrowserCodes) {}

int TIBrowserHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode != MS_TIBROWSERGETURL) return TOwnCodesHook::exec(msg);
  // The page the browser shows is its own: the server is told none.
  static_cast<MESSAGE_MS_TIBROWSERGETURL*>(msg)->sURL = tString();
  // The 0 keeps the question from the browser, so the empty sURL set above is the whole answer.
  return 0;
}
