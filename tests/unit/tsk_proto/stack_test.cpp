// The protocol stack with mock layers: the climb to the context, parked
// reads, failures, pending ids, writes encoded only below the writer,
// reads served from buffered input, and errors turned into results.
#include <gtest/gtest.h>

#include <thread>

#include "log_capture.h"
#include "stack_fixture.h"
#include "tsk/clock.h"
#include "tsk/logical_protocols_parms.h"

using namespace stackfix;

namespace {

class Stack : public ::testing::Test {
 protected:
  Stack() : stack(&ctx) {
    bottom = stack.add<MockLayer>("B:");
    top = stack.add<MockLayer>("T:");
    stack.setSide(true);
  }
  MockContext ctx;
  TestStack stack;
  MockLayer* bottom;
  MockLayer* top;
};

}  // namespace

TEST_F(Stack, ReadClimbsThroughEveryLayerToTheContext) {
  EXPECT_EQ(stack.HandleRead(100, nullptr), 0);
  EXPECT_EQ(ctx.reads, (std::vector<uint64_t>{100}));
  Completion c(MSG_TYPE_READ, "x", 1);
  EXPECT_EQ(stack.execMessage(&c.m), 3);
  ASSERT_EQ(ctx.seen.size(), 1u);
  EXPECT_EQ(ctx.seen[0].bytes, "T:B:x");
  EXPECT_EQ(stack.readRequests(), 0u);
  EXPECT_FALSE(stack.readPending());
}

TEST_F(Stack, UnaskedReadsWaitInOrderAndReachTheContextOnlyOnce) {
  Completion a(MSG_TYPE_READ, "1", 1), b(MSG_TYPE_READ, "2", 2);
  EXPECT_EQ(stack.execMessage(&a.m), 3);
  EXPECT_EQ(stack.execMessage(&b.m), 3);
  EXPECT_TRUE(ctx.seen.empty());
  EXPECT_EQ(stack.parkedCount(), 2u);

  // Asking twice before the first arrives keeps the order: one on its way at a time.
  EXPECT_EQ(stack.HandleRead(10, nullptr), 0);
  EXPECT_EQ(stack.HandleRead(10, nullptr), 0);
  EXPECT_TRUE(ctx.reads.empty());  // served from the parked reads, not the socket
  ASSERT_EQ(stack.notified.size(), 1u);
  const int evaluatedBefore = bottom->evaluated;
  EXPECT_EQ(stack.deliverNotified(), 3);
  ASSERT_EQ(stack.notified.size(), 1u);  // the second follows once the first is in
  EXPECT_EQ(stack.deliverNotified(), 3);
  EXPECT_EQ(bottom->evaluated, evaluatedBefore);  // never decoded twice
  ASSERT_EQ(ctx.seen.size(), 2u);
  EXPECT_EQ(ctx.seen[0].bytes, "T:B:1");
  EXPECT_EQ(ctx.seen[1].bytes, "T:B:2");
  EXPECT_EQ(stack.parkedCount(), 0u);
  EXPECT_EQ(stack.readRequests(), 0u);
}

TEST_F(Stack, AReadArrivingWhileAParkedOneTravelsWaitsBehindIt) {
  Completion a(MSG_TYPE_READ, "1", 1);
  stack.execMessage(&a.m);
  stack.HandleRead(10, nullptr);  // releases "1"
  stack.HandleRead(10, nullptr);  // asks the socket for more
  EXPECT_EQ(ctx.reads.size(), 1u);
  Completion b(MSG_TYPE_READ, "2", ctx.lastId);
  EXPECT_EQ(stack.execMessage(&b.m), 3);
  EXPECT_TRUE(ctx.seen.empty());  // "2" must not overtake "1"
  stack.deliverNotified();
  ASSERT_EQ(stack.notified.size(), 1u);
  stack.deliverNotified();
  ASSERT_EQ(ctx.seen.size(), 2u);
  EXPECT_EQ(ctx.seen[0].bytes, "T:B:1");
  EXPECT_EQ(ctx.seen[1].bytes, "T:B:2");
}

