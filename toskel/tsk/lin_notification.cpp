#include "tsk/lin_notification.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "tsk/clock.h"
#include "tsk/lin_thread.h"
#include "tsk/log.h"

namespace Tessaro {

namespace {

std::atomic<int> epoll_fd{-1};
std::once_flag watcherStarted;

void epollDel(int fd) {
  if (fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

void disarmTimer(int fd) {
  if (fd < 0) return;
  itimerspec off{};
  timerfd_settime(fd, 0, &off, nullptr);
}

}  // namespace

// Takes the time-out of a notification; false for an event of a descriptor
// the owner released meanwhile, or of one armed again since (not expired).
struct NotificationWatcher {
  static bool take(Notification* owner, NotificationControl* control) {
    std::lock_guard<std::mutex> g(owner->descriptorMutex_);
    // Released, cancelled or already fired.
    if (control->fd < 0 || !owner->pending_) return false;
    uint64_t value = 0;
    if (read(control->fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
      if (errno == EAGAIN) return false;
      TSK_LOG(E, "LNO", 111) << "erro ao ler notificacao" << log_endl;
    }
    owner->pending_ = false;
    // Taken: its descriptor goes until it is armed again, so that the many
    // owners that wait unarmed (one per connection) hold none.
    owner->closeDescriptors();
    owner->outcome = Notification::OUTCOME_TIMEOUT;
    return true;
  }
};

namespace {

void watchNotificationEvents(void*) {
  for (;;) {
    epoll_event ev{};
    int n = epoll_wait(epoll_fd, &ev, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      TSK_LOG(E, "LNO", 79) << "erro " << errno << " em Notification epoll_wait" << log_endl;
      sleep(1);
      continue;
    }
    if (n == 0) {
      TSK_LOG(E, "LNO", 87) << "erro, epoll_wait com zero Notification eventos!" << log_endl;
      sleep(1);
      continue;
    }
    NotificationControl* control = static_cast<NotificationControl*>(ev.data.ptr);
    Notification* owner = control != nullptr ? control->owner : nullptr;
    if (owner == nullptr || control->kind != 1) {
      TSK_LOG(E, "LNO", 154) << "erro, epoll_wait com Notification tag invalida!" << log_endl;
      sleep(1);
      continue;
    }
    if (!NotificationWatcher::take(owner, control)) continue;
    tsk::thread::run(owner->callback, owner);
  }
}

}  // namespace

void Notification::dropAlarm() {
  std::lock_guard<std::mutex> lk(alarmMutex_);
  if (alarmClock_ != nullptr) alarmClock_->cancelAlarm(alarmId_);
  alarmClock_ = nullptr;
  alarmId_ = 0;
}

void Notification::startWatchingEvents() {
  int fd = epoll_create(1);
  if (fd < 0) abort();
  epoll_fd = fd;
  tsk::thread::run(watchNotificationEvents, nullptr);
}

Notification::Notification(void (*cb)(void*), int k) : kind(k), callback(cb) {
  eventControl = NotificationControl{0, this, -1};
  timerControl = NotificationControl{1, this, -1};
  std::call_once(watcherStarted, startWatchingEvents);
}

bool Notification::ensureDescriptors() {
  // Read without waiting: a stale event finds it not expired.
  if (timerControl.fd < 0) timerControl.fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return timerControl.fd >= 0;
}

void Notification::releaseDescriptors() {
  if (asyncMode) return;
  std::lock_guard<std::mutex> g(descriptorMutex_);
  if (!pending_) closeDescriptors();
}

void Notification::closeDescriptors() {
  for (NotificationControl* c : {&eventControl, &timerControl}) {
    if (c->fd < 0) continue;
    epollDel(c->fd);
    close(c->fd);  // also leaves the epoll
    c->fd = -1;
  }
}

Notification::Notification(bool, void (*cb)(void*), int k, std::string n) : kind(k), callback(cb), name(std::move(n)) {
  eventControl = NotificationControl{0, this, -1};
  timerControl = NotificationControl{1, this, -1};
  asyncMode = true;
}

Notification::~Notification() {
  if (asyncMode) {
    tsk::util::removeAsyncEvents(this);
    return;
  }
  dropAlarm();
  std::lock_guard<std::mutex> g(descriptorMutex_);
  closeDescriptors();
}

void Notification::set(int seconds) {
  if (asyncMode) {
    outcome = OUTCOME_ASYNC;
    asyncFired = false;
    asyncArmed = true;
    tsk::util::setAsyncEvent(this, seconds);
    return;
  }
  {
    std::unique_lock<std::mutex> g(descriptorMutex_);
    // Setting it again starts from scratch: an earlier time-out, armed or
    // expired, cannot be seen any more.
    dropAlarm();
    if (timerControl.fd >= 0) {
      epollDel(timerControl.fd);
      disarmTimer(timerControl.fd);
    }
    armedAt = clock().seconds();
    if (firedEarly_) {
      firedEarly_ = false;
      pending_ = false;
      closeDescriptors();
      outcome = OUTCOME_FIRED;
      g.unlock();
      // The callback may end the owner: nothing of it is touched after this.
      tsk::thread::run(callback, this);
      return;
    }
    pending_ = true;
    // Without a time-out only fire() runs it: no descriptor is needed.
    if (seconds <= 0) {
      closeDescriptors();
      return;
    }
    ensureDescriptors();
    const int tfd = timerControl.fd;
    if (tfd == -1) {
      TSK_LOG(E, "LNO", 195) << "erro em setNotification: fd invalido" << " timer_fd:" << tfd << log_endl;
      return;
    }
    itimerspec when{};
    when.it_value.tv_sec = seconds;
    {
      Clock& c = clock();
      std::lock_guard<std::mutex> lk(alarmMutex_);
      alarmId_ = c.addAlarm(static_cast<int64_t>(seconds) * 1000000000LL, [tfd] {
        itimerspec now{};
        now.it_value.tv_nsec = 1;  // expires at once
        timerfd_settime(tfd, 0, &now, nullptr);
      });
      if (alarmId_ != 0) {
        alarmClock_ = &c;
        when = itimerspec{};  // the clock's alarm expires it
      }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT | EPOLLET;
    ev.data.ptr = &timerControl;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, tfd, &ev) != 0) {
      TSK_LOG(E, "LNO", 215) << "erro " << errno << " em Notification EPOLL_CTL_ADD fd=" << epoll_fd.load()
                             << " timerControl.fd=" << tfd << log_endl;
      return;
    }
    if (timerfd_settime(tfd, 0, &when, nullptr) != 0) {
      TSK_LOG(E, "LNO", 234) << "erro " << errno << " em Notification EPOLL_CTL_ADD" << log_endl;
      epollDel(tfd);
    }
  }
}

void Notification::fire() {
  if (asyncMode) {
    outcome = OUTCOME_FIRED;
    asyncFired = false;
    asyncArmed = false;
    tsk::util::fireAsyncEvent(this);
    return;
  }
  dropAlarm();
  {
    std::lock_guard<std::mutex> g(descriptorMutex_);
    if (!pending_) {
      // Not armed (or already run): the next set() runs it.
      firedEarly_ = true;
      return;
    }
    pending_ = false;
    closeDescriptors();
    outcome = OUTCOME_FIRED;
  }
  // Straight to the pool, as the watcher would have handed it; the callback
  // may end the owner: nothing of it is touched after this.
  tsk::thread::run(callback, this);
}

void Notification::cancel() {
  outcome = OUTCOME_FIRED;
  if (asyncMode) {
    asyncFired = false;
    asyncArmed = false;
    tsk::util::cancelAsyncEvent(this);
    return;
  }
  dropAlarm();
  std::lock_guard<std::mutex> g(descriptorMutex_);
  pending_ = false;
  if (timerControl.fd >= 0) {
    epollDel(timerControl.fd);
    disarmTimer(timerControl.fd);
  }
  epollDel(eventControl.fd);
}

}  // namespace Tessaro
