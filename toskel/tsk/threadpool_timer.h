// Timers in the shape of a thread-pool timer interface (CreateThreadpoolTimer,
// SetThreadpoolTimer with FILETIME due times, WaitForThreadpoolTimerCallbacks,
// CloseThreadpoolTimer), each armed timer running on a thread of its own that
// sleeps and calls the callback; TimerThreadPool_t wraps one into a periodic
// callback with a period in whole seconds.
//
// Timers read the time and sleep on the framework clock (tsk/clock.h), so a
// test can drive their periods. The engine's pools take the process-wide
// callback environment of glbThreadPoolEnv(); the timers only store it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace Tessaro {

// The callback environment: three pointers, null in this system.
struct ST_TP_CALLBACK_ENVIRON {
  void* pool = nullptr;
  void* cleanupGroup = nullptr;
  void* activationContext = nullptr;
};

void InitializeThreadpoolEnvironment(ST_TP_CALLBACK_ENVIRON* env);
void DestroyThreadpoolEnvironment(ST_TP_CALLBACK_ENVIRON* env);

class ThreadPoolEnv_t {
 public:
  ThreadPoolEnv_t();
  ~ThreadPoolEnv_t();
  ST_TP_CALLBACK_ENVIRON* env;
};
// The process-wide environment, made on first call.
ThreadPoolEnv_t& glbThreadPoolEnv();

// A due time: signed count of 100-nanosecond units. Negative: relative to
// now; positive: absolute since 1601-01-01 UTC; 0: now.
struct _FILETIME {
  int64_t value;
};

struct ThreadTimerParam;
using TimerCallback_t = void (*)(void* instance, void* context, ThreadTimerParam* timer);

struct alignas(64) ThreadTimerParam {
  uint32_t id = 0;
  pthread_t thread = static_cast<pthread_t>(-1);
  std::atomic<bool> running{false};
  std::atomic<bool> sleeping{false};
  bool closeRequested = false;  // under endLock
  bool threadEnded = true;      // under endLock; no thread until armed
  int createError = 0;
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> maxCount{0};
  alignas(64) std::atomic<int64_t> inProgress{0};
  alignas(64) timespec period{0, 0};
  timespec due{0, 0};
  TimerCallback_t callback = nullptr;
  void* context = nullptr;
  ST_TP_CALLBACK_ENVIRON* environment = nullptr;
  bool* stopFlag = nullptr;  // a callback that sets it says the timer is gone
  // Wakes the thread from its sleep once the timer is stopped or closed.
  std::atomic<bool> wake{false};
  // Decides who frees the timer: its ending thread or CloseThreadpoolTimer.
  std::mutex endLock;
};

ThreadTimerParam* CreateThreadpoolTimer(TimerCallback_t callback, void* context, ST_TP_CALLBACK_ENVIRON* env);
// Arms the timer (a thread is started), or with a null due time on an armed
// timer lets it end after the callbacks already started. window is ignored.
void SetThreadpoolTimer(ThreadTimerParam* timer, _FILETIME* due, unsigned long periodMs, unsigned long window);
// With cancelPending the timer stops; then waits until no callback runs.
void WaitForThreadpoolTimerCallbacks(ThreadTimerParam* timer, bool cancelPending);
// Releases the timer (now, or by its thread when that ends).
void CloseThreadpoolTimer(ThreadTimerParam* timer);

// Timer threads that have started and not yet ended (diagnostics).
int timerThreadsAlive();

// A callback every periodSeconds, the first one period after start().
class TimerThreadPool_t {
 public:
  TimerThreadPool_t(bool (*callback)(void*), void* data, unsigned long periodSeconds);
  ~TimerThreadPool_t();
  TimerThreadPool_t(const TimerThreadPool_t&) = delete;
  TimerThreadPool_t& operator=(const TimerThreadPool_t&) = delete;

  // False when already started or when its thread could not be started.
  bool start();
  // Returns once no callback runs.
  void stop();
  static void TimerCallback(void* instance, void* context, ThreadTimerParam* timer);

 private:
  bool (*callback_)(void*);
  void* data_;
  uint64_t period_;
  ThreadTimerParam* timer_ = nullptr;
};

// Helpers that nothing in this system calls.
ThreadTimerParam* tskCreateThreadTimer(TimerCallback_t callback, void* context, unsigned maxCount, long dueSeconds,
                                       long dueNanoseconds, long periodSeconds, long periodNanoseconds);
class TimerQueue_t {
 public:
  bool start(bool (*callback)(void*), void* data, unsigned long periodSeconds);
  static void stopTimer(ThreadTimerParam* timer);

  bool (*callback)(void*) = nullptr;
  void* data = nullptr;
  ThreadTimerParam* timer = nullptr;
  void* queue = nullptr;
};
void ThreadTimerQueueCB(void* instance, void* context, ThreadTimerParam* timer);
bool OS_TrySubmitThreadpoolCallback(bool (*callback)(void*), void* data);

}  // namespace Tessaro
