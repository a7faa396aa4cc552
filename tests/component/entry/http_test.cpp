// The HTTP configuration as the start-up lines report it: TLS, client
// certificates and virtual directories.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "loopback_get.h"
#include "module_fixture.h"
#include "support/log_lines.h"
#include "support/self_signed.h"

namespace entry {
namespace {

namespace fs = std::filesystem;

TEST_F(EntryTest, WithoutKeysTheServerIsNotProtected) {
  ASSERT_EQ(initialize("SSLMethod=TLSv1.2"), 1);
  EXPECT_TRUE(Printed::get().has("[INFO] Server not protected, using non encrypted data\n"));
  EXPECT_EQ(m.IsSecure(), 0);
}

const std::string kTlsOffWarning =
    "[WARN] SSLCertificate or SSLKey is set but TLS is off: HTTPS needs SSLMethod, SSLCertificate and SSLKey "
    "together.";

// A certificate or key without the rest of the TLS keys leaves the server on
// plain HTTP: the module log says so at start, and only then.
TEST_F(EntryTest, CertificateOrKeyWithoutTlsIsWarnedOfInTheLog) {
  struct Case {
    const char* name;
    std::string settings;
    bool warned;
  };
  const Case cases[] = {
      {"certificate and key", "SSLCertificate=/x/cert.pem\nSSLKey=/x/key.pem", true},
      {"certificate alone", "SSLCertificate=/x/cert.pem", true},
      {"key alone", "ssl_key=/x/key.pem", true},
      {"method and key", "SSLMethod=TLSv1.2\nSSLKey=/x/key.pem", true},
      {"method alone", "SSLMethod=TLSv1.2", false},
      {"nothing", "", false},
  };
  const fs::path log = executableDir() / "tessaro.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = support::linesWith(readText(log), kTlsOffWarning);
    Printed::get().clear();
    ASSERT_EQ(initialize(c.settings), 1);
    EXPECT_EQ(Printed::get().has(kTlsOffWarning + "\n"), c.warned);
    // The log beside the test program is shared by the tests that run at
    // the same time: only that the line reached it is told from it.
    if (c.warned) {
      EXPECT_GT(support::linesWith(readText(log), kTlsOffWarning), before);
    }
    EXPECT_EQ(m.IsSecure(), 0);
    // The server starts and answers in plain HTTP all the same.
    uint16_t port = 0;
    ASSERT_EQ(m.Start_v2(&port), 1);
    EXPECT_EQ(get(port, "/settings.json").rfind("HTTP/1.1 200", 0), 0u);
    m.Stop();
  }
}

TEST_F(EntryTest, TlsListenerFromCertificateAndKey) {
  const std::string cert = (dir() / "cert.pem").string();
  const std::string key = (dir() / "key.pem").string();
  ASSERT_TRUE(makeSelfSigned(dir()));
  testing::internal::CaptureStdout();
  ASSERT_EQ(initialize("SSLMethod=TLSv1.2\nSSLCertificate=" + cert + "\nSSLKey=" + key +
                       "\nSSLClientAuth= Required \nSSLCACertificateFile=" + cert),
            1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Printed::get().has("[INFO] Server using SSL Method 'TLSv1.2'\n"));
  EXPECT_FALSE(Printed::get().has(kTlsOffWarning + "\n"));
  EXPECT_NE(out.find("ClientAuth: required\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ClientCertChainFileName: " + cert + "\n"), std::string::npos) << out;
  EXPECT_EQ(m.IsSecure(), 1);
  uint16_t port = 0;
  EXPECT_EQ(m.Start_v2(&port), 1);
}

TEST_F(EntryTest, TlsThatCannotBeSetUpFailsTheStartInsteadOfServingPlainText) {
  ASSERT_EQ(initialize("SSLMethod=TLSv1.2\nSSLCertificate=/nonexistent/cert.pem\nSSLKey=/nonexistent/key.pem"), 1);
  const int warn = Printed::get().indexOf("[WARN] Could not start SSL.\n");
  ASSERT_GE(warn, 0);
  EXPECT_EQ(Printed::get().texts()[warn + 1].rfind("[ERROR] errorCode= ", 0), 0u);
  EXPECT_EQ(m.IsSecure(), 1);  // reports the configuration
  uint16_t port = 0;
  EXPECT_EQ(m.Start_v2(&port), -2);
  EXPECT_TRUE(Printed::get().has("[ERROR] TLS is configured but could not be set up: the server is not started.\n"));
}

TEST_F(EntryTest, VirtualDirectoriesAreAddedOrSkippedWithTheirReason) {
  const std::string app1 = (dir() / "app1").string();
  ASSERT_EQ(initialize("", "[tessaro/App1]\nroot_dir=" + app1 + "\n[TESSARO/tessaro]\n[Tessaro/ws]\n[TESSARO/old]\nMPP=x\n"),
            1);
  EXPECT_TRUE(Printed::get().has("[INFO] Adding /App1 mapped to " + app1 + ".\n"));
  EXPECT_TRUE(Printed::get().has("[INFO] Skipped mapping /tessaro. Reason: Reserved system mapping.\n"));
  EXPECT_TRUE(Printed::get().has("[INFO] Skipped mapping /ws. Reason: Reserved system mapping.\n"));
  EXPECT_TRUE(Printed::get().has("[INFO] Skipped mapping /old. Reason: Legacy MPP mapping.\n"));
}

std::string post(const std::string& path, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain;charset=UTF-8\r\n"
         "Content-Length: " + std::to_string(length) + "\r\n";
}

// JSON mode: a body that holds no command is answered 400; the module's own
// dynamic paths take bodies of a few MiB and refuse larger ones with 413,
// while the configured limit, when there is one, holds for them.
TEST_F(EntryTest, CommandBodiesAreAnsweredAndBoundedByDefault) {
  ASSERT_EQ(initialize("DisableWebSocket=1"), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  for (const char* path : {"/request", "/tessaro/request", "/start"}) {
    const std::string garbage = "{\"action\":";
    EXPECT_EQ(requestOnce(port, post(path, garbage.size()), garbage).rfind("HTTP/1.1 400", 0), 0u) << path;
  }
  const std::string large(3u << 20, ' ');
  const std::string answered = requestOnce(port, post("/request", large.size()), large);
  EXPECT_EQ(answered.rfind("HTTP/1.1 400", 0), 0u) << answered.substr(0, 200);
  const std::string refused = requestOnce(port, post("/request", (4u << 20) + 1));
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused.substr(0, 200);
  m.Stop();

  ASSERT_EQ(initialize("DisableWebSocket=1\nMaxBodySize=1000"), 1);
  ASSERT_EQ(m.Start_v2(&port), 1);
  EXPECT_EQ(requestOnce(port, post("/request", 1001)).rfind("HTTP/1.1 413", 0), 0u);
}

// A query's fields are bounded on the command paths as on any other: 1,000
// are read (the body then answered as without them), one more is 413.
TEST_F(EntryTest, CommandPathsBoundTheFieldsOfTheirQuery) {
  ASSERT_EQ(initialize("DisableWebSocket=1"), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  const auto query = [](size_t fields) {
    std::string q;
    for (size_t i = 0; i < fields; ++i) q += (i == 0 ? "?f" : "&f") + std::to_string(i) + "=1";
    return q;
  };
  const std::string garbage = "{\"action\":";
  for (const char* path : {"/request", "/start", "/tessaro/response"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(requestOnce(port, post(path + query(1000), garbage.size()), garbage).rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_EQ(requestOnce(port, post(path + query(1001), garbage.size()), garbage).rfind("HTTP/1.1 413", 0), 0u);
  }
}

// Pipelined requests, the last asking to close: every one is answered, in order.
TEST_F(EntryTest, PipelinedRequestsEndingWithCloseAreAllAnswered) {
  ASSERT_EQ(initialize(), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  const char* const paths[] = {"/settings.json", "/", "/index.html"};
  for (const char* first : paths) {
    for (const char* middle : paths) {
      const std::string answer =
          requestOnce(port, "GET " + std::string(first) + " HTTP/1.1\r\nHost: localhost\r\n\r\nGET " + middle +
                                " HTTP/1.1\r\nHost: localhost\r\n\r\nGET " + first + " HTTP/1.1\r\n"
                                "Host: localhost\r\n");
      size_t answers = 0;
      for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1))
        ++answers;
      EXPECT_EQ(answers, 3u) << first << " " << middle << "\n" << answer.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace entry
