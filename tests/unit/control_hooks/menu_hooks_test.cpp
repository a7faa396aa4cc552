// Menus, bars and buttons: the codes of each kind, the sizes and places bars
// and menus take, image names turned into URLs, the track menu's fields, the
// toolbar's button size and alignment, the message bar's parent, and menu
// trees that go (an item reset, a bar freed, the terminal's teardown)
// without leaving a handle or a top-level entry behind.
#include "lib/hooks/menu_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control_rig.h"

using control_test::ControlRig;
using control_test::KindCase;
using control_test::Make;
using hooks_test::Bounds;
using hooks_test::BoundsOf;

namespace {

const char kMenuOk[] = "resources/images/ok.png";  // the store's answer for "ok.png"

// The handle is compared by value, so the question can still be put once the hook is gone. Every
// entry passed on the way is dereferenced, so a list that kept a deleted hook would have its freed
// memory read here.
bool TopLevel(ControlRig& r, uint16_t id) {
  const auto& top = r.hook.topLevelHooks;
  return std::any_of(top.begin(), top.end(), [&](TObjectHook* h) { return h->componentHandle == id; });
}

// Gives each creation message a plain function whose address fits the maker column of a table. The
// owner is fixed at 10, so a test using it has to create panel 10 first.
template <class M>
TObjectHook* InPanel(ControlRig& r, uint16_t id) {
  return r.make<M>(id, 10);
}

}  // namespace

// A row names the kind, how to make it, the codes that go on to the browser, and the codes that
// end in the hook. A code whose handling moves from one side to the other has to move between the
// two lists.
TEST(MenuHooks, EachKindForwardsItsCodesAndKeepsOnlyItsOwn) {
  const std::vector<KindCase> cases = {
      {"TMenuBarHook", &Make<MESSAGE_MS_CREATEMENUBAR>, {MS_MENUBARADDITEM, MS_MENURESET, MS_MENUSETDEFUP}, {}},
      {"TMenuHook",
       &Make<MESSAGE_MS_CREATEMENU>,
       {MS_MENUINIT, MS_MENUADDITEM, MS_MENURESET, MS_MENUPROPEX, MS_MENURESETITEM},
       {}},
      {"TMenuItemHook",
       &Make<MESSAGE_MS_CREATEMENUITEM>,
       {MS_MENUADDITEM, MS_SETACTION, MS_MENUITEMPROPEX, MS_MENUITEMSETACTIVE, MS_TMISETSELECTED},
       {MS_MENUADDSEPARATOR, MS_MENUCHECKITEM}},
      {"TMenuPopupHook",
       &Make<MESSAGE_MS_CREATEPOPUPMENU>,
       {MS_MENUADDITEM, MS_MENURESET, MS_MENURESETITEM, MS_POPUPMENUACTIVATE},
       {MS_MENUPROPEX}},
      // The same two codes reach the browser for a popup item.
      {"TMenuPopupItemHook",
       &Make<MESSAGE_MS_CREATEMENUITEMPOPUP>,
       {MS_MENUADDITEM, MS_MENUADDSEPARATOR, MS_SETACTION, MS_MENUCHECKITEM},
       {}},
      {"TTrackMenuHook",
       &Make<MESSAGE_MS_CREATETRACKMENU>,
       {MS_TTRMENUADDBUTTON, MS_TTRMENUINSERTBUTTON, MS_TTRMENUSETIMAGE, MS_TTRMENUSELECTBUTTON, MS_TTRMENUMOVEBUTTON,
        MS_TTRMENUREMOVEBUTTON, MS_TTRMENURESET, MS_TTRMENUSETCOLORS, MS_TTRMENUSETFONT, MS_TTRMENUSETHEIGHTBUTTON},
       {}},
      {"TToolbarHook",
       &Make<MESSAGE_MS_CREATETOOLBAR>,
       {MS_SETTOOLBARBUTTONSIZE, MS_SETTOOLBARNOAUTOAJUST},
       {MS_TBARSETBUTTONALIGN}},
      {"TToolBoxHook", &Make<MESSAGE_MS_CREATETOOLBOX>, {MS_TB_ADDGROUP, MS_TB_REMOVEGROUP, MS_TB_SETCURRENTGROUP}, {}},
      {"TMessageBarHook",
       &Make<MESSAGE_MS_CREATEMESSAGEBAR>,
       {MS_SETMESSAGEBARPROMPT, MS_SETMESSAGEBARPROMPTDEF},
       {MS_SETMESSAGEBARCLOCK}},
      {"TMessageBarItemHook",
       &Make<MESSAGE_MS_CREATEMESSAGEBARITEM>,
       {MS_SETMESSAGEBARPROMPT, MS_SETMESSAGEBARSIZE},
       {}},
      {"TMultiBtnHook",
       &Make<MESSAGE_MS_CREATEMULTIBTN>,
       {MS_MB_ADDBUTTON, MS_MB_SETTITLE, MS_MB_SETORIENTATION, MS_MB_SETFONTS, MS_MB_SETHLINE},
       {}},
      {"TButtonHook", &Make<MESSAGE_MS_CREATEPUSHBUTTON>, {MS_BUTTONSETPOPUPMENU}, {}},
      {"TBrowseButtonHook", &Make<MESSAGE_MS_CREATEBROWSEBUTTON>, {MS_BUTTONSETPOPUPMENU}, {}},
      {"TSButtonHook", &Make<MESSAGE_MS_CREATEBUTTON>, {MS_BUTTONSETPOPUPMENU, MS_SETBTNTYPE}, {}},
      {"THButtonHook", &Make<MESSAGE_MS_CREATEHBUTTON>, {MS_SETTEXT}, {}},
      {"TBtnbmpHook", &Make<MESSAGE_MS_CREATEBTNBMP>, {MS_BUTTONSETPOPUPMENU, MS_TBTNBMPSETNOTEXT}, {}},
      {"TSystemTrayHook", &Make<MESSAGE_MS_CREATESYSTEMTRAY>, {MS_SYSTRAYADDMENU, MS_SYSTRAYSHOWMSG}, {}},
  };
  for (const KindCase& c : cases) control_test::CheckCodes(c);
}

