/*
 * Counts the memory a thread uses in a thread-local record, so the counters need no lock. Two
 * gates stand before the counting: a process-wide flag set by initFromMain, and the thread's own
 * active and counting flags. The hooks for blocks and sizes feed two totals, used memory and
 * control memory; a change of the first is also passed to an installed mirror function. Adding and
 * removing can further be written to a trace file shared by the threads under one lock. The
 * process flag has to be set before a thread can start counting.
 */
#include "lib_base/memhooks.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib_base/critsec.h"

namespace {

// Plain process-wide bytes, as the accounting was always switched from one
// thread at start; atomics keep the reads well-defined.
std::atomic<unsigned char> inMain{0};
std::atomic<unsigned char> bMemUsedActive{0};
int tcbLogFile = -1;
std::atomic<tmi::MirrorFn> mirrorFn{nullptr};

thread_local tmi::tcb myTcb;

// The common gate of the hooks. A fresh record is active but not counting, so a thread counts
// nothing until startCountingMemory has run on it.
bool Counting() { return inMain.load(std::memory_order_relaxed) && myTcb.bActive && myTcb.bCounting; }

// Hands over the new total, not the change, so it must follow the update of nMemory. Before
// addThread has set pThread there is nothing to mirror to.
void Mirror() {
  tmi::MirrorFn fn = mirrorFn.load(std::memory_order_relaxed);
  if (fn != nullptr && myTcb.pThread != nullptr) fn(myTcb.pThread, myTcb.nMemory);
}

// Serialises writes to the memory trace file "./tmi.log".
tCriticalSection& TraceLock() {
  // Being local to the function, the lock is constructed on first use, whatever the order of
  // static initialisation.
  static tCriticalSection lock;
  return lock;
}

// Must be called after the counter has changed, as newsize is read from the record. The change is
// written without a sign: going from 100 to 60 logs "decr" with change=40. A null address adds an
// "X" to the kind.
void Trace(const char* kind, int64_t before, int64_t change, void* address) {
  if (!myTcb.bTrace || tcbLogFile < 0) return;
  std::string line = std::string("* ") + kind + (address == nullptr ? "X" : "") +
                     " threadId=" + std::to_string(myTcb.nThreadId) + " prevsize=" + std::to_string(before) +
                     " change=" + std::to_string(change) + " newsize=" + std::to_string(myTcb.nMemory) +
                     " addr=" + std::to_string(static_cast<long long>(reinterpret_cast<intptr_t>(address))) + "\n";
  // One lock around one write keeps the lines of different threads from mixing.
  tCriticalSectionLock hold(TraceLock());
  ssize_t ignored = write(tcbLogFile, line.data(), line.size());
  (void)ignored;
}

int64_t UsableSize(void* block) { return static_cast<int64_t>(malloc_usable_size(block)); }

}  // namespace


namespace tmi {

void initFromMain() {
  inMain.store(1);
  // The trace is opened just when the file is already there, and its old content is dropped. The
  // test for -1 makes a repeated call keep the open descriptor.
  if (tcbLogFile == -1 && access("./tmi.log", F_OK) == 0) {
    tcbLogFile = open("./tmi.log", O_WRONLY | O_TRUNC | O_CREAT, S_IWUSR);
  }
}

void exitFromMain() { inMain.store(0); }
unsigned char isInMain() { return inMain.load(); }
void setMirror(MirrorFn fn) { mirrorFn.store(fn); }

namespace thread {

// Has to run on the thread being registered, since it fills that thread's own record. The returned
// pointer is valid while that thread lives. Counting is not started here.
tcb* addThread(tThread* t) {
  myTcb.bActive = 1;
  myTcb.nThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
  myTcb.pThread = t;
  return &myTcb;
}

void removeThread() {
  // The totals and pThread stay in the record; clearing the flags is enough to close the gate.
  myTcb.bActive = 0;
  myTcb.bCounting = 0;
}

void startCountingMemory() {
  // Has no effect before initFromMain or after removeThread, so those calls fix the order.
  if (inMain.load() && myTcb.bActive) myTcb.bCounting = 1;
}
void stopCountingMemory() { myTcb.bCounting = 0; }
unsigned char isCountingMemory() { return Counting() ? 1 : 0; }
void setDebugFlag() { myTcb.bTrace = 1; }
void clearDebugFlag() { myTcb.bTrace = 0; }

int64_t addMemory(int64_t count, void* address) {
  if (!Counting()) return 0;
  int64_t before = myTcb.nMemory;
  myTcb.nMemory += count;
  Mirror();
  Trace("incr", before, count, address);
  return myTcb.nMemory;
}

int64_t removeMemory(int64_t count, void* address) {
  if (!Counting()) return 0;
  int64_t before = myTcb.nMemory;
  myTcb.nMemory -= count;
  Mirror();
  Trace("decr", before, count, address);
  return myTcb.nMemory;
}

void setMemory(int64_t value) {
  if (!Counting()) return;
  myTcb.nMemory = value;
  Mirror();
}

int64_t getMemory() { return Counting() ? myTcb.nMemory : 0; }

int64_t addControlMemory(int64_t count) {
  if (Counting()) myTcb.nControlMemory += count;
  // Returns the total even while counting is off, unlike getControlMemory, which then gives 0.
  return myTcb.nControlMemory;
}

int64_t removeControlMemory(int64_t count) {
  if (Counting()) myTcb.nControlMemory -= count;
  return myTcb.nControlMemory;
}

void setControlMemory(int64_t value) {
  if (Counting()) myTcb.nControlMemory = value;
}

int64_t getControlMemory() { return Counting() ? myTcb.nControlMemory : 0; }

int64_t getMemoryForThread(tmi::tcb* record) {
  // The queried record's flags decide here, not those of the calling thread; the caller's bTrace
  // decides about the trace line below.
  if (!inMain.load() || record == nullptr || !record->bActive || !record->bCounting) return 0;
  int64_t value = record->nMemory;
  if (myTcb.bTrace && tcbLogFile >= 0) {
    std::string line = "* query threadId=" + std::to_string(record->nThreadId) + " size=" + std::to_string(value) + "\n";
    tCriticalSectionLock hold(TraceLock());
    ssize_t ignored = write(tcbLogFile, line.data(), line.size());
    (void)ignored;
  }
  return value;
}

}  // namespace thread
}  // namespace tmi

