// The framework's view of time. Everything that waits for seconds or minutes
// (timer periods, session idle times, time-stamped log names) reads the time
// and sleeps through this clock, so tests can install a manual clock and move
// time forward instead of waiting for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

namespace Tessaro {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (CLOCK_REALTIME).
  virtual timespec now() = 0;
  // Sleeps for ns nanoseconds of this clock's time. Returns early when
  // *cancel (if given) is set and wakeAll() is called afterwards.
  virtual void sleepFor(int64_t ns, const std::atomic<bool>* cancel) = 0;
  // Wakes every sleeper so that it re-checks its cancel flag.
  virtual void wakeAll() = 0;

  time_t seconds() { return now().tv_sec; }

  // Kernel timers (timerfd) follow the real clock by themselves. Another
  // clock takes over their deadlines: addAlarm runs fn once the clock has
  // moved ns past now and returns its id; the real clock returns 0, meaning
  // "arm the kernel timer". After cancelAlarm returns, fn neither runs nor
  // will run.
  virtual uint64_t addAlarm(int64_t ns, std::function<void()> fn) { return 0; }
  virtual void cancelAlarm(uint64_t id) {}
};

// The process-wide clock: the real one unless a test installed another.
Clock& clock();
// Installs c (nullptr restores the real clock). The caller keeps c alive
// until every sleeper on it has returned.
void setClock(Clock* c);

// A clock that only moves when told to; sleepers wake once it has advanced
// past their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(time_t startSeconds = 1700000000);
  timespec now() override;
  void sleepFor(int64_t ns, const std::atomic<bool>* cancel) override;
  void wakeAll() override;

  uint64_t addAlarm(int64_t ns, std::function<void()> fn) override;
  void cancelAlarm(uint64_t id) override;

  // Moves the time forward, wakes the sleepers and runs the alarms that came due.
  void advance(int64_t ns);
  void advanceSeconds(int64_t s) { advance(s * 1000000000LL); }
  // Number of threads currently sleeping on this clock.
  int sleepers();
  // Blocks until at least n threads sleep on this clock.
  void waitForSleepers(int n);

 private:
  struct Alarm {
    int64_t deadline;
    std::function<void()> fn;
  };
  std::mutex m_;
  std::condition_variable cv_;
  int64_t nowNs_;
  int sleepers_ = 0;
  // Held while alarms run, so that cancelAlarm waits for a running one.
  std::mutex alarmRun_;
  std::map<uint64_t, Alarm> alarms_;  // under m_
  uint64_t nextAlarm_ = 0;
};

}  // namespace Tessaro
