// A browser whose connection drops at random points of a running dialog and
// comes back to its session: every response reaches it, and the program gets
// each of its sends and answers exactly once.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "running_module.h"

namespace gateway {
namespace {

constexpr int kSteps = 40;

// What the program should have been told by the end of the dialog.
std::vector<std::string> expectedJournal() {
  std::vector<std::string> e{"connect T1 demo"};
  for (int k = 0; k < kSteps; ++k) {
    e.push_back("send T1 P" + std::to_string(k) + " 21");
    e.push_back("respond T1 " + std::to_string(k));
  }
  return e;
}

class WebSocketReconnect : public RunningModule {
 protected:
  // A new WebSocket that takes the session over (status 81) and reads for it.
  void reconnect() {
    c_ = std::make_unique<Client>(port_);
    ASSERT_TRUE(c_->connected());
    ASSERT_TRUE(c_->upgrade("/ws"));
    ASSERT_EQ(resumeSession(*c_, session_), 81);
    c_->sendFrame(0x82, Bytes().u8(4).text(session_).str());
  }
  // The next response not seen before; one written again after a drop is
  // acknowledged again and skipped, as the browser does. Drops with the
  // given chance after the response arrived, before or after it is
  // acknowledged.
  BinaryResponse next() {
    for (int i = 0; i < 200; ++i) {
      const Frame f = c_->readFrame();
      if (!f.ok) return BinaryResponse{};
      Reader r(f.payload);
      r.num<int16_t>();
      r.text();
      BinaryResponse out;
      out.kind = r.num<uint8_t>();
      if (out.kind != 1 && out.kind != 2) continue;  // acknowledgements of our commands
      readResponse(r, &out);
      const bool fresh = seen_.insert(out.id).second;
      if (!fresh) ++repeats_;
      if (dice() == 0) {  // gone before the acknowledgement: written again on the next connection
        reconnect();
        if (!fresh) continue;
        return out;
      }
      c_->sendFrame(0x82, Bytes().u8(2).u8(6).text(session_).text(out.thread).text(out.id).str());
      if (!fresh) continue;
      return out;
    }
    return BinaryResponse{};
  }
  // A command, then, by chance, a drop once the module has taken it (its
  // acknowledgement came back) and before its response was read.
  void command(const std::string& bytes) {
    c_->sendFrame(0x82, bytes);
    if (dice() != 0) return;
    for (int i = 0; i < 200; ++i) {
      const Frame f = c_->readFrame();
      ASSERT_TRUE(f.ok);
      Reader r(f.payload);
      r.num<int16_t>();
      r.text();
      if (r.num<uint8_t>() == 3) break;
      // A response before the acknowledgement: left unacknowledged, so it comes again.
    }
    reconnect();
  }
  int dice() { return static_cast<int>(random_() % 3); }

