// Collects the messages of one operation (source position, codes, optional
// raw data, processor time) and writes them as one entry of the framework
// log: a header with the date, the program, the process and the thread, then
// one line per message with its processor-time offset.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>

namespace Tessaro {

class ExecutionInfo {
 public:
  struct MESSAGE {
    virtual ~MESSAGE() = default;
    int64_t clock = 0;  // processor time in microseconds
    std::unique_ptr<char[]> text;
    std::unique_ptr<char[]> rawText;
    uint64_t rawSize = 0;
  };

  ExecutionInfo() = default;
  virtual ~ExecutionInfo();
  ExecutionInfo(const ExecutionInfo&) = delete;
  ExecutionInfo& operator=(const ExecutionInfo&) = delete;

  void logMessage(bool writeNow, const char* file, int line, int conCode, int64_t retCode, const void* raw,
                  uint64_t rawSize, const char* fmt, ...) __attribute__((format(printf, 9, 10)));
  // Writes the collected messages as one entry (level E when the latest
  // connection code is not 0, else I) and forgets them.
  void writeLog();

  // Codes of the latest message (0 when none was added).
  int lastConCode() const { return conCode_; }
  int64_t lastRetCode() const { return static_cast<int64_t>(retCode_); }

  static char* formatDateAndTime(char* buffer, size_t size, time_t t);
  static const char* extractFileName(const char* path);
  static const std::string& getSource();

  // The processor-time clock in microseconds; tests replace it (null
  // restores the process's CPU clock).
  static void setProcessorClock(int64_t (*clock)());

 private:
  int conCode_ = 0;
  uint64_t retCode_ = 0;
  uint64_t written_ = 0;
  std::list<std::unique_ptr<MESSAGE>> messages_;
  uint64_t sizeEstimate_ = 0;
};

}  // namespace Tessaro
