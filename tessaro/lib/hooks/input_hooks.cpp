/*
 * Handles the messages of the input controls, from edits and lists to calendars and meters, mostly
 * through one code table per kind. A hook's exec deals first with the codes that need state or an
 * answer here and passes the others to TOwnCodesHook, which was given the kind's table. In the
 * other direction, before_send adjusts values coming from the browser, encrypting protected ones
 * and restoring line ends. The check box also keeps a measured height, fed by both its style sheet
 * and the bounds the browser reports, and lays itself out again when that height changes. The
 * calendar keeps its start and end dates here and answers them without the browser.
 */
#include "lib/hooks/input_hooks.h"

#include <cmath>
#include <string>

#include "lib/hooks/entry_values.h"
#include "lib/terminal_hook.h"
#include "remote/messages.h"
#include "utils/string.h"

namespace {

// TGetHook::exec handles several of these codes before the table is consulted, among them
// MS_GETEXITDIR and MS_SETPICTUREPRIORITY; changing their rows alone does not change what happens
// to them.
const OwnCode kGet[] = {
    {MS_SETPOS, 1},          {MS_GETINSERT, 1},           {MS_GETLCALENDARIOPCP, 1}, {MS_GETCONVKEYS, 1},
    {MS_GETSELECTALL, 1},    {MS_GETALLWAYUPDATESERVER, 1}, {MS_GETEXITDIR, 0},      {MS_SETALIGNMENT, 1},
    {MS_TGETSETCONTENTALIGN, 1}, {MS_GETNOBUTTON, 1},      {MS_SETPICTURE, 1},        {MS_SETPICTURE2, 1},
    {MS_GETHASBUTTON, 1},    {MS_HASF3, 1},               {MS_TGETSETPLACEHOLDERTEXT, 1}, {MS_SETPASSWORD, 1},
    {MS_TGETCURSORPOS, 1},   {MS_TGETSETFOCUSSEL, 1},     {MS_TGETSELECT, 1},        {MS_BVALIDRESULT, 1},
    {MS_UPDATECLIENTVALUE2, 1}, {MS_SETPICTUREPRIORITY, 1},
    // The browser answers the width of an edit, not the module.
    {MS_GETCLIENTWIDTH, 1},  {MS_UPDATECLIENTVALUE, 1},
};
// MS_GETSELSTART is answered in TMultiGetHook::exec; MS_SETUSECORRETOR has no case there and is
// simply kept from the browser by its 0.
const OwnCode kMultiGet[] = {
    {MS_SETWORDWRAP, 1}, {MS_SETALWVSCR, 1},     {MS_MEMOENABLESCROLLS, 1}, {MS_MEMOGO, 1},
    {MS_GETSELSTART, 0}, {MS_SETUSECORRETOR, 0}, {MS_MEMOAPPENDTEXT, 1},    {MS_SETNOBORDER, 1},
};
// MS_SETCOLOR also stands in kColorTriangle. Each kind has a table of its own, so a code shared by
// two kinds needs a row in both.
const OwnCode kSimpleEditor[] = {
    {MS_SE_TEXTBOLD, 1},   {MS_SE_LOAD, 1},         {MS_SE_TEXTUNDERLINE, 1},    {MS_SE_TEXTITALIC, 1},
    {MS_SE_TEXTFAMILY, 1}, {MS_SE_TEXTSIZE, 1},     {MS_SE_TEXTSTYLE, 1},        {MS_SE_TEXTALIGN, 1},
    {MS_SE_TEXTFORMAT, 1}, {MS_SE_RETTEXT, 1},      {MS_SE_TEXTSTATUS, 1},       {MS_SE_RETTEXTSELECTED, 1},
    {MS_TSIMPEDCURSORGOTO, 1}, {MS_SE_SETMAXTEXTLENGTH, 1}, {MS_SE_SETWORDWRAP, 1}, {MS_SETAUTOINDENT, 1},
    {MS_SETCOLOR, 1},
};
const OwnCode kComboBox[] = {{MS_TCOMBOBOXSETHEIGHT, 1}, {MS_SETCOMBOARRAY, 1}};
const OwnCode kListBox[] = {
    {MS_LB_SETCURSEL, 1}, {MS_LB_ADDSTRING, 1}, {MS_LB_INSSTRING, 1},
    {MS_LB_DELSTRING, 1}, {MS_LB_CHGSTRING, 1}, {MS_LB_RESETCONTENT, 1},
};
const OwnCode kRadioButton[] = {
    {MS_RADIOENABLEITEM, 1}, {MS_SETRADIOITEMS, 1}, {MS_TRADMENUSETHORIZ, 1}, {MS_TRADMENUSETAUTOHEIGHT, 1}};
const OwnCode kSpinBox[] = {{MS_SB_SETRANGE, 1}, {MS_SB_SETVALUE, 1}, {MS_SB_SETSTEP, 1}, {MS_SB_SETWRAP, 1}};
const OwnCode kSlider[] = {{MS_SL_SETVALUE, 1},    {MS_SL_SETRANGE, 1}, {MS_SL_SETMARKS, 1},
                           {MS_SL_SETINTERVAL, 1}, {MS_SL_SETSTEP, 1},  {MS_SL_SETORIENT, 1}};
const OwnCode kColorTriangle[] = {
    {MS_CT_RETCOLOR, 1}, {MS_CT_SETCOLORINI, 1}, {MS_CT_SETSIZETRIANGLE, 1}, {MS_SETCOLOR, 1}};
// The four rows with 0 are the start and end dates, which TMSCalendarHook::exec stores and answers
// itself.
const OwnCode kCalendar[] = {
    {MS_HASCHANGEMES, 1},  {MS_SETDATACALENDINI, 0}, {MS_SETDATACALENDFIM, 0}, {MS_ADDRESTRI, 1},
    {MS_ADDR_PREV, 1},     {MS_ADDR_NEXT, 1},        {MS_DELRESTRI, 1},        {MS_DELR_PREV, 1},
    {MS_DELR_NEXT, 1},     {MS_DELALLRESTRI, 1},     {MS_COLORDAY, 1},         {MS_GETDATAINI, 0},
    {MS_GETDATAFIM, 0},    {MS_HASSRVCHANGE, 1},     {MS_SETCALMULTSEL, 1},    {MS_SETDATACALEND, 1},
    {MS_GETDATAATU, 1},
};
const OwnCode kCalendGrid[] = {
    // Answered at once; lok stays false.
    {MS_CALENDFILLALL, 0},      {MS_CALENDGOTOINTER, 0},   {MS_CALENDCHGPOS, 0},
    {MS_CALENDGETLINE, 1},      {MS_CALENDGETINIT, 1},     {MS_SETCALENDRESOL, 1},  {MS_SETCALENDDATEINI, 1},
    {MS_CALENDSETARRAY, 1},     {MS_CALENDCHGCOLOR, 1},    {MS_SETCALENDDEFCOLOR, 1}, {MS_CALENDDELETE, 1},
    {MS_CALENDGETTIME, 1},      {MS_CALENDGONEXT, 1},      {MS_CALENDGOPREV, 1},    {MS_CALENDGETESC, 1},
    {MS_CALENDCHZOOM, 1},       {MS_CALENDGETFIM, 1},      {MS_CALENDRESET, 1},     {MS_CALENDCHTOPMSG, 1},
    {MS_CALENDSETTIMEUNIT, 1},
};
const OwnCode kWorktime[] = {{MS_SETWORKTRESOL, 1},
                             {MS_SETWORKTVALUE, 1},
                             {MS_GETWORKTBLOCKS, 1},
                             {MS_GETWORKTINTERTIME, 1},
                             {MS_GETWORKTVALUE, 1}};
const OwnCode kSay[] = {{MS_SETWORDWRAP, 1}, {MS_SETALIGNMENT, 1}, {MS_SETTRANSPARENT, 1}};
const OwnCode kMeter[] = {{MS_SETMETERPOSITION, 1}, {MS_SETMETERTOTAL, 1}, {MS_TMETERFASTMODE, 1}};

using hookgeom::Coordinate;

}  // namespace