  uint16_t port_ = 0;
  std::string session_;
  std::unique_ptr<Client> c_;
  std::mt19937 random_{20261212};
  std::set<std::string> seen_;
  int repeats_ = 0;
};

TEST_F(WebSocketReconnect, DropsAtRandomPointsLoseNothingAndRepeatNothing) {
  port_ = start("obfuscate_protocol=0");
  c_ = std::make_unique<Client>(port_);
  ASSERT_TRUE(c_->upgrade("/ws"));
  session_ = startSession(*c_);
  ASSERT_EQ(session_.size(), 32u);
  c_->sendFrame(0x82, Bytes().u8(4).text(session_).str());
  command(connectFrame(session_, "T1"));
  const BinaryResponse hello = next();
  ASSERT_EQ(hello.kind, 1);
  ASSERT_EQ(hello.calls.size(), 1u);
  EXPECT_EQ(hello.calls[0].firstText, "hello demo");

  for (int k = 0; k < kSteps; ++k) {
    const std::string n = std::to_string(k);
    command(sendFrame(session_, "T1", "P" + n));
    const BinaryResponse answer = next();
    ASSERT_EQ(answer.kind, 2) << k;
    EXPECT_EQ(answer.promise, "P" + n);
    EXPECT_EQ(answer.reply.firstNumber, 42);
    command(Bytes().u8(2).u8(3).text(session_).text("T1").text("R" + n)
                .u16(kQuestionComp).u16(0x2257).i32(1).u8('N').f64(k).str());
    const BinaryResponse echo = next();
    ASSERT_EQ(echo.kind, 1) << k;
    ASSERT_EQ(echo.calls.size(), 1u);
    EXPECT_EQ(echo.calls[0].firstText, n);
  }
  // A clean end: a ping answered shows every frame before it was taken, and
  // the stop then comes alone, so nothing is left for the module to read
  // when it stops.
  c_->sendFrame(0x89, "end");
  bool pong = false;
  for (int i = 0; i < 200 && !pong; ++i) {
    const Frame f = c_->readFrame();
    if (!f.ok) break;
    pong = f.opcode == 0xA;
  }
  EXPECT_TRUE(pong);
  c_->sendFrame(0x81, R"({"action":"stop","session":")" + session_ + R"("})");
  bool finalized = false;
  for (int i = 0; i < 200 && !finalized; ++i) {
    const Frame f = c_->readFrame();
    if (!f.ok) break;
    finalized = f.payload.find("was gracefully stopped") != std::string::npos;
  }
  EXPECT_TRUE(finalized);
  EXPECT_TRUE(ModuleJournal::get().waitFor("disconnect T1"));
  std::vector<std::string> all = expectedJournal();
  all.push_back("disconnect T1");
  EXPECT_EQ(ModuleJournal::get().events(), all);
  EXPECT_GT(repeats_, 0) << "some responses were written again after a drop";
}

// A browser's answer that arrives on the WebSocket a newer one took over
// from, in one read behind another frame: the engine thread that runs it
// sends its acknowledgement on the old connection and the program's response
// on the new one, and completes both sends afterwards. The new connection
// must go on writing: every later acknowledgement and response reaches it.
TEST_F(WebSocketRoad, AnswerBehindAnotherFrameOnTheReplacedConnectionLeavesTheNewOneWriting) {
  const uint16_t port = start("obfuscate_protocol=0");
  Client old(port);
  ASSERT_TRUE(old.upgrade("/ws"));
  ASSERT_EQ(startDemoAndSend(old, "P0").kind, 2);

  // The new WebSocket takes the session over and reads for it; its pong
  // shows the module has taken its poll.
  Client now(port);
  ASSERT_TRUE(now.upgrade("/ws"));
  ASSERT_EQ(resumeSession(now, session), 81);
  now.sendFrame(0x82, Bytes().u8(4).text(session).str());
  now.sendFrame(0x89, "taken");
  bool pong = false;
  for (int i = 0; i < 20 && !pong; ++i) {
    const Frame f = now.readFrame();
    if (!f.ok) break;
    pong = f.opcode == 0xA;
  }
  ASSERT_TRUE(pong);

  // A ping and the answer to the question, in one write on the old connection.
  old.send(maskedFrame(0x89, "still here") +
           maskedFrame(0x82, Bytes().u8(2).u8(3).text(session).text("T1").text("R0")
                                 .u16(kQuestionComp).u16(0x2257).i32(1).u8('N').f64(7).str()));
  BinaryResponse echo = nextResponse(now);
  // The first response comes again on the new connection when the old one's
  // release of it had not been read before the takeover (a busy machine).
  while (echo.kind == 2 && echo.promise == "P0") echo = nextResponse(now);
  ASSERT_EQ(echo.kind, 1);
  ASSERT_EQ(echo.calls.size(), 1u);
  EXPECT_EQ(echo.calls[0].firstText, "7");

  const int acksBefore = acks;
  now.sendFrame(0x82, sendFrame(session, "T1", "P1"));
  const BinaryResponse answer = nextResponse(now);
  ASSERT_EQ(answer.kind, 2);
  EXPECT_EQ(answer.promise, "P1");
  EXPECT_EQ(acks, acksBefore + 1);
  EXPECT_TRUE(ModuleJournal::get().waitFor("send T1 P1 21"));
}

// ---- JSON polling -------------------------------------------------------------

// The polling browser drops the connection of its polls at random points
// between exchanges (before a poll, after a command was accepted, after an
// answer) and polls on a new one: responses queued while no connection
// reads for the session come with the next poll, each once.
class PollingReconnect : public RunningModule {
 protected:
  void maybeDrop() {
    if (random_() % 3 == 0) {
      poller_ = std::make_unique<Client>(port_);
      ++drops_;
    }
  }
  std::unique_ptr<Json> poll() {
    for (int i = 0; i < 10; ++i) {
      const Answer a = poller_->post("/response", R"({"action":"polling","session":")" + session_ + R"("})");
      if (!a.ok) return nullptr;
      auto d = std::make_unique<Json>(a.body);
      if (d->code() != 94) return d;  // 94: nothing came before the polling time-out
    }
    return nullptr;
  }
  std::string execute(const std::string& event, const std::string& extra, const std::string& message) const {
    return R"({"action":"execute","event":")" + event + R"(","session":")" + session_ + R"(","thread":"T1")" + extra +
           R"(,"message":)" + message + "}";
  }

