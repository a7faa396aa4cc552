// WebSocket over the HTTP layer: handshake, frame sizes, fragmentation with
// control frames between fragments, close exchange and refusals.
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "server_end.h"
#include "support/eventually.h"
#include "support/proc_entries.h"
#include "tsk/lin_thread.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace httptest;

// A client frame; masked unless told otherwise.
std::string frame(int first, const std::string& payload, bool masked = true) {
  std::string f(1, static_cast<char>(first));
  const uint64_t n = payload.size();
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    f += static_cast<char>(maskBit | static_cast<char>(n));
  } else if (n < 65536) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (uint64_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

class WebSocket : public HttpServer {
 protected:
  // A client past the upgrade (receiveBuffer: as a Client's).
  std::unique_ptr<Client> open(int receiveBuffer = 0) {
    auto c = std::make_unique<Client>(port_, receiveBuffer);
    c->send("GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    Response r = c->read();
    EXPECT_EQ(101, r.status);
    return c;
  }
};

TEST_F(WebSocket, HandshakeAnswersTheSampleAcceptKey) {
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", makeWSKey("dGhlIHNhbXBsZSBub25jZQ=="));
  start();
  Client c(port_);
  c.send("GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  Response r = c.read();
  EXPECT_EQ(101, r.status);
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", r.header("Sec-WebSocket-Accept"));
  EXPECT_EQ("WebSocket", r.header("Upgrade"));
  EXPECT_EQ("upgrade", r.header("Connection"));
  EXPECT_EQ("http://h", r.header("Sec-WebSocket-Location"));
  EXPECT_EQ("h", r.header("Sec-WebSocket-Origin"));
  EXPECT_FALSE(r.has("Server"));
  // Without Origin there is no upgrade and no reply.
  Client bare(port_);
  bare.send("GET /ws HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_TRUE(bare.closedByPeer());
}

// A page can open a WebSocket to any server, and the browser sends the
// visitor's cookies and certificate along: only the server's own pages
// (the same host and port, whatever the scheme in front) and allowed ones
// get the upgrade, and only under a name of the server's: a page whose name
// was pointed at the server (DNS rebinding) has the same host and port as
// the request, but not a name the server is known by.
TEST_F(WebSocket, OnlyTheServersOwnAndAllowedOriginsUpgrade) {
  parms_.allowedOrigins = {"https://portal.example", "http://Tools.Example:8443/"};
  start();
  struct Case {
    const char* host;
    const char* origin;
    int status;
  } cases[] = {
      {"h", "http://h", 101},
      {"h.", "http://h.", 101},
      {"localhost:8080", "http://localhost:8080", 101},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", 101},
      {"rebind.test:8080", "http://rebind.test:8080", 403},
      {"rebind.test", "http://rebind.test", 403},
      {"h.rebind.test", "http://h.rebind.test", 403},
      {"rebind.test", "https://portal.example", 403},  // an allowed page, but through a foreign name
      {"127.0.0.1.rebind.test", "http://127.0.0.1.rebind.test", 403},
      {"localhost.rebind.test", "http://localhost.rebind.test", 403},
      // Without a port the Host's is the connection's (plain: 80), never the page's.
      {"h", "https://h", 403},
      {"h:443", "https://h", 101},
      {"h", "https://h:80", 101},
      {"H:8080", "http://h:8080", 101},
      {"h:80", "http://h", 101},
      {"[::1]:8080", "http://[::1]:8080", 101},
      {"h", "https://portal.example", 101},
      {"h", "http://tools.example:8443", 101},
      {"h:8080", "http://h", 403},
      {"h", "http://h:8080", 403},
      {"h", "http://evil.example", 403},
      {"h", "http://h.evil.example", 403},
      {"h", "null", 403},
      {"h", "http://portal.example", 403},
      {"h", "https://portal.example:444", 403},
      {"h", "http://h, http://evil.example", 403},
  };
  for (const Case& k : cases) {
    Client c(port_);
    c.send(std::string("GET /ws HTTP/1.1\r\nHost: ") + k.host + "\r\nOrigin: " + k.origin +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(k.status, r.status) << k.host << " " << k.origin;
    if (k.status != 403) continue;
    EXPECT_FALSE(r.has("Sec-WebSocket-Accept")) << k.origin;
    EXPECT_FALSE(r.has("Sec-WebSocket-Location")) << k.origin;
    // No frame of the page reaches the context: the connection ends.
    c.send(frame(0x81, "hello"));
    EXPECT_TRUE(c.closedByPeer()) << k.origin;
  }
  EXPECT_EQ(0, seen_.wsMessages.load());
}

// Where the server's names come from besides the list: "*" takes any name,
// the machine's own name is always one, and a trusted proxy in front tells
// the scheme the browser used (X-Forwarded-Proto), which gives a Host without
// a port its default; from any other peer the field is not believed.
TEST_F(WebSocket, NamesAndTheSchemeAProxyReports) {
  bool proxyTrusted = true;
  parms_.trustedProxy = [&proxyTrusted](const std::string& peer) { return proxyTrusted && peer == "127.0.0.1"; };
  start();
  ASSERT_FALSE(machineHostNames().empty());
  const std::string own = machineHostNames().front();
  struct Case {
    std::vector<std::string> names;
    bool trusted;
    std::string host, origin, proto;  // proto: X-Forwarded-Proto, or none
    int status;
  } cases[] = {
      {{"h"}, true, own, "http://" + own, "", 101},
      {{"h"}, true, "gw.example", "http://gw.example", "", 403},
      {{"h", "GW.example"}, true, "gw.example", "http://gw.example", "", 101},
      {{"*"}, true, "rebind.test", "http://rebind.test", "", 101},
      {{"h"}, true, "h", "https://h", "https", 101},
      {{"h"}, true, "h", "https://h", "HTTPS, http", 101},
      {{"h"}, true, "h", "http://h", "https", 403},
      {{"h"}, true, "h", "https://h", "ftp", 403},
      {{"h"}, false, "h", "https://h", "https", 403},
  };
  for (const Case& k : cases) {
    parms_.serverNames = k.names;
    proxyTrusted = k.trusted;
    Client c(port_);
    c.send("GET /ws HTTP/1.1\r\nHost: " + k.host + "\r\nOrigin: " + k.origin +
           (k.proto.empty() ? std::string() : "\r\nX-Forwarded-Proto: " + k.proto) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(k.status, c.read().status) << k.host << " " << k.origin << " " << k.proto << " " << k.trusted;
  }
  // "*" among the allowed origins turns the origin check off; the names stay.
  parms_.serverNames = {"h"};
  parms_.allowedOrigins = {"*"};
  for (const auto& [host, status] : {std::pair<std::string, int>{"h", 101}, {"rebind.test", 403}}) {
    Client c(port_);
    c.send("GET /ws HTTP/1.1\r\nHost: " + host +
           "\r\nOrigin: http://evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(status, c.read().status) << host;
  }
}

TEST_F(WebSocket, FrameSizesBothWays) {
  start();
  auto c = open();
  for (size_t n : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536)}) {
    std::string payload(n, '\0');
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 31 + 7);
    c->send(frame(0x82, payload));
    unsigned char first = 0;
    std::string back;
    ASSERT_TRUE(c->readFrame(&first, &back)) << n;
    EXPECT_EQ(0x82, first);
    EXPECT_EQ(payload, back) << n;
    EXPECT_EQ(n < 126 ? 2u : n < 65536 ? 4u : 10u, c->lastHeaderSize) << n;
  }
  // A frame cut after one byte waits for the rest.
  c->send(frame(0x81, "plain"));
  const std::string cut = frame(0x81, "split");
  c->send(cut.substr(0, 1));
  usleep(20000);
  c->send(cut.substr(1));
  // Two frames in one write are both answered.
  c->send(frame(0x81, "one") + frame(0x81, "two"));
  for (const char* want : {"plain", "split", "one", "two"}) {
    unsigned char first = 0;
    std::string back;
    ASSERT_TRUE(c->readFrame(&first, &back));
    EXPECT_EQ(0x81, first);
    EXPECT_EQ(want, back);
  }
}

TEST_F(WebSocket, FragmentsWithAPingBetweenThem) {
  start();
  auto c = open();
  c->send(frame(0x01, "Hel") + frame(0x89, "are you there") + frame(0x00, "lo ") + frame(0x80, "world"));
  unsigned char first = 0;
  std::string back;
  ASSERT_TRUE(c->readFrame(&first, &back));
  EXPECT_EQ(0x8A, first);  // the pong comes first, with the ping's payload
  EXPECT_EQ("are you there", back);
  ASSERT_TRUE(c->readFrame(&first, &back));
  EXPECT_EQ(0x81, first);  // the whole text message, nothing lost
  EXPECT_EQ("Hello world", back);
  // A data URL in Base64 arrives decoded.
  c->send(frame(0x81, "data:text/plain;base64,aGVsbG8gYmFzZTY0"));
  ASSERT_TRUE(c->readFrame(&first, &back));
  EXPECT_EQ("hello base64", back);
}

// The payloads of the data frames that come back, then the code of the
// server's close frame (-1 when none came, 0 when it had no code).
struct Outcome {
  std::vector<std::string> echoes;
  int code = -1;
};

Outcome readUntilClose(Client& c) {
  Outcome o;
  unsigned char first = 0;
  std::string payload;
  while (c.readFrame(&first, &payload)) {
    if ((first & 0x0F) == 0x8) {
      o.code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                                   : 0;
      break;
    }
    o.echoes.push_back(payload);
  }
  return o;
}

std::string code(int c) { return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; }

TEST_F(WebSocket, ControlFramesContinuationsAndCloseFramesAreCheckedAsTheRfcSays) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> echoes;
    int code;
  };
  const std::string badReason = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80";
  std::vector<Case> cases = {
      {"ping with FIN clear", frame(0x09, "x"), {}, 1002},
      {"pong with FIN clear", frame(0x0A, "x"), {}, 1002},
      {"close with FIN clear", frame(0x08, code(1000)), {}, 1002},
      {"ping of 126 bytes", frame(0x89, std::string(126, 'p')), {}, 1002},
      {"continuation without a message", frame(0x80, "x"), {}, 1002},
      {"unfinished continuation without a message", frame(0x00, "x"), {}, 1002},
      {"continuation after a finished message", frame(0x81, "a") + frame(0x80, "b"), {"a"}, 1002},
      {"new message inside an unfinished one", frame(0x01, "a") + frame(0x81, "b"), {}, 1002},
      {"RSV bit", frame(0xC1, "x"), {}, 1002},
      {"reserved data opcode", frame(0x83, "x"), {}, 1002},
      {"reserved control opcode", frame(0x8B, "x"), {}, 1002},
      {"nothing after a failure is read", frame(0x09, "x") + frame(0x81, "late"), {}, 1002},
      {"close without payload", frame(0x88, ""), {}, 1000},
      {"close of one byte", frame(0x88, "\x03"), {}, 1002},
      {"close of 126 bytes", frame(0x88, code(1000) + std::string(124, 'r')), {}, 1002},
      {"close with a UTF-8 reason", frame(0x88, code(1000) + "Hello \xce\xba\xe1\xbd\xb9"), {}, 1000},
      {"close with a reason that is not UTF-8", frame(0x88, code(1000) + badReason), {}, 1007},
      {"close with a reason cut inside a sequence", frame(0x88, code(1001) + "\xc2"), {}, 1007},
      {"close after a message", frame(0x81, "m") + frame(0x88, code(1001)), {"m"}, 1001},
      // A client masks every frame it sends.
      {"unmasked text frame", frame(0x81, "plain", false), {}, 1002},
      {"unmasked binary frame after a masked one", frame(0x82, "m") + frame(0x82, "u", false), {"m"}, 1002},
      {"unmasked ping", frame(0x89, "p", false), {}, 1002},
      {"unmasked close", frame(0x88, code(1000), false), {}, 1002},
  };
  for (int valid : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999})
    cases.push_back({"sendable close code", frame(0x88, code(valid)), {}, valid});
  for (int invalid : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535})
    cases.push_back({"close code that may not be sent", frame(0x88, code(invalid)), {}, 1002});
  start();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const Case& k : cases) {
    auto c = open();
    c->send(k.bytes);
    const Outcome o = readUntilClose(*c);
    EXPECT_EQ(k.echoes, o.echoes) << k.what;
    EXPECT_EQ(k.code, o.code) << k.what;
    EXPECT_TRUE(c->closedByPeer()) << k.what;
  }
  const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // Whatever the engine still had for a failed connection is dropped quietly.
  EXPECT_EQ(std::string::npos, log.find("invalid message id")) << log;
}

