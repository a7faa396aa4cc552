// The server's end of a test client's connection, found in the framework's
// handle pool by the client's port: what it has not written yet and whether
// its input waits for that. Its send buffer can be made small, so that the
// kernel holds little of what the server writes and a test reaches the
// server's own bounds with little traffic.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#include "tsk/handle.h"
#include "tsk/logical_protocols.h"

namespace httptest {

inline uint16_t portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// The open handle whose socket's peer is the client socket, or null.
inline Tessaro::Handle_t* serverEnd(Tessaro::Handle_Pool_t& pool, int clientFd) {
  sockaddr_storage local{};
  socklen_t n = sizeof local;
  if (getsockname(clientFd, reinterpret_cast<sockaddr*>(&local), &n) != 0) return nullptr;
  int counts[10];
  for (const auto& use : pool.findLastUse(counts)) {
    Tessaro::Handle_t* h = pool.findHandleToUse(use.second);
    const int fd = h != nullptr ? h->socket.load() : -1;
    if (fd < 0) continue;
    sockaddr_storage peer{};
    socklen_t m = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) == 0 && portOf(peer) == portOf(local)) return h;
  }
  return nullptr;
}

// The server's send buffer of the connection made small (the kernel doubles it).
inline void smallSendBuffer(Tessaro::Handle_t* h, int bytes = 8192) {
  setsockopt(h->socket.load(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

inline bool inputHeld(Tessaro::Handle_t* h) {
  Tessaro::Logical_Protocols* stack = h->logicalProtocols();
  return stack != nullptr && stack->readHeld();
}

}  // namespace httptest
