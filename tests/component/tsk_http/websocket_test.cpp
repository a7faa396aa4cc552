// WebSocket over the HTTP layer: handshake, frame sizes, fragmentation with
// control frames between fragments, close exchange and refusals.
#include "http_fixture.h"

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
  // A client past the upgrade.
  std::unique_ptr<Client> open() {
    auto c = std::make_unique<Client>(port_);
    c->send("GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    Response r = c->read();
    EXPECT_EQ(101, r.status);
    return c;
  }
};

TEST_F(WebSocket, HandshakeAnswersTheSampleAcceptKey) {
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", LP_HTTP::makeWSKey("dGhlIHNhbXBsZSBub25jZQ=="));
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
  // Unmasked frames are taken as they come; a frame cut after one byte waits for the rest.
  c->send(frame(0x81, "plain", false));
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

TEST_F(WebSocket, CloseIsAnsweredAndEndsTheConnection) {
  start();
  auto c = open();
  c->send(frame(0x88, std::string("\x03\xE9", 2)));
  EXPECT_EQ(std::string("\x88\x02\x03\xE8", 4), c->readBytes(4));
  EXPECT_TRUE(c->closedByPeer());
}

TEST_F(WebSocket, BadFramesAndOversizeMessagesAreRefused) {
  parms_.maxBodySize = 1000;
  start();
  for (int first : {0xC1, 0xA1, 0x93, 0x83, 0x8B}) {  // RSV bits, reserved opcodes
    auto c = open();
    c->send(frame(first, "x"));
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

}  // namespace