TEST(MenuHooks, BarsAndMenusStartWithTheirSizeAndTakeTheirPlace) {
  // Height and width are read right after creation, before any layout has run; alignment and
  // placed are read after the bar is attached to the panel.
  struct Case {
    const char* kind;
    control_test::Maker make;  // made under the panel 10
    int16_t height, width;
    int32_t alignment;
    // Handle, left, top, width, height. The message bar, 28 high at the bottom of a panel 300
    // high, starts at 300 - 28 = 272 and takes the full width of 400.
    Bounds placed;  // in a 400 x 300 panel
    // Whether loadImage answers 1, meaning the kind shows images, or 0.
    bool images;
  };
  const std::vector<Case> cases = {
      {"menu bar", &InPanel<MESSAGE_MS_CREATEMENUBAR>, 22, 0, kAlignTop, {20, 0, 0, 400, 22}, false},
      {"menu", &InPanel<MESSAGE_MS_CREATEMENU>, 0, 205, kAlignLeft, {20, 0, 0, 205, 300}, true},
      {"message bar", &InPanel<MESSAGE_MS_CREATEMESSAGEBAR>, 28, 0, kAlignBottom, {20, 0, 272, 400, 28}, true},
      {"toolbar", &InPanel<MESSAGE_MS_CREATETOOLBAR>, 24, 0, kAlignTop, {20, 0, 0, 400, 24}, true},
      {"bitmap button", &InPanel<MESSAGE_MS_CREATEBTNBMP>, 28, 28, kAlignNone, {20, 0, 0, 28, 28}, true},
      {"push button", &InPanel<MESSAGE_MS_CREATEPUSHBUTTON>, 0, 0, kAlignNone, {20, 0, 0, 0, 0}, true},
      {"button without images", &InPanel<MESSAGE_MS_CREATEHBUTTON>, 0, 0, kAlignNone, {20, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each row gets its own rig, since the handles 10 and 20 are used again and a bar left from
    // the row before would already occupy part of the panel.
    ControlRig r;
    r.create(10, 0);
    // The panel needs its size before the attachment, because an aligned bar takes its free
    // dimension from it: 400 for the width of a top bar, 300 for the height of the left menu.
    r.bounds(10, 0, 0, 400, 300);
    TObjectHook* h = c.make(r, 20);
    EXPECT_EQ(h->height, c.height);
    EXPECT_EQ(h->width, c.width);
    EXPECT_EQ(h->loadImage(), c.images ? 1 : 0);
    r.written();
    r.attach(20, 10);
    EXPECT_EQ(h->alignment, c.alignment) << "when its widget is made";
    EXPECT_EQ(BoundsOf(h), c.placed);
  }
}

// The hook rewrites the image fields inside the message itself, so the test reads the names back
// from the message that ask returns.
TEST(MenuHooks, MenuPropertiesNameImagesByTheirUrls) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEMENU>(10);
  r.make<MESSAGE_MS_CREATEMENUITEM>(11);
  r.make<MESSAGE_MS_CREATEPOPUPMENU>(12);
  // Starts at a value that is neither 0 nor 1, so a call that never sets the result cannot pass
  // for an answer.
  int result = -1;
  auto menu = r.ask<MESSAGE_MS_MENUPROPEX>(10, &result, [](MESSAGE_MS_MENUPROPEX& m) {
    m.nClrSelect = 7;
    m.cArrowUpNoSel = "ok.png";
    m.cArrowUpSel = "none.png";  // unknown: empty
    m.cArrowDownNoSel = "ok.png";
    m.cArrowDownSel = "";
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(menu->nClrSelect, 7u);
  EXPECT_STREQ(menu->cArrowUpNoSel.c_str(), kMenuOk);
  EXPECT_STREQ(menu->cArrowUpSel.c_str(), "");
  EXPECT_STREQ(menu->cArrowDownNoSel.c_str(), kMenuOk);
  EXPECT_STREQ(menu->cArrowDownSel.c_str(), "");

  auto item = r.ask<MESSAGE_MS_MENUITEMPROPEX>(11, &result, [](MESSAGE_MS_MENUITEMPROPEX& m) {
    // All seven image fields get the same known name, so a field the hook forgets to resolve shows
    // up as a bare "ok.png" below.
    for (tString* s : {&m.cResHover, &m.cArrowRightNoSel, &m.cArrowRightSel, &m.cArrowDownNoSel, &m.cArrowDownSel,
                       &m.cResSelected, &m.cResSelDetail})
      *s = "ok.png";
    // A field that names no image, to show that it passes through unchanged.
    m.nPosSelDetail = 3;
  });
  EXPECT_EQ(result, 1);
  for (const tString* s : {&item->cResHover, &item->cArrowRightNoSel, &item->cArrowRightSel, &item->cArrowDownNoSel,
                           &item->cArrowDownSel, &item->cResSelected, &item->cResSelDetail})
    EXPECT_STREQ(s->c_str(), kMenuOk);
  EXPECT_EQ(item->nPosSelDetail, 3);

  // The popup menu swallows its properties untouched.
  auto popup = r.ask<MESSAGE_MS_MENUPROPEX>(12, &result, [](MESSAGE_MS_MENUPROPEX& m) { m.cArrowUpSel = "ok.png"; });
  // 0 means the browser does not get the message, so there is no reason to resolve the name and it
  // stays as it was sent.
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(popup->cArrowUpSel.c_str(), "ok.png");
}

TEST(MenuHooks, TrackMenuButtonsResolveTheirImageFields) {
  // Fields are separated by ";" and counted from 0. In "b1;Open;(null);ok.png" field 2 is the
  // literal "(null)" and stays, while field 3 becomes the URL. An unknown image leaves an empty
  // field instead of vanishing, so the fields after it do not shift.
  struct Case {
    uint16_t code;
    const char* in;
    const char* out;
  };
  const std::string ok = kMenuOk;
  const std::vector<Case> cases = {
      // Fields from 2 on, with at least three.
      {MS_TTRMENUADDBUTTON, "b1;Open;(null);ok.png", "b1;Open;(null);resources/images/ok.png"},
      {MS_TTRMENUADDBUTTON, "b1;Open", "b1;Open"},
      {MS_TTRMENUADDBUTTON, "b1;ok.png;ok.png", "b1;ok.png;resources/images/ok.png"},
      {MS_TTRMENUADDBUTTON, "b1;Open;none.png;ok.png", "b1;Open;;resources/images/ok.png"},
      // Empty fields keep their places.
      {MS_TTRMENUADDBUTTON, "b1;;;ok.png", "b1;;;resources/images/ok.png"},
      {MS_TTRMENUADDBUTTON, "b1;Open;ok.png;", "b1;Open;resources/images/ok.png;"},
      // Fields from 2 to the last but one, with at least four.
      {MS_TTRMENUINSERTBUTTON, "b1;Open;ok.png;3", "b1;Open;resources/images/ok.png;3"},
      {MS_TTRMENUINSERTBUTTON, "b1;Open;ok.png;ok.png;ok.png",
       "b1;Open;resources/images/ok.png;resources/images/ok.png;ok.png"},
      {MS_TTRMENUINSERTBUTTON, "b1;Open;ok.png", "b1;Open;ok.png"},
      // Field 1 only.
      {MS_TTRMENUSETIMAGE, "b1;ok.png", "b1;resources/images/ok.png"},
      {MS_TTRMENUSETIMAGE, "b1;ok.png;ok.png", "b1;resources/images/ok.png;ok.png"},
      {MS_TTRMENUSETIMAGE, "b1;(null)", "b1;(null)"},
      {MS_TTRMENUSETIMAGE, "ok.png", "ok.png"},
  };
  ControlRig r;
  // One track menu serves all rows, as each row sends a new message and looks only at that
  // message's text.
  r.make<MESSAGE_MS_CREATETRACKMENU>(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    int result = -1;
    // The text is copied into a string of its own, so the comparison does not depend on how long
    // the returned message lives.
    std::string out;
    // The message type is a template argument and cannot be chosen from the code at run time,
    // hence one branch a type. Any code other than the first two is sent as an insert, so a row
    // with a new code needs its own branch.
    if (c.code == MS_TTRMENUSETIMAGE) {
      out = r.ask<MESSAGE_MS_TTRMENUSETIMAGE>(10, &result, [&](MESSAGE_MS_TTRMENUSETIMAGE& m) {
               m.image = c.in;
             })->image.c_str();
    } else if (c.code == MS_TTRMENUADDBUTTON) {
      out = r.ask<MESSAGE_MS_TTRMENUADDBUTTON>(10, &result, [&](MESSAGE_MS_TTRMENUADDBUTTON& m) {
               m.button = c.in;
             })->button.c_str();
    } else {
      out = r.ask<MESSAGE_MS_TTRMENUINSERTBUTTON>(10, &result, [&](MESSAGE_MS_TTRMENUINSERTBUTTON& m) {
               m.button = c.in;
             })->button.c_str();
    }
    // The message goes to the browser in every row, also where too few fields leave the text
    // untouched, as with "b1;Open".
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, c.out);
  }
}

// The server and the layout number the sides differently. The buttons are attached before the
// alignment arrives, so the test covers those already in the bar, not only the value kept for
// later ones.
TEST(MenuHooks, ToolbarTranslatesTheButtonAlignmentAndAppliesItToEveryButton) {
  // Pairs of the server's value and the layout's: 1 and 3 change places, as do 2 and 4. Values
  // outside 1 to 4 pass through unchanged, negative ones included.
  const std::vector<std::pair<int32_t, int32_t>> cases = {{1, 3}, {2, 4}, {3, 1}, {4, 2}, {0, 0}, {5, 5}, {-1, -1}};
  for (auto [server, layout] : cases) {
    SCOPED_TRACE(server);
    EXPECT_EQ(TToolbarHook::translateAlignment(server), layout);
    ControlRig r;
    // The cast is unchecked and relies on this creation message making a TToolbarHook.
    auto* bar = static_cast<TToolbarHook*>(r.make<MESSAGE_MS_CREATETOOLBAR>(10));
    r.bounds(10, 0, 0, 300, 24);
    r.make<MESSAGE_MS_CREATEBTNBMP>(11, 10);
    r.make<MESSAGE_MS_CREATEBTNBMP>(12, 10);
    r.attach(11, 10);
    r.attach(12, 10);
    const int result = r.server<MESSAGE_MS_TBARSETBUTTONALIGN>(10, [&](auto& m) { m.align = server; });
    EXPECT_EQ(result, 0) << "never for the browser";
    // The bar keeps the translated value, not the one the server sent: for 1 it holds 3.
    EXPECT_EQ(bar->buttonAlignment, layout);
    EXPECT_EQ(r.at(11)->alignment, layout);
    EXPECT_EQ(r.at(12)->alignment, layout);
  }
}

// The steps build on one another: first the default size, then a size that is stored but not used,
// then the message that puts it to use, and last the image that changes the bar's own height.
// Moving one of them changes what the later checks mean.
TEST(MenuHooks, ToolbarButtonsTakeTheButtonSizeInUse) {
  ControlRig r;
  auto* bar = static_cast<TToolbarHook*>(r.make<MESSAGE_MS_CREATETOOLBAR>(10));
  r.bounds(10, 0, 0, 300, 24);
  // Square as high as the toolbar, aligned left one after the other.
  r.make<MESSAGE_MS_CREATEBTNBMP>(11, 10);
  r.make<MESSAGE_MS_CREATEBTNBMP>(12, 10);
  r.attach(11, 10);
  r.attach(12, 10);
  // The bar is 24 high, so each button is 24 x 24. The first stands at 0 and the second at 0 + 24
  // = 24.
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 0, 0, 24, 24}));
  EXPECT_EQ(BoundsOf(r.at(12)), (Bounds{12, 24, 0, 24, 24}));

  // A size alone is not used until the toolbar fixes it.
  EXPECT_EQ(r.server<MESSAGE_MS_SETTOOLBARBUTTONSIZE>(10,
                                                      [](auto& m) {
                                                        // Height and width differ from each other and from
                                                        // 24, so neither a swap of the two nor the default
                                                        // can pass for the stored size.
                                                        m.nBtnHeight = 20;
                                                        m.nBtnWidth = 30;
                                                      }),
            1);
  // Still the bar's height, although a width of 30 has already been received.
  EXPECT_EQ(bar->getButtonWidth(), 24);
  EXPECT_EQ(r.server<MESSAGE_MS_SETTOOLBARNOAUTOAJUST>(10), 1);
  EXPECT_TRUE(bar->fixedButtonSize);
  EXPECT_EQ(bar->getButtonWidth(), 30);
  EXPECT_EQ(bar->getButtonHeight(), 20);
  // Made and attached after the size was fixed, so it is the first button to take the 30.
  r.make<MESSAGE_MS_CREATEBTNBMP>(13, 10);
  r.attach(13, 10);
  EXPECT_EQ(r.at(13)->width, 30);
  EXPECT_EQ(r.at(13)->alignment, kAlignLeft);
  // Earlier buttons keep their size.
  EXPECT_EQ(r.at(11)->width, 24);

  // Showing images with a fixed size makes the toolbar as high as its buttons.
  EXPECT_EQ(r.server<MESSAGE_MS_SETBMPNAME>(10, [](auto& m) { m.cImageName = "ok.png"; }), 1);
  // Down from 24, the height set at the start, to the fixed button height.
  EXPECT_EQ(bar->height, 20);
}

