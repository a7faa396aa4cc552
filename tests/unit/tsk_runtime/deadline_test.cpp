// The queue of deadlines behind the engine's shared receive timer, on given
// times (no clock): order, cancel, a read that moves its deadline, none.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "tsk/deadline_timer.h"

namespace {

using Tessaro::tsk::timeout::DeadlineQueue;
using Tessaro::tsk::timeout::EngineDeadlines;
using Tessaro::tsk::timeout::kDeadlineTag;

constexpr int64_t kS = 1000000000;

struct Timed {
  DeadlineQueue::Entry e;
  explicit Timed(uint64_t tag) { e.tag = tag; }
};

std::vector<uint64_t> take(DeadlineQueue& q, int64_t now, int64_t* next = nullptr) {
  std::vector<uint64_t> due;
  const int64_t n = q.takeDue(now, due);
  if (next != nullptr) *next = n;
  return due;
}

TEST(DeadlineQueue, ReportsWhatIsDueInDeadlineOrderAndKeepsTheRest) {
  DeadlineQueue q;
  Timed a(1), b(2), c(3);
  // Started out of order; the earliest start is reported as the new front.
  EXPECT_TRUE(q.start(&b.e, 0, 2 * kS));
  EXPECT_TRUE(q.start(&a.e, 0, 1 * kS));
  EXPECT_FALSE(q.start(&c.e, 0, 3 * kS));
  EXPECT_EQ(1 * kS, q.next());
  EXPECT_TRUE(take(q, kS - 1).empty());
  int64_t next = 0;
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), take(q, 2 * kS, &next));
  EXPECT_EQ(3 * kS, next);
  EXPECT_EQ((std::vector<uint64_t>{3}), take(q, 10 * kS, &next));
  EXPECT_EQ(0, next);
  EXPECT_EQ(0u, q.size());
  // Reported once: nothing is left to report again.
  EXPECT_TRUE(take(q, 20 * kS).empty());
}

TEST(DeadlineQueue, CancelledEntriesAreNeverReported) {
  DeadlineQueue q;
  Timed a(1), b(2);
  q.start(&a.e, 0, kS);
  q.start(&b.e, 0, kS);
  q.cancel(&a.e);
  q.cancel(&a.e);  // twice is harmless
  EXPECT_EQ((std::vector<uint64_t>{2}), take(q, kS));
  // Cancelled after it was taken: nothing queued to remove.
  q.cancel(&b.e);
  EXPECT_EQ(0u, q.size());
}

