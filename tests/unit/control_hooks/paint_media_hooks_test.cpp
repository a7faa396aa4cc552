// The painting, media and view hooks: the codes of each kind, image names
// inside shape descriptions, tree nodes and tree images made loadable, the
// media player's file as its user URL, the bitmap's size answers and the
// embedded browser's empty URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_rig.h"
#include "lib/hooks/media_hooks.h"
#include "lib/hooks/paint_hooks.h"

using control_test::Bytes;
using control_test::ControlRig;
using control_test::Fill;
using control_test::hex;
using control_test::KindCase;
using control_test::Make;
using control_test::ToServer;

namespace {

const char kPaintOk[] = "resources/images/ok.png";  // the store's answer for "ok.png"

// Builds the string from the stored length, so a text holding a zero character is compared whole
// and not just up to it.
std::string Text(const tString& s) { return std::string(s.c_str(), size_t(s.Length())); }

// Copies the list in order into a vector, so one comparison covers the number of texts, their
// order and their content.
std::vector<std::string> PaintTexts(const tStringList& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.GetCount(); ++i) out.emplace_back(list.GetString(i));
  return out;
}

}  // namespace

// In each row the first list holds the codes that go on to the browser and the second those that
// end in the hook. Some places in the second list depend on state: the bitmap answers the two size
// codes itself only while autoSize is off.
TEST(PaintMediaHooks, EachKindForwardsItsCodesAndKeepsOnlyItsOwn) {
  const std::vector<KindCase> cases = {
      {"TPaintPanelHook",
       &Make<MESSAGE_MS_CREATEPAINTPANEL>,
       {MS_PPADDSHAPE, MS_PPSAVETOPNG, MS_PPSETPOSITION, MS_PPSETVISIBLE, MS_PPADDCOMMAND, MS_TPPCLEARALL,
        MS_TPPDEFINESCALE, MS_TPPDEFINERELEASEBUTTON, MS_TPPSETIMAGESIZE, MS_TPPDEFTRANSPBACK, MS_TPPBLINKER,
        MS_TPPINSERTBLINKER, MS_TPPDELETEBLINKER, MS_TPPSETTOOLTIP, MS_TPPDEFINEGRADIENT, MS_TPPDEFGRADHOV,
        MS_TPPSETCANMOVE, MS_TPPSETCANDEFORM, MS_TPPDELETEITEM, MS_PPCOMMCCOLOR, MS_PPCOMMCPOS},
       {MS_SETALIGNMENT, MS_PPCOMMANTIALIAS, MS_SETBOUNDS}},
      {"TBitmapHook",
       &Make<MESSAGE_MS_CREATEBMP>,
       {MS_SETBMPSTRETCH, MS_SETBMPAUTOSIZE, MS_SETBMPNOBORDER, MS_SETBMPEMPTY, MS_BMPTRANSPARENT, MS_DOCKONBMP},
       // Without autoSize the size questions are answered here.
       {MS_SETSTYLE, MS_GETCLIENTHEIGHT, MS_GETCLIENTWIDTH}},
      {"TSVGHook", &Make<MESSAGE_MS_CREATESVG>, {MS_SETSVGTEXT, MS_SETSVGTEXT2}, {MS_SETBOUNDS}},
      {"TDrawerHook",
       &Make<MESSAGE_MS_CREATEDRAWER>,
       {MS_SETTEXT},
       {MS_DROPENIMAGE, MS_DRSAVEIMAGE, MS_DRRESIZEIMAGE, MS_DRCLEARIMAGE, MS_DRSETFONTTEXT, MS_DRSETCOLORS,
        MS_DRSETPENWIDTH, MS_DRSETTYPE, MS_DRADDTEXT, MS_DRUNDO, MS_DRCROP, MS_DRPASTE}},
      {"TChartWinHook",
       &Make<MESSAGE_MS_CREATEGRAPHIC>,
       {MS_GRPADD, MS_GRPANIMATE, MS_GRPAXISVISIBLE, MS_GRPCHANGEROTATION, MS_GRPCHGPAGE, MS_GRPCREATESERIE,
        MS_GRPDELSERIE, MS_GRPGANTTCONN, MS_GRPL3D, MS_GRPPAGEPOINTS, MS_GRPSAVETOIMAGE, MS_GRPSCROLL,
        MS_GRPSETAXISPROP, MS_GRPSETGRADIENT, MS_GRPSETLEGENPROP, MS_GRPSETMARGIN, MS_GRPSETRANGEY, MS_GRPSETTITLE,
        MS_GRPZOOM},
       {MS_SETBOUNDS}},
      {"TMediaPlayerHook",
       &Make<MESSAGE_MS_CREATEMPLAYER>,
       {MS_TMEDPOPENFILE, MS_MPGETVOLUME, MS_TMEDPPLAY, MS_TMEDPSTOP, MS_TMEDPPAUSE, MS_TMEDPSETVOLUME,
        MS_TMEDPSETPLAYCOUNT, MS_TMEDPSETSHOWBAR, MS_TMEDPSETMUTE},
       {MS_SETBOUNDS}},
      {"TTreeHook",
       &Make<MESSAGE_MS_CREATETREE>,
       {MS_TREEHASSRVCHANGE, MS_TREEADDTREE, MS_TREEADDTREE2, MS_TREEDELETECURRENTNODE, MS_TREERESET,
        MS_TREEGOTONODE, MS_TREECHANGEBMP, MS_TREECHANGEPROMPT, MS_TREEGETPROMPT, MS_TREEGETNIVEL,
        MS_TREEGETNODECOUNT, MS_TREECOLLAPSE, MS_TREESETSCROLL, MS_TTREESETFLAGS, MS_TTREESETCOLUMNS,
        MS_TTREESETCOLWIDTH, MS_TTREESETCOLSALIGN, MS_TREEGOTONODE2},
       {MS_TREEBEGINUPD, MS_TREEENDUPD}},
      {"TIBrowserHook",
       &Make<MESSAGE_MS_CREATEIEXPLORER>,
       {MS_SENDDLEXTLIST, MS_TIBROWSERNAVIGATE, MS_TIBROWSERPRINT},
       {MS_TIBROWSERGETURL}},
      {"TWebEngineHook",
       &Make<MESSAGE_MS_CREATEWEBENGINE>,
       {MS_WEBENGINENAVIGATE, MS_WEBENGINEPRINT, MS_WEBENGINERUNJAVASCRIPT, MS_WEBENGINEGOBACK, MS_WEBENGINEFORWARD,
        MS_WEBENGINESETWSPORT, MS_WEBENGINESETASMAIN, MS_WEBENGINESETHTML, MS_WEBENGINEPRINTPDF, MS_WEBENGSETALLOWS},
       {MS_SETBOUNDS}},
      {"TWebChannelHook",
       &Make<MESSAGE_MS_CREATEWEBCHANNEL>,
       {MS_WEBCHANNELQUELMTOJS, MS_WEBCHANNELCONNECT, MS_WEBCHANNELDISCONNECT},
       {MS_SETBOUNDS}},
      {"TXmlViewerHook", &Make<MESSAGE_MS_CREATEXMLVIEWER>, {MS_XMLVIEWERSET}, {MS_SETBOUNDS}},
      {"TPageViewHook",
       &Make<MESSAGE_MS_CREATEPAGEVIEW>,
       {MS_SETHIGHLIGHT, MS_GETNUMHIGHLIGHTS, MS_PAGEVIEWFONTS, MS_PAGEVIEWPAGESIZE, MS_PAGEVIEWPRINT,
        MS_PAGEVIEWZOOM, MS_PAGEVIEWBMPS},
       {MS_SETBOUNDS}},
      {"TPrinterSpoolHook",
       &Make<MESSAGE_MS_CREATEPRINTERSPOOL>,
       {MS_PRTSPOOLSETPAGE, MS_PRTSPOOLSETPORTRAIT, MS_PRTSPOOLSETPAGESIZE, MS_PRTSPOOLSETZOOM,
        MS_PRTSPOOLSETCASESENSITIVE, MS_PRTSPOOLSETTEXTHIGHLIGHT},
       {MS_SETBOUNDS}},
      {"TTPViewerHook", &Make<MESSAGE_MS_CREATETPVIEWER>, {MS_SETTEXT, MS_SETCSS}, {MS_SETBOUNDS, MS_GETCLIENTWIDTH}},
      {"TOleContainerHook",
       &Make<MESSAGE_MS_CREATEOLECONTAINER>,
       {MS_OLEOPENFROMFILE, MS_OLEDOVERDDEFAULT, MS_OLEALLOWINPLACE},
       {MS_SETBOUNDS}},
  };
  for (const KindCase& c : cases) control_test::CheckCodes(c);
}

