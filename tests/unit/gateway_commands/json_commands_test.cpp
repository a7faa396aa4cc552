// The JSON form of the browser's commands: every command, the keys looked up
// without regard to case, the obfuscated "message", and bodies that give no
// command.
#include <gtest/gtest.h>

#include "parser_fixture.h"
#include "remote/messages.h"
#include "utils/base64.h"

using namespace gwtest;
using Tessaro::ContextAction;

namespace {

constexpr const char* kJsonSession = "0123456789abcdef0123456789abcdef";

struct TextCase {
  const char* name;
  const char* body;
  int action;  // 0: no command
  int kind;    // execute kind, else 0
  const char* session;
  const char* thread;
};

class JsonCommands : public ::testing::Test {
 protected:
  Command parse(const std::string& body) { return Command(parser.parseText(body.data(), body.size())); }

  FakeHost host;
  Orvelle_CommandParser parser{&host};
  Printed printed;
};

TEST_F(JsonCommands, ParseTable) {
  const TextCase cases[] = {
      {"start", R"({"action":"start","sessions":["a","b"]})", 1, 0, "", ""},
      {"stop", R"({"action":"stop","session":"s1"})", 3, 0, "s1", ""},
      {"polling", R"({"action":"polling","session":"s1"})", 4, 0, "s1", ""},
      {"keys ignore case", R"({"ACTION":"polling","Session":"s1"})", 4, 0, "s1", ""},
      {"connect", R"({"action":"execute","event":"connect","session":"s1","thread":"T1","message":{}})", 2, 1,
       "s1", "T1"},
      {"send, unknown session", R"({"action":"execute","event":"send","session":"s9","thread":"T1","promise":"P"})",
       2, 2, "s9", "T1"},
      {"respond, unknown session", R"({"action":"execute","event":"respond","session":"s9","thread":"T1"})", 2, 3,
       "s9", "T1"},
      {"disconnect", R"({"action":"execute","event":"disconnect","session":"s1","thread":"T2"})", 2, 4, "s1", "T2"},
      {"before-unload", R"({"action":"execute","event":"before-unload","session":"s1","thread":"T3"})", 2, 5, "s1",
       "T3"},
      // Values are compared exactly.
      {"action with a capital", R"({"action":"Polling","session":"s1"})", 0, 0, "", ""},
      {"unknown action", R"({"action":"restart","session":"s1"})", 0, 0, "", ""},
      {"action not a text", R"({"action":4,"session":"s1"})", 0, 0, "", ""},
      {"unknown event", R"({"action":"execute","event":"ack","session":"s1","thread":"T1"})", 0, 0, "", ""},
      {"no event", R"({"action":"execute","session":"s1","thread":"T1"})", 0, 0, "", ""},
      {"event with a capital", R"({"action":"execute","event":"Send","session":"s1"})", 0, 0, "", ""},
      {"no action", R"({"session":"s1"})", 0, 0, "", ""},
      {"an array", R"(["start"])", 0, 0, "", ""},
      {"not JSON", "action=start", 0, 0, "", ""},
      {"cut short", R"({"action":"sta)", 0, 0, "", ""},
      {"empty body", "", 0, 0, "", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectCommand(parse(c.body), c.action, c.kind, c.session, c.thread);
  }
}

TEST_F(JsonCommands, ReasonsForNoCommandAreReported) {
  EXPECT_EQ(parse(R"({"session":"s1"})"), nullptr);
  EXPECT_TRUE(printed.has("[TESSARO] Error invalid JSON object: action not exist.\n"));
  EXPECT_FALSE(parser.refused());  // JSON, merely no command

  EXPECT_EQ(parse(R"({"action": x})"), nullptr);
  EXPECT_TRUE(parser.refused());  // no JSON: the browser is told
  ASSERT_EQ(host.errors.size(), 1u);
  // The parser stops at the "x" (offset 11, byte 120) of a 13-byte body.
  EXPECT_EQ(host.errors[0], "Error invalid JSON object: on char pos: 11 (120), original size: 13");
}

TEST_F(JsonCommands, StartListsTheKnownSessionsInOrder) {
  struct {
    const char* body;
    std::vector<std::string> sessions;
  } cases[] = {
      {R"({"action":"start","sessions":["s2","s1","s3"]})", {"s2", "s1", "s3"}},
      {R"({"action":"start","sessions":[]})", {}},
      {R"({"action":"start"})", {}},
      {R"({"action":"start","sessions":"s1"})", {}},
      // Entries that are not texts name no session.
      {R"({"action":"start","sessions":[1,"s1",null,{"a":"b"},"s2"]})", {"s1", "s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Command cmd = parse(c.body);
    auto* start = as<ContextMessageStart>(cmd);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->sessions, c.sessions);
  }
}

// "sessions" with n entries of the given JSON text.
std::string startWith(int n, const std::string& entry) {
  std::string body = R"({"action":"start","sessions":[)";
  for (int i = 0; i < n; ++i) body += (i > 0 ? "," : "") + entry;
  return body + "]}";
}

TEST_F(JsonCommands, StartBoundsItsKnownSessions) {
  struct {
    const char* name;
    std::string body;
    int sessions;  // -1: no command
  } cases[] = {
      {"64 ids", startWith(64, R"("0123456789abcdef0123456789abcdef")"), 64},
      {"65 ids", startWith(65, R"("s")"), -1},
      {"65 entries, most not texts", startWith(65, "0"), -1},
      {"262,144 empty ids", startWith(1 << 18, R"("")"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.errors.clear();
    expectStartBound(parse(c.body), c.sessions, host.errors);
  }
}

TEST_F(JsonCommands, ConnectReadsEveryField) {
  Command cmd = parse(R"({"action":"execute","event":"connect","session":"s1","thread":"T1","message":{
      "charset":"CP1251","program":"main.app","environment":"ENV","communication":"ws",
      "serverAddress":"10.0.0.5","serverPort":2234,"username":"ana","hostname":"pc7","agentPort":8500,
      "site":"tessaro/x","endpointAddress":"ep","endpointBroker":true,
      "screenHeight":1080,"screenWidth":1920,"viewportHeight":900,"viewportWidth":1600,"scrollbarSize":17}})");
  expectFullConnect(as<ContextMessageExecConnect>(cmd));
  EXPECT_FALSE(printed.has("AssertException"));
}

TEST_F(JsonCommands, ConnectDefaultsAndMissingRequiredFields) {
  // Optional fields missing or of another type take their defaults silently;
  // a missing required number is reported and reads as 0.
  Command cmd = parse(R"({"action":"execute","event":"connect","session":"s1","thread":"T1","message":{
      "charset":"UTF-8","program":"p","environment":"e","communication":"c","serverPort":"2234",
      "endpointBroker":1,"screenHeight":10,"viewportHeight":30,"viewportWidth":40,"scrollbarSize":5}})");
  auto* c = as<ContextMessageExecConnect>(cmd);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->serverPort, 0) << "a port that is no number reads as the default: the configured port";
  EXPECT_EQ(c->site, "");
  EXPECT_EQ(c->agentPort, 0);
  EXPECT_FALSE(c->endpointBroker);
  EXPECT_EQ(c->screenHeight, 10);
  EXPECT_EQ(c->screenWidth, 0);
  EXPECT_TRUE(printed.has("AssertException - "));
  EXPECT_TRUE(printed.has("screenWidth"));
}

