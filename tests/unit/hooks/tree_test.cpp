// The component tree: what the factory makes for every creation code, how
// hooks register and leave the root hook's maps, whole subtrees freed, a
// handle created twice, hooks moved between containers, the browser's
// bounds and coordinate reports, and the tree driven from three threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "hook_rig.h"
#include "lib/hooks/component_factory.h"
#include "lib/hooks/menu_hooks.h"

using hooks_test::Bounds;
using hooks_test::BoundsOf;
using hooks_test::Rig;

namespace {

bool IsTopLevel(Rig& r, uint16_t handle) {
  for (TObjectHook* h : r.hook.topLevelHooks)
    if (h->componentHandle == handle) return true;
  return false;
}

std::vector<uint16_t> Handles(const std::vector<TObjectHook*>& list) {
  std::vector<uint16_t> out;
  for (TObjectHook* h : list) out.push_back(h->componentHandle);
  return out;
}

std::vector<uint16_t> Registered(Rig& r) {
  std::vector<uint16_t> out;
  for (const auto& e : r.hook.handleMap) out.push_back(e.first);
  return out;
}

}  // namespace

TEST(ComponentFactory, EveryKindIsMadeRegisteredAndKeptAtTopLevelWithoutAnOwner) {
  size_t count = 0;
  const ComponentKind* kinds = ComponentKinds(&count);
  ASSERT_EQ(count, 81u);
  Rig r;
  for (size_t i = 0; i < count; ++i) {
    const ComponentKind& k = kinds[i];
    SCOPED_TRACE(k.className);
    if (i > 0) {
      EXPECT_LT(kinds[i - 1].code, k.code) << "the table is in code order";
    }
    EXPECT_EQ(FindComponentKind(k.code), &k);
    std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(1, k.code));
    ASSERT_NE(m, nullptr);
    uint16_t gotId = 0;
    uint16_t gotOwner = 0;
    ASSERT_TRUE(k.ids(m.get(), &gotId, &gotOwner));
    // Made by the factory through the root hook, without an owner.
    const size_t before = r.hook.topLevelHooks.size();
    EXPECT_EQ(r.hook.exec(m.get()), 1);
    TObjectHook* h = r.at(gotId);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->kind, &k);
    EXPECT_EQ(h->parent, nullptr);
    EXPECT_EQ(r.hook.topLevelHooks.size(), before + 1);
    EXPECT_EQ(r.hook.topLevelHooks.back(), h);
    // Free it again: the next kind is made under the same handle 0.
    EXPECT_EQ(r.server<MESSAGE_MS_FREE>(gotId), 1);
    EXPECT_EQ(r.at(gotId), nullptr);
    EXPECT_EQ(r.hook.topLevelHooks.size(), before);
  }
  // The hand-written classes.
  for (auto [code, type] : {std::pair<uint16_t, const std::type_info*>{MS_CREATEFORM, &typeid(TWindowHook)},
                            {MS_CREATEDIALOG, &typeid(TModalDialogHook)},
                            {MS_CREATEWORKSPACE, &typeid(TWorkspaceHook)},
                            {MS_CREATEPUSHBUTTON, &typeid(TButtonHook)}}) {
    std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(1, code));
    r.hook.exec(m.get());
    EXPECT_EQ(typeid(*r.at(0)), *type) << code;
  }
  EXPECT_STREQ(FindComponentKind(MS_CREATEPUSHBUTTON)->className, "TButtonHook");
  EXPECT_STREQ(FindComponentKind(MS_CREATEBUTTON)->className, "TSButtonHook");
  EXPECT_STREQ(FindComponentKind(MS_CREATEGRAPHIC)->className, "TChartWinHook");
  EXPECT_STREQ(FindComponentKind(MS_CREATEOPENSAVE)->className, "TRemoteOpenSaveHook");
}

