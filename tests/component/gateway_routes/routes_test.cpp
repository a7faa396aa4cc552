// The gateway's context manager serving over loopback: a program's start path
// registers its site, its ping path answers once the site exists, its stop
// path removes it a minute later on an injected clock; static files get their
// cache header and the site's page the server headers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "http_fixture.h"
#include "lib/orvelle_context.h"
#include "lib/orvelle_context_manager.h"
#include "server_end.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
using Clock = Orvelle_SiteRegistry::Clock;

namespace {

using namespace Tessaro;

class Routes : public httptest::ServerBase {
 protected:
  void SetUp() override {
    ServerBase::SetUp();
    std::filesystem::create_directories(root_ + "/user");
    writeFile("index.html", "<p>page</p>");
    writeFile("hello.txt", "hello");
    writeFile("settings.json", "{}");
    writeFile("user/mine.txt", "mine");
    parms_.contentTypes["html"] = "text/html";
    parms_.contentTypes["txt"] = "text/plain";
    parms_.contentTypes["json"] = "application/json";
    parms_.srvPageExt = "html";
    parms_.serverName = "gateway-test";
    // The product site as the application configures it: a program's paths
    // one level down reach it as dynamic requests.
    HTTP_Site* product = parms_.sites.add("/tessaro", root_, "index.html", nullptr);
    for (const char* p : {"/ws", "/passthrough", "/start", "/request", "/response", "/stop", "/*/start", "/*/request",
                          "/*/response", "/*/stop"})
      product->addDynReq(p, nullptr);
    stack_.addHTTP(&parms_);
    manager_ = new Orvelle_Context_Manager(&messages_, &handles_, nullptr, &parms_, &stack_, root_, "index.html", true,
                                           gateway_,
                                           [this] { return Clock::time_point(Clock::duration(ticks_.load())); });
    ASSERT_EQ(0, manager_->start(-1, 0, &stack_, nullptr, false));
    port_ = manager_->getPort();
  }
  void TearDown() override {
    delete manager_;
    ServerBase::TearDown();
  }
  httptest::Response get(const std::string& path) {
    httptest::Client c(port_);
    c.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    return c.read();
  }
  // A command on a program path; the unknown session gets its answer once
  // the path has been handled.
  httptest::Response post(const std::string& path, const std::string& fields = std::string()) {
    const std::string body = R"({"action":"polling","session":"0123456789abcdef0123456789abcdef"})";
    httptest::Client c(port_);
    c.send("POST " + path + " HTTP/1.1\r\nHost: h\r\n" + fields +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.read();
  }

  // Starts of the sites "tessaro/p0" on, each with its own forwarded
  // address after one the client wrote itself; the sites registered then.
  size_t startWithForwardedAddresses(size_t names) {
    for (size_t i = 0; i < names; ++i) {
      const std::string fields = "X-Forwarded-For: 203.0.113.9, 198.51.100." + std::to_string(i + 1) + "\r\n";
      EXPECT_TRUE(post("/tessaro/p" + std::to_string(i) + "/start", fields).ok) << i;
    }
    return manager_->sites().sites();
  }

  // Set before SetUp by the fixtures that configure the gateway.
  GatewaySettings gateway_;
  std::atomic<Clock::rep> ticks_{Clock::duration(1000h).count()};
  Orvelle_Context_Manager* manager_ = nullptr;
};

TEST_F(Routes, StartRegistersThePathsSiteAndStopRemovesItAMinuteLater) {
  // Before its start the program's ping path is no site's.
  EXPECT_EQ(get("/tessaro/ab12/ping").status, 404);
  EXPECT_FALSE(manager_->ExistsSite("tessaro/ab12"));

  httptest::Response started = post("/tessaro/ab12/start");
  ASSERT_TRUE(started.ok);
  EXPECT_NE(started.body.find("the session '0123456789abcdef0123456789abcdef' doesn't exists"), std::string::npos)
      << started.body;
  EXPECT_TRUE(manager_->ExistsSite("tessaro/ab12"));
  ASSERT_TRUE(post("/tessaro/ab12/start").ok);
  EXPECT_EQ(manager_->sites().sites(), 1u);

  // The site's own ping answers and registers nothing.
  httptest::Response ping = get("/tessaro/ab12/ping");
  EXPECT_EQ(ping.status, 200) << ping.statusLine;
  EXPECT_EQ(manager_->sites().sites(), 1u);

  ASSERT_TRUE(post("/tessaro/ab12/stop").ok);
  EXPECT_EQ(manager_->sites().pendingRemovals(), 1u);
  EXPECT_EQ(get("/tessaro/ab12/ping").status, 200) << "the site answers until the minute is over";
  ticks_ += Clock::duration(60s).count();
  manager_->sites().removeDue();  // unless the removal thread was first
  EXPECT_EQ(get("/tessaro/ab12/ping").status, 404);
  EXPECT_FALSE(manager_->ExistsSite("tessaro/ab12"));
}

TEST_F(Routes, StopForAPathThatIsNoRegisteredSiteRemovesNothing) {
  ASSERT_TRUE(post("/tessaro/zz99/stop").ok);
  EXPECT_EQ(manager_->sites().pendingRemovals(), 0u);
  // The product site's own stop path leaves the product site alone.
  ASSERT_TRUE(post("/tessaro/stop").ok);
  ticks_ += Clock::duration(60s).count();
  manager_->sites().removeDue();
  EXPECT_EQ(get("/tessaro/hello.txt").status, 200);
}

TEST_F(Routes, FilesGetTheirCacheHeader) {
  struct {
    const char* path;
    const char* cache;
  } cases[] = {
      {"/tessaro/hello.txt", "public, max-age=691200"},
      {"/tessaro/settings.json", "no-cache"},
      {"/tessaro/user/mine.txt", "no-cache"},
      // A user file is one however its path is spelled.
      {"/tessaro//user/mine.txt", "no-cache"},
      {"/tessaro/./user/mine.txt", "no-cache"},
      {"/tessaro/.//./user//mine.txt", "no-cache"},
      {"/TESSARO/user/mine.txt", "no-cache"},
      {"/tessaro/./settings.json", "no-cache"},
      {"/tessaro/./hello.txt", "public, max-age=691200"},
  };
  for (const auto& c : cases) {
    httptest::Response r = get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.path;
  }
}

TEST_F(Routes, TheSitesPageCarriesTheServerHeaders) {
  httptest::Response page = get("/tessaro/");
  ASSERT_EQ(page.status, 200) << page.statusLine;
  EXPECT_EQ(page.body, "<p>page</p>");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.header("Clear-Site-Data"), "\"cache\"");
  EXPECT_EQ(page.header("X-Server-Name"), "gateway-test");
  EXPECT_EQ(page.header("X-Server-Version"), "10.1.4");
  EXPECT_EQ(page.header("X-Server-Build"), "7.00.240223P");
  EXPECT_FALSE(page.has("X-AppServer-Port"));

