// Containers and layouts: the codes of each kind, the client sizes that
// frames, tabs and scroll bars leave, the tab bars and the group box title
// the browser measures, the splitter's own layout, folder pages that keep
// their bounds from the browser, frames moved into scroll areas, and
// containers that go with all their children.
#include "lib/hooks/container_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_rig.h"
#include "lib_base/msassert.h"

using control_test::ControlRig;
using control_test::KindCase;
using control_test::Make;
using control_test::MethodCall;
using hooks_test::Bounds;
using hooks_test::BoundsOf;

namespace {

struct Size {
  int16_t width, height;
  bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << "x" << s.height; }

// The client size as the server's questions get it.
Size Client(ControlRig& r, uint16_t id) {
  int result = -1;
  const int16_t w = r.ask<MESSAGE_MS_GETCLIENTWIDTH>(id, &result)->nClientWidth;
  EXPECT_EQ(result, 0);
  const int16_t h = r.ask<MESSAGE_MS_GETCLIENTHEIGHT>(id, &result)->nClientHeight;
  EXPECT_EQ(result, 0);
  return {w, h};
}

int BrowserBounds(ControlRig& r, uint16_t id, const std::vector<double>& values) {
  auto call = MethodCall(id, 198, values);
  return r.hook.before_send(call.get());
}

// A report too short for what is read fails the list's index check.
bool FailsTheListCheck(ControlRig& r, uint16_t id, int32_t method, const std::vector<double>& values) {
  auto call = MethodCall(id, method, values);
  try {
    r.hook.before_send(call.get());
  } catch (tAssertException* e) {
    delete e;
    return true;
  }
  return false;
}

}  // namespace

TEST(ContainerHooks, EachKindForwardsItsCodesAndKeepsOnlyItsOwn) {
  const std::vector<uint16_t> panel = {MS_SETALIGNMENT, MS_SETLOWERED, MS_SETRAISED};
  auto with = [&](std::vector<uint16_t> more) {
    more.insert(more.begin(), panel.begin(), panel.end());
    return more;
  };
  const std::vector<KindCase> cases = {
      {"TPanelHook", &Make<MESSAGE_MS_CREATEPANEL>, panel, {MS_SETTRANSPARENT}},
      {"TPanelCssHook", &Make<MESSAGE_MS_CREATEPANELCSS>, {MS_SETTRANSPARENT}, panel},
      // Placing a control is forwarded without touching the tree.
      {"TFlowLayoutHook", &Make<MESSAGE_MS_CREATEFLOWLAYOUT>, with({MS_ADDCONTROLINFLOWLAYOUT}), {MS_SETTRANSPARENT}},
      {"TGridLayoutHook",
       &Make<MESSAGE_MS_CREATEGRIDLAYOUT>,
       with({MS_ADDCONTROLINGRIDLAYOUT, MS_ADDSPACERINGRIDLAYOUT}),
       {MS_SETTRANSPARENT}},
      {"TLinearLayoutHook",
       &Make<MESSAGE_MS_CREATELINEARLAYOUT>,
       with({MS_SETLINEARLAYOUTDIRECTION, MS_ADDCONTROLINLINEARLAYOUT, MS_ADDSPACERINLINEARLAYOUT}),
       {MS_SETTRANSPARENT}},
      {"TGroupBoxHook", &Make<MESSAGE_MS_CREATEGROUPBOX>, {MS_SETTEXT}, {MS_GETCLIENTHEIGHT}},
      {"TScrollBoxHook", &Make<MESSAGE_MS_CREATESCROLLBOX>, {MS_SETSTYLE, MS_SCROLLBOXRESET}, {}},
      {"TScrollAreaHook", &Make<MESSAGE_MS_CREATESCROLLAREA>, {MS_SCROLLAREASETFRAME, MS_TSCROLLBOXSETTRACKING}, {}},
      {"TSplitterHook",
       &Make<MESSAGE_MS_CREATESPLITTER>,
       {MS_SP_SETORIENT, MS_SP_SETCHILDCOLLAPSE, MS_SP_SETCOLLAPSE, MS_SP_MOVTOFIRST, MS_SP_MOVTOLAST,
        MS_SP_SETOPAQUERESIZE, MS_SP_SETRESIZEMODE},
       {}},
      {"TFolderHook", &Make<MESSAGE_MS_CREATEFOLDER>, {MS_SETFOLDEROPTION}, {}},
      {"TFolderPageHook", &Make<MESSAGE_MS_CREATEFOLDERPAGE>, {MS_TFOLDERPAGEVISIBLE}, {MS_SETBOUNDS}},
      {"TWorkspaceFolderHook",
       &Make<MESSAGE_MS_CREATEWORKSPACEFOLDER>,
       {MS_SETFOLDEROPTION, MS_WSF_HASTAB, MS_WS_SETBUTTONCLOSETAB, MS_WSSETTABICON},
       {}},
      {"TTabHook",
       &Make<MESSAGE_MS_CREATETAB>,
       {MS_TABCLEAR, MS_TABSETPROMPT, MS_TABSETOPTION, MS_TABREMOVEPROMPT},
       {}},
      {"TMainDockHook",
       &Make<MESSAGE_MS_CREATEMAINDOCK>,
       {},
       {MS_TMDOCKSETCENTRAL, MS_TMDOCKADDDOCK, MS_TMDOCKTABDOCK, MS_TMDOCKSETTABVERTICAL}},
      {"TWindowDockHook", &Make<MESSAGE_MS_CREATEWINDOWDOCK>, {MS_WNDOCKPROP, MS_TWDOCKADD, MS_TWDOCKSETFEATURES}, {}},
  };
  for (const KindCase& c : cases) control_test::CheckCodes(c);
}