TEST(ComponentFactory, OwnersCodesWithoutAHookAndTheFourGlFields) {
  Rig r;
  EXPECT_EQ(r.create<MESSAGE_MS_CREATEFORM>(2, 0), 1);
  EXPECT_TRUE(IsTopLevel(r, 2));
  EXPECT_EQ(r.hook.windowMap.at(2), r.at(2));
  EXPECT_EQ(r.create<MESSAGE_MS_CREATEPUSHBUTTON>(3, 2), 1);
  EXPECT_EQ(r.at(3)->parent, r.at(2));
  EXPECT_FALSE(IsTopLevel(r, 3));
  EXPECT_TRUE(r.at(2)->children.empty()) << "attached only by MS_SETPARENTWINDOW";
  // An owner never created or already freed is no error.
  EXPECT_EQ(r.create(4, 999), 1);
  EXPECT_EQ(r.at(4)->parent, nullptr);
  EXPECT_TRUE(IsTopLevel(r, 4));

  // The 4GL creations carry other fields before ID and ownerID.
  EXPECT_EQ(r.server<MESSAGE_MS_4GLCREATEEDITALIAS>(1, [](MESSAGE_MS_4GLCREATEEDITALIAS& m) {
    m.iLine = 7;
    m.iCol = 8;
    m.ID = 5;
    m.ownerID = 2;
  }), 1);
  EXPECT_EQ(r.at(5)->parent, r.at(2));
  EXPECT_EQ(r.server<MESSAGE_MS_4GLCREATEWINDOW>(1, [](MESSAGE_MS_4GLCREATEWINDOW& m) {
    m.nTop = 9;
    m.ID = 6;
  }), 1);
  EXPECT_NE(r.at(6), nullptr);

  // Codes that make nothing.
  const std::vector<uint16_t> before = Registered(r);
  EXPECT_EQ(r.server<MESSAGE_MS_4GLENDMAINWINDOW>(1), 1);
  auto offered = [&](uint16_t code) {
    std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(1, code));
    return r.hook.factory->exec(m.get());
  };
  EXPECT_EQ(offered(MS_4GLENDMAINWINDOW), 1);
  for (uint16_t code : {MS_4GLSETBACKGROUND, MS_4GLSETLINECOLOR, MS_CREATEMAINTOOLBAR, MS_CREATEMAINTOOLBARBUTTON,
                        MS_CREATEPTMENU, MS_CREATETILE, MS_CREATETRANSPBUTTON, MS_SETTEXT})
    EXPECT_EQ(offered(code), 0) << code;
  EXPECT_EQ(Registered(r), before);
}

TEST(ComponentTree, FreeingAWindowDeletesItsAttachedSubtreeAndUnregistersIt) {
  Rig r;
  r.create<MESSAGE_MS_CREATEFORM>(2, 0);
  r.create(3, 2);
  r.attach(3, 2);  // panel in the form
  r.create<MESSAGE_MS_CREATEPUSHBUTTON>(4, 3);
  r.attach(4, 3);
  r.create<MESSAGE_MS_CREATEPUSHBUTTON>(5, 3);
  r.attach(5, 3);
  r.create<MESSAGE_MS_CREATEPUSHBUTTON>(6, 3);  // made under the panel, never attached
  r.create(7, 0);
  r.attach(7, 3);  // a top-level hook attached into the subtree
  EXPECT_EQ(Handles(r.at(3)->children), (std::vector<uint16_t>{4, 5, 7}));
  EXPECT_EQ(r.hook.find_hook(4), r.at(4));

  EXPECT_EQ(r.server<MESSAGE_MS_FREE>(2), 1);
  EXPECT_EQ(Registered(r), std::vector<uint16_t>{6}) << "the unattached hook stays registered";
  EXPECT_EQ(r.at(6)->parent, nullptr) << "its parent went";
  EXPECT_EQ(r.at(6)->TMessageHookWeb::parent, nullptr);
  EXPECT_EQ(Handles(r.hook.topLevelHooks), std::vector<uint16_t>{}) << "7 went with the subtree";
  EXPECT_TRUE(r.hook.windowMap.empty());
  EXPECT_EQ(r.hook.lastFound, nullptr);
  EXPECT_EQ(r.hook.find_hook(4), nullptr);
  EXPECT_EQ(r.server<MESSAGE_MS_SETTEXT>(4), 1) << "an unknown handle goes to the browser";

  // Freeing an attached child leaves its container's lists.
  r.create(10, 0);
  r.bounds(10, 0, 0, 100, 100);
  r.create(11, 10);
  r.attach(11, 10);
  r.bounds(11, 0, 0, 100, 30);
  r.align(11, kAlignTop);
  r.create(12, 10);
  r.attach(12, 10);
  r.align(12, kAlignClient);
  EXPECT_EQ(BoundsOf(r.at(12)), (Bounds{12, 0, 30, 100, 70}));
  EXPECT_EQ(r.server<MESSAGE_MS_FREE>(11), 1);
  EXPECT_EQ(Handles(r.at(10)->children), std::vector<uint16_t>{12});
  EXPECT_EQ(Handles(r.at(10)->alignedChildren), std::vector<uint16_t>{12});
  EXPECT_EQ(BoundsOf(r.at(12)), (Bounds{12, 0, 0, 100, 100})) << "laid out again";
}

