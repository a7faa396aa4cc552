// Load for the relay benchmark: a TCP echo server, or N connections doing
// round trips of one size, straight over TCP or as WebSocket frames.
//   load echo PORT
//   load tcp|ws PORT PATH CONNECTIONS SIZE SECONDS   -> "round_trips bytes"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Plays one of two roles, picked by the first argument. The echo role gives each accepted
// connection a detached thread that sends back what it receives. In the load role each thread
// dials, upgrades to WebSocket if asked, prepares its request once and spins until the main thread
// sets the shared go flag; from then on it sends a request and waits for the full reply before the
// next. The main thread samples the shared trip counter after the given time and exits while those
// threads may still be running.
static int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&a, sizeof a) != 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}
// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed peer
// into an error return, where SIGPIPE would end the process.
static bool all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= k;
  }
  return true;
}
// False also when the peer closes before n bytes have come.
static bool exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "echo") {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(atoi(argv[2]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, (sockaddr*)&a, sizeof a) != 0 || listen(l, 256) != 0) return 1;
    for (;;) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) continue;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Captures c by value, since the thread outlives this pass of the accept loop.
      std::thread([c] {
        std::vector<char> b(1 << 16);
        for (;;) {
          ssize_t k = recv(c, b.data(), b.size(), 0);
          if (k <= 0 || !all(c, b.data(), k)) break;
        }
        close(c);
      }).detach();
    }
  }
  if (argc < 7) return 2;
  const bool ws = std::string(argv[1]) == "ws";
  const int port = atoi(argv[2]);
  const std::string path = argv[3];
  const int conns = atoi(argv[4]);
  const size_t size = strtoul(argv[5], nullptr, 10);
  const double seconds = atof(argv[6]);
  std::atomic<bool> go{false}, done{false};
  // failed counts connections, at most once each, because every failure ends its thread.
  std::atomic<long> trips{0}, failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      int fd = dial(port);
      if (fd < 0) { failed++; return; }
      std::string out(size, 'x'), in(size + 16, '\0');
      if (ws) {
        std::string up = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        all(fd, up.data(), up.size());
        // Read byte by byte up to the blank line, so no bytes of a following frame are swallowed
        // with the headers.
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1) head += ch;
        if (head.compare(0, 12, "HTTP/1.1 101") != 0) { failed++; close(fd); return; }
        // One masked binary frame, mask 0: the payload goes as it is.
        std::string f(1, '\x82');
        // 0x80 is the mask bit, the rest the length: up to 125 directly, 126 announces two
        // big-endian bytes, 127 eight. A size of 1000 gives FE 03 E8.
        if (size < 126) f += char(0x80 | size);
        else if (size < 65536) { f += char(0x80 | 126); f += char(size >> 8); f += char(size & 0xFF); }
        else { f += char(0x80 | 127); for (int k = 7; k >= 0; --k) f += char((uint64_t(size) >> (8 * k)) & 0xFF); }
        f += std::string(4, '\0');
        out = f + out;
      }
      while (!go) std::this_thread::yield();
      while (!done) {
        if (!all(fd, out.data(), out.size())) { failed++; break; }
        size_t got = 0;
        bool ok = true;
        while (got < size) {
          if (ws) {
            unsigned char h[2];
            if (!exact(fd, (char*)h, 2)) { ok = false; break; }
            uint64_t n = h[1] & 0x7F;
            if (n == 126) { unsigned char e[2]; ok = exact(fd, (char*)e, 2); n = (e[0] << 8) | e[1]; }
            else if (n == 127) { unsigned char e[8]; ok = exact(fd, (char*)e, 8); n = 0; for (int k = 0; k < 8; ++k) n = (n << 8) | e[k]; }
            if (!ok) break;
            std::string p(n, '\0');
            if (!exact(fd, p.data(), n)) { ok = false; break; }
            // Only binary frames count towards the reply; others, such as pings, are read whole
            // and dropped.
            if ((h[0] & 0x0F) == 0x2) got += n;
          } else {
            // Asks for no more than is still due. Each read overwrites the start of the buffer, as
            // the content is not looked at.
            ssize_t k = recv(fd, in.data(), size - got, 0);
            if (k <= 0) { ok = false; break; }
            got += k;
          }
        }
        if (!ok) { failed++; break; }
        trips++;
      }
      close(fd);
    });
  }
  // Time for the connections to open before the clock starts; a late one finds go already set and
  // joins in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  go = true;
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long n = trips.load();
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  for (auto& t : ts) t.detach();
  // Round trips per second, payload megabytes per second in one direction, failed connections:
  // 50000 trips of 1000 bytes in 5 s print "10000 10.0 0".
  printf("%.0f %.1f %ld\n", n / el, n * double(size) / el / 1e6, failed.load());
  fflush(stdout);
  // Skips destructors, as the detached threads may still use main's locals. It does not flush
  // stdio either, hence the fflush before it.
  _exit(0);
}
