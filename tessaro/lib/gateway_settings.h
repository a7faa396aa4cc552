// The settings that the gateway's managers, sessions, terminals and terminal
// threads work with. The application fills them from its configuration and
// hands them to each object when it is made; the defaults are those of a
// gateway run without an application (the tests' objects).
#pragma once

#include <cstdint>
#include <string>

struct GatewaySettings {
  // The application server a program connects to when its connect names none.
  std::string appServerAddress;
  int32_t appServerPort = 0;
  // The browser link: 1 WebSocket with binary bodies, 0 JSON envelopes.
  int32_t linkType = 1;
  // JSON envelopes carry their messages as Base64 text.
  bool obfuscateProtocol = false;
  // Seconds between the pings of a terminal thread's link.
  int32_t webSocketPing = 20;
  // Trace every message of a terminal's application-server link.
  bool logMessages = false;
  // The web root, ending with "/": terminals keep their files below it. Empty
  // without an application: a terminal then keeps nothing on the disk.
  std::string rootDir;
  // "VTDEBUG": a refresh from the server first sends what the browser queued.
  bool vtdebug = false;
  // "MaxProgramsPerSession": programs one browser session may run at once;
  // each holds a thread and a server connection. 0: no bound.
  int32_t maxProgramsPerSession = 32;
  // "MaxProgramsPerClient" and "MaxPrograms": programs one client (its
  // address as "TrustedProxies" reads it, an IPv6 one by its /64), and the
  // host, may run at once, the host's last tenth kept for clients that run
  // few; a connect beyond is answered with an error. 0: no bound.
  int32_t maxProgramsPerClient = 64;
  int32_t maxPrograms = 0;
  // "TrustedProxies": addresses of the proxies whose X-Forwarded-For names
  // the client for the per-client bounds; empty: the socket's peer is the client.
  std::string trustedProxies;
  // "MaxSessions" and "MaxSessionsPerClient": browser sessions the host, and
  // one client address, may hold at once; a start beyond is refused. 0: no bound.
  int32_t maxSessions = 20000;
  int32_t maxSessionsPerClient = 2000;
  // "MaxConnectionsPerClient": connections one client address (its peer
  // address, an IPv6 one by its /64; the proxies of "TrustedProxies" are not
  // bounded) holds at once; a connection beyond is closed as it is accepted.
  // 0: no bound.
  int32_t maxConnectionsPerClient = 1024;
  // "MaxQueuedBytesPerSession": bytes of answers one browser session may have
  // waiting for its browser; beyond them its programs are ended. 0: no bound.
  int32_t maxQueuedBytesPerSession = 32 << 20;
  // "MaxQueuedBytesPerClient": the same for all sessions of one client
  // address together; beyond them its largest session is ended. 0: no bound.
  int32_t maxQueuedBytesPerClient = 64 << 20;
  // "AllowedServers": the application servers a browser's connect may name,
  // as host:port entries ("*" for any host, port or server); empty: only the
  // configured one, which is always allowed.
  std::string allowedServers;
  // "MaxPendingAnswerMB": what one program's unfinished server answer may
  // hold for its browser before the program is ended. 0: no bound.
  int32_t maxPendingAnswerMB = 64;
  // "MaxUserFolderMB": what the files of one browser session's user folder
  // may take; a write past it fails. 0: no bound.
  int32_t maxUserFolderMB = 256;

  bool binaryLink() const { return linkType == 1; }
};
