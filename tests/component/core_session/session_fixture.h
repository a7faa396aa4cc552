// Browser sessions over loopback sockets: the browser connection context and
// its managers on a listener of their own, a small command parser (JSON in
// request bodies and in WebSocket frames), a session whose commands post
// responses, and a manual framework clock for the 20-second and time-out
// rules.
#pragma once

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_context.h"
#include "core/json_context_manager.h"
#include "core/json_session.h"
#include "core/orhs_session.h"
#include "http_fixture.h"
#include "support/no_app_server.h"
#include "tsk/clock.h"
#include "tsk/http_status.h"
#include "utils/buffer.h"

namespace coresession {

using namespace Tessaro;
using httptest::Client;
using httptest::Response;

// What the server side saw, for the tests to look at.
struct Observed {
  std::mutex lock;
  // The context and its public address, per command read.
  std::vector<std::pair<const JSON_Context*, std::string>> commands;
  // With closeOnConnect, a session that a start attaches tries to close
  // itself; the results of those attempts.
  std::atomic<bool> closeOnConnect{false};
  std::vector<bool> closeResults;
  // What pass-through sessions received, frame by frame.
  std::vector<std::string> passedThrough;
  // The ids of the sessions made, in order.
  std::vector<uint64_t> sessionIds;
};

// The command form of these tests: the JSON of the browser's commands, in a
// request body or in a text or binary WebSocket frame.
//   {"action": "start"|"execute"|"stop"|"polling"|other, "session": id,
//    "sessions": [ids], "event": "send"|"disconnect"|"ack", "thread": id,
//    "promise": what the session posts, "id": acknowledged response}
// A body without "action" is a command without one.
inline ContextMessage* parseTestCommand(const char* data, uint64_t size) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_ParseWithLength(data, size), cJSON_Delete);
  if (!doc) return nullptr;
  auto text = [&](const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc.get(), key);
    return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
  };
  const std::string action = text("action");
  ContextMessage* command;
  if (action == "start") {
    auto* start = new ContextMessageStart();
    const cJSON* item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(doc.get(), "sessions")) {
      if (cJSON_IsString(item)) start->sessions.push_back(item->valuestring);
    }
    command = start;
  } else if (action == "execute") {
    const std::string event = text("event");
    ContextMessageExec* exec;
    if (event == "send") {
      auto* send = new ContextMessageExecSend();
      send->promise = text("promise");
      exec = send;
    } else if (event == "disconnect") {
      exec = new ContextMessageExecDisconnect();
    } else if (event == "ack") {
      auto* ack = new ContextMessageExecAck();
      ack->responseId = text("id");
      exec = ack;
    } else {
      return nullptr;
    }
    exec->terminal = text("thread");
    command = exec;
  } else if (action == "stop") {
    command = new ContextMessage(ContextActionStop);
  } else if (action == "polling") {
    command = new ContextMessage(ContextActionPolling);
  } else if (action.empty()) {
    command = new ContextMessage(ContextActionNone);
  } else {
    command = new ContextMessage(static_cast<ContextAction>(9));
  }
  command->session = text("session");
  return command;
}

class TestContext : public JSON_Context {
 public:
  TestContext(Context_Manager_t* manager, Observed& observed) : JSON_Context(manager), observed_(observed) {}

  int onRead(Message_t* message) override {
    if (findHttp() != nullptr && m_http->subProtocolType() == PROTOCOL_HTTP &&
        m_http->request().kind() == LP_HTTP::DYN_SERVER_PAGE)
      return onHttpPageRequest(message);
    return JSON_Context::onRead(message);
  }
  ContextMessage* parseContextMessageText(Message_t* message) override { return observe(message); }
  ContextMessage* parseContextMessageBinary(Message_t* message) override { return observe(message); }
  // 92, "ACK", the kind 3, the thread and the promise of a send.
  bool writeAck(ContextMessageExec* command) override {
    auto* send = dynamic_cast<ContextMessageExecSend*>(command);
    const std::string promise = send != nullptr ? send->promise : std::string();
    utils::Buffer frame(64 + command->terminal.size() + promise.size());
    frame.write_int16(92);
    frame.write_string("ACK", 3);
    frame.write_byte(3);
    frame.write_string(command->terminal.data(), command->terminal.size());
    frame.write_string(promise.data(), promise.size());
    ContextResponseBuffer response(frame.data(), frame.offset());
    return write(92, HTTP_CONNECTION_KEEP_ALIVE, &response, LP_HTTP::WS_BINARY);
  }

 private:
  // The command, noted with the context and the forwarded address it came with.
  ContextMessage* observe(Message_t* message) {
    ContextMessage* command = parseTestCommand(message->data, message->transferred);
    if (command != nullptr) {
      std::lock_guard<std::mutex> l(observed_.lock);
      observed_.commands.emplace_back(this, getPublicIP());
    }
    return command;
  }
  Observed& observed_;
};

