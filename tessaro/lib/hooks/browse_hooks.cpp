/*
 * Works on the messages of browse and grid components in both directions: exec takes those from
 * the server, before_send those from the browser. Each exec handles a few codes itself, by
 * recording columns or by changing fields inside the message, and leaves the others to
 * TOwnCodesHook. What is recorded steers later messages: a browse line is rewritten by the flags
 * of the column messages before it, and the grid answers its column query from the server's moves
 * and the browser's reports. A refused column number is logged and changes no record.
 */
#include "lib/hooks/browse_hooks.h"

#include <string>

#include "lib/hooks/resource_manager.h"
#include "lib/terminal_hook.h"
#include "lib_base/services.h"
#include "remote/messages.h"

namespace {

// The browser's report of the grid's current column.
constexpr int32_t kGridCurrentColumn = 33992;

// For the codes that exec handles itself, the number beside the code equals what exec returns;
// keep the two in step when changing either.
const OwnCode kBrowse[] = {
    {MS_TCBROWSESETCOLUMN, 1},     {MS_TCBROWSECLEARDATA, 1},        {MS_TCBROWSEENDTEXT, 1},
    {MS_TCBROWSESETVSCROLL, 1},    {MS_TCBROWSELINETEXT, 1},         {MS_TCBROWSESETLINECOLOR, 1},
    {MS_TCBROWSEDOSCROLL, 1},      {MS_TCBROWSEGETROWCOUNT, 1},      {MS_TCBROWSESELECTCOL, 1},
    {MS_TCBROWSEGETCOLPOS, 1},     {MS_TCBROWSEGETCELRECT, 1},       {MS_TCBROWSEGETCAPTIONS, 1},
    {MS_TCBROWSESCROLLKIND, 1},    {MS_TCBROWSESETFREEZE, 1},        {MS_TCBROWSECOLDRAG, 1},
    {MS_TCBROWSELINDRAG, 1},       {MS_TCBROWSEHSCROLL, 1},          {MS_TCBROWSEVSCROLL, 1},
    {MS_TCBROWSESETLINHAS, 1},     {MS_SETAUTOEDIT, 1},              {MS_TCBROWSESETADJUSTCOLSIZE, 1},
    {MS_TCBROWSEHASHEADERCLICK, 1}, {MS_TCBROWSEHASHEADERIMAGE, 1},  {MS_TCBROWSEENDPAINT, 1},
    {MS_TCBROWSEGOLEFT, 1},        {MS_TCBROWSEGORIGHT, 1},          {MS_TCBROWSERESCOLCOUNT, 1},
    {MS_TCBROWSECLRALTERROW, 1},   {MS_SETALIGNMENT, 0},
};
const OwnCode kGrid[] = {
    {MS_TGRID_COLPOS, 0},         {MS_TGRID_COLORDER, 1},      {MS_TGRID_CELLRECT, 1},        {MS_TGRIDHEADERCLICK, 1},
    {MS_SETKEYVALUE, 1},          {MS_TCBROWSEHASHEADERIMAGE, 1}, {MS_TGRIDSETFREEZE, 1},     {MS_GRIDALTINTERV, 1},
    {MS_TGRIDGOCOLUMN, 1},        {MS_TGRIDSELECTIONMODE, 1},  {MS_TGRIDSELECTROW, 1},        {MS_TGRIDROWHEIGHT, 1},
    {MS_TGRIDSHOWGRID, 1},        {MS_TGRIDADDCOLUMN, 1},      {MS_TGRIDREMOVECOLUMN, 1},     {MS_TGRIDSETROWDATA, 1},
    {MS_TGRIDCLEARROWS, 1},       {MS_TGRIDSCROLLINES, 1},     {MS_TGRIDROWCOLOR, 1},         {MS_TGRIDCOLUMNCOLOR, 1},
    {MS_TGRIDSETCELLWIDGET, 1},   {MS_TGRIDGETCOLSSIZE, 1},    {MS_TGRIDSETCOLSIZE, 1},       {MS_TGRIDHSCROLL, 1},
    {MS_SETHEADERCAPTION, 1},     {MS_TGRIDCURSORPOS, 1},      {MS_TGRIDCOLUMNFONT, 1},       {MS_TGRIDCOLRESIZABLE, 1},
    {MS_TGRIDCOLMOVABLE, 1},      {MS_TGRIDSETVISIBLEROWS, 1}, {MS_TGRIDHIDEHEADER, 1},
};
const OwnCode kGridContainer[] = {{MS_TGRIDCONTAINERGETPOS, 1}};

// The lambda holds the terminal's pointer and looks for the store at each call, so a store set
// after the lookup was made is still used. It must not be called once the terminal is gone.
ImageLookup StoreLookup(TerminalMessageHook* terminal) {
  return [terminal](const std::string& name) {
    return terminal != nullptr && terminal->resources != nullptr ? terminal->resources->findResourceName(name)
                                                                  : std::string();
  };
}

}  // namespace

