#include "lib/hooks/file_wrapper.h"

#include <cstdio>
#include <filesystem>
#include <utility>

#include "lib_base/wholefile.h"

namespace {

int32_t Position(std::fstream& s) {
  const std::streamoff p = s.tellp();
  return static_cast<int32_t>(p);
}

}  // namespace

FileWrapper::FileWrapper(std::string path_, int32_t handle_) : handle(handle_), path(std::move(path_)) {}

FileWrapper::~FileWrapper() {
  if (stream != nullptr && stream->is_open()) stream->close();
  finish();
}

void FileWrapper::begin(std::ios::openmode mode, bool keep) {
  // A file still being written is put in place first.
  if (stream != nullptr && stream->is_open()) stream->close();
  finish();
  stream = std::make_unique<std::fstream>();
  // A refused name has no path: the handle exists, its stream is failed.
  pending_ = path.empty() ? std::string() : wholefile::newBeside(path);
  if (pending_.empty()) {
    stream->setstate(std::ios::failbit);
    return;
  }
  if (keep) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) &&
        !std::filesystem::copy_file(path, pending_, std::filesystem::copy_options::overwrite_existing, ec)) {
      // Appending to an empty copy would replace the file with the new bytes alone.
      std::remove(pending_.c_str());
      pending_.clear();
      stream->setstate(std::ios::failbit);
      return;
    }
  }
  stream->open(pending_, mode);
}

void FileWrapper::finish() {
  if (pending_.empty()) return;
  // A write that failed (a full disk) leaves the file as it was; a path that
  // cannot take the file (a directory) keeps what it holds.
  if (stream != nullptr && stream->bad())
    std::remove(pending_.c_str());
  else
    wholefile::putInPlace(pending_, path);
  pending_.clear();
}

void FileWrapper::create() { begin(std::ios::out | std::ios::trunc | std::ios::binary, false); }

void FileWrapper::copy_file() { begin(std::ios::in | std::ios::out | std::ios::app | std::ios::binary, true); }

void FileWrapper::open() {
  if (stream == nullptr) stream = std::make_unique<std::fstream>();
  if (path.empty()) {
    stream->setstate(std::ios::failbit);
    return;
  }
  // On an open stream this fails and leaves it open in its former mode.
  stream->open(path, std::ios::in | std::ios::binary);
}

void FileWrapper::close() {
  if (stream != nullptr) stream->close();
  finish();
}

int32_t FileWrapper::read(char* buffer, int32_t n) {
  if (stream == nullptr || n <= 0) return 0;
  stream->read(buffer, n);
  return static_cast<int32_t>(stream->gcount());
}

int32_t FileWrapper::write(const char* buffer, int32_t n) {
  if (stream == nullptr) return 0;
  stream->seekp(0, std::ios::end);
  const int32_t p1 = Position(*stream);
  if (n > 0) stream->write(buffer, n);
  stream->flush();
  stream->seekp(0, std::ios::end);
  const int32_t p2 = Position(*stream);
  return p2 - p1;
}

int32_t FileWrapper::refuse() {
  if (stream == nullptr || stream->fail()) return 0;
  stream->seekp(0, std::ios::end);
  const int32_t p1 = Position(*stream);
  stream->setstate(std::ios::badbit);
  return -1 - p1;
}

int32_t FileWrapper::seek(int32_t origin, int32_t offset) {
  if (stream == nullptr) return -1;
  const std::ios::seekdir dir = origin == 1 ? std::ios::cur : origin == 2 ? std::ios::end : std::ios::beg;
  stream->seekg(offset, dir);
  return static_cast<int32_t>(static_cast<std::streamoff>(stream->tellg()));
}
