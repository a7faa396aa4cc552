/*
 * Keeps the registry of threads as a linked chain of nodes, each with its own lock. Link puts a
 * thread into a free node or appends a new one, and Unlink empties the node again. Searches,
 * counts and callbacks walk from pHead, locking one node at a time, so their results are not a
 * snapshot of the whole list. clear asks the threads to terminate and repeats its walk until they
 * have unlinked themselves. A separate list of thread ids under crUserMsg tracks whose user
 * messages are to be cleared.
 */
#include "lib_base/threadlist.h"

#include <strings.h>

#include <cstdlib>
#include <mutex>

std::atomic<tThreadList*> glbThreadList{nullptr};

tThreadList* GetGlobalThreadList() {
  tThreadList* list = glbThreadList.load(std::memory_order_acquire);
  if (list != nullptr) return list;
  static std::mutex makeLock;
  std::lock_guard<std::mutex> guard(makeLock);
  // Looked at again under the mutex, because another thread may have made the list while this one
  // waited. The release store pairs with the acquire loads, so whoever sees the pointer also sees
  // a constructed list.
  list = glbThreadList.load(std::memory_order_acquire);
  if (list == nullptr) {
    list = new tThreadList();
    glbThreadList.store(list, std::memory_order_release);
  }
  return list;
}

namespace {

// Indexed by the numeric thread type, as are aTypeMark and the two number lists below; the order
// must stay in step with eThreadType.
const char* const kTypeNames[ttCount] = {
    "Thread",          "WThread",          "LSThread",
    "RmtSockThread",   "JobThread",        "IPCJobThread",
    "WebJobThread",    "WebJobExThread",   "SockServer",
    "SecureSockServer", "DbgSockThread",   "MonitSockThread",
    "SockClientMonitor", "HttpThread",     "DizoRizada",
    "FtpThread",       "FtpServer",        "RPCThread",
    "RpcSockThread",   "LBSockThread",     "HttpsThread",
    "HttpsServer",     "FileRmt",          "GenThread",
    "VtThread",        "GenServer",        "VtServer",
    "SockClientListener", "FileServerSockThread", "HttpCfgRefreshThread",
    "TCPServer",       "TCPThread",        "JobTCPThread",
    "RmtWTThread",     "DoravelTelnetServerThread", "DoravelTelnetWTThread",
    "DoravelRmtSockThread", "CompilerThread", "VtJobAppThread",
    "4GLJobThread",    "SQLiteWThread",    "SQLiteThread",
    "RestServerThread"};

// Types that clear does not end in its first phase.
const int kUnmarkedTypes[] = {0, 8, 9, 14, 16, 21, 25, 26, 30, 34, 37, 38, 39, 40, 41};
// Types whose ids getThreadHandleList reports.
const int kHandleListTypes[] = {3, 4, 5, 7, 18, 32, 36};

// Call it with the node's lock held, so that the thread cannot be unlinked between the null test
// and the reads.
bool Counting(tThread* thread) {
  return thread != nullptr && thread->bStarted.load() != 0 && thread->bTerminated.load() == 0;
}

// The mask leaves 0 to 255, which can still exceed ttCount, so callers check before indexing an
// array.
unsigned int TypeIndex(tThread* thread) { return static_cast<unsigned int>(thread->Type()) & 0xFF; }

bool InHandleList(unsigned int type) {
  for (int t : kHandleListTypes)
    if (static_cast<unsigned int>(t) == type) return true;
  return false;
}

}  // namespace

tThreadList::tThreadList() {
  // One empty node exists from the start, so Link can append through pTail without a null test.
  pHead = pTail = new tThreadNode();
  for (unsigned char& mark : aTypeMark) mark = kFirstPhaseMark;
  for (int t : kUnmarkedTypes) aTypeMark[t] = 0;
}

tThreadList::~tThreadList() {
  clear();
  crList.Enter();
  tThreadNode* node = pTail;
  while (node != nullptr) {
    tThreadNode* prev = node->pPrev;
    delete node;
    node = prev;
  }
  pHead = pTail = nullptr;
  crList.Exit();
}

