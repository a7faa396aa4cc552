// The terminal's own part: the connect fields it keeps, and what becomes of
// browser messages once its thread could not connect or it was disconnected.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "browser_double.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "remote/messages.h"

using terminal_test::BrowserDouble;

TEST(TerminalConnect, ProgramTextsAreCutTo255AndTheOtherTextsKeptWhole) {
  ContextMessageExecConnect c;
  terminal_test::FillConnect(c, std::string(300, 'p'), "", 0);
  c.username = std::string(300, 'u');
  c.hostname = std::string(256, 'h');
  BrowserDouble browser(c, true);
  ASSERT_NE(browser.hook(), nullptr);
  EXPECT_EQ(browser.hook()->programName, std::string(255, 'p'));
  EXPECT_EQ(browser.getUserName(), std::string(300, 'u'));
  EXPECT_EQ(browser.getHostName(), std::string(256, 'h'));
  EXPECT_EQ(browser.getCharset(), "ISO-8859-1");

  // No server address and no configured one: the thread reports the failed
  // connection with what it had.
  auto end = browser.hook()->threadEnd();
  ASSERT_TRUE(end->wait(std::chrono::seconds(10)));
  auto errors = browser.read<std::vector<std::string>>([&] { return browser.errors; });
  ASSERT_EQ(errors.size(), 1u);
  const std::string tail = "Server = \nPort = 0";
  EXPECT_EQ(errors[0].substr(errors[0].size() - tail.size()), tail);
}

TEST(TerminalConnect, MessagesAfterTheEndAreFreedAndDisconnectRunsOnce) {
  ContextMessageExecConnect c;
  terminal_test::FillConnect(c, "demo", "", 0);
  BrowserDouble browser(c, true);
  ASSERT_TRUE(browser.hook()->threadEnd()->wait(std::chrono::seconds(10)));

  // Awaiting a reply with a promise, and not: neither is queued, both freed.
  ContextMessageExecSend withPromise;
  withPromise.message.reset(new ORH_MESSAGE_MS_CLICK(3));
  withPromise.promise = "p1";
  browser.send(&withPromise);
  ContextMessageExecSend plain;
  plain.message.reset(new ORH_MESSAGE_MS_UPDATESERVERCOORDS(3));
  browser.send(&plain);

  browser.disconnect();
  EXPECT_EQ(browser.hook(), nullptr);
  EXPECT_EQ(browser.popMessageStack(), nullptr);
  browser.disconnect();
  ContextMessageExecSend late;
  late.message.reset(new ORH_MESSAGE_MS_CLICK(3));
  browser.send(&late);
}
