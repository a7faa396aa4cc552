// Drives the browser command parser without sockets: a host with sessions and
// terminal doubles whose stacks of waiting messages the tests fill, a byte
// builder for binary frames and a capture of the module's printed lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/orvelle_command_parser.h"
#include "lib_base/services.h"
#include "remote/message.h"
#include "support/le_bytes.h"

namespace gwtest {

using support::Bytes;
using support::hex;

// Everything msprintf printed while a Printed lives.
class Printed {
 public:
  Printed() {
    text().clear();
    msprintf_set_sink(&Printed::sink);
  }
  ~Printed() { msprintf_set_sink(nullptr); }
  const std::string& str() const { return text(); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  void clear() { text().clear(); }

 private:
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void sink(const char* t) { text() += t; }
};

// A terminal whose stack of messages waiting for the browser is the test's,
// newest last.
class FakeTerminal : public Orvelle_CommandParser::Terminal {
 public:
  FakeTerminal(const std::string& charset, bool language2) : charset_(charset), language2_(language2) {}

  std::string charset() const override { return charset_; }
  bool language2() const override { return language2_; }
  TReceiveMessage* takeWaiting(uint16_t handle, uint16_t code) override {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if ((*it)->comp == handle && (*it)->msgCode == code) {
        TReceiveMessage* m = *it;
        stack.erase(std::next(it).base());
        return m;
      }
    }
    return nullptr;
  }

  // Waiting messages; owned by owned.
  TReceiveMessage* wait(uint16_t comp, uint16_t code) {
    owned.emplace_back(TReceiveMessage::CreateMessage(comp, code));
    stack.push_back(owned.back().get());
    return owned.back().get();
  }

  std::vector<TReceiveMessage*> stack;
  std::vector<std::unique_ptr<TReceiveMessage>> owned;

 private:
  std::string charset_;
  bool language2_;
};

class FakeHost : public Orvelle_CommandParser::Host {
 public:
  FakeTerminal* addTerminal(const std::string& session, const std::string& thread, const std::string& charset,
                            bool language2 = false) {
    auto& t = sessions[session][thread];
    t = std::make_unique<FakeTerminal>(charset, language2);
    return t.get();
  }
  void addSession(const std::string& session) { sessions[session]; }

  bool useTerminal(const std::string& session, const std::string& thread,
                   const std::function<void(Orvelle_CommandParser::Terminal*)>& use) override {
    ++lookups;
    auto s = sessions.find(session);
    if (s == sessions.end()) return false;
    auto t = s->second.find(thread);
    use(t != s->second.end() ? t->second.get() : nullptr);
    return true;
  }
  bool writeAck(ContextMessageExec* command) override {
    acks.push_back(Orvelle_CommandParser::ackFrame(*command));
    return true;
  }
  void logError(const std::string& text) override { errors.push_back(text); }

  std::map<std::string, std::map<std::string, std::unique_ptr<FakeTerminal>>> sessions;
  std::vector<std::string> acks;
  std::vector<std::string> errors;
  int lookups = 0;
};

using Command = std::unique_ptr<Tessaro::ContextMessage>;

template <typename T>
T* as(const Command& c) {
  return dynamic_cast<T*>(c.get());
}

// What a row of a parse table expects: no command (action 0), or one of that
// action and session; for an execute command (kind other than 0) also its
// kind and terminal.
inline void expectCommand(const Command& cmd, int action, int kind, const std::string& session,
                          const std::string& thread) {
  if (action == 0) {
    EXPECT_EQ(cmd, nullptr);
    return;
  }
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->action, action);
  EXPECT_EQ(cmd->session, session);
  auto* exec = as<ContextMessageExec>(cmd);
  if (kind == 0) {
    EXPECT_EQ(exec, nullptr);
    return;
  }
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->kind, kind);
  EXPECT_EQ(exec->terminal, thread);
}

// A start within the bound on known sessions names them all and logs
// nothing; one past it (sessions -1) gives no command and one logged error.
inline void expectStartBound(const Command& cmd, int sessions, const std::vector<std::string>& errors) {
  if (sessions < 0) {
    EXPECT_EQ(cmd, nullptr);
    EXPECT_EQ(errors.size(), 1u) << "logged once";
    return;
  }
  auto* start = as<ContextMessageStart>(cmd);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->sessions.size(), static_cast<size_t>(sessions));
  EXPECT_TRUE(errors.empty());
}

// The connect fields both forms' full-connect tests send, each a value of
// its own so that a field read into another shows.
inline void expectFullConnect(const ContextMessageExecConnect* c) {
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->charset, "CP1251");
  EXPECT_EQ(c->program, "main.app");
  EXPECT_EQ(c->environment, "ENV");
  EXPECT_EQ(c->communication, "ws");
  EXPECT_EQ(c->serverAddress, "10.0.0.5");
  EXPECT_EQ(c->serverPort, 2234);
  EXPECT_EQ(c->username, "ana");
  EXPECT_EQ(c->hostname, "pc7");
  EXPECT_EQ(c->agentPort, 8500);
  EXPECT_EQ(c->site, "tessaro/x");
  EXPECT_EQ(c->endpointAddress, "ep");
  EXPECT_TRUE(c->endpointBroker);
  EXPECT_EQ(c->screenHeight, 1080);
  EXPECT_EQ(c->screenWidth, 1920);
  EXPECT_EQ(c->viewportHeight, 900);
  EXPECT_EQ(c->viewportWidth, 1600);
  EXPECT_EQ(c->scrollbarSize, 17);
}

}  // namespace gwtest
