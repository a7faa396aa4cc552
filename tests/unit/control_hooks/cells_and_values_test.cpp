// The table and input rules the control hooks apply, without a terminal:
// browse columns and their cells, grid rows and the grid's current column,
// the password mask, server line ends and a check box's style margins.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/hooks/browse_cells.h"
#include "lib/hooks/entry_values.h"
#include "lib_base/list.h"

namespace {

// Builds the list type the rewriting functions change in place.
tStringList List(const std::vector<std::string>& texts) {
  tStringList l;
  for (const std::string& t : texts) l.AddString(t.c_str());
  return l;
}

// Copies the list into a plain vector, so one comparison covers the number of cells, their order
// and their texts.
std::vector<std::string> Texts(const tStringList& l) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < l.GetCount(); ++i) out.emplace_back(l.GetString(i));
  return out;
}

// The store knows "ok.png" only; the lookups it was asked are noted.
struct Store {
  // Names are kept in the order asked, the empty name included, so a test can also prove that a
  // cell was not looked up.
  std::vector<std::string> asked;
  ImageLookup lookup() {
    // The function holds a pointer to this Store, which must outlive it. An empty answer is how an
    // unknown image is told.
    return [this](const std::string& name) {
      asked.push_back(name);
      return name == "ok.png" ? std::string("cache/ok.png") : std::string();
    };
  }
};

}  // namespace

TEST(BrowseColumns, ColumnsAreMadeInTurnAndNumbersThatNameNoColumnAreRefused) {
  BrowseColumns c;
  EXPECT_EQ(c.set(1, false), BrowseColumns::Set::Appended);
  EXPECT_EQ(c.set(2, true), BrowseColumns::Set::Appended);
  EXPECT_EQ(c.set(3, false), BrowseColumns::Set::Appended);
  EXPECT_EQ(c.set(3, true), BrowseColumns::Set::Updated);
  // An earlier column can be changed as well as the last one; column 2 goes from image back to
  // plain.
  EXPECT_EQ(c.set(2, false), BrowseColumns::Set::Updated);
  // With three columns, 4 is the only new number allowed; 5 would leave a gap. The two extremes
  // catch arithmetic on the number that overflows before the range is checked.
  for (int32_t bad : {0, -1, 5, 9, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()})
    EXPECT_EQ(c.set(bad, true), BrowseColumns::Set::Refused) << bad;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_FALSE(c.isBitmap(0));
  EXPECT_FALSE(c.isBitmap(1));
  EXPECT_TRUE(c.isBitmap(2));
  EXPECT_FALSE(c.isBitmap(3));  // past the last column
  EXPECT_EQ(c.set(4, true), BrowseColumns::Set::Appended);
  EXPECT_TRUE(c.isBitmap(3));
}

TEST(BrowseColumns, LineCellsLoseTheirMarkerAndImageColumnsTakeTheStoresAnswer) {
  BrowseColumns c;
  c.set(1, false);
  c.set(2, true);
  c.set(3, false);
  c.set(4, true);
  Store s;
  // "E unknown.png" loses its E and then the space in front, so the store is asked for
  // "unknown.png": names are trimmed at both ends.
  tStringList cells = List({"Ab", "Cok.png ", "Dz", "E unknown.png", "Eq", ""});
  RewriteBrowseLine(cells, c, s.lookup());
  // Cell 4 is an image column whose image is unknown: an empty text. Cell 5
  // has no column entry; the empty sixth has no marker to lose.
  EXPECT_EQ(Texts(cells), (std::vector<std::string>{"b", "cache/ok.png", "z", "", "q", ""}));
  EXPECT_EQ(s.asked, (std::vector<std::string>{"ok.png", "unknown.png"}));
}

TEST(BrowseColumns, ALineWithoutColumnsOnlyLosesMarkers) {
  BrowseColumns c;
  Store s;
  // "xok.png" becomes the name of a known image once its marker is gone, but with no image column
  // it stays plain text and the store is not asked.
  tStringList cells = List({"xok.png", "y"});
  RewriteBrowseLine(cells, c, s.lookup());
  EXPECT_EQ(Texts(cells), (std::vector<std::string>{"ok.png", ""}));
  EXPECT_TRUE(s.asked.empty());
}

