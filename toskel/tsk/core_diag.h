// Diagnostics of the framework core: framework log lines, error lines on
// standard error and the engine's last error number. Kept behind these few
// calls so the core does not depend on how and where the lines are written.
#pragma once

#include <atomic>
#include <sstream>

namespace Tessaro {
namespace core_diag {

enum Level { LV_E = 1, LV_W = 2, LV_N = 4, LV_I = 8, LV_D = 16 };

// True when lines of this level are written at all.
bool enabled(int level);
// One framework log line with its source tag and source line.
void logLine(int level, const char* tag, int line, const std::string& text);
// An error line on standard error: time, the error number and its text, the
// message, the source path and line.
void errorLine(int errorNumber, const char* path, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The engine's last error number.
void setErrno(int number);
int lastErrno();

}  // namespace core_diag
}  // namespace Tessaro

// Builds the text only when the level is on.
#define TSK_CORE_LOG(level, tag, line, expr)                                  \
  do {                                                                        \
    if (::Tessaro::core_diag::enabled(level)) {                               \
      std::ostringstream tsk_core_log_os_;                                    \
      tsk_core_log_os_ << expr;                                               \
      ::Tessaro::core_diag::logLine(level, tag, line, tsk_core_log_os_.str()); \
    }                                                                         \
  } while (0)
