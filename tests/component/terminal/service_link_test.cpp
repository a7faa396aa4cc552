// The service hooks over a real link to the application-server stand-in:
// requests answered here reach the server as replies without the browser,
// and requests for the browser reach it rewritten, its answer the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser_double.h"
#include "lib/codec/buffer_writer.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "remote/messages.h"
#include "standin.h"
#include "support/terminal_rig.h"

using appserver::Bytes;
using appserver::Msg;
using terminal_test::BatchOf;
using terminal_test::Eventually;
using terminal_test::RawBrowser;

namespace {

Bytes Le(int64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i)));
  return b;
}

}  // namespace

TEST(ServiceLink, AnsweredHereGoesToTheServerAndTheRestToTheBrowser) {
  appserver::StandIn server;
  ASSERT_GT(server.start(), 0);
  // The program's start: a library to open and a record number, each
  // awaiting its reply; then a hot key and a text width for the browser.
  Msg open{1, MS_EXECINDLLOPEN, {}};
  appserver::putText(open.fields, "native.so");
  Msg recno{1, MS_NANFORRECNO64, {}};
  Msg key{1, MS_SETKEY, {}};
  appserver::putU16(key.fields, 0x70);
  key.fields.push_back(1);
  Msg width{1, MS_TXTWIDTHGRAPHICPRINT, {}};
  appserver::putText(width.fields, "Arial");
  appserver::putU32(width.fields, static_cast<uint32_t>(-10));
  width.fields.insert(width.fields.end(), {1, 0, 0});
  appserver::putText(width.fields, "Total");
  appserver::Script script;
  script.answers[0x000B] = {{open}, {recno}, {key, width}};
  server.setScript(script);

  ContextMessageExecConnect connect;
  terminal_test::FillConnect(connect, "demo", "127.0.0.1", server.port());
  RawBrowser browser(connect, true);
  auto end = browser.hook()->threadEnd();
  ContextMessageExecSend start;
  start.message.reset(new ORH_MESSAGE_MS_APPSTARTED(1));
  start.promise = "p-start";
  browser.send(&start);

  // The browser sees only the hot key and the width, made non-negative.
  ASSERT_TRUE(browser.waitFor([&] { return !browser.raw.empty(); }));
  ORH_MESSAGE_MS_SETKEY wantKey(1);
  wantKey.keycode = 0x70;
  wantKey.lcapture = 1;
  ORH_MESSAGE_MS_TXTWIDTHGRAPHICPRINT wantWidth(1);
  wantWidth.name = "Arial";
  wantWidth.fsize = 10;
  wantWidth.Bold = 1;
  wantWidth.text = "Total";
  EXPECT_EQ(browser.read<std::vector<char>>([&] { return browser.raw[0]; }), BatchOf({&wantKey, &wantWidth}));

  // The browser measures the text; its answer goes to the server.
  TReceiveMessage* waiting = nullptr;
  ASSERT_TRUE(Eventually([&] { return (waiting = browser.popMessageStack(1, MS_TXTWIDTHGRAPHICPRINT)) != nullptr; }));
  static_cast<MESSAGE_MS_TXTWIDTHGRAPHICPRINT*>(waiting)->size = 77;
  ContextMessageExecRespond answer;
  answer.pending = waiting;
  browser.respond(&answer);

  ASSERT_TRUE(Eventually([&] { return server.replies() >= 3; }));
  auto received = server.received();
  ASSERT_GE(received.size(), 4u);
  EXPECT_EQ(received[0].msg.code, 0x000B);
  // The library is not opened: handle -1; no record: 64-bit -1.
  EXPECT_EQ(received[1].msg.code, 0xC16E);
  EXPECT_EQ(received[1].msg.fields, Le(-1, 4));
  EXPECT_EQ(received[2].msg.code, 0xC16E);
  EXPECT_EQ(received[2].msg.fields, Le(-1, 8));
  EXPECT_EQ(received[3].msg.code, 0xC16E);
  EXPECT_EQ(received[3].msg.fields, Le(77, 4));

  browser.disconnect();
  EXPECT_TRUE(end->ended());
}