TEST_F(JsonCommands, ObfuscatedMessageIsBase64OfItsJson) {
  parser.setObfuscated(true);
  const std::string inner =
      R"({"charset":"CP1251","program":"p","environment":"e","communication":"c","screenHeight":1,)"
      R"("screenWidth":2,"viewportHeight":3,"viewportWidth":4,"scrollbarSize":5,"serverPort":99})";
  Command cmd = parse(R"({"action":"execute","event":"connect","session":"s1","thread":"T1","message":")" +
                      utils::base64::encode(inner) + "\"}");
  auto* c = as<ContextMessageExecConnect>(cmd);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->charset, "CP1251");
  EXPECT_EQ(c->serverPort, 99);
  EXPECT_EQ(c->scrollbarSize, 5);

  // Not Base64 of a JSON object (or a plain object while obfuscation is on):
  // every field reads as missing, and the command is still made.
  for (const std::string& message : {std::string("\"%%%not base64\""), "\"" + utils::base64::encode("[1,2]") + "\"",
                                    std::string(R"({"charset":"CP1251"})")}) {
    SCOPED_TRACE(message);
    Command other = parse(R"({"action":"execute","event":"connect","session":"s1","thread":"T1","message":)" +
                          message + "}");
    auto* o = as<ContextMessageExecConnect>(other);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->charset, "");
    EXPECT_EQ(o->serverPort, 0);
    EXPECT_EQ(o->screenHeight, 0);
  }
}

// --- send and respond, with a session and its terminal ---------------------------

class JsonSendRespond : public JsonCommands {
 protected:
  void SetUp() override { terminal = host.addTerminal(kJsonSession, "T1", "ISO-8859-1"); }
  std::string send(const std::string& thread, const std::string& message) {
    return std::string(R"({"action":"execute","event":"send","session":")") + kJsonSession + R"(","thread":")" +
           thread + R"(","promise":"P1","message":)" + message + "}";
  }
  std::string respond(const std::string& message) {
    return std::string(R"({"action":"execute","event":"respond","session":")") + kJsonSession +
           R"(","thread":"T1","message":)" + message + "}";
  }
  FakeTerminal* terminal = nullptr;
};