// A gateway-like session: it closes like the framework's session (no status),
// and a send posts what its promise names:
//   "json:a,b"   JSON responses {"item": "a"}, {"item": "b"};
//   "buffer:a,b" buffer responses whose bytes are their own id, ":" and the item.
class TestSession : public support::NoAppServer<ORHS_Session_JSON> {
 public:
  TestSession(Context_Manager_t* contexts, JSON_Session_Manager* sessions, uint64_t contextId,
              HTTP_Status_t* table, Observed& observed)
      : NoAppServer(contexts, sessions, contextId, "TestHTML", 60, "127.0.0.1", 1, table,
                    dynamic_cast<BrowserConnections*>(contexts)),
        observed_(observed) {}
  ~TestSession() override { clearMessages(true); }

  void onReadBrowser(ContextMessage* command) override {
    auto* send = dynamic_cast<ContextMessageExecSend*>(command);
    if (send == nullptr) return;
    const std::string& promise = send->promise;
    const size_t colon = promise.find(':');
    if (colon == std::string::npos) return;
    const std::string kind = promise.substr(0, colon);
    std::string items = promise.substr(colon + 1);
    for (size_t at = 0; at <= items.size();) {
      const size_t comma = std::min(items.find(',', at), items.size());
      const std::string item = items.substr(at, comma - at);
      at = comma + 1;
      if (kind == "json") {
        cJSON* doc = cJSON_CreateObject();
        cJSON_AddStringToObject(doc, "item", item.c_str());
        postMessageToBrowser(200, doc);
        cJSON_Delete(doc);
      } else {
        auto* response = new ContextResponseBuffer();
        const std::string bytes = response->uuid + ":" + item;
        auto* block = static_cast<unsigned char*>(std::malloc(bytes.size()));
        std::memcpy(block, bytes.data(), bytes.size());
        response->replace(block, bytes.size());
        postMessageToBrowser(200, response);
      }
    }
  }
  void onContextReadAck(uint64_t, ContextMessageExec* command) override {
    if (auto* ack = dynamic_cast<ContextMessageExecAck*>(command)) releaseInFlight(ack->responseId);
  }
  void onContextReadAck(uint64_t) override {
    ContextResponse* r = inFlight();
    if (r != nullptr && r->type == ContextTypeBuffer) releaseInFlight();
  }
  void recoverLastMessage() override { recoverInFlight(); }
  void onStop(bool) override {}
  void onReadBrowserError(const char*, size_t) override {}
  void onConnectPassthrough(uint64_t) override {}
  void onConnectWebsocket(uint64_t) override {
    if (!observed_.closeOnConnect) return;
    const bool closed = sessionManager_->CloseSession(getId());
    std::lock_guard<std::mutex> l(observed_.lock);
    observed_.closeResults.push_back(closed);
  }
  void onReadWebSocket(const unsigned char* bytes, size_t size) override {
    std::lock_guard<std::mutex> l(observed_.lock);
    observed_.passedThrough.emplace_back(reinterpret_cast<const char*>(bytes), size);
  }
  void onWriteBrowser(const unsigned char*, size_t) override {}
  void onWriteBrowserError(const char*, size_t) override {}

 private:
  Observed& observed_;
};

class TestSessions : public ORHS_Session_Manager_JSON {
 public:
  TestSessions(uint64_t pollingTimeout, uint64_t pingInterval, HTTP_Status_t* table, Observed& observed)
      : ORHS_Session_Manager_JSON("127.0.0.1", 1, pollingTimeout, pingInterval), table_(table), observed_(observed) {}
  ~TestSessions() override { stop(); }
  JSON_Session* newSession(uint64_t contextId, Context_Manager_t* contexts, void*) override {
    auto* s = new TestSession(contexts, this, contextId, table_, observed_);
    AddSession(s);
    std::lock_guard<std::mutex> l(observed_.lock);
    observed_.sessionIds.push_back(s->getId());
    return s;
  }

 private:
  HTTP_Status_t* table_;
  Observed& observed_;
};

class TestContexts : public JSON_Context_Manager {
 public:
  TestContexts(Message_Pool_t* messages, Handle_Pool_t* handles, Session_Manager_t* sessions, HTTP_Status_t* table,
               Observed& observed)
      : JSON_Context_Manager(messages, handles, sessions, table), observed_(observed) {}
  ~TestContexts() override { stop(); }
  Context_t* allocNewContext(char) override { return new TestContext(this, observed_); }

 private:
  Observed& observed_;
};

