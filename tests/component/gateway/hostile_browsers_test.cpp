// Browsers that misbehave, or merely resemble each other, against the running
// module over real sockets: starts whose lists of known sessions are huge or
// run past their frames are refused while another browser is served, and
// browsers that number their requests alike on pooled connections all get
// their programs started.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "lib/application.h"
#include "running_module.h"
#include "tsk/context.h"

namespace gateway {
namespace {

class HostileBrowsers : public WebSocketRoad {
 protected:
  // The contexts of the module's pool: how many, and how many are free.
  static void poolCounts(int* size, int* free) {
    std::string info;
    app->contextManager->getContextPool()->info(info, true);
    auto number = [&](const char* key) {
      const size_t at = info.find(key);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(key));
    };
    *size = number("\"Size\":");
    *free = number("\"Free\":");
  }
};

TEST_F(HostileBrowsers, HugeListsOfKnownSessionsAreRefusedWhileABrowserIsServed) {
  // Frames of 1 MiB are within the message limit: the start itself is refused.
  const uint16_t port = start("obfuscate_protocol=0\nMaxBodySize=4194304");
  Client browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.upgrade("/ws"));
  session = startSession(browser);
  ASSERT_EQ(session.size(), 32u);
  browser.sendFrame(0x82, Bytes().u8(4).text(session).str());

  // Each refused list names the browser's session first: had any of them
  // been taken, the hostile connection would hear "reusing" that session.
  Client hostile(port);
  ASSERT_TRUE(hostile.connected());
  ASSERT_TRUE(hostile.upgrade("/ws"));
  Bytes oneMiB;
  oneMiB.u8(1).i32(1 << 18).text(session);
  for (int i = 1; i < (1 << 18) - 8; ++i) oneMiB.u32(0);  // empty entries
  for (int i = 0; i < 12; ++i) hostile.sendFrame(0x82, oneMiB.str());
  // Entries past the end of the frame, and a length past it.
  hostile.sendFrame(0x82, Bytes().u8(1).i32(64).text(session).str());
  hostile.sendFrame(0x82, Bytes().u8(1).i32(2).text(session).u32(1000).str());
  std::string json = R"({"action":"start","sessions":[")" + session + "\"";
  for (int i = 0; i < 200000; ++i) json += ",\"\"";
  hostile.sendFrame(0x81, json + "]}");

  // The browser is served meanwhile.
  browser.sendFrame(0x82, connectFrame(session, "T1"));
  const BinaryResponse hello = nextResponse(browser);
  ASSERT_EQ(hello.kind, 1);
  ASSERT_EQ(hello.calls.size(), 1u);
  EXPECT_EQ(hello.calls[0].firstText, "hello demo");

  // Each refused frame is told 400 in its own form (binary status, or the
  // JSON status for the text frame); none of them names the session.
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    const Frame refused = hostile.readFrame();
    ASSERT_TRUE(refused.ok);
    if (i < 14) {
      EXPECT_EQ(Reader(refused.payload).num<int16_t>(), 400);
    } else {
      EXPECT_NE(refused.payload.find("\"code\":\t400"), std::string::npos) << refused.payload;
    }
    EXPECT_EQ(refused.payload.find(session), std::string::npos);
  }
  // The hostile connection is still open, and the next answer it gets is
  // that of its next, well-formed start: a new session.
  hostile.sendFrame(0x82, Bytes().u8(1).i32(0).str());
  const Frame first = hostile.readFrame();
  ASSERT_TRUE(first.ok);
  const std::string fresh = sessionOf(first);
  EXPECT_EQ(fresh.size(), 32u) << "status " << Reader(first.payload).num<int16_t>();
  EXPECT_NE(fresh, session);
}

TEST_F(HostileBrowsers, BrowsersWithTheSamePromisesOnPooledConnectionsAllStartTheirPrograms) {
  // Browsers one after the other, each on a new connection once the one
  // before has let go of its context: the pool hands the freed contexts out
  // again (a context waits for the next connection but one), so browsers
  // share connection contexts, and all number their requests from "p1".
  constexpr int kBrowsers = 4;
  const uint16_t port = start("obfuscate_protocol=0");
  int size = 0, free = 0, freeWhileConnected = 0, sizeAfterSecond = -1;
  std::vector<std::string> sessions;
  for (int browserNo = 0; browserNo < kBrowsers; ++browserNo) {
    SCOPED_TRACE("browser " + std::to_string(browserNo));
    {
      Client c(port);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.upgrade("/ws"));
      const BinaryResponse started = startDemoAndSend(c, "p1");
      ASSERT_EQ(session.size(), 32u);
      sessions.push_back(session);
      ASSERT_EQ(started.kind, 2);
      EXPECT_EQ(started.promise, "p1");
      EXPECT_EQ(started.reply.firstNumber, 42);
      poolCounts(&size, &freeWhileConnected);
    }
    // The connection is gone: wait until its context is back in the pool
    // (the bound only keeps a broken build from hanging the run).
    for (int i = 0; i < 3000; ++i) {
      poolCounts(&size, &free);
      if (free > freeWhileConnected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(free, freeWhileConnected + 1) << "the connection's context is free again";
    if (browserNo == 1) sizeAfterSecond = size;
  }
  EXPECT_EQ(size, sizeAfterSecond) << "later browsers were given pooled contexts";
  const std::vector<std::string> events = ModuleJournal::get().events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "send T1 p1 21"), kBrowsers) << ::testing::PrintToString(events);
}

