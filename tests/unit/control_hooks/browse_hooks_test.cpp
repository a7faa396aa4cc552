// The browse and grid hooks: the codes of each kind, image cells and header
// images rewritten for the browser, the browse's column kinds, and the grid's
// current column as the server moves it, the browser reports it and the
// server asks for it, held to the columns the grid was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_rig.h"
#include "lib/hooks/browse_hooks.h"
#include "support/log_capture.h"

using control_test::Bytes;
using control_test::ControlRig;
using control_test::Fill;
using control_test::hex;
using control_test::KindCase;
using control_test::Make;
using control_test::MethodCall;
using control_test::ToBrowser;
using control_test::ToServer;

namespace {

const char kOk[] = "resources/images/ok.png";  // the store's answer for "ok.png"

// Sends one column definition, its number counted from 1, as the server would. The value handed
// back is the hook's verdict: 1 lets the message go on to the browser, 0 means the hook dealt with
// it here.
int SetColumn(ControlRig& r, uint16_t id, int32_t order, bool bitmap) {
  return r.server<MESSAGE_MS_TCBROWSESETCOLUMN>(id, [&](MESSAGE_MS_TCBROWSESETCOLUMN& m) {
    m.nOrder = order;
    m.lBitmap = bitmap ? 1 : 0;
  });
}

// Asks for the grid's current column, counted from 0. The check inside demands result 0, so every
// caller also proves that the question never goes to the browser. Pass toServer to get the reply's
// bytes as the server would read them.
int32_t ColPos(ControlRig& r, uint16_t id, std::string* toServer = nullptr) {
  int result = -1;
  auto m = r.ask<MESSAGE_MS_TGRID_COLPOS>(id, &result);
  EXPECT_EQ(result, 0) << "answered here";
  if (toServer != nullptr) *toServer = ToServer(m.get());
  return m->colpos;
}

// The server counts columns from 1 while ColPos answers from 0, so GoColumn(r, 4, 3) is followed
// by a ColPos of 2.
int GoColumn(ControlRig& r, uint16_t id, int32_t column) {
  return r.server<MESSAGE_MS_TGRIDGOCOLUMN>(id, [&](MESSAGE_MS_TGRIDGOCOLUMN& m) { m.column = column; });
}

}  // namespace

TEST(BrowseHooks, EachKindForwardsItsCodesAndKeepsOnlyItsOwn) {
  // The first three kinds below share this list and the next, so a code added here has to hold for
  // all three of them.
  const std::vector<uint16_t> browseForwarded = {
      MS_TCBROWSESETCOLUMN,     MS_TCBROWSECLEARDATA,        MS_TCBROWSEENDTEXT,        MS_TCBROWSESETVSCROLL,
      MS_TCBROWSELINETEXT,      MS_TCBROWSESETLINECOLOR,     MS_TCBROWSEDOSCROLL,       MS_TCBROWSEGETROWCOUNT,
      MS_TCBROWSESELECTCOL,     MS_TCBROWSEGETCOLPOS,        MS_TCBROWSEGETCELRECT,     MS_TCBROWSEGETCAPTIONS,
      MS_TCBROWSESCROLLKIND,    MS_TCBROWSESETFREEZE,        MS_TCBROWSECOLDRAG,        MS_TCBROWSELINDRAG,
      MS_TCBROWSEHSCROLL,       MS_TCBROWSEVSCROLL,          MS_TCBROWSESETLINHAS,      MS_SETAUTOEDIT,
      MS_TCBROWSESETADJUSTCOLSIZE, MS_TCBROWSEHASHEADERCLICK, MS_TCBROWSEHASHEADERIMAGE, MS_TCBROWSEENDPAINT,
      MS_TCBROWSEGOLEFT,        MS_TCBROWSEGORIGHT,          MS_TCBROWSERESCOLCOUNT,    MS_TCBROWSECLRALTERROW,
      MS_TGRIDGOCOLUMN};
  // MS_SETALIGNMENT stands in this second list for the browse kinds but in the forwarded list of
  // the grid, so the two must not be merged.
  const std::vector<uint16_t> browseKept = {MS_SETALIGNMENT, MS_GETCLIENTWIDTH, MS_SETBOUNDS};
  const std::vector<KindCase> cases = {
      {"TCBrowseHook", &Make<MESSAGE_MS_CREATETCBROWSE>, browseForwarded, browseKept},
      {"TGetDadosHook", &Make<MESSAGE_MS_CREATEGETDADOS>, browseForwarded, browseKept},
      {"TMSSelbrHook", &Make<MESSAGE_MS_CREATESELBR>, browseForwarded, browseKept},
      {"TGridHook",
       &Make<MESSAGE_MS_CREATEGRID>,
       {MS_TGRID_COLORDER, MS_TGRID_CELLRECT, MS_TGRIDHEADERCLICK, MS_SETKEYVALUE, MS_TCBROWSEHASHEADERIMAGE,
        MS_TGRIDSETFREEZE, MS_GRIDALTINTERV, MS_TGRIDGOCOLUMN, MS_TGRIDSELECTIONMODE, MS_TGRIDSELECTROW,
        MS_TGRIDROWHEIGHT, MS_TGRIDSHOWGRID, MS_TGRIDADDCOLUMN, MS_TGRIDREMOVECOLUMN, MS_TGRIDSETROWDATA,
        MS_TGRIDCLEARROWS, MS_TGRIDSCROLLINES, MS_TGRIDROWCOLOR, MS_TGRIDCOLUMNCOLOR, MS_TGRIDSETCELLWIDGET,
        MS_TGRIDGETCOLSSIZE, MS_TGRIDSETCOLSIZE, MS_TGRIDHSCROLL, MS_SETHEADERCAPTION, MS_TGRIDCURSORPOS,
        MS_TGRIDCOLUMNFONT, MS_TGRIDCOLRESIZABLE, MS_TGRIDCOLMOVABLE, MS_TGRIDSETVISIBLEROWS, MS_TGRIDHIDEHEADER,
        // The grid has no handler of its own for the alignment of its text.
        MS_SETALIGNMENT},
       {MS_TGRID_COLPOS, MS_GETCLIENTWIDTH, MS_SETBOUNDS}},
      {"TGridContainerHook", &Make<MESSAGE_MS_CREATETGRIDCONTAINER>, {MS_TGRIDCONTAINERGETPOS}, {MS_SETBOUNDS}},
  };
  for (const KindCase& c : cases) control_test::CheckCodes(c);
}

