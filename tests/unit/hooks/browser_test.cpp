// The browser's messages for a component pass its hook: bounds and
// coordinate reports are taken here, everything else goes on; and the tree
// is changed by the server's thread and two browser threads at once, one
// at a time under the root hook's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hook_rig.h"
#include "lib_base/services.h"
#include "lib_base/tvalue.h"
#include "support/log_lines.h"

using hooks_test::Bounds;
using hooks_test::BoundsOf;
using hooks_test::Rig;

namespace {

// The call as a bare message: a hook that keeps it frees it.
TSendMessage* MethodCall(uint16_t handle, int32_t method, const std::vector<double>& values) {
  return hooks_test::MethodCall(handle, method, values).release();
}

std::string* g_printed = nullptr;

}  // namespace

TEST(ComponentBrowserMessages, ABoundsReportIsTakenHereAndAnsweredAtOnce) {
  Rig r;
  r.create(10, 0);
  r.bounds(10, 0, 0, 100, 100);
  r.create(11, 10);
  r.attach(11, 10);
  r.align(11, kAlignTop);
  r.create(12, 10);
  r.attach(12, 10);
  r.align(12, kAlignClient);
  r.written();

  struct Case {
    const char* name;
    std::vector<double> values;
    Bounds child11, child12;
  };
  const std::vector<Case> cases = {
      {"an aligned child's new height lays its container out", {0, 0, 100, 25.9}, {11, 0, 0, 100, 25},
       {12, 0, 25, 100, 75}},
      {"the same again changes nothing", {0, 0, 100, 25}, {11, 0, 0, 100, 25}, {12, 0, 25, 100, 75}},
      {"fractions truncate toward zero", {-0.5, 0, 100, 30.99}, {11, 0, 0, 100, 30}, {12, 0, 30, 100, 70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t batches = r.browser.batches.size();
    TSendMessage* report = MethodCall(11, 198, c.values);
    EXPECT_EQ(r.hook.send(report), 0) << "not for the server";
    delete report;
    EXPECT_EQ(BoundsOf(r.at(11)), c.child11);
    EXPECT_EQ(BoundsOf(r.at(12)), c.child12);
    // The hook's forced flush, then the swallowed message's promise: the
    // browser hears back even when nothing changed.
    ASSERT_EQ(r.browser.batches.size(), batches + 2);
    EXPECT_TRUE(r.browser.batches.back().withReply);
  }

  // Other methods and codes go to the server, and so do the events of a
  // component of a kind that has no hook.
  TSendMessage* other = MethodCall(11, 33992, {});
  EXPECT_EQ(r.hook.before_send(other), 1);
  delete other;
  ORH_MESSAGE_MS_CLICK click(11);
  EXPECT_EQ(r.hook.before_send(&click), 1);
  ORH_MESSAGE_MS_CLICK stray(77);
  EXPECT_EQ(r.hook.before_send(&stray), 1);
  // A short report fails in the list's index check, and nothing moved.
  TSendMessage* shortReport = MethodCall(11, 198, {1, 2, 3});
  EXPECT_THROW(
      {
        try {
          r.hook.before_send(shortReport);
        } catch (tAssertException* e) {
          delete e;
          throw 1;
        }
      },
      int);
  delete shortReport;
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 0, 0, 100, 30}));
}

