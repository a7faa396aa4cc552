/*
 * Carries a tThread object from the creation of its POSIX thread to its clean-up. Resume creates
 * the thread on theThreadProc, which publishes the kernel id, sets a recovery point for hardware
 * faults and calls DoExecute for the object's own work; ThreadDone then unlinks the object,
 * releases a waiting creator and tells the registered listeners. Creator and new thread share the
 * object through atomic flags: bInResume holds a finishing thread back until Resume has let go,
 * and bThreadRunning holds back the delete of an object that does not free itself.
 */
#include "lib_base/threads.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>

#include "lib_base/fault.h"
#include "lib_base/memhooks.h"
#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_base/threadlist.h"

void (*tThread::pGlbThreadExitFn)(unsigned int) = nullptr;

namespace {

const char kThreadsFile[] = "remote/common/lib_base/threads";
constexpr uint64_t kDefaultStackSize = 0x600000;  // 6 MiB
// Step of the waits for another thread's flag. Short, so that a creator or a
// finishing thread is not held up longer than needed.
constexpr int32_t kPollMs = 1;
// How long Resume waits for the new thread to store its id (2 s).
constexpr int32_t kIdWaitMs = 2000;
constexpr int kCreateRetries = 10;
constexpr unsigned int kStartWaitMs = 10000;

const char kStars[] = "****************************************";

// Exists for its constructor, which registers the hook while the program loads. The hook copies a
// thread's memory figure into nMemUsed; relaxed order is enough, as no other data is published
// through it.
struct MemoryMirror {
  MemoryMirror() {
    tmi::setMirror([](tThread* thread, int64_t memory) {
      if (thread != nullptr) thread->nMemUsed.store(memory, std::memory_order_relaxed);
    });
  }
} g_memoryMirror;

void PrintEscapedException() {
  msprintf("\n%s\n", kStars);
  msprintf("*** %s ***\n", "Unexpected exception found");
  msprintf("*** %s ***\n", "tThread::DoExecute()");
  msprintf("%s\n", kStars);
  msprintf("%s %s %s.\n", "Please, contact", "ARVENIC", "Technology Department");
}

// The report of theThreadProc after the fault handler returned to it.
void ReportFault(tThread* thread, const tRecoveryPoint& point, unsigned int tid, int count,
                 unsigned char freeThread) {
  msprintf("%10u%s%s\n", point.nTime, " - ", point.szRecord);
  msprintf(
      "\n****************************************\n"
      "*** Unexpected exception found*** \n"
      "***   theThreadProc - setjmp   *** \n"
      "****************************************\n"
      "Please, contact ARVENICTechnology Department.Thread id %u - exception count%ld\n",
      tid, static_cast<long>(count));
  msprintf("%s%10p%s%d \n", "thread ", static_cast<void*>(thread), " aFreeThread: ", freeThread);
}

}  // namespace

// The kernel's number for the thread, not the POSIX handle; the two are unrelated values.
unsigned int msGetThreadId() { return static_cast<unsigned int>(syscall(SYS_gettid)); }

void Sleep(int32_t ms) {
  if (ms <= 0) return;
  struct timespec req;
  // Split because nanosleep refuses a tv_nsec of a whole second or more: 1500 ms becomes 1 s and
  // 500000000 ns.
  req.tv_sec = ms / 1000;
  req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return;
    req = rem;
  }
}

// A stack of 65536 gives 393216 bytes. A size the system refuses shows up only later, when Resume
// returns 0.
tThread::tThread(tThreadList* list, unsigned char freeThread, int32_t value, uint64_t stack)
    : aFreeThread(freeThread),
      pThreadList(list),
      nStackSize(stack == 0 ? kDefaultStackSize : 6 * stack),
      nValue(value) {
  if (list == nullptr) DoAssert(kThreadsFile, 1500, "tThread: no thread list", 0);
}

tThread::~tThread() {
  // DoExecute sets bRegistered and ThreadDone clears it, so an object that never ran or is already
  // cleaned up skips this.
  if (bRegistered.load()) tThread::ThreadDone();
  // A thread that does not free itself belongs to its creator, whose delete
  // waits for the run to end.
  if (!aFreeThread) {
    while (bThreadRunning.load()) Sleep(kPollMs);
  }
}

