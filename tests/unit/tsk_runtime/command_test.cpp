// Starting external programs from an argument vector, their exit codes,
// and ending them; no child is left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tsk/lin_util.h"

using namespace Tessaro;
using tsk_util::_PROCESS_INFORMATION;

namespace {

std::string tempPath(const char* tag) {
  return std::string("/tmp/tsk_cmd_") + std::to_string(getpid()) + "_" + tag;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv to its end (a safety net kills it) and gives its exit status.
int run(const std::vector<std::string>& argv) {
  uint64_t error = 99;
  _PROCESS_INFORMATION pi;
  if (!tsk_util::logExecuteCommand(argv, &error, &pi)) return -1000 - static_cast<int>(error);
  int status = -1;
  if (!tsk_util::logWaitCommand(&pi, 30000, &status)) {
    tsk_util::logKillCommand(&pi, nullptr);
    return -2000;
  }
  EXPECT_EQ(pi.hProcess, -1);
  return status;
}

TEST(CommandExecution, ArgumentsReachTheChildIntact) {
  const std::string out = tempPath("args");
  const std::vector<std::string> args = {"a b", "c\"d", "it's", "  lead", "", "$HOME", "semi;colon", "*"};
  std::vector<std::string> argv = {"/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0\"", out};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run(argv), 0);
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(readAll(out), expected);
  unlink(out.c_str());
}

TEST(CommandExecution, ExitCodes) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/true"}, 0},
      {{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9},
      // Started all the same: the child reports the missing file (2) itself.
      {{"/nonexistent/program"}, ENOENT},
      // The program path is not searched for.
      {{"sh", "-c", "exit 0"}, ENOENT},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.argv), c.status) << c.argv[0];
}

TEST(CommandExecution, ALineIsSplitAtBlanksIntoAtMostFiftyWords) {
  const std::string script = tempPath("count.sh");
  {
    std::ofstream(script) << "#!/bin/sh\nexit $#\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  std::string line = script;
  for (int i = 0; i < 60; ++i) line += "  w" + std::to_string(i);
  uint64_t error = 99;
  _PROCESS_INFORMATION pi;
  ASSERT_TRUE(tsk_util::logExecuteCommand(line.c_str(), false, "", &error, &pi));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(pi.hProcess, pi.hThread);
  int status = -1;
  ASSERT_TRUE(tsk_util::logWaitCommand(&pi, 30000, &status));
  EXPECT_EQ(status, 49);  // the program and 49 arguments
  unlink(script.c_str());

  EXPECT_FALSE(tsk_util::logExecuteCommand("/bin/true", false, "", nullptr, &pi));
  EXPECT_FALSE(tsk_util::logExecuteCommand(nullptr, false, "", &error, &pi));
  EXPECT_EQ(error, ~uint64_t{0});
  error = 0;
  EXPECT_FALSE(tsk_util::logExecuteCommand("/bin/true", false, nullptr, &error, &pi));
  EXPECT_EQ(error, ~uint64_t{0});
}

TEST(CommandExecution, EndingAChildReapsIt) {
  uint64_t error = 99;
  _PROCESS_INFORMATION pi;
  ASSERT_TRUE(tsk_util::logExecuteCommand(std::vector<std::string>{"/bin/sleep", "30"}, &error, &pi));
  const pid_t pid = static_cast<pid_t>(pi.hThread);
  std::string message;
  EXPECT_TRUE(tsk_util::logKillCommand(&pi, &message));
  EXPECT_EQ(pi.hProcess, -1);
  // Reaped already: no zombie is left for anyone to collect.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(tsk_util::logKillCommand(&pi, &message));
  EXPECT_EQ(message, "Ja finalizado PID: " + std::to_string(pid));
  EXPECT_FALSE(tsk_util::logKillCommand(nullptr, &message));
  EXPECT_EQ(message, "Erro ao desativar PID NULO: ");

  // A child that ended on its own is reaped by the kill as well.
  ASSERT_TRUE(tsk_util::logExecuteCommand(std::vector<std::string>{"/bin/true"}, &error, &pi));
  const pid_t done = static_cast<pid_t>(pi.hThread);
  for (int i = 0; i < 3000; ++i) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(done), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == done) break;
    usleep(1000);
  }
  EXPECT_TRUE(tsk_util::logKillCommand(&pi, &message));
  EXPECT_EQ(waitpid(done, nullptr, WNOHANG), -1);
}

}  // namespace
