// The terminal's connection and root hook without a server: how each server
// message is routed (browser writer, component hook, handled here), when the
// batch is flushed, the stack of messages waiting for the browser, and the
// end of the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser_double.h"
#include "unconnected_hook.h"
#include "lib/codec/message_writer.h"
#include "lib/hooks/object_hook.h"
#include "lib/terminal_connection.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "lib_base/services.h"
#include "lib_comm/connerror.h"
#include "remote/connection.h"
#include "remote/messages.h"

using terminal_test::BrowserDouble;
using terminal_test::Wire;

namespace {

// A terminal with its hook and an unconnected connection; the thread never
// runs, the test plays its part.
struct RoutingRig : terminal_test::HookRig<> {
  RoutingRig() {
    EXPECT_FALSE(thread->openConnection());  // no host: the connection exists but stays closed
    conn = thread->connection();
  }
  TReceiveMessage* recv(uint16_t comp, uint16_t code) { return TReceiveMessage::CreateMessage(comp, code); }
  std::vector<std::vector<uint16_t>> batchCodes() {
    std::vector<std::vector<uint16_t>> out;
    for (const auto& b : browser.batches) {
      std::vector<uint16_t> codes;
      for (const Wire& w : b.messages) codes.push_back(w.code);
      out.push_back(codes);
    }
    return out;
  }

  TToskelConnectionSocket* conn = nullptr;
};

// A component hook that answers with a fixed result and notes its end.
class ComponentDouble : public TObjectHook {
 public:
  ComponentDouble(uint16_t handle, TerminalMessageHook* root, int result, bool* gone)
      : TObjectHook(handle, nullptr, root), result_(result), gone_(gone) {}
  ~ComponentDouble() override { *gone_ = true; }
  int exec(TReceiveMessage* m) override {
    seen.push_back(m->msgCode);
    return result_;
  }
  std::vector<uint16_t> seen;

 private:
  int result_;
  bool* gone_;
};

}  // namespace

TEST(TerminalRouting, ServerMessagesWithoutATakerGoToTheBrowserWithTheNextFlush) {
  RoutingRig r;
  // Handle 7 has no component hook; handle 1's code has no handler.
  auto* forHandle = r.recv(7, 0x00F2);
  auto* forTerminal = r.recv(1, 0x0207);
  EXPECT_EQ(r.conn->ExecMessage(forHandle), 1);
  EXPECT_EQ(r.conn->ExecMessage(forTerminal), 1);
  EXPECT_FALSE(r.conn->writer()->isEmpty());
  EXPECT_TRUE(r.browser.batches.empty()) << "no flush without BIT_COMMIT";
  EXPECT_TRUE(forHandle->hasFlags(TMessage::done));
  EXPECT_EQ(r.conn->collector().size(), 2u);

  r.conn->flushMessages(false);
  ASSERT_EQ(r.browser.batches.size(), 1u);
  EXPECT_EQ(r.batchCodes()[0], (std::vector<uint16_t>{0x00F2, 0x0207}));
  EXPECT_EQ(r.browser.batches[0].messages[0].handle, 7);
  EXPECT_FALSE(r.browser.batches[0].withReply);
  EXPECT_TRUE(r.conn->writer()->isEmpty());
  EXPECT_EQ(r.conn->collector().size(), 0u) << "the flush frees what is done";

  // Nothing to write and no force: no response at all.
  r.conn->flushMessages(false);
  EXPECT_EQ(r.browser.batches.size(), 1u);
}

TEST(TerminalRouting, ACommittingMessageFlushesAtOnceAndFlushMessagesIsNotForwarded) {
  RoutingRig r;
  r.conn->ExecMessage(r.recv(7, 0x00F2));
  // MS_SYSREFRESH on a component: forwarded, and its BIT_COMMIT flushes.
  auto* refresh = r.recv(5, 0x8175);
  r.conn->ExecMessage(refresh);
  ASSERT_EQ(r.browser.batches.size(), 1u);
  EXPECT_EQ(r.batchCodes()[0], (std::vector<uint16_t>{0x00F2, 0x8175}));
  EXPECT_FALSE(refresh->hasFlags(TMessage::pending)) << "its reply may go to the server at once";

  // MS_FLUSHMESSAGES on any handle: a forced flush, itself not written; the
  // server's wait for it is released.
  r.conn->ExecMessage(r.recv(7, 0x00F2));
  auto* flush = r.recv(9, 0x0485);
  r.conn->ExecMessage(flush);
  ASSERT_EQ(r.browser.batches.size(), 2u);
  EXPECT_EQ(r.batchCodes()[1], (std::vector<uint16_t>{0x00F2}));
  EXPECT_FALSE(flush->hasFlags(TMessage::pending));

  // A forced flush with nothing written still answers the browser.
  r.conn->ExecMessage(r.recv(1, 0x0485));
  ASSERT_EQ(r.browser.batches.size(), 3u);
  EXPECT_TRUE(r.browser.batches[2].messages.empty());
}