  uint16_t port_ = 0;
  std::string session_;
  std::unique_ptr<Client> poller_;
  std::mt19937 random_{20261212};
  int drops_ = 0;
};

TEST_F(PollingReconnect, DropsBetweenExchangesLoseNothingAndRepeatNothing) {
  port_ = start("DisableWebSocket=1\nobfuscate_protocol=0");
  Client requests(port_);
  poller_ = std::make_unique<Client>(port_);
  {
    const Answer a = requests.post("/start", R"({"action":"start","sessions":[]})");
    ASSERT_TRUE(a.ok);
    Json d(a.body);
    ASSERT_EQ(d.code(), 91) << a.body;
    session_ = cJSON_GetObjectItem(d.doc, "session")->valuestring;
  }
  maybeDrop();
  ASSERT_EQ(Json(requests.post("/request",
                               execute("connect", "",
                                       R"({"charset":"ISO-8859-1","program":"demo","environment":"env",)"
                                       R"("communication":"tcp","screenHeight":768,"screenWidth":1024,)"
                                       R"("viewportHeight":700,"viewportWidth":1000,"scrollbarSize":17})"))
                     .body)
                .code(),
            92);
  maybeDrop();
  {
    auto hello = poll();
    ASSERT_NE(hello, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(hello->doc, "thread")->valuestring, "T1");
  }
  for (int k = 0; k < kSteps; ++k) {
    const std::string n = std::to_string(k);
    maybeDrop();
    ASSERT_EQ(Json(requests.post("/request", execute("send", R"(,"promise":"P)" + n + "\"",
                                                    R"({"comp":1,"type":41560,"methodId":21,"params":[{"type":"N","value":1}]})"))
                       .body)
                  .code(),
              92);
    maybeDrop();
    {
      auto answer = poll();
      ASSERT_NE(answer, nullptr) << k;
      const cJSON* result = cJSON_GetObjectItem(answer->doc, "result");
      ASSERT_NE(result, nullptr) << k;
      EXPECT_STREQ(cJSON_GetObjectItem(result, "promise")->valuestring, ("P" + n).c_str());
    }
    maybeDrop();
    ASSERT_EQ(Json(requests.post("/request", execute("respond", "",
                                                    R"({"comp":6,"type":8791,"result":[{"type":"N","value":)" + n +
                                                        "}]}"))
                       .body)
                  .code(),
              92);
    maybeDrop();
    {
      auto echo = poll();
      ASSERT_NE(echo, nullptr) << k;
      const cJSON* call = cJSON_GetArrayItem(cJSON_GetObjectItem(echo->doc, "message"), 0);
      ASSERT_NE(call, nullptr) << k;
      const cJSON* value =
          cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(call, "params"), 0), "value");
      ASSERT_TRUE(cJSON_IsString(value)) << k;
      EXPECT_EQ(value->valuestring, n);
    }
  }
  EXPECT_EQ(ModuleJournal::get().events(), expectedJournal());
  EXPECT_GT(drops_, 0);
}

}  // namespace
}  // namespace gateway
