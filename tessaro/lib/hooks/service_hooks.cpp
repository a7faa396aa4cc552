/*
 * Serves a terminal's service messages mostly from constant tables. Each hook class defined here
 * hands its table to the shared base, which finds the row by message code, runs the row's answer
 * if it has one and returns the row's result. The graphic print hook also acts when the browser
 * answers, keeping measured font widths in the root hook's cache under a text key.
 * makeServiceHooks fills the slot array, which owns the hooks until deleteServiceHooks empties it.
 */
#include "lib/hooks/service_hooks.h"

#include <climits>
#include <iterator>

#include "lib/hooks/resource_manager_hook.h"
#include "lib/terminal_hook.h"
#include "lib_base/tbinarybuffer.h"
#include "remote/messages.h"
#include "utils/string.h"

namespace {

constexpr int kToBrowser = 1;
constexpr int kAnsweredHere = 0;

// The cast is unchecked, so a row's code must belong to the message class its answer names; a
// mismatched pair would write into the wrong fields.
template <class M>
M* as(TReceiveMessage* m) {
  return static_cast<M*>(m);
}

// A size the browser can draw: its absolute value (the largest negative one
// has none and becomes the largest positive).
int32_t nonNegative(int32_t v) { return v >= 0 ? v : (v == INT32_MIN ? INT32_MAX : -v); }

const ServiceCode kHotKeys[] = {
    {MS_SETKEY, kToBrowser, false, nullptr},
};

// The three measuring rows change a negative font size before the message goes on: -12 becomes 12,
// and 12 stays. Rows without an answer pass their message unchanged.
const ServiceCode kGraphicPrint[] = {
    {MS_FONTWIDTHSGRAPHICPRINT, kToBrowser, false,
     [](TReceiveMessage* m) {
       auto* f = as<MESSAGE_MS_FONTWIDTHSGRAPHICPRINT>(m);
       f->fontSize = nonNegative(f->fontSize);
     }},
    {MS_TXTWIDTHGRAPHICPRINT, kToBrowser, false,
     [](TReceiveMessage* m) {
       auto* t = as<MESSAGE_MS_TXTWIDTHGRAPHICPRINT>(m);
       t->fsize = nonNegative(t->fsize);
     }},
    {MS_TXTHEIGHTGRAPHICPRINT, kToBrowser, false,
     [](TReceiveMessage* m) {
       auto* t = as<MESSAGE_MS_TXTHEIGHTGRAPHICPRINT>(m);
       t->fsize = nonNegative(t->fsize);
     }},
    {MS_SETFROMTREPORT, kToBrowser, false, nullptr},
    {MS_ENDDOCGRAPHICPRINT, kToBrowser, false, nullptr},
    {MS_INITGRAPHICPRINT, kToBrowser, false, nullptr},
    {MS_PRINTGRAPHICPRINT, kToBrowser, false, nullptr},
    {MS_SETFONTSGRAPHICPRINT, kToBrowser, false, nullptr},
    {MS_SETBMPSGRAPHICPRINT, kToBrowser, false, nullptr},
    {MS_ISPRINTERACTIVE, kToBrowser, false, nullptr},
};

const ServiceCode kHelpDialogText[] = {
    {MS_SHOWHELPDLG, kToBrowser, false, nullptr},
};

const ServiceCode kMessageBox[] = {
    {MS_MESSAGEBOX, kToBrowser, false, nullptr},
};

// When no agent takes the call, the message carries -1 as handle or return value, or an empty
// response text. The close row changes nothing.
const ServiceCode kLibManager[] = {
    {MS_EXECINDLLCLOSE, kAnsweredHere, true, nullptr},
    {MS_EXECINDLLOPEN, kAnsweredHere, true, [](TReceiveMessage* m) { as<MESSAGE_MS_EXECINDLLOPEN>(m)->dllHandle = -1; }},
    {MS_EXECINDLLRUN2, kAnsweredHere, true, [](TReceiveMessage* m) { as<MESSAGE_MS_EXECINDLLRUN2>(m)->iRet = -1; }},
    {MS_EXECINDLLRUN3, kAnsweredHere, true, [](TReceiveMessage* m) { as<MESSAGE_MS_EXECINDLLRUN3>(m)->iRet = -1; }},
    {MS_EXECINDLLRUN, kAnsweredHere, true, [](TReceiveMessage* m) { as<MESSAGE_MS_EXECINDLLRUN>(m)->cResp = ""; }},
};

// MS_ISPRINTER is the only row here for which agentExec answers true.
const ServiceCode kPrinter[] = {
    {MS_PRTBEGIN, kToBrowser, false, nullptr},     {MS_PRTEJECT, kToBrowser, false, nullptr},
    {MS_SETFONT, kToBrowser, false, nullptr},      {MS_PRTISPRINTING, kToBrowser, false, nullptr},
    {MS_PRTSAYADD, kToBrowser, false, nullptr},    {MS_ISPRINTER, kToBrowser, true, nullptr},
    {MS_PRTEND, kToBrowser, false, nullptr},       {MS_PRTSAY, kToBrowser, false, nullptr},
};

// Only MS_HSMGETKEYFILE writes a field, lRet = 0; the other rows leave the message as it arrived.
const ServiceCode kHsm[] = {
    {MS_SETNOPROXYFOR, kAnsweredHere, true, nullptr},
    {MS_SETPROXY, kAnsweredHere, true, nullptr},
    {MS_HSMFINALIZE, kAnsweredHere, true, nullptr},
    {MS_HSMGETKEYFILE, kAnsweredHere, true, [](TReceiveMessage* m) { as<MESSAGE_MS_HSMGETKEYFILE>(m)->lRet = 0; }},
    {MS_HTTPSSLCLIENT2, kAnsweredHere, true, nullptr},
    {MS_HSMINITIALIZE, kAnsweredHere, true, nullptr},
    {MS_HSMSLOTLIST, kAnsweredHere, true, nullptr},
    {MS_HSMOBJLIST, kAnsweredHere, true, nullptr},
    {MS_HTTPSPOST, kAnsweredHere, true, nullptr},
    {MS_HSMMODULUS, kAnsweredHere, true, nullptr},
    {MS_HSMEXPONENT, kAnsweredHere, true, nullptr},
    {MS_HSMPRIVSIGN, kAnsweredHere, true, nullptr},
    {MS_HSMGETCERTFILE, kAnsweredHere, true, nullptr},
    {MS_HTTPSETPASS, kAnsweredHere, true, nullptr},
    {MS_HTTPGETSTATUS, kAnsweredHere, true, nullptr},
    {MS_HTTPSGET, kAnsweredHere, true, nullptr},
    {MS_HSMPRIVVERY, kAnsweredHere, true, nullptr},
};

// lEof = 1 stops a loop that reads until the end of the file; record counts and positions answer
// -1 and a line is empty. Rows that open, close or move change nothing.
const ServiceCode kNanFor[] = {
    {MS_NANFORCLOSE, kAnsweredHere, true, nullptr},
    {MS_NANFOREOF, kAnsweredHere, true, [](TReceiveMessage* m) { as<MESSAGE_MS_NANFOREOF>(m)->lEof = 1; }},
    {MS_NANFORGOTO, kAnsweredHere, true, nullptr},
    {MS_NANFORGOTOP, kAnsweredHere, true, nullptr},
    {MS_NANFORLASTREC, kAnsweredHere, true, [](TReceiveMessage* m) { as<MESSAGE_MS_NANFORLASTREC>(m)->nLastRec = -1; }},
    {MS_NANFOROPEN, kAnsweredHere, true, nullptr},
    {MS_NANFORREADLN, kAnsweredHere, true, [](TReceiveMessage* m) { as<MESSAGE_MS_NANFORREADLN>(m)->cLine = ""; }},
    {MS_NANFORRECNO, kAnsweredHere, true, [](TReceiveMessage* m) { as<MESSAGE_MS_NANFORRECNO>(m)->nRecno = -1; }},
    {MS_NANFORSKIP, kAnsweredHere, true, nullptr},
    {MS_NANFORGOTO64, kAnsweredHere, true, nullptr},
    {MS_NANFORRECNO64, kAnsweredHere, true, [](TReceiveMessage* m) { as<MESSAGE_MS_NANFORRECNO64>(m)->nRecno64 = -1; }},
};

}  // namespace

