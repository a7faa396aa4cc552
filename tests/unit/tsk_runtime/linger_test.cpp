// Whether a lingering socket may end early without loss to its peer, over
// real loopback TCP connections: only with its write side shut, all it sent
// acknowledged and nothing of its peer's unread.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tsk/lnx_socket.h"

#include "support/eventually.h"
#include "support/loopback_listener.h"

namespace {

// Both ends of a loopback connection: ours (accepted, as the host's) and
// the peer's, whose receive buffer is peerReceiveBuffer bytes (0: the
// system's).
struct LingerPair {
  int ours = -1;
  int peer = -1;
  explicit LingerPair(int peerReceiveBuffer) {
    int port = 0;
    const int listener = support::listenOnLoopback(4, &port);
    if (listener < 0) return;
    peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peerReceiveBuffer > 0) setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer, sizeof peerReceiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 30000) == 1) ours = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(listener);
  }
  ~LingerPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
};

int queuedOf(int fd, unsigned long request) {
  int n = -1;
  return ioctl(fd, request, &n) == 0 ? n : -1;
}

TEST(LingerCanEndWithoutLoss, OnlyAShutSocketWithNothingUnacknowledgedOrUnread) {
  struct Case {
    const char* name;
    bool shut;    // our write side shut
    bool unsent;  // more sent than the peer, never reading, takes
    bool unread;  // the peer sent bytes we did not read
    bool endsWithoutLoss;
  };
  const Case cases[] = {
      {"shut, all acknowledged, nothing unread", true, false, false, true},
      {"write side open", false, false, false, false},
      {"bytes unacknowledged", true, true, false, false},
      {"the peer's bytes unread", true, false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A small receive buffer: what it cannot take stays in our socket.
    LingerPair pair(k.unsent ? 2048 : 0);
    ASSERT_GE(pair.ours, 0);
    if (k.unsent) {
      const std::string chunk(64 << 10, 'a');
      size_t sent = 0;
      while (::send(pair.ours, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) sent += chunk.size();
      ASSERT_GT(sent, 0u);
    }
    if (k.unread) {
      ASSERT_EQ(::send(pair.peer, "hello", 5, MSG_NOSIGNAL), 5);
    }
    if (k.shut) {
      ASSERT_EQ(shutdown(pair.ours, SHUT_WR), 0);
    }
    // Asked once the kernel shows what the case set up: the end (if shut)
    // acknowledged unless bytes wait before it, the peer's bytes arrived.
    ASSERT_TRUE(support::eventually([&] {
      return (queuedOf(pair.ours, SIOCOUTQ) > 0) == k.unsent && (queuedOf(pair.ours, SIOCINQ) > 0) == k.unread;
    }));
    EXPECT_EQ(Tessaro::lingerCanEndWithoutLoss(pair.ours, k.shut), k.endsWithoutLoss);
  }
}

}  // namespace
