/*
 * Wraps one POSIX semaphore, named or unnamed, and records failures through ExecutionInfo.
 * Creating or opening puts a sem_t in m_sem, locking and unlocking work on it, and closing takes
 * it down; while m_sem is null the object is closed and both waits and posts fail. An empty m_name
 * marks the unnamed kind, which decides how the semaphore is released, and m_created decides
 * whether closing also removes the name. m_sem itself has no guard, so closing must not overlap
 * another call on the same object.
 */
#include "tsk/IpcSemaphore.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace Tessaro {

namespace {
// The C library keeps its named semaphores in one table of its own, under a
// lock the thread checker cannot see: opening and closing go one at a time.
std::mutex& namedLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

// A constructor cannot return the result, so a failed create shows only as isOpen() being false.
IpcSemaphore::IpcSemaphore(unsigned int value) {
  ExecutionInfo info;
  create(&info, value);
}

IpcSemaphore::~IpcSemaphore() {
  if (m_sem != nullptr) {
    ExecutionInfo info;
    close(&info);
  }
}

// A null name selects the unnamed kind and is refused when global is set. Otherwise 1 to 244
// characters pass: "jobs" gives the base name "jobs" and the name "IPC_SEM_jobs". The leading
// slash is added only at the system calls.
bool IpcSemaphore::makeName(ExecutionInfo* info, const char* name, bool global) {
  if (name == nullptr) {
    if (global) {
      IPC_RECORD(info, 2, 99900, "error, the global semaphores must have name");
      return false;
    }
    m_name.clear();
    m_baseName.clear();
    return true;
  }
  const size_t n = strlen(name);
  if (n == 0 || n > kMaxBaseName) {
    IPC_RECORD(info, 2, 99901, "error, the semaphore name must have at leas 1 character and no more than %d",
               static_cast<int>(kMaxBaseName));
    return false;
  }
  m_baseName = name;
  m_name = std::string("IPC_SEM_") + name;
  return true;
}

bool IpcSemaphore::create(ExecutionInfo* info, const char* name, unsigned int value, bool global) {
  if (m_sem != nullptr) {
    IPC_RECORD(info, 2, 99910, "error the semaphore  %s is already opened", m_name.c_str());
    return false;
  }
  if (!makeName(info, name, global)) return false;
  m_created = true;
  // Linux refuses a larger initial count, so 3000000000 becomes 2147483647 instead of an error.
  if (value > 2147483647u) value = 2147483647u;
  if (!m_name.empty()) {
    sem_t* s;
    {
      std::lock_guard<std::mutex> g(namedLock());
      // Without O_EXCL an existing semaphore of this name is joined: it keeps its current count
      // and value is ignored.
      s = sem_open(("/" + m_name).c_str(), O_CREAT, 0644, value);
    }
    if (s == SEM_FAILED) {
      IPC_RECORD(info, 2, errno, "error creating semaphore %s", m_name.c_str());
      m_created = false;
      return false;
    }
    m_sem = s;
    return true;
  }
  // The unnamed semaphore lives on the heap and belongs to this object until close destroys and
  // deletes it.
  sem_t* s = new sem_t;
  if (sem_init(s, 1, value) != 0) {
    IPC_RECORD(info, 2, errno, "error initializing semaphore");
    delete s;
    m_created = false;
    return false;
  }
  m_sem = s;
  return true;
}

bool IpcSemaphore::open(ExecutionInfo* info, const char* name, bool global) {
  if (m_sem != nullptr) {
    IPC_RECORD(info, 2, 99910, "error the semaphore  %s is already opened", m_name.c_str());
    return false;
  }
  if (!makeName(info, name, global)) return false;
  if (m_name.empty()) return false;  // an unnamed semaphore cannot be opened
  sem_t* s;
  {
    std::lock_guard<std::mutex> g(namedLock());
    s = sem_open(("/" + m_name).c_str(), 0, 0644, 0);
  }
  if (s == SEM_FAILED) {
    IPC_RECORD(info, 2, errno, "error opening semaphore %s", m_name.c_str());
    return false;
  }
  // With m_created false, close gives up this process's use and leaves the name for others.
  m_created = false;
  m_sem = s;
  return true;
}

bool IpcSemaphore::close(ExecutionInfo* info) {
  if (m_sem == nullptr) return true;
  bool ok = true;
  if (!m_name.empty()) {
    std::lock_guard<std::mutex> g(namedLock());
    // Unlinking removes only the name; processes that already have the semaphore open can go on
    // using it.
    if (m_created && sem_unlink(("/" + m_name).c_str()) != 0) {
      IPC_RECORD(info, 2, errno, "error unlinking semaphore %s", m_name.c_str());
      ok = false;
    }
    if (sem_close(m_sem) != 0) {
      IPC_RECORD(info, 2, errno, "error closing semaphore %s", m_name.c_str());
      ok = false;
    }
  } else {
    if (sem_destroy(m_sem) != 0) {
      IPC_RECORD(info, 2, errno, "error destroyng semaphore %s", m_name.c_str());
      ok = false;
    }
    delete m_sem;
  }
  m_sem = nullptr;
  m_name.clear();
  m_baseName.clear();
  m_created = false;
  return ok;
}

// Returns 0 when the count was taken, 1 on timeout and 3 on error or when closed.
int IpcSemaphore::lock(ExecutionInfo* info, unsigned int timeoutMs) {
  if (m_sem == nullptr) {
    IPC_RECORD(info, 2, 99950, "the semaphore is closed");
    return 3;
  }
  int r;
  if (timeoutMs == IPC_INFINITE) {
    // A signal does not end the wait.
    while ((r = sem_wait(m_sem)) != 0 && errno == EINTR) {
    }
  } else {
    timespec deadline;
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
      IPC_RECORD(info, 2, errno, "error calculating time to lock semaphore %s", m_name.c_str());
      return 3;
    }
    deadline.tv_sec += timeoutMs / 1000;
    // Seconds and remainder are added apart. With 2500 ms at 0.7 s past a second, tv_sec grows by
    // 2 and tv_nsec reaches 1200000000, which the carry turns into 3 and 200000000. Both parts are
    // below one second, so one carry is enough.
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    // A signal does not end the wait: it goes on to the same deadline.
    while ((r = sem_timedwait(m_sem, &deadline)) != 0 && errno == EINTR) {
    }
  }
  if (r == 0) return 0;
  if (errno == ETIMEDOUT) return 1;
  IPC_RECORD(info, 2, errno, "error locking semaphore %s", m_name.c_str());
  return 3;
}

