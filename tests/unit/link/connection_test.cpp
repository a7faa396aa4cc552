// The connection's modal levels, its thread turns and message creation.
#include <gtest/gtest.h>

#include "lib_comm/msgpack.h"
#include "remote/connection.h"
#include "remote/connreader.h"
#include "remote/connreader_socket.h"
#include "remote/messages.h"
#include "wire_util.h"

namespace {

// The tests set what this thread answers, and the turn count shows whether a call reached it at
// all.
class FakeThread : public TConnectionThread {
 public:
  int getStatus() override { return status; }
  bool processMessage(bool skipQueue) override {
    ++turns;
    lastSkip = skipQueue;
    return result;
  }
  int status = 2;
  bool result = true;
  int turns = 0;
  bool lastSkip = false;
};

// Gives TConnection the least it needs: connecting always succeeds, and the reader works on two
// packs in memory that the tests can fill directly.
class BareConnection : public TConnection {
 public:
  explicit BareConnection(TConnectionThread* t) : TConnection(1, t), reader_(&in, &out) {}
  bool connect(int, const char*, const char*, const char*, char*) override { return true; }
  void disconnect() override {}
  TConnectionReader* reader() override { return &reader_; }
  TMsgPack in, out;

 private:
  // Built from the addresses of in and out, so it is declared after them: constructed last,
  // destroyed first.
  TMemoryConnectionReader reader_;
};

}  // namespace

TEST(Connection, ModalLevelsAreReused) {
  BareConnection c(nullptr);
  TModalLevel* a = c.doModal();
  TModalLevel* b = c.doModal();
  TModalLevel* d = c.doModal();
  EXPECT_EQ(a, c.modalLevel(0));
  EXPECT_EQ(b, c.modalLevel(1));
  EXPECT_EQ(d, c.modalLevel(2));
  b->store(0);  // the browser answered the second
  // Levels 0 and 2 are still open, so the free slot 1 is used again before 3 is touched.
  EXPECT_EQ(c.doModal(), c.modalLevel(1));
  for (int i = 3; i < TConnection::kModalLevels; ++i) ASSERT_EQ(c.doModal(), c.modalLevel(i));
  EXPECT_EQ(c.doModal(), nullptr);  // all open: no level to give
}

TEST(Connection, ThreadTurnsStopWithQuitOrIdleThread) {
  FakeThread t;
  BareConnection c(&t);
  EXPECT_TRUE(c.ThreadProcessMessage(false));
  EXPECT_EQ(t.turns, 1);
  t.result = false;
  EXPECT_FALSE(c.ThreadProcessMessage(true));
  EXPECT_TRUE(t.lastSkip);
  t.result = true;
  // Quit refuses before the thread is asked, and so does status 1 further down; that is why the
  // count ends at 2.
  c.setDoQuit(true);
  EXPECT_FALSE(c.ThreadProcessMessage(false));
  EXPECT_FALSE(c.isOpen());
  c.setDoQuit(false);
  t.status = 1;
  EXPECT_FALSE(c.ThreadProcessMessage(false));
  EXPECT_EQ(t.turns, 2);
  BareConnection none(nullptr);
  EXPECT_FALSE(none.ThreadProcessMessage(false));
}

TEST(Connection, CreateReceiveMessageDecodesOrConsumesNothing) {
  BareConnection c(nullptr);
  c.in.SetHeader(1, 0x809C);
  c.in.WriteMSString("Hi", -1);
  c.in.WriteMSString("Cap", -1);
  c.in.WriteMSInt(3, -1);
  // The fields were written in the order text, caption, flags; rewinding lets the message decode
  // them from the first one.
  c.in.Position(0);
  EXPECT_EQ(c.CreateReceiveMessage(1, 0x0005), nullptr);  // a code without a class
  EXPECT_EQ(c.in.Position(), 0u);
  TReceiveMessage* m = c.CreateReceiveMessage(1, 0x809C);
  ASSERT_NE(m, nullptr);
  // The cast is unchecked and rests on 0x809C giving this class.
  auto* box = static_cast<MESSAGE_MS_MESSAGEBOX*>(m);
  EXPECT_STREQ(box->text.c_str(), "Hi");
  EXPECT_STREQ(box->caption.c_str(), "Cap");
  EXPECT_EQ(box->flags, 3);
  delete m;
}

TEST(Connection, BaseExecMessage) {
  BareConnection c(nullptr);
  // A modal form activation takes a level and counts as answered.
  TReceiveMessage* form = TReceiveMessage::CreateMessage(2, 0x8062);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(c.ExecMessage(form), 1);
  EXPECT_EQ(form->modalLevel, c.modalLevel(0));
  EXPECT_TRUE(form->hasReceiveFlags(TReceiveMessage::modalReply));
  // The message already counts as answered, so responding returns 0, but it still has to mark the
  // message done.
  EXPECT_EQ(c.RespondMessage(form), 0);
  EXPECT_TRUE(form->hasFlags(TMessage::done));
  delete form;

  // A flush request is answered here.
  TReceiveMessage* flush = TReceiveMessage::CreateMessage(1, 0x0485);
  ASSERT_NE(flush, nullptr);
  EXPECT_EQ(c.ExecMessage(flush), 0);
  // Unlike the form, this message is finished inside ExecMessage: pending is cleared without a
  // call to RespondMessage.
  EXPECT_FALSE(flush->hasFlags(TMessage::pending));
  EXPECT_EQ(flush->handedOver.load(), 1);
  delete flush;

  // The server's quit.
  TReceiveMessage* quit = TReceiveMessage::CreateMessage(1, 0x816D);
  ASSERT_NE(quit, nullptr);
  // The quit flag and the message state must be set before the exception leaves. The message still
  // belongs to the caller, who deletes it.
  EXPECT_THROW(c.ExecMessage(quit), TQuitException);
  EXPECT_TRUE(c.doQuit());
  EXPECT_FALSE(quit->hasFlags(TMessage::pending));
  delete quit;
}

TEST(ConnectionReader, ReadsTheAnswerAndWritesTheOutgoingMessage) {
  TMsgPack out, in;
  TConnectionSocketReader r(&out, &in);
  out.SetHeader(3, 0xC16E);
  r.write_msint(6, -1);
  r.write_tString(tString(""), -1);
  // Handle and code come first, then 6 as four bytes, then the lone zero that ends the empty
  // string. Offset -1 appends.
  EXPECT_EQ(Bytes(out.Memory(), out.Memory() + out.Size()), Hex("03 00 6E C1 06 00 00 00 00"));

  // Four header bytes and three of payload, one short of an integer.
  in.Write(Hex("02 00 F2 00 01 02 03").data(), 7, 0);
  in.Position(0);
  int32_t v = 7;
  r.read_msint(v, -1, 0);  // 3 bytes left, optional: 0 and nothing consumed
  EXPECT_EQ(v, 0);
  EXPECT_EQ(in.Position(), 0u);
  ExpectAssert([&] { r.read_msint(v, -1, 1); }, "Invalid ReadMSInt");
  // A write inside the header makes the stream read handle and code again.
  EXPECT_EQ(in.Handle(), 2);
  // Offset 0 is the handle itself, so the 3 set above has to give way to 9.
  r.write_mshandleC(9, 0);
  EXPECT_EQ(out.Handle(), 9);
  TMemoryStream s;
  try {
    r.read_TMemoryStream(s, -1, 1);
    ADD_FAILURE() << "no assertion";
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->message, "cannot read TMemoryStream");
    EXPECT_STREQ(e->file, CONNSOCKET_SOURCE);
    EXPECT_EQ(e->line, 208u);
    delete e;
  }
}
