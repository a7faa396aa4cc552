// The browser's side of a terminal in tests: a terminal whose way back to the
// session is recorded instead (batches, single messages, error reports), and
// a reader of the binary batches for the few message kinds the tests use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "core/context_message.h"
#include "lib/codec/buffer_writer.h"
#include "lib/terminal.h"
#include "remote/message.h"

namespace terminal_test {

struct Wire {
  uint16_t code;
  uint16_t handle;
  std::vector<std::string> texts;  // the message's text fields in order
};

// Decodes the messages of a binary batch as far as their layouts are known
// here; an unknown code ends the walk with a {0xFFFF, 0} entry.
inline std::vector<Wire> DecodeBatch(const std::vector<char>& bytes) {
  std::vector<Wire> out;
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  if (bytes.size() < 4) return out;
  const uint32_t count = u32(0);
  size_t at = 4;
  for (uint32_t i = 0; i < count && at + 4 <= bytes.size(); ++i) {
    Wire w{u16(at), u16(at + 2), {}};
    at += 4;
    auto text = [&] {
      const uint32_t n = u32(at);
      w.texts.emplace_back(bytes.data() + at + 4, n);
      at += 4 + n;
    };
    switch (w.code) {
      case 0x0207:  // MS_CREATEDIALOG: ID, ownerID
      case 0x0028:  // MS_CREATEBUTTON
      case 0x002F:  // MS_CREATEGET
        at += 4;
        break;
      case 0x2234:  // MS_UPDATECLIENTVALUE2: value (its bytes as a text)
        text();
        break;
      case 0x0429: {  // MS_METHODCALL: methodId, then text, number and logical parameters
        w.texts.push_back(std::to_string(static_cast<int32_t>(u32(at))));
        const uint32_t n = u32(at + 4);
        at += 8;
        for (uint32_t p = 0; p < n; ++p) {
          const char type = bytes[at++];
          if (type == 'C') {
            text();
          } else if (type == 'N') {
            at += 8;
          } else if (type == 'L') {
            at += 1;
          } else {
            out.push_back({0xFFFF, 0, {}});
            return out;
          }
        }
        break;
      }
      case 0x00F2:  // MS_SETTEXT: cText
        text();
        break;
      case 0x00F7:  // MS_SHOW
      case 0x816D:  // MS_QUIT
      case 0x0167:  // MS_FREE
      case 0x8175:  // MS_SYSREFRESH
        break;
      case 0x809C:  // MS_MESSAGEBOX: text, caption, flags
        text();
        text();
        at += 4;
        break;
      default:
        out.push_back({0xFFFF, 0, {}});
        return out;
    }
    out.push_back(w);
  }
  return out;
}

struct Batch {
  std::vector<Wire> messages;
  bool withReply = false;
  std::string promise;  // of the reply, as the session would ask it
};

inline void FillConnect(ContextMessageExecConnect& c, const std::string& program, const std::string& host,
                        int32_t port) {
  c.charset = "ISO-8859-1";
  c.program = program;
  c.environment = "env";
  c.communication = "tcp";
  c.serverAddress = host;
  c.serverPort = port;
  c.username = "alice";
  c.hostname = "ws01";
  c.agentPort = 0;
  c.site = "";
  c.endpointAddress = "10.0.0.9";
  c.endpointBroker = false;
  c.screenHeight = 768;
  c.screenWidth = 1024;
  c.viewportHeight = 700;
  c.viewportWidth = 1000;
  c.scrollbarSize = 17;
  c.terminal = "t1";
}

class BrowserDouble : public Tessaro_Terminal {
 public:
  // start false: the connect fields only, no hook or thread.
  BrowserDouble(const ContextMessageExecConnect& connect, bool startNow)
      : Tessaro_Terminal(nullptr, &connect, connect.terminal, Deferred{}) {
    if (startNow) start();
  }
  ~BrowserDouble() override { shutdown(); }

  void sendResponse(MessageWriter* writer, TSendMessage* reply) override {
    Batch b;
    if (auto* bw = dynamic_cast<BufferWriter*>(writer)) {
      std::vector<char> bytes;
      bw->getMessageBuffer(&bytes);
      b.messages = DecodeBatch(bytes);
    }
    b.withReply = reply != nullptr;
    if (reply != nullptr) b.promise = getPromise(reply);
    record([&] { batches.push_back(b); });
  }
  void sendResponse(TMessage* message) override {
    record([&] { singles.push_back({message->msgCode, message->comp, {}}); });
  }
  void postErrortoBrowser(const std::string& text, const std::string& file, int line,
                          const std::string& function) override {
    record([&] { errors.push_back("post:" + text + "|" + file + "|" + std::to_string(line) + "|" + function); });
  }
  void sendConnErrorToBrowser(signed char code) override {
    record([&] { errors.push_back("conn:" + std::to_string(code)); });
  }
  void sendRemoteErrorToBrowser(const std::string& text) override {
    record([&] { errors.push_back("remote:" + text); });
  }

  // Waits (bounded) until the condition over the records holds.
  bool waitFor(const std::function<bool()>& ready, int seconds = 30) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(seconds), ready);
  }
  template <typename T>
  T read(const std::function<T()>& f) {
    std::lock_guard<std::mutex> g(lock);
    return f();
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<Batch> batches;
  std::vector<Wire> singles;
  std::vector<std::string> errors;

 private:
  void record(const std::function<void()>& f) {
    {
      std::lock_guard<std::mutex> g(lock);
      f();
    }
    changed.notify_all();
  }
};

// A browser that also keeps the bytes of every batch as the session would
// send them.
class RawBrowser : public BrowserDouble {
 public:
  using BrowserDouble::BrowserDouble;
  void sendResponse(MessageWriter* writer, TSendMessage* reply) override {
    std::vector<char> bytes;
    if (auto* bw = dynamic_cast<BufferWriter*>(writer)) bw->getMessageBuffer(&bytes);
    {
      std::lock_guard<std::mutex> g(lock);
      raw.push_back(bytes);
    }
    BrowserDouble::sendResponse(writer, reply);
  }
  using BrowserDouble::sendResponse;
  std::vector<std::vector<char>> raw;
};

// The batch that carries these messages in order.
inline std::vector<char> BatchOf(std::initializer_list<TMessage*> messages) {
  BufferWriter w("ISO-8859-1");
  for (TMessage* m : messages) w.write_message(m);
  std::vector<char> out;
  w.getMessageBuffer(&out);
  return out;
}

}  // namespace terminal_test
