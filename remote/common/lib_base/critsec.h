// Locks and semaphores of the base library: the recursive critical section,
// counting semaphores with time-limited waits, and the framework's lock
// wrapper with its error lines.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>

// Recursive lock: the holder may enter again and exits as often.
class tCriticalSection {
 public:
  tCriticalSection();
  virtual ~tCriticalSection();
  tCriticalSection(const tCriticalSection&) = delete;
  tCriticalSection& operator=(const tCriticalSection&) = delete;

  void Enter() {
    pthread_mutex_lock(&mutex);
    owner = pthread_self();
  }
  bool TryEnter() {
    if (pthread_mutex_trylock(&mutex) != 0) return false;
    owner = pthread_self();
    return true;
  }
  void Exit() { pthread_mutex_unlock(&mutex); }

  pthread_t owner;  // last thread that entered; never read
  pthread_mutex_t mutex;
};

// Holds a tCriticalSection for the life of a scope.
class tCriticalSectionLock {
 public:
  explicit tCriticalSectionLock(tCriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~tCriticalSectionLock() { cs_.Exit(); }
  tCriticalSectionLock(const tCriticalSectionLock&) = delete;
  tCriticalSectionLock& operator=(const tCriticalSectionLock&) = delete;

 private:
  tCriticalSection& cs_;
};

// Time sources of the semaphore waits. Tests replace them so that time-outs
// need no real sleeping; they are set before any thread waits.
struct tSemTiming {
  // Sleeps ms milliseconds (resuming after signals for the remaining time).
  void (*sleepMs)(unsigned int ms);
  // The current CLOCK_REALTIME time, the base of absolute deadlines.
  void (*realtimeNow)(struct timespec* now);
};
extern tSemTiming glbSemTiming;
// The real sleep and clock.
void msSleepMs(unsigned int ms);
void msRealtimeNow(struct timespec* now);

// Counting semaphore, count 0 when made.
class tSemaphore {
 public:
  tSemaphore();
  virtual ~tSemaphore();
  tSemaphore(const tSemaphore&) = delete;
  tSemaphore& operator=(const tSemaphore&) = delete;

  // Takes one signal. ms 0: no limit (false after three interrupted waits);
  // 1..999: polls every 10 ms (floor(ms / 10) + 1 tries); 1000 and more: one
  // wait until now + ms / 1000 whole seconds. False on time-out or failure.
  bool Wait(unsigned int ms);
  void Set();
  // Drops pending signals (count 0).
  void Reset();

  sem_t sem;
};

// A semaphore that can be marked destroyed, so that waiters give up.
class tMTSemaphore {
 public:
  tMTSemaphore();
  virtual ~tMTSemaphore();
  tMTSemaphore(const tMTSemaphore&) = delete;
  tMTSemaphore& operator=(const tMTSemaphore&) = delete;

  // False at once when destroyed. ms 0: unlimited wait; otherwise polls every
  // 10 ms, ceil(ms / 10) tries, also for long waits.
  bool Wait(unsigned int ms);
  void Set();
  void destroy();

  sem_t sem;
  std::atomic<unsigned char> destroyed;
};

namespace Tessaro {

// The framework's mutex with a lock count (its nesting depth). Failures print
// "TLH0054" (lock), "TLH0073" (unlock, errors above EPERM only) or "TLH0093"
// (try-lock, a busy lock excepted) lines on standard output; the work goes on.
class CS__Lock_t {
 public:
  CS__Lock_t() = default;
  ~CS__Lock_t();
  CS__Lock_t(const CS__Lock_t&) = delete;
  CS__Lock_t& operator=(const CS__Lock_t&) = delete;

  // Creates the mutex, recursive when asked.
  void init(bool recursive);
  void lock();
  void unlock();
  // True when the lock was taken.
  bool trylock();
  int count() const { return count_.load(std::memory_order_relaxed); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int> count_{0};
  bool initialised_ = false;
};

}  // namespace Tessaro
