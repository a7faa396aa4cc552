/*
 * Keeps measured font widths and heights in two maps that share one lock and one budget, and adds
 * their size to process-wide atomic totals. Setters go through put, which asks admit for room;
 * getters go through get. close takes the cache's share out of the totals and refuses new entries
 * from then on.
 */
#include "lib/font_metrics_cache.h"

#include <atomic>

#include "tsk/heap_release.h"

namespace {

std::atomic<uint64_t> g_fontsHeld{0};
std::atomic<uint64_t> g_fontBytesHeld{0};
std::atomic<uint64_t> g_fontsRefused{0};

// Caches that held this much at their peak ask for the heap's free pages to
// go back to the system when they go: a few hundred fonts' worth.
constexpr uint64_t kFontTrimAfter = 256u << 10;

}  // namespace

FontMetricsCache::~FontMetricsCache() { close(); }

void FontMetricsCache::close() {
  bool release = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The destructor calls close again after an explicit call; returning here keeps the totals
    // from being reduced twice.
    if (closed_) return;
    closed_ = true;
    g_fontsHeld.fetch_sub(widths_.size() + heights_.size());
    g_fontBytesHeld.fetch_sub(bytes_);
    // Freed before the release is asked for, which may run at once.
    widths_.clear();
    heights_.clear();
    bytes_ = 0;
    release = peakBytes_ >= kFontTrimAfter;
  }
  if (release) Tessaro::tsk::releaseFreeHeap();
}

// The caller must hold lock_. Reaching kMaxBytes exactly is still allowed, and a closed cache
// refuses without counting a refusal.
bool FontMetricsCache::admit(uint64_t cost) {
  if (closed_) return false;
  if (widths_.size() + heights_.size() >= kMaxFonts || bytes_ + cost > kMaxBytes) {
    g_fontsRefused.fetch_add(1);
    return false;
  }
  bytes_ += cost;
  if (bytes_ > peakBytes_) peakBytes_ = bytes_;
  g_fontsHeld.fetch_add(1);
  g_fontBytesHeld.fetch_add(cost);
  return true;
}

template <class Value>
bool FontMetricsCache::put(std::map<std::string, Value>& cache, const std::string& key, const Value& value,
                           uint64_t valueBytes) {
  std::lock_guard<std::mutex> g(lock_);
  // Checked before admit, so a known key costs nothing and succeeds even in a full cache.
  if (cache.count(key) != 0) return true;
  // A height under a 10-byte key costs 64 + 10 + 4 = 78 bytes.
  if (!admit(kEntryBytes + key.size() + valueBytes)) return false;
  cache.emplace(key, value);
  return true;
}

template <class Value>
bool FontMetricsCache::get(const std::map<std::string, Value>& cache, const std::string& key, Value* value) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = cache.find(key);
  if (it == cache.end()) return false;
  // A null value pointer turns the call into a mere presence test.
  if (value != nullptr) *value = it->second;
  return true;
}

bool FontMetricsCache::setWidths(const std::string& key, const TBinaryBuffer& widths) {
  return put(widths_, key, widths, widths.length);
}

bool FontMetricsCache::getWidths(const std::string& key, TBinaryBuffer* widths) { return get(widths_, key, widths); }

bool FontMetricsCache::setHeight(const std::string& key, int32_t height) {
  return put(heights_, key, height, sizeof height);
}

bool FontMetricsCache::getHeight(const std::string& key, int32_t* height) { return get(heights_, key, height); }

FontMetricsCache::Totals FontMetricsCache::totals() {
  return Totals{g_fontsHeld.load(), g_fontBytesHeld.load(), g_fontsRefused.load()};
}