// ---- The table-driven base ----

TServiceHook::TServiceHook(TMessageHookWeb* parent_, const ServiceCode* codes, size_t count)
    : TMessageHookWeb(1, parent_), codes_(codes), count_(count) {}

// The first row with exactly this code wins, so a second row for the same code would never be
// reached. The pointer leads into the table itself and is valid as long as that table.
const ServiceCode* TServiceHook::find(uint16_t code) const {
  for (size_t i = 0; i < count_; ++i) {
    if (codes_[i].code == code) return &codes_[i];
  }
  return nullptr;
}

bool TServiceHook::canExec(TReceiveMessage* msg) { return find(msg->msgCode) != nullptr; }

// A code without a row gives the same 0 as a row answered here, so a caller that must tell them
// apart asks canExec first. TResourceManagerHook overrides this with its own handlers, which do
// not read the result column of its table.
int TServiceHook::exec(TReceiveMessage* msg) {
  const ServiceCode* row = find(msg->msgCode);
  if (row == nullptr) return 0;
  // Runs before the result is returned, so the caller already finds the changed fields in the
  // message.
  if (row->answer != nullptr) row->answer(msg);
  return row->result;
}

bool TServiceHook::agentExec(TReceiveMessage* msg) {
  const ServiceCode* row = find(msg->msgCode);
  return row != nullptr && row->agent;
}

