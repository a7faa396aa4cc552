// Whole messages of the catalogue in the three forms: the message box, rows
// read with and without the required flag, rows with one side only.
#include <gtest/gtest.h>

#include <memory>

#include "codec_bytes.h"
#include "remote/messages.h"

using namespace codectest;

namespace {

template <class M>
std::unique_ptr<M> made(uint16_t comp = 7) {
  return std::unique_ptr<M>(new M(comp));
}

}  // namespace

TEST(MessageBox, ServerRequestReachesTheBrowserInBothForms) {
  Conn conn(Bytes().z("Save changes?").z("Editor").i32(0x23));
  // The handle comes first in this call and the code second, while a frame carries the code first.
  // The code alone selects the class, which is what makes the static_cast below valid.
  std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(0x0102, 0x809C, &conn.reader));
  ASSERT_NE(m, nullptr);
  auto* box = static_cast<ORH_MESSAGE_MS_MESSAGEBOX*>(m.get());
  EXPECT_STREQ(box->text.c_str(), "Save changes?");
  EXPECT_STREQ(box->caption.c_str(), "Editor");
  EXPECT_EQ(box->flags, 0x23);
  EXPECT_EQ(box->nreturn, 0);

  // The server's texts (z) leave in the browser's form (t). The field nreturn belongs to the
  // answer and is absent from the frame and from the JSON below.
  EXPECT_EQ(hex(frame(box)), hex(Bytes().u16(0x809C).u16(0x0102).t("Save changes?").t("Editor").i32(0x23)));
  // JSON shows the same numbers in decimal: 0x809C is 32924, 0x0102 is 258 and 0x23 is 35.
  EXPECT_EQ(json(box), R"({"type":32924,"comp":258,"text":"Save changes?","caption":"Editor","flags":35})");
}

TEST(MessageBox, BrowserAnswerGoesToTheServerAsNreturnAlone) {
  // Binary answer, then the same answer in JSON with the key in capitals.
  auto box = made<ORH_MESSAGE_MS_MESSAGEBOX>();
  const std::string answer = Bytes().i32(6);
  BufferReader r(answer.data(), static_cast<unsigned>(answer.size()));
  box->read_buffer(&r);
  Conn conn;
  // Only nreturn goes out: the text, caption and flags of this box are not sent back, nor is a
  // code or handle put in front.
  box->write_conn(&conn.reader);
  EXPECT_EQ(hex(conn.written()), hex(Bytes().i32(6)));

  auto fromJson = made<ORH_MESSAGE_MS_MESSAGEBOX>();
  // Both "NReTuRn" and "nreturn" match the field when case is ignored, so the two values 6 and 9
  // tell which of them was taken.
  JsonDoc doc(R"({"comp":7,"type":32924,"NReTuRn":6,"nreturn":9})");
  JSON_Reader jr(doc.tree, "ISO-8859-1", false);
  fromJson->read_json(&jr);
  EXPECT_EQ(fromJson->nreturn, 6) << "the first key that matches in any case wins";

  auto missing = made<ORH_MESSAGE_MS_MESSAGEBOX>();
  // A value other than zero shows that a missing key leaves the field as it was instead of
  // resetting it.
  missing->nreturn = 4;
  JsonDoc none(R"({"comp":7,"type":32924})");
  JSON_Reader nr(none.tree, "ISO-8859-1", false);
  missing->read_json(&nr);
  EXPECT_EQ(missing->nreturn, 4);
}

TEST(Rows, ScalarMembersStartAtZero) {
  // A browser event that leaves fields out sends zeros, not old memory.
  auto coords = made<ORH_MESSAGE_MS_UPDATESERVERCOORDS>();
  // Only the first of six two-byte fields is given, so the server must get 3 followed by five
  // zeros.
  JsonDoc doc(R"({"nLeft":3})");
  JSON_Reader jr(doc.tree, "ISO-8859-1", false);
  coords->read_json(&jr);
  Conn conn;
  coords->write_conn(&conn.reader);
  EXPECT_EQ(hex(conn.written()), hex(Bytes().u16(3).u16(0).u16(0).u16(0).u16(0).u16(0)));
}

