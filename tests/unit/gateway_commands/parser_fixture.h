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

}  // namespace gwtest
