#include "tsk/threadpool_timer.h"

#include <cerrno>

#include "tsk/clock.h"
#include "tsk/lnx_engine.h"
#include "tsk/lin_util.h"
#include "tsk/log.h"
#include "tsk/os_error.h"

namespace Tessaro {

namespace {

constexpr int64_t kNsPerSec = 1000000000LL;
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDiff = 116444736000000000LL;

std::atomic<uint32_t> timerIds{0};
std::atomic<uint32_t> queueTimerIds{0};
std::atomic<int> threadsAlive{0};

int64_t toNs(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec; }

timespec fromHundredNs(int64_t units) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(units / 10000000);
  t.tv_nsec = static_cast<long>(units % 10000000) * 100;
  return t;
}

// Frees the timer if the other side is already done with it; otherwise
// leaves the freeing to that side.
void endThread(ThreadTimerParam* t) {
  bool free;
  {
    std::lock_guard<std::mutex> lk(t->endLock);
    free = t->closeRequested;
    if (!free) t->threadEnded = true;
  }
  if (free) delete t;
}

void* tskThreadTimerFunc(void* p) {
  ThreadTimerParam* t = static_cast<ThreadTimerParam*>(p);
  if (t == nullptr || !t->running) {
    tskStderrLine("ENG", 1425, "Nao esta executando a Thread: %10p isRun: %d", p, t == nullptr ? -1 : 0);
    if (t != nullptr) endThread(t);
    --threadsAlive;
    return nullptr;
  }
  t->inProgress = 0;
  t->count = 0;
  t->sleeping = true;
  clock().sleepFor(toNs(t->due), &t->wake);
  int64_t start = toNs(clock().now());
  t->sleeping = false;
  bool stop = false;
  t->stopFlag = &stop;

  while (t->running) {
    ++t->count;
    ++t->inProgress;
    t->callback(nullptr, t->context, t);
    if (stop) {  // the callback says the timer no longer exists
      --threadsAlive;
      return nullptr;
    }
    --t->inProgress;
    const uint32_t maxCount = t->maxCount;
    if (maxCount > 0 && t->count >= maxCount) {
      t->running = false;
      break;
    }
    if (!t->running) break;
    t->sleeping = true;
    int64_t elapsed = toNs(clock().now()) - start;
    if (elapsed < 0) elapsed = 0;
    // Callbacks start one period apart; a longer callback is followed at once.
    clock().sleepFor(toNs(t->period) - elapsed, &t->wake);
    start = toNs(clock().now());
    t->sleeping = false;
  }
  t->stopFlag = nullptr;
  endThread(t);
  --threadsAlive;
  return nullptr;
}

// Starts a timer thread (detached, through the engine's thread start),
// counting it while it lives.
int startDetached(pthread_t* id, void* (*fn)(void*), void* arg) {
  ++threadsAlive;
  unsigned long tid = 0;
  const int r = createThread(&tid, fn, arg);
  if (r != 0) {
    --threadsAlive;
    return r;
  }
  *id = static_cast<pthread_t>(tid);
  return 0;
}

// Marks the timer stopped and wakes its thread from its sleep.
void stopRunning(ThreadTimerParam* t) {
  t->running = false;
  t->wake = true;
  clock().wakeAll();
}

}  // namespace

int timerThreadsAlive() { return threadsAlive.load(); }

void InitializeThreadpoolEnvironment(ST_TP_CALLBACK_ENVIRON* env) {
  TSK_LOG(D, "ENG", 2492) << "InitializeThreadpoolEnvironment" << log_endl;
  if (env != nullptr) *env = ST_TP_CALLBACK_ENVIRON{};
}

void DestroyThreadpoolEnvironment(ST_TP_CALLBACK_ENVIRON* env) {
  // The pool and clean-up group would hold a back-reference to the record;
  // in this system both are always null.
  if (env != nullptr) *env = ST_TP_CALLBACK_ENVIRON{};
}

ThreadPoolEnv_t::ThreadPoolEnv_t() : env(new ST_TP_CALLBACK_ENVIRON) { InitializeThreadpoolEnvironment(env); }

ThreadPoolEnv_t::~ThreadPoolEnv_t() {
  DestroyThreadpoolEnvironment(env);
  delete env;
}

ThreadPoolEnv_t& glbThreadPoolEnv() {
  static ThreadPoolEnv_t env;
  return env;
}

ThreadTimerParam* CreateThreadpoolTimer(TimerCallback_t callback, void* context, ST_TP_CALLBACK_ENVIRON* env) {
  ThreadTimerParam* t = new ThreadTimerParam;
  t->id = ++timerIds;
  t->callback = callback;
  t->context = context;
  t->environment = env;
  return t;
}

