/*
 * Checks the form of what a session writes to the browser: binary frames, or a JSON envelope when
 * link is 0. A test opens a poll, hands a writer's messages and perhaps a reply to sendResponse(),
 * and reads the fake connection's recorded writes back with parse() or cJSON. A reply travels with
 * its result only if a promise was registered for it on the terminal beforehand, and the first
 * response spends that promise. Expected messages mostly come from the same writer classes, so
 * these tests are about the envelope around them.
 */
#include "fixtures.h"
#include "lib/codec/buffer_writer.h"
#include "lib/codec/json_writer.h"
#include "remote/messages.h"
#include "utils/base64.h"

using namespace gwtest;

namespace {

// A message for the browser with one text field.
std::unique_ptr<ORH_MESSAGE_MS_METHODCALL> note(const char* text, int32_t method = 7) {
  auto m = std::make_unique<ORH_MESSAGE_MS_METHODCALL>(9);
  m->methodId = method;
  auto* v = new tVariant();
  // The tag 'C' marks a text and 'N' a number. The same letters come back as "type" in the JSON
  // form and in front of the value in the binary form.
  v->ValueType('C');
  v->String() = tString(text);
  m->params.Add(v);
  return m;
}

// A browser send that waits for the server's answer, answered with one number.
std::unique_ptr<ORH_MESSAGE_MS_SRVMETHODCALL2> answeredCall(double answer) {
  auto m = std::make_unique<ORH_MESSAGE_MS_SRVMETHODCALL2>(4);
  auto* v = new tVariant();
  v->ValueType('N');
  v->value.n = answer;
  m->result.Add(v);
  return m;
}

// The frames a writer makes of messages, without the leading count.
std::string framesOf(std::initializer_list<TMessage*> messages) {
  BufferWriter w("ISO-8859-1");
  for (TMessage* m : messages) w.write_message(m);
  std::vector<char> all;
  w.getMessageBuffer(&all);
  // The count skipped here is four bytes long, the int32_t that parse() reads on its own, so the
  // result compares directly with Binary::messages.
  return std::string(all.begin() + 4, all.end());
}

// A binary response taken apart, in the order of its bytes. Promise and reply are filled only for
// kind 2, and broken passes on the flag of the frames read, so a test checks it before relying on
// the other fields.
struct Binary {
  int16_t status;
  std::string statusText;
  uint8_t kind;
  std::string thread, responseId, promise, reply;
  int32_t count;
  std::string messages;
  bool broken;
};

// Each read moves the frame forward, so the order of these statements is the layout itself. A kind
// 2 response needs replyFrame: without it the reply's bytes would be taken for the count.
Binary parse(const std::string& bytes, const std::string& replyFrame = "") {
  Frame f(bytes);
  Binary b{};
  b.status = f.num<int16_t>();
  b.statusText = f.text();
  b.kind = f.num<uint8_t>();
  b.thread = f.text();
  b.responseId = f.text();
  if (b.kind == 2) {
    b.promise = f.text();
    // The reply's frame has the length of the frame the test expects.
    const std::string rest = f.rest();
    b.reply = rest.substr(0, replyFrame.size());
    // A rest shorter than the expected reply makes this substr throw std::out_of_range, which
    // fails the test before any shifted field is compared.
    Frame tail(rest.substr(replyFrame.size()));
    b.count = tail.num<int32_t>();
    b.messages = tail.rest();
    b.broken = f.broken || tail.broken;
    return b;
  }
  b.count = f.num<int32_t>();
  b.messages = f.rest();
  b.broken = f.broken;
  return b;
}

using Responses = GatewaySession;

TEST_F(Responses, AFlushWithoutReplyIsAPlainBinaryResponse) {
  connect("t1");
  // The poll comes before the send, so the session has a connection to write to and the response
  // is there to count right after sendResponse().
  pollOnWebSocket();
  auto a = note("one"), b = note("two"), c = note("three");
  BufferWriter w("ISO-8859-1");
  for (TMessage* m : {static_cast<TMessage*>(a.get()), static_cast<TMessage*>(b.get()), static_cast<TMessage*>(c.get())})
    w.write_message(m);
  session_->sendResponse(static_cast<MessageWriter*>(&w), nullptr, "t1");

  ASSERT_EQ(ws_.writes.size(), 1u);
  const Binary r = parse(ws_.writes[0].bytes);
  EXPECT_FALSE(r.broken);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.statusText.empty());
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.thread, "t1");
  // Unlike the tests that set acks to false, this one needs the response still in flight: the id
  // the session remembers has to be the one the browser was given.
  EXPECT_EQ(r.responseId, session_->inFlightBufferIdForTest());
  EXPECT_EQ(r.responseId.size(), 32u);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.messages, framesOf({a.get(), b.get(), c.get()}));
}

