// The font metrics of one program: the character widths and heights its
// browser measured, by font key, the first value stored under a key kept.
//
// The browser names the fonts, so a program keeps at most kMaxFonts of them
// and kMaxBytes in all: a font past that bound is not kept (the terminal asks
// the browser for it again when the program needs it), and a browser naming
// new fonts without end holds no more than one bound per program. The caches
// are emptied when the program ends (its terminal may stay in the session
// for a while), and a program whose caches held much gives the freed pages
// back to the system then.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "lib_base/tbinarybuffer.h"

class FontMetricsCache {
 public:
  static constexpr size_t kMaxFonts = 1000;
  static constexpr uint64_t kMaxBytes = 1u << 20;
  // What one entry is counted beyond its key and value: the map's node.
  static constexpr uint64_t kEntryBytes = 64;

  FontMetricsCache() = default;
  ~FontMetricsCache();
  FontMetricsCache(const FontMetricsCache&) = delete;
  FontMetricsCache& operator=(const FontMetricsCache&) = delete;

  // Each setter is false when the key is new and the bound leaves it no room:
  // nothing is stored then.
  bool setWidths(const std::string& key, const TBinaryBuffer& widths);
  bool getWidths(const std::string& key, TBinaryBuffer* widths);
  bool setHeight(const std::string& key, int32_t height);
  bool getHeight(const std::string& key, int32_t* height);
  // The program has ended: everything goes, and nothing is kept from now on.
  void close();

  // What the caches of all programs hold now, and the fonts they were given
  // and did not keep (diagnostics and tests).
  struct Totals {
    uint64_t fonts = 0;
    uint64_t bytes = 0;
    uint64_t refused = 0;
  };
  static Totals totals();

 private:
  // Counts an entry of this cost in; false (nothing counted) past the bound.
  bool admit(uint64_t cost);
  template <class Value>
  bool put(std::map<std::string, Value>& cache, const std::string& key, const Value& value, uint64_t valueBytes);
  template <class Value>
  bool get(const std::map<std::string, Value>& cache, const std::string& key, Value* value);

  std::mutex lock_;
  std::map<std::string, TBinaryBuffer> widths_;
  std::map<std::string, int32_t> heights_;
  uint64_t bytes_ = 0;
  uint64_t peakBytes_ = 0;
  bool closed_ = false;
};
