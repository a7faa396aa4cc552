// The module listening: the port the system chose is reported and served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "module_fixture.h"

namespace entry {
namespace {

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
  EXPECT_EQ(*m.app, nullptr);
  EXPECT_EQ(m.Start(), -1);
}

// One request on a new connection; the whole answer until the server closes.
std::string get(uint16_t port, const std::string& path) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return "";
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  send(s, request.data(), request.size(), 0);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(s);
  return answer;
}

TEST_F(EntryTest, StaticFilesOfTheWebRootAreServed) {
  ASSERT_EQ(initialize(), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  const std::string settings = get(port, "/settings.json");
  EXPECT_EQ(settings.rfind("HTTP/1.1 200", 0), 0u) << settings;
  EXPECT_NE(settings.find("\"osName\":\t\"Linux\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("X-Frame-Options: SAMEORIGIN"), std::string::npos) << settings;
  EXPECT_EQ(get(port, "/tessaro/settings.json").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(get(port, "/no-such-file.txt").rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
}  // namespace entry