TEST(ComponentTree, AHandleCreatedAgainReplacesTheOldHookCleanly) {
  Rig r;
  r.create<MESSAGE_MS_CREATEFORM>(2, 0);
  r.create(3, 2);
  r.attach(3, 2);
  TObjectHook* old = r.at(3);
  EXPECT_EQ(r.hook.find_hook(3), old);  // cached
  r.create(3, 0);
  TObjectHook* renewed = r.at(3);
  ASSERT_NE(renewed, old);
  EXPECT_EQ(r.hook.find_hook(3), renewed) << "messages reach the newer hook at once";
  EXPECT_EQ(Handles(r.at(2)->children), std::vector<uint16_t>{3}) << "the old one stays where it stood";

  // The old hook goes with its form; the new one stays registered.
  r.server<MESSAGE_MS_FREE>(2);
  EXPECT_EQ(r.at(3), renewed);
  EXPECT_EQ(r.hook.find_hook(3), renewed);
  EXPECT_TRUE(IsTopLevel(r, 3));

  // A window made twice: the older one's end leaves the newer in windowMap.
  r.create<MESSAGE_MS_CREATEFORM>(8, 0);
  TObjectHook* firstWindow = r.at(8);
  r.create<MESSAGE_MS_CREATEFORM>(8, 0);
  TObjectHook* secondWindow = r.at(8);
  EXPECT_EQ(r.hook.windowMap.at(8), secondWindow);
  // The older one is still a top-level hook; deleted, it leaves that list
  // and touches nothing of the newer one.
  ASSERT_EQ(std::count(r.hook.topLevelHooks.begin(), r.hook.topLevelHooks.end(), firstWindow), 1);
  delete firstWindow;
  EXPECT_EQ(r.hook.windowMap.at(8), secondWindow);
  EXPECT_EQ(r.at(8), secondWindow);
  EXPECT_EQ(std::count(r.hook.topLevelHooks.begin(), r.hook.topLevelHooks.end(), firstWindow), 0);

  // A hook that stood nowhere when replaced is kept until the end (the
  // sanitizer build sees it freed with the root hook).
  r.create<MESSAGE_MS_CREATEPUSHBUTTON>(9, 8);
  TObjectHook* loose = r.at(9);
  r.create<MESSAGE_MS_CREATEPUSHBUTTON>(9, 8);
  EXPECT_EQ(std::count(r.hook.topLevelHooks.begin(), r.hook.topLevelHooks.end(), loose), 1);
}

