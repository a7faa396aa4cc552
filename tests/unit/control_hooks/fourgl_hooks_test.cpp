// The 4GL component hooks: what each kind forwards, drops or answers, the
// main window that keeps nothing, the window released as is, the input
// field's image buffer and the input array's line requests.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "control_rig.h"
#include "lib/hooks/component_factory.h"
#include "lib/hooks/fourgl_hooks.h"

using control_test::Bytes;
using control_test::ControlRig;
using control_test::hex;
using control_test::ToServer;

using control_test::KindCase;
using control_test::Make;

TEST(FourGlHooks, EachKindForwardsItsCodesAndKeepsOnlyItsOwn) {
  const std::vector<KindCase> cases = {
      {"T4JSMainWindowHook",
       &Make<MESSAGE_MS_4GLCREATEMAINWINDOW>,
       {MS_4GLCLOSEWINDOW, MS_4GLSETWINERROR, MS_4GLCREATEMENU, MS_4GLMENUCOMMAND, MS_4GLNEXTMENU,
        MS_4GLHIDEALLMENU, MS_4GLSHOWALLMENU, MS_4GLSHOWMENU, MS_4GLHIDEMENU, MS_4GLATRIBUTE, MS_4GLREGISTERKEY,
        MS_4GLUNREGISTERKEY, MS_4GLSHOWHELP, MS_4GLWINBUTTON, MS_4GLWINMESSAGE, MS_4GLSETKEYLABEL,
        MS_4GLSETWINTITLE, MS_4GLENTERMENU, MS_4GLKEYSTACKPUSH, MS_4GLKEYSTACKPOP, MS_4GLSETCURRENTWINDOW,
        MS_4GLEXITDISPLAY, MS_4GLWAITSUBMIT,
        // Everything else reaches the browser untouched, base codes too.
        MS_SETBOUNDS, MS_SETPARENTWINDOW, MS_SHOW, MS_HIDE, MS_SETALIGN, MS_GETCLIENTHEIGHT, MS_QUERYCOORS,
        MS_GETWHANDLE, MS_SETMSG, MS_SHOWHINT, MS_4GLINPUTARRAYINSERT},
       {MS_4GLCLEARSCREEN, MS_4GLENDMENU, MS_4GLDISPLAYFORMLINE, MS_4GLWINPROMPT, MS_4GLDEFINEWINMESSAGE,
        MS_4GLDEFINEWINPROMPT}},
      {"T4JSWindowHook",
       &Make<MESSAGE_MS_4GLCREATEWINDOW>,
       {MS_4GLCLEARWINDOW, MS_4GLSETWINMESSAGE, MS_4GLSETWINERROR, MS_4GLDISPLAYFORMLINE, MS_4GLINITFORM,
        MS_4GLENDDISPLAYFORMLINE, MS_4GLDISPLAYFORM, MS_4GLDRAWBOX, MS_4GLLASTKEY, MS_4GLINPUTORDER,
        MS_4GLCLEARINPUTORDER, MS_4GLDEFINEWINMESSAGE, MS_4GLDEFINEWINCOMMENT, MS_4GLDEFINEWINPROMPT,
        MS_4GLENDDISPLAYTO, MS_4GLDRAWLINE, MS_4GLSTARTWINDOWTAB, MS_4GLSETWINBUF, MS_4GLSAVETAB,
        MS_4GLRESTORETAB, MS_4GLWINPROMPT, MS_4GLCLEARSCREEN, MS_FREE},
       // A control: its bounds and geometry questions are the base's.
       {MS_SETBOUNDS, MS_GETCLIENTHEIGHT, MS_GETWHANDLE, MS_SETMSG}},
      {"T4JSInputHook",
       &Make<MESSAGE_MS_4GLCREATEEDITALIAS>,
       {MS_4GLINPUT, MS_4GLDISPLAYTO, MS_4GLATRIBUTE, MS_4GLFORMPERATTR, MS_4GLWAITSUBMIT, MS_4GLGETCURSORPOS,
        MS_SETTABFOCUS, MS_4GLWINPROMPT, MS_SENDBMPBUFFER},
       {MS_SETBOUNDS, MS_GETCLIENTWIDTH}},
      {"T4JSPromptHook",
       &Make<MESSAGE_MS_4GLCREATEPROMPT>,
       {MS_4GLATRIBUTE, MS_4GLENDPROMPT, MS_4GLWAITSUBMIT, MS_4GLWINPROMPT},
       // An image buffer without a name is the base's to drop.
       {MS_SETBOUNDS, MS_GETCLIENTWIDTH, MS_SENDBMPBUFFER}},
      {"T4JSDisplayArrayHook",
       &Make<MESSAGE_MS_4GLCREATEDISPLAYARRAY>,
       {MS_4GLINPUT, MS_4GLSETARRAYROW, MS_4GLARRAYIDSINPUTS, MS_4GLENDARRAYIDSINPUTS, MS_4GLENDARRAYS,
        MS_4GLARRAYSCROLL, MS_4GLWAITSUBMIT, MS_4GLINPUTARRAYINSERT, MS_4GLINPUTARRAYDELETE},
       {MS_SETBOUNDS}},
      {"T4JSInputArrayHook",
       &Make<MESSAGE_MS_4GLCREATEINPUTARRAY>,
       {MS_4GLINPUT, MS_4GLFORMPERATTR, MS_4GLWAITSUBMIT, MS_4GLGETCURSORPOS, MS_4GLSETARRAYROW,
        MS_4GLARRAYIDSINPUTS, MS_4GLENDARRAYIDSINPUTS, MS_4GLENDARRAYS, MS_4GLARRAYSCROLL},
       {MS_4GLINPUTARRAYINSERT, MS_4GLINPUTARRAYDELETE, MS_SETBOUNDS}},
  };
  for (const KindCase& c : cases) control_test::CheckCodes(c);
}

