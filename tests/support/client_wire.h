// A test client's connection to a loopback port, plain or TLS, that never
// blocks once connected: it takes what came (so many bytes at most) and
// sends small texts when the test's own pace says, and tells how its stream
// ended in words a failure message can carry: "an orderly end",
// "close_notify then an orderly end", "a reset (...)", ...
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace support {

class ClientWire {
 public:
  // How a stream that ended in order ends.
  static constexpr const char* kPlainEnd = "an orderly end";
  static constexpr const char* kTlsEnd = "close_notify then an orderly end";

  // Connects to port on 127.0.0.1 with a receive buffer of receiveBuffer
  // bytes (set before the connect, so that the window follows it); with
  // ctx, a TLS session over it (its handshake bounded by a safety net).
  ClientWire(uint16_t port, int receiveBuffer, SSL_CTX* ctx) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    if (ctx != nullptr) {
      timeval wait{60, 0};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
        ending_ = "a failed handshake: " + sslError();
        return;
      }
    }
    ready_ = fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0;
  }
  ~ClientWire() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  ClientWire(const ClientWire&) = delete;
  ClientWire& operator=(const ClientWire&) = delete;

  bool ready() const { return ready_; }
  int fd() const { return fd_; }
  // How the stream ended ("" while it goes on).
  const std::string& ending() const { return ending_; }
  bool ended() const { return !ending_.empty(); }

  // Appends to got what came, up to most bytes, without waiting; the
  // bytes it took. An end of the stream is noted in ending().
  size_t take(std::string& got, size_t most) {
    if (ended()) return 0;
    char b[16384];
    size_t took = 0;
    while (took < most && !ended()) {
      const size_t want = std::min(sizeof b, most - took);
      if (ssl_ == nullptr) {
        const ssize_t n = recv(fd_, b, want, MSG_DONTWAIT);
        if (n > 0) {
          got.append(b, static_cast<size_t>(n));
          took += static_cast<size_t>(n);
          continue;
        }
        if (n == 0) ending_ = kPlainEnd;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) ending_ = failure(errno);
        break;
      }
      // A record at a time: gather until most, or nothing more came.
      const int n = SSL_read(ssl_, b, static_cast<int>(want));
      if (n > 0) {
        got.append(b, static_cast<size_t>(n));
        took += static_cast<size_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ) break;
      if (error == SSL_ERROR_ZERO_RETURN) ending_ = afterCloseNotify();
      else if (error == SSL_ERROR_SYSCALL) ending_ = errno != 0 ? failure(errno) : "an end without close_notify";
      else ending_ = "a TLS failure: " + sslError();
    }
    return took;
  }

  // Sends text whole, waiting for room as long as the host reads (a safety
  // net of 30 s); false, with the ending noted, when the connection failed.
  bool put(const std::string& text) {
    if (ended()) return false;
    size_t done = 0;
    const auto roomWithin30s = [&] {
      pollfd p{fd_, POLLOUT, 0};
      return poll(&p, 1, 30000) == 1;
    };
    while (done < text.size()) {
      if (ssl_ == nullptr) {
        const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && roomWithin30s()) continue;
        ending_ = n < 0 ? failure(errno) + ", at a send" : "a send that took nothing";
        return false;
      }
      // Retried with the same bytes, as a TLS write must be.
      const int n = SSL_write(ssl_, text.data() + done, static_cast<int>(text.size() - done));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_WRITE && roomWithin30s()) continue;
      ending_ = (error == SSL_ERROR_SYSCALL && errno != 0 ? failure(errno) : "a TLS failure: " + sslError()) +
                ", at a send";
      return false;
    }
    return true;
  }

 private:
  static std::string failure(int error) {
    if (error == ECONNRESET || error == EPIPE) return std::string("a reset (") + std::strerror(error) + ")";
    return std::string("a failure (") + std::strerror(error) + ")";
  }
  static std::string sslError() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
  }
  // After the host's close_notify: what the socket says next (a safety net
  // of 30 s for it to say anything).
  std::string afterCloseNotify() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return "close_notify, then no end (a time-out)";
    char b[1];
    const ssize_t n = recv(fd_, b, sizeof b, MSG_DONTWAIT);
    if (n == 0) return kTlsEnd;
    if (n > 0) return "close_notify, then more bytes";
    return "close_notify then " + failure(errno);
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
  std::string ending_;
};

}  // namespace support