  httptest::Response debug = get("/tessaro/?debug=1");
  ASSERT_EQ(debug.status, 200);
  EXPECT_EQ(debug.header("X-AppServer-Port"), "0");
}

// What a browser context still holds of the connection it served: "" for
// nothing, else what.
std::string keptOfItsConnection(Context_t* served) {
  const auto* c = dynamic_cast<Orvelle_Context*>(served);
  if (c == nullptr) return "no browser context";
  // Its layer went with the handle: nothing more may be read through it.
  if (c->http() != nullptr) return "its HTTP layer";
  std::string kept;
  if (!c->sitePrefix().empty()) kept += " site prefix " + c->sitePrefix() + ";";
  if (!c->userPath().empty()) kept += " user path " + c->userPath() + ";";
  if (c->getClientIP() != "127.0.0.1") kept += " client " + c->getClientIP() + ";";  // the default, with no port
  if (!c->getPublicIP().empty()) kept += " forwarded " + c->getPublicIP() + ";";
  // The peer's address, or on a WebSocket the client its upgrade came from.
  if (!c->clientAddress().empty()) kept += " address " + c->clientAddress() + ";";
  return kept;
}

// A pooled context serves one connection after another; the accept prepared
// with it may fail, and reach it as the completion of a message whose
// connection is gone (so the engine completes an accept while its manager
// stops). Nothing of the connection the context served before may be read
// then: its HTTP layer, site and addresses went with it, whichever way that
// connection ended.
TEST_F(Routes, AFailedAcceptReadsNothingOfTheConnectionTheContextServedBefore) {
  const std::string forwarded = "X-Forwarded-For: 198.51.100.7\r\n";
  const std::string page = "GET /tessaro/index.html HTTP/1.1\r\nHost: h\r\n" + forwarded;
  struct Case {
    const char* how;
    std::string first;  // the request the context is accepted with
    int status;         // its answer's
    std::string then;   // sent after that answer, which the server ends on; "" when the client ends
  } cases[] = {
      {"the server ended it after the page (the context's Close)", page + "Connection: close\r\n\r\n", 200, ""},
      {"the client ended it (the context's disconnect)", page + "\r\n", 200, ""},
      {"the HTTP layer ended it after refusing the next request (the context's Close)", page + "\r\n", 200,
       "GET /tessaro/hello.txt HTTP/1.1\r\n\r\n"},
      {"the client ended its WebSocket (the context's disconnect)",
       "GET /tessaro/ws HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\n" + forwarded +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n",
       101, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.how);
    Context_t* served = nullptr;
    {
      httptest::Client c(port_);
      Handle_t* end = nullptr;
      ASSERT_TRUE(support::eventually([&] { return (end = httptest::serverEnd(handles_, c.fd())) != nullptr; }));
      served = manager_->findContext(end->contextId.load());
      ASSERT_NE(served, nullptr);
      c.send(k.first);
      const httptest::Response answer = c.read(k.status == 101);
      ASSERT_EQ(answer.status, k.status) << answer.statusLine;
      if (k.status == 200) {
        ASSERT_EQ(answer.body, "<p>page</p>");
      }
      const bool closing = k.first.find("Connection: close") != std::string::npos;
      if (!closing) {
        // While the connection lasts, the context holds its site and addresses.
        std::lock_guard<std::recursive_mutex> hold(served->lock);
        const auto* held = dynamic_cast<Orvelle_Context*>(served);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->sitePrefix(), "/tessaro/");
        EXPECT_EQ(held->getPublicIP(), "198.51.100.7");
        EXPECT_EQ(held->clientAddress(), "127.0.0.1");
      }
      if (!k.then.empty()) {
        c.send(k.then);
        EXPECT_EQ(c.read().status, 400);
      }
      if (closing || !k.then.empty()) {
        EXPECT_TRUE(c.closedByPeer());
      }
    }
    ASSERT_TRUE(support::eventually([&] { return served->status.load() == CTX_FREE; }));
    EXPECT_EQ(keptOfItsConnection(served), "");
    // The engine's way with the next accept: pooled contexts are taken
    // until it is the one that served; then its accept fails, with no
    // connection there.
    std::vector<Context_t*> others;
    Context_t* context = nullptr;
    while (others.size() < 16 && (context = manager_->newContext(nullptr, 0)) != served && context != nullptr)
      others.push_back(context);
    ASSERT_EQ(context, served);
    Message_t failed;
    failed.type = MSG_TYPE_ACCEPT;
    failed.IoResult = EMFILE;
    failed.manager = manager_;
    {
      std::lock_guard<std::recursive_mutex> hold(context->lock);
      context->status = CTX_RUNNING;
      const Toskel::Context_Evaluate_e result = context->evaluate(&failed);
      EXPECT_EQ(result, Toskel::CONTEXT_EVALUATE_ERROR);
      manager_->verifyExecution(context, result);
    }
    EXPECT_EQ(context->status.load(), CTX_FREE);
    for (Context_t* other : others) other->Close();
    // The listener goes on serving.
    EXPECT_EQ(get("/tessaro/hello.txt").status, 200);
  }
}

