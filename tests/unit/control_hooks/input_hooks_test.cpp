// The input and display control hooks: the codes of each kind, the single-
// line edit's password mask and protected values (under a key the test's
// server makes), the multi-line edit's line ends, the check box's measured
// height and the calendars' own answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control_rig.h"
#include "lib/hooks/input_hooks.h"
#include "security/libcrypto.h"
#include "support/log_capture.h"
#include "support/rsa_peer.h"
#include "utils/string.h"

using control_test::Bytes;
using control_test::ControlRig;
using control_test::hex;
using control_test::KindCase;
using control_test::Make;
using control_test::MethodCall;
using control_test::ToBrowser;
using control_test::ToServer;
using test_support::Aes;
using test_support::RsaPeer;

namespace {

// The length is set before the copy because SetLength makes the room that memcpy writes into. An
// empty string skips the copy, since memcpy needs valid pointers even for zero bytes.
void SetValue(TBinaryBuffer& b, const std::string& bytes) {
  b.SetLength(uint32_t(bytes.size()));
  if (!bytes.empty()) memcpy(b.data, bytes.data(), bytes.size());
}
// The text is built from pointer and length, so zero bytes inside an encrypted value survive. A
// construction from the pointer alone would stop at the first of them.
std::string Value(const TBinaryBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.length); }
std::string Str(const test_support::Bytes& b) { return std::string(b.begin(), b.end()); }
// Raw and Str are each other's inverse. Aes works on byte vectors while SetValue and Value work on
// strings, so the encryption checks pass through both. The qualified test_support::Bytes is the
// vector; plain Bytes in this file is the builder for expected message bytes.
test_support::Bytes Raw(const std::string& s) { return test_support::Bytes(s.begin(), s.end()); }

// The terminal's key exchange with the test's server; the 48-byte key block
// the server unwraps.
test_support::Bytes ExchangeKeys(ControlRig& r, const RsaPeer& server) {
  // The hook answers inside the same message: it reads the algorithm and the PEM key set here and
  // leaves bSuccess and the wrapped key block in bbKey. Result 0 means that nothing is forwarded.
  // From then on the rig's hook holds the keys, so a test that needs unprotected traffic must do
  // that part first.
  ORH_MESSAGE_MS_EXCHANGE_CRYPTO_KEYS2 m(1);
  m.sAlgorithm = "RSA_256";
  SetValue(m.bbPubKey, server.publicPem());
  EXPECT_EQ(r.hook.exec(&m), 0);
  EXPECT_EQ(m.bSuccess, 1);
  r.appended();  // the notice the front-end gets of the exchange
  return server.decrypt(test_support::Bytes(m.bbKey.data, m.bbKey.data + m.bbKey.length));
}

// The setter is a plain function pointer, so callers can pass lambdas without captures and no
// others. It fills the message's value in place before the hook sees it, and the hook's result
// comes back: 1 for forwarded.
int ClientValue(ControlRig& r, uint16_t id, void (*set)(TValue&)) {
  return r.server<MESSAGE_MS_UPDATECLIENTVALUE>(id, [&](MESSAGE_MS_UPDATECLIENTVALUE& m) { set(m.value); });
}
int Password(ControlRig& r, uint16_t id, bool on) {
  return r.server<MESSAGE_MS_SETPASSWORD>(id, [&](MESSAGE_MS_SETPASSWORD& m) { m.lpassword = on ? 1 : 0; });
}

}  // namespace

