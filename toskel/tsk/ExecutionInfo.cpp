/*
 * Collects an operation's messages in memory, each stamped with processor time, and writes them to
 * the framework log together. logMessage formats and queues an entry; writeLog empties the queue
 * on request or when the object is destroyed. No lock guards the queue, so one object must not be
 * used by two threads at once.
 */
#include "tsk/ExecutionInfo.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tsk/clock.h"
#include "tsk/log.h"

namespace Tessaro {

namespace {

std::atomic<int64_t (*)()> processorClock{nullptr};

int64_t cpuMicros() {
  // Loaded once, so that a concurrent reset to null cannot fall between the check and the call.
  int64_t (*c)() = processorClock.load();
  if (c != nullptr) return c();
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

void ExecutionInfo::setProcessorClock(int64_t (*c)()) { processorClock = c; }

// Messages recorded without an immediate write come out here, when the owning scope ends.
ExecutionInfo::~ExecutionInfo() { writeLog(); }

const char* ExecutionInfo::extractFileName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  // The result points into the caller's path and lives only as long as it does. "src/a.cpp" gives
  // "a.cpp", but "/a" stays whole because its only slash is the first character.
  return slash != nullptr && slash != path ? slash + 1 : path;
}

const std::string& ExecutionInfo::getSource() {
  static const std::string source = [] {
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length; a failure
    // gives an empty name.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return std::string(extractFileName(p.c_str()));
  }();
  return source;
}

char* ExecutionInfo::formatDateAndTime(char* buffer, size_t size, time_t t) {
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  // Zero stands for the current time, so the epoch itself cannot be formatted.
  if (t == 0) t = clock().seconds();
  tm lt{};
  localtime_r(&t, &lt);
  snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d, %s", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
           lt.tm_hour, lt.tm_min, lt.tm_sec, kDays[lt.tm_wday % 7]);
  return buffer;
}

void ExecutionInfo::logMessage(bool writeNow, const char* file, int line, int conCode, int64_t retCode,
                               const void* raw, uint64_t rawSize, const char* fmt, ...) {
  char text[8157] = {};
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  conCode_ = conCode;
  retCode_ = static_cast<uint64_t>(retCode);
  getSource();

  auto m = std::make_unique<MESSAGE>();
  m->clock = cpuMicros();
  m->text.reset(new char[8196]());
  int n;
  if (conCode != 0 || retCode != 0) {
    n = snprintf(m->text.get(), 8196, "[%s:%d], conCode: %d, retCode: %" PRIu64 ", message: %s", extractFileName(file),
                 line, conCode, retCode_, text);
  } else {
    n = snprintf(m->text.get(), 8196, "[%s:%d], %s", extractFileName(file), line, text);
  }
  // snprintf returns the length the full text would have had, so a cut text is counted as the 8195
  // characters that fit.
  if (n > 8195) n = 8195;
  sizeEstimate_ += static_cast<uint64_t>(n) + 7;
  if (raw != nullptr && rawSize != 0) {
    m->rawSize = rawSize + 32;
    m->rawText.reset(new char[m->rawSize]());
    const char* data = static_cast<const char*>(raw);
    // strnlen stops at the first zero byte or at rawSize, so the raw data needs no terminator, and
    // binary data is shown only up to its first zero.
    snprintf(m->rawText.get(), m->rawSize, ", rawdata: size: %llu, data: \"%.*s\"",
             static_cast<unsigned long long>(rawSize), static_cast<int>(strnlen(data, rawSize)), data);
    sizeEstimate_ += strlen(m->rawText.get());
  }
  messages_.push_back(std::move(m));
  // Also writes the messages still waiting from earlier calls.
  if (writeNow) writeLog();
}

void ExecutionInfo::writeLog() {
  if (messages_.empty()) return;
  char date[128];
  formatDateAndTime(date, sizeof date, 0);
  char process[64];
  snprintf(process, sizeof process, "(%li/%li)", static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  // A line per message, each naming when and where: a message's text (which
  // may quote a client) never starts a line of its own.
  const int64_t first = messages_.front()->clock;
  written_ = 0;
  for (const auto& m : messages_) {
    char elapsed[32];
    // Offsets count from the first queued message: stamps of 5000 and 12500 microseconds give 0ms
    // and 7ms.
    snprintf(elapsed, sizeof elapsed, "%dms ", static_cast<int>((m->clock - first) / 1000));
    std::string entry = std::string(date) + ", " + getSource() + process + ", " + elapsed + m->text.get();
    if (m->rawText) entry += m->rawText.get();
    written_ += entry.size();
    if (conCode_ != 0) {
      TSK_LOG(E, "LOG", 128) << entry << log_endl;
    } else {
      TSK_LOG(I, "LOG", 130) << entry << log_endl;
    }
  }
  // The codes are kept, so lastConCode and lastRetCode still answer after a write.
  messages_.clear();
  sizeEstimate_ = 0;
}

}  // namespace Tessaro