void SetThreadpoolTimer(ThreadTimerParam* t, _FILETIME* due, unsigned long periodMs, unsigned long) {
  if (t == nullptr) return;
  bool idle;
  {
    std::lock_guard<std::mutex> lk(t->endLock);
    idle = !t->running && t->inProgress == 0 && t->threadEnded;
  }
  if (!idle) {
    // Armed: a null due time lets the thread end after its current callback.
    if (due == nullptr) {
      t->count = 1;
      t->maxCount = 1;
    }
    return;
  }
  t->createError = 0;
  t->thread = static_cast<pthread_t>(-1);
  t->inProgress = 0;
  t->count = 0;
  t->maxCount = 0;
  t->running = false;
  t->sleeping = true;
  t->wake = false;
  t->period = timespec{0, 0};
  t->due = timespec{0, 0};
  if (periodMs > 0) {
    t->period.tv_sec = static_cast<time_t>(periodMs / 1000);
    t->period.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
  } else {
    t->maxCount = 1;  // one callback only
  }
  if (due != nullptr) {
    const int64_t d = due->value;
    if (d < 0) {
      t->due = fromHundredNs(-d);
    } else if (d > 0) {
      const timespec now = clock().now();
      const int64_t nowUnits = static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100 + kEpochDiff;
      if (d > nowUnits) t->due = fromHundredNs(d - nowUnits);
    }
  }
  {
    std::lock_guard<std::mutex> lk(t->endLock);
    t->closeRequested = false;
    t->threadEnded = false;
  }
  t->running = true;
  pthread_t id;
  const int r = startDetached(&id, tskThreadTimerFunc, t);
  t->createError = r;
  if (r != 0) {
    t->running = false;
    {
      std::lock_guard<std::mutex> lk(t->endLock);
      t->threadEnded = true;  // there is no thread to free it
    }
    errno = r;
    tskStderrLine("ENG", 2427, "erro %d na criacao da thread: %d", r, static_cast<int>(t->id));
    return;
  }
  t->thread = id;
}

void WaitForThreadpoolTimerCallbacks(ThreadTimerParam* t, bool cancelPending) {
  if (t == nullptr) return;
  if (cancelPending) stopRunning(t);
  while (t->inProgress > 0) {
    tskStderrLine("ENG", 2458, "WAIT s:%ld n:%ld (sleep)", static_cast<long>(t->period.tv_sec), t->period.tv_nsec);
    tsk_util::millisleep(50);
  }
}

void CloseThreadpoolTimer(ThreadTimerParam* t) {
  if (t == nullptr) return;
  bool freeNow;
  {
    std::lock_guard<std::mutex> lk(t->endLock);
    freeNow = t->threadEnded;
    if (!freeNow) {
      // Under the lock: once closeRequested is seen the thread frees t.
      stopRunning(t);
      t->closeRequested = true;
    }
  }
  if (freeNow) delete t;
}

// ---- periodic callback ----

TimerThreadPool_t::TimerThreadPool_t(bool (*callback)(void*), void* data, unsigned long periodSeconds)
    : callback_(callback), data_(data), period_(periodSeconds) {}

TimerThreadPool_t::~TimerThreadPool_t() { stop(); }

bool TimerThreadPool_t::start() {
  if (timer_ != nullptr) return false;
  timer_ = CreateThreadpoolTimer(TimerCallback, this, glbThreadPoolEnv().env);
  _FILETIME due{-static_cast<int64_t>(period_) * 10000000};
  SetThreadpoolTimer(timer_, &due, static_cast<unsigned long>(period_ * 1000), 1000);
  if (timer_->createError != 0) {
    CloseThreadpoolTimer(timer_);
    timer_ = nullptr;
    return false;
  }
  return true;
}

void TimerThreadPool_t::TimerCallback(void*, void* context, ThreadTimerParam*) {
  TimerThreadPool_t* self = static_cast<TimerThreadPool_t*>(context);
  self->callback_(self->data_);
}

void TimerThreadPool_t::stop() {
  if (timer_ == nullptr) return;
  SetThreadpoolTimer(timer_, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(timer_, true);
  // The woken thread still reads the clock on its way out: the owner may
  // take the clock away once stop returns, so the thread ends first
  // (bounded: a thread that cannot be scheduled frees the timer itself).
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard<std::mutex> lk(timer_->endLock);
      if (timer_->threadEnded) break;
    }
    tsk_util::millisleep(1);
  }
  CloseThreadpoolTimer(timer_);
  timer_ = nullptr;
}

// ---- helpers without caller ----

ThreadTimerParam* tskCreateThreadTimer(TimerCallback_t callback, void* context, unsigned maxCount, long dueSeconds,
                                       long dueNanoseconds, long periodSeconds, long periodNanoseconds) {
  ThreadTimerParam* t = new ThreadTimerParam;
  t->id = ++queueTimerIds;
  t->callback = callback;
  t->context = context;
  t->maxCount = maxCount;
  t->due = timespec{static_cast<time_t>(dueSeconds), dueNanoseconds};
  t->period = timespec{static_cast<time_t>(periodSeconds), periodNanoseconds};
  t->threadEnded = false;
  t->running = true;
  pthread_t id;
  const int r = startDetached(&id, tskThreadTimerFunc, t);
  if (r != 0) {
    tskStderrLine("ENG", 1718, "erro %d na criacao da thread: %d", r, static_cast<int>(t->id));
    delete t;
    return nullptr;
  }
  t->thread = id;
  return t;
}

bool TimerQueue_t::start(bool (*cb)(void*), void* d, unsigned long periodSeconds) {
  callback = cb;
  data = d;
  const long p = static_cast<long>(periodSeconds);
  timer = tskCreateThreadTimer(ThreadTimerQueueCB, this, periodSeconds == 0 ? 1 : 0, p, 0, p, 0);
  return timer != nullptr;
}

void TimerQueue_t::stopTimer(ThreadTimerParam* t) { CloseThreadpoolTimer(t); }

void ThreadTimerQueueCB(void*, void* context, ThreadTimerParam* t) {
  TimerQueue_t* q = static_cast<TimerQueue_t*>(context);
  if (!q->callback(q->data)) TimerQueue_t::stopTimer(t);
}

bool OS_TrySubmitThreadpoolCallback(bool (*)(void*), void*) { return false; }

}  // namespace Tessaro