void tThreadList::Link(tThread* thread) {
  for (tThreadNode* node = pHead; node != nullptr; node = node->pNext.load()) {
    // The null test and the claim happen under the node's lock, so two threads linking at once
    // cannot take the same node.
    if (!node->TryEnter()) continue;  // busy: pass it over
    if (node->pThread == nullptr) {
      node->pThread = thread;
      thread->pNode = node;
      thread->bLinked.store(1);
      node->Exit();
      return;
    }
    node->Exit();
  }
  tThreadNode* node = new tThreadNode(thread);
  thread->pNode = node;
  crList.Enter();
  // The node is filled and its pPrev set before pNext publishes it, since walks read pNext without
  // crList. crList keeps two appends from using the same tail.
  node->pPrev = pTail;
  pTail->pNext.store(node);
  pTail = node;
  crList.Exit();
  thread->bLinked.store(1);
}

void tThreadList::Unlink(tThread* thread) {
  if (thread == nullptr || !thread->bLinked.load()) return;
  tThreadNode* node = thread->pNode;
  if (node == nullptr) return;
  // Waits for any walk or tAutoFindThreadLock holding this node, so a holder can rely on pThread
  // until it leaves the lock.
  node->Enter();
  thread->pNode = nullptr;
  node->pThread = nullptr;
  node->Exit();
  thread->bLinked.store(0);
}

// Walks to the first counting thread that match accepts. With lockedNode given, the matching node
// stays locked and is handed out; otherwise the lock is left before returning, and the thread may
// unlink at any time after that.
template <typename Fn>
tThread* tThreadList::FirstCounting(Fn match, tThreadNode** lockedNode) {
  for (tThreadNode* node = pHead; node != nullptr; node = node->pNext.load()) {
    node->Enter();
    tThread* thread = node->pThread;
    if (Counting(thread) && match(thread)) {
      if (lockedNode != nullptr)
        *lockedNode = node;  // the caller leaves the lock
      else
        node->Exit();
      return thread;
    }
    node->Exit();
  }
  return nullptr;
}

tThread* tThreadList::FindThread(unsigned int threadId) {
  return FirstCounting([threadId](tThread* t) { return t->nThreadId.load() == threadId; }, nullptr);
}

tThread* tThreadList::FindThread(eThreadType type) {
  unsigned int wanted = static_cast<unsigned int>(type) & 0xFF;
  return FirstCounting([wanted](tThread* t) { return TypeIndex(t) == wanted; }, nullptr);
}

tThreadNode* tThreadList::FindThreadWithLock(unsigned int threadId) {
  tThreadNode* node = nullptr;
  FirstCounting([threadId](tThread* t) { return t->nThreadId.load() == threadId; }, &node);
  return node;
}

unsigned int tThreadList::ThreadCount() {
  unsigned int count = 0;
  for (tThreadNode* node = pHead; node != nullptr; node = node->pNext.load()) {
    node->Enter();
    if (Counting(node->pThread)) ++count;
    node->Exit();
  }
  return count;
}

unsigned int tThreadList::ThreadCount(eThreadType type) {
  unsigned int wanted = static_cast<unsigned int>(type) & 0xFF;
  unsigned int count = 0;
  for (tThreadNode* node = pHead; node != nullptr; node = node->pNext.load()) {
    node->Enter();
    if (Counting(node->pThread) && TypeIndex(node->pThread) == wanted) ++count;
    node->Exit();
  }
  return count;
}

// A type outside the name table adds to the total but gets no line. Types 1, 1 and 4 give a total
// of 3, then "WThread ... 2" and "JobThread ... 1".
unsigned int tThreadList::ThreadCountType(tString& out) {
  unsigned int perType[ttCount] = {};
  unsigned int total = 0;
  for (tThreadNode* node = pHead; node != nullptr; node = node->pNext.load()) {
    node->Enter();
    if (Counting(node->pThread)) {
      ++total;
      unsigned int type = TypeIndex(node->pThread);
      if (type < ttCount) ++perType[type];
    }
    node->Exit();
  }
  tString line;
  line.sprintf("%30s ... %u\n", "Total Threads", total);
  out.Concat(line);
  for (int type = 0; type < ttCount; ++type) {
    if (perType[type] == 0) continue;
    line.sprintf("%30s ... %u\n", kTypeNames[type], perType[type]);
    out.Concat(line);
  }
  return total;
}

