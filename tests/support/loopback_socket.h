// The socket end of a loopback test client: connects to 127.0.0.1, writes
// whole texts, buffers what arrives and reads exact byte counts and the
// server's WebSocket frames. The clients of the tests add their requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace support {

// One frame from the server: its first byte (FIN and opcode) and payload.
struct ServerFrame {
  unsigned char first = 0;
  unsigned char opcode = 0;
  std::string payload;
  size_t headerSize = 0;  // bytes before the payload
  bool ok = false;
};

class LoopbackSocket {
 public:
  // waitMs bounds each wait for more bytes; receiveBuffer sets the socket's
  // receive buffer in bytes (0: the system's).
  explicit LoopbackSocket(int port, int waitMs = 20000, int receiveBuffer = 0) : waitMs_(waitMs) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The whole text, or false when the connection took less.
  bool send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes (fewer when the connection ends or the wait runs out).
  std::string readBytes(size_t n) {
    while (buf_.size() < n)
      if (!fill()) break;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  // The header block up to and without its blank line (the last line keeps
  // its CR LF), or false.
  bool readHead(std::string* head) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    *head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    return true;
  }
  // One frame; a masked one (a server never masks) is not ok.
  ServerFrame readServerFrame() {
    ServerFrame f;
    const std::string h = readBytes(2);
    if (h.size() < 2) return f;
    f.first = static_cast<unsigned char>(h[0]);
    f.opcode = f.first & 0x0F;
    if (static_cast<unsigned char>(h[1]) & 0x80) return f;
    uint64_t length = static_cast<unsigned char>(h[1]) & 0x7F;
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      const std::string e = readBytes(extra);
      if (e.size() < extra) return f;
      length = 0;
      for (char c : e) length = (length << 8) | static_cast<unsigned char>(c);
    }
    f.headerSize = 2 + extra;
    f.payload = readBytes(length);
    f.ok = f.payload.size() == length;
    return f;
  }
  // The server ended the stream (an orderly end, not a failed read).
  bool endOfStream() const { return eof_; }
  // Reading stopped for good: the end of the stream or a failed read.
  bool ended() const { return eof_ || failed_; }

 protected:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs_) <= 0) return false;
    char b[65536];
    const ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      (n == 0 ? eof_ : failed_) = true;
      return false;
    }
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
  int waitMs_;
  std::string buf_;
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace support
