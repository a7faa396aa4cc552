// libFuzzer target: browser commands through the command parser, in the JSON
// or the binary form, with every session present and a terminal for every
// non-empty thread id, so that sends and responds reach the message factories
// and the readers of the classes they name.
//   byte 0: bit 0 set: the binary form, clear: JSON; bit 1: obfuscated
//           "message"; bit 2: the terminal's code page is CP1251; bit 3: its
//           program language is 2
// The rest is the command. The parser is fed twice in a row on one
// connection, so that the duplicate rule is run as well.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/orvelle_command_parser.h"
#include "remote/message.h"

namespace {

class Terminal : public Orvelle_CommandParser::Terminal {
 public:
  Terminal(const std::string& charset, bool language2) : charset_(charset), language2_(language2) {}
  std::string charset() const override { return charset_; }
  bool language2() const override { return language2_; }
  // Whatever the browser answers is waiting: a new object of its class.
  TReceiveMessage* takeWaiting(uint16_t handle, uint16_t code) override {
    TReceiveMessage* m = TReceiveMessage::CreateMessage(handle, code);
    if (m != nullptr) made.emplace_back(m);
    return m;
  }
  std::vector<std::unique_ptr<TReceiveMessage>> made;

 private:
  std::string charset_;
  bool language2_;
};

class Host : public Orvelle_CommandParser::Host {
 public:
  explicit Host(Terminal* t) : terminal(t) {}
  bool useTerminal(const std::string& session, const std::string& thread,
                   const std::function<void(Orvelle_CommandParser::Terminal*)>& use) override {
    if (session.empty()) return false;
    use(thread.empty() ? nullptr : terminal);
    return true;
  }
  bool writeAck(ContextMessageExec* command) override { return !Orvelle_CommandParser::ackFrame(*command).empty(); }
  void logError(const std::string&) override {}
  Terminal* terminal;
};

void release(Tessaro::ContextMessage* command) {
  if (auto* exec = dynamic_cast<ContextMessageExec*>(command)) (void)Orvelle_CommandParser::ackFrame(*exec);
  delete command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const char* body = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  Terminal terminal((mode & 4) != 0 ? "CP1251" : "ISO-8859-1", (mode & 8) != 0);
  Host host(&terminal);
  Orvelle_CommandParser parser(&host);
  parser.setObfuscated((mode & 2) != 0);
  for (int i = 0; i < 2; ++i)
    release((mode & 1) != 0 ? parser.parseBinary(body, length) : parser.parseText(body, length));
  return 0;
}