TEST(TerminalRouting, AModalMessageIsStackedFlushedAndReleasedByTheBrowsersAnswer) {
  RoutingRig r;
  r.conn->ExecMessage(r.recv(2, 0x00F2));
  auto* box = static_cast<MESSAGE_MS_MESSAGEBOX*>(r.recv(1, 0x809C));
  box->text = "Sure?";
  r.conn->ExecMessage(box);
  ASSERT_NE(box->modalLevel, nullptr);
  EXPECT_EQ(box->modalLevel->load(), 1);
  EXPECT_EQ(r.conn->stacked(), 1u);
  ASSERT_EQ(r.browser.batches.size(), 1u);
  ASSERT_EQ(r.browser.batches[0].messages.size(), 2u);
  EXPECT_EQ(r.browser.batches[0].messages[1].code, 0x809C);
  EXPECT_EQ(r.browser.batches[0].messages[1].texts[0], "Sure?");
  EXPECT_EQ(r.conn->collector().size(), 1u) << "the box is kept, the text message freed";

  // The session takes it off the stack, fills the answer and responds.
  TReceiveMessage* popped = r.hook.popMessageStack(1, 0x809C);
  ASSERT_EQ(popped, box);
  EXPECT_FALSE(r.conn->collector().holds(box)) << "lent to the session";
  box->nreturn = 6;
  r.hook.respond(box);
  EXPECT_EQ(box->modalLevel->load(), 0) << "the link's wait ends";
  EXPECT_FALSE(box->hasFlags(TMessage::pending));
  EXPECT_TRUE(r.conn->collector().holds(box));
  EXPECT_EQ(box->handedOver.load(), 1);
}

TEST(TerminalRouting, PopByHandleAndCodeTakesTheNewestMatchAndKeepsTheRestInOrder) {
  RoutingRig r;
  auto* a = r.recv(5, 0x809C);  // modal: stacked
  auto* b = r.recv(7, 0x0186);  // awaits the browser's reply: stacked
  r.conn->ExecMessage(a);
  r.conn->ExecMessage(b);
  ASSERT_EQ(r.conn->stacked(), 2u);

  std::string printed;
  static std::string* sink;
  sink = &printed;
  msprintf_set_sink([](const char* text) { *sink += text; });
  r.hook.printMessageStack();
  msprintf_set_sink(nullptr);
  EXPECT_EQ(printed, "Message Stack:\n > MS_GETFILESIZE\n > MS_MESSAGEBOX | BIT_COMMIT\n");

  EXPECT_EQ(r.hook.popMessageStack(7, 0x809C), nullptr);
  EXPECT_EQ(r.conn->stacked(), 2u);
  EXPECT_EQ(r.hook.popMessageStack(5, 0x809C), a);
  EXPECT_EQ(r.conn->stacked(), 1u);
  EXPECT_EQ(r.hook.popMessageStack(5, 0x809C), nullptr);
  EXPECT_EQ(r.hook.popMessageStack(), b);
  EXPECT_EQ(r.hook.popMessageStack(), nullptr);
  // Both come back through the browser's answers.
  r.hook.respond(a);
  r.hook.respond(b);
  EXPECT_EQ(r.conn->collector().size(), 2u);
}

TEST(TerminalRouting, AComponentHookTakesItsMessagesUntilItIsFreed) {
  RoutingRig r;
  bool gone = false;
  auto* button = new ComponentDouble(7, &r.hook, 0, &gone);
  r.hook.handleMap[7] = button;
  r.hook.topLevelHooks.push_back(button);

  r.conn->ExecMessage(r.recv(7, 0x00F2));
  EXPECT_EQ(button->seen, std::vector<uint16_t>{0x00F2});
  EXPECT_TRUE(r.conn->writer()->isEmpty()) << "handled by the component";
  EXPECT_EQ(r.hook.lastFound, button);
  EXPECT_EQ(r.hook.find_hook(8), nullptr);
  EXPECT_EQ(r.hook.lastFound, button) << "a miss keeps the last hit";

  // MS_FREE runs the hook, then the hook goes.
  r.conn->ExecMessage(r.recv(7, 0x0167));
  EXPECT_TRUE(gone);
  EXPECT_TRUE(r.hook.handleMap.empty());
  EXPECT_TRUE(r.hook.topLevelHooks.empty());
  EXPECT_EQ(r.hook.lastFound, nullptr);

  r.conn->ExecMessage(r.recv(7, 0x00F2));
  EXPECT_FALSE(r.conn->writer()->isEmpty()) << "an unknown handle again";
}

TEST(TerminalRouting, AModalMessageAnsweredByAHookHoldsNoLevel) {
  RoutingRig r;
  bool gone = false;
  auto* dialog = new ComponentDouble(8, &r.hook, 0, &gone);
  r.hook.handleMap[8] = dialog;
  auto* box = r.recv(8, 0x809C);
  r.conn->ExecMessage(box);
  EXPECT_EQ(box->modalLevel, nullptr) << "nobody would release it";
  EXPECT_EQ(r.conn->stacked(), 0u);
  EXPECT_FALSE(box->hasFlags(TMessage::pending)) << "its reply goes to the server at once";
  EXPECT_TRUE(r.browser.batches.empty());
}