// Only raises flags; Execute has to look at them and return by itself. A later call with force 0
// does not take back an earlier forced one.
void tThread::Terminate(unsigned char force) {
  bTerminated.store(1);
  if (force) bForceTerminate.store(1);
}

unsigned char tThread::Resume(eResumeType type, unsigned int& id) {
  unsigned int handle = 0;
  return Resume(type, id, handle);
}

unsigned char tThread::Resume(eResumeType type, unsigned int& id, unsigned int& handle) {
  eResume.store(type);
  id = 0;
  handle = 0;
  bInResume.store(1);
  // Cleared on every way out, as the last touch of the object: a finishing
  // thread waits for it before it may delete itself.
  struct InResume {
    std::atomic<unsigned char>& flag;
    ~InResume() { flag.store(0); }
  } inResume{bInResume};

  // An id is already stored, so no second thread is created. This way out ignores type and leaves
  // handle at 0.
  if (nThreadId.load() != 0) {
    id = nThreadId.load();
    return 1;
  }
  for (int attempt = 0;; ++attempt) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (nStackSize != 0 && pthread_attr_setstacksize(&attr, nStackSize) != 0) {
      pthread_attr_destroy(&attr);
      return 0;
    }
    int rc = pthread_create(&hThread, &attr, theThreadProc, this);
    pthread_attr_destroy(&attr);
    if (rc == 0) break;
    // EAGAIN means a shortage that may pass, so it alone is retried: eleven tries at most with ten
    // pauses of 100 ms, about one second.
    if (rc != EAGAIN || attempt >= kCreateRetries) return 0;
    Sleep(100);
    if (nThreadId.load() != 0) {
      id = nThreadId.load();
      return 1;
    }
  }
  for (int waited = 0; nThreadId.load() == 0 && waited < kIdWaitMs; waited += kPollMs) Sleep(kPollMs);

  // The handle is cut to 32 bits, 0x7f12a3b4c700 to 0xa3b4c700. It also serves as id unless the
  // kernel id is known by the end.
  id = handle = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(hThread));
  if (type == rtStarted) {
    // At most three waits; if the start is still not signalled, Resume returns 1 all the same. The
    // wait for rtDone below has no such limit.
    for (int i = 0; i < 3; ++i)
      if (semStart.Wait(kStartWaitMs)) break;
  } else if (type == rtDone) {
    while (!semEnd.Wait(kStartWaitMs)) {
    }
  }
  if (nThreadId.load() != 0) id = nThreadId.load();
  return 1;
}