// A client that goes on sending after a frame the server refuses: what it
// sends is read and dropped, so its writes all go, and it gets the close
// frame and then an orderly end; closed with those bytes unread, the
// connection would reset, and the close could be lost with it.
TEST_F(WebSocket, AClientStillSendingGetsTheCloseAndAnOrderlyEnd) {
  start();
  std::string more;
  for (int i = 0; i < 2048; ++i) more += frame(0x82, std::string(1024, static_cast<char>(i)));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto c = open();
    bool sent = false;
    // A ping with FIN clear: refused with 1002.
    std::thread sender([&] { sent = c->send(frame(0x09, "x") + more); });
    const Outcome o = readUntilClose(*c);
    sender.join();
    EXPECT_TRUE(sent) << "the server stopped taking what the client sent";
    EXPECT_EQ(1002, o.code);
    EXPECT_TRUE(c->closedByPeer()) << "no orderly end after the close frame";
  }
}

// Text messages are checked for UTF-8 as their bytes arrive, whatever the
// fragment boundaries: each sequence is sent whole and split at every
// position into two fragments (with a ping between them), and one byte per
// fragment.
TEST_F(WebSocket, TextMessagesMustBeUtf8InEverySplit) {
  const std::vector<std::string> valid = {
      "",
      "plain ascii",
      "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5",  // a Greek word
      "Hello-\xc2\xb5@\xc3\x9f\xc3\xb6\xc3\xa4\xc3\xbc\xc3\xa0\xc3\xa1-UTF-8!!",
      "\xc2\x80",              // U+0080, first of two bytes
      "\xdf\xbf",              // U+07FF
      "\xe0\xa0\x80",          // U+0800, first of three bytes
      "\xed\x9f\xbf",          // U+D7FF, below the surrogates
      "\xee\x80\x80",          // U+E000, above them
      "\xef\xbf\xbd",          // U+FFFD
      "\xef\xbf\xbf",          // U+FFFF
      "\xf0\x90\x80\x80",      // U+10000, first of four bytes
      "\xf4\x8f\xbf\xbf",      // U+10FFFF, the last code point
      "a\xf0\x9f\x98\x80" "b\xe2\x82\xac",
  };
  const std::vector<std::string> invalid = {
      "\x80",                   // lone continuation bytes
      "\xbf",
      "a\x80\x80" "b",
      "\xc0\x80",               // overlong forms
      "\xc1\xbf",
      "\xe0\x80\x80",
      "\xe0\x9f\xbf",
      "\xf0\x80\x80\x80",
      "\xf0\x8f\xbf\xbf",
      "\xed\xa0\x80",           // surrogates
      "\xed\xbf\xbf",
      "\xf4\x90\x80\x80",       // above U+10FFFF
      "\xf5\x80\x80\x80",
      "\xfe",
      "\xff",
      "\xc2",                   // cut short at the end of the message
      "\xe0\xa0",
      "\xf0\x90\x80",
      "ok\xc2 ",                // a sequence cut by an ASCII byte
      "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80" "edited",
  };
  start();
  auto ok = open();
  unsigned char first = 0;
  std::string back;
  for (const std::string& text : valid) {
    for (size_t at = 0; at <= text.size(); ++at) {
      ok->send(frame(0x01, text.substr(0, at)) + frame(0x89, "") + frame(0x80, text.substr(at)));
      ASSERT_TRUE(ok->readFrame(&first, &back));
      EXPECT_EQ(0x8A, first);
      ASSERT_TRUE(ok->readFrame(&first, &back));
      EXPECT_EQ(0x81, first);
      EXPECT_EQ(text, back) << "split at " << at;
    }
    std::string bytewise = frame(text.size() > 1 ? 0x01 : 0x81, text.substr(0, 1));
    for (size_t i = 1; i < text.size(); ++i) bytewise += frame(i + 1 == text.size() ? 0x80 : 0x00, text.substr(i, 1));
    ok->send(bytewise);
    ASSERT_TRUE(ok->readFrame(&first, &back));
    EXPECT_EQ(text, back) << "one byte per fragment";
  }
  for (const std::string& text : invalid) {
    for (size_t at = 0; at <= text.size(); ++at) {
      auto c = open();
      c->send(frame(0x01, text.substr(0, at)) + frame(0x80, text.substr(at)));
      const Outcome o = readUntilClose(*c);
      EXPECT_TRUE(o.echoes.empty()) << "split at " << at;
      EXPECT_EQ(1007, o.code) << "split at " << at;
      EXPECT_TRUE(c->closedByPeer());
    }
  }
  // A long message fails at its first bad byte: the rest is never sent.
  auto c = open();
  c->send(frame(0x01, std::string(1000, 'a') + "\xed\xa0\x80" + std::string(1000, 'b')));
  EXPECT_EQ(1007, readUntilClose(*c).code);
  EXPECT_TRUE(c->closedByPeer());
  // Binary messages are not text: anything goes.
  auto b = open();
  b->send(frame(0x82, "\xff\xfe\xed\xa0\x80"));
  ASSERT_TRUE(b->readFrame(&first, &back));
  EXPECT_EQ("\xff\xfe\xed\xa0\x80", back);
}