TEST_F(Responses, ACompletedSendCarriesItsPromiseAndReplyOnce) {
  connect("t1");
  conns_.acks = false;  // every binary response released once written
  pollOnWebSocket();
  auto reply = answeredCall(42);
  // The promise is found through the reply's pointer, so the same reply object has to be passed to
  // sendResponse() later.
  session_->terminal("t1")->promise(reply.get(), "p-17");
  auto shown = note("shown");
  const std::string replyFrame = framesOf({reply.get()});

  // Both rounds send the same message and the same reply. Only the first finds the promise and is
  // kind 2; the second falls back to kind 1, still with its one message.
  for (int round = 0; round < 2; ++round) {
    BufferWriter w("ISO-8859-1");
    w.write_message(shown.get());
    session_->sendResponse(&w, reply.get(), "t1");
    // Two rounds have to give exactly two writes, whether sendResponse() or this call does the
    // writing.
    session_->writeMessageToBrowser(&ws_);
  }

  ASSERT_EQ(ws_.writes.size(), 2u);
  const Binary first = parse(ws_.writes[0].bytes, replyFrame);
  EXPECT_FALSE(first.broken);
  EXPECT_EQ(first.kind, 2);
  EXPECT_EQ(first.promise, "p-17");
  EXPECT_EQ(first.reply, replyFrame);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.messages, framesOf({shown.get()}));

  const Binary second = parse(ws_.writes[1].bytes);
  EXPECT_EQ(second.kind, 1) << "the promise was spent by the first response";
  EXPECT_EQ(second.count, 1);
  EXPECT_NE(second.responseId, first.responseId);
}

TEST_F(Responses, AReplyWithoutPromiseOrTerminalGoesOutWithoutResult) {
  connect("t1");
  conns_.acks = false;
  pollOnWebSocket();
  auto reply = answeredCall(1);
  // Two ways to have no result: "t1" has a terminal but no promise for this reply, and "gone" has
  // no terminal. Both become kind 1 with a count of 0, and the reply is left out.
  for (const char* thread : {"t1", "gone"}) {
    BufferWriter w("ISO-8859-1");
    session_->sendResponse(&w, reply.get(), thread);
    session_->writeMessageToBrowser(&ws_);
  }
  ASSERT_EQ(ws_.writes.size(), 2u);
  for (const auto& written : ws_.writes) {
    const Binary r = parse(written.bytes);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(r.messages.empty());
  }
  EXPECT_EQ(parse(ws_.writes[1].bytes).thread, "gone");
}

