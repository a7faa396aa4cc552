/*
 * Collects framework log text in one mutex-guarded string: a callback registered during static
 * initialization appends to it, and take() swaps it out, leaving it empty.
 */
#include "log_capture.h"

#include <mutex>

#include "tsk/log.h"

namespace logcap {
namespace {

std::mutex g_lock;
std::string g_lines;

void keep(const char* text, uint32_t length) {
  std::lock_guard<std::mutex> g(g_lock);
  g_lines.append(text, length);
}

const bool g_installed = [] {
  Tessaro::log_tsk::init(15, false, &keep, 0, 0);
  return true;
}();

}  // namespace

std::string take() {
  std::lock_guard<std::mutex> g(g_lock);
  std::string out;
  out.swap(g_lines);
  return out;
}

}  // namespace logcap