// These stand outside the unnamed namespace because the header declares them extern and names
// kGridContainerCodes as a template argument.
const OwnCodes kBrowseCodes = Codes(kBrowse);
const OwnCodes kGridCodes = Codes(kGrid);
const OwnCodes kGridContainerCodes = Codes(kGridContainer);

// ---- Browse ----

TCBrowseHook::TCBrowseHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kBrowseCodes) {}

ImageLookup TCBrowseHook::images() { return StoreLookup(terminal); }

int TCBrowseHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_TCBROWSESETCOLUMN: {
      auto* m = static_cast<MESSAGE_MS_TCBROWSESETCOLUMN*>(msg);
      // Just the value 1 marks an image column. The flag must be recorded before the column's
      // lines arrive, as a line is rewritten by the flags known at that moment.
      if (columns.set(m->nOrder, m->lBitmap == 1) == BrowseColumns::Set::Refused) {
        // The browser keeps its own columns; the hook only records none
        // for a number it did not make.
        msprintf("[WARN] Browse %u: column %d is not one of its %zu columns or the next; its kind is not kept.\n",
                 unsigned(componentHandle), m->nOrder, columns.size());
      }
      return 1;
    }
    case MS_TCBROWSELINETEXT:
      // The cells change inside the message, so returning 1 sends the URLs on in place of the
      // names.
      RewriteBrowseLine(static_cast<MESSAGE_MS_TCBROWSELINETEXT*>(msg)->cText, columns, images());
      return 1;
    case MS_TCBROWSEHASHEADERIMAGE: {
      auto* m = static_cast<MESSAGE_MS_TCBROWSEHASHEADERIMAGE*>(msg);
      // The text HeaderImage returns lives until the end of this statement, so its c_str() may not
      // be kept for later use.
      m->cImage = HeaderImage(m->cImage.c_str(), images()).c_str();
      return 1;
    }
    default:
      return TOwnCodesHook::exec(msg);
  }
}

// ---- Grid ----

TGridHook::TGridHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kGridCodes) {}

int TGridHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_TGRIDADDCOLUMN:
      // The count must follow each column the server makes, as remove, go and report check their
      // numbers against it.
      columns.add();
      return 1;
    case MS_TGRIDREMOVECOLUMN: {
      const int32_t c = static_cast<MESSAGE_MS_TGRIDREMOVECOLUMN*>(msg)->column;
      if (!columns.remove(c))
        msprintf("[WARN] Grid %u: column %d to remove is not one of its %d columns.\n", unsigned(componentHandle), c,
                 columns.count());
      // The message goes on even when the number was refused; the refusal concerns the hook's own
      // count alone.
      return 1;
    }
    case MS_TGRIDGOCOLUMN: {
      const int32_t c = static_cast<MESSAGE_MS_TGRIDGOCOLUMN*>(msg)->column;
      if (!columns.go(c))
        msprintf("[WARN] Grid %u: column %d is not one of its %d columns; the current column stays.\n",
                 unsigned(componentHandle), c, columns.count());
      return 1;
    }
    case MS_TGRID_COLPOS:
      // Answered without asking the browser: the position is what the last accepted move, report
      // or removal left.
      static_cast<MESSAGE_MS_TGRID_COLPOS*>(msg)->colpos = columns.position();
      return 0;
    case MS_TGRIDSETROWDATA:
      RewriteGridRow(static_cast<MESSAGE_MS_TGRIDSETROWDATA*>(msg)->data, StoreLookup(terminal));
      return 1;
    case MS_TCBROWSEHASHEADERIMAGE: {
      auto* m = static_cast<MESSAGE_MS_TCBROWSEHASHEADERIMAGE*>(msg);
      m->cImage = HeaderImage(m->cImage.c_str(), StoreLookup(terminal)).c_str();
      return 1;
    }
    default:
      return TOwnCodesHook::exec(msg);
  }
}

int TGridHook::before_send(TSendMessage* msg) {
  // The code tells the message's class, so this test has to come before the cast.
  if (msg->msgCode != MS_SRVMETHODCALL) return 1;
  return before_send(static_cast<MESSAGE_MS_SRVMETHODCALL*>(msg));
}

int TGridHook::before_send(MESSAGE_MS_SRVMETHODCALL* msg) {
  if (msg->methodID != kGridCurrentColumn) return 1;
  // The report is the browser's answer to the module, never the server's.
  const bool given = msg->params.Count() > 0 && msg->params.Get(0) != nullptr;
  // The order of the tests matters: Get(0) is read for its number only after given has shown that
  // it is there. The browser counts from 0, so with four columns 3 is accepted and 4 is logged,
  // while go() takes 4 as the last column.
  if (!given || !columns.report(msg->params.Get(0)->Numeric()))
    msprintf("[WARN] Grid %u: the browser's current column is not one of its %d columns; the current column stays.\n",
             unsigned(componentHandle), columns.count());
  // A refused report stays here as well; the server does not get it.
  return 0;
}