// CheckCodes makes a new hook for each code, so an earlier code can't influence a later one.
// Fields stay as made, which matters where the result depends on them: MS_SETPICTUREPRIORITY is
// listed as kept because its flag is zero here, while PicturePriorityOnlyWhenSet shows it
// forwarded once the flag is 1.
TEST(InputHooks, EachKindForwardsItsCodesAndKeepsOnlyItsOwn) {
  const std::vector<KindCase> cases = {
      {"TGetHook",
       &Make<MESSAGE_MS_CREATEGET>,
       {MS_SETPOS, MS_GETINSERT, MS_GETLCALENDARIOPCP, MS_GETCONVKEYS, MS_GETSELECTALL, MS_GETALLWAYUPDATESERVER,
        MS_SETALIGNMENT, MS_TGETSETCONTENTALIGN, MS_GETNOBUTTON, MS_SETPICTURE, MS_SETPICTURE2, MS_GETHASBUTTON,
        MS_HASF3, MS_TGETSETPLACEHOLDERTEXT, MS_TGETCURSORPOS, MS_TGETSETFOCUSSEL, MS_TGETSELECT, MS_BVALIDRESULT,
        MS_UPDATECLIENTVALUE2, MS_UPDATECLIENTVALUE, MS_SETPASSWORD,
        // The browser answers an edit's width; its height is the base's.
        MS_GETCLIENTWIDTH},
       {MS_GETEXITDIR, MS_SETPICTUREPRIORITY, MS_GETCLIENTHEIGHT, MS_SETMSG}},
      {"TMultiGetHook",
       &Make<MESSAGE_MS_CREATEMULTIGET>,
       {MS_SETWORDWRAP, MS_SETALWVSCR, MS_MEMOENABLESCROLLS, MS_MEMOGO, MS_MEMOAPPENDTEXT, MS_SETNOBORDER},
       {MS_GETSELSTART, MS_SETUSECORRETOR, MS_GETCLIENTWIDTH}},
      {"TCheckBoxHook", &Make<MESSAGE_MS_CREATECHECKBOX>, {MS_SETCSS, MS_SETTEXT}, {MS_GETCLIENTHEIGHT}},
      {"TSimpleEditorHook",
       &Make<MESSAGE_MS_CREATESIMPLEEDITOR>,
       {MS_SE_TEXTBOLD, MS_SE_LOAD, MS_SE_TEXTUNDERLINE, MS_SE_TEXTITALIC, MS_SE_TEXTFAMILY, MS_SE_TEXTSIZE,
        MS_SE_TEXTSTYLE, MS_SE_TEXTALIGN, MS_SE_TEXTFORMAT, MS_SE_RETTEXT, MS_SE_TEXTSTATUS, MS_SE_RETTEXTSELECTED,
        MS_TSIMPEDCURSORGOTO, MS_SE_SETMAXTEXTLENGTH, MS_SE_SETWORDWRAP, MS_SETAUTOINDENT, MS_SETCOLOR},
       {MS_SETBOUNDS}},
      {"TComboBoxHook", &Make<MESSAGE_MS_CREATECOMBOBOX>, {MS_TCOMBOBOXSETHEIGHT, MS_SETCOMBOARRAY}, {MS_SETBOUNDS}},
      {"TListBoxHook",
       &Make<MESSAGE_MS_CREATELISTBOX>,
       {MS_LB_SETCURSEL, MS_LB_ADDSTRING, MS_LB_INSSTRING, MS_LB_DELSTRING, MS_LB_CHGSTRING, MS_LB_RESETCONTENT},
       {MS_SETBOUNDS}},
      {"TListBoxExHook", &Make<MESSAGE_MS_CREATELISTBOXEX>, {MS_SETTEXT}, {MS_SETBOUNDS, MS_GETCLIENTWIDTH}},
      {"TRadioButtonHook",
       &Make<MESSAGE_MS_CREATERADIOBUTTON>,
       {MS_RADIOENABLEITEM, MS_SETRADIOITEMS, MS_TRADMENUSETHORIZ, MS_TRADMENUSETAUTOHEIGHT},
       {MS_SETBOUNDS}},
      {"TSpinBoxHook",
       &Make<MESSAGE_MS_CREATESPINBOX>,
       {MS_SB_SETRANGE, MS_SB_SETVALUE, MS_SB_SETSTEP, MS_SB_SETWRAP},
       {MS_SETBOUNDS}},
      {"TSliderHook",
       &Make<MESSAGE_MS_CREATESLIDER>,
       {MS_SL_SETVALUE, MS_SL_SETRANGE, MS_SL_SETMARKS, MS_SL_SETINTERVAL, MS_SL_SETSTEP, MS_SL_SETORIENT},
       {MS_SETBOUNDS}},
      {"TColorTriangleHook",
       &Make<MESSAGE_MS_CREATECOLORTRIANGLE>,
       {MS_CT_RETCOLOR, MS_CT_SETCOLORINI, MS_CT_SETSIZETRIANGLE, MS_SETCOLOR},
       {MS_SETBOUNDS}},
      {"TMSCalendarHook",
       &Make<MESSAGE_MS_CREATECALEND>,
       {MS_HASCHANGEMES, MS_ADDRESTRI, MS_ADDR_PREV, MS_ADDR_NEXT, MS_DELRESTRI, MS_DELR_PREV, MS_DELR_NEXT,
        MS_DELALLRESTRI, MS_COLORDAY, MS_HASSRVCHANGE, MS_SETCALMULTSEL, MS_SETDATACALEND, MS_GETDATAATU},
       {MS_SETDATACALENDINI, MS_SETDATACALENDFIM, MS_GETDATAINI, MS_GETDATAFIM}},
      {"TMSCalendGridHook",
       &Make<MESSAGE_MS_CREATECALENDGRID>,
       {MS_CALENDGETLINE, MS_CALENDGETINIT, MS_SETCALENDRESOL, MS_SETCALENDDATEINI, MS_CALENDSETARRAY,
        MS_CALENDCHGCOLOR, MS_SETCALENDDEFCOLOR, MS_CALENDDELETE, MS_CALENDGETTIME, MS_CALENDGONEXT,
        MS_CALENDGOPREV, MS_CALENDGETESC, MS_CALENDCHZOOM, MS_CALENDGETFIM, MS_CALENDRESET, MS_CALENDCHTOPMSG,
        MS_CALENDSETTIMEUNIT},
       {MS_CALENDFILLALL, MS_CALENDGOTOINTER, MS_CALENDCHGPOS}},
      {"TWorktimeHook",
       &Make<MESSAGE_MS_CREATEWORKTIME>,
       {MS_SETWORKTRESOL, MS_SETWORKTVALUE, MS_GETWORKTBLOCKS, MS_GETWORKTINTERTIME, MS_GETWORKTVALUE},
       {MS_SETBOUNDS}},
      {"TSayHook", &Make<MESSAGE_MS_CREATESAY>, {MS_SETWORDWRAP, MS_SETALIGNMENT, MS_SETTRANSPARENT}, {MS_SETBOUNDS}},
      {"TMeterHook",
       &Make<MESSAGE_MS_CREATEMETER>,
       {MS_SETMETERPOSITION, MS_SETMETERTOTAL, MS_TMETERFASTMODE},
       {MS_SETBOUNDS}},
  };
  // Every row gets its own rig, so handles start again at 11 for each kind, and a failure message
  // names the kind and the code in hex.
  for (const KindCase& c : cases) control_test::CheckCodes(c);
}

