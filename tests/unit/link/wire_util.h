// Shared by the link tests: literal wire bytes written as hex text, a pair
// of connected local sockets (the manager's side wrapped in a tSocket), and
// a socket that hands out at most a few bytes per read; ExpectAssert comes
// from the base-library tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../lib_base/expect_assert.h"
#include "lib_base/msassert.h"
#include "lib_base/sockets.h"

using Bytes = std::vector<unsigned char>;

// "21 AB 18 00" -> {0x21, 0xAB, 0x18, 0x00}; blanks are ignored.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<unsigned char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes U32(uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 24)};
}

// zlib's own expansion, independent of the code under test.
inline Bytes Inflate(const unsigned char* p, size_t n, size_t expected) {
  Bytes out(expected);
  uLongf len = expected;
  EXPECT_EQ(uncompress(out.data(), &len, p, n), Z_OK);
  out.resize(len);
  return out;
}

inline Bytes Deflate(const Bytes& plain) {
  uLongf len = compressBound(plain.size());
  Bytes out(len);
  EXPECT_EQ(compress(out.data(), &len, plain.data(), plain.size()), Z_OK);
  out.resize(len);
  return out;
}

// A socket pair: mine() is the manager's end, the test speaks raw bytes on peer.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sock_ = new tSocket();
    sock_->SetHandle(fds[0]);
    peer_ = fds[1];
  }
  ~SocketPair() {
    delete sock_;
    if (peer_ >= 0) close(peer_);
  }
  tSocket* mine() { return sock_; }
  tSocket* release() {
    tSocket* s = sock_;
    sock_ = nullptr;
    return s;
  }
  void put(const Bytes& b) { ASSERT_EQ(write(peer_, b.data(), b.size()), ssize_t(b.size())); }
  // Exactly n bytes the manager wrote (they are already in the buffer).
  Bytes take(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(peer_, out.data() + got, n - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  }
  // Whatever is waiting, without blocking.
  Bytes drain() {
    Bytes out;
    unsigned char buf[4096];
    for (;;) {
      ssize_t r = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  void closePeer() {
    close(peer_);
    peer_ = -1;
  }
  // The peer's end of the stream, while it still reads what the manager sends.
  void endPeer() { shutdown(peer_, SHUT_WR); }

 private:
  tSocket* sock_;
  int peer_;
};

// Forwards to a real socket but returns at most cap bytes per read, so a
// frame arrives in as many pieces as the test wants.
class TrickleSocket : public tSocketAPI {
 public:
  TrickleSocket(tSocketBase* s, unsigned int cap) : tSocketAPI(s, 0), cap_(cap) {}
  int Receive(void* buffer, unsigned int size, int flags, int seconds) override {
    return tSocketAPI::Receive(buffer, size < cap_ ? size : cap_, flags, seconds);
  }
  int ReceiveProt(void* buffer, unsigned int size, int flags, int seconds, long microseconds) override {
    return tSocketAPI::ReceiveProt(buffer, size < cap_ ? size : cap_, flags, seconds, microseconds);
  }
  using tSocketAPI::Receive;

 private:
  unsigned int cap_;
};
