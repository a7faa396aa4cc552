// One-shot events with a callback. The owner arms a notification with a
// time-out in seconds; its callback then runs once on the worker pool, either
// when the owner fires it or when the time-out elapses, and `outcome` tells
// which (0 fired, 1 timed out). A fire hands the callback to the pool at
// once, on the firing thread. Only the time-out needs a descriptor: a
// timerfd, made when armed with seconds and closed once taken (or by
// releaseDescriptors), in one process-wide epoll watched by one watcher task
// on the worker pool (started by the first notification made).
//
// A notification built with the timed constructor uses the process-wide table
// of due times instead (tsk::util::setAsyncEvent and kin), polled once a
// second by tsk::util::threadForAsyncEvents.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace Tessaro {

class Clock;
class Context_Manager_t;
class Notification;

// The epoll tag of one descriptor: kind 0 the eventfd, 1 the timerfd.
struct NotificationControl {
  int kind;
  Notification* owner;
  int fd;
};

class Notification {
 public:
  enum : uint16_t { OUTCOME_FIRED = 0, OUTCOME_TIMEOUT = 1, OUTCOME_ASYNC = 256 };

  Notification(void (*callback)(void*), int kind);
  // The timed mode; the bool is not used.
  Notification(bool timed, void (*callback)(void*), int kind, std::string name);
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Arms it; 0 seconds arms it without a time-out (only fire() runs it).
  void set(int seconds);
  // Makes the callback run now (on the worker pool) if armed; a fire before
  // arming makes the next set() run it at once.
  void fire();
  // Disarms it without running the callback.
  void cancel();
  // Closes its descriptors unless it is armed or fired and its callback not
  // yet handed over (the next set() or fire() makes new ones), so that an
  // owner kept in a pool holds none while unused.
  void releaseDescriptors();

  static void startWatchingEvents();

  std::atomic<uint16_t> outcome{0};
  void* data = nullptr;  // the item the owner lets it carry
  uint64_t dataSize = 0;
  int kind;
  uint64_t words[3] = {0, 0, 0};  // left to the owner
  NotificationControl eventControl;
  NotificationControl timerControl;
  void (*callback)(void*);
  std::atomic<time_t> armedAt{0};
  std::recursive_mutex lock;  // for the owner; the operations do not take it
  bool asyncMode = false;
  // Timed mode: asyncKeys[0] the due time (seconds since 1970, 0 = not
  // armed), asyncKeys[1] the generation; both under the table's mutex.
  int64_t asyncKeys[2] = {0, 0};
  std::string name;
  std::atomic<bool> asyncFired{false};
  std::atomic<bool> asyncArmed{false};
  Context_Manager_t* contextManager = nullptr;  // timed mode: the manager it belongs to

 private:
  // Under a test clock the time-out is an alarm of that clock, which expires
  // the timer descriptor when the clock passes it (tsk/clock.h).
  void dropAlarm();
  // Makes the descriptors when there are none; under descriptorMutex_.
  bool ensureDescriptors();
  friend struct NotificationWatcher;
  // Guards the descriptors against the watcher, which may still hold an
  // event of descriptors released meanwhile.
  std::mutex descriptorMutex_;
  bool pending_ = false;  // armed, neither fired nor timed out yet
  bool firedEarly_ = false;  // fired while not armed: the next set runs it
  void closeDescriptors();
  std::mutex alarmMutex_;
  Clock* alarmClock_ = nullptr;
  uint64_t alarmId_ = 0;
};

namespace tsk {
namespace util {

// The timed mode's table of due times.
void setAsyncEvent(Notification* n, int seconds);
void cancelAsyncEvent(Notification* n);
void fireAsyncEvent(Notification* n);
void removeAsyncEvents(Notification* n);
// The polling loop: wakes every second (on the framework clock) and runs
// pollAsyncEvents; runs for ever on the calling thread (a second call returns).
void threadForAsyncEvents();
// One pass of the loop: every entry that came due is dispatched or dropped
// (also when the notification's context manager is not running).
void pollAsyncEvents();

}  // namespace util
}  // namespace tsk

}  // namespace Tessaro