// A shape is a text of key=value pairs separated by ";". It is taken apart and written anew only
// when it has an image-file key; the new text has lower-case keys and a ";" after each pair.
TEST(PaintMediaHooks, ShapeImagesBecomeTheStoresNames) {
  const std::string U = kPaintOk;
  // In the first row "rpo:" is cut, ok.png becomes its URL, and TYPE and X turn into lower case.
  // With "rpo:rpo:ok.png" only the first prefix goes; the rest, "rpo:ok.png", is unknown to the
  // store and stays as a name. "Image-File=" has no value, so its pair is dropped and the result
  // is empty.
  const struct {
    std::string text;
    std::string shape;
  } cases[] = {
      {"TYPE=rect;Image-File=rpo:ok.png;X=1", "type=rect;image-file=" + U + ";x=1;"},
      // An image the store does not know keeps its name, without the prefix.
      {"TYPE=rect;Image-File=rpo:none.png;X=1", "type=rect;image-file=none.png;x=1;"},
      // No image: exactly as it came, no trailing ";" added.
      {"type=rect;x=1", "type=rect;x=1"},
      {"Hint=a=b;X=1", "Hint=a=b;X=1"},
      // A value keeps every "=" after the key's: the same pair reaches the
      // browser whole with an image beside it or without.
      {"image-file=a=b;flag", "image-file=a=b;"},
      {"image-file=ok.png;Hint=a=b", "image-file=" + U + ";hint=a=b;"},
      // The prefix is cut at its first occurrence; the key in any case.
      {"IMAGE-FILE=dir/rpo:OK.PNG", "image-file=" + U + ";"},
      {"image-file=rpo:rpo:ok.png", "image-file=rpo:ok.png;"},
      // Nothing between two ";", and pairs without a key or a value, are dropped.
      {";;image-file=ok.png;;=x;k=;", "image-file=" + U + ";"},
      {"Image-File=", ""},
  };
  ControlRig r;
  // One panel serves all rows, since each row sends a message of its own and only that message is
  // read back.
  r.make<MESSAGE_MS_CREATEPAINTPANEL>(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int result = -1;
    auto m = r.ask<MESSAGE_MS_PPADDSHAPE>(2, &result, [&](MESSAGE_MS_PPADDSHAPE& s) { s.textParser = c.text.c_str(); });
    // The browser gets the shape in every row, whether it was rewritten, left alone or came out
    // empty.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Text(m->textParser), c.shape);
  }
}

