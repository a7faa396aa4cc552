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

std::string connectCommand(const std::string& session) {
  return Bytes()
      .u8(2).u8(1).text(session).text("T1")
      .text("ISO-8859-1").text("demo").text("env").text("tcp").text("").u32(0)
      .text("user").text("host").u32(0).text("").text("").u8(0)
      .u32(768).u32(1024).u32(700).u32(1000).u32(17)
      .str();
}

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
    c_->sendFrame(0x82, Bytes().u8(1).i32(1).text(session_).str());
    const Frame f = c_->readFrame();
    ASSERT_TRUE(f.ok);
    Reader r(f.payload);
    ASSERT_EQ(r.num<int16_t>(), 81);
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
      out.thread = r.text();
      out.id = r.text();
      if (out.kind == 2) {
        out.promise = r.text();
        out.reply = readCall(r, false);
      }
      const int32_t count = r.num<int32_t>();
      for (int32_t k = 0; k < count; ++k) out.calls.push_back(readCall(r));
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
  c_->sendFrame(0x82, Bytes().u8(1).i32(0).str());
  {
    const Frame f = c_->readFrame();
    ASSERT_TRUE(f.ok);
    Reader r(f.payload);
    ASSERT_EQ(r.num<int16_t>(), 91);
    const std::string text = r.text();
    const size_t open = text.find('\'');
    ASSERT_NE(open, std::string::npos);
    session_ = text.substr(open + 1, 32);
  }
  c_->sendFrame(0x82, Bytes().u8(4).text(session_).str());
  command(connectCommand(session_));
  const BinaryResponse hello = next();
  ASSERT_EQ(hello.kind, 1);
  ASSERT_EQ(hello.calls.size(), 1u);
  EXPECT_EQ(hello.calls[0].firstText, "hello demo");

  for (int k = 0; k < kSteps; ++k) {
    const std::string n = std::to_string(k);
    command(Bytes().u8(2).u8(2).text(session_).text("T1").text("P" + n)
                .u16(1).u16(0xA258).i32(21).i32(1).u8('N').f64(1).str());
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
  EXPECT_EQ(ModuleJournal::get().events(), expectedJournal());
  EXPECT_GT(repeats_, 0) << "some responses were written again after a drop";
}

}  // namespace
}  // namespace gateway
