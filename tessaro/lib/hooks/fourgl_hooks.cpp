/*
 * Routes the messages of each 4GL component kind by looking up their codes in per-kind tables. A
 * message enters a hook's exec, which first picks out the few codes needing work here, such as an
 * image to cache or a request to answer, and leaves the rest to the base class with the kind's
 * table. The main window instead looks its table up itself and forwards whatever the table does
 * not name. The result decides the route: 1 sends the message on to the browser, 0 ends it here,
 * so an answer has to be written into the message before 0 is returned.
 */
#include "lib/hooks/fourgl_hooks.h"

#include <string>

#include "lib/hooks/resource_manager.h"
#include "lib/terminal_hook.h"
#include "remote/messages.h"
#include "utils/string.h"

namespace {

// Rows: the codes each kind knows. A 1 forwards, a 0 keeps the message here.
const OwnCode kMainWindow[] = {
    {MS_4GLCLOSEWINDOW, 1},     {MS_4GLSETWINERROR, 1},    {MS_4GLCREATEMENU, 1},      {MS_4GLMENUCOMMAND, 1},
    {MS_4GLNEXTMENU, 1},        {MS_4GLHIDEALLMENU, 1},    {MS_4GLSHOWALLMENU, 1},     {MS_4GLSHOWMENU, 1},
    {MS_4GLHIDEMENU, 1},        {MS_4GLATRIBUTE, 1},       {MS_4GLREGISTERKEY, 1},     {MS_4GLUNREGISTERKEY, 1},
    {MS_4GLSHOWHELP, 1},        {MS_4GLWINBUTTON, 1},      {MS_4GLWINMESSAGE, 1},      {MS_4GLSETKEYLABEL, 1},
    {MS_4GLSETWINTITLE, 1},     {MS_4GLENTERMENU, 1},      {MS_4GLKEYSTACKPUSH, 1},    {MS_4GLKEYSTACKPOP, 1},
    {MS_4GLSETCURRENTWINDOW, 1}, {MS_4GLEXITDISPLAY, 1},   {MS_4GLWAITSUBMIT, 1},
    // Dropped; the two that await a reply go back at once, bRet false.
    {MS_4GLCLEARSCREEN, 0},     {MS_4GLENDMENU, 0},        {MS_4GLDISPLAYFORMLINE, 0}, {MS_4GLWINPROMPT, 0},
    {MS_4GLDEFINEWINMESSAGE, 0}, {MS_4GLDEFINEWINPROMPT, 0},
};
// Form lines, message and prompt definitions are forwarded for a window, while the main window's
// table drops the same three codes.
const OwnCode kWindow[] = {
    {MS_4GLCLEARWINDOW, 1},       {MS_4GLSETWINMESSAGE, 1},  {MS_4GLSETWINERROR, 1},      {MS_4GLDISPLAYFORMLINE, 1},
    {MS_4GLINITFORM, 1},          {MS_4GLENDDISPLAYFORMLINE, 1}, {MS_4GLDISPLAYFORM, 1},  {MS_4GLDRAWBOX, 1},
    {MS_4GLLASTKEY, 1},           {MS_4GLINPUTORDER, 1},     {MS_4GLCLEARINPUTORDER, 1},  {MS_4GLDEFINEWINMESSAGE, 1},
    {MS_4GLDEFINEWINCOMMENT, 1},  {MS_4GLDEFINEWINPROMPT, 1}, {MS_4GLENDDISPLAYTO, 1},    {MS_4GLDRAWLINE, 1},
    {MS_4GLSTARTWINDOWTAB, 1},    {MS_4GLSETWINBUF, 1},      {MS_4GLSAVETAB, 1},          {MS_4GLRESTORETAB, 1},
};
const OwnCode kInput[] = {
    {MS_4GLINPUT, 1},      {MS_4GLDISPLAYTO, 1},      {MS_4GLATRIBUTE, 1},  {MS_4GLFORMPERATTR, 1},
    {MS_4GLWAITSUBMIT, 1}, {MS_4GLGETCURSORPOS, 1},   {MS_SETTABFOCUS, 1},
};
const OwnCode kPrompt[] = {{MS_4GLATRIBUTE, 1}, {MS_4GLENDPROMPT, 1}, {MS_4GLWAITSUBMIT, 1}};
// These rows are repeated in kInputArray, which replaces this table rather than adding to it, so a
// row added here has to be added there too.
const OwnCode kDisplayArray[] = {
    {MS_4GLINPUT, 1},           {MS_4GLSETARRAYROW, 1}, {MS_4GLARRAYIDSINPUTS, 1}, {MS_4GLENDARRAYIDSINPUTS, 1},
    {MS_4GLENDARRAYS, 1},       {MS_4GLARRAYSCROLL, 1}, {MS_4GLWAITSUBMIT, 1},
};
// The input array's own codes, then the display array's.
const OwnCode kInputArray[] = {
    {MS_4GLINPUT, 1},           {MS_4GLFORMPERATTR, 1}, {MS_4GLWAITSUBMIT, 1},      {MS_4GLGETCURSORPOS, 1},
    {MS_4GLSETARRAYROW, 1},     {MS_4GLARRAYIDSINPUTS, 1}, {MS_4GLENDARRAYIDSINPUTS, 1}, {MS_4GLENDARRAYS, 1},
    {MS_4GLARRAYSCROLL, 1},
};

}  // namespace

