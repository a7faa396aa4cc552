// A small echo server on the framework core, and blocking loopback clients.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tsk/context.h"
#include "tsk/logical_protocols.h"
#include "support/proc_entries.h"

namespace echo {

using namespace Tessaro;

// What the echo contexts saw, for the tests.
struct Stats {
  std::atomic<int> accepted{0};
  std::atomic<int> acceptErrors{0};
  std::atomic<int> peerClosed{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> readErrors{0};
  std::atomic<int> writes{0};
  std::atomic<uint64_t> bytesWritten{0};
  std::atomic<int> concurrentEvaluations{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> contextsMade{0};
  std::atomic<int> reusedInits{0};
};

struct Options {
  int receiveTimeout = 0;           // seconds; 0 = none
  uint64_t bigWrite = 0;            // bytes written at accept instead of echoing
  std::atomic<bool> holdReads{false};  // a read waits (on its engine thread) while set
  std::atomic<int> held{0};            // reads waiting now
};

class EchoContext : public Context_t {
 public:
  EchoContext(Context_Manager_t* m, Stats& stats, Options& options)
      : Context_t(m), stats_(stats), options_(options) {}

  char type() override { return 0; }
  void Init(bool reused) override {
    if (reused) stats_.reusedInits++;
  }

  int execMessage(Message_t* m) override {
    // One context is never evaluated on two threads at once.
    if (inside_.fetch_add(1) != 0) stats_.overlaps++;
    const int r = handle(m);
    inside_.fetch_sub(1);
    return r;
  }

  // The pattern of the big write: byte i is i * 7 mod 251.
  static char patternByte(uint64_t i) { return static_cast<char>((i * 7) % 251); }

 private:
  int handle(Message_t* m) {
    const uint64_t h = primaryHandle.load();
    switch (m->type) {
      case MSG_TYPE_ACCEPT:
        if (m->IoResult != 0) {
          stats_.acceptErrors++;
          return 2;
        }
        stats_.accepted++;
        if (options_.receiveTimeout > 0) HandleSetReceiveTimeout(h, options_.receiveTimeout);
        if (options_.bigWrite > 0) {
          std::string big(options_.bigWrite, 0);
          for (uint64_t i = 0; i < big.size(); ++i) big[i] = patternByte(i);
          // Two writes back to back: the second waits for the first.
          const uint64_t half = big.size() / 2;
          if (HandleWrite(h, big.data(), half) != 0) return 2;
          if (HandleWrite(h, big.data() + half, big.size() - half) != 0) return 2;
        }
        return HandleRead(h, 4096) == 0 ? 3 : 2;
      case MSG_TYPE_READ:
        if (m->IoResult == MSG_IORESULT_CTX_RECV_TIMEOUT) {
          stats_.timeouts++;
          return 1;
        }
        if (m->IoResult != 0) {
          stats_.readErrors++;
          return 2;
        }
        if (m->transferred == 0) {
          stats_.peerClosed++;
          return 1;
        }
        if (options_.holdReads.load()) {
          options_.held++;
          while (options_.holdReads.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          options_.held--;
        }
        if (HandleWrite(h, m->data, m->transferred) != 0) return 2;
        return HandleRead(h, 4096) == 0 ? 3 : 2;
      case MSG_TYPE_WRITE:
        if (m->IoResult != 0) return 2;
        stats_.writes++;
        stats_.bytesWritten += m->transferred;
        return 3;
      default:
        return 2;
    }
  }

  Stats& stats_;
  Options& options_;
  std::atomic<int> inside_{0};
};

class EchoManager : public Context_Manager_t {
 public:
  EchoManager(Message_Pool_t* mp, Handle_Pool_t* hp, Stats& stats, Options& options)
      : Context_Manager_t(mp, hp), stats_(stats), options_(options) {}
  ~EchoManager() override {
    stop();
  }
  Context_t* allocNewContext(char) override {
    stats_.contextsMade++;
    return new EchoContext(this, stats_, options_);
  }

 private:
  Stats& stats_;
  Options& options_;
};

// Polls cond every millisecond; the bound is a safety net only.
inline bool waitFor(const std::function<bool()>& cond, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

inline int connectTo(int port, const char* ip = "127.0.0.1") {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline bool sendAll(int s, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(s, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes (or less when the peer closes or nothing comes for
// ten seconds).
inline std::string recvN(int s, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t k = recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

// True when the peer closed (recv gives 0) within ten seconds.
inline bool peerClosed(int s) {
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, 30000) <= 0) return false;
  char c;
  return recv(s, &c, 1, 0) == 0;
}

// Threads of this process with that name.
inline int countThreadsNamed(const char* name) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
      if (FILE* f = fopen(path.c_str(), "r")) {
        char comm[64] = "";
        if (fgets(comm, sizeof comm, f) && std::string(comm) == std::string(name) + "\n") ++n;
        fclose(f);
      }
    }
    closedir(d);
  }
  return n;
}

using ::countEntries;

}  // namespace echo

#include "tsk/log.h"

namespace echo {
// Framework log lines go to standard output, not to files in the test's folder.
class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override { Tessaro::log_tsk::init(Tessaro::log_tsk::E | Tessaro::log_tsk::W, false, nullptr, 0, 0); }
};
}  // namespace echo