TEST(ComponentTree, HooksMoveBetweenContainersAndNeverOwnThemselves) {
  Rig r;
  for (uint16_t c : {10, 20}) {
    r.create(c, 0);
    r.bounds(c, 0, 0, 100, 100);
  }
  r.create(11, 10);
  r.attach(11, 10);
  r.bounds(11, 0, 0, 100, 40);
  r.align(11, kAlignTop);
  r.create(12, 10);
  r.attach(12, 10);
  r.align(12, kAlignClient);
  EXPECT_EQ(r.at(12)->top, 40);

  // A control moves: it leaves the first container's lists, which is laid
  // out without it; in the new one it is not aligned until told again.
  EXPECT_EQ(r.attach(11, 20), 1);
  EXPECT_EQ(Handles(r.at(10)->children), std::vector<uint16_t>{12});
  EXPECT_EQ(Handles(r.at(10)->alignedChildren), std::vector<uint16_t>{12});
  EXPECT_EQ(Handles(r.at(20)->children), std::vector<uint16_t>{11});
  EXPECT_TRUE(r.at(20)->alignedChildren.empty());
  EXPECT_EQ(r.at(11)->container, r.at(20));
  // Attaching to the same container again changes nothing.
  EXPECT_EQ(r.attach(11, 20), 1);
  EXPECT_EQ(Handles(r.at(20)->children), std::vector<uint16_t>{11});
  // An unknown handle: no container afterwards.
  EXPECT_EQ(r.attach(11, 999), 1);
  EXPECT_EQ(r.at(11)->container, nullptr);
  EXPECT_TRUE(r.at(20)->children.empty());

  // A dialog moved to a second container stands only in the second.
  r.create<MESSAGE_MS_CREATEDIALOG>(30, 0);
  r.attach(30, 10);
  r.attach(30, 20);
  EXPECT_EQ(Handles(r.at(10)->children), std::vector<uint16_t>{12});
  EXPECT_EQ(Handles(r.at(20)->children), std::vector<uint16_t>{30});
  r.server<MESSAGE_MS_FREE>(10);
  ASSERT_NE(r.at(30), nullptr) << "not deleted with the first container";
  r.server<MESSAGE_MS_FREE>(20);
  EXPECT_EQ(r.at(30), nullptr);

  // Attaching a hook to itself or below itself is refused.
  r.create(40, 0);
  r.create(41, 40);
  r.attach(41, 40);
  EXPECT_EQ(r.attach(40, 40), 1);
  EXPECT_EQ(r.at(40)->container, nullptr);
  EXPECT_EQ(r.attach(40, 41), 1);
  EXPECT_EQ(r.at(40)->container, nullptr);
  EXPECT_EQ(Handles(r.at(41)->children), std::vector<uint16_t>{});
  // Everything left goes with the root hook.
}

TEST(ComponentTree, AWindowOutlivesItsWorkspaceWithoutReachingIt) {
  Rig r(1000, 700);
  r.create<MESSAGE_MS_CREATEWORKSPACE>(20, 0);
  r.create<MESSAGE_MS_CREATEFORM>(30, 20);
  r.create<MESSAGE_MS_CREATEFORM>(31, 30);  // takes its parent window's workspace
  EXPECT_EQ(r.as<TWindowHook>(31)->workspace, r.at(20));
  r.server<MESSAGE_MS_FREE>(20);
  EXPECT_EQ(r.as<TWindowHook>(30)->workspace, nullptr);
  EXPECT_EQ(r.as<TWindowHook>(31)->workspace, nullptr);
  EXPECT_EQ(r.at(30)->parent, nullptr);
  r.server<MESSAGE_MS_SHOWWINDOW>(31, [](MESSAGE_MS_SHOWWINDOW& m) { m.nShow = 3; });
  EXPECT_EQ(BoundsOf(r.at(31)), (Bounds{31, 0, 0, 992, 692})) << "the viewport now";
  r.attach(30, 20);  // reads its (cleared) parent again
  EXPECT_EQ(r.as<TWindowHook>(30)->workspace, nullptr);
}