void tThreadList::getThreadHandleList(tAutoArray<unsigned int>& out) {
  for (tThreadNode* node = pHead; node != nullptr; node = node->pNext.load()) {
    node->Enter();
    tThread* thread = node->pThread;
    if (Counting(thread) && InHandleList(TypeIndex(thread))) out.Add(new unsigned int(thread->nThreadId.load()));
    node->Exit();
  }
}

// The callback runs with the node locked and also gets threads that have not started or have
// already terminated. Callbacks storing 2, 0 and 3 in count return 5; count is reset after each.
unsigned int tThreadList::Visit(tForAllFn callback, void* pointer, unsigned char flag) {
  unsigned int sum = 0;
  int32_t count = 0;
  for (tThreadNode* node = pHead; node != nullptr; node = node->pNext.load()) {
    // A busy node is passed over: its thread may be finishing right now.
    if (!node->TryEnter()) continue;
    if (node->pThread != nullptr) {
      callback(node->pThread, pointer, count, flag);
      sum += static_cast<unsigned int>(count);
      count = 0;
    }
    node->Exit();
  }
  return sum;
}

unsigned int tThreadList::ForAll(tForAllFn callback, void* pointer, unsigned char flag) {
  // Once clear has begun this visits nothing, whereas ForAllTryLock goes on working; otherwise the
  // two are the same.
  if (bClearing.load()) return 0;
  return Visit(callback, pointer, flag);
}

unsigned int tThreadList::ForAllTryLock(tForAllFn callback, void* pointer, unsigned char flag) {
  return Visit(callback, pointer, flag);
}

// A thread counts as remaining while it is linked, even if it was already asked to end; only
// Unlink makes it disappear. The marked walk skips types marked 0 or out of range and asks only
// running threads, while the full walk also asks those not yet started.
bool tThreadList::ClearWalk(bool markedOnly) {
  bool remaining = false;
  for (tThreadNode* node = pHead; node != nullptr; node = node->pNext.load()) {
    node->Enter();
    // Catching here makes sure the node's lock is left even when a thread's method throws.
    try {
      tThread* thread = node->pThread;
      if (thread != nullptr) {
        bool counts = true;
        if (markedOnly) {
          unsigned int type = TypeIndex(thread);
          counts = type < ttCount && aTypeMark[type] == kFirstPhaseMark;
        }
        if (counts) {
          remaining = true;
          if (!thread->Terminated() && (!markedOnly || Counting(thread))) thread->Terminate(1);
        }
      }
    } catch (...) {
      // A thread that throws from Type/Terminated/Terminate is passed over.
    }
    node->Exit();
  }
  return remaining;
}

// The first caller sets bClearing and does the work; a later one returns at once without waiting
// for it. Each phase sleeps after every walk, also the last, so an empty list takes two pauses,
// 1000 ms by default.
void tThreadList::clear() {
  if (bClearing.load()) return;
  crClear.Enter();
  if (bClearing.load()) {
    crClear.Exit();
    return;
  }
  bClearing.store(1);
  crClear.Exit();
  // First the marked kinds, so that they are gone before the rest is asked.
  for (;;) {
    bool remaining = ClearWalk(true);
    Sleep(nClearPauseMs);
    if (!remaining) break;
  }
  for (;;) {
    bool remaining = ClearWalk(false);
    Sleep(nClearPauseMs);
    if (!remaining) break;
  }
}

// The two shutdown flags are plain bytes, so reads and writes both go through crShutdown.
unsigned char tThreadList::inPreShutDown() {
  tCriticalSectionLock guard(crShutdown);
  return bInPreShutDown;
}