// With the size fixed but never given, both getters have to fall back to the bar's starting height
// of 24. A size of zero would leave the buttons, and then the bar itself, without any extent.
TEST(MenuHooks, FixingTheButtonSizeBeforeAnySizeKeepsSquareButtons) {
  ControlRig r;
  auto* bar = static_cast<TToolbarHook*>(r.make<MESSAGE_MS_CREATETOOLBAR>(10));
  r.server<MESSAGE_MS_SETTOOLBARNOAUTOAJUST>(10);
  EXPECT_EQ(bar->getButtonWidth(), 24);
  EXPECT_EQ(bar->getButtonHeight(), 24);
  EXPECT_EQ(bar->loadImage(), 1);
  // Read after loadImage, since showing images with a fixed size can change the bar's height; here
  // the fallback leaves it as it was.
  EXPECT_EQ(bar->height, 24);
}

TEST(MenuHooks, ToolbarInADialogThatFillsItsWorkspaceMaximizesIt) {
  for (bool autoMaximize : {true, false}) {
    SCOPED_TRACE(autoMaximize);
    ControlRig r;
    auto* dialog = r.dialogOfWorkspace();
    r.attach(3, 12);
    // Without a workspace there is nothing to fill and the case with the flag off would pass for
    // the wrong reason, so the test stops here.
    ASSERT_NE(dialog->workspace, nullptr);
    r.server<MESSAGE_MS_DIALOGMAXIMIZED>(3, [&](auto& m) { m.lcanAutoMaximize = autoMaximize ? 1 : 0; });
    // Given after the flag and before the toolbar exists, so any later change of these bounds
    // comes from the toolbar's arrival.
    dialog->setGeometry(5, 5, 100, 100);
    r.make<MESSAGE_MS_CREATETOOLBAR>(7, 3);
    r.attach(7, 3);
    EXPECT_EQ(r.at(7)->container, dialog);
    // With the flag on, the dialog moves to 0, 0 and takes the whole 632 x 437 of its workspace;
    // with it off, it keeps the 5, 5, 100, 100 given above.
    EXPECT_EQ(BoundsOf(dialog), autoMaximize ? (Bounds{3, 0, 0, 632, 437}) : (Bounds{3, 5, 5, 100, 100}));
  }
}