TEST(BrowseHooks, ImageColumnsCellsReachTheBrowserAsTheStoresURLs) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATETCBROWSE>(3);
  EXPECT_EQ(SetColumn(r, 3, 1, false), 1);
  EXPECT_EQ(SetColumn(r, 3, 2, true), 1);
  EXPECT_EQ(SetColumn(r, 3, 3, false), 1);
  int result = -1;
  // The first character of each cell is a marker that is dropped: "Ab" arrives as "b". "Cok.png "
  // loses its C and the trailing space before the store is asked for "ok.png". The expected bytes
  // are code, handle, line, cell count and then the texts.
  auto line = r.ask<MESSAGE_MS_TCBROWSELINETEXT>(3, &result, [](MESSAGE_MS_TCBROWSELINETEXT& m) {
    m.nLine = 2;
    Fill(m.cText, {"Ab", "Cok.png ", "Dz", "Eq"});
  });
  EXPECT_EQ(result, 1);
  // Column 2 shows images; the fourth cell has no column.
  EXPECT_EQ(hex(ToBrowser(line.get())),
            hex(Bytes().u16(MS_TCBROWSELINETEXT).u16(3).i32(2).i32(4).t("b").t(kOk).t("z").t("q")));

  // A later definition changes the column; an unknown image is an empty cell.
  EXPECT_EQ(SetColumn(r, 3, 3, true), 1);
  // With column 3 now an image column, "Dok.png" becomes the store's path, where "Dz" in the first
  // line passed as plain "z".
  auto second = r.ask<MESSAGE_MS_TCBROWSELINETEXT>(3, &result, [](MESSAGE_MS_TCBROWSELINETEXT& m) {
    m.nLine = 3;
    Fill(m.cText, {"Ab", "Cnone.png", "Dok.png"});
  });
  EXPECT_EQ(hex(ToBrowser(second.get())),
            hex(Bytes().u16(MS_TCBROWSELINETEXT).u16(3).i32(3).i32(3).t("b").t("").t(kOk)));
  // Defining column 3 again changed it in place, and the fourth cell of the first line did not
  // create a column, so the count is still three.
  EXPECT_EQ(r.as<TCBrowseHook>(3)->columns.size(), 3u);
}