// The extern declarations in the header give these const objects external linkage; without them
// they would be private to this source, and T4JSPromptHook could not name its table as a template
// argument.
const OwnCodes k4glMainWindowCodes = Codes(kMainWindow);
const OwnCodes k4glWindowCodes = Codes(kWindow);
const OwnCodes k4glInputCodes = Codes(kInput);
const OwnCodes k4glPromptCodes = Codes(kPrompt);
const OwnCodes k4glDisplayArrayCodes = Codes(kDisplayArray);
const OwnCodes k4glInputArrayCodes = Codes(kInputArray);

// ---- Main window ----

T4JSMainWindowHook::T4JSMainWindowHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TControlHook(handle, parent, terminal) {}

// Does not fall back on TControlHook for unknown codes, so the common control handling runs for
// image buffers alone.
int T4JSMainWindowHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode == MS_SENDBMPBUFFER) return TControlHook::exec(msg);
  // Only the 0 rows change the outcome, since a code that is not found gives 1 as well.
  // MS_4GLENDMENU, for example, returns 0 here.
  if (const OwnCode* c = k4glMainWindowCodes.find(msg->msgCode)) return c->result;
  return 1;
}

// ---- Window ----

T4JSWindowHook::T4JSWindowHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, k4glWindowCodes) {}

// MS_FREE is taken out before the table handling so that this class's own release runs.
int T4JSWindowHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode == MS_FREE) return exec(static_cast<MESSAGE_MS_FREE*>(msg));
  return TOwnCodesHook::exec(msg);
}

// Does nothing but return 1, so the browser is told of the release too.
int T4JSWindowHook::exec(MESSAGE_MS_FREE*) { return 1; }

// ---- Input field ----

T4JSInputHook::T4JSInputHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, k4glInputCodes) {}

int T4JSInputHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode == MS_SENDBMPBUFFER) return exec(static_cast<MESSAGE_MS_SENDBMPBUFFER*>(msg));
  return TOwnCodesHook::exec(msg);
}

int T4JSInputHook::exec(MESSAGE_MS_SENDBMPBUFFER* msg) {
  // An image without a name is not cached, yet its bytes are still cleared below and the message
  // goes on.
  if (msg->cBmpName.Length() > 0) {
    std::string name = msg->cBmpName.c_str();
    utils::string::to_lower(name);
    std::string url;
    // Without a terminal or its resources url stays empty, and the message then leaves with an
    // empty name. The cache has to be written before the buffer is cleared, as it reads the bytes
    // from there.
    if (terminal != nullptr && terminal->resources != nullptr)
      url = terminal->resources->write_cache(msg->buffer.data, msg->buffer.length, name);
    msg->cBmpName = url.c_str();
  }
  // Only the name travels to the browser.
  msg->buffer.Clear();
  return 1;
}

// ---- Display and input arrays ----

T4JSDisplayArrayHook::T4JSDisplayArrayHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal,
                                           const OwnCodes& own)
    : TOwnCodesHook(handle, parent, terminal, own) {}

// Hands over its own table in place of the display array's default one.
T4JSInputArrayHook::T4JSInputArrayHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : T4JSDisplayArrayHook(handle, parent, terminal, k4glInputArrayCodes) {}

// Both answers set bRet before returning 0, because the message goes no further than this hook.
int T4JSInputArrayHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_4GLINPUTARRAYINSERT:
      static_cast<MESSAGE_MS_4GLINPUTARRAYINSERT*>(msg)->bRet = 1;
      return 0;
    case MS_4GLINPUTARRAYDELETE:
      static_cast<MESSAGE_MS_4GLINPUTARRAYDELETE*>(msg)->bRet = 1;
      return 0;
    default:
      return T4JSDisplayArrayHook::exec(msg);
  }
}
