// The length-prefixed framing layer: frame vectors and reassembly however
// the bytes are split or joined.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "stack_fixture.h"
#include "tsk/lp_toskel.h"

using namespace stackfix;

namespace {

// Encodes through a fresh stack on each call, so no test's layer state leaks into the expected
// bytes. The result is built from pointer and length because a frame can hold zero bytes, and it
// is a copy that outlives the local stack.
std::string frameOf(const std::string& payload) {
  MockContext c;
  TestStack s(&c);
  LP_TOSKEL* t = s.add<LP_TOSKEL>();
  EXPECT_EQ(t->encode(payload.data(), payload.size()), 0);
  return std::string(t->encodedData(), t->encodedDataLength());
}

// Each test starts from a layer that has already handled an accept, which is what brings it to the
// connected and app-ready phases that SlotsAndPhase checks.
class Framing : public ::testing::Test {
 protected:
  Framing() : stack(&ctx) {
    layer = stack.add<LP_TOSKEL>();
    stack.setSide(true);
    Completion accept(MSG_TYPE_ACCEPT, "", 1);
    EXPECT_EQ(stack.execMessage(&accept.m), 3);
    // Drops whatever the accept passed up, so tests can count and index seen from zero.
    ctx.seen.clear();
  }
  // The context asks for input; the socket read's completion brings bytes.
  int receive(const std::string& bytes) {
    // The completion carries the id the context used last, so a test calls HandleRead before its
    // first receive.
    Completion c(MSG_TYPE_READ, bytes, ctx.lastId);
    return stack.execMessage(&c.m);
  }
  // Must stay declared before stack: members are built in this order, and stack takes the address
  // of ctx.
  MockContext ctx;
  TestStack stack;
  LP_TOSKEL* layer;
};

}  // namespace

TEST(FramingVectors, WidthFollowsTheLength) {
  EXPECT_EQ(frameOf("hello"), std::string("\x01\x05") + "hello");
  const std::string p300(300, 'a');
  // 300 is 0x012C: a width byte of 2, then the length with its high byte first.
  EXPECT_EQ(frameOf(p300), std::string("\x02\x01\x2C", 3) + p300);
  const std::string p70000(70000, 'b');
  // 70000 is 0x00011170. It would fit in three bytes, but widths go 1, 2, 4, 8. The explicit count
  // of 5 keeps the zero byte from ending the literal.
  EXPECT_EQ(frameOf(p70000), std::string("\x04\x00\x01\x11\x70", 5) + p70000);
  EXPECT_EQ(frameOf(""), std::string("\x01\x00", 2));
  EXPECT_EQ(LP_TOSKEL::lengthWidth(255), 1);
  EXPECT_EQ(LP_TOSKEL::lengthWidth(65535), 2);
  EXPECT_EQ(LP_TOSKEL::lengthWidth(65536), 4);
  EXPECT_EQ(LP_TOSKEL::lengthWidth(0xFFFFFFFFull), 4);
  EXPECT_EQ(LP_TOSKEL::lengthWidth(0x100000000ull), 8);
}

TEST_F(Framing, SlotsAndPhase) {
  EXPECT_EQ(layer->protocolType(), PROTOCOL_TOSKEL);
  EXPECT_STREQ(layer->name(), "toskel");
  // Small requests are raised to 20480; larger ones pass unchanged.
  EXPECT_EQ(layer->estimatedReadSize(100), 20480u);
  EXPECT_EQ(layer->estimatedReadSize(30000), 30000u);
  EXPECT_EQ(layer->phase, Logical_Protocol::PHASE_CONNECTED | Logical_Protocol::PHASE_APP_READY);
  layer->close();
  EXPECT_EQ(layer->phase, 0u);
}

TEST_F(Framing, AFrameInPiecesGoesUpWhole) {
  stack.HandleRead(100, nullptr);
  EXPECT_EQ(receive("\x01\x05"), 3);  // the header alone
  EXPECT_TRUE(ctx.seen.empty());
  EXPECT_EQ(ctx.reads.size(), 2u);    // and the layer asked for the rest
  EXPECT_EQ(receive("hel"), 3);
  EXPECT_TRUE(ctx.seen.empty());
  EXPECT_EQ(receive("lo"), 3);
  ASSERT_EQ(ctx.seen.size(), 1u);
  EXPECT_EQ(ctx.seen[0].bytes, "hello");
  EXPECT_EQ(layer->readSize, 20480u);
}

TEST_F(Framing, ALengthFieldSplitAfterItsFirstByte) {
  stack.HandleRead(100, nullptr);
  const std::string payload(300, 'p');
  // The width byte promises two length bytes and neither is here yet, so the layer has to keep
  // this byte for the next read.
  EXPECT_EQ(receive(std::string("\x02", 1)), 3);
  EXPECT_TRUE(layer->haveLeftOverData());
  EXPECT_EQ(receive(std::string("\x01\x2C", 2) + payload.substr(0, 100)), 3);
  EXPECT_TRUE(ctx.seen.empty());
  EXPECT_EQ(receive(payload.substr(100)), 3);
  ASSERT_EQ(ctx.seen.size(), 1u);
  EXPECT_EQ(ctx.seen[0].bytes, payload);
}

