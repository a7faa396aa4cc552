// Counting what this process holds, through /proc: open descriptors,
// threads, resident memory; and the heap in use. Finding the module's end of
// a loopback connection of this process.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

// Whether freed heap goes back the way the plain allocator gives it back: a
// sanitizer's allocator keeps freed blocks aside, so figures of heap or
// resident memory say little under one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif

// Bytes of heap this process has in use (0 without glibc's figures).
inline size_t heapInUse() {
#if defined(__GLIBC__)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

// Entries of a /proc directory of this process, without "." and "..".
inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// This process's threads but those named `name` (a pool that grows and
// shrinks on its own clock, say).
inline int threadsBut(const std::string& name) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string named;
      // A thread gone meanwhile counts as not named so: counted as before.
      if (!std::getline(comm, named) || named != name) ++n;
    }
    closedir(d);
  }
  return n;
}

// This process's open descriptors and what each names, a line each: what a
// failed count shows.
inline std::string descriptorList() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
    }
    closedir(d);
  }
  return out;
}

// Runs one thread before the first count: a sanitizer may start a helper
// thread of its own with the process's first thread. A joined thread can stay
// listed for a moment after its join, so this waits until it has gone.
inline void warmThreads() {
  long tid = 0;
  std::thread([&] { tid = syscall(SYS_gettid); }).join();
  const std::string entry = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 5000 && access(entry.c_str(), F_OK) == 0; ++i) usleep(1000);
}

// Resident size of this process, in bytes.
inline size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

// The port of an IPv4 or IPv6 address (0: another family).
inline uint16_t portOfAddress(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// The module's end of a loopback connection of this process (the module runs
// in it): the descriptor whose peer is the client's socket, or -1.
inline int serverSocketOf(int clientFd) {
  sockaddr_storage local{};
  socklen_t n = sizeof local;
  if (getsockname(clientFd, reinterpret_cast<sockaddr*>(&local), &n) != 0) return -1;
  int found = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd == clientFd) continue;
      sockaddr_storage peer{};
      socklen_t m = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) == 0 && portOfAddress(peer) == portOfAddress(local))
        found = fd;
    }
    closedir(d);
  }
  return found;
}