TEST_F(JsonSendRespond, SendCreatesTheMessageAndReadsItsFields) {
  // MS_APPSTARTED (0x000B); the text arrives as UTF-8 and is kept in the
  // terminal's code page.
  Command cmd = parse(send("T1", R"({"comp":1,"type":11,"remotetype":3,"program":"caf\u00e9","parameters":["a"]})"));
  auto* s = as<ContextMessageExecSend>(cmd);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->promise, "P1");
  ASSERT_NE(s->message, nullptr);
  std::unique_ptr<TSendMessage> message = std::move(s->message);
  EXPECT_EQ(message->comp, 1);
  EXPECT_EQ(message->msgCode, 0x000B);
  auto* started = static_cast<ORH_MESSAGE_MS_APPSTARTED*>(message.get());
  EXPECT_EQ(started->remotetype, 3);
  EXPECT_EQ(std::string(started->program.c_str()), "caf\xE9");
  EXPECT_EQ(started->parameters.GetCount(), 1);
}

TEST_F(JsonSendRespond, SendWithoutTerminalOrWithUnknownCode) {
  EXPECT_EQ(parse(send("T9", R"({"comp":1,"type":11})")), nullptr);
  EXPECT_TRUE(printed.has("Tessaro_Terminal not found. Ignoring Send message MS_APPSTARTED\n"));

  // A code the factory does not know: the command goes on without a message.
  Command cmd = parse(send("T1", R"({"comp":1,"type":16383})"));
  auto* s = as<ContextMessageExecSend>(cmd);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->message, nullptr);
}

TEST_F(JsonSendRespond, FieldsThatCannotBeReadDropTheCommand) {
  // A list element of the wrong type raises the base library's assertion.
  EXPECT_EQ(parse(send("T1", R"({"comp":1,"type":11,"parameters":[1]})")), nullptr);
  EXPECT_TRUE(printed.has("\n\nERROR ON CREATE_SENDMESSAGE (MS_APPSTARTED)\nMESSAGE: "));
  EXPECT_TRUE(printed.has("\nFILE: "));
  EXPECT_TRUE(printed.has("\nLINE: "));
  printed.clear();
  // A malformed date (MS_LOGENTRIES, 0x0316) raises the system's own exception.
  EXPECT_EQ(parse(send("T1", R"({"comp":1,"type":790,"fromDate":"yesterday"})")), nullptr);
  EXPECT_TRUE(printed.has("ERROR ON CREATE_SENDMESSAGE (MS_LOGENTRIES)\nMESSAGE: "));
}

TEST_F(JsonSendRespond, ALongListIsReadInLinearTime) {
  // 250,000 texts: the list is filled at its end, never walked from its head
  // per entry (which would take minutes).
  constexpr int kEntries = 250000;
  std::string parameters;
  for (int i = 0; i < kEntries; ++i) parameters += i == 0 ? R"("x")" : R"(,"")";
  Command cmd = parse(send("T1", R"({"comp":1,"type":11,"parameters":[)" + parameters + "]}"));
  auto* s = as<ContextMessageExecSend>(cmd);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->message, nullptr);
  std::unique_ptr<TSendMessage> message = std::move(s->message);
  const tStringList& list = static_cast<ORH_MESSAGE_MS_APPSTARTED*>(message.get())->parameters;
  ASSERT_EQ(list.count, kEntries);
  int walked = 0;
  for (const tStringList::Node* n = list.head; n != nullptr; n = n->next) ++walked;
  EXPECT_EQ(walked, kEntries);
  EXPECT_STREQ(list.head->text, "x");
}

TEST_F(JsonSendRespond, RespondAnswersTheWaitingMessage) {
  TReceiveMessage* box = terminal->wait(7, 0x809C);
  Command cmd = parse(respond(R"({"comp":7,"type":32924,"nreturn":6})"));
  auto* r = as<ContextMessageExecRespond>(cmd);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pending, box);
  EXPECT_EQ(r->requestId, "");
  EXPECT_EQ(static_cast<ORH_MESSAGE_MS_MESSAGEBOX*>(box)->nreturn, 6);
  EXPECT_TRUE(terminal->stack.empty());
}

