// The HTTP configuration the application builds from its settings: sites and
// their dynamic paths, fixed headers, content types, limits and the stacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "lib/application.h"
#include "tsk/http_sites.h"
#include "tsk/logical_protocols_parms.h"

namespace {

namespace fs = std::filesystem;

// Builds an Application from a small ini file and has it load its protocols, after which the tests
// inspect the resulting HTTP parameters and stacks. The application is a raw pointer owned by the
// fixture.
class HttpConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaro-http-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Deleting a null pointer does nothing, so this also holds when a test ends before load has
    // run.
    delete application_;
    fs::remove_all(dir_);
  }

  Application& load(const std::string& ini) {
    const fs::path path = dir_ / "t.ini";
    // The test's text continues the [TESSARO] section until it opens a section of its own, so keys
    // meant for [TESSARO] have to come first in it.
    std::ofstream(path) << "[TESSARO]\nroot_dir=" << (dir_ / "web").string() << "\n" << ini;
    application_ = new Application(path.string());
    // The parameters and protocol stacks the tests read are examined only after this step.
    application_->loadProtocols();
    return *application_;
  }

  // Uses at, which throws for an unknown site and so fails the test, where operator[] would
  // quietly add an empty entry. The paths keep the order in which the site holds them.
  std::vector<std::string> dynamicPaths(const std::string& site) {
    std::vector<std::string> out;
    for (const auto* d : application_->httpParms->sites.at(site)->dynReqs) out.push_back(d->path);
    return out;
  }

  fs::path dir_;
  // Set by load and deleted in TearDown. Each test calls load once.
  Application* application_ = nullptr;
};

TEST_F(HttpConfig, DefaultSitesPathsHeadersAndStacks) {
  Application& a = load("");
  Tessaro::HTTP_Parms* p = a.httpParms;
  EXPECT_EQ(p->serverName, "Arvenic Orvelle Tessaro");
  EXPECT_EQ(p->charset, "UTF-8");
  EXPECT_EQ(p->srvPageExt, std::vector<std::string>{"html"});
  ASSERT_EQ(p->sites.size(), 2u);
  // Comparing vectors checks the order as well as the content: the fixed paths come first and
  // those with a wildcard last. Only the root site has /ping.
  EXPECT_EQ(dynamicPaths("/"), (std::vector<std::string>{"/ws", "/passthrough", "/ping", "/start", "/request",
                                                         "/response", "/stop", "/*/start", "/*/request",
                                                         "/*/response", "/*/stop"}));
  EXPECT_EQ(dynamicPaths("/tessaro"),
            (std::vector<std::string>{"/tessaro/ws", "/tessaro/passthrough", "/tessaro/start", "/tessaro/request",
                                      "/tessaro/response", "/tessaro/stop", "/tessaro/*/start", "/tessaro/*/request",
                                      "/tessaro/*/response", "/tessaro/*/stop"}));
  // Appending an empty component gives the expected path a trailing slash, though the ini value
  // has none. Normalizing removes doubled separators, so only the meaning of the path counts.
  EXPECT_EQ(fs::path(p->sites.at("/")->rootPath).lexically_normal(), dir_ / "web" / "");
  ASSERT_EQ(p->sites.at("/")->cors.size(), 1u);
  EXPECT_EQ(p->sites.at("/")->cors[0]->origin, "*");

  const std::map<std::string, std::string> headers{
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Referrer-Policy", "origin"},
      {"Content-Security-Policy",
       "default-src 'self' 'unsafe-inline' 'unsafe-eval' http: https: ws: data: file:;connect-src *; "
       "frame-src * blob: file: web-agent:; "}};
  // The whole map is compared, so an unexpected extra header fails here just as a missing one
  // does.
  EXPECT_EQ(p->headers, headers);

  EXPECT_EQ(p->eTags, 0);
  EXPECT_EQ(p->optionsAllowed, 0);
  EXPECT_EQ(p->maxHeaderSize, 0);
  // A request's head has 30 s from its first byte.
  EXPECT_EQ(p->maxHeaderTime, 30);
  // No TLS: the HTTP layer alone; the framing stack beside it.
  ASSERT_EQ(a.httpProtocols->getParms().size(), 1u);
  EXPECT_EQ(a.httpProtocols->getParms()[0]->type, Tessaro::PROTOCOL_HTTP);
  // This compares addresses: the HTTP layer must use the very object the application exposes, not
  // an equal copy.
  EXPECT_EQ(a.httpProtocols->getParms()[0]->http, p);
  ASSERT_EQ(a.framingProtocols->getParms().size(), 1u);
  EXPECT_EQ(a.framingProtocols->getParms()[0]->type, Tessaro::PROTOCOL_TOSKEL);
  EXPECT_EQ(a.sslContext, nullptr);
}

