#include "lib_base/wholefile.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace wholefile {

namespace {

constexpr char kSuffix[] = ".part";
constexpr size_t kDigits = 16;
constexpr char kHex[] = "0123456789abcdef";

// A name no other writer is likely to pick; O_EXCL settles the rare clash.
std::string randomName() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<uint64_t> serial{0};
    const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    bits = now * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(::getpid()) << 32) ^
           serial.fetch_add(1, std::memory_order_relaxed);
  }
  std::string name(1 + kDigits, '.');
  for (size_t i = 0; i < kDigits; ++i) name[1 + i] = kHex[(bits >> (4 * i)) & 0xF];
  return name + kSuffix;
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int createBeside(const std::string& path, std::string& temporary, int flags) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = dir + randomName();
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
  // A mode the file was given (by the server, by its owner) outlives the
  // rewrite; taken now, so a change made while the new bytes were written
  // counts too.
  struct stat former;
  if (::stat(path.c_str(), &former) == 0 && S_ISREG(former.st_mode))
    ::chmod(temporary.c_str(), former.st_mode & 07777);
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
  const int saved = errno;
  std::remove(temporary.c_str());
  errno = saved;
  return false;
}

bool isTemporary(const std::string& path) {
  // "." + 16 hex digits + ".part"
  const std::string base = baseOf(path);
  const size_t suffix = sizeof kSuffix - 1;
  if (base.size() != 1 + kDigits + suffix || base[0] != '.' || base.compare(1 + kDigits, suffix, kSuffix) != 0)
    return false;
  for (size_t i = 1; i <= kDigits; ++i) {
    const char c = base[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace wholefile
