// Rows of the browse, chart, menu, character-mode, printing, file, client
// service and debugger messages in the three forms, picked for their unusual
// field types: dates, byte buffers and lists, 64-bit numbers and file times,
// string lists, doubles in answers and streams read as the rest of a reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec_bytes.h"
#include "remote/messages.h"

using namespace codectest;

namespace {

constexpr uint16_t kComp = 0x0203;

// A server message of kind receive, made and read as the connection does it.
std::unique_ptr<TMessage> received(uint16_t code, const std::string& bytes, std::string* failure = nullptr) {
  Conn conn(bytes);
  TReceiveMessage* m = nullptr;
  const std::string text = assertText([&] { m = TReceiveMessage::CreateMessage(kComp, code, &conn.reader); });
  if (failure != nullptr) *failure = text;
  EXPECT_TRUE(failure != nullptr || text.empty()) << text;
  return std::unique_ptr<TMessage>(m);
}

// The server's reply read into a message that was sent.
std::string readReply(TMessage* m, const std::string& bytes) {
  Conn conn(bytes);
  std::string text = assertText([&] { m->read_conn(&conn.reader); });
  if (text.empty()) {
    EXPECT_EQ(conn.in.Remain(), 0u) << "the reply is read to its end";
  }
  return text;
}

// The browser's binary request or answer, then what goes to the server.
std::string binaryToServer(TMessage* m, const std::string& request) {
  BufferReader r(request.data(), static_cast<unsigned>(request.size()));
  m->read_buffer(&r);
  Conn conn;
  m->write_conn(&conn.reader);
  return hex(conn.written());
}

std::string jsonToServer(TMessage* m, const std::string& request) {
  JsonDoc doc(request);
  JSON_Reader r(doc.tree, "ISO-8859-1", false);
  m->read_json(&r);
  Conn conn;
  m->write_conn(&conn.reader);
  return hex(conn.written());
}

std::string head(uint16_t code) { return "{\"type\":" + std::to_string(code) + ",\"comp\":" + std::to_string(kComp); }

template <class M>
std::unique_ptr<M> madeIn() {
  return std::unique_ptr<M>(new M(kComp));
}

}  // namespace

TEST(BrowseFields, LineTextsAsStringListAndCellRectangleAnswer) {
  auto m = received(0x0111, Bytes().i32(4).i32(3).z("a").z("").z("zz"));
  EXPECT_EQ(hex(frame(m.get())), hex(Bytes().u16(0x0111).u16(kComp).i32(4).i32(3).t("a").t("").t("zz")));
  EXPECT_EQ(json(m.get()), head(0x0111) + R"(,"nLine":4,"cText":["a","","zz"]})");

  // A request answered with four 16-bit coordinates, in either browser form.
  auto rect = received(0x8107, Bytes().i32(2).i32(9));
  EXPECT_EQ(json(rect.get()), head(0x8107) + R"(,"nCol":2,"nRow":9})");
  EXPECT_EQ(binaryToServer(rect.get(), Bytes().u16(10).u16(20).u16(300).u16(0xFFFF)),
            hex(Bytes().u16(10).u16(20).u16(300).u16(0xFFFF)));
  auto rectJson = madeIn<ORH_MESSAGE_MS_TCBROWSEGETCELRECT>();
  EXPECT_EQ(jsonToServer(rectJson.get(), R"({"nbottom":-1,"nRight":300,"nTop":20,"nLeft":10})"),
            hex(Bytes().u16(10).u16(20).u16(300).u16(0xFFFF)));

  // lHScroll is one byte in the browse, four in the grid.
  EXPECT_EQ(hex(frame(received(0x010E, Bytes().u8(1)).get())), hex(Bytes().u16(0x010E).u16(kComp).u8(1)));
  EXPECT_EQ(hex(frame(received(0x21D0, Bytes().i32(1)).get())), hex(Bytes().u16(0x21D0).u16(kComp).i32(1)));
}

