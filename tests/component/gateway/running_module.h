// The running module for the gateway's component tests: a fresh working
// directory and settings per test, and the binary form of the browser's road
// over a WebSocket (frames built and read, responses acknowledged as the
// browser does).
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client.h"
#include "lib/entry.h"
#include "module_terminal.h"

namespace gateway {

inline int quietPrint(const char*, ...) { return 0; }

class RunningModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ModuleJournal::get().clear();
    Orvelle_Session::setTerminalFactory(&ModuleTerminal::make);
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-gateway-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The module unpacks its front-end (and writes its log) under the
    // working directory: never the source tree's.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    Stop();
    Orvelle_Session::setTerminalFactory(nullptr);
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  // The application server is looked for on appServerPort.
  uint16_t start(const std::string& settings, int appServerPort = 5050) {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\n" << settings << "\n";
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(appServerPort, ini.string().c_str(), &quietPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    return port;
  }

  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

// A JSON answer of the polling link, with the code of its status.
struct Json {
  explicit Json(const std::string& text) : doc(cJSON_Parse(text.c_str())) {}
  ~Json() { cJSON_Delete(doc); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  int code() const {
    const cJSON* c = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "status"), "code");
    return c != nullptr ? c->valueint : -1;
  }
  cJSON* doc;
};

class Bytes {
 public:
  Bytes& u8(uint8_t v) { return raw(&v, 1); }
  Bytes& u16(uint16_t v) { return raw(&v, 2); }
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& i32(int32_t v) { return raw(&v, 4); }
  Bytes& f64(double v) { return raw(&v, 8); }
  Bytes& text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    b_ += s;
    return *this;
  }
  const std::string& str() const { return b_; }

