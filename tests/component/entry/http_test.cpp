// The HTTP configuration as the start-up lines report it: TLS, client
// certificates and virtual directories.
#include "module_fixture.h"

namespace entry {
namespace {

namespace fs = std::filesystem;

TEST_F(EntryTest, WithoutKeysTheServerIsNotProtected) {
  ASSERT_EQ(initialize("SSLMethod=TLSv1.2"), 1);
  EXPECT_TRUE(Printed::get().has("[INFO] Server not protected, using non encrypted data\n"));
  EXPECT_EQ(m.IsSecure(), 0);
}

TEST_F(EntryTest, TlsListenerFromCertificateAndKey) {
  const std::string cert = (dir() / "cert.pem").string();
  const std::string key = (dir() / "key.pem").string();
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(system(make.c_str()), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(initialize("SSLMethod=TLSv1.2\nSSLCertificate=" + cert + "\nSSLKey=" + key +
                       "\nSSLClientAuth= Required \nSSLCACertificateFile=" + cert),
            1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Printed::get().has("[INFO] Server using SSL Method 'TLSv1.2'\n"));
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

}  // namespace
}  // namespace entry
