// Waits until a condition holds, checking every 20 ms; the bound is a safety
// net for a broken build, never what a test measures.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

inline bool eventually(const std::function<bool()>& done, int seconds = 30) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace support