TEST_F(WebSocket, BadFramesAndOversizeMessagesAreRefused) {
  parms_.maxBodySize = 1000;
  start();
  for (int first : {0xC1, 0xA1, 0x93, 0x83, 0x8B}) {  // RSV bits, reserved opcodes
    auto c = open();
    c->send(frame(first, "x"));
    EXPECT_EQ(1002, readUntilClose(*c).code) << first;
    EXPECT_TRUE(c->closedByPeer()) << first;
  }
  auto c = open();
  // Announces 2^40 bytes: refused at once with 1009, never allocated.
  std::string huge = "\x82\xFF";
  for (int i = 7; i >= 0; --i) huge += static_cast<char>(i == 3 ? 1 : 0);
  huge += std::string("\x01\x02\x03\x04", 4);
  c->send(huge);
  EXPECT_EQ(std::string("\x88\x02\x03\xF1", 4), c->readBytes(4));
  EXPECT_TRUE(c->closedByPeer());
  // Fragments whose sum passes the limit are refused the same way.
  auto d = open();
  d->send(frame(0x02, std::string(600, 'a')) + frame(0x80, std::string(600, 'b')));
  EXPECT_EQ(std::string("\x88\x02\x03\xF1", 4), d->readBytes(4));
}

// A client frame's head alone, masked with a zero key, announcing any length.
std::string head(int first, uint64_t length) {
  std::string h{static_cast<char>(first), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
  return h + std::string(4, '\0');
}

// What this process (the server runs in it) holds and has used.
struct Figures {
  int descriptors = countEntries("/proc/self/fd");
  // The engine's pool adds threads while it is busy (a loaded machine) and
  // retires them after a minute of low load: they are the pool's, not
  // anything a connection left.
  int threads = threadsBut("tsk-engine");
  double cpuSeconds = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }();
  // Bytes the allocator has handed out and not had back.
  int64_t allocated = [] {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
#else
    return int64_t{0};
#endif
  }();
};