// Codes receives the array itself and no row count, so adding a row above needs no change here.
const OwnCodes kGetCodes = Codes(kGet);
const OwnCodes kMultiGetCodes = Codes(kMultiGet);
// No codes of its own: the null table has a count of 0, which has to stay 0 as long as there are
// no rows.
const OwnCodes kCheckBoxCodes = OwnCodes{nullptr, 0};
const OwnCodes kSimpleEditorCodes = Codes(kSimpleEditor);
const OwnCodes kComboBoxCodes = Codes(kComboBox);
const OwnCodes kListBoxCodes = Codes(kListBox);
const OwnCodes kListBoxExCodes = OwnCodes{nullptr, 0};
const OwnCodes kRadioButtonCodes = Codes(kRadioButton);
const OwnCodes kSpinBoxCodes = Codes(kSpinBox);
const OwnCodes kSliderCodes = Codes(kSlider);
const OwnCodes kColorTriangleCodes = Codes(kColorTriangle);
const OwnCodes kCalendarCodes = Codes(kCalendar);
const OwnCodes kCalendGridCodes = Codes(kCalendGrid);
const OwnCodes kWorktimeCodes = Codes(kWorktime);
const OwnCodes kSayCodes = Codes(kSay);
const OwnCodes kMeterCodes = Codes(kMeter);

