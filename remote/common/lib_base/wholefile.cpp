#include "lib_base/wholefile.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wholefile {

namespace {

constexpr char kSuffix[] = ".part";

bool allDigits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

int createBeside(const std::string& path, std::string& temporary, int flags) {
  static std::atomic<unsigned> serial{0};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = dir + "." + base + "." + std::to_string(::getpid()) + "-" +
                             std::to_string(serial.fetch_add(1, std::memory_order_relaxed)) + kSuffix;
    const int fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temporary = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

std::string newBeside(const std::string& path) {
  std::string temporary;
  const int fd = createBeside(path, temporary);
  if (fd < 0) return std::string();
  ::close(fd);
  return temporary;
}

bool putInPlace(const std::string& temporary, const std::string& path) {
  if (std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  const int saved = errno;
  std::remove(temporary.c_str());
  errno = saved;
  return false;
}

bool replace(const std::string& path, const std::function<bool(const std::string&)>& write) {
  const std::string temporary = newBeside(path);
  if (temporary.empty()) return false;
  if (write(temporary)) return putInPlace(temporary, path);
  std::remove(temporary.c_str());
  return false;
}

bool isTemporary(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t suffix = sizeof kSuffix - 1;
  if (base.size() < suffix + 5 || base[0] != '.' || base.compare(base.size() - suffix, suffix, kSuffix) != 0)
    return false;
  // ".<name>.<pid>-<n>.part"
  const size_t end = base.size() - suffix;
  const size_t dash = base.rfind('-', end - 1);
  if (dash == std::string::npos || !allDigits(base, dash + 1, end)) return false;
  const size_t dot = base.rfind('.', dash);
  return dot != std::string::npos && dot > 0 && allDigits(base, dot + 1, dash);
}

}  // namespace wholefile
