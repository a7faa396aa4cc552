#include "tsk/heap_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tsk/lin_thread.h"

namespace Tessaro {
namespace tsk {

namespace {

// Requests not yet served: the task runs while there are any, so a request
// made while it releases (memory freed after that pass) gets a pass of its own.
std::atomic<int> g_heapReleaseRequests{0};
std::atomic<uint64_t> g_heapReleases{0};

void heapReleaseTask(void*) {
  int seen = g_heapReleaseRequests.load();
  for (;;) {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    g_heapReleases.fetch_add(1);
    // Done unless requests came in during the pass (seen then holds their count).
    if (g_heapReleaseRequests.compare_exchange_strong(seen, 0)) return;
  }
}

}  // namespace

void HeapBurstWatch::opened() {
  const int64_t n = m_open.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t peak = m_peak.load(std::memory_order_relaxed);
  while (n > peak) {
    if (m_peak.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
      m_draining.store(false, std::memory_order_relaxed);  // growing again
      break;
    }
  }
}

bool HeapBurstWatch::closed() {
  const int64_t n = m_open.fetch_sub(1, std::memory_order_relaxed) - 1;
  int64_t peak = m_peak.load(std::memory_order_relaxed);
  if (n * 2 > peak) return false;
  // A burst's end is seen when half of it has gone; the rest of it is then
  // followed at each further halving, so its last connections are not left
  // out. Without a burst, halving a few connections asks for nothing.
  const bool burst = peak - n >= kHeapBurstMinimum;
  if (!burst && !m_draining.load(std::memory_order_relaxed)) return false;
  // The one close that lowers the peak asks.
  if (!m_peak.compare_exchange_strong(peak, n < 0 ? 0 : n, std::memory_order_relaxed)) return false;
  if (burst) m_draining.store(true, std::memory_order_relaxed);
  return true;
}

void releaseFreeHeap() {
  if (g_heapReleaseRequests.fetch_add(1) != 0) return;  // the running task sees it
  if (!thread::run(heapReleaseTask, nullptr)) g_heapReleaseRequests.store(0);
}

void releaseFreeHeapHere() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  g_heapReleases.fetch_add(1);
}

uint64_t heapReleaseCount() { return g_heapReleases.load(); }

bool heapReleasePending() { return g_heapReleaseRequests.load() != 0; }

}  // namespace tsk
}  // namespace Tessaro