TEST(ChartFields, DatesTravelAsDayTextsAndDoublesAsIs) {
  // MS_GRPADD: the time of day never reaches the browser; a zero date is "00/00/0000".
  auto m = received(0x01E2, Bytes().i32(1).i32(2).dbl(2.25).z("Q1").dbl(45000.75).dbl(0).i32(0xFF));
  EXPECT_EQ(hex(frame(m.get())), hex(Bytes().u16(0x01E2).u16(kComp).i32(1).i32(2).dbl(2.25).t("Q1")
                                         .t("15/03/2023").t("00/00/0000").i32(0xFF)));
  EXPECT_EQ(json(m.get()), head(0x01E2) + R"(,"nSerie":1,"nGraphType":2,"nValue":2.25,"sText":"Q1",)"
                                          R"("dDate1":"15/03/2023","dDate2":"00/00/0000","Color":255})");

  // MS_DGDRAWPOLY: the points are bytes the codecs never look into.
  auto poly = received(0x0339, Bytes().i32(3).u8(0).u8(0x80).u8(0xFF).i32(1).i32(2).i32(3).i32(4).i32(5));
  EXPECT_EQ(hex(frame(poly.get())),
            hex(Bytes().u16(0x0339).u16(kComp).i32(3).u8(0).u8(0x80).u8(0xFF).i32(1).i32(2).i32(3).i32(4).i32(5)));
  EXPECT_EQ(json(poly.get()), head(0x0339) + R"(,"aPoints":[0,-128,-1],"nBorderColor":1,"nBorderSize":2,)"
                                             R"("nBorderStyle":3,"nBackColor":4,"nBackStyle":5})");
}

TEST(ChartFields, SentBitmapNameAndTheServersBytesInReply) {
  auto m = madeIn<ORH_MESSAGE_MS_SENDBITMAP>();
  EXPECT_EQ(jsonToServer(m.get(), R"({"CNAME":"logo"})"), hex(Bytes().z("logo")));
  EXPECT_EQ(readReply(m.get(), Bytes().i32(2).u8(0x42).u8(0x4D)), "");
  EXPECT_EQ(hex(frame(m.get())), hex(Bytes().u16(0x00BA).u16(kComp).i32(2).u8(0x42).u8(0x4D)));
  EXPECT_EQ(json(m.get()), head(0x00BA) + R"(,"buffer":[66,77]})");
}

TEST(MenuFields, PopupMenuItemsStreamIsTheRestOfTheMessage) {
  // The stream carries no length of its own on the server's side.
  auto m = received(0x80B3, Bytes().i32(2).u8(1).u8(0).u8(0xFE));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(hex(frame(m.get())), hex(Bytes().u16(0x80B3).u16(kComp).i32(2).i32(3).u8(1).u8(0).u8(0xFE)));
  EXPECT_EQ(json(m.get()), head(0x80B3) + R"(,"nOptions":2,"buffer":[1,0,-2]})");

  auto empty = received(0x80B3, Bytes().i32(0));
  EXPECT_EQ(hex(frame(empty.get())), hex(Bytes().u16(0x80B3).u16(kComp).i32(0).i32(0)));
  // Fields before the stream are still required.
  std::string failure;
  received(0x80B3, Bytes().u16(1), &failure);
  EXPECT_NE(failure, "");
}

TEST(MenuFields, ClickedMenuOptionGoesOutAndTheAnswerComesBack) {
  auto m = madeIn<ORH_MESSAGE_MS_CLICKPTMENU>();
  EXPECT_EQ(binaryToServer(m.get(), Bytes().i32(4)), hex(Bytes().i32(4)));
  EXPECT_EQ(readReply(m.get(), Bytes().i32(-1)), "");
  EXPECT_EQ(json(m.get()), head(0x827D) + R"(,"nRet":-1})");
}

