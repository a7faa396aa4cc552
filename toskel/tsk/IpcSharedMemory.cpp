/*
 * Keeps one named POSIX shared memory segment mapped into the process and copies data in and out
 * of it. Opening either creates the segment or attaches to an existing one, then maps it; closing
 * unmaps it, removes the name if this object owns it, and closes the descriptor. The public open,
 * close, read and write take m_lock, while the helpers beneath them expect it to be held already.
 * The creator also holds a file lock on the descriptor, which lets the attached side find out
 * whether the creator is still there.
 */
#include "tsk/IpcSharedMemory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Tessaro {

// mmap's own failure value, so it can never be the address of a real mapping.
void* const IpcSharedMemory::kNotMapped = MAP_FAILED;

namespace {
// shm_open wants a leading slash; m_name is kept without it for the messages.
std::string kernelName(const std::string& name) { return "/" + name; }
}  // namespace

IpcSharedMemory::IpcSharedMemory(eSharedNamePrefix prefix) : m_address(kNotMapped), m_prefix(prefix) {}

IpcSharedMemory::~IpcSharedMemory() {
  if (isMapped() || m_fd != -1) {
    ExecutionInfo info;
    close(&info);
  }
}

bool IpcSharedMemory::lockForOperation(ExecutionInfo* info) {
  if (m_lock.lock(info, IPC_INFINITE) == 0) return true;
  IPC_RECORD(info, 2, 80402, "Error locking lockRW");
  return false;
}

// Opens in two steps, descriptor first and mapping second, and takes ownership of the name only
// when both have succeeded. On failure the mapping and the descriptor are given back, so m_fd is
// -1 again.
bool IpcSharedMemory::open(ExecutionInfo* info, bool create, bool flag, const char* name, unsigned long long size) {
  if (!lockForOperation(info)) return false;
  const size_t n = name != nullptr ? strlen(name) : 0;
  if (n == 0 || n > getMaxNameSize()) {
    IPC_RECORD(info, 2, 78001, "the shared memory name must have at least 1 character and no more than %u",
               getMaxNameSize());
    m_lock.unlock(info);
    return false;
  }
  m_name = std::string("SM_") + name;
  m_create = create;
  m_flag = flag;
  m_size = size;
  bool ok = create ? createFileMap(info) : openFileMap(info);
  if (ok) ok = map(info);
  if (ok) {
    m_owner = create;
  } else {
    m_owner = false;
    unMap(info);
    if (m_fd != -1) ::close(m_fd);
    m_fd = -1;
  }
  m_lock.unlock(info);
  return ok;
}

