// What a client's own socket says of the span the host judges an idle-ended
// connection's taking over: the bytes the client's side received of the
// connection (its kernel acknowledged them), at the slow pace the host allows.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>

#include "tsk/lnx_socket.h"

namespace support {

// The bytes the socket fd received of its connection, from its start (0:
// unknown). The C library's tcp_info stops short of the count; the
// kernel's goes on, in this order.
inline uint64_t bytesReceived(int fd) {
  struct {
    tcp_info base;
    uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
  } info{};
  static_assert(sizeof info.base == 104, "the kernel's tcp_info goes on after 104 bytes");
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info) return 0;
  return info.bytesReceived;
}

// The span, in ms, over which the host judges the taking of the client of
// fd once the idle rule ended its connection, from what the client received
// (it reads nothing more meanwhile).
inline int64_t idleTakingSpanMsOf(int fd) { return Tessaro::idleTakingSpanMs(bytesReceived(fd)); }

}  // namespace support