TEST(CharModeFields, StringListsAndTheIncludeAnswer) {
  auto m = received(0x02CF, Bytes().i32(2).z("Error 1").z("").u16(0x0044));
  EXPECT_EQ(hex(frame(m.get())), hex(Bytes().u16(0x02CF).u16(kComp).i32(2).t("Error 1").t("").u16(0x44)));
  EXPECT_EQ(json(m.get()), head(0x02CF) + R"(,"strlist":["Error 1",""],"ID":68})");
  std::string failure;
  received(0x02CF, Bytes().i32(1).z("only the list"), &failure);
  EXPECT_NE(failure, "") << "ID is required";

  // MS_4GLDBGGETINCLUDE: a byte buffer, a text and a flag in the answer.
  auto inc = received(0x037A, Bytes().z("std.ch"));
  EXPECT_EQ(json(inc.get()), head(0x037A) + R"(,"sName":"std.ch"})");
  EXPECT_EQ(binaryToServer(inc.get(), Bytes().i32(2).u8(7).u8(0xFF).t("").u8(1)),
            hex(Bytes().i32(2).u8(7).u8(0xFF).z("").u8(1)));
  auto incJson = madeIn<ORH_MESSAGE_MS_4GLDBGGETINCLUDE>();
  EXPECT_EQ(jsonToServer(incJson.get(), R"({"binCode":[7,-1,0],"sMsgError":"none","bRet":false})"),
            hex(Bytes().i32(3).u8(7).u8(0xFF).u8(0).z("none").u8(0)));
}

TEST(PrintFields, OptionalPrintJobStartReadsAShortMessage) {
  auto m = received(0xA244, Bytes().z("Laser"));
  EXPECT_EQ(json(m.get()), head(0xA244) + R"(,"cPrinterName":"Laser","cType":"","nLeftMargin":0,)"
                                          R"("nCoefH":0,"nCoefW":0,"cTitle":""})");
}

TEST(FileFields, FileTimesAnd64BitNumbers) {
  const int64_t fileTime = 133444555666777888;  // a file time of 2023
  auto m = received(0x8A8D, Bytes().z("a.exe").i64(fileTime).i32(3));
  EXPECT_EQ(hex(frame(m.get())), hex(Bytes().u16(0x8A8D).u16(kComp).t("a.exe").i64(fileTime).i32(3)));
  auto small = received(0x8A8D, Bytes().z("b").i64(4886718345).i32(1));
  EXPECT_EQ(json(small.get()), head(0x8A8D) + R"(,"sFileName":"b","dDateTime":4886718345,"nQtdArquivos":1})");
  EXPECT_EQ(jsonToServer(small.get(), R"({"bCreated":true})"), hex(Bytes().u8(1)));

  // MS_NANFORGOTO64 is optional: a message without its field reads as 0.
  auto go = received(0x2254, Bytes().i64(-2));
  EXPECT_EQ(hex(frame(go.get())), hex(Bytes().u16(0x2254).u16(kComp).i64(-2)));
  EXPECT_EQ(json(go.get()), head(0x2254) + R"(,"nGoto64":-2})");
  EXPECT_EQ(json(received(0x2254, Bytes()).get()), head(0x2254) + R"(,"nGoto64":0})");

  // MS_FILESEEK64 answered with a 64-bit position beyond 32 bits.
  auto seek = madeIn<ORH_MESSAGE_MS_FILESEEK64>();
  EXPECT_EQ(jsonToServer(seek.get(), R"({"nRet":5000000000})"), hex(Bytes().i64(5000000000)));
  EXPECT_EQ(binaryToServer(seek.get(), Bytes().i64(-1)), hex(Bytes().i64(-1)));
}

TEST(FileFields, DirectoryListingStreamGoesToTheServerWithoutLength) {
  auto m = received(0x815B, Bytes().z("*.txt").z("D").u8(0));
  const std::string listing("a\0b", 3);
  EXPECT_EQ(binaryToServer(m.get(), Bytes().i32(3).raw(listing)), hex(listing));
}