// Reads ahead of a context that has not asked stop once kUnwrittenBound
// bytes wait for it, and go on when it has taken them. The read its asking
// posts serves the held one: a write's completion then posts none unasked.
TEST_F(Stack, ReadsAheadStopWhileTheContextLagsAndNoReadGoesOutUnasked) {
  EXPECT_EQ(stack.HandleRead(10, top), 0);  // the top layer reads ahead of the context
  Completion a(MSG_TYPE_READ, std::string(Logical_Protocols::kUnwrittenBound, 'x'), ctx.lastId);
  EXPECT_EQ(stack.execMessage(&a.m), 3);
  EXPECT_EQ(stack.parkedCount(), 1u);
  EXPECT_EQ(stack.HandleRead(10, top), 0);
  EXPECT_EQ(ctx.reads.size(), 1u);  // held: that much waits for the context
  EXPECT_TRUE(stack.readHeld());

  EXPECT_EQ(stack.HandleRead(10, nullptr), 0);  // the context asks: what waits goes first
  stack.deliverNotified();
  EXPECT_EQ(stack.HandleRead(10, nullptr), 0);  // then the socket
  EXPECT_EQ(ctx.reads.size(), 2u);
  Completion b(MSG_TYPE_READ, "y", ctx.lastId);
  EXPECT_EQ(stack.execMessage(&b.m), 3);
  ASSERT_EQ(ctx.seen.size(), 2u);
  EXPECT_EQ(ctx.seen[1].bytes, "T:B:y");

  Completion written(MSG_TYPE_WRITE, "", 7);
  EXPECT_EQ(stack.execMessage(&written.m), 3);
  EXPECT_EQ(ctx.reads.size(), 2u);  // nobody asked for more
  EXPECT_FALSE(stack.readHeld());
}

TEST_F(Stack, AParkedReadStaysWhenItsNotificationCannotBeArmed) {
  Completion a(MSG_TYPE_READ, "1", 1);
  stack.execMessage(&a.m);
  stack.refuseNotification = true;
  EXPECT_EQ(stack.HandleRead(10, nullptr), -1);
  EXPECT_EQ(stack.parkedCount(), 1u);
  stack.refuseNotification = false;
  EXPECT_EQ(stack.HandleRead(10, nullptr), 0);
  stack.deliverNotified();
  ASSERT_EQ(ctx.seen.size(), 1u);
}

TEST_F(Stack, FailedCompletionsResetEveryLayer) {
  struct Case {
    Message_Type_e type;
    int ioResult;
    bool appReady;
    int expected;
    size_t seen;
  };
  const Case cases[] = {
      {MSG_TYPE_READ, 0, false, 1, 0},  // end of input, context not told
      {MSG_TYPE_WRITE, 32, false, 2, 0},
      {MSG_TYPE_READ, 104, false, 2, 0},
      {MSG_TYPE_READ, 0, true, 7, 1},  // the context decides
  };
  for (const Case& c : cases) {
    MockContext context;
    context.result = 7;
    TestStack s(&context);
    MockLayer* b = s.add<MockLayer>("B:");
    MockLayer* t = s.add<MockLayer>("T:");
    s.setSide(true);
    if (c.appReady) t->phase = Logical_Protocol::PHASE_APP_READY;
    Completion m(c.type, "", 1, c.ioResult);
    EXPECT_EQ(s.execMessage(&m.m), c.expected);
    EXPECT_EQ(context.seen.size(), c.seen);
    EXPECT_EQ(b->cleared, 1);
    EXPECT_EQ(t->cleared, 1);
    EXPECT_EQ(b->evaluated, 0);
  }
  // A client stack tells its context.
  MockContext context;
  TestStack s(&context);
  s.add<MockLayer>("B:");
  s.setSide(false);
  Completion m(MSG_TYPE_READ, "", 1, 0);
  EXPECT_EQ(s.execMessage(&m.m), 3);
  EXPECT_EQ(context.seen.size(), 1u);
}

