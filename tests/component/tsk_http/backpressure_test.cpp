// A client that sends and does not read what comes back: the server reads no
// further input while what it has not written passes the connection's bound,
// answers a ping with one pong on its way and the latest waiting, and goes on
// where it stopped once the client reads, every answer whole and in order.
#include <sys/socket.h>

#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "server_end.h"
#include "support/eventually.h"

namespace {

using namespace httptest;
using support::eventually;

std::string pattern(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

std::string maskedFrame(int first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

class Backpressure : public HttpServer {
 protected:
  // A client with a small receive buffer whose connection's server end has
  // a small send buffer: little of the answers waits in the kernel.
  std::unique_ptr<Client> connect(Handle_t** end) {
    auto c = std::make_unique<Client>(port_, 4096);
    c->send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ("hello world", c->read().body);
    *end = serverEnd(handles_, c->fd());
    if (*end != nullptr) smallSendBuffer(*end);
    return c;
  }
  std::unique_ptr<Client> openWebSocket(Handle_t** end) {
    auto c = std::make_unique<Client>(port_, 4096);
    c->send("GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(101, c->read().status);
    *end = serverEnd(handles_, c->fd());
    if (*end != nullptr) smallSendBuffer(*end);
    return c;
  }
};

// Kept files (20 and 30 KiB), header-only answers and a file too large to
// keep (sent from the file in pieces), pipelined on one connection: once the
// answers not yet written pass the bound the server reads no more requests;
// then every answer comes, whole and in the order of its request.
TEST_F(Backpressure, PipelinedRequestsWaitForTheAnswersNotYetWritten) {
  const std::string a = pattern(20 << 10, 'a'), b = pattern(30 << 10, 'b'), big = pattern(1200 << 10, 'A');
  writeFile("www/a.txt", a);
  writeFile("www/b.txt", b);
  writeFile("www/big.txt", big);
  start();
  Handle_t* end = nullptr;
  auto c = connect(&end);
  ASSERT_NE(end, nullptr);
  struct Asked {
    const char* method;
    const char* path;
    const std::string* body;
  };
  std::vector<Asked> asked;
  // Kept answers first, well past the bound, then everything mixed.
  for (int i = 0; i < 40; ++i) asked.push_back({"GET", i % 2 ? "/b.txt" : "/a.txt", i % 2 ? &b : &a});
  for (int i = 0; i < 30; ++i) {
    if (i % 10 == 3) {
      asked.push_back({"GET", "/big.txt", &big});
    } else if (i % 3 == 0) {
      asked.push_back({"HEAD", "/b.txt", &b});
    } else {
      asked.push_back({"GET", "/a.txt", &a});
    }
  }
  std::string pipeline;
  for (const Asked& r : asked) pipeline += std::string(r.method) + " " + r.path + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c->send(pipeline));

  ASSERT_TRUE(eventually([&] { return inputHeld(end); })) << end->unwrittenBytes() << " bytes unwritten";
  // What waits is the bound and the answers that passed it (the layer's
  // next request and one the context asked for), not the answers to every
  // request sent.
  EXPECT_LE(end->unwrittenBytes(), Logical_Protocols::kUnwrittenBound + 2 * (b.size() + 1024));
  EXPECT_GT(end->unwrittenBytes(), Logical_Protocols::kUnwrittenBound);

  for (size_t i = 0; i < asked.size(); ++i) {
    const bool head = std::string(asked[i].method) == "HEAD";
    const Response r = c->read(head);
    ASSERT_EQ(200, r.status) << i << " " << asked[i].path;
    EXPECT_EQ(std::to_string(asked[i].body->size()), r.header("Content-Length")) << i;
    if (!head) {
      ASSERT_TRUE(r.body == *asked[i].body) << i << " " << asked[i].path;
    }
  }
  // The connection goes on as before.
  c->send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ("hello world", c->read().body);
  EXPECT_FALSE(inputHeld(end));
}

// A client that reads nothing cannot keep a connection whose requests wait
// for their answers: once the socket has taken nothing for the idle
// time-out, the connection is closed as an idle one would be.
TEST_F(Backpressure, AConnectionWhoseAnswersAreNotTakenEndsAfterTheIdleTimeout) {
  parms_.idleTimeout = 1;
  writeFile("www/a.txt", pattern(20 << 10, 'a'));
  start();
  Handle_t* end = nullptr;
  auto c = connect(&end);
  ASSERT_NE(end, nullptr);
  std::string pipeline;
  for (int i = 0; i < 40; ++i) pipeline += "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c->send(pipeline));
  ASSERT_TRUE(eventually([&] { return inputHeld(end); }));
  EXPECT_TRUE(eventually([&] { return serverEnd(handles_, c->fd()) == nullptr; }));
}

// Pings from a peer that reads nothing: one pong is on its way and the
// latest ping's waits, never more; once the peer reads, the pongs come in
// the order of their pings, the last one answering the last ping.
TEST_F(Backpressure, PingsOfAPeerThatReadsNothingKeepOnePongWaiting) {
  start();
  Handle_t* end = nullptr;
  auto c = openWebSocket(&end);
  ASSERT_NE(end, nullptr);
  constexpr int kPings = 2000;
  auto payload = [](int i) {
    std::string p = std::to_string(1000000 + i);
    return p + std::string(100, 'p');
  };
  auto* http = dynamic_cast<LP_HTTP*>(end->logicalProtocols()->findProtocol(PROTOCOL_HTTP, PROTOCOL_NONE));
  ASSERT_NE(http, nullptr);
  // The first pings one at a time, each read before the next goes: each is
  // answered, and their pongs fill the small buffers. Sent in one write, a
  // server that reads late takes them in a few large reads and writes only
  // a few pongs, which the buffers still take.
  constexpr int kPaced = 400;
  for (int i = 0; i < kPaced; ++i) {
    ASSERT_TRUE(c->send(maskedFrame(0x89, payload(i))));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen_.wsMessages.load() <= i && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    ASSERT_EQ(seen_.wsMessages.load(), i + 1);
  }
  std::string pings;
  for (int i = kPaced; i < kPings; ++i) pings += maskedFrame(0x89, payload(i));
  std::thread sender([&] { c->send(pings); });
  ASSERT_TRUE(eventually([&] { return seen_.wsMessages.load() == kPings; })) << seen_.wsMessages.load();
  sender.join();
  // Nothing but the pong on its way is queued: it is not written, and the
  // latest ping's pong waits for it.
  EXPECT_LE(end->writeQueueLength(), 1u);
  EXPECT_TRUE(http->pongUnwritten());
  EXPECT_TRUE(http->pongWaiting());

  int got = 0, last = -1;
  while (last != kPings - 1) {
    unsigned char first = 0;
    std::string p;
    ASSERT_TRUE(c->readFrame(&first, &p)) << "after " << got << " pongs, the last for ping " << last;
    ASSERT_EQ(0x8A, first);
    const int i = std::stoi(p.substr(0, 7)) - 1000000;
    ASSERT_EQ(payload(i), p);
    ASSERT_GT(i, last);  // in order, none twice
    last = i;
    ++got;
  }
  EXPECT_LT(got, kPings);
  // Pings answered one by one again.
  c->send(maskedFrame(0x89, "again"));
  unsigned char first = 0;
  std::string p;
  ASSERT_TRUE(c->readFrame(&first, &p));
  EXPECT_EQ(0x8A, first);
  EXPECT_EQ("again", p);
  // Every pong written: none waits.
  EXPECT_TRUE(eventually([&] { return !http->pongUnwritten(); }));
  EXPECT_FALSE(http->pongWaiting());
}

// Messages echoed to a peer that reads nothing: the WebSocket is read no
// further while the echoes not yet written pass the bound; then every echo
// comes, in order.
TEST_F(Backpressure, WebSocketIsNotReadWhileItsWritesWait) {
  start();
  Handle_t* end = nullptr;
  auto c = openWebSocket(&end);
  ASSERT_NE(end, nullptr);
  constexpr int kMessages = 48;
  std::vector<std::string> texts;
  std::string frames;
  for (int i = 0; i < kMessages; ++i) {
    texts.push_back(pattern(16 << 10, static_cast<char>('A' + i % 26)));
    frames += maskedFrame(0x81, texts.back());
  }
  std::thread sender([&] { c->send(frames); });
  EXPECT_TRUE(eventually([&] { return inputHeld(end); })) << end->unwrittenBytes() << " bytes unwritten";
  EXPECT_LE(end->unwrittenBytes(), Logical_Protocols::kUnwrittenBound + (17 << 10));
  EXPECT_LT(seen_.wsMessages.load(), kMessages);
  int echoed = 0;
  for (; echoed < kMessages; ++echoed) {
    unsigned char first = 0;
    std::string p;
    if (!c->readFrame(&first, &p) || first != 0x81 || p != texts[static_cast<size_t>(echoed)]) break;
  }
  EXPECT_EQ(kMessages, echoed) << seen_.wsMessages.load() << " read, input held " << inputHeld(end) << ", "
                               << end->unwrittenBytes() << " bytes unwritten in " << end->writeQueueLength()
                               << " writes, connection open " << (serverEnd(handles_, c->fd()) != nullptr);
  if (echoed < kMessages) ::shutdown(c->fd(), SHUT_RDWR);  // lets the sender go
  sender.join();
  EXPECT_EQ(kMessages, seen_.wsMessages.load());
}

}  // namespace
