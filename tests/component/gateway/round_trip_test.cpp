// A browser's whole road through the running module, once over a WebSocket in
// the binary form and once by JSON polling: start, connect (a terminal
// double), send, respond, stop.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <memory>

#include "running_module.h"
#include "utils/base64.h"

namespace gateway {
namespace {

// ---- the binary form --------------------------------------------------------

TEST_F(WebSocketRoad, StartConnectSendRespondStop) {
  const uint16_t port = start("obfuscate_protocol=0");
  Client c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.upgrade("/ws"));

  // start: status 91 names the new session
  session = startSession(c);
  // startSession gives "" for a failed read, another status or a text without a quoted id, so the
  // length check stops the test before an empty session goes into the frames below.
  ASSERT_EQ(session.size(), 32u);
  // This WebSocket is the one the session writes to.
  c.sendFrame(0x82, Bytes().u8(4).text(session).str());

  // connect
  c.sendFrame(0x82, connectFrame(session, "T1"));
  // nextResponse passes over acknowledgements, counting them in acks, and releases the response by
  // its id before returning it. If a read fails or 20 frames bring no response, kind is 0 and the
  // next check ends the test.
  const BinaryResponse hello = nextResponse(c);
  ASSERT_EQ(hello.kind, 1);
  EXPECT_EQ(hello.thread, "T1");
  // Fatal on purpose: calls[0] is read right after it, and an empty vector must not be indexed.
  ASSERT_EQ(hello.calls.size(), 1u);
  EXPECT_EQ(hello.calls[0].code, 0x0429);
  EXPECT_EQ(hello.calls[0].comp, kNoteComp);
  EXPECT_EQ(hello.calls[0].method, kGreeting);
  EXPECT_EQ(hello.calls[0].firstText, "hello demo");

  // send: the reply comes back under the promise, with the program's question
  c.sendFrame(0x82, sendFrame(session, "T1", "P1"));
  const BinaryResponse answer = nextResponse(c);
  ASSERT_EQ(answer.kind, 2);
  EXPECT_EQ(answer.promise, "P1");
  // A reply is read without a method number, so only its code and first value can be compared
  // here; reply.method keeps its default 0.
  EXPECT_EQ(answer.reply.code, 0xA258);
  EXPECT_EQ(answer.reply.firstNumber, 42);
  ASSERT_EQ(answer.calls.size(), 1u);
  EXPECT_EQ(answer.calls[0].code, 0x2257);
  EXPECT_EQ(answer.calls[0].comp, kQuestionComp);
  EXPECT_EQ(answer.calls[0].firstText, "how many?");
  EXPECT_NE(answer.id, hello.id);

  // respond: the question's answer reaches the terminal, which echoes it
  c.sendFrame(0x82, Bytes()
                        .u8(2).u8(3).text(session).text("T1").text("R1")
                        .u16(kQuestionComp).u16(0x2257).i32(1).u8('N').f64(7)
                        .str());
  const BinaryResponse echo = nextResponse(c);
  ASSERT_EQ(echo.kind, 1);
  ASSERT_EQ(echo.calls.size(), 1u);
  EXPECT_EQ(echo.calls[0].method, kEcho);
  EXPECT_EQ(echo.calls[0].firstText, "7");
  // acks grows only while nextResponse is reading towards a response, so the three counted here
  // were read no later than the echo.
  EXPECT_GE(acks, 3) << "connect, send and respond are acknowledged";

  // stop: a JSON command on the same WebSocket; the session ends, and with it the terminal
  c.sendFrame(0x81, R"({"action":"stop","session":")" + session + R"("})");
  bool finalized = false;
  // Other frames may still come before the final status, so up to ten are read. A failed read ends
  // the loop with finalized false.
  for (int i = 0; i < 10 && !finalized; ++i) {
    const Frame f = c.readFrame();
    if (!f.ok) break;
    finalized = f.payload.find("99") != std::string::npos && f.payload.find(session) != std::string::npos;
  }
  EXPECT_TRUE(finalized);
  // The terminal's end is waited for before the journal is compared; otherwise the comparison
  // could run before the last entry is written.
  EXPECT_TRUE(ModuleJournal::get().waitFor("disconnect T1"));
  // Compares the whole journal in order, so a repeated, missing or additional event fails too.
  // SetUp cleared it, so nothing from an earlier test is in it.
  EXPECT_EQ(ModuleJournal::get().events(),
            (std::vector<std::string>{"connect T1 demo", "send T1 P1 21", "respond T1 7", "disconnect T1"}));
}

// ---- the JSON form ----------------------------------------------------------

struct Doc {
  // Owns the parsed tree. Text that is not JSON leaves json null, which the cJSON lookups and
  // cJSON_Delete accept, so code() then gives -1.
  explicit Doc(const std::string& text) : json(cJSON_Parse(text.c_str())) {}
  ~Doc() { cJSON_Delete(json); }
  // A copy would share the tree, and both destructors would delete it.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  int code() const {
    const cJSON* s = cJSON_GetObjectItem(json, "status");
    const cJSON* c = s != nullptr ? cJSON_GetObjectItem(s, "code") : nullptr;
    return c != nullptr ? c->valueint : -1;
  }
  cJSON* json;
};