// ---- Single-line edit ----

TGetHook::TGetHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kGetCodes) {}

int TGetHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_UPDATECLIENTVALUE:
      // Only the size is remembered, not the value; MS_SETPASSWORD needs it later to build a mask
      // of matching length.
      valueLength = static_cast<MESSAGE_MS_UPDATECLIENTVALUE*>(msg)->value.getSize();
      return 1;
    case MS_SETPASSWORD:
      // Switching password entry on hides the value the browser shows behind
      // as many asterisks; switching it off leaves the value alone, so that
      // the browser never shows (or sends back) asterisks as the value.
      if (static_cast<MESSAGE_MS_SETPASSWORD*>(msg)->lpassword != 0 && terminal != nullptr) {
        // The mask travels as an ordinary value update addressed to this component. valueLength is
        // left as it is, so switching password entry on a second time masks the same length again.
        ORH_MESSAGE_MS_UPDATECLIENTVALUE masked(componentHandle);
        masked.value.setString(PasswordMask(valueLength).c_str());
        terminal->appendToBrowser(&masked, true);
      }
      return 1;
    case MS_UPDATECLIENTVALUE2:
      // The value is changed inside the message before the 1 lets it go on to the browser.
      // before_send does the reverse for the value coming back, so the two have to stay a pair.
      if (terminal != nullptr) terminal->decryptProtectedValue(static_cast<MESSAGE_MS_UPDATECLIENTVALUE2*>(msg)->value);
      return 1;
    case MS_SETPICTUREPRIORITY:
      // The result depends on the content here: a priority of 0 stays in the module, any other
      // goes to the browser, whatever the table row says.
      return static_cast<MESSAGE_MS_SETPICTUREPRIORITY*>(msg)->lPicturePriority != 0 ? 1 : 0;
    case MS_GETEXITDIR:
      // The reply is fixed at 0 and the browser is not asked.
      static_cast<MESSAGE_MS_GETEXITDIR*>(msg)->nRet = 0;
      return 0;
    default:
      return TOwnCodesHook::exec(msg);
  }
}

// Encrypts a protected value on its way to the server, in place. Other messages, and all messages
// when there is no terminal, pass unchanged.
int TGetHook::before_send(TSendMessage* msg) {
  if (msg->msgCode == MS_UPDATESERVERVALUE2 && terminal != nullptr)
    terminal->encryptProtectedValue(static_cast<MESSAGE_MS_UPDATESERVERVALUE2*>(msg)->value);
  return 1;
}

// ---- Multi-line edit ----

TMultiGetHook::TMultiGetHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kMultiGetCodes) {}

int TMultiGetHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode == MS_GETSELSTART) {
    // The selection start is reported as 0 whatever the browser's caret position is.
    static_cast<MESSAGE_MS_GETSELSTART*>(msg)->nposition = 0;
    return 0;
  }
  return TOwnCodesHook::exec(msg);
}

// Converts the line ends of a text before the server gets it. The work is done on a separate
// string and then set back, and every path returns 1, so a value that cannot be converted is still
// sent.
int TMultiGetHook::before_send(TSendMessage* msg) {
  if (msg->msgCode != MS_UPDATESERVERVALUE) return 1;
  TValue& v = static_cast<MESSAGE_MS_UPDATESERVERVALUE*>(msg)->value;
  // Only a text has line ends; a value of another kind goes as it came
  // rather than failing the browser's whole message.
  if (v.type() != 'C') return 1;
  const char* text = v.asString();
  if (text == nullptr) return 1;
  std::string t = text;
  ServerLineEnds(t);
  v.setString(t.c_str());
  return 1;
}