// A text frame that is no JSON (cut short, or nested deeper than the parser
// goes) is told 400 in a JSON status, as the same body POSTed is, and the
// WebSocket goes on.
TEST_F(HostileBrowsers, TextFramesThatAreNoJsonAreRefusedAsTheirPostsAre) {
  const uint16_t port = start("obfuscate_protocol=0");
  Client ws(port);
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.upgrade("/ws"));
  const std::string bodies[] = {
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(100000, '{'),
      R"({"action":"start","sessions":[)",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    Client http(port);
    const Answer posted = http.post("/start", body);
    ASSERT_TRUE(posted.ok);
    EXPECT_EQ(posted.status, 400);
    EXPECT_NE(posted.body.find("\"code\":\t400"), std::string::npos) << posted.body;
    ws.sendFrame(0x81, body);
    const Frame refused = ws.readFrame();
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.opcode, 1);
    EXPECT_EQ(refused.payload, posted.body);
  }
  session = startSession(ws);
  EXPECT_EQ(session.size(), 32u);
}

// What each program was started with of its session's opening connection:
// the forwarded address, by thread.
class OpenedBy {
 public:
  static OpenedBy& get() {
    static OpenedBy o;
    return o;
  }
  static Tessaro_Terminal* make(Orvelle_Session* s, ContextMessageExecConnect* c, const std::string& id) {
    {
      std::lock_guard<std::mutex> g(get().lock_);
      get().publicIPs_[id] = s->getPublicIP();
    }
    return ModuleTerminal::make(s, c, id);
  }
  std::string publicIP(const std::string& thread) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = publicIPs_.find(thread);
    return it != publicIPs_.end() ? it->second : "no program";
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> publicIPs_;
};

std::string connectCommand(const std::string& session, const std::string& thread) {
  return R"({"action":"execute","event":"connect","session":")" + session + R"(","thread":")" + thread +
         R"(","promise":"P1","message":{"charset":"ISO-8859-1","program":"demo","environment":"env",)"
         R"("communication":"tcp","screenHeight":1,"screenWidth":1,"viewportHeight":1,"viewportWidth":1,)"
         R"("scrollbarSize":1}})";
}

// A session opened by a POST that closes its connection, and its program
// connected at once on another connection (polling, or a WebSocket): the
// connect reads nothing of the closed connection, whose layers are freed
// with it (a sanitizer build tells a read of them), yet the program is
// started with the forwarded address of the request that opened the session.
TEST_F(HostileBrowsers, AConnectReadsNothingOfTheClosedConnectionThatOpenedItsSession) {
  const uint16_t port = start("obfuscate_protocol=0\nTrustedProxies=127.0.0.1\nMaxProgramsPerClient=0");
  Orvelle_Session::setTerminalFactory(&OpenedBy::make);
  constexpr int kRounds = 16;  // per kind of connection: eight addresses, twice
  for (const bool webSocket : {false, true}) {
    Client other(port);
    ASSERT_TRUE(other.connected());
    if (webSocket) {
      ASSERT_TRUE(other.upgrade("/ws", "X-Forwarded-For: 203.0.113.9\r\n"));
    }
    for (int round = 0; round < kRounds; ++round) {
      const std::string thread = std::string(webSocket ? "W" : "P") + std::to_string(round);
      const std::string address = "198.51.100." + std::to_string(1 + round % 8);
      SCOPED_TRACE(thread + " from " + address);
      std::string session;
      {
        Client opening(port);
        ASSERT_TRUE(opening.connected());
        const Answer started = opening.post("/start", R"({"action":"start","sessions":[]})",
                                            "X-Forwarded-For: " + address + "\r\nConnection: close\r\n");
        Json doc(started.body);
        const cJSON* id = cJSON_GetObjectItem(doc.doc, "session");
        ASSERT_TRUE(cJSON_IsString(id)) << started.head << started.body;
        session = id->valuestring;
        // Every other round the connect waits until the server has closed
        // the opening connection; the rest race its close.
        if (round % 2 == 0) {
          opening.readBytes(1);
          ASSERT_TRUE(opening.endOfStream());
        }
      }
      if (webSocket) {
        other.sendFrame(0x82, connectFrame(session, thread));
      } else {
        ASSERT_TRUE(other.post("/request", connectCommand(session, thread), "X-Forwarded-For: 203.0.113.9\r\n").ok);
      }
      ASSERT_TRUE(ModuleJournal::get().waitFor("connect " + thread + " demo"));
      EXPECT_EQ(OpenedBy::get().publicIP(thread), address);
    }
  }
}

}  // namespace
}  // namespace gateway
