// One file of a terminal's handle table: its disk path and one read/write
// binary stream. The stream keeps the standard file-stream states: once
// failed it stays failed (reads give 0 bytes, writes 0, positions -1) until a
// later successful open.
// The module's web server serves the directories these files lie in: a file
// being written (create, copy_file) is written under a temporary name beside
// its path and moved onto the path when it is closed (or the wrapper goes),
// so that a reader gets the former file or the new one, whole.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

class FileWrapper {
 public:
  FileWrapper(std::string path, int32_t handle);
  virtual ~FileWrapper();
  FileWrapper(const FileWrapper&) = delete;
  FileWrapper& operator=(const FileWrapper&) = delete;

  // A new stream, write only (created, or emptied when present).
  void create();
  // A new stream, read and append (created when missing), on a copy of the
  // file's content.
  void copy_file();
  // Opens the path again read only on the existing stream. Fails (and marks
  // the stream failed) while the stream is still open.
  void open();
  void close();
  // Up to n bytes at the current position: how many were read.
  int32_t read(char* buffer, int32_t n);
  // Appends n bytes at the end of the file: how much the file grew; 0 on a
  // failed stream; -1 - (the size before) when the write failed.
  int32_t write(const char* buffer, int32_t n);
  // Fails the stream as a write that found no room would: -1 - (the size
  // before), or 0 on a stream already failed. Closing then drops the file
  // being written.
  int32_t refuse();
  // Origin 1 counts from the current position, 2 from the end, any other
  // value from the start: the position afterwards, -1 when failed.
  int32_t seek(int32_t origin, int32_t offset);

  int32_t handle;
  std::string path;
  std::unique_ptr<std::fstream> stream;

 private:
  // Opens the stream on a new temporary file beside path, with the file's
  // content when keep is set.
  void begin(std::ios::openmode mode, bool keep);
  // Moves the temporary file onto path.
  void finish();

  std::string pending_;
};
