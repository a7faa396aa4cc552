// A terminal against the application-server stand-in over loopback: the
// login, a scripted dialog whose messages reach the browser, the browser's
// answer reaching the server, the server's quit, a server that is down or
// refuses the login, and a disconnect that leaves nothing running.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser_double.h"
#include "lib/codec/message_writer.h"
#include "lib/terminal_connection.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "remote/messages.h"
#include "standin.h"
#include "support/terminal_rig.h"

using appserver::BoxMsg;
using appserver::CreateMsg;
using appserver::Msg;
using appserver::Pack;
using appserver::TextMsg;
using terminal_test::Batch;
using terminal_test::BrowserDouble;
using terminal_test::Eventually;
using terminal_test::OpenDescriptors;
using terminal_test::Wire;

namespace {

// The program start brings a dialog with a text and a message box; the
// click on its button quits.
appserver::Script DialogWithBox() {
  appserver::Script s;
  s.answers[0x000B] = {{CreateMsg(0x0207, 2, 1), TextMsg(2, "Hello"), BoxMsg("Sure?", "Cap", 0)}};
  s.answers[0x8021] = {{Msg{1, appserver::kQuit, {}}}};
  return s;
}

struct Session : terminal_test::OwnStandIn, terminal_test::Link {
  explicit Session(const std::string& program = "demo") { EXPECT_GT(server.start(), 0); this->program = program; }
  void open() { Link::open(program, server.port()); }
  void sendCommand(TSendMessage* m, const std::string& promise) { send(m, promise); }
  void respondCommand(TReceiveMessage* m) { respond(m); }
  std::vector<uint16_t> wire() {
    std::vector<uint16_t> codes;
    for (const auto& r : server.received()) codes.push_back(r.msg.code);
    return codes;
  }
  size_t batchCount() {
    return browser->read<size_t>([&] { return browser->batches.size(); });
  }

  std::string program;
};

}  // namespace

TEST(TerminalLink, LogsInWithTheProgramsConnectionTypeAfterTheTlsAttempt) {
  struct Case {
    const char* program;
    unsigned char type;
  };
  for (const Case& c : {Case{"demo.4gl", 14}, Case{"DEMO.4GL", 1}, Case{"demo", 1}}) {
    Session s(c.program);
    s.open();
    ASSERT_TRUE(Eventually([&] { return !s.server.loginPackets().empty(); })) << c.program;
    // The TLS attempt is refused by the plain stand-in before any login.
    auto packets = s.server.loginPackets();
    ASSERT_EQ(packets.size(), 1u) << c.program;
    EXPECT_EQ(packets[0][15], c.type) << c.program;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&packets[0][16])), "alice");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&packets[0][82])), "ws01");
    s.browser->disconnect();
    EXPECT_TRUE(s.end->ended());
  }
}

TEST(TerminalLink, TheDialogReachesTheBrowserItsAnswerTheServerAndTheQuitEndsTheProgram) {
  Session s;
  s.server.setScript(DialogWithBox());
  s.open();

  auto* start = new ORH_MESSAGE_MS_APPSTARTED(1);
  start->program = "demo";
  s.sendCommand(start, "p-start");

  // Dialog, text and box in one batch, flushed because the box waits.
  ASSERT_TRUE(s.browser->waitFor([&] { return !s.browser->batches.empty(); }));
  Batch first = s.browser->read<Batch>([&] { return s.browser->batches[0]; });
  ASSERT_EQ(first.messages.size(), 3u);
  EXPECT_EQ(first.messages[0].code, 0x0207);
  EXPECT_EQ(first.messages[1].code, 0x00F2);
  EXPECT_EQ(first.messages[1].handle, 2);
  EXPECT_EQ(first.messages[1].texts[0], "Hello");
  EXPECT_EQ(first.messages[2].code, 0x809C);
  EXPECT_FALSE(first.withReply) << "the start's answer is not complete yet";

  // The browser answers the box; its reply goes to the server.
  TReceiveMessage* waiting = nullptr;
  ASSERT_TRUE(Eventually([&] { return (waiting = s.browser->popMessageStack(1, 0x809C)) != nullptr; }));
  EXPECT_EQ(static_cast<MESSAGE_MS_MESSAGEBOX*>(waiting)->text.c_str(), std::string("Sure?"));
  static_cast<MESSAGE_MS_MESSAGEBOX*>(waiting)->nreturn = 6;
  s.respondCommand(waiting);

  // The answer to the start completes: its promise goes with the flush.
  ASSERT_TRUE(s.browser->waitFor([&] { return s.browser->batches.size() >= 2; }));
  Batch second = s.browser->read<Batch>([&] { return s.browser->batches[1]; });
  EXPECT_TRUE(second.withReply);
  EXPECT_EQ(second.promise, "p-start");
  auto received = s.server.received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0].msg.code, 0x000B);
  EXPECT_EQ(received[1].msg.code, 0xC16E);
  EXPECT_EQ(received[1].msg.fields, (appserver::Bytes{6, 0, 0, 0}));

  // A click on the dialog: the server quits, the browser is told, the thread
  // ends with status 5 and the server sees the connection close. (A handle
  // the server never made has no component to take the click.)
  s.sendCommand(new ORH_MESSAGE_MS_CLICK(2), "p-click");
  ASSERT_TRUE(s.end->wait(std::chrono::seconds(10)));
  EXPECT_EQ(s.end->finalStatus(), TerminalThread::QuitByServer);
  auto singles = s.browser->read<std::vector<Wire>>([&] { return s.browser->singles; });
  ASSERT_EQ(singles.size(), 1u);
  EXPECT_EQ(singles[0].code, 0x816D);
  EXPECT_EQ(s.wire().back(), 0x8021);
  EXPECT_TRUE(s.server.waitFinished(1));
  EXPECT_EQ(s.browser->hook()->getThread(), nullptr);

  // Later browser messages are freed without reaching anyone.
  s.sendCommand(new ORH_MESSAGE_MS_CLICK(3), "p-late");
  s.browser->disconnect();
  EXPECT_EQ(s.browser->hook(), nullptr);
}