void tThread::DoExecute() {
  if (tThreadList* list = pThreadList.load()) list->Link(this);
  bRegistered.store(1);
  std::set_terminate(TerminateAppServer);
  bStarted.store(1);
  if (eResume.load() == rtStarted) semStart.Set();
  try {
    tManageSignal scope(pSignalOwner, kThreadsFile, 1879);
    Execute();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (tAssertException* e) {
    PrintEscapedException();
    // This exception is thrown as a pointer, so the handler has to free it.
    delete e;
  } catch (...) {
    PrintEscapedException();
  }
  bTerminated.store(1);
  tmi::thread::removeThread();
  pMemInfo = nullptr;
}

void tThread::ThreadDone() {
  bRegistered.store(0);
  // The exchange hands the list to one caller only; a later ThreadDone finds null and does not
  // unlink again.
  tThreadList* list = pThreadList.exchange(nullptr);
  if (list != nullptr && bLinked.load()) list->Unlink(this);
  // Must come before the wait for bInResume: a creator in Resume with rtDone clears that flag only
  // after semEnd is set, so the reverse order would leave both waiting forever.
  if (eResume.load() == rtDone) semEnd.Set();
  while (bInResume.load()) Sleep(kPollMs);
  crThread.Enter();
  try {
    for (int i = 0; i < aNotify.Count(); ++i) aNotify[i]->Notification(this, bForceTerminate.load());
  } catch (...) {
    // Released by hand before the exception goes on, or crThread would stay locked.
    crThread.Exit();
    throw;
  }
  crThread.Exit();
  if (pGlbThreadExitFn != nullptr) pGlbThreadExitFn(msGetThreadId());
}

int tThread::setPriority(_eThreadPrior prior) {
  struct sched_param param;
  param.sched_priority = prior == tpHigh ? 2 : prior == tpLow ? -2 : 0;
  return pthread_setschedparam(hThread, SCHED_FIFO, &param);
}

void tWThreadBase::ClearUserMsgList() {
  crWThread.Enter();
  tWThreadBase* app = GetSockApp();
  // The test against this keeps an object that is its own application from calling itself without
  // end.
  if (app != nullptr && app != this) app->ClearUserMsgList();
  crWThread.Exit();
}

extern "C" void* theThreadProc(void* arg) {
  if (arg == nullptr) return nullptr;
  tThread* const thread = static_cast<tThread*>(arg);
  thread->ThreadRunning(1);
  const unsigned int tid = msGetThreadId();
  thread->nThreadId.store(tid);
  // Copied out because the object may already be deleted when the exit branch below needs it.
  // Being const, the local also keeps its value across the jump back to sigsetjmp.
  const unsigned char freeThread = thread->aFreeThread;
  thread->pMemInfo = tmi::thread::addThread(thread);

  const int failedSignal = InstallFaultHandlers();
  if (failedSignal != 0) {
    int err = errno;
    const char* name = failedSignal == SIGSEGV ? "SIGSEGV" : failedSignal == SIGBUS ? "SIGBUS" : "SIGTRAP";
    msprintf("%s%u%s\n", "@@@@ THR: ", tid, " @@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@");
    msprintf("%s%u%s%p%s%-10s%s%03d%s%d%s", "thread: ", tid, " (", static_cast<void*>(thread),
             ") signal ", name, "(", failedSignal, ") err: ", err, "\n");
  }

  tRecoveryPoint point;
  point.nCount = 0;
  point.bExiting = 0;
  point.szRecord[0] = '\0';
  point.nTime = 0;
  void* const altStack = fault_detail::AddAltStack();
  thread->pSignal = &point;
  fault_detail::SetCurrent(&point, thread);

  // Returns 0 when called directly and another value when the fault handler jumps back. The second
  // argument saves the signal mask, so the jump also restores it.
  const int count = sigsetjmp(point.jmpBuf, 1);
  if (count == 0) {
    // Without its fault handlers the thread does not run Execute at all, but still goes through
    // the clean-up below.
    if (failedSignal == 0) thread->DoExecute();
  } else if (point.bExiting) {
    // A fault in the final clean-up: the thread just ends. An object its
    // creator owns is still there, and the creator's delete waits for this.
    if (!freeThread) thread->ThreadRunning(0);
    fault_detail::SetCurrent(nullptr, nullptr);
    fault_detail::RemoveAltStack(altStack);
    return nullptr;
  } else {
    // The fault handler returned here: the run is over, Execute is not resumed.
    thread->bTerminated.store(1);
    tmi::thread::removeThread();
    thread->pMemInfo = nullptr;
    ReportFault(thread, point, tid, count, freeThread);
    if (count == 1) {
      thread->ThreadDone();
      thread->showException("Exception violation", -1.0, 0.0);
      msprintf("%s%10p%s\n", "invalid thread ", static_cast<void*>(thread), " delete ");
    }
    msprintf("%s%10p%s%d \n", "Error thread ", static_cast<void*>(thread), " aFreeThread: ", freeThread);
  }

  // Set before the clean-up starts, so that a fault from here on takes the short exit branch
  // instead of starting the clean-up again.
  point.bExiting = 1;
  thread->ThreadDone();
  thread->pSignal = nullptr;
  fault_detail::SetCurrentThread(nullptr);
  // Last use of the object: it is either deleted here or, once bThreadRunning is 0, open to
  // deletion by its creator. The fault record let go of it just before.
  if (freeThread)
    delete thread;
  else
    thread->ThreadRunning(0);
  fault_detail::SetCurrent(nullptr, nullptr);
  fault_detail::RemoveAltStack(altStack);
  return nullptr;
}
