/*
 * Passes the core's diagnostic calls on to the logger, the error printer and the shared error
 * number; a level travels as its bit value.
 */
#include "tsk/core_diag.h"

#include <cstdarg>
#include <cstdio>

#include "tsk/log.h"
#include "tsk/os_error.h"

namespace Tessaro {
namespace core_diag {

namespace {
const char* letter(int level) {
  switch (level) {
    case LV_E: return "E";
    case LV_W: return "W";
    case LV_N: return "N";
    case LV_I: return "I";
    // Anything but exactly one of the four values above prints as D, a combination of bits
    // included.
    default: return "D";
  }
}
}  // namespace

bool enabled(int level) { return log_tsk::isOn(static_cast<uint32_t>(level)); }

void logLine(int level, const char* tag, int line, const std::string& text) {
  LogImplTsk().head(tag, line, letter(level)) << text << log_endl;
}

void errorLine(int errorNumber, const char* path, int line, const char* fmt, ...) {
  // A longer message is cut at 2047 characters and still terminated.
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  OS_PrintError(errorNumber, path, line, text);
}

void setErrno(int number) { toskel_errno = number; }
int lastErrno() { return toskel_errno.load(); }

}  // namespace core_diag
}  // namespace Tessaro
