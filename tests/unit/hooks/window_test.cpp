// Windows, dialogs and workspaces: centring, frames, maximizing into the
// workspace or the viewport, the workspace's status bar, and where a dialog
// attaches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook_rig.h"

using hooks_test::Bounds;
using hooks_test::BoundsOf;
using hooks_test::Rig;

namespace {

// The three helpers below hand back the rig's result, which the tests read as 1 when a message is
// forwarded to the browser.
int Style(Rig& r, uint16_t id, int32_t style) {
  return r.server<MESSAGE_MS_SETSTYLE>(id, [&](MESSAGE_MS_SETSTYLE& m) { m.nStyle = style; });
}
int Centre(Rig& r, uint16_t id) {
  return r.server<MESSAGE_MS_SETCENTERED>(id, [](MESSAGE_MS_SETCENTERED& m) { m.lcentered = 1; });
}
// In these tests a show value of 3 maximizes the window, while 1 leaves it unmaximized.
int ShowWindow(Rig& r, uint16_t id, int32_t show) {
  return r.server<MESSAGE_MS_SHOWWINDOW>(id, [&](MESSAGE_MS_SHOWWINDOW& m) { m.nShow = show; });
}

}  // namespace

// A bounds message is rewritten before it is stored: centring replaces left and top, and a frame
// takes 2 off the width and adds 2 to the height. In the first case (1024 - 300) / 2 = 362 and
// (768 - 200) / 2 = 284, so centring works on the size as sent; the stored 298 would give 363. A
// width of 1100 would start at -38 and is held at 0.
TEST(WindowHooks, ServerBoundsAreCentredAndFramed) {
  struct Case {
    const char* name;
    bool dialog;
    int32_t style;  // 0: none sent (framed)
    bool centred;
    int16_t l, t, w, h;
    Bounds stored;
    // For a framed window getHeight() is the stored height plus 6 and getClientHeight() the stored
    // height less 28, so 202 gives 208 and 174. Unframed, they are the height plus 1 and the
    // height itself. The client height has no floor: a stored 12 gives -16.
    int16_t height, clientHeight;  // getHeight(), getClientHeight()
  };
  const std::vector<Case> cases = {
      {"centred and framed", false, 0, true, 5, 5, 300, 200, {2, 362, 284, 298, 202}, 208, 174},
      {"wider than the viewport starts at 0", false, 0, true, 5, 5, 1100, 200, {2, 0, 284, 1098, 202}, 208, 174},
      {"not centred keeps its place", false, 0, false, 5, 6, 300, 200, {2, 5, 6, 298, 202}, 208, 174},
      {"no frame bits: unframed", false, 0x1, true, 0, 0, 300, 200, {2, 362, 284, 300, 200}, 201, 200},
      {"a caption bar frames", false, 0x00C00000, false, 0, 0, 10, 10, {2, 0, 0, 8, 12}, 18, -16},
      {"bit 31 cancels the caption bar", false, static_cast<int32_t>(0x80C00000u), false, 0, 0, 10, 10,
       {2, 0, 0, 10, 10}, 11, 10},
      {"0x4000 frames a dialog", true, 0x4000, false, 0, 0, 10, 10, {2, 0, 0, 8, 12}, 18, -16},
      {"0x4000 does not frame a window", false, 0x4000, false, 0, 0, 10, 10, {2, 0, 0, 10, 10}, 11, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(1024, 768);
    if (c.dialog) {
      r.create<MESSAGE_MS_CREATEDIALOG>(2, 0);
    } else {
      r.create<MESSAGE_MS_CREATEFORM>(2, 0);
    }
    // Style and centring go out ahead of the bounds, so that the bounds message finds both
    // settings in place when it is worked out.
    if (c.style != 0) {
      EXPECT_EQ(Style(r, 2, c.style), 1);
    }
    if (c.centred) {
      EXPECT_EQ(Centre(r, 2), 1);
    }
    EXPECT_EQ(r.bounds(2, c.l, c.t, c.w, c.h), 0);
    auto* w = r.as<TWindowHook>(2);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(BoundsOf(w), c.stored);
    EXPECT_EQ(w->getHeight(), c.height);
    EXPECT_EQ(w->getClientHeight(), c.clientHeight);
    // A single report reaches the browser, and it carries the adjusted values, not the server's
    // own.
    EXPECT_EQ(r.written(), std::vector<Bounds>{c.stored});
  }
}

TEST(WindowHooks, StyleZeroChangesNothingAndHandle3000Snaps) {
  Rig r;
  r.create<MESSAGE_MS_CREATEFORM>(2, 0);
  // A new window starts framed, so it is made unframed first: a style of 0 that restored the
  // default would then show.
  Style(r, 2, 0x1);
  EXPECT_FALSE(r.as<TWindowHook>(2)->framed);
  EXPECT_EQ(Style(r, 2, 0), 1) << "forwarded";
  EXPECT_FALSE(r.as<TWindowHook>(2)->framed) << "and nothing changed";

  r.create<MESSAGE_MS_CREATEFORM>(3000, 0);
  EXPECT_EQ(Style(r, 3000, 0x80), 1);
  auto* w = r.as<TWindowHook>(3000);
  EXPECT_TRUE(w->snapped);
  EXPECT_FALSE(w->isSnapped()) << "only once maximized";
  EXPECT_EQ(ShowWindow(r, 3000, 3), 1);
  // A snapped window takes the full 1024 by 768, where an ordinary one would get 1016 by 760, and
  // its client height loses no 28 for a frame.
  EXPECT_EQ(BoundsOf(w), (Bounds{3000, 0, 0, 1024, 768})) << "no 8 taken off";
  EXPECT_EQ(w->getClientHeight(), w->height);
}

TEST(WindowHooks, MaximizedWindowsFillTheViewportAndFollowItsChanges) {
  Rig r(1024, 768);
  r.create<MESSAGE_MS_CREATEFORM>(2, 0);
  r.create<MESSAGE_MS_CREATEFORM>(3, 0);
  r.bounds(3, 1, 1, 50, 50);
  EXPECT_EQ(ShowWindow(r, 2, 1), 1);
  EXPECT_FALSE(r.as<TWindowHook>(2)->maximized);
  EXPECT_EQ(ShowWindow(r, 2, 3), 1);
  EXPECT_EQ(BoundsOf(r.at(2)), (Bounds{2, 0, 0, 1016, 760}));

  // The browser reports a new viewport: only the maximized window follows.
  r.written();
  r.hook.viewportWidth = 800;
  r.hook.viewportHeight = 600;
  // The call takes no arguments and reads the two viewport fields, so they have to be set before
  // it: 800 - 8 = 792 and 600 - 8 = 592.
  r.hook.remaximizeWindows();
  EXPECT_EQ(BoundsOf(r.at(2)), (Bounds{2, 0, 0, 792, 592}));
  EXPECT_EQ(BoundsOf(r.at(3)), (Bounds{3, 1, 1, 48, 52}));
  EXPECT_EQ(r.written(), std::vector<Bounds>{BoundsOf(r.at(2))});
}

TEST(WindowHooks, AWorkspaceSubtractsItsStatusBarAndTakesItsContainersClientArea) {
  Rig r(1000, 700);
  r.create<MESSAGE_MS_CREATEWORKSPACE>(20, 0);
  auto* ws = r.as<TWorkspaceHook>(20);
  // Without a container: the viewport less the status bar.
  EXPECT_EQ(ws->getClientWidth(), 1000);
  // The status bar takes 35 by default, so 700 leaves 665 here and the container's 600 leaves 565
  // further down.
  EXPECT_EQ(ws->getClientHeight(), 665);

  // Attached, it takes the client alignment and the container's client
  // area; its own bounds never reach the browser.
  r.create(10, 0);
  r.bounds(10, 0, 0, 800, 600);
  // Reading the reports also empties the list, so the check after the attach sees nothing of the
  // container's own bounds.
  r.written();
  EXPECT_EQ(r.attach(20, 10), 1);
  EXPECT_EQ(ws->alignment, kAlignClient);
  EXPECT_EQ(BoundsOf(ws), (Bounds{20, 0, 0, 800, 600}));
  EXPECT_TRUE(r.written().empty());
  EXPECT_EQ(ws->getClientHeight(), 565);
  // For a workspace both height getters leave out the status bar, although the stored height stays
  // at 600.
  EXPECT_EQ(ws->getHeight(), 565);
  EXPECT_EQ(r.server<MESSAGE_MS_WS_SETSTATUSBARVISIBLE>(20), 1);  // lEnabled false
  EXPECT_EQ(ws->getClientHeight(), 600);
  // The bar has to be visible again before the panel can count. The panel's size of 20 then
  // replaces the default 35, and 600 - 20 = 580.
  r.server<MESSAGE_MS_WS_SETSTATUSBARVISIBLE>(20, [](MESSAGE_MS_WS_SETSTATUSBARVISIBLE& m) { m.lEnabled = 1; });
  EXPECT_EQ(r.server<MESSAGE_MS_WSADDBARPANEL>(20, [](MESSAGE_MS_WSADDBARPANEL& m) { m.size = 20; }), 1);
  EXPECT_EQ(ws->getClientHeight(), 580);

  // The server's bounds change nothing; its coordinates are the browser's.
  EXPECT_EQ(r.bounds(20, 1, 2, 3, 4), 0);
  EXPECT_EQ(BoundsOf(ws), (Bounds{20, 0, 0, 800, 600}));
  EXPECT_EQ(r.server<MESSAGE_MS_QUERYCOORS>(20), 1);

  // A window made in it centres and maximizes into its client area.
  r.create<MESSAGE_MS_CREATEFORM>(30, 20);
  auto* w = r.as<TWindowHook>(30);
  EXPECT_EQ(w->workspace, ws);
  Centre(r, 30);
  r.bounds(30, 0, 0, 200, 100);
  // The client area is 800 by 580, so (800 - 200) / 2 = 300 and (580 - 100) / 2 = 240. Maximizing
  // then takes 8 off both sides of that area, giving 792 by 572.
  EXPECT_EQ(BoundsOf(w), (Bounds{30, 300, 240, 198, 102}));
  ShowWindow(r, 30, 3);
  EXPECT_EQ(BoundsOf(w), (Bounds{30, 0, 0, 792, 572}));
}

TEST(WindowHooks, ADialogMaximizesOnItsOwnOnlyInsideAWorkspace) {
  Rig r(1024, 768);
  r.create<MESSAGE_MS_CREATEDIALOG>(2, 0);
  auto* d = r.as<TModalDialogHook>(2);
  ASSERT_NE(d, nullptr);
  auto maximizeDialog = [&](uint16_t id) {
    return r.server<MESSAGE_MS_DIALOGMAXIMIZED>(id, [](MESSAGE_MS_DIALOGMAXIMIZED& m) {
      m.lcanAutoMaximize = 1;
      m.lMaximize = 1;
    });
  };
  EXPECT_EQ(maximizeDialog(2), 1);
  EXPECT_TRUE(d->canAutoMaximize);
  // The permission is remembered even though the request to maximize is not carried out.
  EXPECT_FALSE(d->maximized) << "outside any workspace";
  EXPECT_EQ(ShowWindow(r, 2, 3), 1);
  EXPECT_TRUE(d->maximized) << "the window's own maximize";
  EXPECT_EQ(BoundsOf(d), (Bounds{2, 0, 0, 1016, 760}));

  // Attached below a workspace, the dialog maximizes on its own.
  auto* inner = r.dialogOfWorkspace();
  EXPECT_EQ(r.attach(3, 12), 1);
  EXPECT_FALSE(inner->outsideWorkspace);
  EXPECT_EQ(inner->container, r.at(12));
  EXPECT_TRUE(inner->loadImage());
  EXPECT_EQ(maximizeDialog(3), 1);
  // With 8 taken off, 632 by 437 comes from a client area of 640 by 445.
  EXPECT_EQ(BoundsOf(inner), (Bounds{3, 0, 0, 632, 437})) << "the workspace's client area less the frame";

  // Attaching to something that is no control, or to a hidden workspace,
  // changes nothing.
  r.create<MESSAGE_MS_CREATEDIALOG>(4, 0);
  // A refused attach still returns 1, so the container has to be checked to tell it from one that
  // worked.
  EXPECT_EQ(r.attach(4, 2), 1);
  EXPECT_EQ(r.at(4)->container, nullptr);
  r.server<MESSAGE_MS_HIDE>(11);
  EXPECT_EQ(r.attach(4, 11), 1);
  EXPECT_EQ(r.at(4)->container, nullptr);
  EXPECT_TRUE(r.as<TModalDialogHook>(4)->outsideWorkspace);
}
