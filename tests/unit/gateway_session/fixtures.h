// A gateway session driven without sockets or an application server: its
// terminals are doubles that record what the session asks of them, and its
// responses land on recording browser connections.
#pragma once

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/browser_connection.h"
#include "core/json_status.h"
#include "lib/orvelle_session.h"
#include "lib/terminal.h"
#include "lib_base/services.h"
#include "remote/message.h"
#include "support/browser_doubles.h"
#include "support/log_capture.h"
#include "tsk/http_status.h"

namespace gwtest {

using Tessaro::BrowserConnection;
using Tessaro::BrowserConnections;
using Tessaro::HTTP_Connection;

using support::FakeConnection;
using support::FakeConnections;
using support::Written;

// What happened to the terminals, in order; terminals are told apart by the
// serial number of their connect ("t1#1").
class Journal {
 public:
  void add(const std::string& event) {
    {
      std::lock_guard<std::mutex> g(lock_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  bool has(const std::string& event) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& e : events_)
      if (e == event) return true;
    return false;
  }
  int count(const std::string& event) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& e : events_) n += e == event ? 1 : 0;
    return n;
  }
  // Waits for an event that another thread records; the bound only keeps a
  // broken build from hanging the run.
  bool waitFor(const std::string& event) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] {
      for (const auto& e : events_)
        if (e == event) return true;
      return false;
    });
  }

  // Runs inside the terminal's send, for tests that make it fail.
  std::function<void(ContextMessageExecSend*)> onSend;
  // Runs inside the terminal's disconnect.
  std::function<void()> onDisconnect;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class FakeTerminal : public Tessaro_Terminal {
 public:
  FakeTerminal(Orvelle_Session* s, const std::string& id, const std::string& charset, Journal* journal, int serial)
      : Tessaro_Terminal(s, id, NoThread{}), journal_(journal), name_(id + "#" + std::to_string(serial)) {
    charset_ = charset.empty() ? "ISO-8859-1" : charset;
  }
  ~FakeTerminal() override { journal_->add("delete " + name_); }

  void send(ContextMessageExecSend* c) override {
    journal_->add("send " + name_);
    if (journal_->onSend) journal_->onSend(c);
    // Kept, as a connection keeps what it sends, so that its promise stays good.
    sent_.push_back(std::move(c->message));
    if (sent_.back()->hasFlags(TMessage::waitReply) && !c->promise.empty()) keepPromise(sent_.back().get(), c->promise);
  }
  void respond(ContextMessageExecRespond*) override { journal_->add("respond " + name_); }
  void disconnect() override {
    journal_->add("disconnect " + name_);
    if (journal_->onDisconnect) journal_->onDisconnect();
  }
  void promise(TSendMessage* m, const std::string& p) { keepPromise(m, p); }
  void setLanguage2(bool on) { progLanguage2_ = on; }
  const std::string& name() const { return name_; }

 private:
  Journal* journal_;
  std::string name_;
  std::vector<std::unique_ptr<TSendMessage>> sent_;
};

// Disconnects that wait for each other: all of them meet only when they run
// at the same time (the bound only ends the wait of ones run in turn).
class Meeting {
 public:
  explicit Meeting(int expected) : expected_(expected) {}
  void arrive() {
    std::unique_lock<std::mutex> g(lock_);
    ++arrived_;
    changed_.notify_all();
    if (!changed_.wait_for(g, std::chrono::seconds(10), [&] { return arrived_ >= expected_; })) missed_ = true;
  }
  bool allMet() {
    std::lock_guard<std::mutex> g(lock_);
    return arrived_ == expected_ && !missed_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  const int expected_;
  int arrived_ = 0;
  bool missed_ = false;
};

class TestSession : public Orvelle_Session {
 public:
  TestSession(Tessaro::HTTP_Status_t* table, FakeConnections* conns, Journal* journal,
              Tessaro::JSON_Session_Manager* manager = nullptr, uint64_t contextId = 1,
              const GatewaySettings& settings = GatewaySettings())
      : Orvelle_Session(nullptr, manager, contextId, kSessionType, 60, "127.0.0.1", 4000, table, nullptr, conns,
                        settings),
        journal_(journal) {}