TEST(MenuHooks, MessageBarStaysWithTheComponentThatCreatedIt) {
  ControlRig r;
  r.create(5, 0);
  r.bounds(5, 0, 0, 400, 300);
  r.create(6, 0);
  r.make<MESSAGE_MS_CREATEMESSAGEBAR>(7, 5);
  // Names 6, though the bar was created under 5. The two have to differ for the test to tell which
  // one counts.
  r.attach(7, 6);
  EXPECT_EQ(r.at(7)->container, r.at(5)) << "the named handle plays no part";
  EXPECT_EQ(BoundsOf(r.at(7)), (Bounds{7, 0, 272, 400, 28}));
  // Named again: nothing changes; the creating panel stays its container.
  r.attach(7, 5);
  // One entry, not two: attaching again must not add the bar to its container a second time.
  EXPECT_EQ(r.at(5)->children.size(), 1u);
  r.attach(7, 6);
  EXPECT_EQ(r.at(5)->children.size(), 1u);
  EXPECT_TRUE(r.at(6)->children.empty());
  // Without a creation parent it stands nowhere.
  r.make<MESSAGE_MS_CREATEMESSAGEBAR>(8, 0);
  r.attach(8, 5);
  EXPECT_EQ(r.at(8)->container, nullptr);
}

TEST(MenuHooks, ResetItemsGoWithTheirSubtreeAndLeaveNoEntryBehind) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEMENUBAR>(10);
  r.make<MESSAGE_MS_CREATEMENU>(11, 10);
  r.attach(11, 10);
  // Items made without an owner stand with the top-level hooks too.
  r.make<MESSAGE_MS_CREATEMENUITEM>(12);
  r.make<MESSAGE_MS_CREATEMENUITEM>(13, 12);
  r.make<MESSAGE_MS_CREATEMENUITEM>(14, 11);
  // Attaching gives the item a container but does not take it off the top-level list, so from here
  // on two lists refer to it and its deletion has to clear both.
  r.attach(12, 11);
  r.attach(13, 12);
  r.attach(14, 11);
  ASSERT_TRUE(TopLevel(r, 12));
  // Looking up 13 last leaves it in the cache. After the reset the same lookup must find nothing,
  // which fails if the cache outlives the hook.
  ASSERT_EQ(r.hook.find_hook(13), r.at(13));  // the lookup's cache names it

  // Sends the reset to a menu with the item's handle and returns the result, which is 1 whenever
  // the browser is to be told, whether or not a hook was deleted here.
  auto reset = [&](uint16_t menu, uint16_t item) {
    return r.server<MESSAGE_MS_MENURESETITEM>(menu, [&](auto& m) { m.hMenuItem = item; });
  };
  EXPECT_EQ(reset(11, 12), 1);
  EXPECT_EQ(r.at(12), nullptr);
  EXPECT_EQ(r.at(13), nullptr) << "its subtree goes with it";
  EXPECT_FALSE(TopLevel(r, 12));
  EXPECT_EQ(r.hook.find_hook(13), nullptr);
  // Only the named item leaves the menu; its sibling 14 stays, and stays in the list.
  EXPECT_EQ(r.at(11)->children, std::vector<TObjectHook*>{r.at(14)});
  // No hook for the handle: only the browser is told.
  EXPECT_EQ(reset(11, 99), 1);
  // The menu itself, or the bar it stands in, is not deleted under it.
  EXPECT_EQ(reset(11, 11), 1);
  // Bar 10 contains menu 11, so deleting it would also delete the menu that is still handling this
  // message.
  EXPECT_EQ(reset(11, 10), 1);
  ASSERT_NE(r.at(11), nullptr);
  ASSERT_NE(r.at(10), nullptr);
  // The popup menu deletes nothing.
  r.make<MESSAGE_MS_CREATEPOPUPMENU>(20);
  EXPECT_EQ(reset(20, 14), 1);
  EXPECT_NE(r.at(14), nullptr);
  // The rest goes with the terminal; the sanitizers see a second deletion.
}