// Both messages that add nodes carry one flat list of texts, and the hook finds the images by
// position alone: the fifth and sixth of every six.
TEST(PaintMediaHooks, TreeNodeImagesAndStateImagesBecomeTheStoresNames) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATETREE>(3);
  // Six texts a node: prompt, cargo, ids, level, then the two images.
  const std::vector<std::string> nodes = {"Root", "c1", "id1", "1", "ok.png", "none.png",
                                          "Leaf", "c2", "id2", "2", "OK.PNG", "",
                                          "ok.png"};
  // Thirteen texts make two full nodes and one text over. The last one looks like an image, but it
  // is the first text of a third, unfinished node and so stays. An unknown image turns into an
  // empty text, unlike in a shape, where it keeps its name.
  const std::vector<std::string> shown = {"Root", "c1", "id1", "1", kPaintOk, "", "Leaf", "c2", "id2", "2", kPaintOk, "",
                                          "ok.png"};
  for (uint16_t code : {uint16_t(MS_TREEADDTREE), uint16_t(MS_TREEADDTREE2)}) {
    SCOPED_TRACE(code);
    // Built by hand and not through ask, so that one loop body can serve two message types chosen
    // at run time.
    std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(3, code));
    // The two types are distinct but both have a cNodes list. The reference points into the
    // message, so it is valid only while m lives, and each cast has to match the code the message
    // was created with.
    tStringList& list = code == MS_TREEADDTREE ? static_cast<MESSAGE_MS_TREEADDTREE*>(m.get())->cNodes
                                               : static_cast<MESSAGE_MS_TREEADDTREE2*>(m.get())->cNodes;
    Fill(list, nodes);
    // The hook changes the texts in place, so the list bound above shows the result without being
    // fetched again.
    EXPECT_EQ(r.hook.exec(m.get()), 1);
    EXPECT_EQ(PaintTexts(list), shown);
  }
  int result = -1;
  auto bmp = r.ask<MESSAGE_MS_TREECHANGEBMP>(3, &result, [](MESSAGE_MS_TREECHANGEBMP& m) {
    m.image1 = "ok.png";
    m.image2 = "none.png";
    // The same text as image1, in a field that is no image, to show that the hook goes by the
    // field and not by what the text looks like.
    m.ID_CODE = "ok.png";
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Text(bmp->image1), kPaintOk);
  EXPECT_EQ(Text(bmp->image2), "");
  EXPECT_EQ(Text(bmp->ID_CODE), "ok.png");
}

