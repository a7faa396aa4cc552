/*
 * Supplies the process's time and sleeping, either from the system or from a clock moved by hand.
 * Callers reach it through clock(), which falls back to the real clock while none is installed. In
 * both clocks a sleeper waits on a condition variable and re-checks its cancel flag when woken, so
 * the flag must be set before wakeAll. The manual clock also keeps alarms, run by the thread that
 * advances it.
 */
#include "tsk/clock.h"

#include <chrono>

namespace Tessaro {

namespace {

class RealClock : public Clock {
 public:
  timespec now() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
  }

  void sleepFor(int64_t ns, const std::atomic<bool>* cancel) override {
    if (ns <= 0) return;
    // The deadline is on the steady clock, so setting the wall time neither stretches nor cuts a
    // sleep.
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_until(lk, until, [&] { return cancel != nullptr && cancel->load(); });
  }

  void wakeAll() override {
    // Taking the lock orders the flag store before a sleeper's check.
    { std::lock_guard<std::mutex> lk(m_); }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

RealClock& realClock() {
  static RealClock* c = new RealClock;  // lives until process exit; sleepers may outlive statics
  return *c;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : realClock();
}

void setClock(Clock* c) { g_clock.store(c, std::memory_order_release); }

ManualClock::ManualClock(time_t startSeconds) : nowNs_(static_cast<int64_t>(startSeconds) * 1000000000LL) {}

timespec ManualClock::now() {
  std::lock_guard<std::mutex> lk(m_);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(nowNs_ / 1000000000LL);
  ts.tv_nsec = static_cast<long>(nowNs_ % 1000000000LL);
  return ts;
}

void ManualClock::sleepFor(int64_t ns, const std::atomic<bool>* cancel) {
  if (ns <= 0) return;
  std::unique_lock<std::mutex> lk(m_);
  // Measured from the manual time at entry: a sleep of 5 s begun at 100 s ends once the time
  // reaches 105 s, in one advance or several.
  const int64_t deadline = nowNs_ + ns;
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return nowNs_ >= deadline || (cancel != nullptr && cancel->load()); });
  --sleepers_;
  cv_.notify_all();
}

void ManualClock::wakeAll() {
  { std::lock_guard<std::mutex> lk(m_); }
  cv_.notify_all();
}

uint64_t ManualClock::addAlarm(int64_t ns, std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(m_);
  const uint64_t id = ++nextAlarm_;
  alarms_.emplace(id, Alarm{nowNs_ + ns, std::move(fn)});
  return id;
}

void ManualClock::cancelAlarm(uint64_t id) {
  // Same lock order as advance. An alarm's own function must not come here, since its thread
  // already holds this non-recursive mutex.
  std::lock_guard<std::mutex> run(alarmRun_);
  std::lock_guard<std::mutex> lk(m_);
  alarms_.erase(id);
}

void ManualClock::advance(int64_t ns) {
  {
    std::lock_guard<std::mutex> lk(m_);
    nowNs_ += ns;
  }
  cv_.notify_all();
  std::lock_guard<std::mutex> run(alarmRun_);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(m_);
      auto due = alarms_.end();
      // Picks the earliest due alarm, the lower id on a tie. After an advance of 10 s, alarms set
      // for 7 s and 3 s run as 3, then 7, and both already read the final time.
      for (auto it = alarms_.begin(); it != alarms_.end(); ++it) {
        if (it->second.deadline <= nowNs_ && (due == alarms_.end() || it->second.deadline < due->second.deadline)) {
          due = it;
        }
      }
      if (due == alarms_.end()) return;
      fn = std::move(due->second.fn);
      alarms_.erase(due);
    }
    // Runs without m_, so the function may read the time or add an alarm.
    fn();
  }
}

int ManualClock::sleepers() {
  std::lock_guard<std::mutex> lk(m_);
  return sleepers_;
}

void ManualClock::waitForSleepers(int n) {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return sleepers_ >= n; });
}

}  // namespace Tessaro
