// A JSON command is bounded by its shape before it is parsed: one of more
// items than the largest command the browser sends (a small number is two
// bytes of text and some 80 bytes of tree), or nested deeper, is refused on
// the HTTP road (400) and on the WebSocket (a 400 status frame, the socket
// goes on); a command within the bounds is answered as the same command
// without its extra member. Obfuscated messages count with their command.
#include <gtest/gtest.h>

#include <string>

#include "lib/orvelle_command_parser.h"
#include "running_module.h"
#include "utils/base64.h"

namespace gateway {
namespace {

constexpr size_t kItems = Orvelle_CommandParser::kMaxCommandItems;
constexpr int kDepth = Orvelle_CommandParser::kMaxCommandDepth;

// An array of n items (itself one of them) of zeros.
std::string zeros(size_t n) {
  std::string a = "[";
  for (size_t i = 1; i < n; ++i) a += i == 1 ? "0" : ",0";
  return a + "]";
}
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A polling of an unknown session with an extra member (empty: none). The
// command takes 3 items besides the member's: the object, "action" and
// "session".
std::string polling(const std::string& extra) {
  std::string c = R"({"action":"polling","session":"no-such-session")";
  if (!extra.empty()) c += R"(,"x":)" + extra;
  return c + "}";
}
// A send of an unknown session whose obfuscated message carries an extra member.
std::string send(const std::string& extra) {
  const std::string message = R"({"comp":1,"type":33,"x":)" + extra + "}";
  return R"({"action":"execute","event":"send","session":"no-such-session","thread":"t1","promise":"p1",)"
         R"("message":")" +
         utils::base64::encode(message) + R"("})";
}

struct Case {
  const char* name;
  std::string command;
  bool refused;
};

class CommandBounds : public RunningModule {};

TEST_F(CommandBounds, ACommandBeyondItsShapeIsRefusedBeforeItIsParsed) {
  const uint16_t port = start("obfuscate_protocol=1");
  // An unknown session's answer ends its connection: a connection a command.
  auto ask = [&](const std::string& command) {
    Client c(port);
    return c.post("/request", command);
  };
  // What an unknown session's command is answered with, extras aside.
  const int unknown = Json(ask(polling("")).body).code();
  ASSERT_NE(unknown, 400);
  ASSERT_EQ(Json(ask(send("0")).body).code(), unknown);

  const Case cases[] = {
      {"numbers up to the bound", polling(zeros(kItems - 3)), false},
      {"one number beyond", polling(zeros(kItems - 2)), true},
      {"many numbers beyond", polling(zeros(4 * kItems)), true},
      {"as deep as allowed", polling(nested(kDepth - 1)), false},
      {"one level deeper", polling(nested(kDepth)), true},
      {"commas inside texts count for nothing", polling("\"" + std::string(kItems, ',') + "\""), false},
      {"an obfuscated message within", send(zeros(kItems / 2)), false},
      {"an obfuscated message beyond", send(zeros(kItems)), true},
  };
  for (const Case& k : cases) {
    const Answer a = ask(k.command);
    ASSERT_TRUE(a.ok) << k.name;
    EXPECT_EQ(Json(a.body).code(), k.refused ? 400 : unknown) << k.name;
    EXPECT_EQ(a.status == 400, k.refused) << k.name << "\n" << a.head;
  }
}

TEST_F(CommandBounds, AWebSocketTextBeyondTheBoundIsAnsweredWith400AndGoesOn) {
  const uint16_t port = start("");
  Client c(port);
  ASSERT_TRUE(c.upgrade("/ws"));
  auto status = [&](const std::string& command) {
    c.sendFrame(0x81, command);
    // A text command is answered in text.
    const Frame f = c.readFrame();
    return f.ok && f.opcode == 0x1 ? Json(f.payload).code() : -1;
  };
  const int unknown = status(polling(""));
  ASSERT_NE(unknown, 400);
  EXPECT_EQ(status(polling(zeros(2 * kItems))), 400);
  EXPECT_EQ(status(polling(nested(kDepth + 8))), 400);
  // The socket still takes commands.
  EXPECT_EQ(status(polling(zeros(kItems / 2))), unknown);
}

}  // namespace
}  // namespace gateway
