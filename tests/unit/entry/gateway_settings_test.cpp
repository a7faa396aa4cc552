// The settings the application hands to its managers, and the "serverPort"
// option reaching what the managers make after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/application.h"
#include "lib/orvelle_context.h"
#include "lib/orvelle_context_manager.h"
#include "lib/orvelle_session_manager.h"

namespace {

namespace fs = std::filesystem;

// Writes an ini file into a private temporary directory and builds an Application from it, so the
// tests see settings that were parsed from a real file. SetUp must have made the directory before
// load writes into it.
class GatewaySettingsOfApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaro-settings-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // buffer, and pattern holds the real path only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The application is destroyed while the directory it was configured with still exists.
    application_.reset();
    fs::remove_all(dir_);
  }
  Application& load(const std::string& ini) {
    const fs::path path = dir_ / "t.ini";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Application opens it. The test's own keys follow in the same section.
    std::ofstream(path) << "[TESSARO]\nroot_dir=" << (dir_ / "web").string() << "/\nPort=-1\n" << ini;
    application_ = std::make_unique<Application>(path.string());
    return *application_;
  }

  fs::path dir_;
  std::unique_ptr<Application> application_;
};

}  // namespace

TEST_F(GatewaySettingsOfApplication, DefaultsAndConfiguredValues) {
  // What the keys below set; the rest keeps its defaults.
  struct Want {
    std::string appServerAddress;
    int32_t appServerPort;
    int32_t linkType;
    bool obfuscateProtocol;
    int32_t webSocketPing;
    bool logMessages;
    std::string allowedServers;
    int32_t maxPendingAnswerMB;
  };
  struct Case {
    const char* ini;
    Want want;
  } cases[] = {
      {"", {"127.0.0.1", 0, 1, true, 20, false, "", 64}},
      {"appserver_address=10.1.1.9\nappserver_port=7100\nDisableWebSocket=1\nobfuscate_protocol=0\n"
       "WebSocketPing=7\nlog_messages=1\nAllowedServers=10.1.1.9:7200, db:*\nMaxPendingAnswerMB=8\n",
       {"10.1.1.9", 7100, 0, false, 7, true, "10.1.1.9:7200, db:*", 8}},
      // A negative bound is none.
      {"AllowedServers=*\nMaxPendingAnswerMB=-5\n", {"127.0.0.1", 0, 1, true, 20, false, "*", 0}},
  };
  for (const Case& c : cases) {
    const GatewaySettings got = load(c.ini).gatewaySettings();
    EXPECT_EQ(got.appServerAddress, c.want.appServerAddress) << c.ini;
    EXPECT_EQ(got.appServerPort, c.want.appServerPort) << c.ini;
    EXPECT_EQ(got.linkType, c.want.linkType) << c.ini;
    EXPECT_EQ(got.obfuscateProtocol, c.want.obfuscateProtocol) << c.ini;
    EXPECT_EQ(got.webSocketPing, c.want.webSocketPing) << c.ini;
    EXPECT_EQ(got.logMessages, c.want.logMessages) << c.ini;
    EXPECT_EQ(got.allowedServers, c.want.allowedServers) << c.ini;
    EXPECT_EQ(got.maxPendingAnswerMB, c.want.maxPendingAnswerMB) << c.ini;
    // load builds the next Application before its assignment drops the previous one. Resetting
    // here keeps two from being alive at once.
    application_.reset();
  }
}

TEST_F(GatewaySettingsOfApplication, TheServerPortOptionReachesTheManagersAfterInitialize) {
  Application& a = load("appserver_address=10.1.1.9\nappserver_port=7100\nobfuscate_protocol=1\n");
  ASSERT_TRUE(a.initialize());
  auto* sessions = dynamic_cast<Orvelle_SessionManager*>(a.sessionManager);
  auto* contexts = dynamic_cast<Orvelle_Context_Manager*>(a.contextManager);
  // The casts give null when a manager is of another class, so these assertions must come before
  // the pointers are used.
  ASSERT_NE(sessions, nullptr);
  ASSERT_NE(contexts, nullptr);
  EXPECT_EQ(sessions->settings().appServerPort, 7100);
  EXPECT_EQ(sessions->settings().appServerAddress, "10.1.1.9");

  // The session manager was fetched before this call and must still show the new port, while the
  // address stays as configured.
  a.setAppServerPort(7300);
  EXPECT_EQ(a.appServerPort, 7300);
  EXPECT_EQ(sessions->settings().appServerPort, 7300);
  // The caller owns the new context, so the unique_ptr deletes it. It is made after the port
  // change and must start with 7300, not 7100.
  std::unique_ptr<Orvelle_Context> context(static_cast<Orvelle_Context*>(contexts->allocNewContext(0)));
  EXPECT_EQ(context->appServerPort(), 7300);
  EXPECT_EQ(context->appServerAddress(), "10.1.1.9");
}
