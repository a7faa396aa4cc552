// File-system helpers used outside the disk manager: tests, directories,
// whole-file reads and writes, copies and MD5 fingerprints.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace utils {
namespace fs {

bool exists(const std::string& path);
bool exists(const char* path);
bool isDirectory(const std::string& path);
bool isDirectory(const char* path);
bool isFile(const std::string& path);
bool isFile(const char* path);

// The platform has no drives: always empty, and type 0.
std::vector<std::string> listDrives();
int getDriveType(const std::string& drive);

// mkdir with mode 0777 (less the umask); rmdir of an empty directory.
bool mkdir(const std::string& path);
bool rmdir(const std::string& path);
// Size from stat, or -1.
int64_t fileSize(const std::string& path);
// Makes every missing directory along the path (relative paths from the
// working directory); false at the first one that cannot be made.
bool mkdir_p(const std::string& path);
// The names in a directory without "." and ".."; empty when unreadable.
std::vector<std::string> readDir(const std::string& path);

// Writes exactly length bytes (mode plus output); true when all were written
// and the file closed cleanly.
bool writeFile(const std::string& path, const void* data, uint64_t length,
               std::ios_base::openmode mode = std::ios::binary);
bool writeFile(const std::string& path, const std::vector<char>& data,
               std::ios_base::openmode mode = std::ios::binary);

// The whole file (mode plus input) as a byte vector or a string; empty when it
// cannot be opened.
template <class T = std::vector<char>>
T readFile(const std::string& path, std::ios_base::openmode mode = std::ios::binary) {
  T out;
  std::ifstream in(path, mode | std::ios::in);
  if (!in.is_open()) return out;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size > 0) out.reserve(static_cast<size_t>(size));
  in.seekg(0, std::ios::beg);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

// Byte-for-byte copy. A missing source leaves the target alone; true when the
// whole source reached the target and it was closed cleanly (an empty source
// gives an empty target).
bool cp(const std::string& source, const std::string& target);
// MD5 of the file as 32 lower-case hex digits into out; false (out unchanged)
// when the file cannot be opened or read.
bool calcFileMD5(const std::string& path, std::string& out);

// Permission bits and renames through a disk-manager facade.
bool chmod(const std::string& path, int mode);
bool filerename(const std::string& source, const std::string& target, bool adjustSource,
                bool adjustTarget);

}  // namespace fs
}  // namespace utils
