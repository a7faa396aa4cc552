// The root hook hands the browser component style sheets as CSS.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "browser_double.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "remote/messages.h"

namespace {

// Passes style sheets through the root hook's exec in a message and compares the text left in
// cCSS, covering a converted gradient, a dropped comment and a plain declaration that stays as it
// is.
TEST(TerminalStyleSheet, SetCssIsConvertedBeforeItGoesOn) {
  ContextMessageExecConnect connect;
  terminal_test::FillConnect(connect, "demo", "", 0);
  terminal_test::BrowserDouble browser(connect, false);
  TerminalMessageHook hook(&browser, "t1", "demo", "env", "tcp", 768, 1024, 700, 1000, 17, "", 0, "", false,
                           false);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"QFrame { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgba(255, 255, 255, 255), "
       "stop:1 rgba(0, 0, 0, 128)); }",
       "QFrame { background: linear-gradient(180deg, rgba(255, 255, 255, 1.00) 0%,rgba(0, 0, 0, 0.50) 100%); }"},
      {"/* only a comment */", ""},
      {"color: red;", "color: red;"},
  };
  // In the first row (0,0) to (0,1) runs downwards, hence 180deg; stops 0 and 1 become 0% and
  // 100%, and alpha 128 / 255 = 0.502 is written 0.50.
  for (const Case& c : cases) {
    std::unique_ptr<TReceiveMessage> msg(TReceiveMessage::CreateMessage(1, 0x03D3));
    auto* css = dynamic_cast<MESSAGE_MS_SETCSS*>(msg.get());
    // Stops the test before a null pointer is used if the code does not create this message type.
    ASSERT_NE(css, nullptr);
    css->cCSS = c.in;
    // Forwarded to the browser (result 1) with the converted text.
    EXPECT_EQ(hook.exec(msg.get()), 1);
    EXPECT_STREQ(css->cCSS.c_str(), c.out);
  }
}

}  // namespace