 private:
  Bytes& raw(const void* p, size_t n) {
    b_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string b_;
};

class Reader {
 public:
  explicit Reader(const std::string& b) : b_(b) {}
  template <class T>
  T num() {
    T v{};
    if (at_ + sizeof(T) <= b_.size()) std::memcpy(&v, b_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  std::string text() {
    const uint32_t n = num<uint32_t>();
    if (at_ > b_.size()) return std::string();
    std::string s = b_.substr(at_, n);
    at_ += n;
    return s;
  }

 private:
  std::string b_;
  size_t at_ = 0;
};

// The session id a status 91 frame names, else "".
inline std::string sessionOf(const Frame& f) {
  if (!f.ok) return "";
  Reader r(f.payload);
  if (r.num<int16_t>() != 91) return "";
  const std::string text = r.text();
  const size_t open = text.find('\'');
  if (open == std::string::npos) return "";
  return text.substr(open + 1, text.find('\'', open + 1) - open - 1);
}
// A start without known sessions on the WebSocket; the session its status 91
// names ("" otherwise).
inline std::string startSession(Client& c) {
  c.sendFrame(0x82, Bytes().u8(1).i32(0).str());
  return sessionOf(c.readFrame());
}
// A start that names a known session: the status the module answers (81
// when it takes that session over, 91 for a new one), or -1.
inline int resumeSession(Client& c, const std::string& known) {
  c.sendFrame(0x82, Bytes().u8(1).i32(1).text(known).str());
  const Frame f = c.readFrame();
  if (!f.ok) return -1;
  Reader r(f.payload);
  return r.num<int16_t>();
}
// The connect of a program ("demo" unless named) on a thread of the session,
// to the configured server unless one is named.
inline std::string connectFrame(const std::string& session, const std::string& thread,
                                const std::string& program = "demo", const std::string& serverAddress = "",
                                uint32_t serverPort = 0) {
  return Bytes()
      .u8(2).u8(1).text(session).text(thread)
      .text("ISO-8859-1").text(program).text("env").text("tcp").text(serverAddress).u32(serverPort)
      .text("user").text("host").u32(0).text("").text("").u8(0)
      .u32(768).u32(1024).u32(700).u32(1000).u32(17)
      .str();
}
// The program's start (MS_REMOTESTARTED) as the front-end sends it: the
// stand-in plays the program it names.
inline std::string startFrame(const std::string& session, const std::string& thread, const std::string& program,
                              const std::string& promise) {
  return Bytes()
      .u8(2).u8(2).text(session).text(thread).text(promise)
      .u16(1).u16(0x823E).u32(1).u32(0).text(program).u32(0).u8(0).text("").text("").u32(0).u16(0)
      .u32(800).u32(600).u32(0)
      .str();
}
// A send of the method call 0xA258 with method number 21 and one number, 1:
// the module terminal answers it with 42.
inline std::string sendFrame(const std::string& session, const std::string& thread, const std::string& promise) {
  return Bytes()
      .u8(2).u8(2).text(session).text(thread).text(promise)
      .u16(1).u16(0xA258).i32(21).i32(1).u8('N').f64(1)
      .str();
}

// One message frame of a response: handle, code, method number and values.
struct Call {
  uint16_t code = 0, comp = 0;
  int32_t method = 0;
  std::string firstText;
  double firstNumber = 0;
};

inline Call readCall(Reader& r, bool withMethod = true) {
  Call c;
  c.code = r.num<uint16_t>();
  c.comp = r.num<uint16_t>();
  if (withMethod) c.method = r.num<int32_t>();
  const int32_t n = r.num<int32_t>();
  for (int32_t i = 0; i < n; ++i) {
    const char type = r.num<char>();
    if (type == 'C') {
      const std::string t = r.text();
      if (i == 0) c.firstText = t;
    } else if (type == 'N') {
      const double d = r.num<double>();
      if (i == 0) c.firstNumber = d;
    }
  }
  return c;
}

struct BinaryResponse {
  uint8_t kind = 0;
  std::string thread, id, promise;
  Call reply;
  std::vector<Call> calls;
};

// The rest of a response frame once its kind (1 or 2) is read.
inline void readResponse(Reader& r, BinaryResponse* out) {
  out->thread = r.text();
  out->id = r.text();
  if (out->kind == 2) {
    out->promise = r.text();
    // The reply is the send's message: its answer is the result list.
    out->reply = readCall(r, false);
  }
  const int32_t count = r.num<int32_t>();
  for (int32_t k = 0; k < count; ++k) out->calls.push_back(readCall(r));
}

// The response a frame of status 200 holds when it is of kind 1 (what the
// server sends of its own accord); false for any other frame.
inline bool readServerResponse(const Frame& f, BinaryResponse* out) {
  Reader r(f.payload);
  if (r.num<int16_t>() != 200) return false;
  r.text();
  out->kind = r.num<uint8_t>();
  if (out->kind != 1) return false;
  readResponse(r, out);
  return true;
}

// Whether a call is the error report (method call 1) whose text holds text.
inline bool isErrorReport(const Call& c, const std::string& text) {
  return c.code == 0x0429 && c.method == 1 && c.firstText.find(text) != std::string::npos;
}

class WebSocketRoad : public RunningModule {
 protected:
  // Frames until a response (kind 1 or 2); acknowledgements of our commands
  // are counted on the way.
  BinaryResponse nextResponse(Client& c) {
    BinaryResponse out;
    for (int i = 0; i < 20; ++i) {
      const Frame f = c.readFrame();
      if (!f.ok) break;
      Reader r(f.payload);
      r.num<int16_t>();
      r.text();
      out.kind = r.num<uint8_t>();
      if (out.kind == 3) {
        ++acks;
        continue;
      }
      if (out.kind != 1 && out.kind != 2) continue;
      readResponse(r, &out);
      // Released by its id, as the browser does.
      c.sendFrame(0x82, Bytes().u8(2).u8(6).text(session).text(out.thread).text(out.id).str());
      return out;
    }
    out.kind = 0;
    return out;
  }

  // A session of its own on c, read for by c, with the program "demo" on
  // thread T1 greeted: the response to a first send with that promise.
  BinaryResponse startDemoAndSend(Client& c, const std::string& promise) {
    session = startSession(c);
    if (session.size() != 32) return BinaryResponse{};
    c.sendFrame(0x82, Bytes().u8(4).text(session).str());
    c.sendFrame(0x82, connectFrame(session, "T1"));
    if (nextResponse(c).kind != 1) return BinaryResponse{};
    c.sendFrame(0x82, sendFrame(session, "T1", promise));
    return nextResponse(c);
  }

  std::string session;
  int acks = 0;
};

}  // namespace gateway
