// Echo over loopback through the framework core: C connections, each sending
// M messages of S bytes one after another and waiting for the echo.
// Prints messages per second and the round-trip percentiles.
//   tsk_echo_bench [connections=64] [messages=2000] [size=64]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tsk/context.h"
#include "tsk/log.h"
#include "tsk/logical_protocols.h"

using namespace Tessaro;

namespace {

// Measures echo throughput and latency with server and clients in one process. The framework side
// accepts connections and writes each received chunk back, while one blocking thread per
// connection sends a message and waits for all of it to return before sending the next. The
// sockets are connected before the threads start, an atomic flag releases the threads together,
// and each round trip is timed separately. After the joins the samples are merged and sorted for
// the percentiles, and the manager is deleted before the pools it was given.
class Echo : public Context_t {
 public:
  using Context_t::Context_t;
  char type() override { return 0; }
  int execMessage(Message_t* m) override {
    const uint64_t h = primaryHandle.load();
    if (m->IoResult != 0) return 2;
    switch (m->type) {
      case MSG_TYPE_ACCEPT:
        return HandleRead(h, 4096) == 0 ? 3 : 2;
      case MSG_TYPE_READ:
        if (m->transferred == 0) return 1;
        if (HandleWrite(h, m->data, m->transferred) != 0) return 2;
        // Every chunk needs a fresh read request; without this one the connection would echo once
        // and then stall its client.
        return HandleRead(h, 4096) == 0 ? 3 : 2;
      default:
        return 3;
    }
  }
};

class EchoManager : public Context_Manager_t {
 public:
  using Context_Manager_t::Context_Manager_t;
  // Stopping here, not in a base destructor, keeps the allocNewContext override in force until
  // stop() returns.
  ~EchoManager() override { stop(); }
  Context_t* allocNewContext(char) override { return new Echo(this); }
};

int connectTo(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  int one = 1;
  // Turns off Nagle's algorithm, so small messages are not held back and the round trip measures
  // the echo path.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? atoi(argv[1]) : 64;
  const int messages = argc > 2 ? atoi(argv[2]) : 2000;
  const size_t size = argc > 3 ? static_cast<size_t>(atoi(argv[3])) : 64;
  log_tsk::init(log_tsk::E, false, nullptr, 0, 0);

  Message_Pool_t messagePool;
  Handle_Pool_t handlePool;
  Logical_Protocols_Parms parms;
  auto* manager = new EchoManager(&messagePool, &handlePool);
  if (manager->start(-1, 0, &parms, nullptr, false) != 0) {
    fprintf(stderr, "start failed\n");
    return 1;
  }
  const int port = manager->getPort();

  std::vector<int> socks;
  const auto c0 = std::chrono::steady_clock::now();
  for (int i = 0; i < connections; ++i) socks.push_back(connectTo(port));
  const double connectMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();

  // One vector per connection: each thread appends only to its own, so no lock is needed, and main
  // reads them after the joins.
  std::vector<std::vector<double>> lat(connections);
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c)
    clients.emplace_back([&, c] {
      std::string out(size, static_cast<char>('a' + c % 26)), in(size, 0);
      // Reserved before the start flag, so growing the vector does not disturb the timed loop.
      lat[c].reserve(messages);
      while (!go.load()) std::this_thread::yield();
      for (int m = 0; m < messages; ++m) {
        const auto t0 = std::chrono::steady_clock::now();
        if (send(socks[c], out.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) exit(2);
        size_t got = 0;
        // TCP keeps no message boundaries: a 64-byte echo may arrive as 40 and then 24 bytes.
        while (got < size) {
          ssize_t n = recv(socks[c], &in[got], size - got, 0);
          if (n <= 0) exit(3);
          got += static_cast<size_t>(n);
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int s : socks) close(s);

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Truncates to an index in the sorted samples: with 4 samples, 0.50 gives index 2 and 0.99 gives
  // 3.
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  printf("connections %d x messages %d x %zu bytes: %.0f messages/s, round trip p50 %.1f us, p99 %.1f us, "
         "max %.1f us; %d connects in %.1f ms\n",
         connections, messages, size, all.size() / seconds, pct(0.50), pct(0.99), all.back(), connections, connectMs);
  delete manager;
  return 0;
}
