// A POSIX semaphore behind the IPC locker interface: named ("IPC_SEM_" plus
// the caller's name, visible to every process that knows it) or unnamed.
#pragma once

#include <semaphore.h>

#include <string>

#include "tsk/linux/IpcLockRW.h"

namespace Tessaro {

class IpcSemaphore : public IpcLockerInterface {
 public:
  static constexpr size_t kMaxBaseName = 244;

  IpcSemaphore() = default;
  explicit IpcSemaphore(unsigned int value);
  virtual ~IpcSemaphore();
  IpcSemaphore(const IpcSemaphore&) = delete;
  IpcSemaphore& operator=(const IpcSemaphore&) = delete;

  bool makeName(ExecutionInfo* info, const char* name, bool global);
  bool create(ExecutionInfo* info, const char* name, unsigned int value, bool global);
  bool create(ExecutionInfo* info, unsigned int value) { return create(info, nullptr, value, false); }
  bool create(ExecutionInfo* info) { return create(info, 1); }
  bool open(ExecutionInfo* info, const char* name, bool global);
  bool close(ExecutionInfo* info);

  int lock(ExecutionInfo* info, unsigned int timeoutMs) override;
  int tryLock(ExecutionInfo* info) override;
  bool unlock(ExecutionInfo* info) override;

  bool isOpen() const { return m_sem != nullptr; }
  bool isCreated() const { return m_created; }
  const std::string& name() const { return m_name; }
  const std::string& baseName() const { return m_baseName; }
  // The current count (tests and diagnostics); -1 while closed.
  int value() const;

  // Removes a named semaphore left behind by a process that ended without
  // closing it; a missing name is no error.
  static bool unlinkName(const char* baseName);

 private:
  std::string m_name;
  std::string m_baseName;
  bool m_created = false;
  sem_t* m_sem = nullptr;
};

}  // namespace Tessaro