class WebSocketBounds : public WebSocket {
 protected:
  void SetUp() override {
    WebSocket::SetUp();
    // The process's worker pool, which large freed buffers hand the heap's
    // release to, lives on after any connection: started before the count.
    ASSERT_TRUE(Tessaro::tsk::thread::createThreadPool());
    warmThreads();
  }
  // Everything a test's connections held is given back once they are gone.
  void expectGivenBack(const Figures& before) {
    EXPECT_TRUE(support::eventually([&] { return Figures().descriptors <= before.descriptors; }))
        << Figures().descriptors << " descriptors, " << before.descriptors << " before";
    EXPECT_TRUE(support::eventually([&] { return Figures().threads <= before.threads; }))
        << Figures().threads << " threads, " << before.threads << " before";
  }
};

// A length whose top bit is set is malformed whatever else the frame says;
// the sum of a message's fragments is checked without forming it, so a
// fragment announcing 2^64 - k bytes cannot bring it back under the bound.
TEST_F(WebSocketBounds, FrameLengthsWithTheTopBitSetAndWrappingSumsAreRefused) {
  parms_.maxBodySize = 4096;
  struct Case {
    const char* what;
    std::string bytes;
    int code;
  };
  const std::string pair = frame(0x00, std::string(1000, 'b')) + head(0x00, ~0ull - 999) + std::string(3000, 'x');
  const Case cases[] = {
      {"binary frame of 2^63 bytes", head(0x82, 1ull << 63) + "xxxx", 1002},
      {"binary frame of 2^64 - 1 bytes", head(0x82, ~0ull), 1002},
      {"continuation of 2^64 - 1000 bytes after 1000", frame(0x02, std::string(1000, 'a')) + pair + pair + pair, 1002},
      {"continuation of 2^63 + 10 bytes", frame(0x02, "a") + head(0x00, (1ull << 63) + 10), 1002},
      {"the largest length below the top bit, over the bound", head(0x82, (1ull << 63) - 1), 1009},
      {"fragments just over the bound", frame(0x02, std::string(4000, 'a')) + frame(0x80, std::string(97, 'b')), 1009},
  };
  start();
  const Figures before;
  testing::internal::CaptureStderr();
  for (const Case& k : cases) {
    auto c = open();
    c->send(k.bytes);
    const Outcome o = readUntilClose(*c);
    EXPECT_TRUE(o.echoes.empty()) << k.what;
    EXPECT_EQ(k.code, o.code) << k.what;
    EXPECT_TRUE(c->closedByPeer()) << k.what;
  }
  // Fragments that sum to the bound itself are still one message.
  auto c = open();
  c->send(frame(0x02, std::string(4000, 'a')) + frame(0x80, std::string(96, 'b')));
  unsigned char first = 0;
  std::string back;
  ASSERT_TRUE(c->readFrame(&first, &back));
  EXPECT_EQ(std::string(4000, 'a') + std::string(96, 'b'), back);
  c.reset();
  testing::internal::GetCapturedStderr();
  expectGivenBack(before);
}

