// The embedded front-end archive and its unpacking into "tessaro/" under the
// working directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "lib/entry.h"
#include "lib/module_log.h"
#include "lib_base/stringz.h"
#include "utils/compress.h"

namespace {

// The lock file in the web root: only the host's own account may open it
// (mode 0600), it stays when the folder is emptied, and it is never served.
constexpr char kLockName[] = ".host.lock";

// The folder this process unpacked into, locked for as long as the module is
// loaded: another host that would empty it while this one serves it finds it
// taken, whatever path reaches the folder. The lock is an flock on a file of
// the folder that only this account can open: an flock on the folder itself
// would need nothing but read access, so any local account could take it and
// keep every host from starting.
class FolderLock {
 public:
  ~FolderLock() { release(); }
  // Taken, or already held by this process; false when another process
  // holds it (errno EWOULDBLOCK, its pid in *holder when written) or the
  // lock file cannot be opened.
  bool take(const std::string& folder, long* holder) {
    std::lock_guard<std::mutex> g(lock_);
    *holder = 0;
    const std::string path = folder + kLockName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      errno = EINVAL;
      return false;
    }
    if (fd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::close(fd);
      return true;
    }
    // A file another account made there is not this host's lock.
    if (st.st_uid != ::geteuid() || ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
      ::close(fd);
      errno = EPERM;
      return false;
    }
    int r;
    do {
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      const int saved = errno;
      char text[32] = {};
      if (::pread(fd, text, sizeof text - 1, 0) > 0) *holder = std::strtol(text, nullptr, 10);
      ::close(fd);
      errno = saved;
      return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The lock holds all the same; a second host's line lacks the pid.
    }
    release();
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
  }
  bool held(uint64_t* device, uint64_t* inode) {
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ < 0) return false;
    *device = static_cast<uint64_t>(dev_);
    *inode = static_cast<uint64_t>(ino_);
    return true;
  }

 private:
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::mutex lock_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

FolderLock folderLock;

// Said before any log exists: to the host, else on the standard error.
void tellHost(const std::string& text) {
  if (HostPrintFunction print = _msprintf)
    print("[TESSARO] %s", text.c_str());
  else
    std::fputs(text.c_str(), stderr);
}

}  // namespace

int UnpackResources() {
  const std::string target = std::string(GetServerPath().c_str()) + "tessaro/";
  const std::string archive = target + "orvelle.zip";

  struct stat st {};
  std::error_code ec;
  if (::stat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    std::filesystem::remove(target.substr(0, target.size() - 1), ec);
  mkdir(target.c_str(), 0777);
  // Emptied only while no other running host serves it: what that host wrote
  // there (its settings, its users' and its cache's files) stays.
  long holder = 0;
  if (!folderLock.take(target, &holder)) {
    const int error = errno;
    if (error == EWOULDBLOCK)
      tellHost("[ERROR] " + target + " is in use by another running host" +
               (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
               ": not emptied, and this module does not start\n");
    else
      tellHost("[ERROR] " + target + kLockName + " cannot be opened: " + std::strerror(error) + "\n");
    return -3;
  }
  // The folder itself stays, with its lock.
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kLockName) entries.push_back(it->path());
  for (const auto& entry : entries) std::filesystem::remove_all(entry, ec);

  FILE* f = fopen(archive.c_str(), "wb");
  if (f == nullptr) return -3;
  const bool written = fwrite(xd_data, 1, xd_data_size, f) == xd_data_size;
  if (fclose(f) != 0 || !written) return -3;

  if (utils::compress::unzip(archive, target) != 0) return -4;
  std::filesystem::remove(archive, ec);
  return 1;
}

bool WebRootLockFile(uint64_t* device, uint64_t* inode) { return folderLock.held(device, inode); }
