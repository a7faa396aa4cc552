// The kernel's socket diagnostics (netlink): the IPv4 TCP sockets in some
// states, those of one local or peer port alone when asked, so that a read
// stays quick on a machine holding tens of thousands of other sockets (the
// whole table, read as text, took over a second).
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace support {

// Which of a socket's ports a read filters on.
enum class PortOf { local, peer };

// Calls each(const inet_diag_msg&) for every IPv4 TCP socket in one of
// states (a mask of 1 << TCP_*), of local port port alone unless it is 0
// (with PortOf::peer: connected to port).
template <class Each>
void eachTcpSocket(uint32_t states, uint16_t port, Each each, PortOf side = PortOf::local) {
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return;
  // With a port: the socket's port (local or peer) at least port and at
  // most port, else the socket is left out.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 ask;
    rtattr filter;
    inet_diag_bc_op atLeast, atLeastPort, atMost, atMostPort;
  } request{};
  request.head.nlmsg_len = port != 0 ? sizeof request : NLMSG_LENGTH(sizeof(inet_diag_req_v2));
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.ask.sdiag_family = AF_INET;
  request.ask.sdiag_protocol = IPPROTO_TCP;
  request.ask.idiag_states = states;
  request.filter.rta_type = INET_DIAG_REQ_BYTECODE;
  request.filter.rta_len = RTA_LENGTH(4 * sizeof(inet_diag_bc_op));
  const bool peer = side == PortOf::peer;
  request.atLeast = {static_cast<unsigned char>(peer ? INET_DIAG_BC_D_GE : INET_DIAG_BC_S_GE),
                     2 * sizeof(inet_diag_bc_op), 4 * sizeof(inet_diag_bc_op) + 4};
  request.atLeastPort.no = port;
  request.atMost = {static_cast<unsigned char>(peer ? INET_DIAG_BC_D_LE : INET_DIAG_BC_S_LE),
                    2 * sizeof(inet_diag_bc_op), 2 * sizeof(inet_diag_bc_op) + 4};
  request.atMostPort.no = port;
  if (send(nl, &request, request.head.nlmsg_len, 0) != static_cast<ssize_t>(request.head.nlmsg_len)) {
    ::close(nl);
    return;
  }
  alignas(nlmsghdr) char buffer[32768];
  for (bool done = false; !done;) {
    ssize_t n = recv(nl, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
    }
  }
  ::close(nl);
}

}  // namespace support