// Reassembly copies the bytes of a message a bounded number of times, however
// many fragments carry it: a message in 20 KiB fragments costs what the same
// bytes in one frame cost, not a copy of all the bytes before each fragment.
TEST_F(WebSocketBounds, AFragmentedMessageIsCopiedAsOftenAsOneFrame) {
  constexpr size_t kSize = 3u << 20, kFragment = 20u << 10;
  std::string message(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) message[i] = static_cast<char>(i * 131 + 17);
  std::string fragmented;
  for (size_t at = 0; at < kSize; at += kFragment) {
    const bool last = at + kFragment >= kSize;
    fragmented += frame((last ? 0x80 : 0x00) | (at == 0 ? 0x02 : 0x00), message.substr(at, kFragment));
  }
  const std::string whole = frame(0x82, message);
  start();
  const Figures before;
  auto c = open();
  struct Cost {
    uint64_t carried;
    double cpu;
  };
  const auto send = [&](const std::string& bytes) {
    const uint64_t carried = TSK_LP_BUFFER::bytesCarried();
    const double cpu = Figures().cpuSeconds;
    c->send(bytes);
    unsigned char first = 0;
    std::string back;
    EXPECT_TRUE(c->readFrame(&first, &back));
    EXPECT_EQ(0x82, first);
    EXPECT_TRUE(back == message) << back.size() << " bytes back";
    return Cost{TSK_LP_BUFFER::bytesCarried() - carried, Figures().cpuSeconds - cpu};
  };
  const Cost one = send(whole);
  const Cost many = send(fragmented);
  // Growing by half again at least: under twice the message more than one
  // frame costs (a copy of everything before each fragment was eighty times it).
  EXPECT_LT(many.carried, one.carried + 2 * kSize) << "one frame: " << one.carried << " bytes carried";
  std::cout << "one frame: " << one.carried << " bytes carried, " << one.cpu << " s CPU; " << kSize / kFragment + 1
            << " fragments: " << many.carried << " bytes carried, " << many.cpu << " s CPU\n";
  c.reset();
  expectGivenBack(before);
}

