// The module log "tessaro.log" beside the host executable, the two print
// functions every part of the module uses, and the small services the base
// library expects its host to provide.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

#include "lib_base/critsec.h"
#include "lib_base/services.h"

class tString;

// The host's print function, called with "[TESSARO] [Thread %u] %s".
using HostPrintFunction = int (*)(const char* fmt, ...);

extern "C" {
// Lines of the server kind go here as well when it is set; null means none.
extern TESSARO_EXPORT HostPrintFunction _msprintf;
// Zeroed when the module is loaded; nothing else reads or writes it.
extern TESSARO_EXPORT unsigned char _hm_alloc[64];
}

// One per application. Each message is written as one uninterrupted line:
// "dd/mm/yyyy hh:mm:ss [Thread <id>] <text>", the text exactly as formatted
// (it carries its own level mark and line end).
class Logger {
 public:
  explicit Logger(const std::string& directory);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens directory + "tessaro.log" for appending (created when missing).
  void openConsoleLog();
  void closeConsoleLog();
  // Writes one message to the file, then echoes it: plain kind to standard
  // output as "[TESSARO] %s", server kind to the host's print function.
  // Returns the caller's errno.
  int write(const char* text, bool serverKind);

  int msprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int msprintf_srv(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  const std::string& directory() const { return directory_; }

 private:
  std::ofstream file_;
  tCriticalSection lock_;
  std::string directory_;
};

// Server kind: the module log and the host's print function. Prints nothing
// while no application with a log exists. Returns the caller's errno.
TESSARO_EXPORT int msprintf_srv(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Plain kind; only the format and its values are used. Returns 0.
TESSARO_EXPORT int mslogmsg(const char* text, unsigned char a, unsigned char b, int n, const char* s1,
                            const char* s2, const char* fmt, ...) __attribute__((format(printf, 7, 8)));

// Installs (or, with false, removes) the module log as the writer of the base
// library's msprintf. The entry does this while an application exists.
void attachModuleLog(bool on);

// Host services of the base library.
TESSARO_EXPORT void* getQUELMP();
TESSARO_EXPORT int dateZero();
TESSARO_EXPORT void* _msmalloc(size_t size, int kind);
TESSARO_EXPORT void* _mscalloc(size_t count, size_t size, int kind);
TESSARO_EXPORT void _msfree(void* p);
// The current working directory, ending with "/"; empty when it cannot be read.
TESSARO_EXPORT tString GetServerPath();
