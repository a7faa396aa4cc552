// The components through which a user reads and enters values. Most only
// know their own codes and pass them on; the single-line edit masks a
// password and carries protected values through the terminal's payload
// crypto, the multi-line edit gives the server its line ends, the check box
// keeps the height it takes in its container, and the calendars answer a few
// questions themselves.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/hooks/own_codes.h"
#include "lib_base/datetime.h"

class MESSAGE_MS_GETCLIENTWIDTH;
class MESSAGE_MS_SETCSS;
class tVariantList;

extern const OwnCodes kGetCodes;
extern const OwnCodes kMultiGetCodes;
extern const OwnCodes kCheckBoxCodes;
extern const OwnCodes kSimpleEditorCodes;
extern const OwnCodes kComboBoxCodes;
extern const OwnCodes kListBoxCodes;
extern const OwnCodes kListBoxExCodes;
extern const OwnCodes kRadioButtonCodes;
extern const OwnCodes kSpinBoxCodes;
extern const OwnCodes kSliderCodes;
extern const OwnCodes kColorTriangleCodes;
extern const OwnCodes kCalendarCodes;
extern const OwnCodes kCalendGridCodes;
extern const OwnCodes kWorktimeCodes;
extern const OwnCodes kSayCodes;
extern const OwnCodes kMeterCodes;

class TGetHook : public TOwnCodesHook {
 public:
  TGetHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;
  int loadImage() override { return 1; }
  // A protected value goes to the server encrypted; every other message as
  // it came (method calls included: none is served here).
  int before_send(TSendMessage* msg) override;

  // The size of the last value the server set: the number of asterisks
  // shown when password entry is switched on.
  int32_t valueLength = 1;
};

class TMultiGetHook : public TOwnCodesHook {
 public:
  TMultiGetHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;
  // The text value goes to the server with its line ends; every other
  // message as it came.
  int before_send(TSendMessage* msg) override;
};

class TCheckBoxHook : public TOwnCodesHook {
 public:
  TCheckBoxHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;
  int exec(MESSAGE_MS_SETCSS* msg) override;
  // Bounds from the browser, with the height it measured as a fifth number.
  int before_send_srvmethodcall_setbounds(tVariantList* params) override;
  // The height the check box takes in its container's layout.
  int16_t getHeight() override { return measuredHeight; }

  int16_t measuredHeight = 21;
  int16_t minimumHeight = 21;

 private:
  // A new measured height lays out what it takes part in.
  void layOutAgain();
};

class TMSCalendarHook : public TOwnCodesHook {
 public:
  TMSCalendarHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;

  // The range as the server last set it; unset until then (a question before
  // that is answered with a zero date).
  std::optional<msdatetime> startDate;
  std::optional<msdatetime> endDate;
};

using TMSCalendGridHook = TRowHook<kCalendGridCodes>;
using TSimpleEditorHook = TRowHook<kSimpleEditorCodes>;
using TComboBoxHook = TRowHook<kComboBoxCodes>;
using TListBoxHook = TRowHook<kListBoxCodes>;
using TListBoxExHook = TRowHook<kListBoxExCodes>;
using TRadioButtonHook = TRowHook<kRadioButtonCodes>;
using TSpinBoxHook = TRowHook<kSpinBoxCodes>;
using TSliderHook = TRowHook<kSliderCodes>;
using TColorTriangleHook = TRowHook<kColorTriangleCodes>;
using TWorktimeHook = TRowHook<kWorktimeCodes>;
using TSayHook = TRowHook<kSayCodes>;
using TMeterHook = TRowHook<kMeterCodes>;
