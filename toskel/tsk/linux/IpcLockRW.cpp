/*
 * Maps a pthread read-write lock onto the interface's result values and records each failure with
 * its pthread code. Those calls return the error code directly instead of setting errno, which is
 * why r is what gets tested and logged.
 */
#include "tsk/linux/IpcLockRW.h"

#include <cerrno>

namespace Tessaro {

IpcLockRW::IpcLockRW() {
  const int r = pthread_rwlock_init(&m_lock, nullptr);
  m_valid = r == 0;
  if (!m_valid) {
    // The constructor has no caller's collection to write to, so a local one takes the message.
    ExecutionInfo info;
    info.logMessage(false, __FILE__, __LINE__, 2, r, nullptr, 0, "error creating locker");
  }
}

IpcLockRW::~IpcLockRW() {
  // Destroying a lock that was never initialised is undefined behaviour.
  if (!m_valid) return;
  const int r = pthread_rwlock_destroy(&m_lock);
  if (r != 0) {
    ExecutionInfo info;
    info.logMessage(false, __FILE__, __LINE__, 2, r, nullptr, 0, "error destroing locker");
  }
}

int IpcLockRW::lock(ExecutionInfo* info, unsigned int) {
  const int r = pthread_rwlock_wrlock(&m_lock);
  if (r == 0) return 0;
  IPC_RECORD(info, 2, r, "lock error");
  return 3;
}

int IpcLockRW::tryLock(ExecutionInfo* info) {
  const int r = pthread_rwlock_trywrlock(&m_lock);
  if (r == 0) return 0;
  // Busy is an expected answer, so it is not recorded as an error.
  if (r == EBUSY) return 1;
  IPC_RECORD(info, 2, r, "trylocker error");
  return 3;
}

bool IpcLockRW::unlock(ExecutionInfo* info) {
  const int r = pthread_rwlock_unlock(&m_lock);
  if (r == 0) return true;
  IPC_RECORD(info, 2, r, "unlock error");
  return false;
}

int IpcLockRW::readLock(ExecutionInfo* info, unsigned int) {
  const int r = pthread_rwlock_rdlock(&m_lock);
  if (r == 0) return 0;
  IPC_RECORD(info, 2, r, "error waiting read locker");
  return 3;
}

int IpcLockRW::readTryLock(ExecutionInfo* info) {
  const int r = pthread_rwlock_tryrdlock(&m_lock);
  if (r == 0) return 0;
  IPC_RECORD(info, 2, r, "trylocker error");
  return 3;
}

// pthread has a single unlock call for both modes.
bool IpcLockRW::readUnlock(ExecutionInfo* info) { return unlock(info); }

}  // namespace Tessaro