TEST(Rows, OptionalRowsReadShortDataAsZeroRequiredRowsFail) {
  // MS_SETLABEL2 (optional) ending after cText.
  Conn label(Bytes().z("Name"));
  std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(5, 0x223A, &label.reader));
  auto* l = static_cast<ORH_MESSAGE_MS_SETLABEL2*>(m.get());
  EXPECT_STREQ(l->cText.c_str(), "Name");
  EXPECT_EQ(l->nPos, 0);
  EXPECT_TRUE(l->cFontName.IsEmpty());
  EXPECT_EQ(l->bBold + l->bItalic + l->bUnderline, 0);
  // The frame has its full length even though the server's data stopped after the first field:
  // each field that was not read is written as zero or as an empty text.
  EXPECT_EQ(hex(frame(l)), hex(Bytes().u16(0x223A).u16(5).t("Name").i32(0).t("").i32(0).u8(0).u8(0).u8(0).i32(0)));

  // Each row gives a message code, the server's bytes and the assertion expected from reading
  // them. The same empty input passes for 0xA23F and fails for 0x80E5, so the outcome depends on
  // the row's required flag and not on the bytes.
  struct Case {
    uint16_t code;
    std::string bytes;
    const char* failure;  // nullptr: the read succeeds
  } cases[] = {
      {0xA23F, "", nullptr},                                           // MS_SETMETERPOSITION_WAIT, optional
      {0x80E5, "", "Invalid ReadMSInt"},                               // MS_SETMETERPOSITION
      {0x8483, Bytes().i32(30), "Invalid ReadMSInt"},                  // MS_SETINACTIVETIMEOUT
      {0x00C6, Bytes().u8(1).u16(1).u16(2).u16(3), "Invalid ReadMSCoords"},  // MS_SETBOUNDS
      {0xA26F, Bytes().z("http://x").z("tok"), nullptr},               // MS_LATENCYCHECK, optional
      {0xA269, "", nullptr},                                           // MS_GETPUBLICIP, optional
      {0x2234, "", nullptr},                                           // MS_UPDATECLIENTVALUE2, optional
      {0x0135, "", "Invalid ReadMSChar"},                              // MS_UPDATECLIENTVALUE
  };
  for (const Case& c : cases) {
    Conn conn(c.bytes);
    std::unique_ptr<TReceiveMessage> msg;
    // When the read fails, reset is never reached and msg stays null, which the second check below
    // relies on. On success the assertion text is empty.
    const std::string text = assertText([&] { msg.reset(TReceiveMessage::CreateMessage(1, c.code, &conn.reader)); });
    EXPECT_EQ(text, c.failure != nullptr ? c.failure : "") << std::hex << c.code;
    EXPECT_EQ(msg != nullptr, c.failure == nullptr) << std::hex << c.code;
  }
}

TEST(Rows, ReadStopsAtTheFailingFieldAndKeepsTheEarlierOnes) {
  // The object is made first and read afterwards, not through CreateMessage, so that it is still
  // there to be inspected once the read has failed.
  auto bounds = made<ORH_MESSAGE_MS_SETBOUNDS>();
  // One byte and three two-byte numbers are present, so the read fails at the fourth number:
  // nWidth has already become 30 and nHeight keeps its 0.
  Conn conn(Bytes().u8(1).u16(10).u16(20).u16(30));
  EXPECT_EQ(assertText([&] { bounds->read_conn(&conn.reader); }), "Invalid ReadMSCoords");
  EXPECT_EQ(bounds->lRealCoord, 1);
  EXPECT_EQ(bounds->nWidth, 30);
  EXPECT_EQ(bounds->nHeight, 0);

  auto latency = made<ORH_MESSAGE_MS_LATENCYCHECK>();
  // This row is optional, so running out after the second text raises nothing; the later fields
  // end up as zero or empty.
  Conn shortData(Bytes().z("http://x").z("tok"));
  latency->read_conn(&shortData.reader);
  EXPECT_STREQ(latency->restToken.c_str(), "tok");
  EXPECT_EQ(latency->highLatThreshold, 0);
  EXPECT_TRUE(latency->serverIP.IsEmpty());
  EXPECT_EQ(latency->threadID, 0);
}