// Large messages in frames of any size come back byte for byte, one after
// another on a connection, and each after the first reassembles in the
// blocks the ones before it left kept, not in freshly mapped pages (which
// the system faults in and clears page by page); whatever was mapped for
// them goes back once they are done. The kept blocks are held while a
// connection's rounds run, so that a round on a slow machine finds them as
// a prompt one does.
TEST_F(WebSocketBounds, LargeFragmentedMessagesReassembleInKeptBlocks) {
  constexpr size_t kMiB = size_t{1} << 20;
  parms_.maxBodySize = 64 << 20;
  struct Case {
    size_t size;
    size_t frame;  // 0: the message in one frame
  };
  const Case cases[] = {
      {4 * kMiB, 4096}, {4 * kMiB, 64 << 10}, {4 * kMiB, kMiB}, {4 * kMiB, 0}, {12000007, 65536}, {kMiB + 3, 4096},
  };
  // Let go however the test ends: kept blocks go back again.
  struct Held {
    Held() { TSK_LP_BUFFER::holdKeptBlocks(true); }
    ~Held() { TSK_LP_BUFFER::holdKeptBlocks(false); }
  };
  start();
  const Figures before;
  // Blocks that what ran before in this process left kept go back half a
  // second after their use: the count starts once none went for a second.
  uint64_t mappedBefore = TSK_LP_BUFFER::bytesMappedNow();
  for (auto quiet = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - quiet < std::chrono::seconds(1);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (TSK_LP_BUFFER::bytesMappedNow() < mappedBefore) {
      mappedBefore = TSK_LP_BUFFER::bytesMappedNow();
      quiet = std::chrono::steady_clock::now();
    }
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + " bytes in frames of " + std::to_string(k.frame));
    std::string message(k.size, '\0');
    for (size_t i = 0; i < k.size; ++i) message[i] = static_cast<char>(i * 7 + i / 1000 + k.frame);
    std::string bytes;
    const size_t step = k.frame == 0 ? k.size : k.frame;
    for (size_t at = 0; at < k.size; at += step) {
      const bool last = at + step >= k.size;
      bytes += frame((last ? 0x80 : 0x00) | (at == 0 ? 0x02 : 0x00), message.substr(at, step));
    }
    // Each case counts from nothing kept, so that what its rounds take is
    // what its own rounds before left: the blocks of the case before went
    // back once let go.
    ASSERT_TRUE(support::eventually([&] { return TSK_LP_BUFFER::bytesMappedNow() <= mappedBefore; }, 20))
        << TSK_LP_BUFFER::bytesMappedNow() - mappedBefore << " bytes still mapped";
    const Held held;
    auto c = open();
    for (int round = 0; round < 4; ++round) {
      const uint64_t taken = TSK_LP_BUFFER::keptBlocksTaken();
      const uint64_t mapped = TSK_LP_BUFFER::bytesMapped();
      c->send(bytes);
      unsigned char first = 0;
      std::string back;
      ASSERT_TRUE(c->readFrame(&first, &back)) << "round " << round;
      EXPECT_EQ(0x82, first);
      EXPECT_TRUE(back == message) << back.size() << " bytes back in round " << round;
      // The first round has nothing kept to take; each after it grows its
      // message into blocks the rounds before it left.
      if (round > 0) {
        EXPECT_GT(TSK_LP_BUFFER::keptBlocksTaken(), taken)
            << "round " << round << " took no kept block; " << TSK_LP_BUFFER::bytesMapped() - mapped
            << " bytes mapped afresh";
      }
    }
  }
  expectGivenBack(before);
  EXPECT_TRUE(support::eventually([&] { return TSK_LP_BUFFER::bytesMappedNow() <= mappedBefore; }, 20))
      << TSK_LP_BUFFER::bytesMappedNow() - mappedBefore << " bytes still mapped";
}

