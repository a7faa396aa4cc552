// Deadlines of many connections served by one kernel timer.
//
// DeadlineQueue orders entries by when they fall due. An entry carries the
// deadline its owner wants now, which only moves with each read (an atomic
// store, no lock): the queue keeps the entry where it was put, and when that
// place comes due an entry whose deadline has moved later is simply put back
// at its new deadline instead of being reported. So a busy connection costs
// no lock and no system call per read, and an idle one costs no descriptor.
//
// EngineDeadlines adds the kernel timer: one timerfd (absolute, monotonic)
// set for the earliest entry, watched by the engine's read epoll under
// kDeadlineTag; the engine thread that takes its event calls takeDue and
// runs each reported tag as its connection's time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace Tessaro {
namespace tsk {
namespace timeout {

// The read epoll tag of an engine pool's deadline timer (no message has it).
constexpr uint64_t kDeadlineTag = ~0ULL - 1;

// Monotonic nanoseconds.
int64_t monotonicNs();

class DeadlineQueue {
 public:
  struct Entry {
    // What the owner wants: INT64_MAX for none.
    std::atomic<int64_t> deadline{INT64_MAX};
    // Reported with the entry when it falls due (the owner's current read).
    std::atomic<uint64_t> tag{0};
    // Where the entry stands in the queue (0: not queued); written under
    // the queue's lock, read without it by the owner.
    std::atomic<int64_t> queuedFor{0};
  };

  // Queues the entry for `due` (taken out of its place first); true when it
  // became the earliest.
  bool schedule(Entry* e, int64_t due);
  // Moves the deadline to now + ns and queues the entry when it is not
  // queued, or queued for later than that; true when it became the earliest.
  bool start(Entry* e, int64_t now, int64_t ns);
  // Takes it out of the queue; it is not reported afterwards.
  void cancel(Entry* e);
  // Takes out every entry queued for `now` or earlier: one whose deadline has
  // not passed goes back at its deadline, the others' tags are appended to
  // `due` in deadline order. Returns the earliest time still queued (0: none).
  int64_t takeDue(int64_t now, std::vector<uint64_t>& due);
  // The earliest time queued (0: none).
  int64_t next();
  size_t size();

 private:
  std::mutex lock_;
  std::set<std::pair<int64_t, Entry*>> queue_;
};

// The queue of one engine pool and its kernel timer.
class EngineDeadlines {
 public:
  // Registers its timer in the read epoll; fd() is -1 when that failed.
  explicit EngineDeadlines(int readEpoll);
  ~EngineDeadlines();
  EngineDeadlines(const EngineDeadlines&) = delete;
  EngineDeadlines& operator=(const EngineDeadlines&) = delete;

  void start(DeadlineQueue::Entry* e, int seconds);
  // A time-out reported before its deadline (the read moved it): the entry
  // goes back at its deadline.
  void requeue(DeadlineQueue::Entry* e);
  void cancel(DeadlineQueue::Entry* e) { queue_.cancel(e); }
  // The engine's part once the timer's event came: the tags now due.
  void takeDue(std::vector<uint64_t>& due);
  // Closes the timer (the pool is stopping); entries are left unreported.
  void close();
  int fd() const { return fd_.load(); }

 private:
  // Sets the kernel timer for `due` when that is earlier than what it is set for.
  void armFor(int64_t due);

  DeadlineQueue queue_;
  std::atomic<int> fd_{-1};
  std::mutex armLock_;
  int64_t armedFor_ = 0;  // under armLock_; 0: not set
};

}  // namespace timeout
}  // namespace tsk
}  // namespace Tessaro