// The parameter chooses whether "message" travels as base64 text (true) or as plain JSON (false);
// the rest of each request is the same in both runs.
class PollingRoad : public RunningModule, public ::testing::WithParamInterface<bool> {
 protected:
  bool obfuscated() const { return GetParam(); }
  // Gives a JSON value ready to be spliced in. With the parameter true, {} becomes the string
  // "e30=", quotes included; base64 has no character that needs escaping there.
  std::string wrap(const std::string& message) const {
    return obfuscated() ? "\"" + utils::base64::encode(message) + "\"" : message;
  }
  // extra is pasted in right after the thread member, so it must be empty or begin with its own
  // comma, as in ,"promise":"P1".
  std::string execute(const std::string& event, const std::string& extra, const std::string& message) const {
    return R"({"action":"execute","event":")" + event + R"(","session":")" + session + R"(","thread":"T1")" + extra +
           R"(,"message":)" + wrap(message) + "}";
  }
  // One poll's answer, its "message" array decoded.
  std::unique_ptr<Doc> poll(Client& c) {
    const Answer a = c.post("/response", R"({"action":"polling","session":")" + session + R"("})");
    auto d = std::make_unique<Doc>(a.body);
    cJSON* m = cJSON_GetObjectItem(d->json, "message");
    if (obfuscated() && cJSON_IsString(m)) {
      // The decoded tree passes to the document, which frees the old string item, so m must not be
      // used after the replacement. If the decoded text does not parse, the message stays as it
      // came.
      cJSON* plain = cJSON_Parse(utils::base64::decode<std::string>(m->valuestring).c_str());
      if (plain != nullptr) cJSON_ReplaceItemInObject(d->json, "message", plain);
    }
    return d;
  }
  // The returned item belongs to d and is valid only as long as d is. It is null when there is no
  // message or no entry i.
  static cJSON* call(const Doc& d, int i) { return cJSON_GetArrayItem(cJSON_GetObjectItem(d.json, "message"), i); }
  static const cJSON* firstValue(const cJSON* call, const char* list = "params") {
    return cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(call, list), 0), "value");
  }

  std::string session;
};

TEST_P(PollingRoad, StartConnectSendRespondStop) {
  const uint16_t port =
      start(std::string("DisableWebSocket=1\nobfuscate_protocol=") + (obfuscated() ? "1" : "0"));
  Client c(port);
  ASSERT_TRUE(c.connected());

  {
    const Answer a = c.post("/start", R"({"action":"start","sessions":[]})");
    ASSERT_TRUE(a.ok);
    Doc d(a.body);
    EXPECT_EQ(d.code(), 91) << a.body;
    const cJSON* s = cJSON_GetObjectItem(d.json, "session");
    ASSERT_TRUE(cJSON_IsString(s)) << a.body;
    // Copied into a std::string because the text belongs to d, which is freed at the end of this
    // block. Every later request and poll names this session.
    session = s->valuestring;
  }

  const std::string connect = execute(
      "connect", "",
      R"({"charset":"ISO-8859-1","program":"demo","environment":"env","communication":"tcp",)"
      R"("screenHeight":768,"screenWidth":1024,"viewportHeight":700,"viewportWidth":1000,"scrollbarSize":17})");
  // Status 92 only accepts the command; what the program answers is fetched by the poll that
  // follows.
  EXPECT_EQ(Doc(c.post("/request", connect).body).code(), 92);
  {
    auto d = poll(c);
    EXPECT_STREQ(cJSON_GetObjectItem(d->json, "thread")->valuestring, "T1");
    const cJSON* hello = call(*d, 0);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(hello, "type")->valueint, 0x0429);
    EXPECT_EQ(cJSON_GetObjectItem(hello, "methodId")->valueint, kGreeting);
    EXPECT_STREQ(firstValue(hello)->valuestring, "hello demo");
  }

  // 41560 is 0xA258 in decimal, the code that the reply's type is compared with below.
  const std::string send = execute("send", R"(,"promise":"P1")",
                                   R"({"comp":1,"type":41560,"methodId":21,"params":[{"type":"N","value":1}]})");
  EXPECT_EQ(Doc(c.post("/request", send).body).code(), 92);
  {
    auto d = poll(c);
    // The reply stands in "result", beside "message", and is read as it came in both runs; poll
    // decodes only "message".
    const cJSON* result = cJSON_GetObjectItem(d->json, "result");
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(result, "promise")->valuestring, "P1");
    const cJSON* data = cJSON_GetObjectItem(result, "data");
    EXPECT_EQ(cJSON_GetObjectItem(data, "type")->valueint, 0xA258);
    EXPECT_EQ(firstValue(data, "result")->valuedouble, 42);
    const cJSON* question = call(*d, 0);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(question, "type")->valueint, 0x2257);
    EXPECT_EQ(cJSON_GetObjectItem(question, "comp")->valueint, kQuestionComp);
  }

  // 8791 is 0x2257, the type of the question just received, so this answer carries the question's
  // own code.
  const std::string respond =
      execute("respond", "", R"({"comp":6,"type":8791,"result":[{"type":"N","value":7}]})");
  EXPECT_EQ(Doc(c.post("/request", respond).body).code(), 92);
  {
    auto d = poll(c);
    const cJSON* echo = call(*d, 0);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(echo, "methodId")->valueint, kEcho);
    EXPECT_STREQ(firstValue(echo)->valuestring, "7");
  }

  // The stop is answered with 93 on its own request; the session's end, 99, is then read by one
  // more poll.
  EXPECT_EQ(Doc(c.post("/stop", R"({"action":"stop","session":")" + session + R"("})").body).code(), 93);
  EXPECT_EQ(poll(c)->code(), 99);
  EXPECT_TRUE(ModuleJournal::get().waitFor("disconnect T1"));
  EXPECT_EQ(ModuleJournal::get().events(),
            (std::vector<std::string>{"connect T1 demo", "send T1 P1 21", "respond T1 7", "disconnect T1"}));
}

// Bool() runs the test once with false and once with true, and the lambda names the runs by that
// value.
INSTANTIATE_TEST_SUITE_P(Gateway, PollingRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Obfuscated" : "Plain"; });

}  // namespace
}  // namespace gateway