// A kept question is answered from the message as it stands, so a field the hook doesn't fill must
// already be zero. Comparing the reply bytes instead of the fields also fixes the width of each
// answer: four bytes for the exit direction and the selection start, one for lok.
TEST(InputHooks, AnswersLeftUnsetGoToTheServerAsZero) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEGET>(2);
  r.make<MESSAGE_MS_CREATEMULTIGET>(3);
  r.make<MESSAGE_MS_CREATECALENDGRID>(4);
  r.make<MESSAGE_MS_CREATECALEND>(5);
  int result = -1;
  auto exit = r.ask<MESSAGE_MS_GETEXITDIR>(2, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(hex(ToServer(exit.get())), hex(Bytes().i32(0)));
  auto start = r.ask<MESSAGE_MS_GETSELSTART>(3, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(hex(ToServer(start.get())), hex(Bytes().i32(0)));
  // The line number set here is part of the question and doesn't come back; the reply is the
  // single lok byte.
  auto move = r.ask<MESSAGE_MS_CALENDCHGPOS>(4, &result, [](MESSAGE_MS_CALENDCHGPOS& m) { m.nLin = 2; });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(hex(ToServer(move.get())), hex(Bytes().u8(0))) << "lok false";
  // A calendar asked for its range before the server set it: a zero date.
  auto first = r.ask<MESSAGE_MS_GETDATAINI>(5, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(first->dDia, 0);
  auto last = r.ask<MESSAGE_MS_GETDATAFIM>(5, &result);
  EXPECT_EQ(last->dDia, 0);
  // None of the five questions may leave anything in the browser's batch, as the hook settles them
  // alone.
  EXPECT_TRUE(r.appended().empty());
}

// Both ends of the range live in the hook: setters and getters return 0, so the browser takes no
// part. A second start date replaces the first, 45000 becoming 45010.
TEST(InputHooks, TheCalendarKeepsTheRangeTheServerSets) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATECALEND>(5);
  EXPECT_EQ(r.server<MESSAGE_MS_SETDATACALENDINI>(5, [](MESSAGE_MS_SETDATACALENDINI& m) { m.dDataIni = 45000; }), 0);
  EXPECT_EQ(r.server<MESSAGE_MS_SETDATACALENDFIM>(5, [](MESSAGE_MS_SETDATACALENDFIM& m) { m.dDataFim = 45031; }), 0);
  int result = -1;
  EXPECT_EQ(r.ask<MESSAGE_MS_GETDATAINI>(5, &result)->dDia, 45000);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(r.ask<MESSAGE_MS_GETDATAFIM>(5, &result)->dDia, 45031);
  r.server<MESSAGE_MS_SETDATACALENDINI>(5, [](MESSAGE_MS_SETDATACALENDINI& m) { m.dDataIni = 45010; });
  EXPECT_EQ(r.ask<MESSAGE_MS_GETDATAINI>(5, &result)->dDia, 45010);
}

// The hook must remember the last value that passed through to the browser, because the password
// switch carries none. The mask's length depends on the kind of that value: a text gets one
// asterisk per character, so "secret7" gives seven, while a number, a date and a logical have
// fixed lengths of 8, 16 and 1.
TEST(TextEntry, PasswordEntryHidesTheLastValueBehindAsterisks) {
  struct Case {
    const char* name;
    void (*set)(TValue&);  // the server's last value; null: none yet
    std::string mask;
  };
  // No value yet and an empty text are different cases: the first gives one asterisk, the second
  // an empty mask.
  const std::vector<Case> cases = {
      {"before any value", nullptr, "*"},
      {"a text of seven", [](TValue& v) { v.setString("secret7"); }, "*******"},
      {"a number", [](TValue& v) { v.setNumeric(42); }, "********"},
      {"a date", [](TValue& v) { v.setDate(45000); }, "****************"},
      {"a logical", [](TValue& v) { v.setBoolean(1); }, "*"},
      {"an empty text", [](TValue& v) { v.setString(""); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case keeps the value of the previous case from being remembered, which the
    // first case depends on.
    ControlRig r;
    r.make<MESSAGE_MS_CREATEGET>(2);
    if (c.set != nullptr) {
      EXPECT_EQ(ClientValue(r, 2, c.set), 1);
    }
    // The value itself is forwarded as its own message, not written to the batch by the hook. This
    // call also empties the batch, so the later comparison sees just what the switch wrote.
    EXPECT_TRUE(r.appended().empty());
    EXPECT_EQ(Password(r, 2, true), 1);
    // The masked value first; the switch itself follows when forwarded.
    EXPECT_EQ(hex(r.appended()), hex(Bytes().u16(MS_UPDATECLIENTVALUE).u16(2).u8('C').t(c.mask)));
  }
}

// The counterpart of the mask test: with a remembered text of seven characters, switching off must
// write no replacement, or the browser would lose the visible value.
TEST(TextEntry, SwitchingPasswordEntryOffLeavesTheValueAlone) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEGET>(2);
  ClientValue(r, 2, [](TValue& v) { v.setString("visible"); });
  EXPECT_EQ(Password(r, 2, false), 1) << "the switch reaches the browser";
  EXPECT_TRUE(r.appended().empty()) << "no asterisks replace the value";
}

TEST(TextEntry, PicturePriorityOnlyWhenSet) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEGET>(2);
  // The flag doubles as the expected result: 0 is kept by the hook, 1 is forwarded. Both go to the
  // same hook, unset first.
  for (unsigned char on : {0, 1}) {
    EXPECT_EQ(r.server<MESSAGE_MS_SETPICTUREPRIORITY>(
                  2, [&](MESSAGE_MS_SETPICTUREPRIORITY& m) { m.lPicturePriority = on; }),
              on);
  }
}

// Two directions are checked around one key exchange. Values for the browser go through exec and
// come out decrypted; values for the server go through before_send and come out encrypted. Result
// 1 throughout means the message travels on, changed or not.
TEST(TextEntry, ProtectedValuesReachTheBrowserDecryptedAndTheServerEncrypted) {
  // Static, so the costly 2048-bit key pair is made once per process even if the test is repeated.
  static RsaPeer server(2048);
  ASSERT_TRUE(server.ok());
  ControlRig r;
  r.make<MESSAGE_MS_CREATEGET>(2);
  int result = -1;

  // Before the key exchange both directions pass as they are.
  auto early = r.ask<MESSAGE_MS_UPDATECLIENTVALUE2>(2, &result, [](MESSAGE_MS_UPDATECLIENTVALUE2& m) {
    SetValue(m.value, "as is");
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Value(early->value), "as is");
  ORH_MESSAGE_MS_UPDATESERVERVALUE2 earlyAnswer(2);
  SetValue(earlyAnswer.value, "typed");
  EXPECT_EQ(r.hook.before_send(&earlyAnswer), 1);
  EXPECT_EQ(Value(earlyAnswer.value), "typed");

  const test_support::Bytes block = ExchangeKeys(r, server);
  // An assertion that ends the test, since every Aes call below is keyed with this block.
  ASSERT_EQ(block.size(), 48u);
  const struct {
    const char* name;
    std::string plain;
  } values[] = {{"a pin", "pin4711"}, {"a block's length", "0123456789abcdef"}, {"empty", ""}};
  // Besides an ordinary value, the list holds the edge cases of block padding: a text of exactly
  // 16 bytes, the AES block size, and an empty one.
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    // The test encrypts with the block its server unwrapped, so the hook can restore the plain
    // text only if both sides ended with the same key.
    const std::string cipher = Str(Aes(block, Raw(v.plain), true));
    auto in = r.ask<MESSAGE_MS_UPDATECLIENTVALUE2>(2, &result, [&](MESSAGE_MS_UPDATECLIENTVALUE2& m) {
      SetValue(m.value, cipher);
    });
    EXPECT_EQ(result, 1);
    // The length in front must be that of the decrypted value: 7 for "pin4711", not the size of
    // the cipher text.
    EXPECT_EQ(hex(ToBrowser(in.get())),
              hex(Bytes().u16(MS_UPDATECLIENTVALUE2).u16(2).i32(int64_t(v.plain.size())).raw(v.plain)));

    ORH_MESSAGE_MS_UPDATESERVERVALUE2 out(2);
    SetValue(out.value, v.plain);
    EXPECT_EQ(r.hook.before_send(&out), 1);
    // Each value is encrypted afresh under the same block: the same bytes.
    EXPECT_EQ(hex(ToServer(&out)), hex(Bytes().i32(int64_t(cipher.size())).raw(cipher)));
    // The flag is checked as well as the text, because for the empty value an empty result alone
    // wouldn't tell a successful decryption from a failed one.
    bool ok = false;
    EXPECT_EQ(Str(Aes(block, Raw(Value(out.value)), false, &ok)), v.plain);
    EXPECT_TRUE(ok);
  }

  // A value that does not decrypt stays as it came, with a log line. It is
  // no whole number of blocks: a whole block of junk would, once in a few
  // hundred keys, end in valid padding.
  LogCapture log;
  auto junk = r.ask<MESSAGE_MS_UPDATECLIENTVALUE2>(2, &result, [](MESSAGE_MS_UPDATECLIENTVALUE2& m) {
    // Fifteen bytes, one short of an AES block, so decryption fails under any key. The message is
    // still forwarded with result 1.
    SetValue(m.value, std::string(15, 'x'));
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Value(junk->value), std::string(15, 'x'));
  EXPECT_TRUE(log.contains("[ERROR][LIB_CRYPTO] Decrypt method fail.\n")) << log.str();
}

TEST(TextEntry, OtherBrowserMessagesGoToTheServerAsTheyCame) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEGET>(2);
  r.written();
  // The check box tests send this same method 198 and see it taken as left, top, width and height
  // with result 0. A single-line edit passes it on instead and its width stays 0.
  auto bounds = MethodCall(2, 198, {1, 2, 80, 20});
  EXPECT_EQ(r.hook.before_send(bounds.get()), 1) << "no bounds are taken here";
  EXPECT_EQ(r.at(2)->width, 0);
  ORH_MESSAGE_MS_UPDATESERVERVALUE value(2);
  value.value.setString("a\nb");
  EXPECT_EQ(r.hook.before_send(&value), 1);
  EXPECT_STREQ(value.value.asString(), "a\nb") << "line ends are the multi-line edit's";
}

// The hook rewrites line ends in before_send, on the message itself, so the server's bytes already
// hold the new text.
TEST(MultiLineEdit, TheServerGetsCarriageReturnLineFeed) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEMULTIGET>(3);
  // The first case mixes the three forms: an existing CR LF isn't doubled, a lone LF gains its CR,
  // and a lone CR at the end is dropped.
  const struct {
    std::string in, out;
  } cases[] = {{"a\r\nb\nc\r", "a\r\nb\r\nc"}, {"one line", "one line"}, {"\n", "\r\n"}};
  for (const auto& c : cases) {
    ORH_MESSAGE_MS_UPDATESERVERVALUE m(3);
    m.value.setString(c.in.c_str());
    EXPECT_EQ(r.hook.before_send(&m), 1);
    EXPECT_EQ(hex(ToServer(&m)), hex(Bytes().u8('C').z(c.out))) << c.in;
  }
  // An empty text, and values of other kinds, go as they came.
  ORH_MESSAGE_MS_UPDATESERVERVALUE empty(3);
  empty.value.setString("");
  EXPECT_EQ(r.hook.before_send(&empty), 1);
  // An empty text reads back as a null pointer, so code that walks the text for line ends has to
  // allow for null.
  EXPECT_EQ(empty.value.asString(), nullptr);
  ORH_MESSAGE_MS_UPDATESERVERVALUE number(3);
  number.value.setNumeric(12.5);
  EXPECT_EQ(r.hook.before_send(&number), 1);
  EXPECT_EQ(number.value.asNumeric(), 12.5);
  // Method calls reach the server unhandled.
  auto bounds = MethodCall(3, 198, {1, 2, 80, 20});
  EXPECT_EQ(r.hook.before_send(bounds.get()), 1);
}