TEST(BrowseHooks, AColumnNumberThatNamesNoColumnIsRefusedWithALogLine) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATETCBROWSE>(3);
  SetColumn(r, 3, 1, false);
  SetColumn(r, 3, 2, false);
  SetColumn(r, 3, 3, false);
  // With three columns made, 1 to 3 change a column and 4 would append one; these values lie
  // outside that range. The log is captured anew for each, so every refusal must write its own
  // line.
  for (int32_t bad : {0, 9, -1}) {
    LogCapture log;
    EXPECT_EQ(SetColumn(r, 3, bad, true), 1) << "the browser keeps its own columns";
    EXPECT_TRUE(log.contains("[WARN] Browse 3: column " + std::to_string(bad))) << log.str();
  }
  auto* b = r.as<TCBrowseHook>(3);
  ASSERT_EQ(b->columns.size(), 3u);
  // Index 3 is one past the last column and must read as false too. A refused definition that had
  // still stored its image flag would show up here.
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(b->columns.isBitmap(i)) << i;
  // The next column is made as usual.
  SetColumn(r, 3, 4, true);
  // isBitmap counts from 0, so column 4 of the server is index 3.
  EXPECT_TRUE(b->columns.isBitmap(3));
}

TEST(BrowseHooks, HeaderImagesAndGridImageCells) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATETCBROWSE>(3);
  r.make<MESSAGE_MS_CREATEGRID>(4);
  int result = -1;
  // The browse and the grid must give the same answers to this message, so both handles run
  // through the same checks.
  for (uint16_t id : {uint16_t(3), uint16_t(4)}) {
    auto known = r.ask<MESSAGE_MS_TCBROWSEHASHEADERIMAGE>(id, &result, [](MESSAGE_MS_TCBROWSEHASHEADERIMAGE& m) {
      m.nCol = 1;
      m.cImage = "ok.png";
    });
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(known->cImage.c_str(), kOk);
    auto unknown = r.ask<MESSAGE_MS_TCBROWSEHASHEADERIMAGE>(id, &result, [](MESSAGE_MS_TCBROWSEHASHEADERIMAGE& m) {
      m.cImage = "none.png";
    });
    EXPECT_STREQ(unknown->cImage.c_str(), "none.png") << "an unknown header image keeps its name";
  }
  // The prefix is matched with its exact case and stays in front of the store's path, with the
  // trailing space gone. A cell whose image is unknown loses prefix and name alike, unlike a
  // header image, which keeps its name.
  auto row = r.ask<MESSAGE_MS_TGRIDSETROWDATA>(4, &result, [](MESSAGE_MS_TGRIDSETROWDATA& m) {
    m.row = 7;
    Fill(m.data, {"RPO_IMAGE=ok.png ", "rpo_image=ok.png", "x", "RPO_IMAGE=none.png"});
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(hex(ToBrowser(row.get())), hex(Bytes()
                                               .u16(MS_TGRIDSETROWDATA)
                                               .u16(4)
                                               .i32(7)
                                               .i32(4)
                                               .t(std::string("RPO_IMAGE=") + kOk)
                                               .t("rpo_image=ok.png")
                                               .t("x")
                                               .t("")));
}

TEST(GridHook, TheCurrentColumnIsAnsweredHereWithinTheColumnsMade) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEGRID>(4);
  std::string bytes;
  EXPECT_EQ(ColPos(r, 4, &bytes), 0) << "before any column";
  // The reply holds nothing but the position as a 32-bit number, without code or handle.
  EXPECT_EQ(hex(bytes), hex(Bytes().i32(0)));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r.server<MESSAGE_MS_TGRIDADDCOLUMN>(4), 1);

  // One table serves both directions. The value -100 in go marks a browser report, so no step may
  // use it as a column from the server; -3 is a real server value.
  struct Step {
    const char* what;
    int32_t go;       // a column from the server (from 1), or
    double report;    // the browser's (from 0) when go is -100
    int sendResult;   // what before_send gives the browser's report
    int32_t colpos;
    bool logged;
  };
  // The steps run in order on one grid of seven columns, and a refused step must leave the
  // position of the step before. After 6.9 is cut to 6, five refusals in a row keep 6. Going to 0
  // is no refusal: it sets position 0 without a warning. Adding or moving a step changes what the
  // later ones expect.
  const std::vector<Step> steps = {
      {"go 0", 0, 0, 0, 0, false},
      {"go 4", 4, 0, 0, 3, false},
      {"report 6.9", -100, 6.9, 0, 6, false},
      {"go 9 names no column", 9, 0, 0, 6, true},
      {"report 7 is past the last", -100, 7, 0, 6, true},
      {"report -1", -100, -1, 0, 6, true},
      {"report 1e300", -100, 1e300, 0, 6, true},
      {"go -3", -3, 0, 0, 6, true},
      {"go 7, the last", 7, 0, 0, 6, false},
      {"report 0", -100, 0, 0, 0, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // A new capture for each step keeps the warning of an earlier refusal from counting for this
    // one.
    LogCapture log;
    if (s.go != -100) {
      EXPECT_EQ(GoColumn(r, 4, s.go), 1) << "the browser moves its own grid";
    } else {
      auto call = MethodCall(4, 33992, {s.report});
      EXPECT_EQ(r.hook.before_send(call.get()), 0) << "never for the server";
    }
    EXPECT_EQ(ColPos(r, 4, &bytes), s.colpos);
    EXPECT_EQ(hex(bytes), hex(Bytes().i32(s.colpos)));
    EXPECT_EQ(log.contains("[WARN] Grid 4:"), s.logged) << log.str();
  }
  // An empty report is refused as well.
  LogCapture log;
  // Without a number there is no column to read, so the position stays at the 0 left by the last
  // step and the report still does not go to the server.
  auto empty = MethodCall(4, 33992, {});
  EXPECT_EQ(r.hook.before_send(empty.get()), 0);
  EXPECT_TRUE(log.contains("[WARN] Grid 4:"));
  EXPECT_EQ(ColPos(r, 4), 0);
}

