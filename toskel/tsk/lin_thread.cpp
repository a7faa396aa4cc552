#include "tsk/lin_thread.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>

#include "tsk/log.h"

namespace Tessaro {
namespace tsk {
namespace thread {

namespace {

struct WorkItem {
  void (*function)(void*);
  void* argument;
};

std::atomic<short> nInitThreads{2};
std::atomic<short> nMinThreads{5};
std::atomic<short> nMaxThreads{64};
std::atomic<short> maxLoadFactor{80};
std::atomic<short> growthFactor{20};
std::atomic<unsigned> maxThreadpoolIdleTime{120};

// Guarded by cMutex.
short nThreads = 0;
// Below zero by the tasks queued beyond the free threads: wider than the
// thread count, since a backlog can pass 32,767 tasks.
int nFreeThreads = 0;

std::atomic<bool> threadpoolIsRunning{false};
// Never destroyed: detached workers may still take from it while the
// process runs its exit handlers.
std::deque<WorkItem>& workQueue = *new std::deque<WorkItem>;  // guarded by tpMutex
sem_t tpSemaf;
pthread_mutex_t tpMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t cMutex = PTHREAD_MUTEX_INITIALIZER;
// Concurrent first submissions create the pool once.
pthread_mutex_t createMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<ThreadCreator> creator{nullptr};

void lockCounters() {
  int r = pthread_mutex_lock(&cMutex);
  if (r != 0) TSK_LOG(E, "LTH", 158) << "error locking mutex to lock counter: " << r << log_endl;
}

bool unlockCounters() {
  int r = pthread_mutex_unlock(&cMutex);
  if (r != 0) TSK_LOG(E, "LTH", 171) << "error unlocking mutex to release counter: " << r << log_endl;
  return r == 0;
}

void* workFunc(void*);

// A forked child has none of the workers: it starts a pool of its own on
// its first task instead of queueing tasks that nobody takes.
void forgetPoolInChild() {
  threadpoolIsRunning = false;
  nThreads = 0;
  nFreeThreads = 0;
  workQueue.clear();
  tpMutex = PTHREAD_MUTEX_INITIALIZER;
  cMutex = PTHREAD_MUTEX_INITIALIZER;
  createMutex = PTHREAD_MUTEX_INITIALIZER;
  sem_init(&tpSemaf, 0, 0);
}

// Starts one detached worker with cMutex held. The counters count it first,
// so that the busy share sees it at once, and are put back when it cannot
// be started.
int startWorker() {
  ++nThreads;
  ++nFreeThreads;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  ThreadCreator c = creator.load();
  int r = (c != nullptr ? c : pthread_create)(&t, &attr, workFunc, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    --nThreads;
    --nFreeThreads;
  }
  return r;
}

void waitUntimed() {
  while (sem_wait(&tpSemaf) != 0 && errno == EINTR) {
  }
}

void* workFunc(void*) {
  // Named for listings: a worker started from another thread (a relay's,
  // when its release of the browser asks for a read) would carry its name.
  pthread_setname_np(pthread_self(), "tsk-worker");
  lockCounters();
  for (;;) {
    if (nThreads > nMinThreads.load()) {
      timespec deadline{};
      if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        TSK_LOG(E, "LTH", 425) << "erro " << errno << " em clock_gettime" << log_endl;
        unlockCounters();
        waitUntimed();
      } else {
        deadline.tv_sec += static_cast<time_t>(maxThreadpoolIdleTime.load());
        unlockCounters();
        if (sem_timedwait(&tpSemaf, &deadline) != 0) {
          const int e = errno;
          lockCounters();
          if (e == EINTR) {
            TSK_LOG(W, "LTH", 442) << "EINTR t=" << nThreads << " f=" << nFreeThreads << log_endl;
          } else if (e == ETIMEDOUT) {
            if (nThreads > nMinThreads.load()) {
              --nFreeThreads;
              --nThreads;
              TSK_LOG(D, "LTH", 454) << "matou thread t=" << nThreads << " f=" << nFreeThreads << log_endl;
              unlockCounters();
              return nullptr;
            }
          } else {
            TSK_LOG(E, "LTH", 469) << "erro " << e << " em sem_timedwait" << log_endl;
            unlockCounters();
            sleep(1);
            lockCounters();
          }
          continue;
        }
      }
    } else {
      unlockCounters();
      waitUntimed();
    }

    WorkItem item{nullptr, nullptr};
    pthread_mutex_lock(&tpMutex);
    if (!workQueue.empty()) {
      item = workQueue.front();
      workQueue.pop_front();
    }
    pthread_mutex_unlock(&tpMutex);
    if (item.function != nullptr) item.function(item.argument);

    lockCounters();
    ++nFreeThreads;
  }
}

short readEnv(const char* name, short current) {
  const char* v = getenv(name);
  return v != nullptr ? static_cast<short>(strtol(v, nullptr, 10)) : current;
}

}  // namespace

bool createThreadPool() {
  if (threadpoolIsRunning) return true;
  pthread_mutex_lock(&createMutex);
  if (threadpoolIsRunning) {
    pthread_mutex_unlock(&createMutex);
    return true;
  }
  static bool semaphoreMade = false;
  nInitThreads = readEnv("TSK_THREAD_INIT_THREADS", nInitThreads);
  nMaxThreads = readEnv("TSK_THREAD_MAX_THREADS", nMaxThreads);
  nMinThreads = readEnv("TSK_THREAD_MIN_THREADS", nMinThreads);
  maxLoadFactor = readEnv("TSK_THREAD_MAX_LOAD_FACTOR", maxLoadFactor);
  growthFactor = readEnv("TSK_THREAD_GROWTH_FACTOR", growthFactor);
  if (const char* v = getenv("TSK_THREAD_MAX_IDLE_TIME")) maxThreadpoolIdleTime = static_cast<unsigned>(strtol(v, nullptr, 10));
  TSK_LOG(D, "LTH", 292) << "nInitThreads=" << nInitThreads.load() << log_endl;
  TSK_LOG(D, "LTH", 293) << "nMinThreads=" << nMinThreads.load() << log_endl;
  TSK_LOG(D, "LTH", 294) << "nMaxThreads=" << nMaxThreads.load() << log_endl;
  TSK_LOG(D, "LTH", 295) << "maxLoadFactor=" << maxLoadFactor.load() << log_endl;
  TSK_LOG(D, "LTH", 296) << "growthFactor=" << growthFactor.load() << log_endl;
  TSK_LOG(D, "LTH", 299) << "maxThreadpoolIdleTime=" << maxThreadpoolIdleTime.load() << log_endl;

  if (!semaphoreMade) {
    if (sem_init(&tpSemaf, 0, 0) != 0) {
      TSK_LOG(E, "LTH", 305) << "error creating semaphore tpSemaf: " << errno << log_endl;
      pthread_mutex_unlock(&createMutex);
      return false;
    }
    semaphoreMade = true;
  }

  pthread_mutex_lock(&tpMutex);
  lockCounters();
  bool ok = true;
  for (short i = 0; i < nInitThreads.load(); ++i) {
    int r = startWorker();
    if (r != 0) {
      TSK_LOG(E, "LTH", 344) << "error creating thread: " << r << log_endl;
      ok = false;
      break;
    }
  }
  unlockCounters();
  pthread_mutex_unlock(&tpMutex);
  if (ok) threadpoolIsRunning = true;
  static bool forkHandled = false;
  if (ok && !forkHandled) {
    forkHandled = true;
    pthread_atfork(nullptr, nullptr, forgetPoolInChild);
  }
  pthread_mutex_unlock(&createMutex);
  return ok;
}

bool run(void (*function)(void*), void* argument) {
  if (!threadpoolIsRunning && !createThreadPool()) return false;

  pthread_mutex_lock(&tpMutex);
  workQueue.push_back(WorkItem{function, argument});
  pthread_mutex_unlock(&tpMutex);

  // The free count goes below zero by the tasks still queued: held at zero,
  // each task queued while every thread is busy would count a free thread
  // more once it ends, and the pool would stop growing while tasks wait.
  lockCounters();
  --nFreeThreads;
  unlockCounters();

  sem_post(&tpSemaf);

  int r = pthread_mutex_lock(&cMutex);
  if (r != 0) {
    TSK_LOG(E, "LTH", 158) << "error locking mutex to lock counter: " << r << log_endl;
    return false;
  }
  const short maxT = nMaxThreads.load();
  if (maxT == 0 || nThreads < maxT) {
    // Without any thread the pool is fully busy: the step starts at least one.
    const int64_t busy = nThreads > 0 ? (int64_t{nThreads} - nFreeThreads) * 100 / nThreads : 100;
    if (busy >= maxLoadFactor.load()) {
      int count = nThreads * growthFactor.load() / 100;
      if (count == 0) count = 1;
      for (int i = 0; i < count; ++i) {
        int e = startWorker();
        if (e != 0) {
          // The task is queued all the same and runs on the threads there
          // are: the caller must not take it for lost.
          TSK_LOG(E, "LTH", 266) << "error creating thread: " << e << log_endl;
          break;
        }
      }
    }
  }
  unlockCounters();
  return true;
}

void setInitThreads(short n) { nInitThreads = n; }
void setMinThreads(short n) { nMinThreads = n; }
void setMaxThreads(short n) { nMaxThreads = n; }
void setMaxLoadFactor(short percent) { maxLoadFactor = percent; }
void setGrowthFactor(short percent) { growthFactor = percent; }
void setMaxThreadpoolIdleTime(unsigned seconds) { maxThreadpoolIdleTime = seconds; }

void block(void** slot) {
  sem_t* s = new sem_t;
  sem_init(s, 0, 0);
  *slot = s;
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
  sem_destroy(s);
  delete s;
}

void release(void* semaphore) {
  if (semaphore != nullptr) sem_post(static_cast<sem_t*>(semaphore));
}

short threadCount() {
  lockCounters();
  short n = nThreads;
  unlockCounters();
  return n;
}

int freeThreadCount() {
  lockCounters();
  int n = nFreeThreads;
  unlockCounters();
  return n;
}

void setThreadCreator(ThreadCreator c) { creator = c; }

}  // namespace thread
}  // namespace tsk
}  // namespace Tessaro