// The expected heights follow from the box's height of 20 plus the top and bottom margins, with 21
// as the floor: 20 + 3 + 4 = 27 and 20 + 10 = 30, while 20 - 5 = 15 stays at 21. Rules for
// QCheckBox, TCheckBox or no selector count; one for QLabel doesn't.
TEST(CheckBox, StyleMarginsSetTheHeightItTakesInTheLayout) {
  struct Case {
    const char* css;
    int16_t measured;
  };
  const std::vector<Case> cases = {
      {"QCheckBox { margin-top: 3px; margin-bottom: 4px }", 27},
      {"QLabel { margin-top: 9px }", 21},
      {"{margin-bottom:1}", 21},  // 21 is not above the minimum
      {"TCheckBox { margin-top: 10px }", 30},
      {"QCheckBox { margin-top: -5px }", 21},
      {"", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.css);
    ControlRig r;
    r.make<MESSAGE_MS_CREATEPANEL>(1000);
    r.bounds(1000, 0, 0, 200, 100);
    r.make<MESSAGE_MS_CREATECHECKBOX>(2, 1000);
    r.make<MESSAGE_MS_CREATEPANEL>(3, 1000);
    r.attach(2, 1000);
    r.attach(3, 1000);
    r.server<MESSAGE_MS_SETBOUNDS>(2, [](MESSAGE_MS_SETBOUNDS& m) { m.nWidth = 80; m.nHeight = 20; });
    r.server<MESSAGE_MS_SETBOUNDS>(3, [](MESSAGE_MS_SETBOUNDS& m) { m.nWidth = 80; m.nHeight = 10; });
    // Both controls align to the top, the check box first, so panel 3 lies directly below it and
    // its top shows the height the layout gave the box.
    r.align(2, kAlignTop);
    r.align(3, kAlignTop);
    auto* box = r.as<TCheckBoxHook>(2);
    ASSERT_NE(box, nullptr);
    // Set directly after the layout has run, so that the margins are added to a known 20.
    box->height = 20;
    r.written();
    int result = -1;
    auto m = r.ask<MESSAGE_MS_SETCSS>(2, &result, [&](MESSAGE_MS_SETCSS& s) { s.cCSS = c.css; });
    EXPECT_EQ(result, 1);
    std::string fixed = c.css;
    // The expected sheet comes from the same helper, so this checks that the hook applies the fix,
    // not what the fix does.
    utils::string::css::fix(&fixed);
    EXPECT_EQ(std::string(m->cCSS.c_str()), fixed) << "the browser gets the fixed sheet";
    EXPECT_EQ(box->measuredHeight, c.measured);
    // getHeight gives the measured height, not the 20 in the height field; the layout needs the
    // former to make room for the margins.
    EXPECT_EQ(box->getHeight(), c.measured);
    // The panel below follows the check box's new height.
    EXPECT_EQ(r.at(3)->top, c.measured);
  }
}

