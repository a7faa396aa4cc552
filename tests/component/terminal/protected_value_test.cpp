// The key exchange and a protected value between a terminal and the
// stand-in over loopback: the stand-in's program "protected" unwraps the key
// block the terminal returns, the browser receives the entry's value in the
// clear, and the value the browser sends reaches the server encrypted. A
// server key that cannot be read gets bSuccess 0 and the program goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser_double.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "remote/messages.h"
#include "standin.h"
#include "support/terminal_rig.h"

using appserver::Msg;
using appserver::Pack;
using terminal_test::Batch;
using terminal_test::BrowserDouble;
using terminal_test::Eventually;
using terminal_test::Wire;

namespace {

// A key exchange under a sanitizer on a loaded machine may take a minute.
bool Reported(appserver::StandIn& server, const std::string& part) {
  return Eventually(
      [&] {
        auto lines = server.reports();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
      },
      std::chrono::seconds(120));
}

struct ProtectedProgram : terminal_test::OwnStandIn, terminal_test::Link {
  // setup runs on the stand-in before it starts.
  explicit ProtectedProgram(const std::string& name, const std::function<void(appserver::StandIn&)>& setup = nullptr) {
    if (setup) setup(server);
    EXPECT_GT(server.start(), 0);
    open(name, server.port());
    auto* start = new ORH_MESSAGE_MS_REMOTESTARTED(1);
    start->prog = name.c_str();
    send(start, "p-start");
  }
  ~ProtectedProgram() { browser->disconnect(); }
};

// A program whose key exchange carries a key text that holds no key.
class UnreadableKey : public appserver::Program {
 public:
  Pack next(const Msg& request) override {
    if (request.code != 0x823E || step_++ != 0) return {};
    Msg exchange{1, 0x222F, {}};
    appserver::putText(exchange.fields, "RSA_256");
    const std::string junk = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
    appserver::putU32(exchange.fields, uint32_t(junk.size()));
    exchange.fields.insert(exchange.fields.end(), junk.begin(), junk.end());
    return {exchange};
  }

 private:
  int step_ = 0;
};

}  // namespace

TEST(ProtectedValue, TheBrowserSeesThePlainValueAndTheServerGetsCipherText) {
  ProtectedProgram p(appserver::kProtectedProgram);
  ASSERT_TRUE(Reported(p.server, "key exchange: bSuccess 1, AES_256, 256 bytes wrapped, key block 48 bytes"));

  // The entry's value reaches the browser decrypted, with the start's promise.
  Batch shown;
  ASSERT_TRUE(p.browser->waitFor([&] {
    for (const Batch& b : p.browser->batches)
      for (const Wire& w : b.messages)
        if (w.code == 0x2234) {
          shown = b;
          return true;
        }
    return false;
  }));
  auto value =
      std::find_if(shown.messages.begin(), shown.messages.end(), [](const Wire& w) { return w.code == 0x2234; });
  EXPECT_EQ(value->handle, appserver::kProtectedEntry);
  EXPECT_EQ(value->texts, std::vector<std::string>{appserver::kProtectedValue});
  EXPECT_TRUE(shown.withReply);
  // Before it, the front-end heard of the exchange (method 0x222F).
  auto notice = std::find_if(shown.messages.begin(), value, [](const Wire& w) { return w.code == 0x0429; });
  ASSERT_NE(notice, value);
  EXPECT_EQ(notice->texts, std::vector<std::string>{"8751"});

  // The browser's value goes to the server encrypted under the same block.
  auto* answer = new ORH_MESSAGE_MS_UPDATESERVERVALUE2(appserver::kProtectedEntry);
  answer->value.SetLength(6);
  memcpy(answer->value.data, "Zircon", 6);
  ContextMessageExecSend cmd;
  cmd.message.reset(answer);
  cmd.promise = "p-value";
  p.browser->send(&cmd);
  ASSERT_TRUE(Reported(p.server, "plain \"Zircon\""));
  for (const auto& r : p.server.received()) {
    if (r.msg.code != 0x2235) continue;
    ASSERT_EQ(r.msg.fields.size(), 4u + 16u) << "one AES block after its length";
    const std::string wire(r.msg.fields.begin() + 4, r.msg.fields.end());
    EXPECT_EQ(wire.find("Zircon"), std::string::npos);
  }
  EXPECT_FALSE(p.end->ended());
}

TEST(ProtectedValue, AnUnreadableServerKeyGetsAFailedAnswerAndTheProgramGoesOn) {
  ProtectedProgram p("badkey", [](appserver::StandIn& server) {
    server.setProgram("badkey", [](std::function<void(const std::string&)>) {
      return std::unique_ptr<appserver::Program>(new UnreadableKey());
    });
  });
  // The start's answer ends once the exchange was answered.
  ASSERT_TRUE(p.browser->waitFor([&] {
    return std::any_of(p.browser->batches.begin(), p.browser->batches.end(),
                       [](const Batch& b) { return b.withReply; });
  }));
  std::vector<appserver::Bytes> replies;
  for (const auto& r : p.server.received())
    if (r.msg.code == appserver::kReturn) replies.push_back(r.msg.fields);
  ASSERT_EQ(replies.size(), 1u);
  // bSuccess 0, an empty algorithm text, an empty key.
  EXPECT_EQ(replies[0], (appserver::Bytes{0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(p.end->ended());
  {
    TerminalHookLock g(p.browser->hook());
    TerminalThread* t = p.browser->hook()->getThread();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getStatus(), TerminalThread::Connected);
  }
}