// ---- Check box ----

TCheckBoxHook::TCheckBoxHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kCheckBoxCodes) {}

int TCheckBoxHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode == MS_SETCSS) return exec(static_cast<MESSAGE_MS_SETCSS*>(msg));
  return TOwnCodesHook::exec(msg);
}

// Corrects the style sheet for the browser and takes from it the height the check box needs with
// its vertical margins.
int TCheckBoxHook::exec(MESSAGE_MS_SETCSS* msg) {
  if (msg->cCSS.Length() == 0) return 1;
  std::string css = msg->cCSS.c_str();
  utils::string::css::fix(&css);
  // The corrected text is stored before lower-casing, so the browser gets it with its case intact;
  // the lower-cased copy serves only the margin search below.
  msg->cCSS = css.c_str();
  utils::string::to_lower(css);
  if (!NamesVerticalMargin(css)) return 1;
  const CheckBoxMargins m = ReadCheckBoxMargins(css);
  // Margins of 0 leave the height alone. With a top of 4 and a bottom of 0 the test passes, and
  // the layout is redone only if TakeMeasuredHeight accepts the new height.
  if (m.top > 0 || m.bottom > 0) {
    if (TakeMeasuredHeight(&measuredHeight, minimumHeight, HeightWithMargins(height, m))) layOutAgain();
  }
  return 1;
}

// Called once TakeMeasuredHeight has reported a change, from the style sheet as well as from the
// browser's bounds.
void TCheckBoxHook::layOutAgain() {
  // The height counts where the check box is laid out: in its container
  // when it is aligned there (a splitter lays out no panes again).
  if (container != nullptr && alignment != kAlignNone && !container->isSplitter()) {
    container->calc_align();
  } else {
    calc_align();
  }
}

// Takes the bounds the browser reports: left, top, width and height, with an optional fifth
// parameter carrying the measured height.
int TCheckBoxHook::before_send_srvmethodcall_setbounds(tVariantList* params) {
  const int16_t l = Coordinate(params, 0);
  const int16_t t = Coordinate(params, 1);
  const int16_t w = Coordinate(params, 2);
  const int16_t h = Coordinate(params, 3);
  // Evaluated before the bounds are applied and kept in a variable, so the height is taken in even
  // where setGeometry alone would already trigger the layout. With four parameters measured is
  // false.
  const bool measured =
      params->Count() == 5 && TakeMeasuredHeight(&measuredHeight, minimumHeight, Coordinate(params, 4));
  // Inside a splitter the bounds are only recorded and this control's own content aligned, because
  // a splitter does not lay out its panes again.
  if (container != nullptr && container->isSplitter()) {
    if (setGeometry(l, t, w, h) || measured) calc_align();
  } else {
    setBounds(l, t, w, h);
    if (measured) layOutAgain();
  }
  // Comes last so that it follows the layout work of either branch.
  if (terminal != nullptr) terminal->flush(true);
  return 0;
}

// ---- Calendar ----

TMSCalendarHook::TMSCalendarHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
    : TOwnCodesHook(handle, parent, terminal, kCalendarCodes) {}

// Stores and returns the two limits of the date range without involving the browser. The four
// codes return 0; the others, MS_SETDATACALEND among them, follow the table.
int TMSCalendarHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_SETDATACALENDINI:
      startDate = static_cast<MESSAGE_MS_SETDATACALENDINI*>(msg)->dDataIni;
      return 0;
    case MS_SETDATACALENDFIM:
      endDate = static_cast<MESSAGE_MS_SETDATACALENDFIM*>(msg)->dDataFim;
      return 0;
    case MS_GETDATAINI:
      // A start date that was never set is answered as 0, and the end date below works the same
      // way.
      static_cast<MESSAGE_MS_GETDATAINI*>(msg)->dDia = startDate.value_or(0);
      return 0;
    case MS_GETDATAFIM:
      static_cast<MESSAGE_MS_GETDATAFIM*>(msg)->dDia = endDate.value_or(0);
      return 0;
    default:
      return TOwnCodesHook::exec(msg);
  }
}
