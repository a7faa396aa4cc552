// Mock context, mock layers and a stack whose notifications are caught, for
// the protocol stack and layer tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tsk/context.h"
#include "tsk/logical_protocol.h"
#include "tsk/logical_protocols.h"
#include "tsk/message.h"
#include "tsk/super_context.h"

namespace stackfix {

using namespace Tessaro;

struct Seen {
  Message_Type_e type;
  int ioResult;
  std::string bytes;
};

// Records what reaches it and what it is asked to post.
class MockContext : public Super_Context {
 public:
  int HandleClose(uint64_t, bool) override { return 0; }
  int HandleExecuteRead(Handle_t*, uint64_t* msgId, uint64_t size) override {
    if (readResult != 0) return readResult;
    reads.push_back(size);
    *msgId = ++lastId;
    return 0;
  }
  int HandleExecuteWrite(Handle_t*, uint64_t* msgId, const char* data, uint64_t size) override {
    writes.emplace_back(data, size);
    *msgId = ++lastId;
    return 0;
  }
  int execMessage(Message_t* m) override {
    seen.push_back({m->type, m->IoResult, std::string(m->data != nullptr ? m->data : "", m->transferred)});
    if (onMessage) onMessage(m);
    return result;
  }

  std::vector<Seen> seen;
  std::vector<uint64_t> reads;
  std::vector<std::string> writes;
  std::function<void(Message_t*)> onMessage;
  uint64_t lastId = 1000;
  int readResult = 0;
  int result = 3;
};

// A layer that passes completions up, optionally turning Read bytes into
// "<tag>bytes" first, and encodes writes as "<tag>bytes".
class MockLayer : public Logical_Protocol {
 public:
  MockLayer(LP_Interface* lp, std::string tag, int type = PROTOCOL_TOSKEL, int sub = PROTOCOL_TOSKEL)
      : Logical_Protocol(lp), tag(std::move(tag)), type(type), sub(sub) {}

  int protocolType() override { return type; }
  int subProtocolType() override { return sub; }
  void clearState() override { ++cleared; }
  bool haveLeftOverData() override { return !leftOver.empty(); }
  const char* name() override { return tag.c_str(); }
  uint64_t estimatedReadSize(uint64_t n) override { return n + readExtra; }
  int evaluate(Message_t* m) override {
    ++evaluated;
    if (m->type == MSG_TYPE_READ) {
      if (m->transferred == 0 && !leftOver.empty()) {
        decoded = leftOver;
        leftOver.clear();
      } else {
        decoded = tag + std::string(m->data, m->transferred);
      }
      return callEncapsulated(MSG_TYPE_READ, 0, &decoded[0], decoded.size(), true);
    }
    return callEncapsulated(m, true);
  }
  int encode(const char* data, uint64_t length) override {
    if (encodeError != 0) return encodeError;
    encoded = tag + std::string(data, length);
    return 0;
  }
  const char* encodedData() override { return encoded.data(); }
  uint64_t encodedDataLength() override { return encoded.size(); }
  void close() override { ++closed; }

  std::string tag;
  int type;
  int sub;
  std::string decoded;
  std::string encoded;
  std::string leftOver;
  uint64_t readExtra = 0;
  int encodeError = 0;
  int evaluated = 0;
  int cleared = 0;
  int closed = 0;
};

// A stack over the mock context whose notifications are kept for the test to run.
class TestStack : public Logical_Protocols {
 public:
  explicit TestStack(MockContext* c) : Logical_Protocols(nullptr, nullptr, c) {}
  template <class L, class... A>
  L* add(A&&... args) {
    L* layer = new L(lpInterface(), std::forward<A>(args)...);
    addLayer(layer);
    return layer;
  }
  // Runs the oldest read notification as the worker pool would.
  int deliverNotified() {
    Message_t* m = notified.front();
    notified.erase(notified.begin());
    const int r = execMessage(m);
    delete m;
    return r;
  }
  ~TestStack() override {
    for (Message_t* m : notified) delete m;
  }

  std::vector<Message_t*> notified;
  int leftOverFired = 0;
  bool refuseNotification = false;

 protected:
  void fireReadNotification(Message_t** message) override {
    if (refuseNotification) return;
    notified.push_back(*message);
    *message = nullptr;
  }
  void fireLeftOverNotification() override { ++leftOverFired; }
};

// A completion as the engine hands it over.
struct Completion {
  Completion(Message_Type_e type, const std::string& bytes, uint64_t id, int ioResult = 0) : text(bytes) {
    m.type = type;
    m.id = id;
    m.IoResult = ioResult;
    m.data = text.empty() ? nullptr : &text[0];
    m.transferred = text.size();
  }
  ~Completion() { m.data = nullptr; }
  std::string text;
  Message_t m;
};

}  // namespace stackfix
