// The base hooks' geometry: the layout passes of a container's aligned
// children, the server's bounds, visibility, alignment changes and the
// geometry questions answered without the browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hook_rig.h"

using hooks_test::Bounds;
using hooks_test::BoundsOf;
using hooks_test::Rig;

namespace {

// The own size matters only along the axis the alignment leaves free: a top or bottom child keeps
// its height, a left or right child its width, and a client child neither. It must differ from the
// expected bounds, or nothing is written for that child and the search in the sent messages fails.
struct Child {
  int32_t align;
  int16_t width, height;  // own size before the layout
  // The handle comes first and has to follow the list order, counting from 11, because the test
  // hands out handles that way.
  Bounds expected;        // left, top, width, height after it
};

struct LayoutCase {
  const char* name;
  int16_t width, height;  // the container's client area
  std::vector<Child> children;
};

}  // namespace

TEST(ComponentLayout, AlignedChildrenArePlacedPassByPass) {
  // In the first case the tops take 0 to 20 and 20 to 50, the bottom takes 90 to 100, and the
  // client gets the 100 - 50 - 10 = 40 left at 50. In the second, the right child starts at 200 -
  // 40 = 160 and the client is 200 - 30 - 40 = 130 wide. In the last, the bottom child starts at
  // 20 - 15 = 5, over the top one, and the client's height is 20 - 15 - 15 = -10.
  const std::vector<LayoutCase> cases = {
      {"tops, a bottom and the client",
       200,
       100,
       {{kAlignTop, 50, 20, {11, 0, 0, 200, 20}},
        {kAlignTop, 50, 30, {12, 0, 20, 200, 30}},
        {kAlignBottom, 50, 10, {13, 0, 90, 200, 10}},
        {kAlignClient, 5, 5, {14, 0, 50, 200, 40}}}},
      {"left and right span the band below the top",
       200,
       100,
       {{kAlignTop, 10, 20, {11, 0, 0, 200, 20}},
        {kAlignLeft, 30, 5, {12, 0, 20, 30, 80}},
        {kAlignRight, 40, 5, {13, 160, 20, 40, 80}},
        {kAlignClient, 5, 5, {14, 30, 20, 130, 80}}}},
      {"two client children overlap",
       120,
       60,
       {{kAlignClient, 1, 1, {11, 0, 0, 120, 60}}, {kAlignClient, 2, 2, {12, 0, 0, 120, 60}}}},
      {"children too big for the area wrap below zero",
       50,
       20,
       {{kAlignTop, 1, 15, {11, 0, 0, 50, 15}},
        {kAlignBottom, 1, 15, {12, 0, 5, 50, 15}},
        {kAlignClient, 1, 1, {13, 0, 15, 50, -10}}}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.create(10, 0);
    r.bounds(10, 0, 0, c.width, c.height);
    uint16_t id = 11;
    for (const Child& ch : c.children) {
      r.create(id, 10);
      r.attach(id, 10);
      // The size has to be set before the alignment, since the layout reads the child's thickness
      // from it.
      r.bounds(id, 0, 0, ch.width, ch.height);
      ++id;
    }
    // Drops what the setup wrote, so that the later read holds only what the alignments caused.
    r.written();
    id = 11;
    for (const Child& ch : c.children) EXPECT_EQ(r.align(id++, ch.align), 1);
    id = 11;
    for (const Child& ch : c.children) EXPECT_EQ(BoundsOf(r.at(id++)), ch.expected);
    // The browser learnt the last place of every child that moved.
    std::vector<Bounds> sent = r.written();
    // A child can be written several times while its siblings are aligned one after another, so
    // the search runs from the back and only the last bounds count.
    for (const Child& ch : c.children) {
      auto last = std::find_if(sent.rbegin(), sent.rend(), [&](const Bounds& b) { return b.handle == ch.expected.handle; });
      // This must stop the test, because the next line dereferences the iterator.
      ASSERT_NE(last, sent.rend()) << ch.expected;
      EXPECT_EQ(*last, ch.expected);
    }
  }
}

TEST(ComponentLayout, HidingAChildGivesItsSpaceAwayAndShowingTakesItBack) {
  Rig r;
  r.create(10, 0);
  r.bounds(10, 0, 0, 200, 100);
  const int16_t heights[] = {20, 30, 10};
  const int32_t aligns[] = {kAlignTop, kAlignTop, kAlignClient};
  for (uint16_t i = 0; i < 3; ++i) {
    r.create(11 + i, 10);
    r.attach(11 + i, 10);
    r.bounds(11 + i, 0, 0, 200, heights[i]);
    r.align(11 + i, aligns[i]);
  }
  r.written();
  EXPECT_EQ(r.server<MESSAGE_MS_HIDE>(11), 1);
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 0, 0, 200, 20})) << "a hidden child keeps its bounds";
  EXPECT_EQ(BoundsOf(r.at(12)), (Bounds{12, 0, 0, 200, 30}));
  EXPECT_EQ(BoundsOf(r.at(13)), (Bounds{13, 0, 30, 200, 70}));
  // The comparison is exact: one message for each child that moved, in layout order, and none for
  // the hidden one. The client grows from 100 - 50 = 50 to 100 - 30 = 70.
  EXPECT_EQ(r.written(), (std::vector<Bounds>{{12, 0, 0, 200, 30}, {13, 0, 30, 200, 70}}));
  EXPECT_EQ(r.at(10)->getVisibleChildCount(), 2);

  // Hiding again, and showing a visible one, change nothing.
  EXPECT_EQ(r.server<MESSAGE_MS_HIDE>(11), 1);
  EXPECT_EQ(r.server<MESSAGE_MS_SHOW>(12), 1);
  EXPECT_TRUE(r.written().empty());

  // The shown child returns to its old place ahead of 12 and not to the end, so 12 moves back down
  // to 20.
  EXPECT_EQ(r.server<MESSAGE_MS_SHOW>(11), 1);
  EXPECT_EQ(BoundsOf(r.at(12)), (Bounds{12, 0, 20, 200, 30}));
  EXPECT_EQ(BoundsOf(r.at(13)), (Bounds{13, 0, 50, 200, 50}));
}

