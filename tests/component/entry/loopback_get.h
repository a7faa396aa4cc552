// One request (or GET) on a new loopback connection, for tests of the running module.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace entry {

// A connected loopback socket to port, or -1 when nothing listens; with a
// receive buffer of that many bytes when given (set before the connect, so
// the window the host sees follows it).
inline int connectLoopback(uint16_t port, int receiveBuffer = 0) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The whole answer to one request that asks to close; empty when nothing listens.
inline std::string requestOnce(uint16_t port, const std::string& head, const std::string& body = "") {
  const int s = connectLoopback(port);
  if (s < 0) return "";
  const std::string request = head + "Connection: close\r\n\r\n" + body;
  for (size_t done = 0; done < request.size();) {
    const ssize_t n = send(s, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(s);
  return answer;
}

// The whole answer until the server closes; empty when nothing listens.
inline std::string get(uint16_t port, const std::string& path, const std::string& extraHeaders = "") {
  return requestOnce(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders);
}

}  // namespace entry