TEST(TerminalLink, AServerThatIsDownGivesTheBrowserTheConnectionError) {
  appserver::StandIn gone;
  const int port = gone.start();
  ASSERT_GT(port, 0);
  gone.stop();

  ContextMessageExecConnect c;
  terminal_test::FillConnect(c, "demo", "127.0.0.1", port);
  BrowserDouble browser(c, true);
  auto end = browser.hook()->threadEnd();
  ASSERT_TRUE(end->wait(std::chrono::seconds(10)));
  EXPECT_EQ(end->finalStatus(), TerminalThread::Failed);
  auto errors = browser.read<std::vector<std::string>>([&] { return browser.errors; });
  ASSERT_EQ(errors.size(), 1u);
  const std::string& e = errors[0];
  EXPECT_EQ(e.rfind("remote:ERR0002: ", 0), 0u) << e;
  const std::string tail = "Server = 127.0.0.1\nPort = " + std::to_string(port);
  ASSERT_GE(e.size(), tail.size());
  EXPECT_EQ(e.substr(e.size() - tail.size()), tail);

  // A browser message after the failure is freed, not queued.
  ContextMessageExecSend cmd;
  cmd.message.reset(new ORH_MESSAGE_MS_CLICK(3));
  cmd.promise = "p";
  browser.send(&cmd);
}

TEST(TerminalLink, ALoginRefusedWithACodeReachesTheBrowserAsThatCode) {
  Session s;
  appserver::LoginReply refuse;
  refuse.error = 12;
  s.server.setLogins({refuse});
  s.open();
  ASSERT_TRUE(s.end->wait(std::chrono::seconds(10)));
  EXPECT_EQ(s.end->finalStatus(), TerminalThread::Failed);
  auto errors = s.browser->read<std::vector<std::string>>([&] { return s.browser->errors; });
  EXPECT_EQ(errors, std::vector<std::string>{"conn:12"});
}

