/*
 * Formats printf-style messages and writes each to the log file and to one echo, standard output
 * or the host's print function. The variadic functions hand their arguments to vprint, which
 * formats them and calls Logger::write. The free functions and plainSink look the logger up
 * through app on every call, so their messages are dropped while there is none. The remaining
 * functions are small services for the base library.
 */
#include "lib/module_log.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lib/application.h"
#include "lib_base/datetext.h"
#include "lib_base/stringz.h"
#include "utils/string.h"

extern "C" {
HostPrintFunction _msprintf = nullptr;
unsigned char _hm_alloc[64] = {0};
}

namespace {

Logger* currentLog() {
  Application* a = app;
  return a != nullptr ? a->log : nullptr;
}

void plainSink(const char* text) {
  if (Logger* log = currentLog()) log->write(text, false);
}

int vprint(Logger* log, bool serverKind, const char* fmt, va_list ap) {
  if (log == nullptr || fmt == nullptr) return errno;
  const std::string text = utils::string::format(fmt, ap);
  return log->write(text.c_str(), serverKind);
}

}  // namespace

Logger::Logger(const std::string& directory) : directory_(directory) { openConsoleLog(); }

Logger::~Logger() { closeConsoleLog(); }

void Logger::openConsoleLog() {
  // The name is appended as is, so the directory must end with "/": "/srv/" gives
  // "/srv/tessaro.log".
  file_.open(directory_ + "tessaro.log", std::ios::out | std::ios::app | std::ios::binary);
}

void Logger::closeConsoleLog() {
  if (file_.is_open()) file_.close();
}

int Logger::write(const char* text, bool serverKind) {
  // An entry that says nothing (no text, or blanks and line ends alone) is
  // not written: every line of the log and the console tells something.
  if (text == nullptr) return errno;
  const char* c = text;
  while (*c == ' ' || *c == '\t' || *c == '\r' || *c == '\n') ++c;
  if (*c == '\0') return errno;
  // Held from the time stamp to the echo, so entries from several threads neither mix nor appear
  // out of time order.
  tCriticalSectionLock hold(lock_);
  tString now;
  GetCurrentDateTime(now);
  const unsigned long thread = static_cast<unsigned long>(pthread_self());
  // If the file could not be opened, the echo below still happens.
  if (file_.is_open()) {
    file_ << now.c_str() << " [Thread " << thread << "] " << text;
    file_.flush();
  }
  if (serverKind) {
    // The host gets the thread id cut to unsigned, so it can differ from the one in the file where
    // long is wider.
    if (HostPrintFunction print = _msprintf) print("[TESSARO] [Thread %u] %s", static_cast<unsigned>(thread), text);
  } else {
    printf("[TESSARO] %s", text);
    fflush(stdout);
  }
  return errno;
}

int Logger::msprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = vprint(this, false, fmt, ap);
  va_end(ap);
  return r;
}

int Logger::msprintf_srv(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = vprint(this, true, fmt, ap);
  va_end(ap);
  return r;
}

int msprintf_srv(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = vprint(currentLog(), true, fmt, ap);
  va_end(ap);
  return r;
}

int mslogmsg(const char*, unsigned char, unsigned char, int, const char*, const char*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint(currentLog(), false, fmt, ap);
  va_end(ap);
  return 0;
}

void attachModuleLog(bool on) { msprintf_set_sink(on ? plainSink : nullptr); }

void* getQUELMP() { return nullptr; }
int dateZero() { return 0; }
void* _msmalloc(size_t size, int) { return malloc(size); }
void* _mscalloc(size_t count, size_t size, int) { return calloc(count, size); }
void _msfree(void* p) { free(p); }

// A path that does not fit the buffer makes getcwd fail and gives the empty result. "/srv" becomes
// "/srv/", while "/" stays as it is.
tString GetServerPath() {
  char buffer[1024];
  if (getcwd(buffer, sizeof buffer) == nullptr) return tString();
  std::string path(buffer);
  if (path.empty() || path.back() != '/') path += '/';
  return tString(path.c_str());
}