TEST(ContainerHooks, FramesTabsAndScrollBarsLeaveLessClientRoom) {
  ControlRig r;
  // Scroll box: a one-pixel frame while bit 4 of the style is set.
  r.make<MESSAGE_MS_CREATESCROLLBOX>(10);
  r.bounds(10, 0, 0, 100, 50);
  const std::vector<std::pair<int32_t, Size>> styles = {
      {-1, {98, 48}}, {0, {100, 50}}, {4, {98, 48}}, {3, {100, 50}}, {0x0C, {98, 48}}};
  for (auto [style, size] : styles) {
    SCOPED_TRACE(style);
    if (style >= 0) {
      EXPECT_EQ(r.server<MESSAGE_MS_SETSTYLE>(10, [&](auto& m) { m.nStyle = style; }), 1);
    }
    EXPECT_EQ(Client(r, 10), size);
  }
  // Folder: less its tab bar.
  r.make<MESSAGE_MS_CREATEFOLDER>(11);
  r.bounds(11, 0, 0, 400, 300);
  EXPECT_EQ(Client(r, 11), (Size{400, 265}));
  // Workspace folder: less its frame and, while shown, its tab bar.
  r.make<MESSAGE_MS_CREATEWORKSPACEFOLDER>(12);
  r.bounds(12, 0, 0, 400, 300);
  EXPECT_EQ(Client(r, 12), (Size{398, 262}));
  EXPECT_EQ(r.server<MESSAGE_MS_WSF_HASTAB>(12, [](auto& m) { m.lTab = 0; }), 1);
  EXPECT_EQ(Client(r, 12), (Size{398, 297}));
  r.server<MESSAGE_MS_WSF_HASTAB>(12, [](auto& m) { m.lTab = 1; });
  EXPECT_EQ(Client(r, 12), (Size{398, 262}));
  // Scroll area: less the browser's scroll bar (17 in the rig).
  r.make<MESSAGE_MS_CREATESCROLLAREA>(13);
  r.bounds(13, 0, 0, 200, 100);
  EXPECT_EQ(Client(r, 13), (Size{183, 100}));
  // The coordinates answer carries the same client size and zero elsewhere.
  int result = -1;
  auto coords = r.ask<MESSAGE_MS_QUERYCOORS>(11, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(coords->nRight, 400);
  EXPECT_EQ(coords->nBottom, 300);
  EXPECT_EQ(coords->nClientHeight, 265);
  EXPECT_EQ(coords->nLeft, 0);
}

TEST(ContainerHooks, TabBarsTakeTheHeightTheBrowserMeasured) {
  struct Step {
    std::vector<double> report;
    Size folder, workspaceFolder;
  };
  const std::vector<Step> steps = {
      {{0, 0, 400, 300, 40}, {400, 260}, {398, 257}},
      {{0, 0, 400, 300, 30}, {400, 260}, {398, 257}},     // below the lower bound: kept
      {{0, 0, 400, 300, 35}, {400, 260}, {398, 257}},     // the bound itself: kept
      {{0, 0, 400, 300}, {400, 260}, {398, 257}},         // no fifth number
      {{0, 0, 400, 300, 50, 1}, {400, 260}, {398, 257}},  // six numbers: no tab height
      {{0, 0, 400, 300, 36.9}, {400, 264}, {398, 261}},   // truncated
  };
  ControlRig r;
  r.make<MESSAGE_MS_CREATEFOLDER>(10);
  r.make<MESSAGE_MS_CREATEWORKSPACEFOLDER>(11);
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::PrintToString(s.report));
    EXPECT_EQ(BrowserBounds(r, 10, s.report), 0) << "never for the server";
    EXPECT_EQ(BrowserBounds(r, 11, s.report), 0);
    EXPECT_EQ(Client(r, 10), s.folder);
    EXPECT_EQ(Client(r, 11), s.workspaceFolder);
  }
  // Bounds without a height fail the list's check and change nothing.
  EXPECT_TRUE(FailsTheListCheck(r, 10, 198, {1, 2, 3}));
  EXPECT_TRUE(FailsTheListCheck(r, 11, 198, {1, 2, 3}));
  EXPECT_EQ(Client(r, 10), (Size{400, 264}));
}