TEST_F(HttpConfig, ContentTypesLimitsAndSwitches) {
  // The limits stand before [ContentTypes] because lines after that header are read as extensions.
  // One entry has spaces around the equals sign and one has none, and both must give clean names
  // and values.
  Application& a = load(
      "ETags=1\nMaxHeaderSize=8192\nMaxBodySize=1048576\nMaxRequestTime=30\nMaxHeaderTime=5\nOnlyHostNames=1\n"
      "[ContentTypes]\n; a comment\nwoff2 = font/woff2\njson=application/json\n");
  Tessaro::HTTP_Parms* p = a.httpParms;
  // The total covers the built-in types too, so it would shift if the comment line were taken for
  // an entry.
  EXPECT_EQ(p->contentTypes.size(), 206u);
  EXPECT_EQ(p->contentTypes.get("woff2"), "font/woff2");
  EXPECT_EQ(p->contentTypes.get("json"), "application/json");
  // This extension and the next two are not in the ini text, which shows that the section adds to
  // the built-in table instead of replacing it.
  EXPECT_EQ(p->contentTypes.get("js"), "application/x-javascript;charset=utf-8");
  EXPECT_EQ(p->contentTypes.get("html"), "text/html;charset=utf-8");
  EXPECT_EQ(p->contentTypes.get("ttf"), "application/octet-stream");
  EXPECT_EQ(p->eTags, 1);
  EXPECT_EQ(p->onlyHostNames, 1);
  EXPECT_EQ(p->maxHeaderSize, 8192);
  EXPECT_EQ(p->maxBodySize, 1048576);
  EXPECT_EQ(p->maxRequestTime, 30);
  EXPECT_EQ(p->maxHeaderTime, 5);
}

TEST_F(HttpConfig, HeaderSectionReplacesAndRemoves) {
  // HttpHeaders names the section to read. With both forms given the section wins, so X-Other from
  // the JSON never appears.
  Application& a = load("HttpHeaders=MyHeaders\nHttpHeaders_Options={\"X-Other\": \"ignored\"}\n"
                        "[MyHeaders]\nx-frame-options=\nX-XSS-Protection=0\nX-Custom=yes\n");
  auto& h = a.httpParms->headers;
  // An empty value in the section removes the header, and the lower-case name still finds the
  // default one.
  EXPECT_EQ(h.count("X-Frame-Options"), 0u);
  EXPECT_EQ(h.at("X-XSS-Protection"), "0");
  EXPECT_EQ(h.at("X-Custom"), "yes");
  EXPECT_EQ(h.count("X-Other"), 0u);
}

TEST_F(HttpConfig, HeaderJsonSetsEmptyAndNumbers) {
  // In JSON an empty value does not remove the header, unlike in a section. A number becomes its
  // text, and an object becomes an empty value.
  Application& a = load("HttpHeaders_Options={\"X-Frame-Options\": \"\", \"X-Number\": 5, \"X-Object\": {}}\n");
  auto& h = a.httpParms->headers;
  EXPECT_EQ(h.at("X-Frame-Options"), "");
  EXPECT_EQ(h.at("X-Number"), "5");
  EXPECT_EQ(h.at("X-Object"), "");
}

TEST_F(HttpConfig, UnparsableHeaderJsonKeepsTheDefaults) {
  Application& a = load("HttpHeaders_Options={broken\n");
  // Five is the number of default headers, so the broken text has neither cleared nor added one.
  EXPECT_EQ(a.httpParms->headers.size(), 5u);
}

TEST_F(HttpConfig, VirtualDirectoriesAndTheProductSite) {
  // The section prefix matches in any letter case, and App1 becomes the lower-case site /app1. The
  // other three prefixed sections must produce no site.
  Application& a = load("[DRIVERS]\nMultiProtocolPort=0\n[tessaro/App1]\nroot_dir=" + (dir_ / "app1").string() +
                        "\ndefault_page=start.html\n[TESSARO/ws]\n[Tessaro/old]\nMPP=1\n[TESSARO/]\n");
  auto& sites = a.httpParms->sites;
  // This site exists under the default settings, but not with the settings given here.
  EXPECT_EQ(sites.count("/tessaro"), 0u);
  EXPECT_EQ(sites.count("/ws"), 0u);
  EXPECT_EQ(sites.count("/old"), 0u);
  ASSERT_EQ(sites.count("/app1"), 1u);
  EXPECT_EQ(fs::path(sites.at("/app1")->rootPath).lexically_normal(), dir_ / "app1" / "");
  EXPECT_EQ(sites.at("/app1")->defaultPages, std::vector<std::string>{"start.html"});
  // Unlike the root site, this one has no /ws, /passthrough, /ping or plain /start and /stop.
  EXPECT_EQ(dynamicPaths("/app1"), (std::vector<std::string>{"/app1/request", "/app1/response", "/app1/*/start",
                                                             "/app1/*/request", "/app1/*/response"}));
  // The two are / and /app1, which also shows that the section with nothing after its slash added
  // no site.
  EXPECT_EQ(sites.size(), 2u);
}

}  // namespace
