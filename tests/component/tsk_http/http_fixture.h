// An HTTP server of our own over the framework: a context that hands files
// back to the layer and answers dynamic requests, a temporary web root, and
// a blocking loopback client that reads whole responses.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "support/loopback_socket.h"
#include "tsk/context.h"
#include "tsk/log.h"
#include "tsk/logical_protocols.h"
#include "tsk/lp_http.h"

namespace httptest {

using namespace Tessaro;

struct Seen {
  std::atomic<int> files{0};
  std::atomic<int> dynamic{0};
  std::atomic<int> serverPages{0};
  std::atomic<int> multipart{0};
  std::atomic<int> wsMessages{0};
  // When set, the context gives files this cache header by path instead of
  // marking them (set before the server starts or between requests).
  std::function<const char*(const std::string&)> fileCache;
  // When set, called with each request handed on as dynamic before it is answered.
  std::function<void(const HttpRequestView&)> onDynamic;
};

class TestContext : public Context_t {
 public:
  TestContext(Context_Manager_t* m, Seen& seen) : Context_t(m), seen_(seen) {}
  char type() override { return 0; }
  int execMessage(Message_t* m) override {
    const uint64_t h = primaryHandle.load();
    if (m->IoResult != 0) return 1;
    switch (m->type) {
      case MSG_TYPE_ACCEPT:
        return HandleRead(h, 20480) == 0 ? 3 : 2;
      case MSG_TYPE_READ: {
        // The peer's end of stream comes as an empty pool Read; the layer's own Reads are not pooled.
        if (m->transferred == 0 && m->id.load() != 0) return 1;
        auto* http = dynamic_cast<LP_HTTP*>(findProtocol(h, PROTOCOL_HTTP, PROTOCOL_NONE));
        if (http == nullptr) return 2;
        if (HandleRead(h, 20480) != 0) return 2;
        if (http->subProtocolType() == PROTOCOL_WEBSOCKET) {
          // Echo: a ping gets its pong (as the module's context answers
          // it), a message comes back as it came.
          seen_.wsMessages++;
          if (http->readOpCode() == 3) return 3;
          if (http->readOpCode() == 5) return 3;
          if (http->readOpCode() == 4) return http->answerPing(m->data, m->transferred) ? 3 : 2;
          http->writeOpCode(http->readOpCode() == 4   ? LP_HTTP::WS_PONG
                            : http->readDataType() == 1 ? LP_HTTP::WS_TEXT
                                                        : LP_HTTP::WS_BINARY);
          return HandleWrite(h, m->data, m->transferred) == 0 ? 3 : 2;
        }
        switch (http->request().kind()) {
          case LP_HTTP::DYN_FILE:
            seen_.files++;
            if (!seen_.fileCache)
              http->response().addField("X-Test", "file");
            else if (const char* cache = seen_.fileCache(http->request().path()))
              http->response().addField("Cache-Control", cache);
            return 3;  // the layer sends the file
          case LP_HTTP::DYN_SERVER_PAGE: seen_.serverPages++; break;
          case LP_HTTP::DYN_MULTIPART: seen_.multipart++; break;
          default:
            seen_.dynamic++;
            if (seen_.onDynamic) seen_.onDynamic(http->request());
            break;
        }
        http->response().addField("Content-Type", "text/plain");
        const std::string body =
            "dyn:" + http->request().path() + ":" + std::string(m->data ? m->data : "", m->transferred);
        return HandleWrite(h, body.data(), body.size()) == 0 ? 3 : 2;
      }
      case MSG_TYPE_WRITE:
        return 3;
      default:
        return 2;
    }
  }

 private:
  Seen& seen_;
};

class TestManager : public Context_Manager_t {
 public:
  TestManager(Message_Pool_t* mp, Handle_Pool_t* hp, Seen& seen) : Context_Manager_t(mp, hp), seen_(seen) {}
  ~TestManager() override { stop(); }
  Context_t* allocNewContext(char) override { return new TestContext(this, seen_); }