TEST_F(Stack, ErrorsSkipTheLayersAboveToTheContext) {
  ctx.result = 2;
  Completion c(MSG_TYPE_WRITE, "", 1, 0);
  stack.pointOnlogicalProtocol(bottom);
  c.m.IoResult = 5;
  EXPECT_EQ(bottom->callEncapsulated(&c.m, true), 2);
  EXPECT_EQ(top->evaluated, 0);
  ASSERT_EQ(ctx.seen.size(), 1u);
  EXPECT_EQ(ctx.seen[0].ioResult, 5);
}

TEST_F(Stack, OwnTrafficOfANegotiatingLayer) {
  // The bottom layer writes while negotiating: its id is kept.
  EXPECT_EQ(stack.HandleWrite("hello", 5, bottom), 0);
  EXPECT_EQ(ctx.writes, (std::vector<std::string>{"hello"}));  // nothing below the bottom
  ASSERT_EQ(bottom->pendingIds.size(), 1u);
  Completion w(MSG_TYPE_WRITE, "", bottom->pendingIds[0]);
  EXPECT_EQ(stack.execMessage(&w.m), 3);
  EXPECT_EQ(bottom->evaluated, 1);  // still negotiating: the layer sees it
  EXPECT_TRUE(bottom->pendingIds.empty());

  stack.HandleWrite("again", 5, bottom);
  bottom->phase = Logical_Protocol::PHASE_CONNECTED;
  Completion w2(MSG_TYPE_WRITE, "", bottom->pendingIds[0]);
  EXPECT_EQ(stack.execMessage(&w2.m), 3);
  EXPECT_EQ(bottom->evaluated, 1);  // swallowed
  EXPECT_EQ(ctx.seen.size(), 1u);   // only the first one went on

  stack.HandleWrite("later", 5, bottom);  // CONNECTED: no id kept
  EXPECT_TRUE(bottom->pendingIds.empty());
}

TEST_F(Stack, WritesAreEncodedOnlyBelowTheWriter) {
  EXPECT_EQ(stack.HandleWrite("d", 1, nullptr), 0);
  EXPECT_EQ(stack.HandleWrite("d", 1, top), 0);
  EXPECT_EQ(ctx.writes, (std::vector<std::string>{"B:T:d", "B:d"}));
  bottom->encodeError = 11;
  EXPECT_EQ(stack.HandleWrite("d", 1, nullptr), 11);
  EXPECT_EQ(ctx.writes.size(), 2u);  // nothing posted
}

TEST_F(Stack, ReadsAreAskedOnceAndServedFromBufferedInput) {
  EXPECT_EQ(stack.HandleRead(10, nullptr), 0);
  EXPECT_EQ(stack.HandleRead(10, nullptr), 0);
  EXPECT_EQ(ctx.reads.size(), 1u);
  EXPECT_EQ(stack.readRequests(), 2u);

  MockContext context;
  TestStack s(&context);
  MockLayer* b = s.add<MockLayer>("B:");
  MockLayer* t = s.add<MockLayer>("T:");
  s.setSide(true);
  b->readExtra = 5;
  t->readExtra = 100;
  EXPECT_EQ(s.HandleRead(10, t), 0);  // only the layers below the asker size it
  EXPECT_EQ(context.reads, (std::vector<uint64_t>{15}));
  ASSERT_EQ(t->pendingIds.size(), 1u);  // asked while not CONNECTED


  // A layer below the context holding input: no socket read, a left-over run instead.
  MockContext context2;
  TestStack s2(&context2);
  MockLayer* b2 = s2.add<MockLayer>("B:");
  s2.add<MockLayer>("T:");
  s2.setSide(true);
  b2->leftOver = "kept";
  EXPECT_EQ(s2.HandleRead(10, nullptr), 0);
  EXPECT_EQ(s2.leftOverFired, 1);
  EXPECT_TRUE(context2.reads.empty());
  EXPECT_TRUE(s2.readPending());
  EXPECT_EQ(s2.lpInterface()->leftOver, b2);
  CONTEXT_TO_RUN run(nullptr, 1, Context_t::SIDE_TOSKEL, true, false, false);
  Logical_Protocols::readLeftOverCallBack(&run, s2.lpInterface());
  EXPECT_FALSE(s2.readPending());
  ASSERT_EQ(context2.seen.size(), 1u);
  EXPECT_EQ(context2.seen[0].bytes, "T:kept");
}

