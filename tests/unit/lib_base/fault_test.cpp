// Fault recovery runs in child processes (gtest death tests in "threadsafe"
// style: the child re-executes this program, so it starts single-threaded and
// reads ARVENIC_CONSOLEERROR at load like the module does).
#include "lib_base/fault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test_thread.h"

namespace {

// Under a sanitizer the handler installed before ours is the sanitizer's own,
// which reports a fault and exits instead of dying by the signal.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool DiedOfDefaultFaultAction(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGSEGV;
  return kSanitized && WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// In the working directory, which differs per build; the same in the death
// test's child, which runs the test body again.
std::string TempPath(const char* name) { return std::string(name) + ".log"; }

// A real hardware fault: a read of a page without access rights.
void Fault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  volatile const char* p = static_cast<const char*>(page);
  (void)*p;
}

// Exit codes of the children: 0 all well, else which check failed.
enum ChildExit { kOk = 0, kWrongFile = 2, kNoDelete = 3, kNoRecord = 4, kStillListed = 5, kPrevious = 42 };

void PreviousHandler(int) { _exit(kPrevious); }

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One file per test: ctest may run them side by side.
    path_ = TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string path_;
};

// Starts a self-deleting thread that faults; returns once it is deleted.
void RunFaultingThread(tThreadList* list) {
  TestEvent destroyed;
  auto* t = new TestThread(list, 1, [](TestThread&) { Fault(); });
  t->destroyed = &destroyed;
  unsigned int id = 0;
  if (t->Resume(rtCreated, id) != 1) _exit(1);
  destroyed.Wait();
}

// Child of the first test: the file named at load gets the records.
[[noreturn]] void FaultAndCheckRecords() {
  const char* env = getenv("ARVENIC_CONSOLEERROR");
  const std::string path = env != nullptr ? env : "";
  struct stat named;
  struct stat open;
  if (stat(path.c_str(), &named) != 0 || fstat(stErrorHandler::FatalErrorFd(), &open) != 0 ||
      named.st_ino != open.st_ino)
    _exit(kWrongFile);
  QuickList list;
  RunFaultingThread(&list);  // the process lives on
  if (list.ThreadCount() != 0 || list.pHead->pThread != nullptr) _exit(kStillListed);
  std::string text = ReadFile(path);
  if (text.rfind("earlier text\n", 0) != 0) _exit(kWrongFile);
  if (text.find("\nApplication Server Error: thread @") == std::string::npos ||
      text.find(" Signal # 11 received               \n") == std::string::npos ||
      text.find("Jump THR: ") == std::string::npos)
    _exit(kNoRecord);
  // The handler stays in place for the next fault of the same signal.
  RunFaultingThread(&list);
  std::string again = ReadFile(path);
  size_t first = again.find(" Signal # 11 ");
  if (first == std::string::npos || again.find(" Signal # 11 ", first + 1) == std::string::npos) _exit(kNoRecord);
  exit(kOk);  // a normal exit, so that sanitizers report what they saw
}

TEST_F(FaultTest, FaultEndsOnlyTheModuleThreadAndAppendsTheRecord) {
  {
    std::ofstream pre(path_);
    pre << "earlier text\n";
  }
  setenv("ARVENIC_CONSOLEERROR", path_.c_str(), 1);
  EXPECT_EXIT(FaultAndCheckRecords(), ::testing::ExitedWithCode(kOk), "");
  unsetenv("ARVENIC_CONSOLEERROR");
  unlink(path_.c_str());
}

TEST_F(FaultTest, FaultOnAnotherThreadGoesToThePreviousHandler) {
  EXPECT_EXIT(
      {
        stErrorHandler::OpenFatalErrorFile(path_.c_str());
        signal(SIGSEGV, PreviousHandler);
        QuickList list;
        RunFaultingThread(&list);  // ours: recovered, the previous one not called
        std::thread foreign(Fault);
        foreign.join();
        exit(kOk);
      },
      ::testing::ExitedWithCode(kPrevious), "");
  unlink(path_.c_str());
}

TEST_F(FaultTest, FaultWithoutPreviousHandlerEndsTheProcess) {
  EXPECT_EXIT(
      {
        stErrorHandler::OpenFatalErrorFile(path_.c_str());
        QuickList list;
        RunFaultingThread(&list);
        Fault();  // the host's own thread: default action
        _exit(kOk);
      },
      DiedOfDefaultFaultAction, "");
  unlink(path_.c_str());
}

// Faults in ThreadDone, which the start routine runs after Execute.
class FaultInDone : public TestThread {
 public:
  FaultInDone(tThreadList* list) : TestThread(list, 0, nullptr) {}
  void ThreadDone() override {
    tThread::ThreadDone();
    if (bTerminated.load()) Fault();
  }
};

[[noreturn]] void FaultInCleanUp(const std::string& path) {
  stErrorHandler::OpenFatalErrorFile(path.c_str());
  QuickList list;
  FaultInDone t(&list);
  unsigned int id = 0;
  if (t.Resume(rtCreated, id) != 1) _exit(1);
  while (t.bThreadRunning.load()) Sleep(1);  // cleared although the clean-up faulted
  std::string text = ReadFile(path);
  if (text.find("\nApplication Server Error: Unable to find thread @") == std::string::npos ||
      text.find(" - free: 0 terminated: 1\n") == std::string::npos)
    _exit(kNoRecord);
  exit(kOk);
}

TEST_F(FaultTest, FaultDuringTheFinalCleanUpEndsTheThread) {
  EXPECT_EXIT(FaultInCleanUp(path_), ::testing::ExitedWithCode(kOk), "");
  unlink(path_.c_str());
}

TEST(FatalErrorFile, MissingFileIsCreatedAndUnwritableFallsBackToStandardError) {
  std::string path = TempPath("console_error_new");
  unlink(path.c_str());
  stErrorHandler::OpenFatalErrorFile(path.c_str());
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  stErrorHandler::OpenFatalErrorFile("/nonexistent-dir/x/console_error.log");
  EXPECT_EQ(stErrorHandler::_FdError, stderr);
  EXPECT_EQ(stErrorHandler::FatalErrorFd(), STDERR_FILENO);
  unlink(path.c_str());
}

TEST(ManageSignal, WithoutOwnerIsInert) {
  tManageSignal scope(nullptr, "file", 7);
  EXPECT_EQ(scope.pThread, nullptr);
  EXPECT_EQ(scope.nLine, 0);
  EXPECT_EQ(scope.szFile[0], '\0');
  char texts[10][256];
  getThreadMsg(texts);
  EXPECT_STREQ(texts[0], "Error thread");
  EXPECT_STREQ(texts[4], "theThreadProc -DoExecute()");
  EXPECT_STREQ(texts[9], "Thread Info");
}

}  // namespace
