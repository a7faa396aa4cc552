// The module listening: the port the system chose is reported and served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "loopback_get.h"
#include "module_fixture.h"

namespace entry {
namespace {

// Starts the module on a port picked by the system and talks to it over loopback. One test checks
// the reported number, the log lines, the listening socket and the state after Stop; the other
// fetches files with get. Both need initialize to succeed before Start_v2, which hands the port
// back through its pointer.
TEST_F(EntryTest, StartOnAPortTheSystemChoosesReportsThatPort) {
  ASSERT_EQ(initialize(), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(Printed::get().has("[INFO] Tessaro HTTP Server started on port " + std::to_string(port) + ".\n"));
  EXPECT_TRUE(Printed::get().has("[INFO] Using WebSocket communication protocol.\n"));
  // The file keeps -1.
  EXPECT_NE(readText(dir() / "tessaro.ini").find("Port=-1"), std::string::npos);

  // Something listens there.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  close(s);

  m.Stop();
  // Stop leaves the app pointer null, so a Start without another initialize is expected to return
  // -1.
  EXPECT_EQ(*m.app, nullptr);
  EXPECT_EQ(m.Start(), -1);
}

TEST_F(EntryTest, StaticFilesOfTheWebRootAreServed) {
  ASSERT_EQ(initialize(), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  const std::string settings = get(port, "/settings.json");
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(settings.rfind("HTTP/1.1 200", 0), 0u) << settings;
  EXPECT_NE(settings.find("\"osName\":\t\"Linux\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("X-Frame-Options: SAMEORIGIN"), std::string::npos) << settings;
  EXPECT_EQ(get(port, "/tessaro/settings.json").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(get(port, "/no-such-file.txt").rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
}  // namespace entry
