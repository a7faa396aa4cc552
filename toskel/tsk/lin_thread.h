// The worker pool: short tasks (a function and its argument) run on detached
// threads that grow with the load and retire after idle time. Process-wide,
// created on first use; its sizes come from the environment at creation:
// TSK_THREAD_INIT_THREADS (2), TSK_THREAD_MIN_THREADS (5),
// TSK_THREAD_MAX_THREADS (64, 0 = no limit), TSK_THREAD_MAX_LOAD_FACTOR (80 %),
// TSK_THREAD_GROWTH_FACTOR (20 %), TSK_THREAD_MAX_IDLE_TIME (120 s).
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Tessaro {
namespace tsk {
namespace thread {

// Queues one task (first in, first out); creates the pool on first use and
// grows it when the busy share reaches the load factor. False only when the
// pool could not be created (the task is not queued); a thread that cannot be
// added is logged, and the task runs on the threads there are.
bool run(void (*function)(void*), void* argument);
bool createThreadPool();

void setInitThreads(short n);
void setMinThreads(short n);
void setMaxThreads(short n);
void setMaxLoadFactor(short percent);
void setGrowthFactor(short percent);
void setMaxThreadpoolIdleTime(unsigned seconds);

// A one-shot wait: block() makes a semaphore, stores it in *slot and waits
// until release(*slot) posts it.
void block(void** slot);
void release(void* semaphore);

// Threads started and not ended, and threads free less the tasks still
// queued (diagnostics).
short threadCount();
int freeThreadCount();

// How worker threads are started (pthread_create by default); tests replace
// it to see a failed start. Null restores the default.
using ThreadCreator = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void setThreadCreator(ThreadCreator creator);

}  // namespace thread
}  // namespace tsk
}  // namespace Tessaro