// A fifth argument of method 198 carries the measured height. It is stored apart from the bounds,
// so height stays 20 while measuredHeight becomes 30.
TEST(CheckBox, TheBrowsersMeasuredHeightTakesPartInTheBounds) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATECHECKBOX>(2);
  auto* box = r.as<TCheckBoxHook>(2);
  // Counted after the hook is made, so the later check sees exactly the one batch that the bounds
  // call causes.
  const size_t batches = r.browser.batches.size();
  auto call = MethodCall(2, 198, {0, 0, 80, 20, 30});
  EXPECT_EQ(r.hook.before_send(call.get()), 0) << "not for the server";
  EXPECT_EQ(hooks_test::BoundsOf(box), (hooks_test::Bounds{2, 0, 0, 80, 20}));
  EXPECT_EQ(box->measuredHeight, 30);
  EXPECT_EQ(r.browser.batches.size(), batches + 1) << "answered at once";
  auto again = MethodCall(2, 198, {0, 0, 80, 20, 21});
  EXPECT_EQ(r.hook.before_send(again.get()), 0);
  EXPECT_EQ(box->measuredHeight, 30) << "21 is not above the minimum";
  // Without the fifth argument the bounds are still taken, left moving from 0 to 1, and the
  // earlier measured height of 30 is kept rather than reset.
  auto four = MethodCall(2, 198, {1, 0, 80, 20});
  EXPECT_EQ(r.hook.before_send(four.get()), 0);
  EXPECT_EQ(box->left, 1);
  EXPECT_EQ(box->measuredHeight, 30);
}