TEST_F(JsonSendRespond, RespondForAnotherMessageChangesNothing) {
  TReceiveMessage* box = terminal->wait(7, 0x809C);
  EXPECT_EQ(parse(respond(R"({"comp":8,"type":32924,"nreturn":6})")), nullptr);
  EXPECT_TRUE(printed.has("[ERROR] parseContextMessageExecuteRespondText - message stack is not the same received!\n"));
  ASSERT_EQ(terminal->stack.size(), 1u);
  EXPECT_EQ(terminal->stack[0], box);
  EXPECT_EQ(static_cast<ORH_MESSAGE_MS_MESSAGEBOX*>(box)->nreturn, 0);

  EXPECT_EQ(parse(std::string(R"({"action":"execute","event":"respond","session":")") + kJsonSession +
                  R"(","thread":"T5","message":{"comp":7,"type":32924}})"),
            nullptr);
  EXPECT_TRUE(printed.has("Tessaro_Terminal not found. Ignoring respond message\n"));
  EXPECT_EQ(terminal->stack.size(), 1u);
}

TEST_F(JsonSendRespond, ObfuscatedSend) {
  parser.setObfuscated(true);
  Command cmd =
      parse(send("T1", "\"" + utils::base64::encode(std::string(R"({"comp":2,"type":11,"remotetype":9})")) + "\""));
  auto* s = as<ContextMessageExecSend>(cmd);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->message, nullptr);
  std::unique_ptr<TSendMessage> message = std::move(s->message);
  EXPECT_EQ(message->comp, 2);
  EXPECT_EQ(static_cast<ORH_MESSAGE_MS_APPSTARTED*>(message.get())->remotetype, 9);
}

}  // namespace

namespace {

TEST_F(JsonCommands, TextsHoldingANulAreRefusedWhole) {
  // The parser would end the string at the NUL: "id\0garbage" would name "id".
  const std::string rawNul = std::string(R"({"action":"polling","session":"ab)") + '\0' + R"(cd"})";
  const std::string refused[] = {
      R"({"action":"polling","session":"ab\u0000cd"})",
      R"({"action":"start","sessions":["ab\u0000"]})",
      R"({"action":"execute","event":"disconnect","session":"s1","thread":"T\u0000x"})",
      rawNul,
  };
  for (const std::string& body : refused) {
    SCOPED_TRACE(body);
    host.errors.clear();
    EXPECT_EQ(parse(body), nullptr);
    EXPECT_TRUE(parser.refused());
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_NE(host.errors[0].find("holds a NUL"), std::string::npos) << host.errors[0];
  }
  // An escaped backslash before u0000 is text, not a NUL; so is a NUL after
  // the document.
  const std::string taken[] = {
      R"({"action":"polling","session":"ab\\u0000cd"})",
      std::string(R"({"action":"polling","session":"abcd"})") + '\0',
  };
  for (const std::string& body : taken) {
    SCOPED_TRACE(body);
    Command cmd = parse(body);
    ASSERT_NE(cmd, nullptr);
    EXPECT_FALSE(parser.refused());
  }
}

TEST_F(JsonCommands, ServerPortsAreKeptAsGivenForTheSessionToCheck) {
  // In range or not, a number is kept for the session to check; anything
  // else, like a missing port, reads as 0: the configured port.
  const struct {
    const char* port;
    int32_t expected;
  } cases[] = {{"5050", 5050}, {"70586", 70586}, {"-1", -1},   {"\"5050\"", 0}, {"\"8080\"", 0},
               {"\"\"", 0},     {"null", 0},       {"true", 0}, {"{}", 0},         {nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port != nullptr ? c.port : "absent");
    std::string body = R"({"action":"execute","event":"connect","session":"s1","thread":"T1","message":{)";
    if (c.port != nullptr) body += std::string(R"("serverPort":)") + c.port + ",";
    body += R"("charset":"UTF-8","program":"p","environment":"e","communication":"c",)"
            R"("screenHeight":1,"screenWidth":1,"viewportHeight":1,"viewportWidth":1,"scrollbarSize":1}})";
    Command cmd = parse(body);
    auto* connect = as<ContextMessageExecConnect>(cmd);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->serverPort, c.expected);
  }
}

}  // namespace

namespace {

TEST_F(JsonSendRespond, TheProgramStartAsThePageSendsItReadsWithoutAReport) {
  // MS_REMOTESTARTED (0x823E) with the members the page fills: its list of
  // parameters is required, the other members it leaves out are not.
  Command cmd = parse(send(
      "T1", R"({"comp":1,"type":33342,"rtype":1,"prog":"road.prw","env":"ENV","sResW":1920,"sResH":1080,"params":[]})"));
  ASSERT_NE(cmd, nullptr);
  EXPECT_NE(as<ContextMessageExecSend>(cmd)->message, nullptr);
  EXPECT_FALSE(printed.has("AssertException")) << "a field the page sends is read without a report";
  // Without it the log carries a fault that is none.
  Command bare =
      parse(send("T1", R"({"comp":1,"type":33342,"rtype":1,"prog":"road.prw","env":"ENV","sResW":1,"sResH":1})"));
  EXPECT_TRUE(printed.has("Invalid field name: 'params'"));
}

}  // namespace
