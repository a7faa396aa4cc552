// The HTTP layer as a client: requests to the framework's own server on
// loopback, responses handed to the context, and the WebSocket handshake
// with a message echoed both ways.
#include <mutex>
#include <thread>
#include <vector>

#include "../tsk_http/http_fixture.h"

using namespace Tessaro;

namespace {

// The manager's threads fill this while the test thread waits. The four vectors are written under
// lock and grow together, one entry each per response, so one index means the same response in all
// of them. connectResult starts at -1, which keeps a connect message that never came apart from a
// result of 0.
struct Got {
  std::mutex lock;
  std::vector<int> statuses;
  std::vector<int> kinds;
  std::vector<std::string> bodies;
  std::vector<std::string> types;
  std::atomic<int> connectResult{-1};
  std::atomic<bool> done{false};
};

// Sends the requests of its list one after another on one connection; on a
// WebSocket sends one text message and waits for its echo.
class ClientContext : public Context_t {
 public:
  ClientContext(Context_Manager_t* m, Got& got, std::vector<std::string> paths)
      : Context_t(m), got_(got), paths_(std::move(paths)) {}
  char type() override { return 7; }
  // Each message moves the exchange one step: the connect sends the first request or the text, a
  // read records the answer and sends the next request. 3 is returned while the exchange goes on;
  // finish() passes on 1 or 2 at its end.
  int execMessage(Message_t* m) override {
    const uint64_t h = primaryHandle.load();
    auto* http = dynamic_cast<LP_HTTP*>(findProtocol(h, PROTOCOL_HTTP, PROTOCOL_NONE));
    switch (m->type) {
      case MSG_TYPE_CONNECT:
        got_.connectResult = m->IoResult;
        if (m->IoResult != 0 || http == nullptr) return finish(2);
        if (http->subProtocolType() == PROTOCOL_WEBSOCKET) {
          // Chosen before HandleWrite, which takes only bytes and a length and so cannot say
          // itself that this is text.
          http->writeOpCode(LP_HTTP::WS_TEXT);
          const std::string text = "hello over a client socket";
          if (HandleWrite(h, text.data(), text.size()) != 0) return finish(2);
          return HandleRead(h, 20480) == 0 ? 3 : finish(2);  // the context asks for the next message
        }
        return request(h, http);
      case MSG_TYPE_READ: {
        // A read of zero bytes ends the exchange only if the message's id is not 0; with id 0 it
        // is recorded as a response with an empty body.
        if (m->IoResult != 0 || (m->transferred == 0 && m->id.load() != 0) || http == nullptr) return finish(1);
        {
          std::lock_guard<std::mutex> g(got_.lock);
          got_.statuses.push_back(http->request().status());
          got_.kinds.push_back(http->request().kind());
          got_.bodies.emplace_back(m->data != nullptr ? m->data : "", m->transferred);
          const HTTP_Field_s* t = http->request().header("Content-Type");
          // A response without the header still gets an entry, otherwise types would fall out of
          // step with statuses and bodies.
          got_.types.push_back(t != nullptr ? t->firstValue() : "");
        }
        // next_ counts the requests already sent. With three paths it is 3 when the third response
        // arrives, which ends the exchange; a WebSocket ends after its single echo.
        if (http->subProtocolType() == PROTOCOL_WEBSOCKET || next_ == paths_.size()) return finish(1);
        return request(h, http);
      }
      case MSG_TYPE_WRITE:
        // Nothing to start here: the read was asked for in the same step as the write.
        return 3;
      default:
        return 2;
    }
  }

 private:
  // The caller makes sure that a path is left. The connect branch calls this unchecked, so a plain
  // HTTP client needs at least one path.
  int request(uint64_t h, LP_HTTP* http) {
    // The names go by direction: what this side sends is built in response(), and what it receives
    // is read from request().
    http->response().setRequest(0, paths_[next_++]);
    http->response().addField("Host", "localhost");
    if (HandleWrite(h, "", 0) != 0) return finish(2);
    return HandleRead(h, 20480) == 0 ? 3 : finish(2);
  }
  int finish(int r) {
    // Set after the results are stored, so a test that sees done also finds them. The context may
    // still be inside execMessage at that moment.
    got_.done = true;
    return r;
  }
  Got& got_;
  std::vector<std::string> paths_;
  size_t next_ = 0;
};

class ClientManager : public Context_Manager_t {
 public:
  ClientManager(Message_Pool_t* mp, Handle_Pool_t* hp, Got& got, std::vector<std::string> paths)
      : Context_Manager_t(mp, hp), got_(got), paths_(std::move(paths)) {}
  // Stopped here because the override of allocNewContext and paths_ no longer exist once the base
  // destructor runs.
  ~ClientManager() override { stop(); }
  Context_t* allocNewContext(char) override { return new ClientContext(this, got_, paths_); }

