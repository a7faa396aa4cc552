// Several threads write to one browser connection at once: a program thread
// posts bursts of responses while the engine answers the browser's pings and
// commands on the same WebSocket (and, during a command, posts a response of
// its own). Every frame must reach the browser whole, and each writer's
// responses in the order it posted them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "running_module.h"

namespace gateway {
namespace {

constexpr int kCommands = 40;
constexpr int kBurst = 25;

// A program whose own thread answers: each send asks it for a burst of notes
// ("b0", "b1", ... across all bursts), while the send itself posts one note
// ("c0", "c1", ...) from the engine thread that runs the command.
class BurstTerminal : public Tessaro_Terminal {
 public:
  BurstTerminal(Orvelle_Session* s, const std::string& id) : Tessaro_Terminal(s, id, NoThread{}) {
    charset_ = "ISO-8859-1";
    thread_ = std::thread([this] { run(); });
    note("hello");
  }
  ~BurstTerminal() override { end(); }

  static Tessaro_Terminal* make(Orvelle_Session* s, ContextMessageExecConnect*, const std::string& id) {
    return new BurstTerminal(s, id);
  }

  void send(ContextMessageExecSend* c) override {
    c->message.reset();
    {
      std::lock_guard<std::mutex> g(lock_);
      ++asked_;
    }
    wake_.notify_all();
    note("c" + std::to_string(commands_++));
    // The command stays open a moment, so that the burst meets it.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  void disconnect() override { end(); }

 private:
  void note(const std::string& text) {
    ORH_MESSAGE_MS_METHODCALL n(kNoteComp);
    n.methodId = kEcho;
    addText(n.params, text);
    session_->sendResponse(&n, id_);
  }
  void run() {
    int next = 0;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      wake_.wait(g, [this] { return stop_ || asked_ > 0; });
      if (stop_) return;
      --asked_;
      g.unlock();
      for (int i = 0; i < kBurst; ++i) note("b" + std::to_string(next++));
      g.lock();
    }
  }
  void end() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  int asked_ = 0;
  bool stop_ = false;
  int commands_ = 0;  // the engine runs one command of a session at a time
  std::thread thread_;
};

class ConcurrentWrites : public RunningModule, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RunningModule::SetUp();
    Orvelle_Session::setTerminalFactory(&BurstTerminal::make);
  }
  void sendFrame(Client& c, unsigned char first, const std::string& payload) {
    std::lock_guard<std::mutex> g(sendLock_);
    c.sendFrame(first, payload);
  }
  std::mutex sendLock_;
};

// With acknowledgements one response is in flight at a time; without them
// every post writes at once.
TEST_P(ConcurrentWrites, FramesArriveWholeAndEachWritersInOrder) {
  const bool acknowledged = GetParam();
  const uint16_t port = start(std::string("obfuscate_protocol=0\nMessageAck=") + (acknowledged ? "1" : "0"));
  Client c(port);
  ASSERT_TRUE(c.upgrade("/ws"));
  const std::string session = startSession(c);
  ASSERT_EQ(session.size(), 32u);
  c.sendFrame(0x82, Bytes().u8(4).text(session).str());
  c.sendFrame(0x82, connectFrame(session, "T1"));

  // The browser's own writes: commands, each followed by pings, as fast as
  // the socket takes them.
  std::atomic<bool> quit{false};
  std::thread browser([&] {
    for (int k = 0; k < kCommands && !quit; ++k) {
      sendFrame(c, 0x82, gateway::sendFrame(session, "T1", "P" + std::to_string(k)));
      for (int p = 0; p < 3; ++p) sendFrame(c, 0x89, "p" + std::to_string(3 * k + p));
    }
  });

  // A pong still on its way takes the payload of a newer ping in its place:
  // the pongs name pings in order, skipping some, and the last ping is answered.
  const int lastPing = 3 * kCommands - 1;
  int bursts = 0, commands = 0, lastPong = -1, acks = 0;
  bool hello = false;
  std::string fault;
  while (fault.empty() && (bursts < kCommands * kBurst || commands < kCommands || lastPong < lastPing)) {
    const support::ServerFrame f = c.readServerFrame();
    if (!f.ok) {
      fault = "no whole frame after " + std::to_string(bursts) + " burst notes";
      break;
    }
    // The server's keep-alive ping comes when a slow run outlasts its interval.
    if (f.first == 0x89) continue;
    if ((f.first & 0x80) == 0 || (f.opcode != 0x2 && f.opcode != 0xA)) {
      fault = "frame with first byte " + std::to_string(f.first);
      break;
    }
    if (f.opcode == 0xA) {
      const int ping = f.payload.size() > 1 && f.payload[0] == 'p' ? std::atoi(f.payload.c_str() + 1) : -1;
      if (ping <= lastPong || ping > lastPing || f.payload != "p" + std::to_string(ping))
        fault = "pong " + f.payload + " after the pong of p" + std::to_string(lastPong);
      lastPong = ping;
      continue;
    }
    Reader r(f.payload);
    r.num<int16_t>();
    r.text();
    const uint8_t kind = r.num<uint8_t>();
    if (kind == 3) {
      ++acks;
      continue;
    }
    if (kind != 1) {
      fault = "response kind " + std::to_string(kind);
      break;
    }
    const std::string thread = r.text();
    const std::string id = r.text();
    std::string text;
    if (r.num<int32_t>() == 1) text = readCall(r).firstText;
    if (acknowledged) sendFrame(c, 0x82, Bytes().u8(2).u8(6).text(session).text(thread).text(id).str());
    if (!hello) {
      hello = text == "hello";
      if (!hello) fault = "first response " + text;
    } else if (text == "b" + std::to_string(bursts)) {
      ++bursts;
    } else if (text == "c" + std::to_string(commands)) {
      ++commands;
    } else {
      fault = "note " + text + " after b" + std::to_string(bursts - 1) + " and c" + std::to_string(commands - 1);
    }
  }
  quit = true;
  browser.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(bursts, kCommands * kBurst);
  EXPECT_EQ(commands, kCommands);
  EXPECT_EQ(lastPong, lastPing) << "the last ping is answered";
  EXPECT_EQ(acks, acknowledged ? kCommands + 1 : 0) << "the connect and each send are acknowledged";
}

INSTANTIATE_TEST_SUITE_P(Acknowledgements, ConcurrentWrites, ::testing::Bool());

}  // namespace
}  // namespace gateway