 private:
  Seen& seen_;
};

struct Response {
  std::string statusLine;
  std::string head;  // header lines after the status line, with their CR LF
  std::string body;
  int status = 0;
  bool ok = false;
  std::string header(const std::string& name) const {
    size_t at = 0;
    while ((at = head.find(name + ": ", at)) != std::string::npos) {
      if (at == 0 || head[at - 1] == '\n') {
        const size_t start = at + name.size() + 2;
        return head.substr(start, head.find("\r\n", start) - start);
      }
      ++at;
    }
    return std::string();
  }
  bool has(const std::string& name) const { return head.find("\n" + name + ": ") != std::string::npos || head.rfind(name + ": ", 0) == 0; }
};

class Client : public support::LoopbackSocket {
 public:
  // receiveBuffer: the socket's receive buffer in bytes (0: the system's).
  explicit Client(int port, int receiveBuffer = 0) : LoopbackSocket(port, 30000, receiveBuffer) {}
  // One response; a HEAD answer has no body whatever its length says.
  Response read(bool head = false) {
    Response r;
    std::string block;
    if (!readHead(&block)) return r;
    const size_t eol = block.find("\r\n");
    r.statusLine = block.substr(0, eol);
    r.head = block.substr(eol + 2);
    r.status = std::atoi(r.statusLine.c_str() + 9);
    const size_t length = head ? 0 : std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
    r.body = readBytes(length);
    r.ok = r.body.size() == length;
    return r;
  }
  // True when the server closed the connection (nothing more arrives).
  bool closedByPeer() {
    while (fill()) {
    }
    return endOfStream();
  }
  // One server frame: its first byte and its payload.
  bool readFrame(unsigned char* first, std::string* payload) {
    const support::ServerFrame f = readServerFrame();
    *first = f.first;
    *payload = f.payload;
    lastHeaderSize = f.headerSize;
    return f.ok;
  }
  size_t lastHeaderSize = 0;
};

// What a loopback server of the framework stands on: its log and HTTP layer,
// message and handle pools that retry at once, HTTP settings and a protocol
// stack for the test to fill, and a fresh root under /tmp, removed afterwards.
class ServerBase : public ::testing::Test {
 protected:
  void SetUp() override {
    log_tsk::init(log_tsk::E | log_tsk::W, false, nullptr, 0, 0);
    LP_HTTP::registerLayer();
    messages_.setRetryPauseMs(1);
    handles_.setRetryPauseMs(1);
    char tmpl[] = "/tmp/tsk_http_XXXXXX";
    root_ = mkdtemp(tmpl);
    // The tests' requests reach the server as "h".
    parms_.serverNames = {"h"};
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void writeFile(const std::string& relative, const std::string& content) {
    std::ofstream(root_ + "/" + relative, std::ios::binary) << content;
  }

  Message_Pool_t messages_;
  Handle_Pool_t handles_;
  HTTP_Parms parms_;
  Logical_Protocols_Parms stack_;
  std::string root_;
  int port_ = 0;
};

// A server over a fresh temporary web root (site "/" and site "/app").
class HttpServer : public ServerBase {
 protected:
  void SetUp() override {
    ServerBase::SetUp();
    parms_.contentTypes["html"] = "text/html";
    parms_.contentTypes["txt"] = "text/plain";
    parms_.contentTypes["js"] = "application/javascript";
    parms_.contentTypes["png"] = "image/png";
    parms_.serverName = "tessaro-test";
    site_ = parms_.sites.add("/", root_ + "/www", "index.txt", nullptr);
    app_ = parms_.sites.add("/app", root_ + "/app", "index.txt", nullptr);
    stack_.addHTTP(&parms_);
    std::filesystem::create_directories(root_ + "/www/dir");
    std::filesystem::create_directories(root_ + "/app");
    writeFile("www/hello.txt", "hello world");
    writeFile("www/dir/index.txt", "dir index");
    writeFile("app/index.txt", "app index");
    writeFile("secret.txt", "outside the root");
  }
  void TearDown() override {
    delete manager_;
    ServerBase::TearDown();
  }
  void start() {
    manager_ = new TestManager(&messages_, &handles_, seen_);
    ASSERT_EQ(0, manager_->start(-1, 0, &stack_, nullptr, false));
    port_ = manager_->getPort();
  }
  // One request on a new connection.
  Response get(const std::string& request, bool head = false) {
    Client c(port_);
    c.send(request);
    return c.read(head);
  }

  Seen seen_;
  TestManager* manager_ = nullptr;
  HTTP_Site* site_ = nullptr;
  HTTP_Site* app_ = nullptr;
};

}  // namespace httptest