TEST(TerminalLink, DisconnectAnswersTheWaitingBoxStopsTheThreadAndClosesTheSocket) {
  const int before = OpenDescriptors();
  {
    Session s;
    s.server.setScript(DialogWithBox());
    s.open();
    s.sendCommand(new ORH_MESSAGE_MS_APPSTARTED(1), "p-start");
    ASSERT_TRUE(s.browser->waitFor([&] { return !s.browser->batches.empty(); }));

    s.browser->disconnect();
    // The box was answered with its fields as they stood, the thread ended
    // and the server saw the close.
    ASSERT_TRUE(s.end->ended());
    EXPECT_EQ(s.end->finalStatus(), TerminalThread::Stopped);
    auto received = s.server.received();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[1].msg.code, 0xC16E);
    EXPECT_EQ(received[1].msg.fields, (appserver::Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(s.server.waitFinished(1));
    EXPECT_EQ(s.browser->hook(), nullptr);
    s.browser->disconnect();  // a second disconnect does nothing
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(TerminalLink, DestroyingAConnectedTerminalStopsItsThread) {
  Session s;
  s.open();
  ASSERT_TRUE(Eventually([&] { return !s.server.loginPackets().empty(); }));
  s.browser.reset();
  EXPECT_TRUE(s.end->ended());
  EXPECT_TRUE(s.server.waitFinished(1));
}

TEST(TerminalLink, TheProgramStartIsAnsweredWithItsPromiseAndTheCodePageReachesTheWriter) {
  Session s;
  // The start's answer ends in the pack that shows the dialog.
  appserver::Script script;
  script.answers[0x823E] = {{CreateMsg(0x0207, 2, 1), TextMsg(2, "Title"), Msg{1, appserver::kReturn, {}}}};
  s.server.setScript(script);
  s.open();
  auto* start = new ORH_MESSAGE_MS_REMOTESTARTED(1);
  ASSERT_TRUE(start->hasFlags(TMessage::waitReply));
  start->prog = "demo";
  s.sendCommand(start, "p-rs");
  ASSERT_TRUE(s.browser->waitFor([&] { return !s.browser->batches.empty(); }));
  Batch b = s.browser->read<Batch>([&] { return s.browser->batches[0]; });
  EXPECT_TRUE(b.withReply);
  EXPECT_EQ(b.promise, "p-rs");
  ASSERT_EQ(b.messages.size(), 2u);
  EXPECT_EQ(b.messages[0].code, 0x0207);
  EXPECT_EQ(b.messages[1].texts, std::vector<std::string>{"Title"});
  EXPECT_EQ(s.batchCount(), 1u) << "one response for the whole answer";
  EXPECT_EQ(s.wire(), std::vector<uint16_t>{0x823E});

  // The server's language changes the code page and the date flag of the
  // batches to come.
  s.browser->setCharset("CP1251");
  s.browser->setProgLanguage(2);
  EXPECT_EQ(s.browser->getCharset(), "CP1251");
  EXPECT_TRUE(s.browser->isProgLanguage2());
  {
    TerminalHookLock g(s.browser->hook());
    TerminalThread* t = s.browser->hook()->getThread();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->connection()->writer()->charset(), "CP1251");
    EXPECT_TRUE(t->connection()->writer()->language);
  }
  s.browser->setProgLanguage(1);
  EXPECT_FALSE(s.browser->isProgLanguage2());
  s.browser->disconnect();
}

TEST(TerminalLink, BrowserThreadsSendingAtOnceEachGetTheirPromiseOnce) {
  Session s;
  appserver::Script script;
  // The start makes button 3, the component the clicks are for.
  script.answers[0x000B] = {{CreateMsg(0x0028, 3, 1)}};
  script.answers[0x8021] = {{TextMsg(2, "clicked")}};
  s.server.setScript(script);
  s.open();
  s.sendCommand(new ORH_MESSAGE_MS_APPSTARTED(1), "p-start");
  ASSERT_TRUE(s.browser->waitFor([&] { return !s.browser->batches.empty() && s.browser->batches[0].withReply; }));
  const size_t started = s.browser->read<size_t>([&] { return s.browser->batches.size(); });

  constexpr int kThreads = 4;
  constexpr int kClicks = 25;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&s, t] {
      for (int i = 0; i < kClicks; ++i)
        s.sendCommand(new ORH_MESSAGE_MS_CLICK(3), "p" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : senders) th.join();

  const size_t all = kThreads * kClicks;
  ASSERT_TRUE(s.browser->waitFor([&] {
    size_t replies = 0;
    for (size_t i = started; i < s.browser->batches.size(); ++i) replies += s.browser->batches[i].withReply ? 1 : 0;
    return replies == all;
  }));
  std::vector<std::string> promises;
  const auto batches = s.browser->read<std::vector<Batch>>([&] { return s.browser->batches; });
  for (size_t i = started; i < batches.size(); ++i) {
    const Batch& b = batches[i];
    ASSERT_TRUE(b.withReply);
    promises.push_back(b.promise);
    ASSERT_EQ(b.messages.size(), 1u);
    EXPECT_EQ(b.messages[0].texts, std::vector<std::string>{"clicked"});
  }
  std::sort(promises.begin(), promises.end());
  EXPECT_EQ(std::unique(promises.begin(), promises.end()), promises.end()) << "each promise once";
  EXPECT_EQ(promises.size(), all);
  const auto wire = s.wire();
  EXPECT_EQ(static_cast<size_t>(std::count(wire.begin(), wire.end(), 0x8021)), all);
  s.browser->disconnect();
  EXPECT_TRUE(s.end->ended());
}

TEST(TerminalLink, ADisconnectWhileBrowserThreadsStillSendLeavesNothingBehind) {
  Session s;
  appserver::Script script;
  script.answers[0x8021] = {{TextMsg(2, "clicked")}};
  s.server.setScript(script);
  s.open();
  ASSERT_TRUE(Eventually([&] { return !s.server.loginPackets().empty(); }));

  std::atomic<bool> go{true};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&s, &go] {
      while (go.load()) s.sendCommand(new ORH_MESSAGE_MS_CLICK(3), "p");
    });
  }
  ASSERT_TRUE(s.browser->waitFor([&] { return s.browser->batches.size() >= 10; }));
  s.browser->disconnect();
  EXPECT_TRUE(s.end->ended());
  go.store(false);
  for (auto& th : senders) th.join();
  EXPECT_EQ(s.browser->hook(), nullptr);
  EXPECT_TRUE(s.server.waitFinished(1));
}