TEST_F(Stack, AFailedPostLeavesNoReadPending) {
  ctx.readResult = 104;
  EXPECT_EQ(stack.HandleRead(10, nullptr), 104);
  EXPECT_FALSE(stack.readPending());
  ctx.readResult = 0;
  EXPECT_EQ(stack.HandleRead(10, nullptr), 0);
  EXPECT_EQ(ctx.reads.size(), 1u);
}

TEST_F(Stack, ProcessErrorBySideAndPhase) {
  Completion c(MSG_TYPE_READ, "", 1);
  logcap::take();
  EXPECT_EQ(bottom->processError(&c.m, 9), 2);  // server handshake
  EXPECT_NE(logcap::take().find("ctx:000 [@@] [TSK_LP] error 9 in server handshake"), std::string::npos);
  EXPECT_EQ(bottom->error, 1);
  EXPECT_TRUE(ctx.seen.empty());

  bottom->side = Logical_Protocol::SIDE_CLIENT;
  ctx.result = 1;
  EXPECT_EQ(bottom->processError(&c.m, 9), 1);
  ASSERT_EQ(ctx.seen.size(), 1u);
  EXPECT_EQ(ctx.seen[0].type, MSG_TYPE_CONNECT);
  EXPECT_EQ(ctx.seen[0].ioResult, 9);

  top->phase = Logical_Protocol::PHASE_APP_READY;
  EXPECT_EQ(bottom->processError(&c.m, 4), 1);
  EXPECT_EQ(ctx.seen.back().type, MSG_TYPE_READ);
  EXPECT_EQ(ctx.seen.back().ioResult, 4);

  ctx.readResult = 22;
  EXPECT_EQ(bottom->read(&c.m), 1);  // the failed post goes through processError
}

TEST_F(Stack, ABusyStackAnswersThreeWithoutTouchingTheMessage) {
  int inner = 0;
  ctx.onMessage = [&](Message_t*) {
    std::thread other([&] {
      Completion c(MSG_TYPE_READ, "q", 50);
      inner = stack.execMessage(&c.m);
    });
    other.join();
  };
  stack.HandleRead(1, nullptr);
  Completion c(MSG_TYPE_READ, "p", 1);
  stack.execMessage(&c.m);
  EXPECT_EQ(inner, 3);
  EXPECT_EQ(ctx.seen.size(), 1u);
}

TEST_F(Stack, SidesLookupsAndNames) {
  EXPECT_EQ(stack.findProtocol(PROTOCOL_TOSKEL, PROTOCOL_NONE), bottom);
  EXPECT_EQ(stack.findProtocol(PROTOCOL_HTTP, PROTOCOL_NONE), nullptr);
  MockContext context;
  TestStack s(&context);
  s.add<MockLayer>("S", PROTOCOL_SSL, PROTOCOL_SSL);
  MockLayer* http = s.add<MockLayer>("H", PROTOCOL_HTTP, PROTOCOL_WEBSOCKET);
  EXPECT_EQ(s.findProtocol(PROTOCOL_HTTP, PROTOCOL_NONE), http);
  EXPECT_EQ(s.findProtocol(PROTOCOL_HTTP, PROTOCOL_WEBSOCKET), http);
  EXPECT_EQ(s.findProtocol(PROTOCOL_HTTP, PROTOCOL_HTTP), nullptr);
  s.setSide(false);
  EXPECT_EQ(http->side, Logical_Protocol::SIDE_CLIENT);

  Completion accept(MSG_TYPE_ACCEPT, "", 1);
  s.execMessage(&accept.m);
  EXPECT_EQ(s.layers()[0]->side, Logical_Protocol::SIDE_SERVER);
  EXPECT_EQ(context.seen.size(), 1u);

  EXPECT_EQ(http->phaseName(), "[@@]");
  http->phase = Logical_Protocol::PHASE_HANDSHAKE;
  EXPECT_EQ(http->phaseName(), "[@HANDSHAKE@]");
  http->phase = Logical_Protocol::PHASE_CONNECTED | Logical_Protocol::PHASE_APP_READY;
  EXPECT_EQ(http->phaseName(), "[@CONNECTED,APP_READY@]");
  char when[32];
  EXPECT_EQ(std::string(Logical_Protocol::getDateTime(when)).size(), 23u);
}

