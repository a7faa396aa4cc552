// The timed mode of notifications: a process-wide table of due times polled
// once a second; each callback that comes due runs on a thread of its own.
#include <map>
#include <mutex>
#include <thread>

#include "tsk/clock.h"
#include "tsk/context.h"
#include "tsk/lin_notification.h"
#include "tsk/log.h"

namespace Tessaro {
namespace tsk {
namespace util {

namespace {

struct AsyncEvent {
  int64_t generation;
  Notification* notification;  // null once the notification is gone
};

// Ordered by due time; equal due times keep the order they were added in.
std::multimap<int64_t, AsyncEvent> asyncEventMap;
// Guards the table and the due time and generation of every timed
// notification. Taken before the log's locks, never after.
std::mutex mutexForAsyncEventMap;
std::atomic<bool> threadForAsyncEventsIsRunning{false};

int64_t& dueTime(Notification* n) { return n->asyncKeys[0]; }
int64_t& generation(Notification* n) { return n->asyncKeys[1]; }

void runDetached(Notification* n) {
  std::thread([n] { n->callback(n); }).detach();
}

}  // namespace

void setAsyncEvent(Notification* n, int seconds) {
  const int64_t now = clock().seconds();
  std::lock_guard<std::mutex> lk(mutexForAsyncEventMap);
  if (dueTime(n) != 0) TSK_LOG(W, "TUT", 61) << "overwriting notification '" << n->name << "'!" << log_endl;
  dueTime(n) = now + seconds;
  generation(n) += 1;
  asyncEventMap.emplace(dueTime(n), AsyncEvent{generation(n), n});
}

void cancelAsyncEvent(Notification* n) {
  std::lock_guard<std::mutex> lk(mutexForAsyncEventMap);
  if (dueTime(n) == 0) {
    TSK_LOG(N, "TUT", 78) << "not cancelling notification '" << n->name
                          << "' because it was already fired/cancelled/expired" << log_endl;
  }
  dueTime(n) = 0;
}

void fireAsyncEvent(Notification* n) {
  int64_t due;
  int64_t now;
  {
    std::lock_guard<std::mutex> lk(mutexForAsyncEventMap);
    now = clock().seconds();
    due = dueTime(n);
    dueTime(n) = 0;
  }
  if (now < due) {
    runDetached(n);
  } else {
    TSK_LOG(W, "TUT", 101) << "not firing notification '" << n->name << "' because it's expired" << log_endl;
  }
}

void removeAsyncEvents(Notification* n) {
  std::lock_guard<std::mutex> lk(mutexForAsyncEventMap);
  for (auto& e : asyncEventMap) {
    if (e.second.notification == n) e.second.notification = nullptr;
  }
}

void pollAsyncEvents() {
  for (;;) {
    std::unique_lock<std::mutex> lk(mutexForAsyncEventMap);
    if (asyncEventMap.empty()) return;
    auto first = asyncEventMap.begin();
    if (clock().seconds() < first->first) return;
    AsyncEvent ev = first->second;
    asyncEventMap.erase(first);
    Notification* n = ev.notification;
    if (n == nullptr) continue;
    if (n->contextManager != nullptr && !n->contextManager->isRunning()) {
      const std::string name = n->name;
      lk.unlock();
      TSK_LOG(W, "TUT", 150) << "not expiring notification '" << name << "' context manager not running" << log_endl;
      continue;
    }
    if (ev.generation == generation(n) && dueTime(n) != 0) {
      dueTime(n) = 0;
      n->asyncFired = true;
      n->asyncArmed = false;
      lk.unlock();
      runDetached(n);
    }
    // An older generation (armed again since) or a cancelled one is dropped.
  }
}

void threadForAsyncEvents() {
  if (threadForAsyncEventsIsRunning.exchange(true)) return;
  for (;;) {
    clock().sleepFor(1000000000LL, nullptr);
    pollAsyncEvents();
  }
}

}  // namespace util
}  // namespace tsk
}  // namespace Tessaro
