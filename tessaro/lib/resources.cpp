// The embedded front-end archive and its unpacking into "tessaro/" under the
// working directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The folder this process unpacked into, locked (flock on the folder itself,
// so no file of the lock is ever served or emptied away) for as long as the
// module is loaded: another host that would empty it while this one serves
// it finds it taken.
class FolderLock {
 public:
  ~FolderLock() { release(); }
  // Taken, or already held by this process; false when another process
  // holds it (errno EWOULDBLOCK) or it cannot be opened.
  bool take(const std::string& folder) {
    std::lock_guard<std::mutex> g(lock_);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::close(fd);
      return true;
    }
    int r;
    do {
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0 || ::fstat(fd, &st) != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    release();
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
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
  if (!folderLock.take(target)) {
    const int error = errno;
    if (error == EWOULDBLOCK)
      tellHost("[ERROR] " + target + " is in use by another running host: not emptied, and this module does not start\n");
    else
      tellHost("[ERROR] " + target + " cannot be opened: " + std::strerror(error) + "\n");
    return -3;
  }
  // The folder itself stays, with its lock.
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (const auto& entry : entries) std::filesystem::remove_all(entry, ec);

  FILE* f = fopen(archive.c_str(), "wb");
  if (f == nullptr) return -3;
  const bool written = fwrite(xd_data, 1, xd_data_size, f) == xd_data_size;
  if (fclose(f) != 0 || !written) return -3;

  if (utils::compress::unzip(archive, target) != 0) return -4;
  std::filesystem::remove(archive, ec);
  return 1;
}