bool IpcSharedMemory::createFileMap(ExecutionInfo* info) {
  const std::string k = kernelName(m_name);
  // O_EXCL makes an existing name fail with EEXIST instead of silently attaching to old contents
  // and an old size.
  int fd = shm_open(k.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd == -1 && errno == EEXIST) {
    // Left over by an owner that ended without closing it.
    if (shm_unlink(k.c_str()) != 0 && errno != ENOENT) {
      IPC_RECORD(info, 2, errno, "error creating shared memory, command unlink map file '%s'", m_name.c_str());
      return false;
    }
    // Still exclusive: if another process takes the name between the unlink and this call,
    // creation fails rather than sharing its segment.
    fd = shm_open(k.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  }
  if (fd == -1) {
    IPC_RECORD(info, 2, errno, "error creating shared memory '%s', size: %llu", m_name.c_str(), m_size);
    return false;
  }
  m_fd = fd;
  // A new segment has length zero; this gives it its size, and the added bytes read as zero.
  if (ftruncate(fd, static_cast<off_t>(m_size)) != 0) {
    IPC_RECORD(info, 2, errno, "error on truncation of shared memory %s, size: %llu", m_name.c_str(), m_size);
    ::close(fd);
    m_fd = -1;
    shm_unlink(k.c_str());  // never leave a name this call made and cannot use
    return false;
  }
  // Held while this object keeps the segment, released by the kernel when
  // the process ends: the other side can tell a vanished creator.
  flock(fd, LOCK_EX | LOCK_NB);
  return true;
}

bool IpcSharedMemory::openFileMap(ExecutionInfo* info) {
  const int fd = shm_open(kernelName(m_name).c_str(), O_RDWR, 0600);
  if (fd == -1) {
    IPC_RECORD(info, 2, errno, "error oppening shared memory '%s'", m_name.c_str());
    return false;
  }
  m_fd = fd;
  // The segment must be as large as this side will address.
  struct stat st;
  // Touching mapped pages beyond the end of the segment would raise SIGBUS, so a segment of 4096
  // bytes is refused when 8192 are asked for. A larger one is accepted, and only the first m_size
  // bytes are mapped.
  if (fstat(fd, &st) != 0 || static_cast<unsigned long long>(st.st_size) < m_size) {
    IPC_RECORD(info, 2, EINVAL, "error oppening shared memory '%s'", m_name.c_str());
    ::close(fd);
    m_fd = -1;
    return false;
  }
  return true;
}

bool IpcSharedMemory::map(ExecutionInfo* info) {
  // MAP_SHARED makes writes visible to the other processes. A size of zero is refused by mmap and
  // ends up as an open failure.
  void* a = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (a == MAP_FAILED) {
    IPC_RECORD(info, 2, errno, "Could not map view of file for shared memory '%s', size: %llu", m_name.c_str(),
               m_size);
    return false;
  }
  m_address = a;
  return true;
}

bool IpcSharedMemory::unMap(ExecutionInfo* info) {
  if (!isMapped()) return true;
  const int r = munmap(m_address, m_size);
  // Reset even when munmap fails, so the address is not used again and a second call has nothing
  // to do.
  m_address = kNotMapped;
  if (r != 0) {
    IPC_RECORD(info, 2, errno, "Could not unmap view of file");
    return false;
  }
  return true;
}

bool IpcSharedMemory::unlink(ExecutionInfo* info, bool ignoreMissing) {
  if (!m_owner) return true;
  // Cleared before the attempt, so this object tries to remove the name at most once, even if that
  // fails.
  m_owner = false;
  if (shm_unlink(kernelName(m_name).c_str()) == 0) return true;
  if (errno == ENOENT && ignoreMissing) return true;
  IPC_RECORD(info, 2, errno, "Error on unlink map file '%s'", m_name.c_str());
  return false;
}

bool IpcSharedMemory::unlink(ExecutionInfo* info, const char* name) {
  if (name == nullptr || *name == '\0' || strlen(name) > getMaxNameSize()) return false;
  const std::string k = std::string("/SM_") + name;
  if (shm_unlink(k.c_str()) == 0 || errno == ENOENT) return true;
  IPC_RECORD(info, 2, errno, "Error on unlink map file '%s'", name);
  return false;
}

// Probes by opening for read and write, so a segment this process has no permission to write also
// counts as absent.
bool IpcSharedMemory::exists(const char* name) {
  if (name == nullptr || *name == '\0' || strlen(name) > getMaxNameSize()) return false;
  const int fd = shm_open((std::string("/SM_") + name).c_str(), O_RDWR, 0600);
  if (fd == -1) return false;
  ::close(fd);
  return true;
}

// The owner answers true for itself, and an object without a descriptor answers false. Otherwise
// the answer comes from the exclusive lock taken in createFileMap.
bool IpcSharedMemory::creatorAlive() {
  if (m_owner) return true;
  if (m_fd == -1) return false;
  // Getting the shared lock proves that nobody holds the exclusive one. It is dropped at once, and
  // being shared it does not make other attached processes that probe at the same moment see a
  // living creator.
  if (flock(m_fd, LOCK_SH | LOCK_NB) == 0) {
    flock(m_fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// Expects m_lock to be held. With neither a mapping nor a descriptor there is nothing to do and it
// succeeds, so closing twice is harmless. A failing step makes the result false, but the
// descriptor is still closed.
bool IpcSharedMemory::closeLocked(ExecutionInfo* info) {
  bool ok = true;
  if (isMapped()) {
    const bool unmapped = unMap(info);
    ok = unmapped;
    if (m_fd != -1) {
      // The name goes only after a successful unmapping. Other processes keep their existing
      // mappings; only new opens by this name stop finding the segment.
      if (unmapped && !unlink(info, false)) ok = false;
    }
  } else if (m_fd != -1) {
    if (!unlink(info, false)) ok = false;
  } else {
    return true;
  }
  // Closing the descriptor also releases the creator's file lock.
  if (m_fd != -1 && ::close(m_fd) != 0) {
    IPC_RECORD(info, 2, errno, "Error on close map file '%s'", m_name.c_str());
    ok = false;
  }
  m_fd = -1;
  return ok;
}

bool IpcSharedMemory::close(ExecutionInfo* info) {
  if (!lockForOperation(info)) return false;
  const bool ok = closeLocked(info);
  m_lock.unlock(info);
  return ok;
}

// m_lock orders calls on this object only; other processes that map the segment need their own
// agreement on who writes when.
bool IpcSharedMemory::write(ExecutionInfo* info, const void* source, unsigned long long offset,
                            unsigned long long length) {
  if (!lockForOperation(info)) return false;
  bool ok = false;
  if (!isMapped()) {
    IPC_RECORD(info, 2, 78003, "write error, the shared memory is closed");
  } else if (offset > m_size || length > m_size - offset) {
    IPC_RECORD(info, 3, 78004, "write error, the sum of the offset plus length is greater than the reserved area");
  } else {
    if (length > 0) memcpy(static_cast<char*>(m_address) + offset, source, length);
    ok = true;
  }
  m_lock.unlock(info);
  return ok;
}

bool IpcSharedMemory::read(ExecutionInfo* info, void* target, unsigned long long offset, unsigned long long length) {
  if (!lockForOperation(info)) return false;
  bool ok = false;
  if (!isMapped()) {
    IPC_RECORD(info, 2, 78005, "read error, the shared memory is closed");
  } else if (offset > m_size || length > m_size - offset) {
    IPC_RECORD(info, 3, 78006, "read error, the sum of the offset plus length is greater than the reserved area");
  } else {
    // A length of zero skips the copy, so target may then be null.
    if (length > 0) memcpy(target, static_cast<const char*>(m_address) + offset, length);
    ok = true;
  }
  m_lock.unlock(info);
  return ok;
}

bool IpcSharedMemory::openFile(ExecutionInfo* info, const char* name) {
  if (!lockForOperation(info)) return false;
  char text[300];
  snprintf(text, sizeof text, "SM_%s.file", name != nullptr ? name : "");
  m_lock.unlock(info);
  return true;
}

}  // namespace Tessaro
