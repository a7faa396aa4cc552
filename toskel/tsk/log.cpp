/*
 * Builds log lines piece by piece under one process-wide lock and sends them to a rotating file
 * or, through a memory buffer, to a writer function or standard output. A LogImplTsk holds the
 * lock for its whole life: the first piece streamed opens the file if needed, and its destructor
 * delivers the memory text or checks whether the file must rotate. The printf-style writes and the
 * scoped _log lines end in such an object too. The prefix is best set before init(), which looks
 * for old files under the prefix it finds.
 */
#include "tsk/log.h"

#include <libgen.h>
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <mutex>
#include <vector>

#include "tsk/clock.h"
#include "tsk/lin_util.h"
#include "utils/client_log.h"

namespace Tessaro {

// 15 is E + W + N + I (1 + 2 + 4 + 8), so D, H and P stay off until init() sets another mask.
std::atomic<uint32_t> log_tsk::level{15};
std::atomic<bool> log_tsk::active{true};
std::atomic<bool> log_tsk::writeToFile{true};
log_tsk::Writer log_tsk::externalWriter = nullptr;

namespace {

// All the log's state; made on first use and never destroyed, so that
// threads still writing while the process exits find it intact.
struct LogState {
  // Recursive, so that a thread in the middle of a line can call getName() or is_open() without
  // blocking on itself.
  std::recursive_mutex mutex;
  std::string prefix = "log_";
  std::string fileName = "log_";
  bool multipleFiles = true;
  // Stays true when a rotation fails to open its file: reopening is then left to rotate(), not to
  // checkLogFileIsOpen().
  bool fileCreated = false;
  uint32_t maxFiles = 0;
  // In bytes; 0 turns rotation off.
  uint32_t maxSize = 0;
  std::list<std::string> files;  // newest first
  std::ofstream file;
  std::ostringstream memory;
  std::string escaped;
  char systemName[80] = {};
  char serverName[80] = {};
};

LogState& st() {
  static LogState* s = new LogState;
  return *s;
}

// "YYMMDD_hhmmss" of the current local time.
std::string timeText() {
  time_t now = clock().seconds();
  tm t{};
  localtime_r(&now, &t);
  char buf[32];
  // tm_year counts from 1900, so 125 prints as 25. The fixed width, year first, lets init() order
  // file names by age with a plain text sort.
  snprintf(buf, sizeof buf, "%02d%02d%02d_%02d%02d%02d", t.tm_year - 100 < 0 ? 0 : (t.tm_year - 100) % 100, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// The name the next file of the series gets (or the fixed name).
std::string nextFileName(LogState& s) {
  // "*app.log" gives "app.log" and also switches the state to a single file, which only shutdown()
  // undoes; "log_" gives a name such as "log_250131_090507.txt".
  if (!s.prefix.empty() && s.prefix[0] == '*') {
    s.multipleFiles = false;
    return s.prefix.substr(1);
  }
  return s.prefix + timeText() + ".txt";
}

// Keeps one backup: the earlier .bak is removed first. Results are not checked, so a missing file
// or backup passes quietly.
void moveToBak(const std::string& name) {
  std::string bak = name + ".bak";
  std::remove(bak.c_str());
  std::rename(name.c_str(), bak.c_str());
}

void checkLogFileIsOpen(LogState& s) {
  if (s.fileCreated) return;
  std::string name = nextFileName(s);
  s.fileName = name;
  // Opening truncates, so what an earlier run left under the fixed name is moved away first.
  if (!s.multipleFiles && tsk_util::access(name.c_str(), 0) == 0) moveToBak(name);
  s.file.open(name, std::ios::out | std::ios::trunc);
  if (s.file.is_open()) {
    s.fileCreated = true;
    if (s.multipleFiles) s.files.push_front(name);
  } else {
    // Later lines then stop at the level test instead of trying the open again, until active is
    // set once more, as shutdown() does.
    log_tsk::active = false;
  }
}

void removeOldLogs(LogState& s) {
  // 0 files means no limit: never remove the file being written.
  if (s.maxFiles == 0) return;
  // The current file is at the front and maxFiles is at least 1 here, so the loop takes only older
  // ones from the back: with a limit of 3 and four entries, one goes.
  while (s.files.size() > s.maxFiles) {
    std::string old = s.files.back();
    s.files.pop_back();
    std::remove(old.c_str());
    if (s.file.is_open()) s.file << "*** removeu " << old << "\n" << std::flush;
  }
}

// Runs at the end of a line with the log's lock held. Its own notes go straight to the file
// stream, since a LogImplTsk here would check the size and rotate again.
void rotate(LogState& s) {
  const std::string oldName = s.fileName;
  if (s.multipleFiles && (s.prefix.empty() || s.prefix[0] != '*')) {
    // A new name in the same second would be the current file again: keep
    // writing to it and rotate at the first line of a later second. (This
    // replaces a two-second sleep under the log lock.)
    std::string name = nextFileName(s);
    if (name == oldName && s.file.is_open()) return;
    if (s.file.is_open()) {
      s.file << "{END LOG}\n" << std::flush;
      s.file.close();
    }
    s.file.clear();
    s.fileName = name;
    s.file.open(name, std::ios::out | std::ios::trunc);
    // If the open fails, the name stays out of the series and the file stays closed, so lines are
    // dropped until a later line's end retries.
    if (s.file.is_open()) {
      s.files.push_front(name);
      s.file << "*** continuando log do arquivo " << oldName << "\n" << std::flush;
    }
    removeOldLogs(s);
    return;
  }
  // Single file (also a prefix switched to "*" since the last opening).
  std::string name = nextFileName(s);
  if (s.file.is_open()) {
    s.file << "{END LOG}\n" << std::flush;
    s.file.close();
  }
  s.file.clear();
  // The file was closed with its end mark first, so the .bak is complete before a fresh file takes
  // the same name.
  moveToBak(name);
  s.fileName = name;
  s.file.open(name, std::ios::out | std::ios::trunc);
  if (s.file.is_open()) s.file << "*** continuando log do arquivo " << name << "\n" << std::flush;
}

// Fixed ASCII ranges, whatever the locale: in memory mode bytes from 0x80 up are escaped, so a
// UTF-8 C3 A9 comes out as \xC3\xA9.
bool isPrintableC(unsigned char c) { return c >= 0x20 && c < 0x7F; }
bool isSpaceC(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A value that is not exactly one level bit, such as 3, is filtered and shown as I.
void vwriteLine(uint32_t bit, const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, 511, fmt, ap);  // at most 510 characters
  switch (bit) {
    case log_tsk::E: case log_tsk::W: case log_tsk::N: case log_tsk::I:
    case log_tsk::D: case log_tsk::H: case log_tsk::P:
      break;
    default:
      bit = log_tsk::I;
  }
  if (!log_tsk::isOn(bit)) return;
  const char letter[2] = {log_tsk::letter(bit), '\0'};
  // The temporary lives to the end of the statement, which completes the line and frees the lock.
  // The line number shown is this one, not the caller's.
  LogImplTsk().head("LOG", __LINE__, letter) << buf << log_endl;
}

}  // namespace

char log_tsk::letter(uint32_t bit) {
  switch (bit) {
    case E: return 'E';
    case W: return 'W';
    case N: return 'N';
    case I: return 'I';
    case D: return 'D';
    case H: return 'H';
    case P: return 'P';
    default: return 'I';
  }
}

void log_tsk::init(uint32_t levelMask, bool toFile, Writer writer, uint32_t files, uint32_t size) {
  LogState& s = st();
  {
    std::lock_guard<std::recursive_mutex> lk(s.mutex);
    s.maxFiles = files;
    s.maxSize = size;
    writeToFile = toFile;
    if (!toFile) {
      externalWriter = writer;
    } else if (s.prefix.empty() || s.prefix[0] != '*') {
      // dirname may change its argument, so it gets a terminated copy of its own.
      std::vector<char> d(s.prefix.begin(), s.prefix.end());
      d.push_back('\0');
      const bool hasDir = s.prefix.find('/') != std::string::npos;
      const std::string dir = hasDir ? std::string(dirname(d.data())) + "/" : std::string();
      std::list<std::string> found;
      // The question marks match the 6 + 1 + 6 characters of timeText().
      tsk_util::findFiles((s.prefix + "??????_??????.txt").c_str(), found);
      std::vector<std::string> names;
      for (const std::string& f : found) names.push_back(dir + f);
      std::sort(names.begin(), names.end());
      std::reverse(names.begin(), names.end());
      if (files > 0) {
        // Leaves room for the file the next line opens: with files 5 and seven found, three are
        // removed and the new one makes five again.
        while (names.size() > files - 1) {
          std::remove(names.back().c_str());
          names.pop_back();
        }
      }
      // The file being written, if any, stays first in the series.
      std::list<std::string> series(names.begin(), names.end());
      if (s.fileCreated && s.multipleFiles) {
        // The search may have found the current file on disk too; removing it first keeps it from
        // being listed twice.
        series.remove(s.fileName);
        series.push_front(s.fileName);
      }
      s.files.swap(series);
    }
  }
  level = levelMask;
}

// A file already open keeps its name; the new prefix counts from the next opening or rotation.
// Null gives an empty prefix, so names start with the time.
void log_tsk::setName(const char* prefix) {
  LogState& s = st();
  std::lock_guard<std::recursive_mutex> lk(s.mutex);
  s.prefix = prefix != nullptr ? std::string(prefix).substr(0, 255) : std::string();
}

// Until a first file name is chosen this is the initial "log_", whatever setName() was given.
std::string log_tsk::getName() {
  LogState& s = st();
  std::lock_guard<std::recursive_mutex> lk(s.mutex);
  return s.fileName;
}

void log_tsk::setSystemInfo(const char* name, uint16_t) {
  LogState& s = st();
  char host[80];
  // Asked before the lock is taken, so that a slow answer does not hold up other threads' lines.
  tsk_util::getThisHostName(host, sizeof host);
  std::lock_guard<std::recursive_mutex> lk(s.mutex);
  snprintf(s.systemName, sizeof s.systemName, "%s", name != nullptr ? name : "");
  snprintf(s.serverName, sizeof s.serverName, "%s", host);
}

bool log_tsk::is_open() {
  if (!writeToFile) return true;
  LogState& s = st();
  std::lock_guard<std::recursive_mutex> lk(s.mutex);
  return s.file.is_open();
}

void log_tsk::write(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwriteLine(I, fmt, ap);
  va_end(ap);
}

void log_tsk::write(LogLevel lvl, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwriteLine(lvl, fmt, ap);
  va_end(ap);
}

// The files stay on disk, and prefix, limits and mode are kept. Clearing fileCreated is what makes
// the next line open a file.
void log_tsk::shutdown() {
  LogState& s = st();
  std::lock_guard<std::recursive_mutex> lk(s.mutex);
  if (s.file.is_open()) s.file.close();
  s.file.clear();
  s.fileCreated = false;
  s.multipleFiles = true;
  s.files.clear();
  active = true;
}

// ---- one line ----

LogImplTsk::LogImplTsk() {
  LogState& s = st();
  // Locked by hand because the lock must outlast this constructor: the destructor frees it, so
  // pieces of different threads' lines never mix.
  s.mutex.lock();
  std::ostream* os;
  if (log_tsk::writeToFile) {
    os = &s.file;
  } else {
    s.memory.str(std::string());
    s.memory.clear();
    os = &s.memory;
  }
  // Every line starts from the stream's default formatting.
  os->flags(std::ios::dec | std::ios::skipws);
  os->fill(' ');
  os->width(0);
}

LogImplTsk::~LogImplTsk() {
  LogState& s = st();
  if (!log_tsk::writeToFile) {
    const std::string text = s.memory.str();
    s.escaped.clear();
    for (unsigned char c : text) {
      if (isPrintableC(c) || isSpaceC(c)) {
        s.escaped += static_cast<char>(c);
      } else {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02X", c);
        s.escaped += hex;
      }
    }
    if (log_tsk::externalWriter != nullptr) {
      // The writer runs under the log's lock and gets a buffer the next line reuses: it must copy
      // what it keeps and not log from this thread.
      log_tsk::externalWriter(s.escaped.c_str(), static_cast<uint32_t>(s.escaped.size()));
    } else {
      printf("[%lld] %s", static_cast<long long>(pthread_self()), s.escaped.c_str());
      fflush(stdout);
    }
  } else if (s.maxSize != 0) {
    // Checked after the line is written, so lines are never split: with maxSize 1000, a line
    // ending at byte 1040 stays whole and the next one starts the new file.
    const std::streamoff pos = s.file.is_open() ? static_cast<std::streamoff>(s.file.tellp()) : -1;
    // A closed file reads as "unknown" (all bits set), so the rotation is retried.
    if (static_cast<uint32_t>(pos) >= s.maxSize) rotate(s);
  }
  s.mutex.unlock();
}

std::ostream* LogImplTsk::stream() {
  LogState& s = st();
  if (!log_tsk::writeToFile) return &s.memory;
  checkLogFileIsOpen(s);
  return s.file.is_open() ? &s.file : nullptr;
}

LogImplTsk& LogImplTsk::startSimple() {
  if (std::ostream* os = stream()) *os << timeText() << ' ';
  return *this;
}

LogImplTsk& LogImplTsk::start() {
  if (std::ostream* os = stream()) {
    char tid[32];
    snprintf(tid, sizeof tid, "%08lX", static_cast<unsigned long>(pthread_self()));
    // Longer ids keep their leading digits: 7F12A4B3C700 shows as 7F12A4B3.
    tid[8] = '\0';
    *os << timeText() << ' ' << tid << ' ';
  }
  return *this;
}

// The width holds for the next value only, but the fill would stay, so it is set back to a space:
// 42 shows as 0042.
LogImplTsk& LogImplTsk::head(const char* source, int line, const char* letter) {
  start();
  *this << source << log_width_tsk(4) << log_fill_tsk('0') << line << log_fill_tsk(' ') << " " << letter << " ";
  return *this;
}

LogImplTsk& LogImplTsk::operator<<(const char* v) {
  if (v != nullptr) text(v);
  return *this;
}

LogImplTsk& LogImplTsk::text(std::string_view v) {
  std::ostream* os = stream();
  if (os == nullptr) return *this;
  // Only a text with a control byte, or the lead byte of a C1 control or a
  // line separator, needs the escaping copy.
  const bool plain = std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2;
  });
  if (plain)
    *os << v;
  else
    *os << utils::client_log::escaped(v.data(), v.size());
  return *this;
}

LogImplTsk& LogImplTsk::operator<<(std::ostream& (*m)(std::ostream&)) {
  if (std::ostream* os = stream()) m(*os);
  return *this;
}

LogImplTsk& LogImplTsk::operator<<(log_width_tsk w) {
  if (std::ostream* os = stream()) os->width(w.n);
  return *this;
}

LogImplTsk& LogImplTsk::operator<<(log_fill_tsk f) {
  if (std::ostream* os = stream()) os->fill(f.c);
  return *this;
}

LogImplTsk& log_endl(LogImplTsk& l) {
  if (std::ostream* os = LogImplTsk::stream()) *os << '\n' << std::flush;
  return l;
}

LogImplTsk& log_flush(LogImplTsk& l) {
  if (std::ostream* os = LogImplTsk::stream()) {
    if (!log_tsk::writeToFile) *os << '\n';
    *os << std::flush;
  }
  return l;
}

// The mask clears the field's other bits first; without it hex would be added to dec, and the
// stream would treat the pair as neither.
static LogImplTsk& setFlags(LogImplTsk& l, std::ios::fmtflags f, std::ios::fmtflags mask) {
  if (std::ostream* os = LogImplTsk::stream()) os->setf(f, mask);
  return l;
}

LogImplTsk& log_hex(LogImplTsk& l) { return setFlags(l, std::ios::hex, std::ios::basefield); }
LogImplTsk& log_dec(LogImplTsk& l) { return setFlags(l, std::ios::dec, std::ios::basefield); }
LogImplTsk& log_left(LogImplTsk& l) { return setFlags(l, std::ios::left, std::ios::adjustfield); }
LogImplTsk& log_right(LogImplTsk& l) { return setFlags(l, std::ios::right, std::ios::adjustfield); }
// internal pads between sign and digits: -42 at width 6 with fill 0 gives -00042.
LogImplTsk& log_center(LogImplTsk& l) { return setFlags(l, std::ios::internal, std::ios::adjustfield); }

// ---- scoped lines ----

namespace tsk {
namespace log {

std::ostringstream _log::fmt;

namespace {
std::atomic<unsigned long> nLogThread{0};
std::atomic<bool> lLogRestore{true};

void* lineSemaphore() {
  static void* sem = [] {
    void* s = tsk_util::createSemaf();
    tsk_util::releaseSemaf(s);  // one free slot
    return s;
  }();
  return sem;
}
}  // namespace

// taken_ remembers the decision, so the destructor releases exactly what was taken even if the
// switch or the barred thread changes meanwhile.
_log::_log(char letter, const char* source, int line) : letter_(letter), taken_(false), line_(line), source_(source) {
  if (log_tsk::active && isLogThread()) {
    taken_ = true;
    tsk_util::requestSemaf(lineSemaphore());
    fmt.str(std::string());
    fmt.clear();
  }
}

_log::~_log() {
  if (!taken_) return;
  if (log_tsk::active) {
    const char letter[2] = {letter_, '\0'};
    // The log's lock is taken here while the semaphore is held. A thread inside a direct line must
    // not open a scoped one: the opposite order can deadlock.
    LogImplTsk().head(source_, line_, letter) << fmt.str() << log_endl;
  }
  tsk_util::releaseSemaf(lineSemaphore());
}

void setLogThread() { nLogThread = static_cast<unsigned long>(pthread_self()); }
unsigned long getLogThread() { return nLogThread; }
void cleanLogThread() { nLogThread = 0; }
// True for every thread except the one setLogThread() recorded, and for all while none is recorded
// (0).
bool isLogThread() {
  const unsigned long t = nLogThread;
  return t == 0 || t != static_cast<unsigned long>(pthread_self());
}
// Calls do not nest: a second stop before restore_log() saves the off state, and the restore then
// leaves the log off.
void stop_log() {
  lLogRestore = log_tsk::active.load();
  log_tsk::active = false;
}
void restore_log() { log_tsk::active = lLogRestore.load(); }

}  // namespace log
}  // namespace tsk

}  // namespace Tessaro