TEST(FourGlHooks, AnswersGoBackWithTheirFieldsAsTheHookLeftThem) {
  ControlRig r;
  r.make<MESSAGE_MS_4GLCREATEMAINWINDOW>(2);
  r.make<MESSAGE_MS_4GLCREATEINPUTARRAY>(3, 2);
  r.make<MESSAGE_MS_4GLCREATEDISPLAYARRAY>(4, 2);
  int result = -1;
  // Line requests of an input array are allowed at once: bRet true.
  auto insert = r.ask<MESSAGE_MS_4GLINPUTARRAYINSERT>(3, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(hex(ToServer(insert.get())), hex(Bytes().u8(1)));
  auto remove = r.ask<MESSAGE_MS_4GLINPUTARRAYDELETE>(3, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(hex(ToServer(remove.get())), hex(Bytes().u8(1)));
  // A display array lets the browser answer.
  auto shown = r.ask<MESSAGE_MS_4GLINPUTARRAYINSERT>(4, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(shown->bRet, 0);
  // The main window drops these two without setting bRet: false.
  auto clear = r.ask<MESSAGE_MS_4GLCLEARSCREEN>(2, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(hex(ToServer(clear.get())), hex(Bytes().u8(0)));
  auto prompt = r.ask<MESSAGE_MS_4GLWINPROMPT>(2, &result, [](MESSAGE_MS_4GLWINPROMPT& m) { m.sText = "Name?"; });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(hex(ToServer(prompt.get())), hex(Bytes().u8(0)));
  EXPECT_TRUE(r.appended().empty()) << "nothing written for the browser";
}

TEST(FourGlHooks, TheMainWindowKeepsNoGeometry) {
  ControlRig r;
  TObjectHook* main = r.make<MESSAGE_MS_4GLCREATEMAINWINDOW>(2);
  TObjectHook* window = r.make<MESSAGE_MS_4GLCREATEWINDOW>(3);
  EXPECT_EQ(r.bounds(2, 1, 2, 300, 200), 1) << "forwarded unchanged";
  EXPECT_EQ(main->width, 0);
  EXPECT_EQ(main->height, 0);
  EXPECT_EQ(r.server<MESSAGE_MS_HIDE>(2), 1);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->loadImage(), 1);
  // A 4GL window is a control: its bounds are kept and sent as its own.
  EXPECT_EQ(r.bounds(3, 1, 2, 300, 200), 0);
  EXPECT_EQ(window->width, 300);
  EXPECT_EQ(r.written(), (std::vector<hooks_test::Bounds>{{3, 1, 2, 300, 200}}));
}

TEST(FourGlHooks, AWindowIsReleasedWithoutLayingItsContainerOut) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEPANEL>(2);
  r.make<MESSAGE_MS_4GLCREATEWINDOW>(3, 2);
  r.make<MESSAGE_MS_CREATEPANEL>(4, 2);
  r.bounds(2, 0, 0, 200, 100);
  r.attach(3, 2);
  r.attach(4, 2);
  r.server<MESSAGE_MS_SETBOUNDS>(3, [](MESSAGE_MS_SETBOUNDS& m) { m.nHeight = 30; m.nWidth = 10; });
  r.server<MESSAGE_MS_SETBOUNDS>(4, [](MESSAGE_MS_SETBOUNDS& m) { m.nHeight = 20; m.nWidth = 10; });
  r.align(3, kAlignTop);
  r.align(4, kAlignTop);
  r.written();
  // The hook itself leaves nothing; the root hook then deletes it, and its
  // destructor takes it out of the container without a new layout.
  EXPECT_EQ(r.server<MESSAGE_MS_FREE>(3), 1);
  EXPECT_EQ(r.at(3), nullptr);
  EXPECT_EQ(r.at(2)->find_child(3), -1);
  EXPECT_EQ(r.at(2)->alignedChildren.size(), 1u);
  EXPECT_TRUE(r.written().empty()) << "panel 4 keeps its place below the window that went";
  EXPECT_EQ(r.at(4)->top, 30);
}

TEST(FourGlHooks, AnInputFieldCachesItsImageAndForwardsTheName) {
  ControlRig r;
  r.make<MESSAGE_MS_4GLCREATEEDITALIAS>(3);
  r.make<MESSAGE_MS_4GLCREATEPROMPT>(4);
  int result = -1;
  auto m = r.ask<MESSAGE_MS_SENDBMPBUFFER>(3, &result, [](MESSAGE_MS_SENDBMPBUFFER& b) {
    b.cBmpName = "Logo.PNG";
    b.buffer.SetLength(3);
    memcpy(b.buffer.data, "img", 3);
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(std::string(m->cBmpName.c_str()), r.hook.resources->cache_url + "logo.png");
  EXPECT_EQ(m->buffer.length, 0u) << "only the name travels";
  std::ifstream stored(r.hook.resources->cache_dir + "logo.png", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "img");
  // An empty name still goes to the browser, its bytes released.
  auto empty = r.ask<MESSAGE_MS_SENDBMPBUFFER>(3, &result, [](MESSAGE_MS_SENDBMPBUFFER& b) {
    b.buffer.SetLength(2);
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(empty->buffer.length, 0u);
  EXPECT_STREQ(empty->cBmpName.c_str(), "");
}