  FakeTerminal* terminal(const std::string& id) { return static_cast<FakeTerminal*>(getTerminal(id)); }
  std::string inFlightBufferIdForTest() { return inFlightBufferId(); }

  int link = 1;
  bool obfuscate = false;

 protected:
  Tessaro_Terminal* newTerminal(ContextMessageExecConnect* c, const std::string& id) override {
    return new FakeTerminal(this, id, c->charset, journal_, ++serial_);
  }
  int linkType() const override { return link; }
  bool obfuscateProtocol() const override { return obfuscate; }

 private:
  Journal* journal_;
  int serial_ = 0;
};

// Reads the little-endian forms of a binary response.
class Frame {
 public:
  explicit Frame(const std::string& bytes) : b_(bytes) {}
  template <class T>
  T num() {
    T v{};
    if (at_ + sizeof(T) > b_.size()) {
      broken = true;
      return v;
    }
    std::memcpy(&v, b_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  std::string text() {
    const uint32_t n = num<uint32_t>();
    if (broken || at_ + n > b_.size()) {
      broken = true;
      return std::string();
    }
    std::string s = b_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::string rest() const { return b_.substr(at_); }
  bool atEnd() const { return at_ == b_.size(); }
  bool broken = false;

 private:
  std::string b_;
  size_t at_ = 0;
};

// A send command for a terminal.
inline std::unique_ptr<ContextMessageExecConnect> connectCommand(const std::string& id,
                                                                  const std::string& charset = "") {
  auto c = std::make_unique<ContextMessageExecConnect>();
  c->terminal = id;
  c->charset = charset;
  return c;
}

}  // namespace gwtest

#include <gtest/gtest.h>

namespace gwtest {

class GatewaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    Tessaro::initializeJSONStatusMap(&table_);
    conns_.conns[1] = &http_;
    conns_.conns[2] = &ws_;
    session_ = std::make_unique<TestSession>(&table_, &conns_, &journal_);
  }
  void TearDown() override { session_.reset(); }

  void connect(const std::string& id, const std::string& charset = "") {
    auto c = connectCommand(id, charset);
    session_->onReadBrowser(c.get());
  }
  void send(const std::string& id, std::unique_ptr<TSendMessage> message, const std::string& promise = "") {
    ContextMessageExecSend c;
    c.terminal = id;
    c.message = std::move(message);
    c.promise = promise;
    session_->onReadBrowser(&c);
  }
  void respond(const std::string& id) {
    ContextMessageExecRespond c;
    c.terminal = id;
    session_->onReadBrowser(&c);
  }
  void disconnect(const std::string& id) {
    ContextMessageExecDisconnect c;
    c.terminal = id;
    session_->onReadBrowser(&c);
  }
  // The session's polls: a WebSocket (binary) or an HTTP poll (JSON).
  void pollOnWebSocket() { session_->pollingRequest(&ws_); }
  void pollOverHttp() { session_->pollingRequest(&http_); }
  // The one JSON response written last, parsed; null when none.
  cJSON* lastJson() {
    if (http_.writes.empty()) return nullptr;
    parsed_.reset(cJSON_Parse(http_.writes.back().json.c_str()));
    return parsed_.get();
  }

  Tessaro::HTTP_Status_t table_;
  FakeConnections conns_;
  FakeConnection http_{1, false};
  FakeConnection ws_{2, true};
  Journal journal_;
  std::unique_ptr<TestSession> session_;

 private:
  struct Deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
  };
  std::unique_ptr<cJSON, Deleter> parsed_;
};

}  // namespace gwtest
