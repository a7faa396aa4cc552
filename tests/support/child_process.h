// Ending a child process the tests started.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace support {

// Sends SIGTERM to pid and waits for it: its exit status, -1 when a signal
// ended it. pid is -1 afterwards; with no child, status comes back as it is.
inline int terminateAndReap(pid_t& pid, int status) {
  if (pid <= 0) return status;
  kill(pid, SIGTERM);
  int raw = 0;
  waitpid(pid, &raw, 0);
  pid = -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace support
