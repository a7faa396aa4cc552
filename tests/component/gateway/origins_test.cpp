// Which pages the running module takes commands from: a page is the
// gateway's own only under a name the gateway is known by (an IP address,
// localhost, the machine's names, "ServerNames"), so a name pointed at the
// gateway from elsewhere (DNS rebinding) gets no WebSocket, no pass-through
// relay and no start; what is refused is told in "tessaro.log", once a
// minute per client; and the framework log's lines all start with its head.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lib/application.h"
#include "lib/module_log.h"
#include "running_module.h"
#include "support/log_lines.h"

namespace gateway {
namespace origins {

std::string moduleLog() { return support::readLog(app->log->directory() + "tessaro.log"); }

// A page's request: Host and Origin as given (no Origin line when empty).
struct Page {
  std::string host, origin;
};

std::string originLine(const Page& p) { return p.origin.empty() ? std::string() : "Origin: " + p.origin + "\r\n"; }

// The status of an upgrade of path sent as the page would.
int upgradeStatus(uint16_t port, const std::string& path, const Page& p, const std::string& fields = std::string()) {
  Client c(port);
  c.send("GET " + path + " HTTP/1.1\r\nHost: " + p.host + "\r\n" + originLine(p) + fields +
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  if (!c.readHead(&head)) return -1;
  return std::atoi(head.c_str() + 9);
}

// A start posted to path as the page would: the answer's status and, for a
// 200, the code of its JSON status.
std::pair<int, int> startStatus(uint16_t port, const std::string& path, const Page& p,
                                const std::string& fields = std::string()) {
  Client c(port);
  const std::string body = R"({"action":"start","sessions":[]})";
  c.send("POST " + path + " HTTP/1.1\r\nHost: " + p.host + "\r\n" + originLine(p) + fields +
         "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body);
  std::string head;
  if (!c.readHead(&head)) return {-1, -1};
  const int status = std::atoi(head.c_str() + 9);
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const size_t at = lower.find("content-length: ");
  const size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
  return {status, status == 200 ? Json(c.readBytes(length)).code() : 0};
}

// The pages every road is tried with, and whether each is the gateway's own.
std::vector<std::pair<Page, bool>> pagesOf(uint16_t port) {
  const std::string p = ":" + std::to_string(port);
  return {
      {{"rebind.test" + p, "http://rebind.test" + p}, false},  // a name pointed at the gateway
      {{"rebind.test", "http://rebind.test"}, false},
      {{"127.0.0.1.rebind.test" + p, "http://127.0.0.1.rebind.test" + p}, false},
      {{"rebind.test" + p, "http://127.0.0.1" + p}, false},
      {{"localhost" + p, "http://localhost" + p}, true},
      {{"127.0.0.1" + p, "http://127.0.0.1" + p}, true},
      {{"[::1]" + p, "http://[::1]" + p}, true},
      {{"gw.example" + p, "http://gw.example" + p}, true},  // listed in ServerNames
      {{"GW.Example." + p, "http://gw.example." + p}, true},
      {{"rebind.test" + p, ""}, true},  // no page behind it: a program
  };
}

class Origins : public RunningModule {};

TEST_F(Origins, APageUnderAForeignNameGetsNoWebSocketAndNoRelay) {
  const uint16_t port = start("ServerNames=gw.example");
  ASSERT_NE(port, 0);
  for (const auto& [page, own] : pagesOf(port)) {
    if (page.origin.empty()) continue;  // an upgrade without Origin is closed unanswered, as ever
    for (const char* path : {"/ws", "/passthrough"}) {
      const int status = upgradeStatus(port, path, page);
      EXPECT_EQ(status, own ? 101 : 403) << path << " Host " << page.host << " Origin " << page.origin;
    }
  }
}

TEST_F(Origins, APageUnderAForeignNameStartsNoSessionAndNoProgram) {
  const uint16_t port = start("ServerNames=gw.example\nDisableWebSocket=1\nobfuscate_protocol=0");
  ASSERT_NE(port, 0);
  // A program's own site, registered by a start from the gateway's own page.
  ASSERT_EQ(startStatus(port, "/p1/start", {"localhost", "http://localhost"}).second, 91);
  for (const auto& [page, own] : pagesOf(port)) {
    for (const char* path : {"/start", "/p1/start"}) {
      const auto [status, code] = startStatus(port, path, page);
      EXPECT_EQ(status, own ? 200 : 403) << path << " Host " << page.host << " Origin " << page.origin;
      EXPECT_EQ(code, own ? 91 : 0) << path << " Host " << page.host << " Origin " << page.origin;
    }
  }
}

// "*" takes any name; without a port the Host's is the connection's (80 on
// plain HTTP), whatever port the page's scheme would have.
TEST_F(Origins, AnyNameWithAStarAndTheHostsPortFromTheConnection) {
  const uint16_t port = start("ServerNames=*\nDisableWebSocket=1\nobfuscate_protocol=0");
  ASSERT_NE(port, 0);
  const struct {
    Page page;
    int status;
  } cases[] = {
      {{"rebind.test", "http://rebind.test"}, 200},
      {{"localhost", "https://localhost"}, 403},
      {{"localhost:443", "https://localhost"}, 200},
      {{"localhost", "http://localhost:80"}, 200},
  };
  for (const auto& k : cases)
    EXPECT_EQ(startStatus(port, "/start", k.page).first, k.status) << k.page.host << " " << k.page.origin;
}

// A refusal is one line of the module log per client and minute, the page's
// origin quoted; the origins that are no origin are told at start-up, and "*"
// lets every page in.
TEST_F(Origins, RefusalsAndSettingsThatAreNoOriginAreLogged) {
  // The module's log lies beside the executable and keeps earlier runs' lines.
  const std::filesystem::path log = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessaro.log";
  const size_t before = support::readLog(log).size();
  const uint16_t port = start(
      "DisableWebSocket=1\nobfuscate_protocol=0\nTrustedProxies=127.0.0.1\n"
      "AllowedOrigins=https://ok.example, http://*.x.test portal.example;*\nServerNames=gw.example, bad/name");
  ASSERT_NE(port, 0);
  ASSERT_EQ(log.string(), app->log->directory() + "tessaro.log");
  const std::string started = moduleLog().substr(before);
  EXPECT_EQ(support::linesWith(started, "[WARN] AllowedOrigins: 'http://*.x.test' is no origin"), 1u) << started;
  EXPECT_EQ(support::linesWith(started, "[WARN] AllowedOrigins: 'portal.example' is no origin"), 1u) << started;
  EXPECT_EQ(support::linesWith(started, "[WARN] AllowedOrigins: '*' lets pages of any origin"), 1u) << started;
  EXPECT_EQ(support::linesWith(started, "ok.example"), 0u) << started;
  EXPECT_EQ(support::linesWith(started, "[WARN] ServerNames: 'bad/name' is no host name"), 1u) << started;

  // "*": a page of any origin under a name of the gateway's starts.
  EXPECT_EQ(startStatus(port, "/start", {"localhost", "http://evil.example"}).second, 91);
  // Under another name, refused: 20 times by each of two clients behind the proxy.
  for (int i = 0; i < 20; ++i)
    for (const char* client : {"198.51.100.11", "198.51.100.12"})
      EXPECT_EQ(startStatus(port, "/start", {"rebind-logged.test", "http://rebind-logged.test"},
                            std::string("X-Forwarded-For: ") + client + "\r\n")
                    .first,
                403);
  // Two other clients of their own.
  const std::string after = moduleLog().substr(before + started.size());
  const std::string line = "Refused a page's request to a host name not in ServerNames: Host 'rebind-logged.test', Origin "
                           "'http://rebind-logged.test', URL '/start' (403)";
  EXPECT_EQ(support::linesWith(after, line), 2u) << after;
}

TEST_F(Origins, AForeignOriginIsLoggedOnceAMinutePerClient) {
  const uint16_t port = start("DisableWebSocket=1\nobfuscate_protocol=0\nTrustedProxies=127.0.0.1");
  ASSERT_NE(port, 0);
  const size_t before = moduleLog().size();
  // A client and an origin of its own: the log file is shared with the other
  // tests running at the same time, each in a process of its own.
  const std::string client = "X-Forwarded-For: 198.51.100.77:4000\r\n";
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(startStatus(port, "/start", {"localhost", "http://logged-once.example"}, client).first, 403);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(upgradeStatus(port, "/ws", {"localhost", "http://logged-once.example"}, client), 403);
  const std::string after = moduleLog().substr(before);
  EXPECT_EQ(support::linesWith(after, "[WARN] Refused a page of another origin: Origin 'http://logged-once.example', URL '/start' (403)"),
            1u)
      << after;
  EXPECT_EQ(support::linesWith(after, "logged-once.example"), 1u) << after;
}

// With the framework log on, what a client sends (a line end in a path, a
// raw request that does not parse, a field's value) stays inside the line
// that quotes it: every line starts with the log's own head.
TEST_F(Origins, EveryFrameworkLogLineStartsWithItsHead) {
  const uint16_t port = start("ToskelLogLevel=127");
  ASSERT_NE(port, 0);
  const char* const requests[] = {
      "GET /a%0aEVIL-1%0d%0aEVIL-2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\r\n\x01" "bad\nEVIL-3\r\n\r\n",
      "GARBAGE\nEVIL-4\r\n\r\n",
      "GET /missing%0aEVIL-5 HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: http://x/%0aEVIL-6\r\n\r\n",
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
  };
  for (const char* request : requests) {
    Client c(port);
    c.send(request);
    std::string head;
    c.readHead(&head);
  }
  Stop();
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tessaro_", 0) == 0 && entry.path().extension() == ".txt") all += support::readLog(entry.path());
  }
  ASSERT_NE(all.find("EVIL-1"), std::string::npos) << "the log has the requests";
  const std::regex head("^\\d{6}_\\d{6} ");
  size_t checked = 0;
  for (const std::string& l : support::logLines(all)) {
    ++checked;
    EXPECT_TRUE(std::regex_search(l, head)) << l;
  }
  EXPECT_GT(checked, 5u);
}

}  // namespace origins
}  // namespace gateway