TEST(ComponentBrowserMessages, ACoordinateReportSendsOneMessagePerComponent) {
  Rig r;
  r.thread->setStatus(TerminalThread::Connected);
  r.create<MESSAGE_MS_CREATESCROLLAREA>(10, 0);
  r.create(11, 10);
  r.attach(11, 10);
  r.create(12, 0);
  std::string printed;
  g_printed = &printed;
  msprintf_set_sink([](const char* text) { *g_printed += text; });
  // Two groups of seven: handle, left, top, right, bottom, client height, width.
  TSendMessage* report = MethodCall(12, 626, {11, 5, 6, 50, 60, 40, 30, 12, 7, 8, 70, 80, 60, 50});
  EXPECT_EQ(r.hook.before_send(report), 0);
  msprintf_set_sink(nullptr);
  delete report;
  // The closed connection turns both away: two were sent.
  EXPECT_EQ(support::linesWith(printed, "MS_UPDATESERVERCOORDS"), 2u) << printed;
  // Inside a scroll area the hook takes the browser's place.
  EXPECT_EQ(r.at(11)->left, 5);
  EXPECT_EQ(r.at(11)->top, 6);
  EXPECT_EQ(r.at(12)->left, 0);

  ORH_MESSAGE_MS_UPDATESERVERCOORDS coords(11);
  EXPECT_EQ(r.at(11)->after_send(&coords), 0);
  ORH_MESSAGE_MS_CLICK click(11);
  EXPECT_EQ(r.at(11)->after_send(&click), 1);
}

TEST(ComponentBrowserMessages, TheServerAndTwoBrowserThreadsChangeTheTreeOneAtATime) {
  Rig r(800, 600);
  // Reports for a freed handle go on to the server, which this closed
  // connection turns away quietly.
  r.thread->setStatus(TerminalThread::Connected);
  msprintf_set_sink([](const char*) {});
  r.create<MESSAGE_MS_CREATEFORM>(2, 0);
  r.server<MESSAGE_MS_SHOWWINDOW>(2, [](MESSAGE_MS_SHOWWINDOW& m) { m.nShow = 3; });
  constexpr int kRounds = 200;
  std::atomic<bool> go{false};
  auto exec = [&](TReceiveMessage* m) { r.conn->ExecMessage(m); };  // takes the hook's lock
  std::thread server([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      const uint16_t id = static_cast<uint16_t>(100 + i % 5);
      auto* create = static_cast<MESSAGE_MS_CREATEPANEL*>(TReceiveMessage::CreateMessage(1, MS_CREATEPANEL));
      create->ID = id;
      create->ownerID = 2;
      exec(create);
      auto* attach = static_cast<MESSAGE_MS_SETPARENTWINDOW*>(TReceiveMessage::CreateMessage(id, MS_SETPARENTWINDOW));
      attach->handle = 2;
      exec(attach);
      auto* align = static_cast<MESSAGE_MS_SETALIGN*>(TReceiveMessage::CreateMessage(id, MS_SETALIGN));
      align->nalign = i % 2 == 0 ? kAlignTop : kAlignClient;
      exec(align);
      if (i % 3 == 0) exec(TReceiveMessage::CreateMessage(id, MS_FREE));
      r.conn->flushMessages(false);
    }
  });
  std::thread reports([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      TSendMessage* m = MethodCall(static_cast<uint16_t>(100 + i % 5), 198, {0, 0, 50, double(10 + i % 7)});
      if (r.hook.send(m) == 0) delete m;
    }
  });
  std::thread viewport([&] {
    while (!go) std::this_thread::yield();
    // The browser reports its viewport (height, width): the maximized form
    // follows and lays its children out again.
    for (int i = 0; i < kRounds; ++i) {
      TSendMessage* m = MethodCall(1, 198, {i % 2 == 0 ? 600.0 : 500.0, i % 2 == 0 ? 800.0 : 700.0});
      if (r.hook.send(m) == 0) delete m;
    }
  });
  go = true;
  server.join();
  reports.join();
  viewport.join();
  msprintf_set_sink(nullptr);

  // Whatever the interleaving, the tree is whole: every child of the form
  // is registered under its handle and stands in it once.
  TObjectHook* form = r.at(2);
  for (TObjectHook* c : form->children) {
    EXPECT_EQ(c->container, form);
    EXPECT_EQ(std::count(form->children.begin(), form->children.end(), c), 1);
  }
  for (TObjectHook* a : form->alignedChildren)
    EXPECT_EQ(std::count(form->children.begin(), form->children.end(), a), 1);
  EXPECT_EQ(BoundsOf(form), (Bounds{2, 0, 0, 692, 492})) << "the last report was 700 by 500";
}
