// The sites that a program's start registers under a path of its own, against
// the running module on the polling link: a start whose name would take a
// path that the gateway or its web root serves is refused, and those paths
// keep answering every browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/application.h"
#include "lib/orvelle_context_manager.h"
#include "running_module.h"

namespace gateway {
namespace {

class ProgramSites : public RunningModule {
 protected:
  // A start on path, on a connection of its own.
  Answer startOn(const std::string& path) {
    Client c(port_);
    return c.post(path, R"({"action":"start","sessions":[]})");
  }
  Orvelle_Context_Manager& manager() { return *dynamic_cast<Orvelle_Context_Manager*>(app->contextManager); }

  uint16_t port_ = 0;
};

TEST_F(ProgramSites, AStartNeverTakesAPathThatTheGatewayOrItsWebRootServes) {
  port_ = start("DisableWebSocket=1\nobfuscate_protocol=0");
  ASSERT_NE(port_, 0);
  std::filesystem::create_directories(dir_ / "web" / "images");
  std::ofstream(dir_ / "web" / "page.html") << "<p>page</p>";
  const size_t sitesBefore = manager().sites().sites();

  const char* const taking[] = {
      "/start/start",    "/request/start",   "/response/start",   "/stop/start", "/ping/start",
      "/ws/start",       "/passthrough/start", "/page.html/start", "/PAGE.HTML/start",
      "/images/start",   "/st%61rt/start",   "/tessaro/start/start", "/tessaro/ws/start",
  };
  for (const char* path : taking) {
    const Answer a = startOn(path);
    ASSERT_TRUE(a.ok) << path;
    EXPECT_EQ(a.status, 400) << path << "\n" << a.head;
    EXPECT_EQ(Json(a.body).code(), 400) << path << "\n" << a.body;
  }
  EXPECT_EQ(manager().sites().sites(), sitesBefore);

  // The gateway's own paths answer another browser as before.
  Client browser(port_);
  const Answer started = browser.post("/start", R"({"action":"start","sessions":[]})");
  ASSERT_TRUE(started.ok);
  ASSERT_EQ(Json(started.body).code(), 91) << started.head << started.body;
  for (const char* path : {"/request", "/response", "/stop"}) {
    Client other(port_);
    const Answer a = other.post(path, R"({"action":"polling","session":"feedfacefeedfacefeedfacefeedface"})");
    ASSERT_TRUE(a.ok) << path;
    EXPECT_EQ(Json(a.body).code(), 90) << path << "\n" << a.head;
  }
  for (const char* path : {"/page.html", "/ping"}) {
    Client other(port_);
    ASSERT_TRUE(other.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string head;
    ASSERT_TRUE(other.readHead(&head)) << path;
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << path << "\n" << head;
  }

  // A program's own path and the product site's start are taken as ever.
  for (const char* path : {"/p1/start", "/tessaro/p2/start", "/tessaro/start"}) {
    const Answer a = startOn(path);
    ASSERT_TRUE(a.ok) << path;
    EXPECT_EQ(Json(a.body).code(), 91) << path << "\n" << a.head << a.body;
  }
  EXPECT_TRUE(manager().ExistsSite("p1"));
  EXPECT_TRUE(manager().ExistsSite("tessaro/p2"));
  EXPECT_EQ(manager().sites().sites(), sitesBefore + 2);
}

}  // namespace
}  // namespace gateway
