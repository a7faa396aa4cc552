// tessaro-appserver: runs the stand-in application server until interrupted.
//   tessaro-appserver [--port N] [--tls | --tls-or-plain]
//                     [--error CODE | --redirect HOST:PORT | --tls-upgrade]
//                     [--silent login|after-login] [--idle-limit SECONDS]
// --tls speaks TLS only (with a certificate made at start-up), --tls-or-plain
// either, by the client's first byte. The login option applies to the first
// login; later logins are accepted. --silent keeps every connection open
// without a word from the login packet on, or from the first request after an
// accepted login. --idle-limit drops a client silent for that long (60 s
// by default; benchmarks that hold idle programs and the run command raise
// it). Each
// reply (0xC16E) a client sends is printed as one line with its fields.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <cerrno>

#include "standin.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
  fprintf(stderr,
          "usage: tessaro-appserver [--port N] [--tls | --tls-or-plain] [--error CODE | --redirect HOST:PORT | "
          "--tls-upgrade] [--silent login|after-login] [--idle-limit SECONDS] [--bulky-bytes N]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  int port = 5025;
  std::vector<appserver::LoginReply> logins;
  appserver::TlsSettings tls;
  bool tlsChosen = false;
  appserver::StandIn::Silence silence = appserver::StandIn::Silence::None;
  int idleLimitSeconds = 60;
  size_t bulkyBytes = 0;  // 0: the program "bulky" as built
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--port" && hasValue) {
      port = atoi(argv[++i]);
    } else if (a == "--error" && hasValue) {
      appserver::LoginReply r;
      r.error = static_cast<unsigned char>(atoi(argv[++i]));
      logins.push_back(r);
    } else if (a == "--redirect" && hasValue) {
      std::string target = argv[++i];
      size_t colon = target.rfind(':');
      if (colon == std::string::npos) return usage();
      appserver::LoginReply r;
      r.host = target.substr(0, colon);
      r.port = target.substr(colon + 1);
      logins.push_back(r);
    } else if (a == "--tls-upgrade") {
      appserver::LoginReply r;
      r.tls = true;
      logins.push_back(r);
      // The client comes back over TLS: the server must take it.
      if (!tlsChosen) tls.mode = appserver::TlsMode::Both;
    } else if (a == "--tls") {
      tls.mode = appserver::TlsMode::Only;
      tlsChosen = true;
    } else if (a == "--tls-or-plain") {
      tls.mode = appserver::TlsMode::Both;
      tlsChosen = true;
    } else if (a == "--bulky-bytes" && hasValue) {
      bulkyBytes = std::strtoull(argv[++i], nullptr, 10);
      if (bulkyBytes == 0) return usage();
    } else if (a == "--idle-limit" && hasValue) {
      idleLimitSeconds = atoi(argv[++i]);
      if (idleLimitSeconds <= 0) return usage();
    } else if (a == "--silent" && hasValue) {
      std::string when = argv[++i];
      if (when == "login") {
        silence = appserver::StandIn::Silence::Login;
      } else if (when == "after-login") {
        silence = appserver::StandIn::Silence::AfterLogin;
      } else {
        return usage();
      }
    } else {
      return usage();
    }
  }
  appserver::StandIn server;
  server.setLogins(logins);
  server.setTls(tls);
  server.setSilence(silence);
  server.setIdleLimit(std::chrono::seconds(idleLimitSeconds));
  if (bulkyBytes != 0)
    server.setProgram(appserver::kBulkyProgram,
                      [bulkyBytes](std::function<void(const std::string&)>) { return appserver::BulkyProgramOf(bulkyBytes); });
  // One line per reply, so that a run (or a test watching it) sees what the
  // client answered.
  server.setReplyListener([](const appserver::Received& r) {
    std::string hex;
    char byte[4];
    for (unsigned char b : r.msg.fields) {
      snprintf(byte, sizeof byte, "%s%02X", hex.empty() ? "" : " ", b);
      hex += byte;
    }
    printf("tessaro-appserver: reply 0x%04X on handle %u of connection %d: [%s]\n", r.msg.code, r.msg.handle,
           r.connection, hex.c_str());
    fflush(stdout);
  });
  // What a played program reports, one line each.
  server.setReportListener([](const std::string& line) {
    printf("tessaro-appserver: %s\n", line.c_str());
    fflush(stdout);
  });
  if (server.start(port) < 0) {
    fprintf(stderr, "tessaro-appserver: cannot listen on port %d: %s\n", port, strerror(errno));
    return 1;
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  const char* mode = tls.mode == appserver::TlsMode::Only   ? " (TLS)"
                     : tls.mode == appserver::TlsMode::Both ? " (TLS or plain)"
                                                            : "";
  printf("tessaro-appserver listening on 127.0.0.1:%d%s\n", server.port(), mode);
  fflush(stdout);
  while (!g_stop) usleep(100000);
  server.stop();
  return 0;
}
