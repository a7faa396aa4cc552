// Starting an external program as a child process and ending it again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tsk/lin_util.h"

namespace Tessaro {
namespace tsk_util {

namespace {

// The command-line overload drops words past this count without an error; the vector overload has
// no such limit.
constexpr size_t kMaxWords = 50;

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(char* const* argv) {
  // No PATH search is made, so argv[0] must be a path. The lines below run only when the exec
  // failed.
  execv(argv[0], argv);
  const int e = errno;
  char text[64] = "Processo filho erro: ";
  size_t n = strlen(text);
  char digits[16];
  size_t d = 0;
  // Digits come out lowest first and are copied back in reverse: errno 13 gives '3', '1', then
  // "13".
  unsigned v = static_cast<unsigned>(e);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && d < sizeof digits);
  while (d > 0) text[n++] = digits[--d];
  text[n++] = '\n';
  ssize_t ignored = ::write(STDERR_FILENO, text, n);
  (void)ignored;
  // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
  // and flush a second time. The errno becomes the exit status, so a missing program (ENOENT) ends
  // with 2.
  _exit(e);
}

void report(std::string* message, const std::string& text) {
  if (message != nullptr) *message = text;
  else fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

// True means only that the fork worked; a failed exec shows later, as the child's exit status. On
// false, errorNumber holds fork's errno, or all ones for unusable arguments.
bool logExecuteCommand(const std::vector<std::string>& argv, uint64_t* errorNumber, _PROCESS_INFORMATION* pi) {
  if (errorNumber == nullptr) return false;
  if (pi == nullptr || argv.empty() || argv[0].empty()) {
    *errorNumber = ~uint64_t{0};
    return false;
  }
  *errorNumber = 0;
  memset(pi, 0, sizeof *pi);
  // Built before the fork: the child of a threaded process may not allocate.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    pi->hProcess = -1;
    pi->hThread = 0;
    *errorNumber = static_cast<uint64_t>(errno);
    return false;
  }
  if (pid == 0) execChild(args.data());
  pi->hProcess = pid;
  // hThread keeps the pid after the child has ended, while hProcess turns -1 once it is reaped;
  // the wait and kill functions rely on this pair.
  pi->hThread = pid;
  return true;
}

bool logExecuteCommand(const char* commandLine, bool, const char* required, uint64_t* errorNumber,
                       _PROCESS_INFORMATION* pi) {
  if (errorNumber == nullptr) return false;
  if (commandLine == nullptr || required == nullptr || pi == nullptr) {
    *errorNumber = ~uint64_t{0};
    return false;
  }
  // Words at blanks, no shell: nothing in the line is interpreted.
  std::vector<std::string> words;
  const char* p = commandLine;
  // Quotes do not group: a "b c" becomes the three words a, "b and c".
  while (*p != '\0' && words.size() < kMaxWords) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != ' ') ++p;
    words.emplace_back(start, p);
  }
  if (words.empty()) {
    *errorNumber = ~uint64_t{0};
    return false;
  }
  return logExecuteCommand(words, errorNumber, pi);
}

// A negative timeoutMs blocks until the child ends, 0 looks once, and a positive one polls. After
// a time-out the child still runs and may be waited for again.
bool logWaitCommand(_PROCESS_INFORMATION* pi, int timeoutMs, int* exitStatus) {
  if (pi == nullptr || pi->hProcess == -1 || pi->hThread == 0) return false;
  const pid_t pid = static_cast<pid_t>(pi->hThread);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, timeoutMs < 0 ? 0 : WNOHANG);
    if (r == pid) {
      // A child ended by a signal reports 128 plus its number, so SIGKILL (9) gives 137.
      if (exitStatus != nullptr) *exitStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pi->hProcess = -1;
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool logKillCommand(_PROCESS_INFORMATION* pi, std::string* message) {
  if (pi == nullptr) {
    report(message, "Erro ao desativar PID NULO: ");
    return false;
  }
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pi->hProcess != -1 && pi->hThread != 0) {
    const pid_t pid = static_cast<pid_t>(pi->hThread);
    if (message == nullptr) fprintf(stderr, "Finalizando: \"PID %lu\"\n", static_cast<unsigned long>(pid));
    if (kill(pid, SIGKILL) == 0) {
      // Reaped here: an ended child must not stay behind as a zombie.
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      pi->hProcess = -1;
      return true;
    }
    // Saved first, since the fprintf may change errno.
    const int e = errno;
    fprintf(stderr, "erro kill PID %lu errno>: %d\n", static_cast<unsigned long>(pid), e);
    report(message, "Erro ao desativar PID: " + std::to_string(pid) + " errno: " + std::to_string(e));
    return false;
  }
  report(message, "Ja finalizado PID: " + std::to_string(pi->hThread));
  return true;
}

}  // namespace tsk_util
}  // namespace Tessaro
