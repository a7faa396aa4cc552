// The host's side of a test client's loopback connection, as the kernel's
// socket table tells it: whether a descriptor of the host still holds it
// (a socket the host closed is the kernel's alone to finish) and its state.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>

#include "support/sock_diag.h"

namespace support {

struct HostSocket {
  bool present = false;  // the kernel still has it
  bool held = false;     // a descriptor holds it (inode not 0)
  int state = 0;         // TCP_ESTABLISHED, TCP_FIN_WAIT1, ...
  uint32_t queued = 0;   // bytes it sent that its peer has not acknowledged, and those it has yet to send
  // Lingering: the host shut its side and holds the socket on.
  bool lingering() const { return held && (state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2); }
};

// The host's socket, accepted on port, for the client's connected socket fd.
inline HostSocket hostSocketOf(uint16_t port, int fd) {
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  HostSocket s;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return s;
  eachTcpSocket(~0u, port, [&](const inet_diag_msg& m) {
    if (m.id.idiag_dport != mine.sin_port || m.id.idiag_dst[0] != mine.sin_addr.s_addr || m.idiag_state == TCP_LISTEN)
      return;
    s.present = true;
    // A table read while it changes may give the socket twice: a held one wins.
    if (m.idiag_inode != 0 || !s.held) {
      s.held = m.idiag_inode != 0;
      s.state = m.idiag_state;
      s.queued = m.idiag_wqueue;
    }
  });
  return s;
}

}  // namespace support
