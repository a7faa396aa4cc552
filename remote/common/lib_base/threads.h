// The base library's thread object: one detached POSIX thread running the
// object's virtual Execute, registered in a tThreadList while it runs, with a
// recovery point for hardware faults (fault.h) and, when asked, deleting
// itself when its run ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "lib_base/critsec.h"
#include "lib_base/array.h"
#include "lib_base/stringz.h"

class tThreadList;
class tThreadNode;
class TMemoryStream;
struct tRecoveryPoint;

// What Resume waits for after creating the thread.
enum eResumeType : int32_t {
  rtCreated = 0,  // return once the thread is created
  rtStarted = 1,  // also wait until DoExecute has started
  rtDone = 2,     // also wait until ThreadDone has run
};

enum _eThreadPrior : int32_t { tpNormal = 0, tpHigh = 1, tpLow = -1 };

// Kinds of threads (only the low 8 bits of Type() count).
enum eThreadType : int32_t {
  ttThread = 0,
  ttWThread,
  ttLSThread,
  ttRmtSockThread,
  ttJobThread,
  ttIPCJobThread,
  ttWebJobThread,
  ttWebJobExThread,
  ttSockServer,
  ttSecureSockServer,
  ttDbgSockThread,
  ttMonitSockThread,
  ttSockClientMonitor,
  ttHttpThread,
  ttDizoRizada,
  ttFtpThread,
  ttFtpServer,
  ttRPCThread,
  ttRpcSockThread,
  ttLBSockThread,
  ttHttpsThread,
  ttHttpsServer,
  ttFileRmt,
  ttGenThread,
  ttVtThread,
  ttGenServer,
  ttVtServer,
  ttSockClientListener,
  ttFileServerSockThread,
  ttHttpCfgRefreshThread,
  ttTCPServer,
  ttTCPThread,
  ttJobTCPThread,
  ttRmtWTThread,
  ttDoravelTelnetServerThread,
  ttDoravelTelnetWTThread,
  ttDoravelRmtSockThread,
  ttCompilerThread,
  ttVtJobAppThread,
  tt4GLJobThread,
  ttSQLiteWThread,
  ttSQLiteThread,
  ttRestServerThread,
  ttCount  // 43
};

// State the thread list reads without calling virtual operations. The flags
// are written by one thread and polled by others, hence atomic.
class tThreadBase {
 public:
  tThreadBase() = default;
  virtual ~tThreadBase() = default;
  tThreadBase(const tThreadBase&) = delete;
  tThreadBase& operator=(const tThreadBase&) = delete;

  void ThreadRunning(unsigned char on) { bThreadRunning.store(on); }

  std::atomic<unsigned char> bStarted{0};
  std::atomic<unsigned char> bTerminated{0};
  std::atomic<unsigned char> bForceTerminate{0};
  std::atomic<unsigned char> bThreadRunning{0};
};

class tThread : public tThreadBase {
 public:
  // list is required (a null list is an assertion). stack is the stack unit:
  // the thread gets six of them, 6 MiB when it is 0.
  tThread(tThreadList* list, unsigned char aFreeThread, int32_t value, uint64_t stack);
  ~tThread() override;

  virtual eThreadType Type() = 0;
  virtual void Execute() = 0;
  virtual const char* clName() = 0;
  virtual int DisableConn() { return 0; }
  virtual int EnableConn() { return 0; }
  virtual int TempDisableConn() { return 0; }
  virtual int GetConnStatus() { return 1; }
  virtual int getMonitorInfo(TMemoryStream* stream, unsigned char flag) { return 0; }
  virtual unsigned char isMonitorEnabled() = 0;
  virtual void SendUserMsg(tString& text) = 0;
  virtual void ClearUserMsgList() = 0;
  virtual void DoAppKill() = 0;
  virtual void DoKill() = 0;
  virtual tString ComputerName() = 0;
  virtual tString UserName() = 0;
  virtual const char* ThreadComments() { return nullptr; }
  virtual unsigned char Terminated() { return bTerminated.load(); }
  virtual void Terminate(unsigned char force);
  virtual void showException(const char* text, double a, double b) {}
  virtual void Notification(tThread* finished, unsigned char force) {}
  virtual void ThreadDone();

  // Starts the thread; 1 when it was started (or already runs), 0 when it
  // could not be. id receives the kernel thread id once known, handle the low
  // 32 bits of the POSIX handle.
  unsigned char Resume(eResumeType type, unsigned int& id, unsigned int& handle);
  unsigned char Resume(eResumeType type, unsigned int& id);

  // Runs on the new thread: links, runs Execute, catches what escapes it.
  void DoExecute();

  int32_t priority() const { return nPriority; }
  int setPriority(_eThreadPrior prior);

  // Called at the end of every ThreadDone with the kernel thread id when set.
  static void (*pGlbThreadExitFn)(unsigned int threadId);

  std::atomic<unsigned int> nThreadId{0};
  tThread* pSignalOwner = nullptr;
  std::atomic<unsigned char> bLinked{0};
  pthread_t hThread{};
  void* pMemInfo = nullptr;
  int32_t nPriority = 0;
  tSemaphore semEnd;
  tSemaphore semStart;
  std::atomic<int32_t> eResume{-1};
  std::atomic<unsigned char> bInResume{0};
  unsigned char aFreeThread;
  std::atomic<unsigned char> bRegistered{0};
  tArray<tThread> aNotify;
  std::atomic<int64_t> nMemUsed{0};
  std::atomic<unsigned char> bClearMsgBox{0};
  std::atomic<tThreadList*> pThreadList;
  tThreadNode* pNode = nullptr;  // guarded by the node's lock
  tCriticalSection crThread;
  uint64_t nStackSize;
  int32_t nValue;
  tRecoveryPoint* pSignal = nullptr;
};

// Worker thread serving a socket application.
class tWThreadBase : public tThread {
 public:
  using tThread::tThread;
  void ClearUserMsgList() override;
  virtual tWThreadBase* GetSockApp() { return nullptr; }

  tCriticalSection crWThread;
};

// Start routine of every tThread; the argument is the thread object.
extern "C" void* theThreadProc(void* thread);

inline int32_t threadIDtoMSInt(unsigned int id) { return static_cast<int32_t>(id); }

// Sleeps ms milliseconds; an interruption by a signal sleeps on for the
// remaining time, any other failure ends the sleep.
void Sleep(int32_t ms);

// Kernel id of the calling thread.
unsigned int msGetThreadId();
