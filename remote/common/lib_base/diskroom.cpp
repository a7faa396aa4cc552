/*
 * Guards the free space of one file system and measures folders in whole blocks. The reserve is
 * one process-wide setting that keepFree stores and allows consults before a write, comparing it
 * with what statvfs reports at that moment. Nothing is booked, so two writers asking together may
 * both be told yes. The measuring half keeps no state: folderBytes walks a tree and blocksOf does
 * its rounding.
 */
#include "lib_base/diskroom.h"

#include <sys/statvfs.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "lib_base/services.h"

namespace diskroom {

namespace {

constexpr uint64_t kBlock = 4096;

struct Reserve {
  std::mutex lock;
  std::string folder;
  uint64_t minFree = 0;
  std::atomic<bool> refusing{false};
};

Reserve& TheReserve() {
  // Never freed: writers may run after the process's statics are gone.
  static Reserve* reserve = new Reserve();
  return *reserve;
}

}  // namespace

void keepFree(const std::string& folder, uint64_t minFreeBytes) {
  Reserve& r = TheReserve();
  // The lock covers folder and minFree; refusing is atomic because allows changes it outside the
  // lock.
  std::lock_guard<std::mutex> g(r.lock);
  r.folder = folder;
  r.minFree = minFreeBytes;
  r.refusing = false;
}

bool allows(uint64_t bytes) {
  Reserve& r = TheReserve();
  std::string folder;
  uint64_t minFree = 0;
  {
    std::lock_guard<std::mutex> g(r.lock);
    folder = r.folder;
    minFree = r.minFree;
  }
  if (minFree == 0 || folder.empty()) return true;
  struct statvfs st;
  // A file system that cannot be asked is not held up by this check.
  if (::statvfs(folder.c_str(), &st) != 0) return true;
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  // The first test keeps the unsigned subtraction from wrapping. With 500 MB free and 200 MB kept,
  // up to 300 MB pass.
  const bool ok = free >= minFree && free - minFree >= bytes;
  if (ok) {
    r.refusing = false;
  } else if (!r.refusing.exchange(true)) {
    msprintf("[WARN] Refusing writes: %llu MB free on the file system of %s, %llu MB are kept free (MinFreeDiskMB)\n",
             static_cast<unsigned long long>(free >> 20), folder.c_str(),
             static_cast<unsigned long long>(minFree >> 20));
  }
  return ok;
}

// 0 gives 4096, 4096 stays 4096 and 4097 gives 8192.
uint64_t blocksOf(uint64_t bytes) { return bytes == 0 ? kBlock : (bytes + kBlock - 1) / kBlock * kBlock; }

uint64_t folderBytes(const std::string& folder) {
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    const fs::file_status st = it->symlink_status(e);
    if (!e && fs::is_regular_file(st)) {
      const uintmax_t size = it->file_size(e);
      // A file whose size cannot be read counts as one block.
      total += blocksOf(e ? 0 : static_cast<uint64_t>(size));
    } else {
      total += kBlock;
    }
  }
  return total;
}

}  // namespace diskroom
