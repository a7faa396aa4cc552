#include "tsk/deadline_timer.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "tsk/core_diag.h"

namespace Tessaro {
namespace tsk {
namespace timeout {

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ------------------------------------------------------------ DeadlineQueue

bool DeadlineQueue::schedule(Entry* e, int64_t due) {
  std::lock_guard<std::mutex> g(lock_);
  const int64_t at = e->queuedFor.load();
  if (at != 0) queue_.erase({at, e});
  queue_.insert({due, e});
  e->queuedFor = due;
  return queue_.begin()->second == e;
}

bool DeadlineQueue::start(Entry* e, int64_t now, int64_t ns) {
  const int64_t deadline = now + ns;
  e->deadline = deadline;
  // Queued for no later than the new deadline: it is put back there when its
  // place comes due (the deadline is stored first, so a takeDue that takes
  // the entry meanwhile sees it, or this reads 0 and queues it itself).
  const int64_t at = e->queuedFor.load();
  if (at != 0 && at <= deadline) return false;
  return schedule(e, deadline);
}

void DeadlineQueue::cancel(Entry* e) {
  std::lock_guard<std::mutex> g(lock_);
  const int64_t at = e->queuedFor.load();
  if (at != 0) queue_.erase({at, e});
  e->queuedFor = 0;
}

int64_t DeadlineQueue::takeDue(int64_t now, std::vector<uint64_t>& due) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Entry*> later;
  while (!queue_.empty() && queue_.begin()->first <= now) {
    Entry* e = queue_.begin()->second;
    queue_.erase(queue_.begin());
    e->queuedFor = 0;
    const int64_t deadline = e->deadline.load();
    if (deadline == INT64_MAX) continue;  // no longer timed
    if (deadline > now) later.push_back(e);
    else due.push_back(e->tag.load());
  }
  for (Entry* e : later) {
    const int64_t deadline = e->deadline.load();
    queue_.insert({deadline, e});
    e->queuedFor = deadline;
  }
  return queue_.empty() ? 0 : queue_.begin()->first;
}

int64_t DeadlineQueue::next() {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.empty() ? 0 : queue_.begin()->first;
}

size_t DeadlineQueue::size() {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.size();
}

// ---------------------------------------------------------- EngineDeadlines

namespace {
// The kernel timer goes off on a grid of about 67 ms: time-outs counted in
// seconds lose nothing, and connections opened together are served by one
// wake-up instead of one each.
int64_t onGrid(int64_t due) {
  constexpr int64_t kGrid = int64_t{1} << 26;
  return (due + kGrid - 1) / kGrid * kGrid;
}
}  // namespace

EngineDeadlines::EngineDeadlines(int readEpoll) {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    TSK_CORE_LOG(core_diag::LV_E, "DLT", __LINE__, "erro " << errno << " em timerfd_create");
    return;
  }
  epoll_event ev{};
  // Edge-triggered: one engine thread per expiry; it reads the timer and
  // sets it again for what is left.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kDeadlineTag;
  if (epoll_ctl(readEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    TSK_CORE_LOG(core_diag::LV_E, "DLT", __LINE__, "erro " << errno << " em add deadline timer to epoll");
    ::close(fd);
    return;
  }
  fd_ = fd;
}

EngineDeadlines::~EngineDeadlines() { close(); }

void EngineDeadlines::close() {
  std::lock_guard<std::mutex> g(armLock_);
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);  // also leaves the epoll
  armedFor_ = 0;
}

void EngineDeadlines::armFor(int64_t due) {
  std::lock_guard<std::mutex> g(armLock_);
  if (due == 0) return;
  due = onGrid(due);
  if (armedFor_ != 0 && armedFor_ <= due) return;
  const int fd = fd_.load();
  if (fd < 0) return;
  itimerspec when{};
  when.it_value.tv_sec = due / 1000000000;
  when.it_value.tv_nsec = due % 1000000000;
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
    TSK_CORE_LOG(core_diag::LV_E, "DLT", __LINE__, "erro " << errno << " em timerfd_settime");
    return;
  }
  armedFor_ = due;
}

void EngineDeadlines::start(DeadlineQueue::Entry* e, int seconds) {
  if (seconds <= 0) {
    e->deadline = INT64_MAX;
    queue_.cancel(e);
    return;
  }
  const int64_t now = monotonicNs(), ns = static_cast<int64_t>(seconds) * 1000000000;
  if (queue_.start(e, now, ns)) armFor(now + ns);
}

void EngineDeadlines::requeue(DeadlineQueue::Entry* e) {
  const int64_t deadline = e->deadline.load();
  if (deadline == INT64_MAX) return;
  if (queue_.schedule(e, deadline)) armFor(deadline);
}

void EngineDeadlines::takeDue(std::vector<uint64_t>& due) {
  const int fd = fd_.load();
  if (fd >= 0) {
    uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN)
      TSK_CORE_LOG(core_diag::LV_E, "DLT", __LINE__, "erro " << errno << " ao ler deadline timer");
  }
  queue_.takeDue(monotonicNs(), due);
  // Set again for the earliest entry left, read under the arming lock so
  // that an entry queued meanwhile is not lost behind a later one.
  std::lock_guard<std::mutex> g(armLock_);
  armedFor_ = 0;
  const int64_t first = queue_.next();
  if (first == 0 || fd_.load() < 0) return;
  const int64_t next = onGrid(first);
  itimerspec when{};
  when.it_value.tv_sec = next / 1000000000;
  when.it_value.tv_nsec = next % 1000000000;
  if (timerfd_settime(fd_.load(), TFD_TIMER_ABSTIME, &when, nullptr) == 0) armedFor_ = next;
}

}  // namespace timeout
}  // namespace tsk
}  // namespace Tessaro
