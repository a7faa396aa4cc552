// A loopback client of the running module: HTTP requests with JSON bodies on
// one keep-alive connection, or a WebSocket with masked frames.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/loopback_socket.h"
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

class Client : public support::LoopbackSocket {
 public:
  // A read waits up to a minute: under a sanitizer on a busy machine a
  // program may take tens of seconds to send what a test waits for.
  explicit Client(uint16_t port) : LoopbackSocket(port, 60000) {}

  // fields: further header lines, each ending in CR LF.
  Answer post(const std::string& path, const std::string& body, const std::string& fields = std::string()) {
    send("POST " + path + " HTTP/1.1\r\nHost: localhost\r\n" + fields +
         "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body);
    return answer();
  }

  // The upgrade on path; true when the server switched protocols.
  bool upgrade(const std::string& path, const std::string& fields = std::string()) {
    send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + fields +
         "Origin: http://localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const Answer a = head();
    return a.ok && a.status == 101;
  }
  // One masked frame: 0x81 text, 0x82 binary.
  void sendFrame(unsigned char first, const std::string& payload) { send(maskedFrame(first, payload)); }
  Frame readFrame() {
    const support::ServerFrame f = readServerFrame();
    Frame out;
    out.opcode = f.opcode;
    out.payload = f.payload;
    out.ok = f.ok;
    return out;
  }

 private:
  Answer head() {
    Answer a;
    if (!readHead(&a.head)) return a;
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
    a.body = readBytes(length);
    a.ok = a.body.size() == length;
    return a;
  }
};

}  // namespace gateway
