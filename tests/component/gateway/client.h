// A loopback client of the running module: HTTP requests with JSON bodies on
// one keep-alive connection, or a WebSocket with masked frames.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/ws_frame.h"

namespace gateway {

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  bool ok = false;
};

struct Frame {
  unsigned char opcode = 0;
  std::string payload;
  bool ok = false;
};

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  Answer post(const std::string& path, const std::string& body) {
    put("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    return answer();
  }

  // The upgrade on path; true when the server switched protocols.
  bool upgrade(const std::string& path) {
    put("GET " + path +
        " HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const Answer a = head();
    return a.ok && a.status == 101;
  }
  // One masked frame: 0x81 text, 0x82 binary.
  void sendFrame(unsigned char first, const std::string& payload) { put(maskedFrame(first, payload)); }
  Frame readFrame() {
    Frame out;
    const std::string h = bytes(2);
    if (h.size() < 2) return out;
    out.opcode = static_cast<unsigned char>(h[0]) & 0x0F;
    uint64_t length = static_cast<unsigned char>(h[1]) & 0x7F;
    if (length == 126) {
      const std::string e = bytes(2);
      if (e.size() < 2) return out;
      length = (static_cast<uint64_t>(static_cast<unsigned char>(e[0])) << 8) | static_cast<unsigned char>(e[1]);
    } else if (length == 127) {
      const std::string e = bytes(8);
      if (e.size() < 8) return out;
      length = 0;
      for (char c : e) length = (length << 8) | static_cast<unsigned char>(c);
    }
    out.payload = bytes(length);
    out.ok = out.payload.size() == length;
    return out;
  }

 private:
  void put(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return false;
    char b[65536];
    const ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  std::string bytes(size_t n) {
    while (buf_.size() < n)
      if (!fill()) break;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  Answer head() {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return a;
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    a.status = std::atoi(a.head.c_str() + 9);
    a.ok = true;
    return a;
  }
  Answer answer() {
    Answer a = head();
    if (!a.ok) return a;
    std::string lower = a.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("content-length: ");
    const size_t length = at == std::string::npos ? 0 : std::strtoul(a.head.c_str() + at + 16, nullptr, 10);
    a.body = bytes(length);
    a.ok = a.body.size() == length;
    return a;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace gateway
