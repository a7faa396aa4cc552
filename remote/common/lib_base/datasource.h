// Data sources: a named, seekable byte container with one interface over a
// block of memory (tMemDatasource, on a TMemoryStream) and over a file
// (tFileDatasource, through the disk-manager facade). The abstract base adds
// what is built on the primitives: text lines, pattern and MIME-field
// searches, and copies from another source or from a byte stream.
#pragma once

#include <cstdint>

#include "lib_base/diskman.h"
#include "lib_base/memstream.h"

// 0 closed, 1 read, 2 create (contents start empty), 3 append (read-write,
// positioned at the end).
enum OpenMsgType : int32_t { OMT_CLOSED = 0, OMT_READ = 1, OMT_CREATE = 2, OMT_APPEND = 3 };

// Seek origins.
enum seek_offset : int32_t { SO_BEGIN = 0, SO_CURRENT = 1, SO_END = 2 };

// The result of a write that failed.
constexpr uint32_t kDatasourceWriteFailed = 0xFFFFFFFFu;

class tDatasourceAbs {
 public:
  // Largest pattern Find and Find64 search for; a search reads this many
  // bytes at a time.
  static constexpr int32_t kFindChunk = 4095;
  // Block size of the copies.
  static constexpr uint32_t kCopyBlock = 1024;

  tDatasourceAbs() : openMode(0) {}
  virtual ~tDatasourceAbs() {}
  tDatasourceAbs(const tDatasourceAbs&) = delete;
  tDatasourceAbs& operator=(const tDatasourceAbs&) = delete;

  // A new source with the same contents; the caller deletes it.
  virtual tDatasourceAbs* clone(const char* name) = 0;
  // 0 when open.
  virtual int32_t Open(OpenMsgType mode) = 0;
  virtual int32_t Close() = 0;

  // Reads one line at the current position into buffer (size bytes, NUL
  // included): at most size - 1 bytes come back, a longer line in pieces. The
  // line ends at the first LF, or at a CR when no LF precedes it; with strip
  // the line end is cut off. Returns the bytes consumed (line end included),
  // 0 at the end of the data, -1 for a null buffer or a size below 1.
  virtual int32_t ReadLine(char* buffer, uint32_t size, unsigned char strip);
  virtual int64_t ReadLine64(char* buffer, uint64_t size, unsigned char strip);
  // Writes text and, unless it already ends with CR or LF, CR LF. Returns the
  // smaller of strlen(text) and the bytes that lay after the position, or -1
  // for a null text or a failed write.
  virtual int32_t WriteLine(const char* text);

  virtual uint32_t Size() = 0;
  // Reserve room for n bytes (the size does not change).
  virtual void Size(uint32_t n) = 0;
  virtual void Size64(uint64_t n) = 0;
  // pos -1: at the current position, which advances. Reads return the bytes
  // read (0 at the end or on failure); writes the bytes written or
  // kDatasourceWriteFailed.
  virtual uint32_t Read(void* buffer, uint32_t n, int32_t pos) = 0;
  virtual uint64_t Read64(void* buffer, uint64_t n, int64_t pos) = 0;
  virtual uint32_t Write(const void* buffer, uint32_t n, int32_t pos) = 0;
  virtual uint64_t Write64(const void* buffer, uint64_t n, int64_t pos) = 0;
  // Moves to offset from origin and returns the new position; -1 (nothing
  // moved) for a target before the start, past the end or a bad origin.
  virtual int32_t ValidSeek(int32_t offset, seek_offset origin) = 0;
  virtual int64_t ValidSeek64(int64_t offset, seek_offset origin) = 0;
  virtual uint32_t Position() = 0;
  virtual int64_t Position64() = 0;
  virtual uint32_t Position(uint32_t p) = 0;
  virtual int64_t Position64(int64_t p) = 0;

  // Position of the first occurrence of text at or after pos (letter case
  // ignored unless caseSensitive), or -1. maxLen > 0 limits the match to end
  // within maxLen bytes after pos; a negative maxLen is an assertion in Find
  // and gives -1 in Find64. Patterns longer than kFindChunk give -1.
  virtual int32_t Find(const char* text, int32_t pos, unsigned char caseSensitive, int32_t maxLen);
  virtual int64_t Find64(const char* text, int64_t pos, unsigned char caseSensitive, int64_t maxLen);
  // Position of the name of the header field `field` that starts a line (or
  // the data) of a MIME header block, letter case ignored; -1 when absent.
  virtual int32_t FindMIMEField(const char* field, int32_t pos, int32_t maxLen);

