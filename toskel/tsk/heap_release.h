// Giving the heap's free memory back to the system once a burst of
// connections has ended.
//
// What a connection holds (its TLS state, its read and write buffers) is freed
// when it closes, but the allocator keeps the freed pages of its per-thread
// arenas: the pooled handles, contexts and messages made during the burst sit
// between them, so the arenas cannot shrink from the top, and each further
// burst spreads over more of them. When the connections open on a handle
// pool have fallen to half of their highest count (and by at least
// kHeapBurstMinimum) the free pages are released on the worker pool, and
// again at each further halving while the burst drains. Steady traffic never
// meets that condition and pays nothing but a few atomic operations per
// connection.
#pragma once

#include <atomic>
#include <cstdint>

namespace Tessaro {
namespace tsk {

constexpr int64_t kHeapBurstMinimum = 64;

class HeapBurstWatch {
 public:
  void opened();
  // True when this close ends a burst: the caller asks for the release.
  bool closed();
  int64_t open() const { return m_open.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> m_open{0};
  std::atomic<int64_t> m_peak{0};  // highest count since the last release
  std::atomic<bool> m_draining{false};  // a burst is ending: follow it down
};

// Queues the release on the worker pool; one at a time (a request while one
// runs is dropped: that one releases what the request would have).
void releaseFreeHeap();
// The same release on the calling thread, for one that can wait (an idle
// one): no worker is asked for, nor made by it.
void releaseFreeHeapHere();
// Releases done so far, and whether one is asked for or running (diagnostics and tests).
uint64_t heapReleaseCount();
bool heapReleasePending();

}  // namespace tsk
}  // namespace Tessaro
