// libFuzzer target: archive input from outside.
//   byte 0 even: the rest is one archive member, identified by its first
//                bytes and decoded (gzip, PKZIP, pack, LZW, LZH), its output
//                bounded at 256 KiB
//   byte 0 odd:  the rest is an MSZip archive whose head and member table are
//                read, then every member extracted into a scratch directory
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lib_base/msassert.h"
#include "lib_gzip/gzip.h"
#include "lib_gzip/tmszip.h"

namespace {

int devNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

int memoryFile(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("archive", MFD_CLOEXEC);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

void member(const uint8_t* data, size_t size) {
  int in = memoryFile(data, size);
  // One state serves every run, as a fresh one would: its buffers are large.
  static gz::GzState& st = *new gz::GzState;
  st.reset();
  std::snprintf(st.ifname, sizeof st.ifname, "%s", "fuzz");
  st.clear_bufs();
  st.decompress = 1;
  st.no_time = 0;
  st.no_name = 0;
  st.out_limit = 1 << 18;
  try {
    if (gz::get_method(st, in) >= 0) st.work(st, in, devNull());
  } catch (int) {
  }
  ::close(in);
}

void archive(const uint8_t* data, size_t size) {
  static const std::string dir = "/tmp/archives_fuzz_" + std::to_string(::getpid());
  int fd = memoryFile(data, size);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    tMSZip zip(tString(path.c_str()), "", 0);
    // Each member is bounded by the size its entry gives; a small one keeps
    // the run quick.
    for (int32_t i = 0; i < zip.files.Count(); ++i)
      if (uint32_t(zip.files[i]->origSize) > (1u << 18)) zip.files[i]->origSize = 1 << 18;
    zip.Extract(tString(dir.c_str()));
  } catch (int) {
  } catch (tAssertException* e) {
    delete e;
  }
  ::close(fd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0)
    member(data + 1, size - 1);
  else
    archive(data + 1, size - 1);
  return 0;
}
