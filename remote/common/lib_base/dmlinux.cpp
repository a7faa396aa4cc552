// The platform half of the local disk manager: POSIX files, advisory locks,
// directory streams and tree removal.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib_base/diskman.h"
#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_base/wholefile.h"

using dmnames::adjName;
using dmnames::adjTString;
using dmnames::toStd;

// Hands setError the place of the failing call along with the code. Where a close follows, this
// comes first, because close may itself change errno.
#define DM_ERROR(e) setError((e), __FILE__, __LINE__)

namespace {

// Process-wide read-only switch, latched on the first open of any manager.
bool readOnlyMode() {
  // The environment is read once for the process, so a later change has no effect. Just the exact
  // value "1" switches the mode on.
  static const bool readOnly = [] {
    const char* v = std::getenv("ARVENIC_READONLY");
    bool on = v != nullptr && std::strcmp(v, "1") == 0;
    if (on) msprintf("\n#### Arvenic Read Only\n");
    return on;
  }();
  return readOnly;
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  // O_CLOEXEC keeps the descriptor out of programs started by exec; an inherited copy would hold
  // the file's lock after this process had closed its own.
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The file of a handle written whole, opened read only but refused as an
// opening for writing would be (a folder, a file the process may not write).
int openForWhole(const char* path, bool writing) {
  // These checks stand in for those of an O_RDWR open, since O_RDONLY alone would accept a folder
  // or a write-protected file. A missing file leaves ENOENT in errno, which FileOpen reads as
  // "nothing to lock yet" when it creates.
  if (writing && ::access(path, W_OK) != 0) return -1;
  const int fd = openRetry(path, O_RDONLY);
  struct stat st;
  if (fd >= 0 && writing && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

int lockRetry(int fd, int op) {
  int r;
  // LOCK_NB makes a conflict fail at once instead of waiting for the holder. The lock belongs to
  // the open file, not the process, so two handles of one process on the same path conflict like
  // two processes do.
  do r = ::flock(fd, op | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r;
}

// Writes all of count bytes; a short write goes on with the rest. Returns the
// bytes written, or -1 with errno set (ENOSPC when the device takes nothing).
long writeAll(int fd, const void* buffer, long count) {
  const char* p = static_cast<const char*>(buffer);
  long done = 0;
  // If write takes 4096 of 10000 bytes, the next round offers the remaining 5904 from p + 4096. A
  // count of 0 returns 0 without a system call.
  while (done < count) {
    ssize_t n = ::write(fd, p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += n;
  }
  return done;
}

ssize_t readRetry(int fd, void* buffer, size_t count) {
  ssize_t n;
  do n = ::read(fd, buffer, count);
  while (n < 0 && errno == EINTR);
  return n;
}

void syncWhenAsked() {
  // sync flushes every file system, not just the changed folder, so it runs only when the host has
  // set the flag and getServerLanguageType gives a non-zero value.
  if (glbActiveLockServer && getServerLanguageType()) ::sync();
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

int GetFileNameCorrect(tString& name) {
  // A name that exists as given is kept, so the directory is read only after a miss.
  if (::access(name.c_str(), F_OK) == 0) return 0;
  std::string drive, dir, base, ext;
  SplitPath(toStd(name), &drive, &dir, &base, &ext, 1, 0);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  std::string wanted = base + ext;
  std::string match;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    // The first match in directory order wins when several entries differ only in case.
    if (::strcasecmp(e->d_name, wanted.c_str()) == 0) {
      match = e->d_name;
      found = true;
      break;
    }
  }
  ::closedir(d);
  // Without a match the name stays as it was and the result is still 0; the open that follows then
  // reports the missing file.
  if (found) {
    std::string corrected = drive + dir + match;
    name = tString(corrected.c_str(), corrected.size());
  }
  return 0;
}

int tDiskManLocalAbs::FileOpen(const char* name, int mode, MSLocalDir where, const char* settings,
                               unsigned char adjustCase, unsigned char readOnlyHint) {
  return FileOpen(tString(name), mode, MSLD_DEFAULT, "", adjustCase, readOnlyHint);
}

// Opens the descriptor, takes the lock and only then enters the handle in the table, so a failure
// on the way has just its own descriptors to close and gives -1 with lastError set. There are
// three ways through: a create written whole, a create in place, and the opening of an existing
// file.
int tDiskManLocalAbs::FileOpen(tString name, int mode, MSLocalDir, const char*,
                               unsigned char adjustCase, unsigned char readOnlyHint) {
  std::string n = adjTString(name, adjustCase);
  lastError = MSFE_OK;
  bool readOnly = readOnlyMode();
  int access;
  if (readOnly) {
    // Only the choice of lock survives in read-only mode. With FOM_CREATE gone, a missing file is
    // an error and an existing one is not truncated.
    mode &= FOM_EXCLUSIVE;
    access = O_RDONLY;
  } else {
    // A readOnlyHint of 0 asks for write access even without a write bit: mode 0 with hint 0 opens
    // O_RDWR, mode 0 with hint 1 opens O_RDONLY.
    access = ((mode & (FOM_READWRITE | FOM_READWRITE2)) != 0 || readOnlyHint == 0) ? O_RDWR : O_RDONLY;
  }
  int fd;
  tString fileName(n.c_str(), n.size());
  const bool whole = !readOnly && (mode & FOM_WHOLE) != 0;
  if (whole && (mode & FOM_CREATE) != 0) {
    // The new content goes to a temporary; the file, when there, is only
    // locked meanwhile, and keeps its bytes until the close.
    int held = openForWhole(n.c_str(), true);
    // ENOENT is the ordinary case of a new file: held stays -1 and there is nothing to lock.
    if (held < 0 && errno != ENOENT) {
      DM_ERROR(errno);
      return -1;
    }
    if (held >= 0 && lockRetry(held, LOCK_EX) != 0) {
      DM_ERROR(errno);
      ::close(held);
      return -1;
    }
    std::string temporary;
    fd = wholefile::createBeside(n, temporary, O_RDWR);
    if (fd < 0) {
      DM_ERROR(errno);
      if (held >= 0) ::close(held);
      return -1;
    }
    // The handle reads and writes the temporary but is registered under the final path, which
    // FileClose needs as the target of the move.
    const int32_t handle = handles->AddHandle(static_cast<uint32_t>(fd), fileName);
    tDMHandle* h = handles->_GetItem(handle - 1);
    h->whole = true;
    h->writable = true;
    h->pending = temporary;
    h->held = held;
    return handle;
  }
  if (!readOnly && (mode & FOM_CREATE) != 0) {
    // Opened without O_TRUNC, because the lock is not held yet and another handle may be using the
    // content. O_EXCL in the second attempt means that of two callers creating the same new file
    // at once, one fails with EEXIST.
    fd = openRetry(n.c_str(), access);
    if (fd < 0 && errno == ENOENT) fd = openRetry(n.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
      DM_ERROR(errno);
      return -1;
    }
    if (lockRetry(fd, LOCK_EX) != 0) {
      DM_ERROR(errno);
      ::close(fd);
      return -1;
    }
    // The content goes only now that the exclusive lock is held.
    if (::ftruncate(fd, 0) != 0) {
      DM_ERROR(errno);
      ::close(fd);
      return -1;
    }
    ::fsync(fd);
  } else {
    // The result is not needed, since the open below reports its own error. The corrected spelling
    // goes into the table, so a file written whole is later replaced under the name it has on
    // disk.
    GetFileNameCorrect(fileName);
    // A file written whole is never written through this descriptor.
    fd = whole ? openForWhole(fileName.c_str(), access == O_RDWR) : openRetry(fileName.c_str(), access);
    if (fd < 0) {
      DM_ERROR(errno);
      return -1;
    }
    // Without FOM_EXCLUSIVE the lock is shared, even for a handle that may write: several such
    // handles can be open together, but none beside an exclusive one.
    if (lockRetry(fd, (mode & FOM_EXCLUSIVE) ? LOCK_EX : LOCK_SH) != 0) {
      DM_ERROR(errno);
      ::close(fd);
      return -1;
    }
  }
  const int32_t handle = handles->AddHandle(static_cast<uint32_t>(fd), fileName);
  tDMHandle* h = handles->_GetItem(handle - 1);
  h->whole = whole;
  h->writable = access == O_RDWR;
  return handle;
}

// Copies the file into a temporary and swaps descriptors, so the caller's write lands where it
// would have in the file itself. For a first write at offset 100 of a 300-byte file, the copy
// receives all 300 bytes and is positioned at 100. On failure the handle is unchanged and the
// temporary is removed.
bool tDiskManLocalAbs::writeBeside(tDMHandle* h) {
  // A handle that cannot write keeps failing as it would have.
  if (!h->writable) return true;
  std::string temporary;
  const int copy = wholefile::createBeside(toStd(h->fileName), temporary, O_RDWR);
  if (copy < 0) return false;
  const off_t position = ::lseek(h->fd, 0, SEEK_CUR);
  std::vector<char> buffer(65536);
  off_t at = 0;
  bool copied = position >= 0;
  while (copied) {
    // pread takes its own offset, so the position of the original descriptor does not move while
    // the copy is made.
    const ssize_t n = ::pread(h->fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    copied = writeAll(copy, buffer.data(), n) == n;
    at += n;
  }
  if (!copied || ::lseek(copy, position, SEEK_SET) != position) {
    // close and remove may overwrite errno, which FileWrite64 reports after this returns false.
    const int saved = errno;
    ::close(copy);
    std::remove(temporary.c_str());
    errno = saved;
    return false;
  }
  // The old descriptor stays open because closing it would release the lock on the file.
  h->held = h->fd;
  h->fd = copy;
  h->pending = temporary;
  return true;
}

int tDiskManLocalAbs::FileCreate(const char* name, unsigned int, MSLocalDir where,
                                 unsigned char adjustCase) {
  // A hint of 0 together with FOM_CREATE gives a read-write handle under an exclusive lock. The
  // attributes argument has no effect.
  return FileOpen(name, FOM_CREATE, where, nullptr, adjustCase, 0);
}

// Flushes and closes the descriptor, moves a pending temporary onto its file, then drops the lock
// and the table entry. Closing a handle that is zero, negative or not open counts as success. The
// handle is released even when a step fails, so a caller must not close it again on false.
bool tDiskManLocalAbs::FileClose(int handle) {
  lastError = MSFE_OK;
  if (handle <= 0) return true;
  int fd = handles->GetAnyHandle(handle);
  if (fd < 0) return true;
  tDMHandle* h = handles->_GetItem(handle - 1);
  bool written = true;
  // A failed fsync counts only for a pending temporary, whose bytes are about to replace the
  // former file. For other handles it is passed over and close decides the result.
  if (::fsync(fd) != 0 && !h->pending.empty()) {
    DM_ERROR(errno);
    written = false;
  }
  if (::close(fd) != 0) {
    DM_ERROR(errno);
    written = false;
  }
  // A file written whole is put in place before its lock goes; one whose
  // bytes may not all have reached the disk leaves the former file as it was.
  if (!h->pending.empty()) {
    if (!written)
      std::remove(h->pending.c_str());
    else if (!wholefile::putInPlace(h->pending, toStd(h->fileName)))
      DM_ERROR(errno);
  }
  if (h->held >= 0) ::close(h->held);
  // Must come last: it deletes the entry that h points to.
  handles->ReleaseHandle(handle);
  return lastError == MSFE_OK;
}

// ---------------------------------------------------------------------------
// Reading, writing, positions and sizes

int tDiskManLocalAbs::FileRead(int handle, void* buffer, int count) {
  return static_cast<int>(FileRead64(handle, buffer, count));
}

// Makes one read, so fewer bytes than asked for may come back; 0 with MSFE_OK is the end of the
// file.
long tDiskManLocalAbs::FileRead64(int handle, void* buffer, long count) {
  int fd = handles->GetHandle(handle);
  if (fd < 0) return -1;
  if (count < 0) {
    DM_ERROR(EINVAL);
    return -1;
  }
  ssize_t n = readRetry(fd, buffer, static_cast<size_t>(count));
  if (n < 0) {
    DM_ERROR(errno);
    return -1;
  }
  lastError = MSFE_OK;
  return n;
}

int tDiskManLocalAbs::FileWrite(int handle, void* buffer, int count) {
  return static_cast<int>(FileWrite64(handle, buffer, count));
}

// Writes everything asked for: a short write is carried on, and a write that
// cannot complete is a failure (-1 with the error), never a silent shorter count.
long tDiskManLocalAbs::FileWrite64(int handle, void* buffer, long count) {
  // Set in advance so that an empty slot, which returns without recording an error of its own,
  // still leaves a failure in lastError.
  lastError = MSFE_UNDEFINED;
  int fd = handles->GetHandle(handle);
  if (fd < 0) return -1;
  if (count < 0) {
    DM_ERROR(EINVAL);
    return -1;
  }
  tDMHandle* h = handles->_GetItem(handle - 1);
  // The first write with bytes in it triggers the copy. A handle opened and closed without
  // writing, or written with count 0, leaves the file untouched.
  if (h->whole && h->pending.empty() && count > 0) {
    if (!writeBeside(h)) {
      DM_ERROR(errno);
      return -1;
    }
    // writeBeside has put the copy's descriptor into the handle; the value fetched above now
    // belongs to the lock.
    fd = h->fd;
  }
  long n = writeAll(fd, buffer, count);
  if (n < 0) {
    DM_ERROR(errno);
    return -1;
  }
  lastError = MSFE_OK;
  return n;
}

int tDiskManLocalAbs::FileWriteString(int handle, const char* text) {
  // The terminating NUL is not written, and text must not be null.
  return FileWrite(handle, const_cast<char*>(text), static_cast<int>(std::strlen(text)));
}

int tDiskManLocalAbs::FileReadString(int handle, tString& s, int count) {
  return static_cast<int>(FileReadString64(handle, s, count));
}

long tDiskManLocalAbs::FileReadString64(int handle, tString& s, long count) {
  lastError = MSFE_UNDEFINED;
  int fd = handles->GetHandle(handle);
  if (fd < 0) return -1;
  if (count <= 0) return 0;
  s.Unlink(static_cast<int32_t>(count));
  // A read that meets the end of the file returns 0 without touching errno, so a value left from
  // earlier would be taken for a failure below. Both cases return 0: at the end lastError stays
  // MSFE_UNDEFINED, while a failed read records its errno.
  errno = 0;
  ssize_t n = readRetry(fd, s.Text(), static_cast<size_t>(count));
  if (n > 0) {
    lastError = MSFE_OK;
    s.SetLength(static_cast<int32_t>(n));
    return n;
  }
  if (errno != 0) DM_ERROR(errno);
  return 0;
}

template <class Int>
Int tDiskManLocalAbs::readLine(int handle, char* buffer, Int size) {
  lastError = MSFE_UNDEFINED;
  if (size < 1) return 0;
  // Reads a full buffer, looks for the newline in it and seeks back to just behind it. With
  // "ab\r\ncd" and size 10, six bytes are read, the newline is found at index 3, the buffer
  // becomes "ab", the position becomes start + 4 and 4 is returned. The seek means the handle must
  // be seekable.
  Int start = sizeof(Int) > 4 ? FilePos64(handle) : FilePos(handle);
  Int n = sizeof(Int) > 4 ? FileRead64(handle, buffer, size - 1)
                          : FileRead(handle, buffer, static_cast<int>(size - 1));
  if (n < 0) return 0;
  lastError = MSFE_OK;
  buffer[n] = '\0';
  for (Int i = 0; i < n && buffer[i] != '\0'; ++i) {
    if (buffer[i] != '\n') continue;
    buffer[i] = '\0';
    if (i > 0 && buffer[i - 1] == '\r') buffer[i - 1] = '\0';
    if (sizeof(Int) > 4) FileSeek64(handle, start + i + 1, MSSEEK_BEGIN);
    else FileSeek(handle, static_cast<int>(start + i + 1), MSSEEK_BEGIN);
    // The count includes the line ending, so a blank line gives 1 and stays distinct from the 0 of
    // the end of the file.
    return i + 1;
  }
  // No newline was found: the last line of the file, or a line longer than the buffer, whose rest
  // comes with the next call.
  return n;
}

int tDiskManLocalAbs::FileReadLine(int handle, char* buffer, int size) {
  return readLine<int>(handle, buffer, size);
}

long tDiskManLocalAbs::FileReadLine64(int handle, char* buffer, long size) {
  return readLine<long>(handle, buffer, size);
}

long tDiskManLocalAbs::FileSeek64(int handle, long offset, MSSeek origin) {
  int fd = handles->GetHandle(handle);
  if (fd < 0) return -1;
  // The MSSeek values are passed straight to lseek and so must stay equal to SEEK_SET, SEEK_CUR
  // and SEEK_END, which are 0, 1 and 2 on Linux.
  off_t r = ::lseek(fd, offset, static_cast<int>(origin));
  if (r < 0) {
    DM_ERROR(errno);
    return -1;
  }
  lastError = MSFE_OK;
  return r;
}

int tDiskManLocalAbs::FileSeek(int handle, int offset, MSSeek origin) {
  return static_cast<int>(FileSeek64(handle, offset, origin));
}

int tDiskManLocalAbs::FilePos(int handle) { return static_cast<int>(FileSeek64(handle, 0, MSSEEK_CURRENT)); }

long tDiskManLocalAbs::FilePos64(int handle) { return FileSeek64(handle, 0, MSSEEK_CURRENT); }

int tDiskManLocalAbs::FileSize(int handle) {
  // Measures by seeking to the end and back, so the position is moved for a moment; FileSize64
  // asks fstat and leaves it alone. The two also differ on failure: -1 here, 0 there.
  int pos = FileSeek(handle, 0, MSSEEK_CURRENT);
  if (pos < 0) return -1;
  int size = FileSeek(handle, 0, MSSEEK_END);
  FileSeek(handle, pos, MSSEEK_BEGIN);
  return size;
}

long tDiskManLocalAbs::FileSize64(int handle) {
  int fd = handles->GetHandle(handle);
  if (fd < 0) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  return st.st_size;
}

bool tDiskManLocalAbs::FileGetTime(int handle, long* t, const char* name, unsigned char adjustCase) {
  lastError = MSFE_OK;
  if (name != nullptr) {
    // With a name the handle argument is replaced by one opened and closed here. That open takes a
    // shared lock, so it fails while another handle holds the file exclusively.
    handle = FileOpen(name, 0, MSLD_DEFAULT, "", adjustCase, 0);
    if (lastError != MSFE_OK) return false;
  }
  int fd = handles->GetHandle(handle);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) == 0) *t = st.st_mtime;
  else DM_ERROR(errno);
  if (name != nullptr) {
    // FileClose resets lastError, which would hide a failed fstat.
    MSFileError kept = lastError;
    FileClose(handle);
    if (kept != MSFE_OK) lastError = kept;
  }
  return lastError == MSFE_OK;
}

bool tDiskManLocalAbs::FileSetTime(const char* path, const long* t) {
  lastError = MSFE_OK;
  if (path == nullptr) return false;
  struct utimbuf times;
  // Access and modification time both receive the one value. t is read without a test and must not
  // be null.
  times.actime = *t;
  times.modtime = *t;
  if (::utime(path, &times) != 0) DM_ERROR(errno);
  return lastError == MSFE_OK;
}

// ---------------------------------------------------------------------------
// Directory searches

tmsDataFind* tDiskManLocalAbs::FindFirst(const char* path, tFileInfo* info, unsigned char normalise,
                                         unsigned char adjustCase, unsigned char*) {
  // A null result means either that the directory could not be opened or that nothing matched; the
  // search is already freed then. Otherwise the caller owns the result and ends it with FindClose.
  std::string drive, dir, name, ext;
  SplitPath(std::string(path != nullptr ? path : ""), &drive, &dir, &name, &ext, normalise,
            adjustCase);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return nullptr;
  tmsDataFind* search = new tmsDataFind();
  search->dir = d;
  search->pattern = name + ext;
  search->dirPath = drive + dir;
  tFileInfo scratch;
  if (info == nullptr) info = &scratch;
  // An entry whose status cannot be read is passed over, not taken as the end.
  do {
    if (!FindNext(search, info)) {
      FindClose(search);
      return nullptr;
    }
  } while (info->statFailed);
  return search;
}

bool tDiskManLocalAbs::FindNext(tmsDataFind* search, tFileInfo* info) {
  if (search == nullptr) DoAssert(__FILE__, __LINE__, nullptr, 0);
  const std::string& pattern = search->pattern;
  // The pattern "*.*" takes names without a dot too, which fnmatch would refuse. It also lets "."
  // and ".." through, whereas FNM_PERIOD keeps a pattern such as "*.txt" from matching names that
  // begin with a dot.
  bool everything = pattern.size() > 2 ? pattern.compare(pattern.size() - 3, 3, "*.*") == 0
                                       : pattern == "*.*";
  while (struct dirent* e = ::readdir(search->dir)) {
    if (!everything && ::fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
    struct stat st;
    std::string full = search->dirPath + e->d_name;
    // stat follows links, so size, time and attributes are those of the target, and a dangling
    // link ends up here. The result is still true because the search can go on; callers must test
    // statFailed before using info, whose other fields were not filled by this step.
    if (::stat(full.c_str(), &st) != 0) {
      info->statFailed = 1;
      DM_ERROR(errno);
      return true;
    }
    info->statFailed = 0;
    info->setName(e->d_name);
    info->size = static_cast<int32_t>(st.st_size);
    info->time = st.st_mtime;
    info->attrib = tFileInfo::hostToFA(st.st_mode);
    return true;
  }
  return false;
}

bool tDiskManLocalAbs::FindClose(tmsDataFind* search) {
  if (search != nullptr) {
    if (search->dir != nullptr) ::closedir(search->dir);
    delete search;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Names: tests, directories, delete, rename, copy

bool tDiskManLocalAbs::ExistDir(const char* path) {
  lastError = MSFE_OK;
  std::string p = path != nullptr ? path : "";
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    DM_ERROR(errno);
    return false;
  }
  // Something that exists but is no directory gives false with lastError at MSFE_OK, unlike a
  // missing path.
  return S_ISDIR(st.st_mode);
}

bool tDiskManLocalAbs::FileExists(const char* name, MSLocalDir where, unsigned char adjustCase) {
  return FileExists(tString(name), where, adjustCase);
}

bool tDiskManLocalAbs::FileExists(tString name, MSLocalDir, unsigned char adjustCase) {
  std::string n = adjTString(name, adjustCase);
  struct stat st;
  // lstat looks at the name itself, so a link whose target is gone still exists.
  if (::lstat(n.c_str(), &st) != 0) {
    DM_ERROR(errno);
    return false;
  }
  return true;
}

int tDiskManLocalAbs::MakeDir(const char* name, unsigned char adjustCase) {
  return MakeDir(tString(name), adjustCase);
}

int tDiskManLocalAbs::MakeDir(tString name, unsigned char adjustCase) {
  std::string n = toStd(name);
  // Strips spaces at both ends. For a name of spaces only, find_last_not_of gives npos, npos + 1
  // wraps to 0 and everything is erased; the min in the next line then keeps its npos from
  // mattering.
  n.erase(n.find_last_not_of(' ') + 1);
  n.erase(0, std::min(n.find_first_not_of(' '), n.size()));
  adjName(n, name.caseKeep ? 0 : adjustCase);
  lastError = MSFE_OK;
  int result = 0;
  if (::mkdir(n.c_str(), 0777) != 0) {
    int err = errno;
    DM_ERROR(err);
    // The result is 3 for a missing parent folder and 5 for every other failure, an existing
    // folder included; lastError holds the finer code.
    result = err == ENOENT ? 3 : 5;
  }
  syncWhenAsked();
  return result;
}

int tDiskManLocalAbs::RemoveDir(const char* path) {
  lastError = MSFE_OK;
  int r = ::rmdir(path);
  if (r != 0) DM_ERROR(errno);
  syncWhenAsked();
  return r;
}

int tDiskManLocalAbs::FileDelete(const char* name, unsigned char adjustCase) {
  return FileDelete(tString(name), adjustCase);
}

// A file is deleted only when it can be opened for writing and locked
// exclusively: one that another handle holds stays.
int tDiskManLocalAbs::FileDelete(tString name, unsigned char adjustCase) {
  std::string n = adjTString(name, adjustCase);
  // Opening for writing makes a folder fail here with EISDIR, and O_NONBLOCK keeps the open from
  // waiting on special files.
  int fd = openRetry(n.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    DM_ERROR(errno);
    return -1;
  }
  if (lockRetry(fd, LOCK_EX) != 0 || ::unlink(n.c_str()) != 0) {
    DM_ERROR(errno);
    ::close(fd);
    return -1;
  }
  lastError = MSFE_OK;
  ::close(fd);
  return 0;
}

int tDiskManLocalAbs::FileRename(const char* from, const char* to, unsigned char adjustFrom,
                                 unsigned char adjustTo) {
  return FileRename(tString(from), tString(to), adjustFrom, adjustTo);
}

int tDiskManLocalAbs::FileRename(tString from, tString to, unsigned char adjustFrom,
                                 unsigned char adjustTo) {
  lastError = MSFE_OK;
  std::string f = adjTString(from, adjustFrom);
  std::string t = adjTString(to, adjustTo);
  // rename replaces an existing target in one step and takes no account of the advisory locks.
  // Across file systems it fails instead of copying.
  if (::rename(f.c_str(), t.c_str()) != 0) DM_ERROR(errno);
  return lastError == MSFE_OK ? 0 : -1;
}

// Copies bytes, times and permission bits. The target is truncated only once
// the source is open and known to be another file, and every failed read,
// write or close makes the copy fail.
bool tDiskManLocalAbs::FileCopy(const char* from, const char* to, unsigned char, unsigned char) {
  lastError = MSFE_OK;
  int in = openRetry(from, O_RDONLY);
  if (in < 0) {
    DM_ERROR(errno);
    return false;
  }
  int out = openRetry(to, O_WRONLY | O_CREAT, 0666);
  if (out < 0) {
    DM_ERROR(errno);
    ::close(in);
    return false;
  }
  struct stat sin, sout;
  if (::fstat(in, &sin) != 0 || ::fstat(out, &sout) != 0) {
    DM_ERROR(errno);
  } else if (sin.st_dev == sout.st_dev && sin.st_ino == sout.st_ino) {
    DM_ERROR(EINVAL);
  } else if (::ftruncate(out, 0) != 0) {
    DM_ERROR(errno);
  } else {
    std::vector<char> block(65536);
    for (;;) {
      ssize_t n = readRetry(in, block.data(), block.size());
      if (n == 0) break;
      if (n < 0 || writeAll(out, block.data(), n) < 0) {
        DM_ERROR(errno);
        break;
      }
    }
  }
  ::close(in);
  // close may report a delayed write error, but an error from the copying itself came first and is
  // kept. A failed copy leaves the target behind with whatever it had received.
  if (::close(out) != 0 && lastError == MSFE_OK) DM_ERROR(errno);
  if (lastError != MSFE_OK) return false;
  struct stat st;
  if (::lstat(from, &st) != 0) {
    DM_ERROR(errno);
    return false;
  }
  // Times are set after the last write and the close, because writing would move the modification
  // time again.
  struct utimbuf times;
  times.actime = st.st_atime;
  times.modtime = st.st_mtime;
  if (::utime(to, &times) != 0 || ::chmod(to, st.st_mode & 07777) != 0) {
    DM_ERROR(errno);
    return false;
  }
  return lastError == MSFE_OK;
}

bool tDiskManLocalAbs::chmod(const char* path, int mode, MSLocalDir, unsigned char) {
  if (::chmod(path, static_cast<mode_t>(mode)) != 0) {
    DM_ERROR(errno);
    return false;
  }
  return true;
}

double tDiskManLocalAbs::GetFreeDiskSpace(const char* path) {
  lastError = MSFE_OK;
  struct statvfs vfs;
  if (::statvfs(path, &vfs) != 0) {
    DM_ERROR(errno);
    return -1.0;
  }
  // f_bfree includes blocks reserved for privileged processes, so an ordinary process may have
  // less to use; diskroom::allows counts f_bavail instead. Multiplying as double avoids integer
  // overflow on large disks.
  return static_cast<double>(vfs.f_frsize) * static_cast<double>(vfs.f_bfree);
}

// ---------------------------------------------------------------------------
// Tree removal. Works on directory descriptors and never follows a symbolic
// link: a link is removed as a link, whatever it points at, so a tree cannot
// reach outside itself.

namespace {

// ".", "..", two-character dot names and names beginning with ".." are left.
bool skippedByTree(const char* name) {
  // An entry left here keeps its folder from being empty, so removing that folder then fails.
  return name[0] == '.' && (name[1] == '\0' || name[2] == '\0' || name[1] == '.');
}

}  // namespace

// Empties the directory behind dirfd but leaves the directory itself and the descriptor to the
// caller. The first failure ends the walk; what was removed before it stays removed. Each level of
// nesting holds one more descriptor open.
bool tDiskManLocalAbs::delTreeAt(int dirfd) {
  // fdopendir takes over its descriptor and closedir closes it, while dirfd is still needed for
  // the removals below.
  int listfd = ::dup(dirfd);
  DIR* d = listfd >= 0 ? ::fdopendir(listfd) : nullptr;
  if (d == nullptr) {
    DM_ERROR(errno);
    if (listfd >= 0) ::close(listfd);
    return false;
  }
  // Names are gathered before anything is removed, so deleting cannot disturb the running readdir.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (!skippedByTree(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);

  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      DM_ERROR(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if a link has taken the folder's place since fstatat.
      int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        DM_ERROR(errno);
        return false;
      }
      bool ok = delTreeAt(child);
      ::close(child);
      if (!ok) return false;
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
        DM_ERROR(errno);
        return false;
      }
    } else if (S_ISREG(st.st_mode)) {
      // The same rule as in FileDelete: a file locked by another handle is not removed, and here
      // it stops the whole tree removal.
      int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        DM_ERROR(errno);
        return false;
      }
      if (lockRetry(fd, LOCK_EX) != 0 || ::unlinkat(dirfd, name.c_str(), 0) != 0) {
        DM_ERROR(errno);
        ::close(fd);
        return false;
      }
      ::close(fd);
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
      DM_ERROR(errno);
      return false;
    }
  }
  return true;
}

bool tDiskManLocalAbs::DelTree(const char* path, MSLocalDir, unsigned char adjustCase) {
  std::string p = path != nullptr ? path : "";
  adjName(p, adjustCase);
  // A trailing "/" would make lstat follow a link, so it is cut before the test below.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    DM_ERROR(ENOTDIR);
    return false;
  }
  if (!ExistDir(p.c_str())) return false;
  // The link test went by name; O_NOFOLLOW applies it again to what is really opened.
  int fd = openRetry(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    DM_ERROR(errno);
    return false;
  }
  bool ok = delTreeAt(fd);
  ::close(fd);
  if (!ok) return false;
  // delTreeAt has emptied the folder; an entry it skipped, or one added meanwhile, makes this
  // fail.
  return RemoveDir(p.c_str()) == 0;
}

// ---------------------------------------------------------------------------
// Working directory and temporary names

bool tDiskManLocalAbs::ChangeDir(tString dir) {
  lastError = MSFE_OK;
  // Changes the working directory of the whole process, and with it the meaning of relative paths
  // in every thread; curDir is not touched.
  if (::chdir(dir.c_str()) != 0) DM_ERROR(errno);
  return lastError == MSFE_OK;
}

bool tDiskManLocalAbs::ChangeDir(tString dir, tString& previous) {
  // The old directory is fetched first, because after the change it could no longer be asked for.
  // It is filled in even when the change then fails.
  if (!GetDir(previous)) return false;
  return ChangeDir(dir);
}

bool tDiskManLocalAbs::GetDir(tString& out) {
  lastError = MSFE_OK;
  std::vector<char> buf(32768);
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    DM_ERROR(errno);
    return false;
  }
  out = buf.data();
  return true;
}

int tDiskManLocalAbs::getTempPath(tString& out) {
  char probe[] = "QV_XXXXXX";
  int fd = ::mkstemp(probe);
  if (fd < 0) return 0;
  ::close(fd);
  ::unlink(probe);
  std::string dir;
  for (const char* var : {"TMPDIR", "TMP", "TEMP"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      dir = v;
      // "/var/tmp/" becomes "/var/tmp" with result 8. A lone "/" becomes empty and so falls
      // through to "/tmp".
      if (dir.back() == '/') dir.pop_back();
      break;
    }
  }
  if (dir.empty()) dir = "/tmp";
  out = tString(dir.c_str(), dir.size());
  return out.Length();
}

bool tDiskManLocalAbs::getTempFileName(const char*, const char* prefix, unsigned char, tString& out) {
  // A prefix longer than three characters is dropped, not cut: "ab" gives "abXXXXXX", "abcd" gives
  // "XXXXXX".
  std::string name = (prefix != nullptr && std::strlen(prefix) <= 3) ? prefix : "";
  name += "XXXXXX";
  // mkstemp writes the chosen letters over the six X, so it needs a writable copy ending in NUL.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(buf.data());
  out = buf.data();
  return true;
}