TEST(ClientServiceFields, BinaryListItemsGainAZeroByteAndDoubleAnswers) {
  auto m = received(0x8155, Bytes().i32(9).i32(2).i32(2).raw("hi").i32(0));
  EXPECT_EQ(hex(frame(m.get())),
            hex(Bytes().u16(0x8155).u16(kComp).i32(9).i32(2).i32(3).raw("hi").u8(0).i32(1).u8(0)));
  EXPECT_EQ(json(m.get()), head(0x8155) + R"(,"execCode":9,"binList":[[104,105,0],[0]]})");
  EXPECT_EQ(jsonToServer(m.get(), R"({"retList":["x",""]})"), hex(Bytes().i32(2).z("x").z("")));

  // MS_GETDISKSPACE: the free space is a double in the answer.
  auto disk = received(0x8168, Bytes().i32(3));
  EXPECT_EQ(binaryToServer(disk.get(), Bytes().dbl(1.5e12)), hex(Bytes().dbl(1.5e12)));
  auto diskJson = madeIn<ORH_MESSAGE_MS_GETDISKSPACE>();
  EXPECT_EQ(jsonToServer(diskJson.get(), R"({"nret":1234.5})"), hex(Bytes().dbl(1234.5)));
}

TEST(DebuggerFields, StreamRepliesAreReadAsTheRestOfTheReply) {
  // MS_DBGSTACK: the request is code and handle alone; the reply is a stream.
  auto stack = madeIn<ORH_MESSAGE_MS_DBGSTACK>();
  const std::string reply("main\0line 3", 11);
  EXPECT_EQ(readReply(stack.get(), reply), "");
  EXPECT_EQ(hex(frame(stack.get())), hex(Bytes().u16(0x8152).u16(kComp).i32(11).raw(reply)));
  EXPECT_EQ(readReply(stack.get(), Bytes()), "") << "an empty reply is an empty stream";
  EXPECT_EQ(json(stack.get()), head(0x8152) + R"(,"RetBuffer":[]})");

  // MS_DBGMAP_BY_FILTER (optional): the flag, then the stream.
  auto map = madeIn<ORH_MESSAGE_MS_DBGMAP_BY_FILTER>();
  EXPECT_EQ(jsonToServer(map.get(), R"({"sEnvironment":"env","sFilter":"*","applyField":4294967295,"searchRpo":1})"),
            hex(Bytes().z("env").z("*").i32(0xFFFFFFFF).i32(1)));
  EXPECT_EQ(readReply(map.get(), Bytes().u8(1).raw("xy")), "");
  EXPECT_EQ(json(map.get()), head(0xA251) + R"(,"bSuccess":true,"retBuffer":[120,121]})");
}

TEST(DebuggerFields, BuildWithTokenRequestAndShortReplies) {
  auto m = madeIn<ORH_MESSAGE_MS_DBGSTARTBUILD_WITH_TOKEN>();
  const std::string request = hex(Bytes().i32(2).u8(1).u8(2).z("env").dbl(45000).i32(1));
  EXPECT_EQ(jsonToServer(m.get(), R"({"accessToken":[1,2],"sEnv":"env","dtBuild":"15/03/2023","nDefragRpo":1})"),
            request);
  auto bin = madeIn<ORH_MESSAGE_MS_DBGSTARTBUILD_WITH_TOKEN>();
  EXPECT_EQ(binaryToServer(bin.get(), Bytes().i32(2).u8(1).u8(2).t("env").t("15/03/2023").i32(1)), request);

  // Optional: a reply with the flag alone leaves the rest empty and zero.
  EXPECT_EQ(readReply(m.get(), Bytes().u8(1)), "");
  EXPECT_EQ(json(m.get()), head(0xA24D) + R"(,"bOpenOk":true,"sMessage":"","nVersion":0,"nPatchCount":0})");
  // The same short reply to the required row fails at the text.
  auto plain = madeIn<ORH_MESSAGE_MS_DBGSTARTBUILD>();
  EXPECT_NE(readReply(plain.get(), Bytes().u8(1)), "");
  EXPECT_EQ(plain->bOpenOk, 1);
}