TEST(GridRows, OnlyCellsWithTheExactImagePrefixAreLookedUp) {
  Store s;
  // "RPO_IMAGE" without the equals sign is ordinary text and stays. "RPO_IMAGE=" has the full
  // prefix, so the store is asked for an empty name, knows none, and the cell ends up empty.
  tStringList cells =
      List({"RPO_IMAGE=ok.png ", "rpo_image=ok.png", "x", "RPO_IMAGE=nope.png", "RPO_IMAGE", "", "RPO_IMAGE="});
  RewriteGridRow(cells, s.lookup());
  EXPECT_EQ(Texts(cells),
            (std::vector<std::string>{"RPO_IMAGE=cache/ok.png", "rpo_image=ok.png", "x", "", "RPO_IMAGE", "", ""}));
  EXPECT_EQ(s.asked, (std::vector<std::string>{"ok.png", "nope.png", ""}));
}

TEST(GridRows, HeaderImagesKeepTheirNameWhenUnknown) {
  Store s;
  EXPECT_EQ(HeaderImage("ok.png", s.lookup()), "cache/ok.png");
  EXPECT_EQ(HeaderImage("other.png", s.lookup()), "other.png");
}

TEST(GridColumns, TheCurrentColumnFollowsTheServerAndTheBrowserWithinTheColumnsMade) {
  GridColumns g;
  EXPECT_EQ(g.position(), 0);  // before any column message
  for (int i = 0; i < 7; ++i) g.add();
  struct Step {
    const char* what;
    bool server;  // go (from 1) or the browser's report (from 0)
    double value;
    bool taken;
    int32_t position;
  };
  // A refused step keeps the position before it. The report of -0.5 must be refused although
  // cutting it to a whole number would give a valid 0, so the range is judged before the fraction
  // is dropped. The same order matters for 1e300, NaN and infinity, whose conversion to an integer
  // is undefined.
  const Step steps[] = {
      {"go 4", true, 4, true, 3},
      {"go 0: no current column", true, 0, true, 0},
      {"go 7, the last", true, 7, true, 6},
      {"go 8 names no column", true, 8, false, 6},
      {"go -1", true, -1, false, 6},
      {"report 6.9", false, 6.9, true, 6},
      {"report 0", false, 0, true, 0},
      {"report 7 is past the last", false, 7, false, 0},
      {"report -0.5", false, -0.5, false, 0},
      {"report 1e300", false, 1e300, false, 0},
      {"report NaN", false, std::nan(""), false, 0},
      {"report infinity", false, std::numeric_limits<double>::infinity(), false, 0},
      {"report 2", false, 2, true, 2},
  };
  for (const Step& s : steps) {
    // The cast is exact because the server steps hold small whole numbers; the browser's value is
    // passed on as a double, since its odd values are what is tested.
    const bool taken = s.server ? g.go(int32_t(s.value)) : g.report(s.value);
    EXPECT_EQ(taken, s.taken) << s.what;
    EXPECT_EQ(g.position(), s.position) << s.what;
  }
}

TEST(GridColumns, RemovingColumnsKeepsTheCurrentOneInside) {
  GridColumns g;
  EXPECT_FALSE(g.go(1));  // a grid without columns has none to go to
  EXPECT_FALSE(g.remove(1));
  g.add();
  g.add();
  g.add();
  ASSERT_TRUE(g.go(3));
  EXPECT_FALSE(g.remove(0));
  EXPECT_FALSE(g.remove(4));
  EXPECT_EQ(g.count(), 3);
  EXPECT_TRUE(g.remove(1));
  EXPECT_EQ(g.count(), 2);
  EXPECT_EQ(g.position(), 1);  // was the third, now past the end: the last
  EXPECT_TRUE(g.remove(1));
  // With the last column gone the position rests at 0, not at -1. It names no column then, which
  // is why a report of 0 is refused below.
  EXPECT_TRUE(g.remove(1));
  EXPECT_EQ(g.count(), 0);
  EXPECT_EQ(g.position(), 0);
  EXPECT_FALSE(g.report(0));
}

