// The framework log: one process-wide text log of the network framework.
//
// Line: "YYMMDD_hhmmss TTTTTTTT SRC0123 L text\n" (local time, the first 8
// characters of the thread id as %08lX, the source identifier, the source
// line zero-filled to 4 digits, the level letter).
//
// Two ways to write a line:
//  - a direct line, with the level test at the call site:
//        TSK_LOG(E, "ENG", 123) << "erro " << err << log_endl;
//    (expands to: if the level bit and the switch pass, a LogImplTsk that
//    writes the head, then what the caller streams; log_endl ends the text);
//  - a scoped line: the text goes into the shared buffer while the object
//    lives, and the line is written when it ends:
//        { tsk::log::_log l('E', "SKT", 136); tsk::log::_log::fmt << "text"; }
//    A scoped line does not test the level; guard it at the call site where
//    the level should filter it. While a thread holds an open scoped line it
//    must not open another one (the buffer is shared and not re-entrant).
//
// Lines go to rotating files "<prefix>YYMMDD_hhmmss.txt" (file mode), or in
// memory mode to an external writer or standard output ("[%lld] %s").
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace Tessaro {

class LogImplTsk;
using log_manip_tsk = LogImplTsk& (*)(LogImplTsk&);

struct log_width_tsk {
  explicit log_width_tsk(int w) : n(w) {}
  int n;
};
struct log_fill_tsk {
  explicit log_fill_tsk(char f) : c(f) {}
  char c;
};

class log_tsk {
 public:
  // One bit per level; the enumerator is the letter the line shows.
  enum LogLevel : uint32_t { E = 1, W = 2, N = 4, I = 8, D = 16, H = 32, P = 64 };
  using Writer = void (*)(const char* text, uint32_t length);

  static std::atomic<uint32_t> level;  // 15 at load
  static std::atomic<bool> active;     // cleared when the file cannot be opened
  static std::atomic<bool> writeToFile;
  static Writer externalWriter;

  // True when a line of that level would be written.
  static bool isOn(uint32_t bit) {
    return (level.load(std::memory_order_relaxed) & bit) != 0 && active.load(std::memory_order_relaxed);
  }
  static char letter(uint32_t bit);

  // Stores the limits and the mode, prunes old files of the series (all but
  // the newest files - 1; 0 files keeps every file), sets the mask. The file
  // itself is opened by the first line.
  static void init(uint32_t levelMask, bool toFile, Writer writer, uint32_t files, uint32_t size);
  static void setName(const char* prefix);  // at most 255 characters; "*" + name = one fixed file
  static std::string getName();
  static void setSystemInfo(const char* name, uint16_t port);
  static bool is_open();
  static void write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void write(LogLevel lvl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Closes the current file and forgets the series, so that the next line
  // opens a new file; the log is switched on again. For module unload and tests.
  static void shutdown();
};

// One line of the log; holds the log's lock from construction to destruction.
class LogImplTsk {
 public:
  LogImplTsk();
  ~LogImplTsk();
  LogImplTsk(const LogImplTsk&) = delete;
  LogImplTsk& operator=(const LogImplTsk&) = delete;

  LogImplTsk& start();        // "YYMMDD_hhmmss TTTTTTTT "
  LogImplTsk& startSimple();  // "YYMMDD_hhmmss "
  // start(), then the source identifier, the source line (4 digits, zero
  // filled), " ", the letter and " ".
  LogImplTsk& head(const char* source, int line, const char* letter);

  LogImplTsk& operator<<(int v) { return put(v); }
  LogImplTsk& operator<<(short v) { return put(v); }
  LogImplTsk& operator<<(long v) { return put(v); }
  LogImplTsk& operator<<(long long v) { return put(v); }
  LogImplTsk& operator<<(unsigned int v) { return put(v); }
  LogImplTsk& operator<<(unsigned short v) { return put(v); }
  LogImplTsk& operator<<(unsigned long v) { return put(v); }
  LogImplTsk& operator<<(unsigned long long v) { return put(v); }
  LogImplTsk& operator<<(float v) { return put(v); }
  LogImplTsk& operator<<(double v) { return put(v); }
  LogImplTsk& operator<<(char v) { return text(std::string_view(&v, 1)); }
  LogImplTsk& operator<<(bool v) { return put(v); }
  // A null text writes nothing (it must not spoil the stream for later lines).
  LogImplTsk& operator<<(const char* v);
  LogImplTsk& operator<<(const std::string& v) { return text(v); }
  LogImplTsk& operator<<(const void* v) { return put(v); }
  LogImplTsk& operator<<(log_manip_tsk m) { return m(*this); }
  LogImplTsk& operator<<(std::ostream& (*m)(std::ostream&));
  LogImplTsk& operator<<(log_width_tsk w);
  LogImplTsk& operator<<(log_fill_tsk f);

  // The stream lines currently go to, after making sure the file is open;
  // null while no file is open in file mode.
  static std::ostream* stream();

 private:
  // Texts are written with their control characters escaped (as the module
  // log quotes a client's text): whatever a text holds, the line ends only
  // where log_endl ends it, and every line starts with its head.
  LogImplTsk& text(std::string_view v);
  template <class T>
  LogImplTsk& put(const T& v) {
    if (std::ostream* os = stream()) *os << v;
    return *this;
  }
};

LogImplTsk& log_endl(LogImplTsk&);
LogImplTsk& log_flush(LogImplTsk&);
LogImplTsk& log_hex(LogImplTsk&);
LogImplTsk& log_dec(LogImplTsk&);
LogImplTsk& log_left(LogImplTsk&);
LogImplTsk& log_right(LogImplTsk&);
LogImplTsk& log_center(LogImplTsk&);

namespace tsk {
namespace log {

class _log {
 public:
  _log(char letter, const char* source, int line);
  ~_log();
  _log(const _log&) = delete;
  _log& operator=(const _log&) = delete;

  static std::ostringstream fmt;  // the text of the open scoped line

 private:
  char letter_;
  bool taken_;
  int line_;
  const char* source_;
};

void setLogThread();
unsigned long getLogThread();
void cleanLogThread();
bool isLogThread();  // true when the caller may write scoped lines
void stop_log();
void restore_log();

}  // namespace log
}  // namespace tsk

}  // namespace Tessaro

// A direct line at level LVL (E, W, N, I, D, H or P) from source SRC, line LINE.
// Stream the text and end with log_endl.
#define TSK_LOG(LVL, SRC, LINE)                                                                     \
  for (bool tsk_log_on_ = ::Tessaro::log_tsk::isOn(::Tessaro::log_tsk::LVL); tsk_log_on_; tsk_log_on_ = false) \
  ::Tessaro::LogImplTsk().head(SRC, LINE, #LVL)
