/*
 * Log lines are formatted and handed to a writer kept in one atomic pointer, so it can be
 * installed or removed while other threads print. Without a writer nothing is formatted.
 */
#include "lib_base/services.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {
std::atomic<MsPrintSink> g_sink{nullptr};
}

void msprintf_set_sink(MsPrintSink sink) { g_sink.store(sink, std::memory_order_release); }

extern "C" int msprintf(const char* fmt, ...) {
  MsPrintSink sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr && fmt != nullptr) {
    char small[1024];
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf consumes its argument list; a text of 1024 characters or more is
    // formatted again from this copy.
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
      sink(small);
    } else if (n >= 0) {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      vsnprintf(big.data(), big.size(), fmt, ap2);
      sink(big.c_str());
    }
    va_end(ap2);
  }
  return errno;
}

unsigned char caseSensitive() { return 0; }
unsigned char getServerLanguageType() { return 1; }