// A read moves the deadline without touching the queue; the entry is put
// back at its new deadline when its old place comes due, and the tag
// reported is the one of the latest read.
TEST(DeadlineQueue, AReadMovesTheDeadlineAndTheEntryWaitsItsFullTime) {
  struct Case {
    const char* name;
    int64_t secondRead;  // when the second read starts (its time-out 10 s)
    int64_t firstTake;   // when the first expiry is taken
    bool reportedThen;
    int64_t putBackFor;  // 0: nothing queued after the first take
  };
  const Case cases[] = {
      {"read 4 s in, taken at 10 s: back for 14 s", 4 * kS, 10 * kS, false, 14 * kS},
      {"read 4 s in, taken at 14 s: due", 4 * kS, 14 * kS, true, 0},
      {"no second read: due at 10 s", -1, 10 * kS, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlineQueue q;
    Timed t(7);
    EXPECT_TRUE(q.start(&t.e, 0, 10 * kS));
    if (c.secondRead >= 0) {
      t.e.tag = 8;
      // Queued for earlier than the new deadline: not moved, not the front anew.
      EXPECT_FALSE(q.start(&t.e, c.secondRead, 10 * kS));
      EXPECT_EQ(10 * kS, q.next());
    }
    int64_t next = -1;
    const std::vector<uint64_t> due = take(q, c.firstTake, &next);
    EXPECT_EQ(c.reportedThen, !due.empty());
    if (!due.empty()) {
      EXPECT_EQ(c.secondRead >= 0 ? 8u : 7u, due.front());
    }
    EXPECT_EQ(c.putBackFor, next);
    if (c.putBackFor != 0) {
      EXPECT_EQ((std::vector<uint64_t>{8}), take(q, c.putBackFor));
    }
  }
}

TEST(DeadlineQueue, AShorterTimeOutMovesTheEntryForwardAndScheduleReplaces) {
  DeadlineQueue q;
  Timed a(1), b(2);
  q.start(&a.e, 0, 5 * kS);
  q.start(&b.e, 0, 10 * kS);
  // A read with a shorter time-out is queued at once for its own deadline.
  EXPECT_TRUE(q.start(&b.e, kS, 2 * kS));
  EXPECT_EQ(3 * kS, q.next());
  EXPECT_EQ(2u, q.size());
  // Scheduling an entry again keeps one place for it.
  EXPECT_FALSE(q.schedule(&a.e, 20 * kS));
  EXPECT_EQ(2u, q.size());
  EXPECT_EQ((std::vector<uint64_t>{2}), take(q, 5 * kS));
  EXPECT_EQ(20 * kS, q.next());
}

TEST(DeadlineQueue, AnEntryWithoutDeadlineIsDroppedWhenItsPlaceComes) {
  DeadlineQueue q;
  Timed a(1);
  q.start(&a.e, 0, kS);
  a.e.deadline = INT64_MAX;  // the time-out was switched off
  int64_t next = -1;
  EXPECT_TRUE(take(q, 2 * kS, &next).empty());
  EXPECT_EQ(0, next);
  EXPECT_EQ(0u, q.size());
}

// Reads moving deadlines on several threads while another takes what is
// due: no entry whose deadline is still ahead is ever out of the queue (a
// lost one would never time out), and none is queued later than its deadline.
TEST(DeadlineQueue, ConcurrentReadsAndTakesLoseNoEntry) {
  constexpr int kEntries = 64, kReads = 4000;
  DeadlineQueue q;
  std::vector<std::unique_ptr<Timed>> entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back(std::make_unique<Timed>(static_cast<uint64_t>(i)));
  std::atomic<int64_t> now{0};
  std::atomic<bool> readersDone{false};
  int64_t lastTake = 0;
  std::thread taker([&] {
    std::vector<uint64_t> due;
    while (!readersDone.load()) {
      lastTake = now.load();
      q.takeDue(lastTake, due);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&, r] {
      for (int k = 0; k < kReads; ++k)
        q.start(&entries[static_cast<size_t>((k * 7 + r) % kEntries)]->e, now.fetch_add(1), 50);
    });
  for (std::thread& t : readers) t.join();
  readersDone = true;
  taker.join();
  size_t queued = 0;
  for (auto& t : entries) {
    const int64_t deadline = t->e.deadline.load(), at = t->e.queuedFor.load();
    if (at != 0) ++queued;
    if (deadline > lastTake) {
      EXPECT_NE(0, at) << "entry " << t->e.tag.load() << " lost";
      EXPECT_LE(at, deadline);
    }
  }
  EXPECT_EQ(queued, q.size());
}

// The kernel timer behind the queue goes off in the epoll it was given, and
// what it reports is exactly the entry due.
TEST(EngineDeadlines, ItsTimerWakesTheEpollForTheEntryDue) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  EngineDeadlines d(ep);
  ASSERT_GE(d.fd(), 0);
  Timed soon(11), later(12);
  d.start(&later.e, 30);
  d.start(&soon.e, 1);
  epoll_event ev{};
  ASSERT_EQ(1, epoll_wait(ep, &ev, 1, 5000));
  EXPECT_EQ(kDeadlineTag, ev.data.u64);
  std::vector<uint64_t> due;
  d.takeDue(due);
  EXPECT_EQ((std::vector<uint64_t>{11}), due);
  // Cancelled: the later one never comes, and closing leaves the epoll.
  d.cancel(&later.e);
  d.close();
  EXPECT_EQ(-1, d.fd());
  EXPECT_EQ(0, epoll_wait(ep, &ev, 1, 0));
  close(ep);
}

}  // namespace