TEST(GridHook, RemovedColumnsBoundTheCurrentColumn) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEGRID>(4);
  // Columns to remove are counted from 1, as in GoColumn.
  auto remove = [&](int32_t c) {
    return r.server<MESSAGE_MS_TGRIDREMOVECOLUMN>(4, [&](MESSAGE_MS_TGRIDREMOVECOLUMN& m) { m.column = c; });
  };
  for (int i = 0; i < 3; ++i) r.server<MESSAGE_MS_TGRIDADDCOLUMN>(4);
  GoColumn(r, 4, 3);
  EXPECT_EQ(ColPos(r, 4), 2);
  {
    LogCapture log;
    // There is no column 5 among three. The hook warns and leaves its count alone, yet still
    // forwards the message.
    EXPECT_EQ(remove(5), 1);
    EXPECT_TRUE(log.contains("[WARN] Grid 4: column 5 to remove"));
  }
  // Removing column 2 of three leaves positions 0 and 1, so the current position 2 falls off the
  // end and is pulled back to 1.
  EXPECT_EQ(remove(2), 1);
  EXPECT_EQ(ColPos(r, 4), 1) << "the current column moved to the last";
  EXPECT_EQ(r.as<TGridHook>(4)->columns.count(), 2);
}

TEST(GridHook, OnlyTheColumnReportStaysHereOtherBrowserMessagesGoToTheServer) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEGRID>(4);
  // Takes out what the grid's creation wrote, so the check for empty output further down speaks
  // only of the reports sent in between.
  r.written();
  // Bounds and coordinate reports are the base's for other kinds; a grid
  // sends them to the server as they came and keeps its own bounds.
  auto bounds = MethodCall(4, 198, {1, 2, 300, 200});
  EXPECT_EQ(r.hook.before_send(bounds.get()), 1);
  // The report carried 300 as its width; a width still at 0 shows the grid did not take it.
  EXPECT_EQ(r.at(4)->width, 0);
  auto coords = MethodCall(4, 626, {4, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(r.hook.before_send(coords.get()), 1);
  auto other = MethodCall(4, 41577, {});
  EXPECT_EQ(r.hook.before_send(other.get()), 1);
  // A header click is a message type of its own, not a method call, and has to pass through
  // before_send as well.
  ORH_MESSAGE_MS_TGRIDHEADERCLICKED click(4);
  EXPECT_EQ(r.hook.before_send(&click), 1);
  EXPECT_TRUE(r.written().empty());
  // For a browse the base takes the bounds.
  r.make<MESSAGE_MS_CREATETCBROWSE>(3);
  // The same numbers as for the grid above, with the opposite outcome: result 0, and the third
  // number becomes the browse's width.
  auto browse = MethodCall(3, 198, {1, 2, 300, 200});
  EXPECT_EQ(r.hook.before_send(browse.get()), 0);
  EXPECT_EQ(r.at(3)->width, 300);
}