  // Moves as the name says, the target kept between 0 and the size.
  virtual int32_t SeekFromBeginning(int32_t offset) = 0;
  virtual int32_t SeekFromEnd(int32_t offset) = 0;
  virtual int32_t SeekFromCurrent(int32_t offset) = 0;

  // Appends every byte of source at this source's position, then rewinds both.
  virtual void CopyData(tDatasourceAbs& source);
  virtual void CopyData(TMemoryStream& source);

  int32_t openMode;

 protected:
  // Bounded copy of a name into a fixed field of `room` bytes.
  static void CopyName(char* field, uint32_t room, const char* name);
};

class tMemDatasource : public tDatasourceAbs, public TMemoryStream {
 public:
  static constexpr uint32_t kNameRoom = 32768;

  // The stream holds a copy of length bytes of data (when not null) and is
  // positioned after them.
  tMemDatasource(char* data, uint32_t length, const char* name);
  // A copy of other's bytes, positioned at 0, under other's name.
  tMemDatasource(tMemDatasource& other);
  ~tMemDatasource() override;

  tDatasourceAbs* clone(const char* name) override;
  virtual tDatasourceAbs* clone64(const char* name);
  int32_t Open(OpenMsgType mode) override;
  virtual int32_t Open64(OpenMsgType mode);
  int32_t Close() override;

  uint32_t Size() override;
  void Size(uint32_t n) override;
  void Size64(uint64_t n) override;
  virtual uint64_t Size64();
  uint32_t Read(void* buffer, uint32_t n, int32_t pos) override;
  uint64_t Read64(void* buffer, uint64_t n, int64_t pos) override;
  uint32_t Write(const void* buffer, uint32_t n, int32_t pos) override;
  uint64_t Write64(const void* buffer, uint64_t n, int64_t pos) override;
  int32_t ValidSeek(int32_t offset, seek_offset origin) override;
  int64_t ValidSeek64(int64_t offset, seek_offset origin) override;
  uint32_t Position() override;
  int64_t Position64() override;
  uint32_t Position(uint32_t p) override;
  int64_t Position64(int64_t p) override;
  int32_t SeekFromBeginning(int32_t offset) override;
  int32_t SeekFromEnd(int32_t offset) override;
  int32_t SeekFromCurrent(int32_t offset) override;
  using tDatasourceAbs::CopyData;
  // Replaces the contents by source's bytes and rewinds.
  void CopyData(TMemoryStream& source) override;

  const char* Name() const { return name; }

  char name[kNameRoom];

 private:
  // pos = the target kept between 0 and the size.
  uint32_t SeekTo(int64_t target);
};

class tFileDatasource : public tDatasourceAbs, public tDiskManLocal {
 public:
  static constexpr uint32_t kNameRoom = 32768;

  // second is not used.
  tFileDatasource(const char* name, const char* second);
  ~tFileDatasource() override;

  // Copies the file into a new closed file source on name, or on a new
  // temporary file when name is null; this source is left at position 0.
  tDatasourceAbs* clone(const char* name) override;
  // 0 when the file is open; 1 (openMode 0) when it is missing (mode 1),
  // cannot be opened or created, or the mode is none of 1, 2, 3. errno stays
  // as the failed call left it.
  int32_t Open(OpenMsgType mode) override;
  int32_t Close() override;

  uint32_t Size() override;
  void Size(uint32_t n) override;
  void Size64(uint64_t n) override;
  virtual uint64_t Size64();
  uint32_t Read(void* buffer, uint32_t n, int32_t pos) override;
  uint64_t Read64(void* buffer, uint64_t n, int64_t pos) override;
  uint32_t Write(const void* buffer, uint32_t n, int32_t pos) override;
  uint64_t Write64(const void* buffer, uint64_t n, int64_t pos) override;
  int32_t ValidSeek(int32_t offset, seek_offset origin) override;
  int64_t ValidSeek64(int64_t offset, seek_offset origin) override;
  uint32_t Position() override;
  int64_t Position64() override;
  uint32_t Position(uint32_t p) override;
  int64_t Position64(int64_t p) override;
  // These return the position before the move.
  int32_t SeekFromBeginning(int32_t offset) override;
  int32_t SeekFromEnd(int32_t offset) override;
  int32_t SeekFromCurrent(int32_t offset) override;

  const char* Name() const { return name; }

  char name[kNameRoom];
  int32_t handle;
  unsigned char readOnly;  // set before Open to have mode 1 open read-only
};
