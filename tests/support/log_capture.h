// Collects what the module prints through msprintf while it lives; prints
// may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib_base/services.h"
#include "support/log_lines.h"

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> g(lock());
    lines().clear();
    msprintf_set_sink(&LogCapture::take);
  }
  ~LogCapture() { msprintf_set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each print as it came; read it once no other thread prints.
  const std::vector<std::string>& get() const { return lines(); }
  // All prints joined; safe while other threads print.
  std::string str() const {
    std::lock_guard<std::mutex> g(lock());
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
  }
  bool contains(const std::string& part) const { return str().find(part) != std::string::npos; }
  // How many lines printed so far hold every one of the parts.
  template <class... Parts>
  size_t linesWith(const Parts&... parts) const {
    return support::linesWith(str(), parts...);
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void take(const char* text) {
    std::lock_guard<std::mutex> g(lock());
    lines().emplace_back(text);
  }
};
