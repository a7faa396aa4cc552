// The socket client and timer hooks, which stand in their creation parent's
// container from the start and go with it, and the two dialog hooks, which
// belong to no container and pass every message to the browser untouched.
// Teardown of mixed trees runs under the sanitizers: nothing is deleted
// twice and no map keeps a hook that is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control_rig.h"
#include "lib/hooks/nonvisual_hooks.h"

using control_test::ControlRig;
using control_test::KindCase;
using control_test::Make;

namespace {

std::vector<uint16_t> Handles(const std::vector<TObjectHook*>& list) {
  std::vector<uint16_t> out;
  for (TObjectHook* h : list) out.push_back(h->componentHandle);
  return out;
}

bool NonvisualTopLevel(ControlRig& r, uint16_t handle) {
  const auto& top = r.hook.topLevelHooks;
  return std::any_of(top.begin(), top.end(), [&](TObjectHook* h) { return h->componentHandle == handle; });
}

using Helper = TObjectHook* (*)(ControlRig&, uint16_t id, uint16_t owner);
template <class M>
TObjectHook* MakeUnder(ControlRig& r, uint16_t id, uint16_t owner) {
  return r.make<M>(id, owner);
}

}  // namespace

TEST(NonVisualHooks, EachKindForwardsItsCodes) {
  const std::vector<KindCase> cases = {
      {"TSocketClientHook",
       &Make<MESSAGE_MS_CREATESOCKETCLIENT>,
       {MS_SOCKETCLIENTCONNECT, MS_SOCKETCLIENTDISCONNECT, MS_SOCKETCLIENTSEND, MS_SOCKETCLIENTRECEIVE,
        MS_SOCKETCLIENTRESET, MS_SOCKETCLIENTISCONNECTED, MS_SOCKETCLIENTGETERROR},
       {MS_SETBOUNDS}},
      {"TTimerHook",
       &Make<MESSAGE_MS_CREATETIMER>,
       {MS_HASSRVACTION, MS_SETINTERVAL, MS_TM_SETLIVE, MS_SETENABLED},
       {MS_SETBOUNDS}},
      // The dialogs keep nothing: everything is the browser's.
      {"TFileDialogHook",
       &Make<MESSAGE_MS_FILEDIALOG>,
       {MS_EXECUTEGETFILE, MS_SETBOUNDS, MS_SHOW, MS_HIDE, MS_SETCSS, MS_SETPARENTWINDOW, MS_GETCLIENTHEIGHT,
        MS_QUERYCOORS, MS_GETWHANDLE, MS_SETMSG, MS_SETALIGN},
       {}},
      {"TRemoteOpenSaveHook",
       &Make<MESSAGE_MS_CREATEOPENSAVE>,
       {MS_EXECUTEGETFILE, MS_SETBOUNDS, MS_SHOW, MS_HIDE, MS_SETCSS, MS_SETPARENTWINDOW, MS_GETCLIENTWIDTH,
        MS_QUERYCOORS, MS_GETWHANDLE, MS_SHOWHINT, MS_SETALIGN},
       {}},
  };
  for (const KindCase& c : cases) control_test::CheckCodes(c);
}

TEST(NonVisualHooks, HelpersStandInTheirParentsContainerFromTheStartAndGoWithIt) {
  const struct {
    const char* kind;
    Helper make;
  } kinds[] = {{"timer", &MakeUnder<MESSAGE_MS_CREATETIMER>},
               {"socket client", &MakeUnder<MESSAGE_MS_CREATESOCKETCLIENT>}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    ControlRig r;
    r.make<MESSAGE_MS_CREATEFORM>(2);
    r.make<MESSAGE_MS_CREATEPANEL>(3, 2);
    r.attach(3, 2);
    r.written();
    // Under the form and under the panel: each joins its creation parent's
    // container at once, though the server never attached it.
    TObjectHook* a = k.make(r, 10, 2);
    TObjectHook* b = k.make(r, 11, 3);
    EXPECT_EQ(a->container, r.at(2));
    EXPECT_EQ(b->container, r.at(3));
    EXPECT_EQ(Handles(r.at(2)->children), (std::vector<uint16_t>{3, 10}));
    EXPECT_EQ(Handles(r.at(3)->children), (std::vector<uint16_t>{11}));
    EXPECT_TRUE(r.at(2)->alignedChildren.empty());
    EXPECT_FALSE(NonvisualTopLevel(r, 10));
    EXPECT_TRUE(r.written().empty()) << "no widget, no layout";
    // Without a parent: top level and in no container until the server
    // attaches it, which then runs the full attachment.
    TObjectHook* c = k.make(r, 12, 0);
    EXPECT_EQ(c->container, nullptr);
    EXPECT_TRUE(NonvisualTopLevel(r, 12));
    EXPECT_EQ(r.attach(12, 3), 1);
    EXPECT_EQ(c->container, r.at(3));
    // A later MS_SETPARENTWINDOW moves a helper as any control.
    EXPECT_EQ(r.attach(10, 3), 1);
    EXPECT_EQ(Handles(r.at(2)->children), (std::vector<uint16_t>{3}));
    EXPECT_EQ(Handles(r.at(3)->children), (std::vector<uint16_t>{11, 12, 10}));

    // The form goes, and with it the panel and every helper in it: none is
    // left in a map or at top level, and none is deleted twice.
    ASSERT_EQ(r.hook.find_hook(12), c);  // the one-entry cache holds a hook that goes
    EXPECT_EQ(r.server<MESSAGE_MS_FREE>(2), 1);
    for (uint16_t h : {2, 3, 10, 11, 12}) EXPECT_EQ(r.at(h), nullptr) << h;
    EXPECT_FALSE(NonvisualTopLevel(r, 12));
    EXPECT_EQ(r.hook.lastFound, nullptr);
    EXPECT_EQ(r.hook.windowMap.count(2), 0u);
    // Their handles have no hook now: the browser gets their messages.
    int result = -1;
    r.plain(12, MS_SETBOUNDS, &result);
    EXPECT_EQ(result, 1);
  }
}

