// Abstract base of every context of the network framework, and the
// framework's trace file of completed messages, posted requests and texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "tsk/message.h"

namespace Tessaro {

class Handle_t;

class Super_Context {
 public:
  virtual ~Super_Context() {}
  virtual int HandleClose(uint64_t handleId, bool now) = 0;
  virtual int HandleExecuteRead(Handle_t* handle, uint64_t* msgId, uint64_t size) = 0;
  virtual int HandleExecuteWrite(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t size) = 0;
  // A write of data followed by tail bytes kept alive by owner; this one
  // joins them into one write, a context of the engine sends tail in place.
  virtual int HandleExecuteWrite(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t size,
                                 const std::shared_ptr<const void>& owner, const char* tail, uint64_t tailSize) {
    (void)owner;
    std::string joined(data, size);
    joined.append(tail, tailSize);
    return HandleExecuteWrite(handle, msgId, joined.data(), joined.size());
  }
  // A write of data followed by count bytes of the open file fd from offset,
  // which the kernel copies from the file to the socket; owner keeps fd open
  // until they are sent. Only a context of the engine can: -1 here.
  virtual int HandleExecuteWriteFile(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t size,
                                     const std::shared_ptr<const void>& owner, int fd, int64_t offset,
                                     uint64_t count) {
    (void)handle, (void)msgId, (void)data, (void)size, (void)owner, (void)fd, (void)offset, (void)count;
    return -1;
  }
  // 1 done (close the context), 2 error (close), 3 go on.
  virtual int execMessage(Message_t* message) = 0;

  // Trace records (callers test the switch that governs them).
  static void logMessage(const char* source, int line, Message_Type_e kind, int ioResult, uint64_t size,
                         const char* data, uint64_t messageId, Handle_t* handle, uint64_t contextId,
                         Super_Context* context);
  void logMessage(const char* source, int line, Message_t* message);
  void logMessage(const char* source, int line, Message_t* message, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  void logRequest(const char* source, int line, const char* name, uint64_t handleId, uint64_t messageId,
                  Message_Type_e requestType, int ioResult, uint64_t size, const char* data);
  static void log(const char* source, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // An immediate framework log entry through the execution information log
  // (E when conCode is not 0, else I); not governed by the switches.
  static void printMessage(bool writeNow, const char* source, int line, int conCode, long retCode, const void* raw,
                           uint64_t rawSize, const char* fmt, ...) __attribute__((format(printf, 8, 9)));
  static void openLog();
  static void makeBaseName();
  static void closeLog();
  static std::string getTimestamp();
  static std::string extractFileName(const char* path);
  static std::string lastWordURL(const char* path) { return extractFileName(path); }
  // "ctx:" and the context number of an id (001 for the first context).
  static std::string contextNumber(uint64_t id);
  static void setLpHttpForceKeepConnection(bool value);

  static std::recursive_mutex s_lock;
  static FILE* s_file;
  static std::string s_fileName;
  static std::string s_filePath;
  static uint64_t s_fileSize;
  static uint64_t s_fileSequence;
  static bool s_logContextMessage;
  static bool s_logLpMessage;
  static bool s_LpHttpForceKeepConnection;
  // Size at which the file is rotated (104,857,599 bytes; tests lower it).
  static uint64_t s_rotateSize;

  std::atomic<uint64_t> id{0};

 protected:
  // The primary handle of a context, for the record without a message.
  virtual uint64_t traceHandleId() { return 0; }
  virtual Handle_t* traceHandle() { return nullptr; }
};

extern const char* const MessageType[6];
extern const char* const RequestType[6];

}  // namespace Tessaro