TEST_F(Responses, TheJsonEnvelopeHoldsMessageThreadAndResultInThatOrder) {
  session_->link = 0;
  connect("t1");
  auto reply = answeredCall(42);
  session_->terminal("t1")->promise(reply.get(), "p-9");
  auto shown = note("shown");

  pollOverHttp();
  JSON_Writer w("ISO-8859-1");
  w.write_message(shown.get());
  session_->sendResponse(static_cast<MessageWriter*>(&w), reply.get(), "t1");
  cJSON* r = lastJson();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(http_.writes.back().status, 200);
  std::vector<std::string> keys;
  // cJSON keeps an object's members in the order they were parsed, so walking the list shows the
  // order in which the session wrote them.
  for (cJSON* k = r->child; k != nullptr; k = k->next) keys.push_back(k->string);
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "thread", "result", "status"}));
  EXPECT_STREQ(cJSON_GetObjectItem(r, "thread")->valuestring, "t1");
  cJSON* expected = cJSON_Parse(w.get_response().c_str());
  // The comparison is made on parsed trees, so spacing does not matter; the last argument makes
  // key names case-sensitive.
  EXPECT_TRUE(cJSON_Compare(cJSON_GetObjectItem(r, "message"), expected, 1));
  cJSON_Delete(expected);

  cJSON* result = cJSON_GetObjectItem(r, "result");
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(result, "promise")->valuestring, "p-9");
  cJSON* data = cJSON_GetObjectItem(result, "data");
  ASSERT_NE(data, nullptr);
  // JSON carries the type as a plain number, 41560 here. The component 4 and the value 42 are
  // those answeredCall() put in.
  EXPECT_EQ(cJSON_GetObjectItem(data, "type")->valueint, 0xA258);
  EXPECT_EQ(cJSON_GetObjectItem(data, "comp")->valueint, 4);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(data, "result"), 0), "value")->valuedouble, 42);

  // An HTTP request is answered once, so the second send needs a poll of its own.
  pollOverHttp();
  session_->sendResponse(&w, reply.get(), "t1");
  r = lastJson();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(r, "result"), nullptr) << "the promise was spent by the first response";
}

TEST_F(Responses, ObfuscationSendsTheSameArrayAsBase64Text) {
  session_->link = 0;
  // The byte E9 is an e with an acute accent in ISO-8859-1. A character outside ASCII shows that
  // both forms went through the same conversion.
  auto shown = note("caf\xe9");
  JSON_Writer w("ISO-8859-1");
  w.write_message(shown.get());

  pollOverHttp();
  session_->sendResponse(&w, nullptr, "t1");
  // lastJson() is called again for the second response, so the first array is kept as a deep copy,
  // which this test has to delete itself.
  cJSON* plainMessage = cJSON_Duplicate(cJSON_GetObjectItem(lastJson(), "message"), 1);
  ASSERT_TRUE(cJSON_IsArray(plainMessage));

  session_->obfuscate = true;
  pollOverHttp();
  session_->sendResponse(&w, nullptr, "t1");
  cJSON* hidden = cJSON_GetObjectItem(lastJson(), "message");
  ASSERT_TRUE(cJSON_IsString(hidden));
  cJSON* decoded = cJSON_Parse(utils::base64::decode<std::string>(hidden->valuestring).c_str());
  EXPECT_TRUE(cJSON_Compare(decoded, plainMessage, 1));
  cJSON_Delete(decoded);
  cJSON_Delete(plainMessage);
}

// The gateway's reports, both forms: a method call on component 1.
TEST_F(Responses, ReportsAreMethodCallsOnTheTerminalComponent) {
  session_->link = 0;
  pollOverHttp();
  session_->sendConnErrorToBrowser(3, "t9");
  cJSON* m = cJSON_GetArrayItem(cJSON_GetObjectItem(lastJson(), "message"), 0);
  ASSERT_NE(m, nullptr);
  // 1065 is 0x0429, the same type the binary report starts with. No terminal "t9" was connected: a
  // report does not need one.
  EXPECT_EQ(cJSON_GetObjectItem(m, "type")->valueint, 1065);
  EXPECT_EQ(cJSON_GetObjectItem(m, "comp")->valueint, 1);
  EXPECT_EQ(cJSON_GetObjectItem(m, "methodId")->valueint, 1);
  char* params = cJSON_PrintUnformatted(cJSON_GetObjectItem(m, "params"));
  EXPECT_STREQ(params, R"([{"type":"N","value":3}])");
  cJSON_free(params);
  EXPECT_STREQ(cJSON_GetObjectItem(lastJson(), "thread")->valuestring, "t9");

  pollOverHttp();
  session_->sendRemoteErrorToBrowser("server says no", "t9");
  m = cJSON_GetArrayItem(cJSON_GetObjectItem(lastJson(), "message"), 0);
  params = cJSON_PrintUnformatted(cJSON_GetObjectItem(m, "params"));
  EXPECT_STREQ(params, R"([{"type":"C","value":"server says no"}])");
  cJSON_free(params);
  EXPECT_EQ(cJSON_GetObjectItem(m, "methodId")->valueint, 1);

  // A negative code keeps its sign.
  pollOverHttp();
  // The code is passed as a char. Widened as an unsigned byte, -2 would reach the browser as 254.
  session_->sendConnErrorToBrowser(static_cast<char>(-2), "t9");
  m = cJSON_GetArrayItem(cJSON_GetObjectItem(lastJson(), "message"), 0);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(m, "params"), 0), "value")->valuedouble, -2);
}

