// Per-thread memory accounting. Switched off unless tmi::initFromMain has run
// (nothing in the module runs it), so every hook returns at once; the string
// and stream buffers still report to MSAddMemPtrGen / MSFreeMemPtrGen.
#pragma once

#include <cstdint>

#include "lib_base/msassert.h"

class tThread;

namespace tmi {

// One thread's counters (thread-local).
struct tcb {
  unsigned char bActive = 1;
  unsigned char bCounting = 0;
  int64_t nMemory = 0;
  int64_t nControlMemory = 0;
  unsigned char bTrace = 0;
  uint32_t nThreadId = 0;
  tThread* pThread = nullptr;
};

void initFromMain();
void exitFromMain();
unsigned char isInMain();

// The thread whose used-memory counter mirrors nMemory; installed by the
// thread module (a function, so this file needs no thread header).
using MirrorFn = void (*)(tThread* thread, int64_t memory);
void setMirror(MirrorFn fn);

namespace thread {
tcb* addThread(tThread* thread);
void removeThread();
void startCountingMemory();
void stopCountingMemory();
unsigned char isCountingMemory();
void setDebugFlag();
void clearDebugFlag();
int64_t addMemory(int64_t count, void* address);
int64_t removeMemory(int64_t count, void* address);
void setMemory(int64_t value);
int64_t getMemory();
int64_t addControlMemory(int64_t count);
int64_t removeControlMemory(int64_t count);
void setControlMemory(int64_t value);
int64_t getControlMemory();
int64_t getMemoryForThread(tcb* record);
}  // namespace thread

}  // namespace tmi

void msSetMemUsedActived(unsigned char on);
unsigned char msGetMemUsedActived();
void msSetMemUsedActivedRuntime(unsigned char on);
unsigned char msGetMemUsedActivedRuntime();
void msMemBeginThread();
void msMemEndThread();
void msgetmeminfo(char* text);
int64_t msgetusedmem();
int64_t msgetusedmemleak();
void mssetusedmemleak(int64_t value);

void MSAddMemPtr(void* block);
void MSFreeMemPtr(void* block);
void MSAddMemPtrGen(void* block);
void MSFreeMemPtrGen(void* block);
int64_t MSAddMemTmplSize(int64_t size);
int64_t MSFreeMemTmplSize(int64_t size);
int64_t MSFreeMemSize(int64_t size);
void MSCheckMemSize(const char* function, const char* file, int line);
void MSCheckMemSize(int64_t size, const char* function, const char* file, int line);

const char* msgetmemtypestr(eMemTypeList kind);