TEST(PaintMediaHooks, TheMediaFileIsPlayedFromTheUserDirectory) {
  ControlRig r;
  // This has to come before user_url is read, as the expected names below are built from that URL.
  r.hook.resources->setUserDirectory("site", "5e55105e55105e55105e55105e55105e");
  const std::string url = r.hook.resources->user_url;
  // With an empty URL the rows would expect bare file names and could no longer show that the
  // user's URL is put in front.
  ASSERT_FALSE(url.empty());
  r.make<MESSAGE_MS_CREATEMPLAYER>(4);
  // Only the last part of a path counts, in lower case: "C:\\Media\\Clip.MP4" gives the URL
  // followed by "clip.mp4". An empty name and ".." give an empty text, not the bare URL of the
  // directory.
  const struct {
    std::string file;
    std::string played;
  } cases[] = {
      {"C:\\Media\\Clip.MP4", url + "clip.mp4"},
      {"song.ogg", url + "song.ogg"},
      {"", ""},
      {"..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    int result = -1;
    auto m = r.ask<MESSAGE_MS_TMEDPOPENFILE>(4, &result, [&](MESSAGE_MS_TMEDPOPENFILE& o) { o.file = c.file.c_str(); });
    // The message is forwarded even when no file name is left in it.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Text(m->file), c.played);
  }
}

TEST(PaintMediaHooks, ABitmapIsMeasuredByTheBrowserOnlyWhenSizedToItsImage) {
  ControlRig r;
  auto* bmp = dynamic_cast<TBitmapHook*>(r.make<MESSAGE_MS_CREATEBMP>(5));
  ASSERT_NE(bmp, nullptr);
  // The size stays with the hook, which is where the later answers of 48 and 64 come from.
  EXPECT_EQ(r.bounds(5, 1, 2, 64, 48), 0);
  r.written();
  // Switches the flag the way the server does, through the message, and returns whether the
  // browser gets it too.
  const auto autoSize = [&](bool on) {
    return r.server<MESSAGE_MS_SETBMPAUTOSIZE>(5, [&](MESSAGE_MS_SETBMPAUTOSIZE& m) { m.lAutoSize = on ? 1 : 0; });
  };
  // The second false shows that the flag can be cleared again and that the hook then goes back to
  // answering with its own size.
  for (bool on : {false, true, false}) {
    SCOPED_TRACE(on);
    // Unlike the size questions, the switch itself goes to the browser in both directions.
    EXPECT_EQ(autoSize(on), 1);
    EXPECT_EQ(bmp->autoSize, on);
    int result = -1;
    auto h = r.ask<MESSAGE_MS_GETCLIENTHEIGHT>(5, &result);
    // 1 means the question is passed on to the browser; 0 means the hook has filled in the answer.
    // The result is used again for the width, so it has to be checked before the next ask.
    EXPECT_EQ(result, on ? 1 : 0);
    auto w = r.ask<MESSAGE_MS_GETCLIENTWIDTH>(5, &result);
    EXPECT_EQ(result, on ? 1 : 0);
    // Answered here: the size the module gave the bitmap.
    if (!on) {
      // The numbers are compared only while the hook answers; with autoSize on they are the
      // browser's to give.
      EXPECT_EQ(h->nClientHeight, 48);
      EXPECT_EQ(w->nClientWidth, 64);
    }
  }
  // A bitmap shows images: a name goes to the browser as the store's.
  int result = -1;
  auto name = r.ask<MESSAGE_MS_SETBMPNAME>(5, &result, [](MESSAGE_MS_SETBMPNAME& m) { m.cImageName = "ok.png"; });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Text(name->cImageName), kPaintOk);
}

// The URL question ends in the hook: the answer is cleared and sent back without a round trip to
// the browser.
TEST(PaintMediaHooks, TheEmbeddedBrowserAnswersAnEmptyUrlItself) {
  ControlRig r;
  r.make<MESSAGE_MS_CREATEIEXPLORER>(6);
  int result = -1;
  // Whatever the answer held before, the server gets an empty text.
  auto m = r.ask<MESSAGE_MS_TIBROWSERGETURL>(6, &result, [](MESSAGE_MS_TIBROWSERGETURL& q) { q.sURL = "stale"; });
  EXPECT_EQ(result, 0);
  // Compares the whole encoded answer with that of a new message of the same handle and code, so a
  // leftover anywhere in the encoding would show, not only in the text field. Hex keeps a mismatch
  // readable.
  EXPECT_EQ(hex(ToServer(m.get())), hex(ToServer(std::unique_ptr<TReceiveMessage>(
                                               TReceiveMessage::CreateMessage(6, MS_TIBROWSERGETURL))
                                               .get())));
  EXPECT_EQ(Text(m->sURL), "");
  EXPECT_EQ(r.appended(), "") << "the browser is not asked";
}