TEST(MenuHooks, AFreedMenuBarTakesItsWholeTreeAlong) {
  ControlRig r;
  r.create<MESSAGE_MS_CREATEDIALOG>(2, 0);
  r.make<MESSAGE_MS_CREATEMENUBAR>(10, 2);
  r.attach(10, 2);
  // Everything below the bar, at every depth. The bar and its dialog are checked on their own at
  // the end.
  const uint16_t items[] = {11, 12, 13, 14};
  r.make<MESSAGE_MS_CREATEMENU>(11, 10);
  r.attach(11, 10);
  for (uint16_t id : {uint16_t(12), uint16_t(13)}) {
    r.make<MESSAGE_MS_CREATEMENUITEM>(id);  // top-level until attached
    r.attach(id, 11);
  }
  // Stands three levels below the bar: 10 holds 11, 11 holds 13, and 13 holds this one. Freeing
  // only direct children would leave it behind.
  r.make<MESSAGE_MS_CREATEMENUITEMPOPUP>(14, 13);
  r.attach(14, 13);
  // The server frees the bar alone; no message names any of the items.
  EXPECT_EQ(r.server<MESSAGE_MS_FREE>(10), 1);
  for (uint16_t id : items) {
    EXPECT_EQ(r.at(id), nullptr) << id;
    // Items 12 and 13 were made without an owner and entered this list, so the bar's end has to
    // reach it too.
    EXPECT_FALSE(TopLevel(r, id)) << id;
  }
  EXPECT_EQ(r.at(10), nullptr);
  // The dialog outlives its bar and must not keep a pointer to it.
  EXPECT_TRUE(r.at(2)->children.empty());
}