TEST(NonVisualHooks, DialogsJoinNoContainerAndKeepNothing) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEFORM>(2);
  r.make<MESSAGE_MS_FILEDIALOG>(20, 2);
  r.make<MESSAGE_MS_CREATEOPENSAVE>(21, 2);
  for (uint16_t id : {20, 21}) {
    SCOPED_TRACE(id);
    TObjectHook* d = r.at(id);
    EXPECT_EQ(r.bounds(id, 5, 6, 300, 200), 1);
    EXPECT_EQ(r.attach(id, 2), 1);
    EXPECT_EQ(r.align(id, 5), 1);
    int result = -1;
    r.plain(id, MS_HIDE, &result);
    EXPECT_EQ(result, 1);
    auto css = r.ask<MESSAGE_MS_SETCSS>(id, &result, [](MESSAGE_MS_SETCSS& m) { m.cCSS = "color: red; /* x */"; });
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(css->cCSS.c_str(), "color: red; /* x */") << "unchanged";
    EXPECT_EQ(d->container, nullptr);
    EXPECT_EQ(hooks_test::BoundsOf(d), (hooks_test::Bounds{id, 0, 0, 0, 0}));
    EXPECT_TRUE(d->visible);
    EXPECT_EQ(d->alignment, 0);
  }
  EXPECT_TRUE(r.at(2)->children.empty());
  EXPECT_TRUE(r.written().empty());
  // The window goes; the dialogs made under it stay registered without a
  // parent until their own MS_FREE, and are deleted once.
  EXPECT_EQ(r.server<MESSAGE_MS_FREE>(2), 1);
  ASSERT_NE(r.at(20), nullptr);
  EXPECT_EQ(r.at(20)->parent, nullptr);
  EXPECT_EQ(r.server<MESSAGE_MS_FREE>(20), 1);
  EXPECT_EQ(r.at(20), nullptr);
  // 21 goes with the terminal.
}

TEST(NonVisualHooks, OnlyTheFileRequestIsTheDialogsOwn) {
  ControlRig r;
  auto* d = dynamic_cast<TBrowserDialogHook*>(r.make<MESSAGE_MS_FILEDIALOG>(20));
  ASSERT_NE(d, nullptr);
  for (uint16_t code : {uint16_t(MS_EXECUTEGETFILE), uint16_t(MS_SETBOUNDS), uint16_t(MS_FILEDIALOG)}) {
    std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(20, code));
    EXPECT_EQ(d->canExec(m.get()), code == MS_EXECUTEGETFILE) << code;
    EXPECT_EQ(d->agentExec(m.get()), code == MS_EXECUTEGETFILE) << code;
  }
}

TEST(NonVisualHooks, TheTerminalsEndDeletesEveryHelperOnceWhateverTheOrderOfMaking) {
  // A top-level helper attached into a window made before it and one made
  // after it, helpers made under the window, and dialogs: the root hook's
  // end deletes top-level hooks last made first, so a window may take a
  // helper with it that still stood at top level.
  for (bool helperFirst : {true, false}) {
    SCOPED_TRACE(helperFirst);
    ControlRig r;
    if (helperFirst) r.make<MESSAGE_MS_CREATETIMER>(9);
    r.make<MESSAGE_MS_CREATEFORM>(2);
    if (!helperFirst) r.make<MESSAGE_MS_CREATESOCKETCLIENT>(9);
    r.attach(9, 2);
    r.make<MESSAGE_MS_CREATETIMER>(10, 2);
    r.make<MESSAGE_MS_CREATESOCKETCLIENT>(11, 2);
    r.make<MESSAGE_MS_FILEDIALOG>(12, 2);
    r.make<MESSAGE_MS_CREATEOPENSAVE>(13, 0);
    EXPECT_EQ(Handles(r.at(2)->children), (std::vector<uint16_t>{9, 10, 11}));
    EXPECT_TRUE(NonvisualTopLevel(r, 9));
    ASSERT_EQ(r.hook.find_hook(9), r.at(9));
  }
}