void msSetMemUsedActived(unsigned char on) {
  // Sets the process-wide wish but switches counting for the calling thread alone; other threads
  // pick it up in msMemBeginThread.
  bMemUsedActive.store(on);
  if (on) {
    tmi::thread::startCountingMemory();
  } else {
    tmi::thread::stopCountingMemory();
  }
}
unsigned char msGetMemUsedActived() { return bMemUsedActive.load(); }

// Touches the calling thread's counting and leaves the process-wide setting as it was.
void msSetMemUsedActivedRuntime(unsigned char on) {
  if (on) {
    tmi::thread::startCountingMemory();
  } else {
    tmi::thread::stopCountingMemory();
  }
}
unsigned char msGetMemUsedActivedRuntime() { return tmi::thread::isCountingMemory(); }

void msMemBeginThread() {
  if (bMemUsedActive.load()) tmi::thread::startCountingMemory();
}
void msMemEndThread() {}
void msgetmeminfo(char*) {}

int64_t msgetusedmem() { return bMemUsedActive.load() ? tmi::thread::getMemory() : 0; }
int64_t msgetusedmemleak() { return bMemUsedActive.load() ? tmi::thread::getControlMemory() : 0; }
void mssetusedmemleak(int64_t value) { tmi::thread::setControlMemory(value); }

void MSAddMemPtr(void* block) {
  if (block == nullptr || !Counting()) return;
  // Measures what the allocator really provides, which may exceed the request. MSFreeMemPtr
  // measures the same way, so the two cancel, and it must be called while the block is still
  // allocated.
  int64_t size = UsableSize(block);
  tmi::thread::addMemory(size, block);
  myTcb.nControlMemory += size;
}

void MSFreeMemPtr(void* block) {
  if (block == nullptr || !Counting()) return;
  int64_t size = UsableSize(block);
  tmi::thread::removeMemory(size, block);
  myTcb.nControlMemory -= size;
}

void MSAddMemPtrGen(void* block) {
  if (block == nullptr || !Counting()) return;
  // Moves the control total alone; used memory, its mirror and the trace are not involved.
  myTcb.nControlMemory += UsableSize(block);
}

void MSFreeMemPtrGen(void* block) {
  if (block == nullptr || !Counting()) return;
  myTcb.nControlMemory -= UsableSize(block);
}

int64_t MSAddMemTmplSize(int64_t size) {
  if (!Counting()) return 0;
  tmi::thread::addMemory(size, nullptr);
  // For callers that know the size but have no block to measure, which is why the trace gets a
  // null address. Returns the new control total.
  return myTcb.nControlMemory += size;
}

int64_t MSFreeMemTmplSize(int64_t size) {
  if (!Counting()) return 0;
  tmi::thread::removeMemory(size, nullptr);
  return myTcb.nControlMemory -= size;
}

int64_t MSFreeMemSize(int64_t size) { return MSFreeMemTmplSize(size); }

void MSCheckMemSize(const char* function, const char* file, int line) {
  // A negative total means more was taken off than added on this thread. With accounting off the
  // value is 0 and nothing is printed.
  int64_t size = msgetusedmem();
  if (size < 0) {
    msprintf("* MSCheckMemSize: negative memsize %d at func [%s] in source [%s] at line %d, thread=%d\n", int(size),
             function, file, line, int(syscall(SYS_gettid)));
  }
}

void MSCheckMemSize(int64_t size, const char* function, const char* file, int line) {
  if (size < 0) {
    msprintf("* MSCheckMemSize: negative memsize %d at func [%s] in source [%s] at line %d\n", int(size), function,
             file, line);
  }
}

const char* msgetmemtypestr(eMemTypeList kind) {
  static const char* const names[] = {"UNKNOW",  "OBJECT",         "POOLOBJ", "LSTBUFF", "BUFFER",
                                      "BINARYREFBUFFER", "STRREF", "CHARPAGE", "VARLISTHASHTAB", "YACC",
                                      "OPENSSL", "DBAPI",          "LIBXML2", "LIBCJSON"};
  int i = static_cast<int>(kind);
  // The table is indexed by the numeric value of the kind, so its order must follow the
  // enumeration and the bound 13 must grow with it. Values outside the range get "UNKNOW".
  return (i >= 1 && i <= 13) ? names[i] : "UNKNOW";
}
