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
  int64_t (*c)() = processorClock.load();
  if (c != nullptr) return c();
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

void ExecutionInfo::setProcessorClock(int64_t (*c)()) { processorClock = c; }

ExecutionInfo::~ExecutionInfo() { writeLog(); }

const char* ExecutionInfo::extractFileName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  return slash != nullptr && slash != path ? slash + 1 : path;
}

const std::string& ExecutionInfo::getSource() {
  static const std::string source = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return std::string(extractFileName(p.c_str()));
  }();
  return source;
}

char* ExecutionInfo::formatDateAndTime(char* buffer, size_t size, time_t t) {
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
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
  if (n > 8195) n = 8195;
  sizeEstimate_ += static_cast<uint64_t>(n) + 7;
  if (raw != nullptr && rawSize != 0) {
    m->rawSize = rawSize + 32;
    m->rawText.reset(new char[m->rawSize]());
    const char* data = static_cast<const char*>(raw);
    snprintf(m->rawText.get(), m->rawSize, ", rawdata: size: %llu, data: \"%.*s\"",
             static_cast<unsigned long long>(rawSize), static_cast<int>(strnlen(data, rawSize)), data);
    sizeEstimate_ += strlen(m->rawText.get());
  }
  messages_.push_back(std::move(m));
  if (writeNow) writeLog();
}

void ExecutionInfo::writeLog() {
  if (messages_.empty()) return;
  char date[128];
  formatDateAndTime(date, sizeof date, 0);
  std::string entry;
  entry.reserve(sizeEstimate_ + 100 * messages_.size() + 256);
  char line[160];
  snprintf(line, sizeof line, "%s, ", date);
  entry += line;
  entry += getSource();
  snprintf(line, sizeof line, "(%li/%li),\n", static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  entry += line;
  const int64_t first = messages_.front()->clock;
  for (const auto& m : messages_) {
    snprintf(line, sizeof line, "%8dms ", static_cast<int>((m->clock - first) / 1000));
    entry += line;
    entry += m->text.get();
    entry += '\n';
    if (m->rawText) {
      entry += m->rawText.get();
      entry += '\n';
    }
  }
  messages_.clear();
  sizeEstimate_ = 0;
  entry.pop_back();  // the line's own end follows
  written_ = entry.size();
  if (conCode_ != 0) {
    TSK_LOG(E, "LOG", 128) << entry << log_endl;
  } else {
    TSK_LOG(I, "LOG", 130) << entry << log_endl;
  }
}

}  // namespace Tessaro