TEST(ContainerHooks, ANewTabHeightLaysTheFolderOutAgain) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEFOLDER>(10);
  BrowserBounds(r, 10, {0, 0, 400, 300});
  r.make<MESSAGE_MS_CREATEFOLDERPAGE>(11, 10);
  r.attach(11, 10);
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 0, 0, 400, 265})) << "a page fills its folder";
  r.written();
  BrowserBounds(r, 10, {0, 0, 400, 300, 45});
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 0, 0, 400, 255}));
  EXPECT_TRUE(r.written().empty()) << "a page never tells the browser its bounds";

  // Inside a splitter, the folder's own layout runs on a new tab height too.
  r.make<MESSAGE_MS_CREATESPLITTER>(20);
  r.make<MESSAGE_MS_CREATEWORKSPACEFOLDER>(21, 20);
  r.attach(21, 20);
  r.make<MESSAGE_MS_CREATEFOLDERPAGE>(22, 21);
  r.attach(22, 21);
  BrowserBounds(r, 21, {0, 0, 200, 100});
  EXPECT_EQ(BoundsOf(r.at(22)), (Bounds{22, 0, 0, 198, 62}));
  BrowserBounds(r, 21, {0, 0, 200, 100, 50});
  EXPECT_EQ(BoundsOf(r.at(22)), (Bounds{22, 0, 0, 198, 47}));
}

