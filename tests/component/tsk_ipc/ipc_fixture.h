// Names of one test process, the check that nothing is left in /dev/shm,
// and child processes that the tests fork and always reap.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ipc_test {

// A prefix no other test process shares, so that parallel runs never meet.
inline const std::string& prefix() {
  static const std::string p = "tskt" + std::to_string(getpid());
  return p;
}

inline std::string uniqueName(const char* tag) {
  static std::atomic<int> n{0};
  return prefix() + "_" + tag + std::to_string(++n);
}

// Kernel objects of this process's tests still named in /dev/shm. The
// prefix is matched with the separator after it: process 3229's prefix is
// the start of process 32290's too.
inline std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  DIR* d = opendir("/dev/shm");
  if (d == nullptr) return out;
  const std::string own = prefix() + "_";
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).find(own) != std::string::npos) out.push_back(e->d_name);
  closedir(d);
  return out;
}

inline bool waitFor(const std::function<bool()>& cond, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Runs body in a forked child whose exit status is body's result.
inline pid_t forkChild(const std::function<int()>& body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int r = 99;
    r = body();
    _exit(r);
  }
  return pid;
}

// The child's exit status (128 + signal when killed); a child still running
// after the safety net is killed, so that nothing stays behind.
inline int reap(pid_t pid, int seconds = 60) {
  int st = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Every test ends with nothing of its own left in /dev/shm.
class IpcTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const std::vector<std::string> left = leftovers();
    EXPECT_TRUE(left.empty()) << "left in /dev/shm: " << (left.empty() ? "" : left.front());
  }
};

}  // namespace ipc_test