TEST_F(Framing, TwoFramesInOneReadAndAnEmptyOne) {
  stack.HandleRead(100, nullptr);
  // One read request is answered with one frame; the other two, 5 and 2 bytes long, wait in the
  // layer.
  EXPECT_EQ(receive(frameOf("one") + frameOf("two") + frameOf("")), 3);
  ASSERT_EQ(ctx.seen.size(), 1u);
  EXPECT_EQ(ctx.seen[0].bytes, "one");
  EXPECT_TRUE(layer->haveLeftOverData());
  const size_t readsBefore = ctx.reads.size();
  CONTEXT_TO_RUN run(nullptr, 1, Context_t::SIDE_TOSKEL, true, false, false);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(stack.HandleRead(100, nullptr), 0);  // served from the left-over bytes
    EXPECT_EQ(stack.leftOverFired, i + 1);
    // HandleRead just signals that left-over bytes exist; this callback, run by hand here,
    // delivers the next frame.
    Logical_Protocols::readLeftOverCallBack(&run, stack.lpInterface());
  }
  EXPECT_EQ(ctx.reads.size(), readsBefore);  // no network read
  ASSERT_EQ(ctx.seen.size(), 3u);
  EXPECT_EQ(ctx.seen[1].bytes, "two");
  EXPECT_EQ(ctx.seen[2].type, MSG_TYPE_READ);
  // An empty frame still goes up, as a read of zero bytes.
  EXPECT_EQ(ctx.seen[2].bytes, "");
  EXPECT_FALSE(layer->haveLeftOverData());
  EXPECT_EQ(layer->processLeftOverData(), 1);  // nothing left over
}

TEST_F(Framing, ABadWidthEndsTheConnection) {
  // Empties the log capture first, so the lines searched below come from this test.
  logcap::take();
  stack.HandleRead(100, nullptr);
  EXPECT_EQ(receive("\x03zz"), 1);
  EXPECT_EQ(layer->error, 1);
  const std::string lines = logcap::take();
  EXPECT_NE(lines.find("invalid data length: 3, leftover length: 0, message length: 3"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Message data: \\x03zz"), std::string::npos) << lines;
  // The layer is APP_READY: the context hears of the error.
  ASSERT_EQ(ctx.seen.size(), 1u);
  EXPECT_EQ(ctx.seen[0].ioResult, 12);
}

TEST_F(Framing, AHugeClaimedLengthReservesNoMemoryUpFront) {
  stack.HandleRead(100, nullptr);
  // The eight length bytes claim 2^63-1 bytes while three arrive. The frame stays pending, and the
  // next read is capped at 1 MiB rather than sized by the claim.
  EXPECT_EQ(receive(std::string("\x08\x7f\xff\xff\xff\xff\xff\xff\xff", 9) + "abc"), 3);
  EXPECT_TRUE(ctx.seen.empty());
  EXPECT_LE(layer->readSize, 1u << 20);
  EXPECT_LE(ctx.reads.back(), 1u << 20);
}

TEST_F(Framing, WriteCompletionsGoUpOnceReady) {
  Completion w(MSG_TYPE_WRITE, "", 77);
  EXPECT_EQ(stack.execMessage(&w.m), 3);
  ASSERT_EQ(ctx.seen.size(), 1u);
  EXPECT_EQ(ctx.seen[0].type, MSG_TYPE_WRITE);
  EXPECT_EQ(stack.HandleWrite("abc", 3, nullptr), 0);
  // The literal is split because a, b and c are hex digits and would be read as part of the \x03
  // escape.
  EXPECT_EQ(ctx.writes.back(), std::string("\x01\x03") + "abc");
}

TEST_F(Framing, MessagesMadeByALayer) {
  char bytes[] = "abc";
  Message_t* view = layer->newMessage(MSG_TYPE_READ, 0, bytes, 3);
  EXPECT_EQ(view->data, bytes);  // not copied
  EXPECT_EQ(view->transferred, 3u);
  // The view borrows the array, so deleting it must leave bytes intact.
  delete view;
  EXPECT_STREQ(bytes, "abc");
  Message_t* copy = layer->allocNewMessage(MSG_TYPE_WRITE, 4, bytes, 3);
  EXPECT_NE(copy->data, bytes);
  // This comparison reads up to a terminator, so the copy needs a zero after its 3 bytes.
  EXPECT_STREQ(copy->data, "abc");
  EXPECT_EQ(copy->IoResult, 4);
  EXPECT_EQ(copy->type, MSG_TYPE_WRITE);
  delete copy;  // frees its own copy (ASan checks)
}