TEST(ContainerHooks, GroupBoxLaysOutInsideItsFrameAndTitle) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEGROUPBOX>(10);
  r.bounds(10, 10, 20, 200, 100);
  r.create(11, 10);
  r.attach(11, 10);
  r.align(11, kAlignClient);
  TObjectHook* box = r.at(10);
  EXPECT_EQ(box->getAlignTop(), 22);
  EXPECT_EQ(box->getAlignLeft(), 13);
  EXPECT_EQ(box->getAlignHeight(), 114);
  EXPECT_EQ(box->getAlignWidth(), 206);
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 13, 22, 193, 92}));

  // The title's height, measured by the browser, stays here and lays nothing out.
  r.written();
  auto title = MethodCall(10, 8638, {16.7});
  EXPECT_EQ(r.hook.before_send(title.get()), 0);
  EXPECT_EQ(static_cast<TGroupBoxHook*>(box)->titleHeight, 16);
  EXPECT_TRUE(r.written().empty());
  box->calc_align();
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 13, 36, 193, 78}));
  // Bounds and coordinates reports are the server's for a group box.
  EXPECT_EQ(BrowserBounds(r, 10, {1, 2, 3, 4}), 1);
  EXPECT_EQ(box->width, 200);
  auto coords = MethodCall(10, 626, {10, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(r.hook.before_send(coords.get()), 1);
  // A title report without its number fails the list's check.
  EXPECT_TRUE(FailsTheListCheck(r, 10, 8638, {}));
  EXPECT_EQ(static_cast<TGroupBoxHook*>(box)->titleHeight, 16);
}

TEST(ContainerHooks, SplitterSharesItsClientAreaInEqualCells) {
  struct Case {
    int32_t orientation;
    std::vector<int16_t> fixedWidths;  // 0: client-aligned
    std::vector<Bounds> placed;
  };
  const std::vector<Case> cases = {
      {0, {0, 0, 0}, {{11, 0, 0, 100, 100}, {12, 100, 0, 100, 100}, {13, 200, 0, 100, 100}}},
      {1, {0, 0, 0}, {{11, 0, 0, 300, 33}, {12, 0, 33, 300, 33}, {13, 0, 66, 300, 33}}},
      {0, {50, 0, 0}, {{11, 0, 0, 50, 100}, {12, 50, 0, 100, 100}, {13, 150, 0, 100, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    ControlRig r;
    r.make<MESSAGE_MS_CREATESPLITTER>(10);
    r.bounds(10, 0, 0, 300, 100);
    if (c.orientation != 0) r.server<MESSAGE_MS_SP_SETORIENT>(10, [&](auto& m) { m.nOrient = c.orientation; });
    for (uint16_t i = 0; i < 3; ++i) {
      const uint16_t id = uint16_t(11 + i);
      r.create(id, 10);
      r.attach(id, 10);
      EXPECT_EQ(r.at(id)->alignment, kAlignNone) << "out of the layout until aligned";
      if (c.fixedWidths[i] != 0) {
        r.bounds(id, 0, 0, c.fixedWidths[i], 0);
        r.align(id, kAlignLeft);
      } else {
        r.align(id, kAlignClient);
      }
    }
    for (const Bounds& b : c.placed) EXPECT_EQ(BoundsOf(r.at(b.handle)), b);
  }
  // A hidden pane takes no cell.
  ControlRig r;
  r.make<MESSAGE_MS_CREATESPLITTER>(10);
  r.bounds(10, 0, 0, 300, 100);
  for (uint16_t id : {uint16_t(11), uint16_t(12)}) {
    r.create(id, 10);
    r.attach(id, 10);
    r.align(id, kAlignClient);
  }
  r.server<MESSAGE_MS_HIDE>(11);
  EXPECT_EQ(BoundsOf(r.at(12)), (Bounds{12, 0, 0, 300, 100}));
}

TEST(ContainerHooks, FolderPageBoundsKeepWhatIsNotGivenAndNeverReachTheBrowser) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEFOLDER>(10);
  r.bounds(10, 0, 0, 400, 300);
  r.make<MESSAGE_MS_CREATEFOLDERPAGE>(11, 10);
  r.attach(11, 10);
  ASSERT_EQ(BoundsOf(r.at(11)), (Bounds{11, 0, 0, 400, 265}));
  r.written();
  EXPECT_EQ(r.bounds(11, 5, 0, 0, -3), 0);
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 5, 0, 400, 265}));
  EXPECT_EQ(r.at(11)->alignment, kAlignNone) << "out of its folder's layout";
  EXPECT_TRUE(r.at(10)->alignedChildren.empty());
  EXPECT_TRUE(r.written().empty());
  // A new folder size no longer moves it.
  r.bounds(10, 0, 0, 500, 400);
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 5, 0, 400, 265}));
}