int IpcSemaphore::tryLock(ExecutionInfo* info) {
  if (m_sem == nullptr) {
    IPC_RECORD(info, 2, 99950, "the semaphore is closed");
    return 3;
  }
  int r;
  while ((r = sem_trywait(m_sem)) != 0 && errno == EINTR) {
  }
  if (r == 0) return 0;
  // EAGAIN means the count is zero, an ordinary outcome that is not recorded.
  if (errno == EAGAIN) return 1;
  IPC_RECORD(info, 2, errno, "trylock error on semaphore %s", m_name.c_str());
  return 3;
}

bool IpcSemaphore::unlock(ExecutionInfo* info) {
  if (m_sem == nullptr) {
    IPC_RECORD(info, 2, 99950, "the semaphore is closed");
    return false;
  }
  if (sem_post(m_sem) != 0) {
    IPC_RECORD(info, 2, errno, "error unlocking semaphore %s", m_name.c_str());
    return false;
  }
  return true;
}

int IpcSemaphore::value() const {
  if (m_sem == nullptr) return -1;
  int v = 0;
  return sem_getvalue(m_sem, &v) == 0 ? v : -1;
}

bool IpcSemaphore::unlinkName(const char* baseName) {
  if (baseName == nullptr || *baseName == '\0') return false;
  const std::string n = std::string("/IPC_SEM_") + baseName;
  return sem_unlink(n.c_str()) == 0 || errno == ENOENT;
}

}  // namespace Tessaro