TEST_F(Responses, AReportInBinaryFormIsOneMessageFrame) {
  pollOnWebSocket();
  session_->sendConnErrorToBrowser(3, "t9");
  ASSERT_EQ(ws_.writes.size(), 1u);
  const Binary r = parse(ws_.writes[0].bytes);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.thread, "t9");
  EXPECT_EQ(r.count, 1);
  Frame f(r.messages);
  // The whole frame is 21 bytes: type and component with two each, method and number of values
  // with four each, one for the tag and eight for the double. atEnd() then shows that nothing
  // follows.
  EXPECT_EQ(f.num<uint16_t>(), 0x0429);
  EXPECT_EQ(f.num<uint16_t>(), 1);
  EXPECT_EQ(f.num<int32_t>(), 1);  // method
  EXPECT_EQ(f.num<int32_t>(), 1);  // values
  EXPECT_EQ(f.num<char>(), 'N');
  EXPECT_EQ(f.num<double>(), 3.0);
  EXPECT_TRUE(f.atEnd());
  EXPECT_FALSE(f.broken);
}

TEST_F(Responses, AReportTakesTheCodePageOfItsTerminal) {
  session_->link = 0;
  connect("utf", "UTF-8");
  const char* text = "caf\xc3\xa9";  // UTF-8 bytes
  // For the UTF-8 terminal, C3 A9 is one character and passes unchanged. Without a terminal each
  // byte counts as a character of its own: C3 becomes C3 83 and A9 becomes C2 A9, so two bytes
  // turn into four.
  struct Case {
    const char* thread;
    const char* expected;
  } cases[] = {{"utf", "caf\xc3\xa9"}, {"unknown", "caf\xc3\x83\xc2\xa9"}};  // unknown: read as ISO-8859-1
  for (const Case& c : cases) {
    pollOverHttp();
    session_->sendRemoteErrorToBrowser(text, c.thread);
    cJSON* m = cJSON_GetArrayItem(cJSON_GetObjectItem(lastJson(), "message"), 0);
    ASSERT_NE(m, nullptr) << c.thread;
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(m, "params"), 0), "value")->valuestring,
                 c.expected)
        << c.thread;
  }
}

TEST_F(Responses, PollingNotificationsFollowTheLinkType) {
  struct Case {
    int link;
    bool binary;
  } cases[] = {{1, true}, {0, false}};
  conns_.acks = false;
  for (const Case& c : cases) {
    http_.writes.clear();
    session_->link = c.link;
    pollOverHttp();
    session_->writePollingNotification(&http_);
    ASSERT_EQ(http_.writes.size(), 1u) << c.link;
    // The status is 94 for both link types; they differ only in whether the notification has a
    // JSON body, even though both go out over HTTP here.
    EXPECT_EQ(http_.writes[0].status, 94);
    EXPECT_EQ(http_.writes[0].json.empty(), c.binary) << c.link;
  }
}

}  // namespace