TEST(ContainerHooks, ScrollAreaTakesItsFrameIntoItsChildren) {
  ControlRig r;
  r.create(5, 0);
  r.make<MESSAGE_MS_CREATESCROLLAREA>(10, 5);
  r.attach(10, 5);
  r.bounds(10, 0, 0, 200, 100);
  r.create(11, 5);
  r.attach(11, 5);
  r.bounds(11, 30, 40, 150, 500);
  r.align(11, kAlignTop);
  auto frame = [&](uint16_t area, uint16_t id) {
    return r.server<MESSAGE_MS_SCROLLAREASETFRAME>(area, [&](auto& m) { m.ID = id; });
  };
  EXPECT_EQ(frame(10, 11), 1);
  EXPECT_EQ(r.at(11)->container, r.at(10));
  EXPECT_EQ(r.at(10)->children, std::vector<TObjectHook*>{r.at(11)});
  EXPECT_TRUE(r.at(10)->alignedChildren.empty()) << "the browser scrolls it, no layout places it";
  EXPECT_EQ(r.at(5)->find_child(11), -1);
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 0, 0, 200, 500})) << "at least as wide as the area";
  // No hook: forwarded, nothing else.
  EXPECT_EQ(frame(10, 99), 1);
  // A frame without a container stays where it is, but takes the bounds.
  r.create(12, 0);
  r.bounds(12, 7, 7, 300, 50);
  EXPECT_EQ(frame(10, 12), 1);
  EXPECT_EQ(r.at(12)->container, nullptr);
  EXPECT_EQ(BoundsOf(r.at(12)), (Bounds{12, 0, 0, 300, 50}));
  // The area's own container as its frame would make the tree own itself.
  EXPECT_EQ(frame(10, 5), 1);
  EXPECT_EQ(r.at(5)->container, nullptr);
  EXPECT_EQ(r.at(10)->container, r.at(5));
}

TEST(ContainerHooks, PanelsWithChildrenGoWithTheirWholeTree) {
  ControlRig r;
  r.create<MESSAGE_MS_CREATEDIALOG>(2, 0);
  r.make<MESSAGE_MS_CREATEFOLDER>(10, 2);
  r.attach(10, 2);
  const std::vector<uint16_t> below = {11, 12, 13, 14, 15, 16};
  r.make<MESSAGE_MS_CREATEFOLDERPAGE>(11, 10);
  r.attach(11, 10);
  r.make<MESSAGE_MS_CREATEGROUPBOX>(12);  // top-level until attached
  r.attach(12, 11);
  r.make<MESSAGE_MS_CREATESPLITTER>(13, 12);
  r.attach(13, 12);
  r.make<MESSAGE_MS_CREATEPANEL>(14);
  r.attach(14, 13);
  r.make<MESSAGE_MS_CREATESCROLLAREA>(15, 11);
  r.attach(15, 11);
  r.server<MESSAGE_MS_SCROLLAREASETFRAME>(15, [](auto& m) { m.ID = 14; });
  ASSERT_EQ(r.at(14)->container, r.at(15));
  // A dialog on a page is named by the windows too.
  r.create<MESSAGE_MS_CREATEDIALOG>(16, 11);
  r.attach(16, 11);
  ASSERT_EQ(r.at(16)->container, r.at(11));
  ASSERT_EQ(r.hook.windowMap.count(16), 1u);
  EXPECT_EQ(r.server<MESSAGE_MS_FREE>(10), 1);
  for (uint16_t id : below) {
    EXPECT_EQ(r.at(id), nullptr) << id;
    for (TObjectHook* h : r.hook.topLevelHooks) EXPECT_NE(h->componentHandle, id);
  }
  EXPECT_TRUE(r.at(2)->children.empty());
  EXPECT_EQ(r.hook.windowMap.count(16), 0u);
  // A second tree is left for the terminal's teardown.
  r.make<MESSAGE_MS_CREATEPANEL>(20);
  r.make<MESSAGE_MS_CREATEPANEL>(21);
  r.attach(21, 20);
  r.make<MESSAGE_MS_CREATEPANEL>(22, 21);
  r.attach(22, 21);
}