// Without "MaxBodySize" a message has the command paths' bound. The time
// allowed is far more than a loaded machine takes to carry the bytes, so only
// the size can end these messages.
TEST_F(WebSocketBounds, MessagesAreBoundedInSize) {
  parms_.maxRequestTime = 600;
  parms_.idleTimeout = 600;
  start();
  const Figures before;
  testing::internal::CaptureStderr();
  {
    auto c = open();
    c->send(head(0x82, LP_HTTP::kDynamicBodyCap + 1));
    EXPECT_EQ(1009, readUntilClose(*c).code);
    auto d = open();
    d->send(head(0x02, LP_HTTP::kDynamicBodyCap / 2) + std::string(LP_HTTP::kDynamicBodyCap / 2, 'a') +
            head(0x80, LP_HTTP::kDynamicBodyCap / 2 + 1));
    EXPECT_EQ(1009, readUntilClose(*d).code);
  }
  testing::internal::GetCapturedStderr();
  expectGivenBack(before);
}

// A head alone reserves nothing for what it announces; a message begun ends
// within its time, silent or kept alive by pings, or the close says 1008.
TEST_F(WebSocketBounds, MessagesAreBoundedInMemoryAndTime) {
  parms_.maxRequestTime = 2;  // counted in whole seconds: from one to two
  parms_.idleTimeout = 60;
  start();
  const Figures before;
  testing::internal::CaptureStderr();
  // Heads of messages at the bound, each on its connection, and nothing after.
  constexpr int kHeads = 40;
  std::vector<std::unique_ptr<Client>> heads;
  for (int i = 0; i < kHeads; ++i) {
    heads.push_back(open());
    heads.back()->send(head(0x82, LP_HTTP::kDynamicBodyCap - 64));
  }
  const int64_t reserved = 100ll << 20;  // what a reservation per head would reach
  EXPECT_FALSE(support::eventually([&] { return Figures().allocated - before.allocated > reserved; }, 2))
      << (Figures().allocated - before.allocated) << " bytes held for " << kHeads << " heads";
  // Each of them runs out of time, silent as it is.
  for (auto& c : heads) {
    EXPECT_EQ(1008, readUntilClose(*c).code);
    EXPECT_TRUE(c->closedByPeer());
  }
  heads.clear();
  // Pings answered between the fragments do not extend a message's time.
  auto c = open();
  c->send(frame(0x02, "begun"));
  int pongs = 0, code = -1;
  // A ping every tenth of a second until the close; the bound on the loop is
  // a safety net only, far beyond the message's time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (code < 0 && std::chrono::steady_clock::now() < until) {
    c->send(frame(0x89, "alive"));
    unsigned char first = 0;
    std::string payload;
    if (!c->readFrame(&first, &payload)) break;
    if ((first & 0x0F) == 0xA) ++pongs;
    if ((first & 0x0F) == 0x8 && payload.size() >= 2)
      code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    usleep(100000);
  }
  EXPECT_EQ(1008, code) << pongs << " pongs";
  EXPECT_GT(pongs, 0);
  EXPECT_TRUE(c->closedByPeer());
  c.reset();
  // A message that ends in time is delivered whole, pings between its fragments.
  auto ok = open();
  ok->send(frame(0x01, "in ") + frame(0x89, "") + frame(0x80, "time"));
  unsigned char first = 0;
  std::string back;
  ASSERT_TRUE(ok->readFrame(&first, &back));
  ASSERT_TRUE(ok->readFrame(&first, &back));
  EXPECT_EQ("in time", back);
  ok.reset();
  testing::internal::GetCapturedStderr();
  expectGivenBack(before);
}