TEST(ComponentLayout, TheLatestAlignedChildIsPlacedLastAndSetAlignRepeatsAreDropped) {
  Rig r;
  r.create(10, 0);
  r.bounds(10, 0, 0, 100, 100);
  for (uint16_t id : {11, 12}) {
    r.create(id, 10);
    r.attach(id, 10);
    r.bounds(id, 0, 0, 100, id == 11 ? 10 : 20);
    r.align(id, kAlignTop);
  }
  EXPECT_EQ(r.at(11)->top, 0);
  EXPECT_EQ(r.at(12)->top, 10);
  // 11 changes to bottom and back to top: it is now the last top child.
  EXPECT_EQ(r.align(11, kAlignBottom), 1);
  // With 11 now behind 12 in the order, 12 takes 0 to 20 and 11, 10 high, follows at 20.
  EXPECT_EQ(r.align(11, kAlignTop), 1);
  EXPECT_EQ(r.at(12)->top, 0);
  EXPECT_EQ(r.at(11)->top, 20);
  EXPECT_EQ(r.align(11, kAlignTop), 0) << "the current alignment is not forwarded";
  // No alignment: out of the layout, bounds kept.
  EXPECT_EQ(r.align(12, kAlignNone), 1);
  // With 12 out of the layout, 11 moves up from 20 to 0 and the two overlap, as 12 stays where it
  // was.
  EXPECT_EQ(r.at(10)->alignedChildren.size(), 1u);
  EXPECT_EQ(r.at(11)->top, 0);
  EXPECT_EQ(r.at(12)->top, 0);
}

TEST(ComponentLayout, TheLayoutReachesOnlyAlignedChildrenAndRecursesThroughThem) {
  Rig r;
  r.create(10, 0);
  r.bounds(10, 0, 0, 300, 200);
  r.create(11, 10);
  r.attach(11, 10);   // aligned panel with a child of its own
  r.create(12, 11);
  r.attach(12, 11);
  r.align(12, kAlignClient);
  r.create(13, 10);
  r.attach(13, 10);   // never aligned
  r.bounds(13, 7, 7, 7, 7);
  // Aligned last on purpose: 12 was laid out earlier against the old size of 11, so it reaches 300
  // by 200 only if this layout goes on into 11.
  r.align(11, kAlignClient);
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 0, 0, 300, 200}));
  EXPECT_EQ(BoundsOf(r.at(12)), (Bounds{12, 0, 0, 300, 200})) << "the aligned child's own layout runs";
  EXPECT_EQ(BoundsOf(r.at(13)), (Bounds{13, 7, 7, 7, 7}));

  // A hook without aligned children lays nothing out, not even below.
  r.written();
  r.at(13)->calc_align();
  EXPECT_TRUE(r.written().empty());
}