TEST(EntryValues, PasswordMaskHasOneAsteriskPerCharacter) {
  EXPECT_EQ(PasswordMask(7), "*******");
  EXPECT_EQ(PasswordMask(1), "*");
  EXPECT_EQ(PasswordMask(0), "");
  // A negative length has to be caught first: used as an unsigned string size it would become a
  // huge number.
  EXPECT_EQ(PasswordMask(-3), "");
}

TEST(EntryValues, LineEndsBecomeCarriageReturnLineFeed) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\nc\r", "a\r\nb\r\nc"},
      {"", ""},
      {"\n\n", "\r\n\r\n"},
      {"\r\r", ""},
      {"no ends", "no ends"},
  };
  for (const auto& c : cases) {
    std::string t = c.in;
    ServerLineEnds(t);
    EXPECT_EQ(t, c.out) << c.in;
  }
}

TEST(EntryValues, CheckBoxMarginsComeFromTheBlocksThatApplyToIt) {
  // The names column only tells whether a vertical margin is mentioned in the text. It is true
  // even where no block applies, as for qlabel, and the margins then stay 0.
  const struct {
    const char* css;
    bool names;
    int32_t top, bottom;
  } cases[] = {
      {"qcheckbox { margin-top: 3px; margin-bottom: 4px }", true, 3, 4},
      {"qlabel { margin-top: 9px }", true, 0, 0},
      {"{margin-bottom:1}", true, 0, 1},
      {"tcheckbox{margin-top:2px} qwidget{margin-top:5px}", true, 5, 0},  // the later block wins
      {"qabstractbutton { margin-top: -2px; margin-bottom: +6 }", true, -2, 6},
      {"qcheckbox { margin-top: px; margin-bottom: 99999999999px }", true, 0, 0},
      // Without its own colon, margin-top takes the next colon's value.
      {"qcheckbox { margin-top 7px; margin-bottom: 2 }", true, 2, 2},
      {"qcheckbox { margin-top 7px }", true, 0, 0},
      {"qcheckbox { color: red }", false, 0, 0},
      {"qcheckbox { margin-top: 4px", true, 0, 0},  // no closing brace: no block
      {"qcheckbox margin-top: 4px", true, 0, 0},     // no block at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesVerticalMargin(c.css), c.names) << c.css;
    const CheckBoxMargins m = ReadCheckBoxMargins(c.css);
    EXPECT_EQ(m.top, c.top) << c.css;
    EXPECT_EQ(m.bottom, c.bottom) << c.css;
  }
}

TEST(EntryValues, MeasuredHeightOnlyGrowsAboveTheMinimum) {
  int16_t measured = 21;
  // The arguments are the height held, the minimum and the new measurement. An equal value and one
  // below the minimum are both turned down.
  EXPECT_FALSE(TakeMeasuredHeight(&measured, 21, 21));
  EXPECT_FALSE(TakeMeasuredHeight(&measured, 21, 10));
  EXPECT_TRUE(TakeMeasuredHeight(&measured, 21, 30));
  EXPECT_EQ(measured, 30);
  EXPECT_FALSE(TakeMeasuredHeight(&measured, 21, 30));
  // A smaller height than the one held is still taken, 22 after 30, as long as it lies above the
  // minimum of 21.
  EXPECT_TRUE(TakeMeasuredHeight(&measured, 21, 22));
  EXPECT_EQ(measured, 22);
  EXPECT_EQ(HeightWithMargins(20, {3, 4}), 27);
  // Adding 20 to the largest 32-bit number would overflow that type, yet the result must stop at
  // the 16-bit maximum.
  EXPECT_EQ(HeightWithMargins(20, {std::numeric_limits<int32_t>::max(), 0}), std::numeric_limits<int16_t>::max());
}
