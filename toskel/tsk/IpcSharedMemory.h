// One named POSIX shared-memory segment ("SM_" plus the caller's name),
// created or opened by name, sized once, mapped shared, read and written by
// offset and length under a lock of its own.
#pragma once

#include <cstdint>
#include <string>

#include "tsk/linux/IpcLockRW.h"

namespace Tessaro {

enum eSharedNamePrefix : int32_t { SHARED_NAME_PREFIX_SM = 0 };

class IpcSharedMemory {
 public:
  explicit IpcSharedMemory(eSharedNamePrefix prefix = SHARED_NAME_PREFIX_SM);
  virtual ~IpcSharedMemory();
  IpcSharedMemory(const IpcSharedMemory&) = delete;
  IpcSharedMemory& operator=(const IpcSharedMemory&) = delete;

  virtual bool write(ExecutionInfo* info, const void* source, unsigned long long offset, unsigned long long length);
  virtual bool read(ExecutionInfo* info, void* target, unsigned long long offset, unsigned long long length);

  bool open(ExecutionInfo* info, bool create, bool flag, const char* name, unsigned long long size);
  bool close(ExecutionInfo* info);
  bool unlink(ExecutionInfo* info, bool ignoreMissing);
  static bool unlink(ExecutionInfo* info, const char* name);
  static bool exists(const char* name);
  bool flush(ExecutionInfo*, unsigned long long, unsigned long long) { return true; }
  bool openFile(ExecutionInfo* info, const char* name);

  // Whether the process that created the segment still has it open: the
  // creator holds a lock on the segment for as long as it keeps it.
  bool creatorAlive();

  static constexpr unsigned getMaxNameSize() { return 247; }
  static const char* getBaseName() { return "SM_%s"; }

  bool isMapped() const { return m_address != kNotMapped; }
  bool isOwner() const { return m_owner; }
  const std::string& sharedName() const { return m_name; }
  unsigned long long size() const { return m_size; }

 protected:
  static void* const kNotMapped;

  bool createFileMap(ExecutionInfo* info);
  bool openFileMap(ExecutionInfo* info);
  bool map(ExecutionInfo* info);
  bool unMap(ExecutionInfo* info);
  bool closeLocked(ExecutionInfo* info);
  bool lockForOperation(ExecutionInfo* info);

  std::string m_name;
  void* m_address;
  bool m_create = false;
  bool m_flag = false;
  unsigned long long m_size = 0;
  int m_fd = -1;
  bool m_owner = false;
  IpcLockRW m_lock;
  eSharedNamePrefix m_prefix;
};

}  // namespace Tessaro
