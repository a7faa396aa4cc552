// The connections one client address holds at once: past
// "MaxConnectionsPerClient" a new connection is closed as it is accepted,
// before a byte of it is read; a proxy of "TrustedProxies" is not bounded.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/application.h"
#include "lib/entry.h"
#include "tsk/client_connections.h"
#include "tsk/context.h"

#include "support/log_capture.h"
#include "support/loopback_socket.h"

namespace {

int quietPrint(const char*, ...) { return 0; }

// Waits (bounded, a safety net only) until done holds.
bool eventually(const std::function<bool()>& done, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-conns-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    stop();
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t start(const std::string& more) {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\n" << more << "\n";
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(1, ini.string().c_str(), &quietPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    started_ = true;
    return port;
  }
  void stop() {
    if (started_) Stop();
    started_ = false;
  }

  std::filesystem::path dir_;
  std::filesystem::path previous_;
  bool started_ = false;
};

// A connection the module serves: a request on it is answered, and it stays.
std::unique_ptr<support::LoopbackSocket> served(uint16_t port) {
  auto c = std::make_unique<support::LoopbackSocket>(port);
  if (!c->connected() || !c->send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n")) return nullptr;
  std::string head;
  if (!c->readHead(&head) || head.compare(0, 9, "HTTP/1.1 ") != 0) return nullptr;
  return c;
}

// A connection closed as it was accepted: not a byte comes back.
bool closedAtOnce(uint16_t port) {
  support::LoopbackSocket c(port);
  if (!c.connected()) return false;
  c.send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string got = c.readBytes(1);
  return got.empty() && c.ended();
}

// The connections the module counts for the loopback address.
size_t countedForLoopback() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return app->contextManager->clientConnections().ofClient(reinterpret_cast<const sockaddr*>(&a));
}

TEST_F(Connections, AClientBeyondItsBoundIsClosedAtOnce) {
  struct Case {
    const char* settings;
    size_t held;     // connections opened and kept
    bool bounded;    // the next one is closed at once
    size_t counted;  // what the bound counts of those held
  };
  const Case cases[] = {
      {"MaxConnectionsPerClient=3", 3, true, 3},
      {"MaxConnectionsPerClient=0", 8, false, 0},
      // The peer is a proxy: its connections carry many clients.
      {"MaxConnectionsPerClient=3\nTrustedProxies=127.0.0.1", 8, false, 0},
  };
  const std::string refused =
      "[WARN] Connections of 127.0.0.1 are closed at once: the client holds 3 already (MaxConnectionsPerClient)";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.settings);
    const uint16_t port = start(k.settings);
    LogCapture log;  // after the start, which sets where the module prints
    std::vector<std::unique_ptr<support::LoopbackSocket>> held;
    for (size_t i = 0; i < k.held; ++i) {
      held.push_back(served(port));
      ASSERT_NE(held.back(), nullptr) << "connection " << i;
    }
    EXPECT_EQ(countedForLoopback(), k.counted);
    if (k.bounded) {
      // Told once, not once a connection refused.
      EXPECT_TRUE(closedAtOnce(port));
      EXPECT_TRUE(closedAtOnce(port));
      EXPECT_EQ(log.linesWith(refused), 1u) << log.str();
      // The connections held are served on.
      for (auto& c : held) {
        ASSERT_TRUE(c->send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        std::string head;
        EXPECT_TRUE(c->readHead(&head));
      }
      // One of them ends: its place comes back.
      held.pop_back();
      EXPECT_TRUE(eventually([&] { return countedForLoopback() == k.held - 1; }));
      EXPECT_TRUE(eventually([&] {
        auto c = served(port);
        if (c == nullptr) return false;
        held.push_back(std::move(c));
        return true;
      }));
    } else {
      EXPECT_NE(served(port), nullptr);
      EXPECT_EQ(log.linesWith("are closed at once"), 0u) << log.str();
    }
    held.clear();
    stop();
  }
}

// What the bound counts: an IPv6 address by its /64, an IPv4 address (also
// mapped into IPv6) as itself.
TEST(ClientConnectionsKey, IPv6CountsByItsSlash64) {
  const auto key = [](const char* text, std::string* client) {
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    const sockaddr* a = nullptr;
    if (inet_pton(AF_INET, text, &a4.sin_addr) == 1) {
      a4.sin_family = AF_INET;
      a = reinterpret_cast<const sockaddr*>(&a4);
    } else {
      EXPECT_EQ(inet_pton(AF_INET6, text, &a6.sin6_addr), 1);
      a6.sin6_family = AF_INET6;
      a = reinterpret_cast<const sockaddr*>(&a6);
    }
    Tessaro::ClientConnections::Key k{};
    EXPECT_TRUE(Tessaro::ClientConnections::keyOf(a, k, nullptr, client));
    return k;
  };
  std::string c1, c2, c3, c4, c5;
  EXPECT_EQ(key("2001:db8:1:2::7", &c1), key("2001:db8:1:2:ffff::1", &c2));
  EXPECT_EQ(c1, "2001:db8:1:2::/64");
  EXPECT_NE(key("2001:db8:1:3::7", &c3), key("2001:db8:1:2::7", &c1));
  EXPECT_EQ(key("192.0.2.7", &c4), key("::ffff:192.0.2.7", &c5));
  EXPECT_EQ(c4, "192.0.2.7");
  EXPECT_EQ(c5, "192.0.2.7");
  EXPECT_NE(key("192.0.2.7", &c4), key("192.0.2.8", &c5));
}

}  // namespace