TEST(ComponentLayout, ServerBoundsAreNeverForwardedAndOnlyChangesReachTheBrowser) {
  struct Case {
    const char* name;
    int16_t l, t, w, h;
    Bounds stored;
    bool written;
  };
  // The cases share one hook and build on each other, so their order matters: the third keeps the
  // width 30 of the first, and the fourth the height 50 of the third.
  const std::vector<Case> cases = {
      {"new bounds", 1, 2, 30, 40, {5, 1, 2, 30, 40}, true},
      {"the same again", 1, 2, 30, 40, {5, 1, 2, 30, 40}, false},
      {"negative width keeps the width", 3, 4, -1, 50, {5, 3, 4, 30, 50}, true},
      {"negative height keeps the height", 3, 4, 60, -1, {5, 3, 4, 60, 50}, true},
  };
  Rig r;
  r.create(5, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.bounds(5, c.l, c.t, c.w, c.h), 0);
    EXPECT_EQ(BoundsOf(r.at(5)), c.stored);
    // Reading also empties the writer, so each case sees only its own messages.
    std::vector<Bounds> sent = r.written();
    EXPECT_EQ(sent, c.written ? std::vector<Bounds>{c.stored} : std::vector<Bounds>{});
  }
}

TEST(ComponentLayout, GeometryQuestionsAreAnsweredHere) {
  Rig r;
  r.create(5, 0);
  r.bounds(5, 10, 20, 30, 40);
  int result = -1;
  auto q = r.ask<MESSAGE_MS_QUERYCOORS>(5, &result);
  // A result of 0 keeps the question from the browser; the answer stands in the message's own
  // fields, which is why ask returns the message.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(q->nLeft, 10);
  EXPECT_EQ(q->nTop, 20);
  EXPECT_EQ(q->nRight, 30) << "the width, not the right edge";
  EXPECT_EQ(q->nBottom, 40);
  EXPECT_EQ(q->nClientWidth, 30);
  EXPECT_EQ(q->nClientHeight, 40);
  auto rect = r.ask<MESSAGE_MS_GETCLIENTRECT>(5, &result);
  EXPECT_EQ(result, 0);
  // The last two are width and height here as well; right and bottom edges would be 40 and 60.
  EXPECT_EQ((std::vector<int16_t>{rect->Coord1, rect->Coord2, rect->Coord3, rect->Coord4}),
            (std::vector<int16_t>{10, 20, 30, 40}));
  EXPECT_EQ(r.ask<MESSAGE_MS_GETCLIENTHEIGHT>(5, &result)->nClientHeight, 40);
  // Each ask overwrites the result, so it is checked in a statement of its own after the call.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(r.ask<MESSAGE_MS_GETCLIENTWIDTH>(5, &result)->nClientWidth, 30);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(r.ask<MESSAGE_MS_GETWHANDLE>(5, &result)->handle, 0xFFFFFFFFu);
  EXPECT_EQ(result, 0);
  // Never for the browser; plain ones are forwarded.
  EXPECT_EQ(r.server<MESSAGE_MS_SETMSG>(5), 0);
  EXPECT_EQ(r.server<MESSAGE_MS_SHOWHINT>(5), 0);
  EXPECT_EQ(r.server<MESSAGE_MS_SETTEXT>(5), 1);
  EXPECT_EQ(r.server<MESSAGE_MS_SETFONT>(5), 1);
}

TEST(ComponentLayout, InsideAScrollAreaTheBrowserAnswersAndKeepsTheClientHeight) {
  Rig r;
  r.create<MESSAGE_MS_CREATESCROLLAREA>(10, 0);
  r.bounds(10, 0, 0, 200, 100);
  r.create(11, 10);
  r.attach(11, 10);
  r.bounds(11, 0, 0, 50, 500);
  // The width is 200 - 17 = 183, while the height stays 500 although the area is only 100 high;
  // elsewhere a client child would be cut to the container's height.
  r.align(11, kAlignClient);
  // The width less the browser's scroll bar (17 in the rig), its own height.
  EXPECT_EQ(BoundsOf(r.at(11)), (Bounds{11, 0, 0, 183, 500})) << "its own client height";
  // A result of 1 passes the question on to the browser, unlike for a component outside a scroll
  // area.
  EXPECT_EQ(r.server<MESSAGE_MS_QUERYCOORS>(11), 1);
  // A dialog answers inside a scroll area too.
  r.create<MESSAGE_MS_CREATEDIALOG>(12, 10);
  r.attach(12, 10);
  EXPECT_EQ(r.server<MESSAGE_MS_QUERYCOORS>(12), 0);
}

TEST(ComponentLayout, CssIsFixedOnItsWayToTheBrowser) {
  Rig r;
  r.create(5, 0);
  int result = -1;
  // The declaration after the CSS comment shows that only the comment is cut and not the rest of
  // the text; the exact spacing is left open.
  auto m = r.ask<MESSAGE_MS_SETCSS>(5, &result, [](MESSAGE_MS_SETCSS& css) { css.cCSS = "color: red; /* note */ margin: 0;"; });
  EXPECT_EQ(result, 1);
  const std::string out = m->cCSS.c_str();
  EXPECT_EQ(out.find("note"), std::string::npos) << out;
  EXPECT_NE(out.find("margin"), std::string::npos) << out;
}