int TServiceHook::respond(TReceiveMessage*) { return 1; }

// ---- The hooks ----

THotKeysHook::THotKeysHook(TMessageHookWeb* parent_) : TServiceHook(parent_, kHotKeys, std::size(kHotKeys)) {}

// The root is kept here under its own type as well, because respond needs its fontWidthCache.
TGraphicPrintHook::TGraphicPrintHook(TerminalMessageHook* root)
    : TServiceHook(root, kGraphicPrint, std::size(kGraphicPrint)), root_(root) {}

int TGraphicPrintHook::respond(TReceiveMessage* msg) {
  if (msg->msgCode != MS_FONTWIDTHSGRAPHICPRINT || root_ == nullptr) return 1;
  auto* f = as<MESSAGE_MS_FONTWIDTHSGRAPHICPRINT>(msg);
  const std::string key = fontCacheKey(f->fontName.c_str(), f->fontSize, "px", f->lBold, f->lItalic, f->lUnderline);
  auto& cache = root_->fontWidthCache;
  // The lookup comes first so that no buffer is allocated for a key already there, which emplace
  // would not replace.
  if (cache.find(key) == cache.end()) cache.emplace(key, new TBinaryBuffer(f->aSizes));
  return 1;
}

THelpDialogTextHook::THelpDialogTextHook(TMessageHookWeb* parent_)
    : TServiceHook(parent_, kHelpDialogText, std::size(kHelpDialogText)) {}

TMessageBoxHook::TMessageBoxHook(TMessageHookWeb* parent_)
    : TServiceHook(parent_, kMessageBox, std::size(kMessageBox)) {}

TLibManager::TLibManager(TMessageHookWeb* parent_) : TServiceHook(parent_, kLibManager, std::size(kLibManager)) {}

TPrinterHook::TPrinterHook(TMessageHookWeb* parent_) : TServiceHook(parent_, kPrinter, std::size(kPrinter)) {}

THsmHook::THsmHook(TMessageHookWeb* parent_) : TServiceHook(parent_, kHsm, std::size(kHsm)) {}

TNanFor::TNanFor(TMessageHookWeb* parent_) : TServiceHook(parent_, kNanFor, std::size(kNanFor)) {}

// ---- Making and deleting a terminal's set ----

void makeServiceHooks(TerminalMessageHook* root, TServiceHook* (&slots)[ServiceSlotCount]) {
  // A slot that gets no hook below must hold null, because deleteServiceHooks deletes whatever it
  // finds. Old pointers are overwritten without a delete, so the array must not own hooks when
  // passed in.
  for (TServiceHook*& s : slots) s = nullptr;
  // The order they are made in; the file manager's slot stays empty here.
  slots[ResourceManagerSlot] = new TResourceManagerHook(root);
  slots[PrinterSlot] = new TPrinterHook(root);
  slots[LibManagerSlot] = new TLibManager(root);
  slots[HotKeysSlot] = new THotKeysHook(root);
  slots[GraphicPrintSlot] = new TGraphicPrintHook(root);
  slots[HelpDialogTextSlot] = new THelpDialogTextHook(root);
  slots[MessageBoxSlot] = new TMessageBoxHook(root);
  slots[HsmSlot] = new THsmHook(root);
  slots[NanForSlot] = new TNanFor(root);
}

void deleteServiceHooks(TServiceHook* (&slots)[ServiceSlotCount]) {
  // All ten slots are listed by hand: a slot added to the enum needs an entry here, or its hook is
  // never deleted.
  static const ServiceSlot order[] = {FileManagerSlot, ResourceManagerSlot, GraphicPrintSlot, HelpDialogTextSlot,
                                      MessageBoxSlot,  PrinterSlot,         LibManagerSlot,   HotKeysSlot,
                                      HsmSlot,         NanForSlot};
  for (ServiceSlot s : order) {
    // Deleting null does nothing, so the empty file manager slot needs no test, and clearing each
    // slot makes a second call harmless.
    delete slots[s];
    slots[s] = nullptr;
  }
}

// Arial at size 12 with unit px and no styles gives "Arial,12px,false,false,false".
std::string fontCacheKey(const char* name, int32_t size, const char* unit, unsigned char bold, unsigned char italic,
                         unsigned char underline) {
  // A std::string must not be built from a null pointer, so a missing name counts as empty and the
  // key starts with a comma.
  std::string key = name != nullptr ? name : "";
  key += ',';
  key += std::to_string(size);
  key += unit;
  key += ',';
  key += utils::string::msboolean_to_string(bold);
  key += ',';
  key += utils::string::msboolean_to_string(italic);
  key += ',';
  key += utils::string::msboolean_to_string(underline);
  return key;
}
