// What a client's own socket says it received of its connection.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>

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

}  // namespace support
