// Pages served by the running module over a loopback socket: the request's
// query parameters replace the marker, the HTTP layer's headers come with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>

#include "loopback_get.h"
#include "module_fixture.h"
#include "utils/base64.h"

namespace entry {
namespace {

std::string bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string encoded(const std::string& json) { return utils::base64::encode(json); }

class PagesTest : public EntryTest {
 protected:
  uint16_t start() {
    uint16_t port = 0;
    EXPECT_EQ(initialize(), 1);
    writeText(webRoot() + "index.html", "<p><%=getJSONParameters()%></p>\n<%=getJSONParameters()%>");
    writeText(webRoot() + "plain.html", "<p>no marker</p>");
    EXPECT_EQ(m.Start_v2(&port), 1);
    return port;
  }
};

TEST_F(PagesTest, TheMarkerBecomesTheRequestsParametersEverywhereInThePage) {
  const uint16_t port = start();
  struct Case {
    const char* path;
    std::string json;
  } cases[] = {
      {"/", "{}"},
      {"/?a=1&b=2", R"({"a":"1","b":"2"})"},
      {"/index.html?a=1&b=x&a=2", R"({"a":["1","2"],"b":"x"})"},
  };
  for (const Case& c : cases) {
    const std::string answer = get(port, c.path);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << c.path << "\n" << answer;
    const std::string b64 = encoded(c.json);
    EXPECT_EQ(bodyOf(answer), "<p>" + b64 + "</p>\n" + b64) << c.path;
    EXPECT_NE(answer.find("Content-Type: text/html;charset=utf-8\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(bodyOf(answer).size()) + "\r\n"), std::string::npos)
        << answer;
    EXPECT_NE(answer.find("\r\nServer: "), std::string::npos) << answer;
    EXPECT_NE(answer.find("X-Frame-Options: SAMEORIGIN"), std::string::npos) << answer;
  }
}

TEST_F(PagesTest, APageWithoutTheMarkerIsServedAsItIsAndAMissingPageIs404) {
  const uint16_t port = start();
  const std::string plain = get(port, "/plain.html?a=1");
  EXPECT_EQ(plain.rfind("HTTP/1.1 200", 0), 0u) << plain;
  EXPECT_EQ(bodyOf(plain), "<p>no marker</p>");

  const std::string missing = get(port, "/missing.html?a=1");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404", 0), 0u) << missing;
  EXPECT_NE(bodyOf(missing).find("URL: /missing.html"), std::string::npos) << missing;

  // Static files still come from the HTTP layer itself.
  EXPECT_EQ(get(port, "/settings.json").rfind("HTTP/1.1 200", 0), 0u);
}

// A folder whose default page is not there (the gateway's own folders
// among them) is answered as any missing file is: the HTTP layer's page,
// naming the URL and nothing of the program that answers.
TEST_F(PagesTest, MissingPagesAreAnsweredAsMissingFilesAreWithoutASourcePosition) {
  for (const char* folder : {"user/0123456789abcdef", "cache", "empty"})
    std::filesystem::create_directories(webRoot() + folder);
  const uint16_t port = start();
  const std::string file = get(port, "/nothing.txt");
  ASSERT_EQ(file.rfind("HTTP/1.1 404", 0), 0u) << file;
  const auto contentType = [](const std::string& answer) {
    const size_t at = answer.find("\r\nContent-Type: ");
    return at == std::string::npos ? std::string() : answer.substr(at, answer.find("\r\n", at + 2) - at);
  };
  for (const std::string path : {"/user/", "/cache/", "/user/0123456789abcdef/", "/empty/", "/missing.html"}) {
    SCOPED_TRACE(path);
    const std::string answer = get(port, path);
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
    EXPECT_EQ(answer.find(".cpp"), std::string::npos) << answer;
    std::string expected = bodyOf(file);
    expected.replace(expected.find("/nothing.txt"), 12, path);
    EXPECT_EQ(bodyOf(answer), expected);
    EXPECT_EQ(contentType(answer), contentType(file));
  }
}

}  // namespace
}  // namespace entry