TEST(Rows, OneSidedRowsCarryNothingOnTheirEmptySide) {
  // A request without fields from the server: code and handle alone.
  auto sessions = made<ORH_MESSAGE_MS_GETSESSIONS>(3);
  EXPECT_EQ(hex(frame(sessions.get())), hex(Bytes().u16(0x823A).u16(3)));
  EXPECT_EQ(json(sessions.get()), R"({"type":33338,"comp":3})");
  // Its answer from the browser fills the field to the server.
  const std::string answer = Bytes().i32(2).t("s1").t("s2");
  BufferReader r(answer.data(), static_cast<unsigned>(answer.size()));
  sessions->read_buffer(&r);
  Conn conn;
  sessions->write_conn(&conn.reader);
  EXPECT_EQ(hex(conn.written()), hex(Bytes().i32(2).z("s1").z("s2")));

  // A row without fields to the server writes nothing to it.
  auto help = made<ORH_MESSAGE_MS_SHOWHELPDLG>();
  Conn none;
  help->write_conn(&none.reader);
  EXPECT_EQ(none.written(), "");
  // A class without fields at all still travels with its code and handle.
  std::unique_ptr<TReceiveMessage> show(TReceiveMessage::CreateMessage(9, 0x00F7));  // MS_SHOW
  ASSERT_NE(show, nullptr);
  EXPECT_EQ(hex(frame(show.get())), hex(Bytes().u16(0x00F7).u16(9)));
  EXPECT_EQ(json(show.get()), R"({"type":247,"comp":9})");
}

TEST(Rows, SameKeyDifferentCaseAndOddKeysAreWrittenAsListed) {
  auto t1 = made<ORH_MESSAGE_MS_SETTRANSPARENT>();
  auto t2 = made<ORH_MESSAGE_MS_WINDOWTRANSPARENT>();
  // The two keys differ only in the case of their first letter, and find is case-sensitive, so
  // writing must keep the spelling of each row. Reading, by contrast, ignores case.
  EXPECT_NE(json(t1.get()).find("\"ltransparent\":false"), std::string::npos);
  EXPECT_NE(json(t2.get()).find("\"lTransparent\":false"), std::string::npos);

  auto call = made<ORH_MESSAGE_MS_SRVMETHODCALL>();
  // The key ends in "Id" and the member in "ID"; the value arrives because keys are matched in any
  // case.
  JsonDoc doc(R"({"methodId":12,"params":[]})");
  JSON_Reader jr(doc.tree, "ISO-8859-1", false);
  call->read_json(&jr);
  EXPECT_EQ(call->methodID, 12);
}

TEST(Rows, LanguageTakesOneByteForOneRowAndFourForAnother) {
  // The width is fixed per row: one byte here, four for 0x0461 below. Using one width for both
  // would shift or cut the bytes of the other.
  Conn set(Bytes().u8('P'));
  std::unique_ptr<TReceiveMessage> a(TReceiveMessage::CreateMessage(1, 0x0176, &set.reader));
  EXPECT_EQ(hex(frame(a.get())), hex(Bytes().u16(0x0176).u16(1).u8('P')));
  Conn prog(Bytes().i32(2));
  std::unique_ptr<TReceiveMessage> b(TReceiveMessage::CreateMessage(1, 0x0461, &prog.reader));
  EXPECT_EQ(hex(frame(b.get())), hex(Bytes().u16(0x0461).u16(1).i32(2)));
}