 private:
  // Only a reference: the tests declare their Got outside the block that holds the manager, so it
  // outlives the contexts writing to it.
  Got& got_;
  std::vector<std::string> paths_;
};

// The pools are members of the fixture and so outlive the ClientManager that each test keeps in an
// inner block.
class HttpClientMode : public httptest::HttpServer {
 protected:
  // Opens an outgoing connection with the given stack to the port.
  void connect(ClientManager& client, Logical_Protocols_Parms* stack, int port) {
    ASSERT_EQ(client.start(), 0);
    Context_t* ctx = client.newContext(nullptr, 7);
    ASSERT_NE(ctx, nullptr);
    FIND_LOCK_CONTEXT own(&client, ctx->id.load(), Context_t::SIDE_APPLICATION, true, false, false);
    ASSERT_EQ(own.getResult(), 0);
    const uint64_t h = ctx->SocketHandleCreate(stack, HND_TYPE_TCP);
    ASSERT_NE(h, 0u);
    // 0 means only that the attempt was started. Its outcome reaches the context as the IoResult
    // of MSG_TYPE_CONNECT.
    ASSERT_EQ(ctx->SocketHandleConnect(h, kHost, static_cast<unsigned long>(port), false), 0);
  }
  static constexpr const char* kHost = "127.0.0.1";
  Message_Pool_t clientMessages_;
  Handle_Pool_t clientHandles_;
  HTTP_Parms clientParms_;
  Logical_Protocols_Parms clientStack_;
};

// Gives up after 10000 pauses of 1 ms, at least ten seconds. The final load also counts a done set
// during the last pause.
bool waitDone(Got& got) {
  for (int i = 0; i < 10000 && !got.done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return got.done.load();
}

TEST_F(HttpClientMode, RequestsOnOneConnectionGetTheirResponses) {
  start();
  clientStack_.addHTTP(&clientParms_);
  Got got;
  {
    ClientManager client(&clientMessages_, &clientHandles_, got, {"/hello.txt", "/dir/index.txt", "/no such.txt"});
    connect(client, &clientStack_, port_);
    ASSERT_TRUE(waitDone(got));
  }
  EXPECT_EQ(got.connectResult.load(), 0);
  std::lock_guard<std::mutex> g(got.lock);
  // Fatal, because the lines below index up to entry 2.
  ASSERT_EQ(got.statuses.size(), 3u);
  EXPECT_EQ(got.statuses[0], 200);
  EXPECT_EQ(got.bodies[0], "hello world");
  EXPECT_EQ(got.types[0], "text/plain");
  EXPECT_EQ(got.statuses[1], 200);
  EXPECT_EQ(got.bodies[1], "dir index");
  // The blank went out encoded and the server looked for the decoded name.
  EXPECT_EQ(got.statuses[2], 404);
  EXPECT_NE(got.bodies[2].find("no such.txt"), std::string::npos);
  for (int kind : got.kinds) EXPECT_EQ(kind, LP_HTTP::DYN_CLIENT_RESPONSE);
  // Three requests but two files: the 404 does not count as one.
  EXPECT_EQ(seen_.files.load(), 2);
}

TEST_F(HttpClientMode, AWebSocketMessageIsEchoed) {
  start();
  clientStack_.addWebSocket(&clientParms_);
  Got got;
  {
    // The path list may be empty because the WebSocket branch never calls request().
    ClientManager client(&clientMessages_, &clientHandles_, got, {});
    connect(client, &clientStack_, port_);
    ASSERT_TRUE(waitDone(got));
  }
  EXPECT_EQ(got.connectResult.load(), 0);
  std::lock_guard<std::mutex> g(got.lock);
  ASSERT_EQ(got.bodies.size(), 1u);
  EXPECT_EQ(got.bodies[0], "hello over a client socket");
  EXPECT_GE(seen_.wsMessages.load(), 1);  // the message, then the client's close frame
}

// A server of the test's own that answers the upgrade without an accept key.
TEST_F(HttpClientMode, AnUpgradeWithoutAcceptKeyIsRefused) {
  // sin_port stays 0, so the kernel picks a free port; getsockname writes it back into a for the
  // client to use.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, kHost, &a.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t n = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  std::string request, answer;
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    const int c = accept(listener, nullptr, nullptr);
    char b[4096];
    // The request may arrive in pieces, so the blank line that ends it is searched in everything
    // received so far.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 10000) <= 0) break;
      const ssize_t r = recv(c, b, sizeof b, 0);
      if (r <= 0) break;
      request.append(b, static_cast<size_t>(r));
    }
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Collects what the client still sends after the reply, until it closes the connection or ten
    // seconds pass in silence.
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 10000) <= 0) break;
      const ssize_t r = recv(c, b, sizeof b, 0);
      if (r <= 0) break;
      answer.append(b, static_cast<size_t>(r));
    }
    ::close(c);
  });
  clientStack_.addWebSocket(&clientParms_);
  Got got;
  {
    ClientManager client(&clientMessages_, &clientHandles_, got, {});
    connect(client, &clientStack_, ntohs(a.sin_port));
    ASSERT_TRUE(waitDone(got));
  }
  // The thread writes request and answer without a lock, so they may be read only after this join.
  server.join();
  ::close(listener);
  EXPECT_EQ(got.connectResult.load(), 3);
  EXPECT_EQ(answer, "Handshaking no accept Key");
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\nConnection: upgrade\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nUpgrade: WebSocket\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  const size_t key = request.find("Sec-WebSocket-Key: ");
  ASSERT_NE(key, std::string::npos);
  // 19 is the length of "Sec-WebSocket-Key: ", so the difference is the length of the value alone.
  EXPECT_EQ(request.find("\r\n", key) - key - 19, 24u);  // a 16-byte nonce in Base64
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:"), std::string::npos);
}

}  // namespace
