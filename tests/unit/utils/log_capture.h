// Collects what the utilities print through msprintf while a test runs.
#pragma once

#include <string>
#include <vector>

#include "lib_base/services.h"

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    msprintf_set_sink(&LogCapture::take);
  }
  ~LogCapture() { msprintf_set_sink(nullptr); }
  const std::vector<std::string>& get() const { return lines(); }

 private:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void take(const char* text) { lines().emplace_back(text); }
};