void tThreadList::inPreShutDown(unsigned char on) {
  tCriticalSectionLock guard(crShutdown);
  bInPreShutDown = on;
}

unsigned char tThreadList::ShouldWaitPreShutDown() {
  tCriticalSectionLock guard(crShutdown);
  return bShouldWaitPreShutDown;
}

void tThreadList::ShouldWaitPreShutDown(unsigned char on) {
  tCriticalSectionLock guard(crShutdown);
  bShouldWaitPreShutDown = on;
}

void tThreadList::AddThreadUserMsgList(tString threadId) {
  tCriticalSectionLock guard(crUserMsg);
  // An id is kept once, so a single delete removes it.
  if (lstUserMsg.Find(threadId.c_str()) < 0) lstUserMsg.AddString(threadId.c_str());
}

void tThreadList::DelThreadUserMsgList(tString threadId) {
  tCriticalSectionLock guard(crUserMsg);
  int32_t index = lstUserMsg.Find(threadId.c_str());
  if (index >= 0) lstUserMsg.DeleteString(index);
}

// Marks the listed threads whose computer name matches, ignoring case; CheckThreadUserMsgList does
// the clearing later. A null computer marks none.
void tThreadList::setClearThreadMsgBox(const char* computer) {
  {
    tCriticalSectionLock guard(crUserMsg);
    for (int32_t i = 0; i < lstUserMsg.GetCount(); ++i) {
      unsigned int id = static_cast<unsigned int>(strtol(lstUserMsg.GetString(i), nullptr, 10));
      tThread* thread = FindThread(id);
      if (thread == nullptr) continue;
      tString name = thread->ComputerName();
      if (computer != nullptr && strcasecmp(name.c_str(), computer) == 0) thread->bClearMsgBox.store(1);
    }
  }
  // Raised after the marks are in place, so a check that sees it finds them.
  bCheckUserMsg.store(1);
}

void tThreadList::CheckThreadUserMsgList() {
  if (!bCheckUserMsg.load()) return;
  tCriticalSectionLock guard(crUserMsg);
  int32_t index = 0;
  while (index < lstUserMsg.GetCount()) {
    tString entry(lstUserMsg.GetString(index));
    tThread* thread = FindThread(static_cast<unsigned int>(strtol(entry.c_str(), nullptr, 10)));
    // Entries without a running thread or without a mark stay in the list.
    if (thread == nullptr || !thread->bClearMsgBox.load()) {
      ++index;
      continue;
    }
    thread->ClearUserMsgList();
    // Takes crUserMsg a second time on this thread, so that lock must allow re-entry. With the
    // middle of three entries marked, index stays 1 and the third is looked at next.
    DelThreadUserMsgList(entry);  // the next entry moves into this index
    thread->bClearMsgBox.store(0);
  }
  // Reset while crUserMsg is still held, so no new mark can slip in between the walk and the
  // reset.
  bCheckUserMsg.store(0);
}

// Unmasked, unlike TypeIndex: 4 gives "JobThread", and a negative value turns into a large index
// and gets the fallback text.
const char* tThreadList::ThreadTypeStr(eThreadType type) {
  unsigned int index = static_cast<unsigned int>(type);
  return index < ttCount ? kTypeNames[index] : "*** UNKNOW ***";
}

// With no list or no match, thread is left untouched, so the caller should set it to null
// beforehand or test pNode. It does not create the list.
tAutoFindThreadLock::tAutoFindThreadLock(unsigned int threadId, tThread*& thread) {
  tThreadList* list = glbThreadList.load(std::memory_order_acquire);
  if (list == nullptr) return;
  pNode = list->FindThreadWithLock(threadId);
  if (pNode != nullptr) thread = pNode->pThread;
}

tAutoFindThreadLock::~tAutoFindThreadLock() {
  // Leaves the lock that FindThreadWithLock took; until then Unlink of this thread waits.
  if (pNode != nullptr) pNode->Exit();
}
