#include "lib/hooks/paint_hooks.h"

#include <string>

#include "lib/hooks/resource_manager.h"
#include "lib/hooks/shape_texts.h"
#include "lib/terminal_hook.h"
#include "remote/messages.h"

namespace {

// Rows: the codes each kind knows. A 1 forwards, a 0 keeps the message here.
const OwnCode kPaintPanel[] = {
    // The browser lays the panel out and smooths its shapes itself.
    {MS_SETALIGNMENT, 0},          {MS_PPCOMMANTIALIAS, 0},
    {MS_PPSAVETOPNG, 1},           {MS_PPSETPOSITION, 1},          {MS_PPSETVISIBLE, 1},
    {MS_PPADDCOMMAND, 1},          {MS_TPPCLEARALL, 1},            {MS_TPPDEFINESCALE, 1},
    {MS_TPPDEFINERELEASEBUTTON, 1}, {MS_TPPSETIMAGESIZE, 1},       {MS_TPPDEFTRANSPBACK, 1},
    {MS_TPPBLINKER, 1},            {MS_TPPINSERTBLINKER, 1},       {MS_TPPDELETEBLINKER, 1},
    {MS_TPPSETTOOLTIP, 1},         {MS_TPPDEFINEGRADIENT, 1},      {MS_TPPDEFGRADHOV, 1},
    {MS_TPPSETCANMOVE, 1},         {MS_TPPSETCANDEFORM, 1},        {MS_TPPDELETEITEM, 1},
    {MS_PPCOMMCCOLOR, 1},          {MS_PPCOMMCPOS, 1},
};
const OwnCode kBitmap[] = {
    {MS_SETBMPSTRETCH, 1}, {MS_SETBMPNOBORDER, 1}, {MS_SETBMPEMPTY, 1}, {MS_BMPTRANSPARENT, 1},
    {MS_DOCKONBMP, 1},
    // The browser styles the image itself.
    {MS_SETSTYLE, 0},
};
const OwnCode kSVG[] = {{MS_SETSVGTEXT, 1}, {MS_SETSVGTEXT2, 1}};
// The drawing pad lives in the module alone: the browser never sees it.
const OwnCode kDrawer[] = {
    {MS_DROPENIMAGE, 0},   {MS_DRSAVEIMAGE, 0},  {MS_DRRESIZEIMAGE, 0},  {MS_DRCLEARIMAGE, 0},
    {MS_DRSETFONTTEXT, 0}, {MS_DRSETCOLORS, 0},  {MS_DRSETPENWIDTH, 0},  {MS_DRSETTYPE, 0},
    {MS_DRADDTEXT, 0},     {MS_DRUNDO, 0},       {MS_DRCROP, 0},         {MS_DRPASTE, 0},
};
const OwnCode kChartWin[] = {
    {MS_GRPADD, 1},          {MS_GRPANIMATE, 1},       {MS_GRPAXISVISIBLE, 1}, {MS_GRPCHANGEROTATION, 1},
    {MS_GRPCHGPAGE, 1},      {MS_GRPCREATESERIE, 1},   {MS_GRPDELSERIE, 1},    {MS_GRPGANTTCONN, 1},
    {MS_GRPL3D, 1},          {MS_GRPPAGEPOINTS, 1},    {MS_GRPSAVETOIMAGE, 1}, {MS_GRPSCROLL, 1},
    {MS_GRPSETAXISPROP, 1},  {MS_GRPSETGRADIENT, 1},   {MS_GRPSETLEGENPROP, 1}, {MS_GRPSETMARGIN, 1},
    {MS_GRPSETRANGEY, 1},    {MS_GRPSETTITLE, 1},      {MS_GRPZOOM, 1},
};

}  // namespace

const OwnCodes kPaintPanelCodes = Codes(kPaintPanel);
const OwnCodes kBitmapCodes = Codes(kBitmap);
const OwnCodes kSVGCodes = Codes(kSVG);
const OwnCodes kDrawerCodes = Codes(kDrawer);
const OwnCodes kChartWinCodes = Codes(kChartWin);

// ---- Paint panel ----

TPaintPanelHook::TPaintPanelHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kPaintPanelCodes) {}

int TPaintPanelHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode != MS_PPADDSHAPE) return TOwnCodesHook::exec(msg);
  auto* m = static_cast<MESSAGE_MS_PPADDSHAPE*>(msg);
  ResourceManager* store = terminal != nullptr ? terminal->resources.get() : nullptr;
  const std::string text(m->textParser.c_str(), static_cast<size_t>(m->textParser.Length()));
  const std::string shape = RewriteShapeText(text, [store](const std::string& name) {
    return store != nullptr ? store->findResourceName(name) : std::string();
  });
  if (shape != text) m->textParser = tString(shape.c_str(), shape.size());
  return 1;
}

// ---- Bitmap ----

TBitmapHook::TBitmapHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kBitmapCodes) {}

int TBitmapHook::exec(TReceiveMessage* msg) {
  // The size questions reach their handlers below through the base.
  if (msg->msgCode != MS_SETBMPAUTOSIZE) return TOwnCodesHook::exec(msg);
  autoSize = static_cast<MESSAGE_MS_SETBMPAUTOSIZE*>(msg)->lAutoSize != 0;
  return 1;
}

// Not sized to its image, the bitmap has the size the module gave it: the
// server is answered with that, as for any control.
int TBitmapHook::exec(MESSAGE_MS_GETCLIENTHEIGHT* msg) { return autoSize ? 1 : TObjectHook::exec(msg); }

int TBitmapHook::exec(MESSAGE_MS_GETCLIENTWIDTH* msg) { return autoSize ? 1 : TObjectHook::exec(msg); }