TEST(TerminalRouting, TheServersQuitEndsTheProgramAndTellsTheBrowser) {
  RoutingRig r;
  auto* quit = r.recv(1, 0x816D);
  EXPECT_THROW(r.conn->ExecMessage(quit), TQuitException);
  EXPECT_TRUE(r.conn->doQuit());
  ASSERT_EQ(r.browser.singles.size(), 1u);
  EXPECT_EQ(r.browser.singles[0].code, 0x816D);
  EXPECT_TRUE(r.conn->collector().holds(quit));

  // A hook without a thread or connection still ends the thread's run.
  TerminalMessageHook bare(&r.browser, "t2", "demo", "", "", 0, 0, 0, 0, 0, "", 0, "", false, false);
  bare.disconnect();
  ORH_MESSAGE_MS_QUIT q(1);
  EXPECT_THROW(bare.exec(&q), TQuitException);
  EXPECT_EQ(r.browser.singles.size(), 1u);
}

TEST(TerminalRouting, StoppedThreadsDropTheirBatchesAndHandNothingToTheHooks) {
  RoutingRig r;
  ORH_MESSAGE_MS_SETTEXT own(3);
  r.hook.appendToBrowser(&own, true);
  r.thread->DoAppKill();
  r.conn->flushMessages(true);
  EXPECT_TRUE(r.browser.batches.empty());
  EXPECT_TRUE(r.conn->writer()->isEmpty());

  auto* text = r.recv(7, 0x00F2);
  r.conn->ExecMessage(text);
  EXPECT_TRUE(r.conn->writer()->isEmpty()) << "not forwarded once stopping";
}

TEST(TerminalRouting, TheWebAgentsCodesOnTheTerminalHandle) {
  RoutingRig r;
  ORH_MESSAGE_MS_GETTEMPPATH temp(1);
  ORH_MESSAGE_MS_GETTEMPPATH onComponent(7);
  ORH_MESSAGE_MS_SETTEXT text(1);
  EXPECT_TRUE(r.hook.agentExec(&temp));
  EXPECT_FALSE(r.hook.agentExec(&onComponent));
  EXPECT_FALSE(r.hook.agentExec(&text));
  // This terminal has no agent: the connection keeps every message.
  EXPECT_FALSE(r.conn->AgentExec(&temp));
}

TEST(TerminalRouting, AfterASendTheReplyOfAWaitingMessageGoesWithAForcedFlush) {
  RoutingRig r;
  ORH_MESSAGE_MS_CLICK click(7);  // waits for its reply
  ASSERT_TRUE(click.hasFlags(TMessage::waitReply));
  r.conn->postReturn(&click);
  ASSERT_EQ(r.browser.batches.size(), 1u);
  EXPECT_TRUE(r.browser.batches[0].withReply);
  EXPECT_FALSE(click.hasFlags(TMessage::done)) << "freed by the sender, after its reply";

  // A component message that waits for nothing: no flush, done at once.
  ORH_MESSAGE_MS_UPDATESERVERCOORDS coords(7);
  ASSERT_FALSE(coords.hasFlags(TMessage::waitReply));
  r.conn->postReturn(&coords);
  EXPECT_EQ(r.browser.batches.size(), 1u);
  EXPECT_TRUE(coords.hasFlags(TMessage::done));
  // One for the terminal itself always forces the flush.
  ORH_MESSAGE_MS_UPDATESERVERCOORDS forTerminal(1);
  r.conn->postReturn(&forTerminal);
  ASSERT_EQ(r.browser.batches.size(), 2u);
  EXPECT_FALSE(r.browser.batches[1].withReply);
}

TEST(TerminalRouting, AQueueThatCannotBeSentThrowsAndTheConnectionFreesIt) {
  RoutingRig r;
  r.conn->send(new ORH_MESSAGE_MS_CLICK(3));
  EXPECT_EQ(r.conn->queued(), 1u);
  try {
    r.conn->processMessage();
    ADD_FAILURE() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "Connection not open in TToskelConnectionSocket::processMessage\n");
  }
  EXPECT_EQ(r.conn->queued(), 1u);  // deleted with the connection
}

TEST(TerminalRouting, AStartThatCannotBeQueuedIsNotTheReplyOfTheNextFlush) {
  RoutingRig r;
  r.thread->setStatus(TerminalThread::Stopped);
  ORH_MESSAGE_MS_REMOTESTARTED start(1);
  EXPECT_EQ(r.hook.send(&start), 0);
  r.conn->flushMessages(true);
  ASSERT_EQ(r.browser.batches.size(), 1u);
  EXPECT_FALSE(r.browser.batches[0].withReply);

  // Not connected at all: the send fails, and the reply is forgotten too.
  r.thread->setStatus(TerminalThread::Created);
  EXPECT_THROW(
      {
        try {
          r.hook.send(&start);
        } catch (tConnnErrorException* e) {
          delete e;
          throw 1;
        }
      },
      int);
  r.conn->flushMessages(true);
  ASSERT_EQ(r.browser.batches.size(), 2u);
  EXPECT_FALSE(r.browser.batches[1].withReply);
}
