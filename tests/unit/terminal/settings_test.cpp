// What a terminal takes from the session that makes it, through the session's
// narrow interface: the server to connect to when the browser names none, the
// browser's address, and the form of the messages it sends on its own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "browser_double.h"
#include "lib/codec/json_writer.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_session.h"
#include "lib/terminal_thread.h"
#include "remote/messages.h"
#include "support/temp_dir.h"

namespace {

// Runs terminals on a session double and checks what they take from it. The double answers with
// fixed addresses and the GatewaySettings it was given, and records the writer kind, thread id and
// remote error text that come back. Two tests start a connection attempt at a port without a
// listener and wait on threadEnd for it to finish; the other uses a terminal without a thread and
// looks only at the writer it picks.
class RecordingSession : public TerminalSession {
 public:
  explicit RecordingSession(GatewaySettings s) : settings_(std::move(s)) {}

  void sendResponse(MessageWriter* writer, TSendMessage*, const std::string& threadId) override {
    std::lock_guard<std::mutex> g(lock_);
    // Only the writer's kind is kept, not the pointer, so the record does not depend on how long
    // the writer lives.
    writers.push_back({dynamic_cast<BufferWriter*>(writer) != nullptr, dynamic_cast<JSON_Writer*>(writer) != nullptr});
    threads.push_back(threadId);
  }
  void sendResponse(TMessage*, const std::string&) override {}
  void postErrortoBrowser(const char*, const char*, unsigned int, const char*, const std::string&) override {}
  void sendConnErrorToBrowser(char, const std::string&) override {}
  void sendRemoteErrorToBrowser(const std::string& text, const std::string&) override {
    std::lock_guard<std::mutex> g(lock_);
    remoteErrors.push_back(text);
  }
  std::string getClientIP() override { return "10.9.8.7"; }
  std::string getPublicIP() override { return "203.0.113.4"; }
  std::string uuid() const override { return "u-1"; }
  const std::map<std::string, std::string>& getClientCertValues() const override { return certs_; }
  const GatewaySettings& settings() const override { return settings_; }

  // Returns a copy taken under the lock, so the caller can read it while a terminal's thread may
  // still append.
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> g(lock_);
    return remoteErrors;
  }

  struct Kind {
    bool binary, json;
  };
  std::mutex lock_;
  std::vector<Kind> writers;
  std::vector<std::string> threads;
  std::vector<std::string> remoteErrors;

 private:
  GatewaySettings settings_;
  std::map<std::string, std::string> certs_;
};

// A loopback port that nothing listens on.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is zero, so the system picks a free one; getsockname then writes that number
  // back into a.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  // sin_port is in network byte order: 8080 is stored as bytes 1F 90, which a little-endian host
  // would read as 36895 without ntohs.
  return ntohs(a.sin_port);
}

// The NoThread constructor lets a test call sendResponse with no connection running; the id t7 is
// what the session must then record.
class IdleTerminal : public Tessaro_Terminal {
 public:
  explicit IdleTerminal(TerminalSession* s) : Tessaro_Terminal(s, "t7", NoThread{}) {}
};

}  // namespace

TEST(TerminalSettings, AConnectWithoutAServerTakesTheSessionsServer) {
  const int port = ClosedPort();
  ASSERT_NE(port, 0);
  GatewaySettings s;
  s.appServerAddress = "127.0.0.1";
  s.appServerPort = port;
  RecordingSession session(s);
  ContextMessageExecConnect c;
  terminal_test::FillConnect(c, "demo", "", 0);
  Tessaro_Terminal terminal(&session, &c, "t1");
  EXPECT_EQ(terminal.getClientIP(), "10.9.8.7");
  EXPECT_EQ(terminal.getPublicIP(), "203.0.113.4");
  ASSERT_NE(terminal.hook(), nullptr);
  // The error is recorded during the connection attempt, so the list is read only after the thread
  // has ended.
  ASSERT_TRUE(terminal.hook()->threadEnd()->wait(std::chrono::seconds(30)));
  const auto errors = session.errors();
  ASSERT_EQ(errors.size(), 1u);
  const std::string tail = "Server = 127.0.0.1\nPort = " + std::to_string(port);
  // Guards the subtraction below: the sizes are unsigned, and a text shorter than the tail would
  // wrap to a huge offset.
  ASSERT_GE(errors[0].size(), tail.size());
  EXPECT_EQ(errors[0].substr(errors[0].size() - tail.size()), tail);
}

TEST(TerminalSettings, SingleMessagesTakeTheFormOfTheSessionsLink) {
  struct Case {
    int32_t linkType;
    bool binary;
  } cases[] = {{1, true}, {0, false}};
  // Each row gets its own session, so exactly one writer is recorded and index 0 belongs to this
  // link type.
  for (const Case& k : cases) {
    GatewaySettings s;
    s.linkType = k.linkType;
    RecordingSession session(s);
    IdleTerminal terminal(&session);
    ORH_MESSAGE_MS_SHOW show(4);
    terminal.sendResponse(&show);
    ASSERT_EQ(session.writers.size(), 1u) << k.linkType;
    EXPECT_EQ(session.writers[0].binary, k.binary) << k.linkType;
    EXPECT_EQ(session.writers[0].json, !k.binary) << k.linkType;
    EXPECT_EQ(session.threads[0], "t7");
  }
}

TEST(TerminalSettings, TheRootHookKeepsItsFilesBelowTheWebRoot) {
  TempDir web;
  GatewaySettings s;
  s.appServerAddress = "127.0.0.1";
  s.appServerPort = ClosedPort();
  s.rootDir = web.path() + "/";
  RecordingSession session(s);
  ContextMessageExecConnect c;
  terminal_test::FillConnect(c, "demo", "", 0);
  c.site = "/App";
  std::string userDir;
  {
    Tessaro_Terminal terminal(&session, &c, "t1");
    ASSERT_NE(terminal.hook(), nullptr);
    ResourceManager* rm = terminal.hook()->resources.get();
    EXPECT_EQ(rm->cache_dir, s.rootDir + "cache/tcp/env/");
    // The site keeps its case in the cache URL, while the user URL below has it in lower case:
    // /App against /app.
    EXPECT_EQ(rm->cache_url, "/App/cache/tcp/env/");
    // The user directory is named by a token of its own, not the session id.
    const std::string token = rm->user_dir.substr(std::min(rm->user_dir.size(), s.rootDir.size() + 5), 32);
    // The token is cut out after the root and the five characters of "user/". On a shorter path
    // std::min keeps substr from throwing, and this size check fails instead.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(rm->user_dir, s.rootDir + "user/" + token + "/");
    EXPECT_EQ(rm->user_url, "/app/user/" + token + "/");
    // Copied because the path is still needed after the block, where the terminal and its resource
    // manager are gone.
    userDir = rm->user_dir;
    EXPECT_TRUE(std::filesystem::is_directory(userDir));
    ASSERT_TRUE(terminal.hook()->threadEnd()->wait(std::chrono::seconds(30)));
  }
  // The session's only terminal took its user directory with it.
  EXPECT_FALSE(std::filesystem::exists(userDir));
  // No image was stored: the cache directory was never made.
  EXPECT_FALSE(std::filesystem::exists(s.rootDir + "cache/tcp"));
}