// The bound on the sites of one client counts the client by its address:
// X-Forwarded-For names it only when the connection comes from a configured
// proxy. Every start below comes from 127.0.0.1 with a different forwarded
// address.
class RoutesBehindProxy : public Routes {
 protected:
  void SetUp() override {
    gateway_.trustedProxies = "192.0.2.1, 127.0.0.1";
    Routes::SetUp();
  }
};

TEST_F(Routes, AForwardedAddressFromAnyClientIsNotBelievedByTheSiteBound) {
  const size_t names = Orvelle_SiteRegistry::kMaxSitesPerClient + 8;
  EXPECT_EQ(startWithForwardedAddresses(names), Orvelle_SiteRegistry::kMaxSitesPerClient);
  EXPECT_EQ(manager_->sites().sitesOf("127.0.0.1"), Orvelle_SiteRegistry::kMaxSitesPerClient);
  EXPECT_EQ(manager_->sites().sitesOf("198.51.100.1"), 0u);
}

TEST_F(RoutesBehindProxy, AForwardedAddressFromATrustedProxyNamesTheClient) {
  const size_t names = Orvelle_SiteRegistry::kMaxSitesPerClient + 8;
  EXPECT_EQ(startWithForwardedAddresses(names), names);
  EXPECT_EQ(manager_->sites().sitesOf("127.0.0.1"), 0u);
  EXPECT_EQ(manager_->sites().sitesOf("198.51.100.1"), 1u);
  EXPECT_EQ(manager_->sites().sitesOf("203.0.113.9"), 0u) << "the client's own entry is not believed";
  // Without the field the proxy's own address is the client.
  ASSERT_TRUE(post("/tessaro/own/start").ok);
  EXPECT_EQ(manager_->sites().sitesOf("127.0.0.1"), 1u);
}

}  // namespace