// Once the layer has queued its close frame, no frame follows it: what a
// context writes after that (a message, a ping, a close of its own) is
// dropped, and the write is no error. The close waits behind an echo the
// client (a small window) has not read when a thread that took the context
// writes, whoever closed: the layer refusing a message too big (1009), or
// the context itself. The client gets the echo, the close, then the end.
TEST_F(WebSocket, NoFrameFollowsTheLayersCloseWhateverTheContextWritesAfterIt) {
  parms_.maxBodySize = 256 << 10;
  struct Case {
    const char* name;
    bool oversize;  // the client's next message is too big; else the context closes
    int code;
  };
  const Case cases[] = {
      {"the layer refuses a message too big", true, 1009},
      {"the context closes", false, 1001},
  };
  start();
  testing::internal::CaptureStderr();  // the refusal's warning
  const std::string echoed(200 << 10, 'e');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int messagesBefore = seen_.wsMessages.load();
    auto c = open(4096);
    Handle_t* end = serverEnd(handles_, c->fd());
    ASSERT_NE(nullptr, end);
    smallSendBuffer(end);
    const uint64_t handleId = end->id.load();
    const uint64_t contextId = end->contextId.load();
    // Its echo waits for the client; being less than what would hold the
    // server's reading, what the client sends next is still read.
    ASSERT_TRUE(c->send(frame(0x82, echoed)));
    ASSERT_TRUE(support::eventually([&] { return seen_.wsMessages.load() > messagesBefore; }));
    if (k.oversize) {
      ASSERT_TRUE(c->send(head(0x82, parms_.maxBodySize + 1)));
    }
    // A thread of the application's takes the context once the close is queued.
    const auto writeAfterTheClose = [&] {
      CONTEXT_TO_RUN run(manager_, contextId, Context_t::SIDE_APPLICATION, true, false, false);
      if (run.getResult() != 0) return false;
      Context_t* context = run.getContext();
      auto* http = dynamic_cast<LP_HTTP*>(context->findProtocol(handleId, PROTOCOL_HTTP, PROTOCOL_NONE));
      if (http == nullptr) return false;
      if (!k.oversize && !http->wsCloseSent()) http->closeWebSocket(static_cast<uint16_t>(k.code), "");
      if (!http->wsCloseSent()) return false;
      const struct {
        LP_HTTP::WebSockets_OpCode op;
        std::string payload;
      } late[] = {{LP_HTTP::WS_TEXT, "late text"},
                  {LP_HTTP::WS_BINARY, "late binary"},
                  {LP_HTTP::WS_PING, "late ping"},
                  {LP_HTTP::WS_CLOSE, code(1000)}};
      for (const auto& w : late) {
        http->writeOpCode(w.op);
        EXPECT_EQ(0, context->HandleWrite(handleId, w.payload.data(), w.payload.size())) << w.payload;
      }
      return true;
    };
    const bool wrote = support::eventually(writeAfterTheClose);
    ASSERT_TRUE(wrote) << "the close was never queued";
    // Every frame to the end of the stream.
    std::vector<std::pair<int, std::string>> frames;
    unsigned char first = 0;
    std::string payload;
    while (c->readFrame(&first, &payload)) frames.emplace_back(first, payload);
    const std::vector<std::pair<int, std::string>> expected = {{0x82, echoed}, {0x88, code(k.code)}};
    std::string firsts;
    for (const auto& f : frames) firsts += " " + std::to_string(f.first) + "(" + std::to_string(f.second.size()) + ")";
    EXPECT_TRUE(expected == frames) << "first bytes (payload sizes) of the frames:" << firsts;
    EXPECT_TRUE(c->closedByPeer());
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
