// Registry of running tThreads. Each node has its own lock, so a thread can
// be found and held without blocking the whole list. Nodes are never removed
// while the list lives: Unlink empties a node and Link reuses free ones.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib_base/critsec.h"
#include "lib_base/array.h"
#include "lib_base/list.h"
#include "lib_base/stringz.h"
#include "lib_base/threads.h"

class tThreadNode : public tCriticalSection {
 public:
  tThreadNode() = default;
  explicit tThreadNode(tThread* thread) : pThread(thread) {}
  ~tThreadNode() override { pThread = nullptr; }

  tThread* pThread = nullptr;  // none: a free node; guarded by the node's lock
  tThreadNode* pPrev = nullptr;
  // Read by walks without crList while a node may be appended behind them.
  std::atomic<tThreadNode*> pNext{nullptr};
};

class tThreadList {
 public:
  // Callback of ForAll/ForAllTryLock: thread, pointer, count (starts at 0;
  // what the callback stores is added to the sum), flag. The result is ignored.
  using tForAllFn = unsigned char (*)(tThread* thread, void* pointer, int32_t& count, unsigned char flag);

  // Value of aTypeMark for the types ended in the first phase of clear.
  static constexpr unsigned char kFirstPhaseMark = 20;

  tThreadList();
  virtual ~tThreadList();
  tThreadList(const tThreadList&) = delete;
  tThreadList& operator=(const tThreadList&) = delete;

  void Link(tThread* thread);
  void Unlink(tThread* thread);

  // First counting thread (started, not terminated) with that kernel id / type.
  tThread* FindThread(unsigned int threadId);
  tThread* FindThread(eThreadType type);
  // As FindThread, but returns the node with its lock held; the caller leaves it.
  tThreadNode* FindThreadWithLock(unsigned int threadId);

  unsigned int ThreadCount();
  unsigned int ThreadCount(eThreadType type);
  // Appends "Total Threads" and one line per type in use; returns the total.
  unsigned int ThreadCountType(tString& out);
  // Appends the kernel ids of the counting threads of the socket-serving types.
  void getThreadHandleList(tAutoArray<unsigned int>& out);

  unsigned int ForAll(tForAllFn callback, void* pointer, unsigned char flag);
  unsigned int ForAllTryLock(tForAllFn callback, void* pointer, unsigned char flag);

  // Ends all threads in two phases and returns once none is linked.
  void clear();
  unsigned char Clearing() const { return bClearing.load(); }
  std::atomic<unsigned char>* GetClearingFlagPtr() { return &bClearing; }

  unsigned char inPreShutDown();
  void inPreShutDown(unsigned char on);
  unsigned char ShouldWaitPreShutDown();
  void ShouldWaitPreShutDown(unsigned char on);

  void AddThreadUserMsgList(tString threadId);
  void DelThreadUserMsgList(tString threadId);
  void setClearThreadMsgBox(const char* computer);
  void CheckThreadUserMsgList();

  static const char* ThreadTypeStr(eThreadType type);

  // Pause between the walks of clear (500 ms); tests shorten it.
  void SetClearPause(int32_t ms) { nClearPauseMs = ms; }

  tCriticalSection crList;
  tCriticalSection crClear;
  tCriticalSection crShutdown;
  tThreadNode* pHead;
  tThreadNode* pTail;  // guarded by crList
  std::atomic<unsigned char> bClearing{0};
  unsigned char bInPreShutDown = 0;
  unsigned char bShouldWaitPreShutDown = 0;
  tStringList lstUserMsg;
  std::atomic<unsigned char> bCheckUserMsg{0};
  tCriticalSection crUserMsg;
  unsigned char aTypeMark[ttCount];

 private:
  // One walk of clear's phase: asks the threads it looks at to terminate and
  // tells whether any remained.
  bool ClearWalk(bool markedOnly);
  template <typename Fn>
  tThread* FirstCounting(Fn match, tThreadNode** lockedNode);
  unsigned int Visit(tForAllFn callback, void* pointer, unsigned char flag);

  int32_t nClearPauseMs = 500;
};

// The process-wide list; none until someone needs it. GetGlobalThreadList
// makes it on first use, once, also when several threads ask at the same time.
extern std::atomic<tThreadList*> glbThreadList;
tThreadList* GetGlobalThreadList();

// Finds a thread in glbThreadList and keeps its node locked (so it stays
// linked) for the life of the guard.
class tAutoFindThreadLock {
 public:
  tAutoFindThreadLock(unsigned int threadId, tThread*& thread);
  virtual ~tAutoFindThreadLock();
  tAutoFindThreadLock(const tAutoFindThreadLock&) = delete;
  tAutoFindThreadLock& operator=(const tAutoFindThreadLock&) = delete;

  tThreadNode* pNode = nullptr;
};
