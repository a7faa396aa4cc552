// Fault recovery of the base library's threads and the fatal-error file.
//
// The module lives inside someone else's process, so the fault handler acts
// only for the module's own threads (those running inside theThreadProc); a
// fault on any other thread goes to whatever handler was installed before.
// Everything the handler does is async-signal-safe: no locks, no allocation,
// no stdio; texts are formatted by hand and written with write(2).
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstdio>

class tThread;

// The fatal-error file: opened once at load, in append mode, named by
// ARVENIC_CONSOLEERROR or "console_error.log"; standard error when it cannot
// be opened. It stays open for the life of the process.
struct stErrorHandler {
  static FILE* _FdError;
  // Opens `name` (or "console_error.log" when null) for appending and makes it
  // the fatal-error file; falls back to standard error. Called by the static
  // initialiser; tests call it to redirect the file.
  static void OpenFatalErrorFile(const char* name);
  // Descriptor the fault handler writes to (the stream's own descriptor).
  static int FatalErrorFd();
};

// Second report stream: standard error.
extern FILE* ARVENIC_fFileLog;

// Where the fault handler returns to on a faulting module thread: taken by
// theThreadProc in its own frame, which stays active for the whole run.
struct tRecoveryPoint {
  volatile sig_atomic_t nCount;    // faults that jumped here; the jump value
  volatile sig_atomic_t bExiting;  // set once the thread's final clean-up began
  sigjmp_buf jmpBuf;
  // The last fault record and its time, kept for the report that the start
  // routine prints through the module log once it is out of the handler.
  char szRecord[96];
  unsigned int nTime;
};

// Recovery-point scope. With no owner it is inert. With an owner it only
// records where the scope was opened: a jump point taken inside a constructor
// is dead once the constructor returns, so faults always return to the start
// routine's recovery point, which lives for the whole run of the thread.
class tManageSignal {
 public:
  tManageSignal(tThread* thread, const char* file, int line);
  ~tManageSignal();
  tManageSignal(const tManageSignal&) = delete;
  tManageSignal& operator=(const tManageSignal&) = delete;

  int nCount;
  tManageSignal* pPrevSignal;
  tThread* pThread;
  char szFile[512];
  int nLine;
  int nReserved;
};

// Fault handler for SIGSEGV, SIGBUS and SIGTRAP (installed with sigaction by
// InstallFaultHandlers). Never returns on a module thread.
void sigseg(int signal, siginfo_t* info, void* context);

// Installs sigseg for SIGSEGV, SIGBUS and SIGTRAP once per process,
// remembering the handlers installed before so that faults of other threads
// reach them. Returns 0 on success, else the signal whose installation failed
// (errno tells why); a later call tries again.
int InstallFaultHandlers();

// Writes the exit report of a fatal signal to both streams and the module log.
int sigseg_exit(int signal);

// Fills ten 256-character texts with the thread report's words.
void getThreadMsg(char (*texts)[256]);

namespace fault_detail {
// The calling thread's recovery point and thread while theThreadProc runs;
// set and cleared by theThreadProc only.
void SetCurrent(tRecoveryPoint* point, tThread* thread);
void SetCurrentThread(tThread* thread);
// Gives the calling thread an alternate signal stack (when it has none), so
// that a stack overflow can still be handled; RemoveAltStack undoes it.
void* AddAltStack();
void RemoveAltStack(void* stack);
}  // namespace fault_detail
