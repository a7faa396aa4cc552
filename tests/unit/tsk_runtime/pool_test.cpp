#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tsk/lin_thread.h"

using namespace Tessaro;
namespace pool = Tessaro::tsk::thread;

namespace {

// A gate that tasks wait at until the test opens it, counting arrivals and
// departures. A woken task still relocks the gate's mutex on its way out, so
// the gate must outlive every departure, not just the opening.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  int left = 0;
  bool open = false;

  static void task(void* p) {
    Gate* g = static_cast<Gate*>(p);
    std::unique_lock<std::mutex> lk(g->m);
    ++g->arrived;
    g->cv.notify_all();
    g->cv.wait(lk, [g] { return g->open; });
    ++g->left;
    g->cv.notify_all();
  }
  void waitArrived(int n) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return arrived >= n; });
  }
  bool waitArrivedFor(int n, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, bound, [&] { return arrived >= n; });
  }
  void waitLeft(int n) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return left >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(m);
    open = true;
    cv.notify_all();
  }
};

struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  static void task(void* p);
  void waitCount(size_t n) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return order.size() >= n; });
  }
};

struct Item {
  Recorder* r;
  int value;
};

void Recorder::task(void* p) {
  Item* it = static_cast<Item*>(p);
  std::lock_guard<std::mutex> lk(it->r->m);
  it->r->order.push_back(it->value);
  it->r->cv.notify_all();
}

void noop(void*) {}

// Holds every free worker at the gate, the pool kept at its size, and says
// how many it holds: threads busy with other tests' lasting tasks are not
// free to hold.
int holdEveryFreeThread(Gate& gate) {
  const short threads = pool::threadCount();
  const int free = pool::freeThreadCount();
  pool::setMinThreads(threads);
  pool::setMaxThreads(threads);
  for (int i = 0; i < free; ++i) pool::run(Gate::task, &gate);
  gate.waitArrived(free);
  return free;
}

int failingCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

class PoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pool::setThreadCreator(nullptr);
    pool::setMinThreads(5);
    pool::setMaxThreads(64);
    pool::setMaxLoadFactor(80);
    pool::setGrowthFactor(20);
    pool::setMaxThreadpoolIdleTime(120);
  }
};

TEST_F(PoolTest, GrowsUnderLoadAndShrinksToTheMinimumWhenIdle) {
  ASSERT_TRUE(pool::createThreadPool());
  pool::setMinThreads(2);
  const int kBlocked = 8;
  Gate gate;
  for (int i = 0; i < kBlocked; ++i) ASSERT_TRUE(pool::run(Gate::task, &gate));
  // All tasks are inside at once: the pool grew to hold them.
  gate.waitArrived(kBlocked);
  EXPECT_GE(pool::threadCount(), kBlocked);

  // Idle threads above the minimum retire at once with an idle time of 0;
  // a few empty tasks wake the ones still waiting from before.
  pool::setMaxThreadpoolIdleTime(0);
  gate.release();
  gate.waitLeft(kBlocked);
  while (pool::threadCount() > 2) {
    pool::run(noop, nullptr);
    usleep(1000);
  }
  EXPECT_EQ(pool::threadCount(), 2);
}

// Tasks queued while every thread is busy and the pool may not grow are
// counted as load until they end; were they not, each would leave a thread
// counted free that is not, and a later load would find no room to grow.
TEST_F(PoolTest, TasksQueuedAtTheMaximumLeaveNoThreadCountedFree) {
  ASSERT_TRUE(pool::createThreadPool());
  const short threads = pool::threadCount();
  Gate held;
  const int free = holdEveryFreeThread(held);
  ASSERT_GT(free, 0);
  const int busyBefore = threads - free;
  Recorder queued;
  Item items[4] = {{&queued, 1}, {&queued, 2}, {&queued, 3}, {&queued, 4}};
  for (auto& it : items) ASSERT_TRUE(pool::run(Recorder::task, &it));
  held.release();
  held.waitLeft(free);
  queued.waitCount(4);
  // A worker counts itself free just after its task returns.
  for (int i = 0; i < 1000 && pool::threadCount() - pool::freeThreadCount() > busyBefore; ++i) usleep(1000);
  EXPECT_LE(pool::freeThreadCount(), pool::threadCount());

  // One task more than there are free threads: the pool grows to hold them all.
  pool::setMaxThreads(64);
  Gate later;
  for (int i = 0; i < free + 1; ++i) ASSERT_TRUE(pool::run(Gate::task, &later));
  EXPECT_TRUE(later.waitArrivedFor(free + 1, std::chrono::seconds(30)));
  later.release();
  later.waitLeft(free + 1);
}

// A backlog of more tasks than a 16-bit count holds still counts as load:
// with every thread held, a pool allowed to grow again adds a thread that
// works the backlog off.
TEST_F(PoolTest, ABacklogBeyondSixteenBitsStillGrowsThePool) {
  ASSERT_TRUE(pool::createThreadPool());
  const short threads = pool::threadCount();
  Gate held;
  const int free = holdEveryFreeThread(held);
  ASSERT_GT(free, 0);
  const size_t kBacklog = 40000;
  std::atomic<size_t> done{0};
  for (size_t i = 0; i < kBacklog; ++i)
    ASSERT_TRUE(pool::run([](void* p) { static_cast<std::atomic<size_t>*>(p)->fetch_add(1); }, &done));
  pool::setMaxThreads(threads + 1);
  ASSERT_TRUE(pool::run(noop, nullptr));
  for (int i = 0; i < 30000 && done.load() < kBacklog; ++i) usleep(1000);
  EXPECT_EQ(done.load(), kBacklog) << "the backlog waited for the held threads";
  held.release();
  held.waitLeft(free);
}

TEST_F(PoolTest, FailedThreadStartPutsCountersBackAndKeepsTheTask) {
  ASSERT_TRUE(pool::createThreadPool());
  Recorder warm;
  Item w{&warm, 0};
  pool::run(Recorder::task, &w);
  warm.waitCount(1);

  pool::setMaxLoadFactor(0);  // every submission tries to grow
  pool::setThreadCreator(failingCreate);
  const short before = pool::threadCount();
  Recorder r;
  Item items[3] = {{&r, 1}, {&r, 2}, {&r, 3}};
  for (auto& it : items) EXPECT_TRUE(pool::run(Recorder::task, &it));  // queued, though no thread was added
  EXPECT_EQ(pool::threadCount(), before);
  // The queued tasks still run on the threads there are.
  r.waitCount(3);
  pool::setThreadCreator(nullptr);
  pool::setMaxLoadFactor(80);
}

}  // namespace