// A client WebSocket frame, masked.
inline std::string clientFrame(int first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  const uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  }
  const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (uint64_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// A binary status or response frame: code, text, then the rest.
struct BinaryAnswer {
  int code = 0;
  std::string text;
  std::string rest;
};

inline BinaryAnswer decodeBinary(const std::string& bytes) {
  BinaryAnswer a;
  if (bytes.size() < 6) return a;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  a.code = static_cast<int16_t>(p[0] | (p[1] << 8));
  const uint32_t n = p[2] | (p[3] << 8) | (p[4] << 16) | (static_cast<uint32_t>(p[5]) << 24);
  if (bytes.size() < 6 + n) return a;
  a.text = bytes.substr(6, n);
  a.rest = bytes.substr(6 + n);
  return a;
}

// A JSON answer: its status code and description, and the document.
struct JsonAnswer {
  int code = 0;
  std::string description;
  std::string session;
  std::string item;
  bool ok = false;
};

inline JsonAnswer decodeJson(const std::string& body) {
  JsonAnswer a;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(body.c_str()), cJSON_Delete);
  if (!doc) return a;
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(doc.get(), "status");
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(status, "code");
  const cJSON* description = cJSON_GetObjectItemCaseSensitive(status, "description");
  const cJSON* session = cJSON_GetObjectItemCaseSensitive(doc.get(), "session");
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc.get(), "item");
  a.ok = cJSON_IsNumber(code) && cJSON_IsString(description);
  if (!a.ok) return a;
  a.code = code->valueint;
  a.description = description->valuestring;
  if (cJSON_IsString(session)) a.session = session->valuestring;
  if (cJSON_IsString(item)) a.item = item->valuestring;
  return a;
}

inline bool isCompactUuid(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

class SessionServer : public httptest::ServerBase {
 protected:
  void SetUp() override {
    setClock(&clock_);
    ServerBase::SetUp();
    parms_.charset = "utf-8";
    parms_.contentTypes["html"] = "text/html";
    HTTP_Site* site = parms_.sites.add("/", root_, "index.html", nullptr);
    for (const char* path : {"/request", "/start", "/stop"}) site->addDynReq(path, nullptr);
    stack_.addHTTP(&parms_);
  }
  void TearDown() override {
    // Connections first, so that no operation holds a session when the
    // sessions go; the managers are deleted once both have stopped.
    if (contexts_ != nullptr) contexts_->stop();
    if (sessions_ != nullptr) {
      // An operation that was under way may still hold a session: the stop
      // waits for it a second at a time, on this clock.
      std::atomic<bool> stopped{false};
      std::thread stopper([&] {
        sessions_->stop();
        stopped = true;
      });
      while (!stopped) {
        if (clock_.sleepers() > 0) clock_.advanceSeconds(1);
        std::this_thread::yield();
      }
      stopper.join();
    }
    delete contexts_;
    delete sessions_;
    setClock(nullptr);
    ServerBase::TearDown();
  }
  // Starts both managers; the garbage sweep runs every garbagePeriod seconds
  // over sessions idle longer than sessionTimeout.
  void start(bool acknowledgements, uint64_t pollingTimeout = 30, uint64_t sessionTimeout = 600,
             uint64_t garbagePeriod = 600, uint64_t pingInterval = 0) {
    sessions_ = new TestSessions(pollingTimeout, pingInterval, parms_.status, observed_);
    sessions_->setSessionTimeoutInSec(sessionTimeout);
    sessions_->setGarbageTimeoutInSec(garbagePeriod);
    contexts_ = new TestContexts(&messages_, &handles_, sessions_, parms_.status, observed_);
    contexts_->setAcknowledgements(acknowledgements);
    ASSERT_EQ(0, contexts_->start(-1, 0, &stack_, nullptr, false));
    ASSERT_TRUE(sessions_->start());
    port_ = contexts_->getPort();
  }

  static std::string post(const std::string& body, const std::string& extraHeaders = "") {
    return "POST /request HTTP/1.1\r\nHost: h\r\n" + extraHeaders + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // One command on a client's connection and its JSON answer.
  static JsonAnswer command(Client& c, const std::string& body, Response* raw = nullptr) {
    EXPECT_TRUE(c.send(post(body)));
    Response r = c.read();
    EXPECT_TRUE(r.ok) << body;
    if (raw != nullptr) *raw = r;
    return decodeJson(r.body);
  }
  // A new session over a connection of its own; its uuid.
  std::string startSession() {
    Client c(port_);
    const JsonAnswer a = command(c, R"({"action":"start"})");
    EXPECT_EQ(a.code, 91);
    return a.session;
  }
  std::unique_ptr<Client> openWebSocket(const std::string& path = "/ws", const std::string& extraHeaders = "") {
    auto c = std::make_unique<Client>(port_);
    c->send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n");
    EXPECT_EQ(101, c->read().status);
    return c;
  }
  // The next server frame; its opcode in *op.
  static std::string frame(Client& c, int* op = nullptr) {
    unsigned char first = 0;
    std::string payload;
    EXPECT_TRUE(c.readFrame(&first, &payload));
    if (op != nullptr) *op = first & 0x0F;
    return payload;
  }
  // Moves the clock once both timers (the check and the sweep) sleep on it.
  void advance(int64_t seconds) {
    clock_.waitForSleepers(2);
    clock_.advanceSeconds(seconds);
  }
  // Waits until the condition holds (the server works on its own threads).
  template <class F>
  static bool eventually(F condition) {
    for (int i = 0; i < 20000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }

  ManualClock clock_;
  Observed observed_;
  TestSessions* sessions_ = nullptr;
  TestContexts* contexts_ = nullptr;
};

}  // namespace coresession
