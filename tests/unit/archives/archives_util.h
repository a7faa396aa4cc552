// Shared by the archive tests: file helpers and one member decoded from bytes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "lib_base/services.h"
#include "lib_gzip/gzip.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

// A link counts by itself and not by its target, so a dangling link exists. A failed lookup lands
// in ec and gives false instead of an exception.
inline bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// A fixed pseudo-random text of four letters (the LZW fixtures hold it).
inline std::string acgt(size_t n) {
  std::string s;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // The product wraps in 32 bits and the mask keeps 31, so the text is the same on every
    // platform. A change here would part it from the LZW fixtures.
    x = (x * 1103515245u + 12345u) & 0x7fffffffu;
    s += "acgt"[(x >> 16) & 3];
  }
  return s;
}

// Bytes no compressor can shrink.
inline std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The + 1 keeps seed 0 from starting the generator at zero, a state that shifts and XORs cannot
  // leave.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

inline void putLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline uint32_t getLE32(const std::string& s, size_t at) {
  // Each byte goes through uint8_t first, since a negative char would fill the upper bits. The
  // caller keeps at + 3 inside the string.
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

// One member decoded the way an extraction does it.
struct Decoded {
  enum Outcome { kOk, kRefused, kAborted } outcome = kOk;
  int method = -1;
  std::string output;
  std::string prints;  // through msprintf
  std::string errors;  // on standard error
  std::string storedName;
  int64_t timeStamp = 0;
};

inline Decoded decodeMember(const std::string& member, int64_t outLimit = -1) {
  TempDir tmp;
  std::string in = tmp.write("member", member);
  std::string outPath = tmp / "out";
  Decoded d;
  LogCapture prints;
  testing::internal::CaptureStderr();
  int ifd = ::open(in.c_str(), O_RDONLY);
  int ofd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  gz::GzState st;
  std::snprintf(st.ifname, sizeof st.ifname, "%s", "member");
  st.clear_bufs();
  st.decompress = 1;
  st.no_time = 0;
  st.no_name = 0;
  st.out_limit = outLimit;
  try {
    // A negative method or a nonzero result of work is a refusal; a thrown int is an abort. work
    // is called only after get_method has accepted the member.
    d.method = gz::get_method(st, ifd);
    if (d.method < 0) {
      d.outcome = Decoded::kRefused;
    } else if (st.work(st, ifd, ofd) != 0) {
      d.outcome = Decoded::kRefused;
    }
  } catch (int) {
    d.outcome = Decoded::kAborted;
  }
  // All three outcomes come through here, and the output is read back only after close_output, so
  // what a failed member wrote can be checked too.
  st.ofd = ofd;
  st.close_output();
  ::close(ifd);
  d.errors = testing::internal::GetCapturedStderr();
  d.prints = prints.str();
  d.output = readAll(outPath);
  d.storedName = st.ofname;
  d.timeStamp = st.time_stamp;
  return d;
}

inline std::string fixture(const std::string& name) { return readAll(std::string(ARCHIVES_FIXTURES) + "/" + name); }
