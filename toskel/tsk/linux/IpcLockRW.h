// The lock primitives of the inter-process channels: one small interface
// over a process-private read-write lock (IpcLockRW) and POSIX semaphores
// (IpcSemaphore), and the scope guards that take a lock and give it back.
// Nothing here throws: failures become records of the caller's ExecutionInfo
// and result values (0 acquired, 1 busy or timed out, 3 failed).
#pragma once

#include <pthread.h>

#include "tsk/ExecutionInfo.h"

namespace Tessaro {

// Waits without limit.
constexpr unsigned int IPC_INFINITE = 0xFFFFFFFFu;

// Records one message of an IPC operation into the caller's collection.
#define IPC_RECORD(info, conCode, retCode, ...)                                                       \
  do {                                                                                                \
    if ((info) != nullptr)                                                                            \
      (info)->logMessage(false, __FILE__, __LINE__, (conCode), static_cast<int64_t>(retCode), nullptr, 0, \
                         __VA_ARGS__);                                                                \
  } while (0)
// Differs from IPC_RECORD in passing true as the first argument of logMessage. The do/while makes
// it one statement that fits an if without braces, and with a null info the message arguments are
// not evaluated.
#define IPC_RECORD_NOW(info, conCode, retCode, ...)                                                  \
  do {                                                                                               \
    if ((info) != nullptr)                                                                           \
      (info)->logMessage(true, __FILE__, __LINE__, (conCode), static_cast<int64_t>(retCode), nullptr, 0, \
                         __VA_ARGS__);                                                               \
  } while (0)

class IpcLockerInterface {
 public:
  virtual int lock(ExecutionInfo* info, unsigned int timeoutMs) = 0;
  virtual int tryLock(ExecutionInfo* info) = 0;
  virtual bool unlock(ExecutionInfo* info) = 0;

 protected:
  // Protected and not virtual, so a lock cannot be deleted through the interface; whoever owns the
  // concrete object destroys it.
  ~IpcLockerInterface() = default;
};

// Adds the shared mode. What readLock or readTryLock takes goes back through readUnlock, what lock
// or tryLock takes through unlock; the guards below keep these pairs.
class IpcReadLockerInterface : public IpcLockerInterface {
 public:
  virtual int readLock(ExecutionInfo* info, unsigned int timeoutMs) = 0;
  virtual int readTryLock(ExecutionInfo* info) = 0;
  virtual bool readUnlock(ExecutionInfo* info) = 0;

 protected:
  ~IpcReadLockerInterface() = default;
};

// Orders the threads of one process; never shared between processes.
class IpcLockRW : public IpcReadLockerInterface {
 public:
  IpcLockRW();
  virtual ~IpcLockRW();
  // A pthread lock must not be copied: using a copy is undefined.
  IpcLockRW(const IpcLockRW&) = delete;
  IpcLockRW& operator=(const IpcLockRW&) = delete;

  int lock(ExecutionInfo* info, unsigned int timeoutMs) override;  // the time-out is not used
  int tryLock(ExecutionInfo* info) override;
  bool unlock(ExecutionInfo* info) override;
  int readLock(ExecutionInfo* info, unsigned int timeoutMs) override;  // the time-out is not used
  int readTryLock(ExecutionInfo* info) override;
  bool readUnlock(ExecutionInfo* info) override;

 private:
  pthread_rwlock_t m_lock;
  // True only after a successful pthread_rwlock_init; the destructor reads it to decide whether
  // there is anything to destroy.
  bool m_valid = false;
};

// Holds the outcome of an attempt the derived class has already made and undoes it at the end of
// the scope. The guard exists even when the lock was not obtained, so callers must check result()
// before they touch the protected data.
class IpcLockerBase {
 public:
  IpcLockerBase(IpcLockerInterface* lock, ExecutionInfo* info, int result) : m_lock(lock), m_info(info), m_result(result) {}
  virtual ~IpcLockerBase() {
    // With 1 or 3 this guard holds nothing, and unlocking would release a lock it never took.
    if (m_result == 0 && m_lock != nullptr) m_lock->unlock(m_info);
  }
  IpcLockerBase(const IpcLockerBase&) = delete;
  IpcLockerBase& operator=(const IpcLockerBase&) = delete;
  int result() const { return m_result; }

 protected:
  // Neither pointer is owned: the lock and the info must outlive the guard, because the destructor
  // uses both.
  IpcLockerInterface* m_lock;
  ExecutionInfo* m_info;
  int m_result;
};

class IpcLocker : public IpcLockerBase {
 public:
  // The lock is taken while the base's arguments are evaluated, so the guard starts with the final
  // result. A null lock gives 3, and the destructor then does nothing.
  IpcLocker(IpcLockerInterface* lock, ExecutionInfo* info)
      : IpcLockerBase(lock, info, lock != nullptr ? lock->lock(info, IPC_INFINITE) : 3) {}
  ~IpcLocker() override = default;
};

// Does not wait: a lock held elsewhere shows as a nonzero result, and the caller goes on without
// it.
class IpcTryLocker : public IpcLockerBase {
 public:
  IpcTryLocker(IpcLockerInterface* lock, ExecutionInfo* info)
      : IpcLockerBase(lock, info, lock != nullptr ? lock->tryLock(info) : 3) {}
  ~IpcTryLocker() override = default;
};

// Kept apart from IpcLockerBase because the release has to go through readUnlock, which the plain
// interface lacks.
class IpcReadLockerBase {
 public:
  IpcReadLockerBase(IpcReadLockerInterface* lock, ExecutionInfo* info, int result)
      : m_lock(lock), m_info(info), m_result(result) {}
  virtual ~IpcReadLockerBase() {
    if (m_result == 0 && m_lock != nullptr) m_lock->readUnlock(m_info);
  }
  IpcReadLockerBase(const IpcReadLockerBase&) = delete;
  IpcReadLockerBase& operator=(const IpcReadLockerBase&) = delete;
  int result() const { return m_result; }

 protected:
  IpcReadLockerInterface* m_lock;
  ExecutionInfo* m_info;
  int m_result;
};

class IpcReadLocker : public IpcReadLockerBase {
 public:
  // Waits for shared access, so several of these guards can hold the same lock at once while a
  // writer is kept out.
  IpcReadLocker(IpcReadLockerInterface* lock, ExecutionInfo* info)
      : IpcReadLockerBase(lock, info, lock != nullptr ? lock->readLock(info, IPC_INFINITE) : 3) {}
  ~IpcReadLocker() override = default;
};

// The shared counterpart of IpcTryLocker: one attempt without waiting, released at the end of the
// scope only when result() is 0.
class IpcReadTryLocker : public IpcReadLockerBase {
 public:
  IpcReadTryLocker(IpcReadLockerInterface* lock, ExecutionInfo* info)
      : IpcReadLockerBase(lock, info, lock != nullptr ? lock->readTryLock(info) : 3) {}
  ~IpcReadTryLocker() override = default;
};

}  // namespace Tessaro
