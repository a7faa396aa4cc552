// The message pool's trims (free messages beyond the reserve deleted on the
// worker pool) against the pool's own teardown and against lookups by id.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "tsk/lin_thread.h"
#include "tsk/message.h"

using Tessaro::Message_Pool_t;
using Tessaro::Message_t;

namespace {

namespace workers = Tessaro::tsk::thread;

// Free messages on the pool's lists beyond which a trim is asked for.
constexpr int kTrimAbove = 2 * static_cast<int>(Message_Pool_t::kReserve);

// Tasks queued on the worker pool or running there. Back at what it was
// before, a trim that was asked for meanwhile has ended (another test's
// lasting task may hold a worker all along when the tests share a process).
int workersBusy() { return workers::threadCount() - workers::freeThreadCount(); }

TEST(MessagePool, APoolDeletedWhileItsMessagesArePostedLeavesNoTrimRunning) {
  // Freeing them at the teardown leaves far more than kTrimAbove free.
  constexpr int kPosted = 2000;
  const int busyBefore = workersBusy();
  auto* pool = new Message_Pool_t();
  pool->setRetryPauseMs(1);
  for (int i = 0; i < kPosted; ++i) {
    Message_t* m = pool->getMessageLocked(64);
    ASSERT_NE(m, nullptr);
    m->unlock();  // posted: waits for a completion that never comes
  }
  delete pool;
  // A trim that outlived its pool reads it here (AddressSanitizer).
  EXPECT_TRUE(support::eventually([&] { return workersBusy() <= busyBefore; }));
}

// A trim pass that meets only free messages their freeing threads still hold
// trims none of them; once they are let go the pool trims again by itself,
// instead of keeping them until some later free asks.
TEST(MessagePool, FreeMessagesAreTrimmedAfterAPassThatMetThemStillHeld) {
  // Spread over threads, each holding fewer than 64 locks at once (as many as
  // ThreadSanitizer follows); a thread keeps the first 32 it frees for
  // itself, the rest go on the pool's lists, more than kTrimAbove in all.
  constexpr int kThreads = 20;
  constexpr int kTaken = 60;
  constexpr int kCached = 32;
  static_assert(kThreads * (kTaken - kCached) > kTrimAbove, "a trim is asked for");
  Message_Pool_t pool;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> freed{0};
    std::atomic<bool> letGo{false};
    std::vector<std::thread> holders;
    for (int t = 0; t < kThreads; ++t) {
      holders.emplace_back([&] {
        std::vector<Message_t*> taken;
        for (int i = 0; i < kTaken; ++i) {
          Message_t* m = pool.getMessageLocked(64);
          if (m != nullptr) taken.push_back(m);
        }
        // Freed under their lock, as a completion frees its message, and
        // let go of a little later: a trim asked meanwhile finds them held.
        for (Message_t* m : taken) m->freeForUse();
        freed.fetch_add(1);
        while (!letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (Message_t* m : taken) m->unlock();
      });
    }
    const bool allFreed = support::eventually([&] { return freed.load() == kThreads; });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    letGo.store(true);
    for (std::thread& t : holders) t.join();
    ASSERT_TRUE(allFreed);
    ASSERT_TRUE(support::eventually([&] { return !pool.trimPending(); }));
    ASSERT_LE(pool.freeCount(), kTrimAbove);
  }
}

// Lookups by id (a socket event finding its message) race the frees of the
// messages they look for and the trims that delete them: a trim deletes a
// message only once no lookup that may have read it runs. Bounded by the
// bursts, not by time; AddressSanitizer and ThreadSanitizer see a lookup
// that reads a deleted message.
TEST(MessagePool, LookupsByIdNeverReadAMessageATrimDeleted) {
  constexpr int kProducers = 2;
  constexpr int kFinders = 3;
  constexpr int kBursts = 60;
  constexpr int kBurst = 1500;  // each burst given back leaves a trim to do
  Message_Pool_t pool;
  std::atomic<uint64_t> newest{0};
  std::atomic<int> producing{kProducers};
  std::atomic<uint64_t> claimed{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      std::vector<Message_t*> posted;  // as a handle lists its messages
      posted.reserve(kBurst);
      for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kBurst; ++i) {
          Message_t* m = pool.getMessageLocked(64);
          if (m == nullptr) continue;
          posted.push_back(m);
          newest.store(m->id.load());
          m->unlock();
        }
        // Given back as their connection closes; one a finder claimed is
        // its own until it lets go.
        for (Message_t* m : posted)
          while (!m->tryFreeForUse()) std::this_thread::yield();
        posted.clear();
      }
      producing.fetch_sub(1);
    });
  }
  for (int f = 0; f < kFinders; ++f) {
    threads.emplace_back([&, f] {
      std::mt19937_64 random(f);
      std::uniform_int_distribution<uint64_t> back(0, 2 * kBurst * kProducers);
      while (producing.load() != 0) {
        const uint64_t last = newest.load();
        const uint64_t offset = back(random);
        if (last <= offset) continue;
        if (Message_t* m = pool.findMessageHandled(last - offset)) {
          claimed.fetch_add(1, std::memory_order_relaxed);
          m->setRollbackPosted();  // handled: back to its owner
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(support::eventually([&] { return !pool.trimPending(); }));
  // The race was there to be lost: messages were claimed, and trimmed.
  EXPECT_GT(claimed.load(), 0u);
  EXPECT_GT(pool.trimmedCount(), 0u);
}

}  // namespace
