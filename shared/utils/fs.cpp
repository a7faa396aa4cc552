/*
 * Wraps POSIX calls, file streams and the disk manager in small helpers that report failure
 * through their result: false, -1 or an empty list. Each call opens and closes what it uses, and
 * no state is kept between calls.
 */
#include "utils/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib_base/diskman.h"
#include "lib_comm/md5.h"
#include "utils/string.h"

namespace utils {
namespace fs {

namespace {

// stat follows symbolic links, so the tests built on this describe the link's target, and a
// dangling link counts as missing.
bool statOk(const char* path, struct stat& st) { return path != nullptr && ::stat(path, &st) == 0; }

}  // namespace

bool exists(const char* path) {
  struct stat st;
  return statOk(path, st);
}
bool exists(const std::string& path) { return exists(path.c_str()); }

bool isDirectory(const char* path) {
  struct stat st;
  return statOk(path, st) && S_ISDIR(st.st_mode);
}
bool isDirectory(const std::string& path) { return isDirectory(path.c_str()); }

bool isFile(const char* path) {
  struct stat st;
  return statOk(path, st) && S_ISREG(st.st_mode);
}
bool isFile(const std::string& path) { return isFile(path.c_str()); }

std::vector<std::string> listDrives() { return {}; }

int getDriveType(const std::string&) { return 0; }

// Unlike mkdir_p, this returns false when the directory already exists.
bool mkdir(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool rmdir(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

int64_t fileSize(const std::string& path) {
  struct stat st;
  return statOk(path.c_str(), st) ? static_cast<int64_t>(st.st_size) : -1;
}

bool mkdir_p(const std::string& path) {
  std::string p = path;
  p = utils::string::trim(p, ' ', '/');
  std::string prefix = (!p.empty() && p[0] == '/') ? "/" : "";
  // The prefix grows by one component per round, so each parent exists before its child is made.
  // Directories already made stay when a later one fails.
  for (const std::string& part : utils::string::split(p, '/')) {
    prefix += part;
    prefix += '/';
    if (isDirectory(prefix)) continue;
    // Made meanwhile by someone else counts as made.
    if (::mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && isDirectory(prefix))) return false;
  }
  return true;
}

std::vector<std::string> readDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) == "." || std::string(e->d_name) == "..") continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Names come in the order the system returns them, not sorted.
  return names;
}

bool writeFile(const std::string& path, const void* data, uint64_t length,
               std::ios_base::openmode mode) {
  // With the default binary mode an existing file is truncated; adding std::ios::app keeps its
  // contents and appends.
  std::ofstream out(path, mode | std::ios::out);
  if (!out.is_open()) return false;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  // Buffered bytes may reach the file only at close, so the state is tested after it.
  out.close();
  return !out.fail();
}

bool writeFile(const std::string& path, const std::vector<char>& data, std::ios_base::openmode mode) {
  return writeFile(path, data.data(), data.size(), mode);
}

bool cp(const std::string& source, const std::string& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in.is_open()) return false;
  // Copying a file onto itself would truncate it before reading.
  struct stat src, dst;
  // Device and inode together identify a file, so this also catches hard and symbolic links to the
  // source. It must come before the target is opened, which truncates it. A target that does not
  // exist yet fails its stat and the copy goes on.
  if (::stat(source.c_str(), &src) == 0 && ::stat(target.c_str(), &dst) == 0 &&
      src.st_dev == dst.st_dev && src.st_ino == dst.st_ino)
    return false;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  char block[65536];
  // The last, short read sets the fail state but still delivers bytes, hence the gcount test:
  // 70000 bytes arrive as 65536 and then 4464.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    if (!out.write(block, in.gcount())) return false;
  }
  if (in.bad()) return false;
  out.close();
  return !out.fail();
}

bool calcFileMD5(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  tMD5 md5;
  char block[1024];
  while (in.good()) {
    in.read(block, sizeof block);
    // gcount keeps stale bytes of the previous block out of the digest when the last read is
    // short.
    md5.update(reinterpret_cast<unsigned char*>(block), static_cast<unsigned int>(in.gcount()));
  }
  // Reaching the end also stops the loop, so only bad() tells a read error from a normal finish;
  // out is still untouched here.
  if (in.bad()) return false;
  md5.finalize();
  // 32 hex digits and the terminating NUL that assign relies on.
  char hex[33];
  md5.hex_digest(hex);
  out.clear();
  out.reserve(33);
  out.assign(hex);
  return true;
}

bool chmod(const std::string& path, int mode) {
  tDiskManLocal dm("", "");
  return dm.chmod(path.c_str(), mode, MSLD_DEFAULT, 1);
}

bool filerename(const std::string& source, const std::string& target, bool adjustSource,
                bool adjustTarget) {
  tDiskManLocal dm("", "");
  // FileRename signals success with 0, which becomes true here.
  return dm.FileRename(source.c_str(), target.c_str(), adjustSource ? 1 : 0, adjustTarget ? 1 : 0) == 0;
}

}  // namespace fs
}  // namespace utils
