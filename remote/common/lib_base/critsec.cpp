/*
 * Builds small lock and signal types on POSIX mutexes and semaphores, with waits that can be
 * bounded in time. The timed waits take their sleeps and clock readings from glbSemTiming. Set
 * raises a semaphore's count and a successful Wait lowers it, so signals given before a wait are
 * kept. tMTSemaphore adds a flag that its waits check around the tries, and CS__Lock_t keeps a
 * count beside its mutex.
 */
#include "lib_base/critsec.h"

#include <cerrno>
#include <cstdio>

tCriticalSection::tCriticalSection() : owner(0) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

tCriticalSection::~tCriticalSection() { pthread_mutex_destroy(&mutex); }

// ---- Time sources ----

void msSleepMs(unsigned int ms) {
  // nanosleep wants the nanoseconds below one second, hence the split: 1500 ms becomes 1 s and
  // 500000000 ns.
  struct timespec want = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  struct timespec left;
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

void msRealtimeNow(struct timespec* now) { clock_gettime(CLOCK_REALTIME, now); }

tSemTiming glbSemTiming = {msSleepMs, msRealtimeNow};

// ---- tSemaphore ----

tSemaphore::tSemaphore() {
  int ret = sem_init(&sem, 0, 0);
  if (ret != 0) {
    fprintf(stderr, "SEM: %10p init sem: %10p ret: %d err: %d\n", static_cast<void*>(this),
            static_cast<void*>(&sem), ret, errno);
  }
}

tSemaphore::~tSemaphore() { sem_destroy(&sem); }

bool tSemaphore::Wait(unsigned int ms) {
  if (ms == 0) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (sem_wait(&sem) == 0) return true;
      if (errno != EINTR) return false;  // no signal was taken
    }
    return false;
  }
  if (ms < 1000) {
    if (sem_trywait(&sem) == 0) return true;
    // With ms 25 the tries fall at 0, 10 and 20 ms; the third sleep brings elapsed to 30 and ends
    // the wait.
    for (unsigned int elapsed = 0;;) {
      glbSemTiming.sleepMs(10);
      elapsed += 10;
      if (elapsed > ms) return false;
      if (sem_trywait(&sem) == 0) return true;
    }
  }
  struct timespec deadline;
  glbSemTiming.realtimeNow(&deadline);
  // Only whole seconds count: 1999 ms waits 1 s. The deadline is absolute, so a retry after EINTR
  // does not lengthen the wait.
  deadline.tv_sec += ms / 1000;
  for (;;) {
    if (sem_timedwait(&sem, &deadline) == 0) return true;
    if (errno == EINTR) continue;
    return false;  // time-out, or a failure: no signal was taken
  }
}

void tSemaphore::Set() { sem_post(&sem); }

// No thread may be waiting here, because destroying a semaphore with blocked waiters is undefined.
void tSemaphore::Reset() {
  sem_destroy(&sem);
  sem_init(&sem, 0, 0);
}

// ---- tMTSemaphore ----

tMTSemaphore::tMTSemaphore() : destroyed(0) { sem_init(&sem, 0, 0); }

tMTSemaphore::~tMTSemaphore() {
  destroyed.store(1);
  sem_destroy(&sem);
}

bool tMTSemaphore::Wait(unsigned int ms) {
  if (destroyed.load()) return false;
  if (ms == 0) {
    for (int attempt = 0; attempt < 3 && !destroyed.load(); ++attempt) {
      // The flag may have been set while this thread was blocked, so it is read again and a signal
      // taken then gives false.
      if (sem_wait(&sem) == 0) return !destroyed.load();
      if (errno != EINTR) break;
    }
    return false;
  }
  for (unsigned int elapsed = 0; !destroyed.load();) {
    if (sem_trywait(&sem) == 0) return true;
    glbSemTiming.sleepMs(10);
    elapsed += 10;
    // With ms 20 the tries fall at 0 and 10 ms only; tSemaphore makes a third at 20.
    if (elapsed >= ms) return false;
  }
  return false;
}

void tMTSemaphore::Set() { sem_post(&sem); }

void tMTSemaphore::destroy() { destroyed.store(1); }

// ---- Tessaro::CS__Lock_t ----

namespace Tessaro {

namespace {
void LockError(const char* code, int err, const char* what, int count) {
  printf("%s erro %d em mutex %s, count=%d\n", code, err, what, count);
  fflush(stdout);
}
}  // namespace

CS__Lock_t::~CS__Lock_t() {
  if (initialised_) pthread_mutex_destroy(&mutex_);
}

void CS__Lock_t::init(bool recursive) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT);
  // Nobody may hold the lock during a repeated init: the earlier mutex is destroyed and the count
  // restarts at 0.
  if (initialised_) pthread_mutex_destroy(&mutex_);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  initialised_ = true;
  count_.store(0, std::memory_order_relaxed);
}

void CS__Lock_t::lock() {
  int err = pthread_mutex_lock(&mutex_);
  if (err != 0) {
    LockError("TLH0054", err, "lock", count());
    return;
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

void CS__Lock_t::unlock() {
  // Lowered first: once unlocked, another thread may already hold it.
  count_.fetch_sub(1, std::memory_order_relaxed);
  int err = pthread_mutex_unlock(&mutex_);
  if (err == 0) return;
  // The mutex was not released, so the count goes back up before it is printed.
  count_.fetch_add(1, std::memory_order_relaxed);
  if (err > EPERM) LockError("TLH0073", err, "unlock", count());
}

bool CS__Lock_t::trylock() {
  int err = pthread_mutex_trylock(&mutex_);
  if (err == 0) {
    count_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (err != EBUSY) LockError("TLH0093", err, "trylock", count());
  return false;
}

}  // namespace Tessaro