TEST_F(Stack, RequestTimeLimitOfAnHttpLayer) {
  ManualClock manual;
  setClock(&manual);
  MockContext context;
  TestStack s(&context);
  MockLayer* http = s.add<MockLayer>("H", PROTOCOL_HTTP, PROTOCOL_HTTP);
  http->requestTimeLimit = 10;
  Completion c(MSG_TYPE_READ, "", 1);
  EXPECT_EQ(http->read(&c.m), 3);
  EXPECT_EQ(http->requestStart, manual.seconds());
  EXPECT_EQ(http->requestRemaining, 10);
  manual.advanceSeconds(4);
  http->read(&c.m);
  EXPECT_EQ(http->requestRemaining, 6);
  manual.advanceSeconds(20);
  http->read(&c.m);
  EXPECT_EQ(http->requestRemaining, 0);
  setClock(nullptr);
}

TEST(StackParms, DescriptionsInOrder) {
  Logical_Protocols_Parms parms;
  EXPECT_TRUE(parms.getParms().empty());
  EXPECT_EQ(parms.secure, 0);
  EXPECT_EQ(parms.findProtocol(PROTOCOL_SSL), nullptr);
  parms.addSSL(reinterpret_cast<TSK_SSL_Context*>(0x10));
  parms.addHTTP(nullptr);
  parms.addToskel();
  ASSERT_EQ(parms.getParms().size(), 3u);
  EXPECT_EQ(parms.getParms()[0]->type, PROTOCOL_SSL);
  EXPECT_EQ(parms.getParms()[1]->type, PROTOCOL_HTTP);
  EXPECT_EQ(parms.getParms()[2]->type, PROTOCOL_TOSKEL);
  EXPECT_EQ(parms.secure, 1);
  EXPECT_EQ(parms.findProtocol(PROTOCOL_TOSKEL), parms.getParms()[2]);

  // A stack built from it: the framing layer is built here, the others by their makers.
  MockContext context;
  Logical_Protocols::setLayerMaker(PROTOCOL_SSL, [](LP_Interface* lp, const Logical_Protocol_Parm*) -> Logical_Protocol* {
    return new stackfix::MockLayer(lp, "S", PROTOCOL_SSL, PROTOCOL_SSL);
  });
  Logical_Protocols built(&parms, nullptr, &context);
  Logical_Protocols::setLayerMaker(PROTOCOL_SSL, nullptr);
  ASSERT_EQ(built.layers().size(), 2u);
  EXPECT_EQ(built.layers()[0]->protocolType(), PROTOCOL_SSL);
  EXPECT_STREQ(built.layers()[1]->name(), "toskel");
  EXPECT_EQ(built.lpInterface()->secure, 1);
}

TEST(StackParms, AStackWithoutLayersPassesEverythingThrough) {
  MockContext context;
  Logical_Protocols_Parms parms;
  Logical_Protocols s(&parms, nullptr, &context);
  Completion c(MSG_TYPE_READ, "raw", 1);
  EXPECT_EQ(s.execMessage(&c.m), 3);  // delivered although not asked for
  ASSERT_EQ(context.seen.size(), 1u);
  EXPECT_EQ(context.seen[0].bytes, "raw");
  EXPECT_EQ(s.HandleWrite("w", 1, nullptr), 0);
  EXPECT_EQ(context.writes, (std::vector<std::string>{"w"}));
}
