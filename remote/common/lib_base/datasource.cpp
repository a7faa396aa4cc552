/*
 * Gives memory blocks and files the same byte-container behaviour and builds line reading,
 * searching and copying on it. The base-class operations go through the virtual read, write and
 * seek methods, so they work on either source and move its one current position. FindIn and
 * ReadLineOf hold the shared logic, with a flag choosing 32-bit or 64-bit calls. The memory source
 * relies on its TMemoryStream base, while the file source works through a handle that Open sets
 * and Close resets to -1.
 */
#include "lib_base/datasource.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>

#include "lib_base/list.h"
#include "lib_base/services.h"

namespace {

// The line scan shared by ReadLine and ReadLine64 (Int is the size type).
// buffer holds n bytes read and a NUL at n. Returns the bytes the line takes.
template <class Int>
Int ScanLine(char* buffer, Int n, unsigned char strip) {
  // First LF, first CR LF pair and first CR, -1 while not met. In "ab\r\ncd" they become 3, 2 and
  // 2.
  Int firstLF = -1;
  Int firstPair = -1;
  Int firstCR = -1;
  for (Int i = 0; i < n && buffer[i] != 0; ++i) {
    if (buffer[i] == '\n') {
      if (firstLF < 0) firstLF = i;
    } else if (buffer[i] == '\r') {
      if (firstCR < 0) firstCR = i;
      if (firstPair < 0 && i + 1 < n && buffer[i + 1] == '\n') firstPair = i;
    }
    // A pair in front of the first LF has been recorded at its CR by now, so later bytes cannot
    // change the choice.
    if (firstLF >= 0 && firstCR >= 0) break;
  }
  // A bare LF met before any pair ends the line, even behind a lone CR: "a\rb\nc" takes 4 bytes
  // and keeps the CR in the text.
  if (firstLF >= 0 && (firstPair < 0 || firstLF < firstPair)) {
    buffer[strip ? firstLF : firstLF + 1] = 0;
    return firstLF + 1;
  }
  if (firstCR < 0) {
    buffer[n] = 0;
    return n;
  }
  // For "ab\r\ncd" consumed goes from 3 to 4; strip leaves "ab", otherwise the text keeps its CR
  // LF.
  Int consumed = firstCR + 1;
  if (buffer[consumed] == '\n') ++consumed;
  buffer[strip ? firstCR : consumed] = 0;
  return consumed;
}

// First occurrence of pattern (already upper-cased unless caseSensitive) in
// the n bytes of data, or -1. A match never spans a NUL byte: the pattern
// holds none.
int64_t SearchChunk(const unsigned char* data, int64_t n, const std::string& pattern, unsigned char caseSensitive) {
  const int64_t len = int64_t(pattern.size());
  const unsigned char first = static_cast<unsigned char>(pattern[0]);
  for (int64_t i = 0; i + len <= n; ++i) {
    unsigned char c = caseSensitive ? data[i] : static_cast<unsigned char>(std::toupper(data[i]));
    if (c != first) continue;
    int64_t k = 1;
    for (; k < len; ++k) {
      unsigned char d = caseSensitive ? data[i + k] : static_cast<unsigned char>(std::toupper(data[i + k]));
      if (d != static_cast<unsigned char>(pattern[size_t(k)])) break;
    }
    if (k == len) return i;
  }
  return -1;
}

// The search of Find and Find64 over any source (64-bit positions).
template <class Source>
int64_t FindIn(Source& src, const char* text, int64_t pos, unsigned char caseSensitive, int64_t maxLen,
               bool wide) {
  // SearchChunk reads pattern[0] and relies on the empty pattern being refused here.
  if (text == nullptr || *text == 0 || maxLen < 0) return -1;
  const int64_t len = int64_t(std::strlen(text));
  if (len > tDatasourceAbs::kFindChunk || (maxLen > 0 && len > maxLen)) return -1;
  std::string pattern(text, size_t(len));
  if (!caseSensitive)
    for (char& c : pattern) c = char(std::toupper(static_cast<unsigned char>(c)));
  // ValidSeek refuses a target outside the data, so a start past the end gives -1. The narrow path
  // also refuses positions that do not fit its int32_t argument.
  auto seek = [&](int64_t at) -> bool {
    if (wide) return src.ValidSeek64(at, SO_BEGIN) != -1;
    if (at > std::numeric_limits<int32_t>::max()) return false;
    return src.ValidSeek(int32_t(at), SO_BEGIN) != -1;
  };
  if (!seek(pos)) return -1;
  unsigned char chunk[tDatasourceAbs::kFindChunk + 1];
  int64_t chunkStart = pos;
  for (;;) {
    // Reading with -1 advances the source's position, and the search does not put it back: callers
    // that go on reading must seek first.
    const int64_t n = wide ? int64_t(src.Read64(chunk, tDatasourceAbs::kFindChunk, -1))
                           : int64_t(src.Read(chunk, tDatasourceAbs::kFindChunk, -1));
    if (n < len) return -1;
    chunk[n] = 0;
    const int64_t i = SearchChunk(chunk, n, pattern, caseSensitive);
    if (i >= 0) {
      const int64_t found = chunkStart + i;
      // This is the nearest match, so if it ends beyond the limit no later one can fit. With pos
      // 10, maxLen 20 and a 5-byte pattern, a match may start at 25 at the latest.
      if (maxLen > 0 && found + len > pos + maxLen) return -1;
      return found;
    }
    // A step of n - len would be 0 here and read the same bytes without end. With 100 bytes and a
    // 5-byte pattern, the second read starts at 95, gets 5 and stops here.
    if (n == len) return -1;
    // The next chunk repeats the last len bytes, so that a match across the
    // border is found.
    chunkStart += n - len;
    if (!seek(chunkStart)) return -1;
    if (maxLen > 0 && chunkStart - pos > maxLen) return -1;
  }
}

template <class Source, class Int>
Int ReadLineOf(Source& src, char* buffer, Int size, unsigned char strip, bool wide) {
  if (buffer == nullptr || size < 1) return -1;
  const Int room = size - 1;
  std::memset(buffer, 0, size_t(room));
  Int n;
  if (wide) {
    n = Int(src.Read64(buffer, uint64_t(room), -1));
  } else {
    n = Int(src.Read(buffer, uint32_t(std::min<uint64_t>(uint64_t(room), UINT32_MAX - 1)), -1));
  }
  if (n < 1 || n > room) {
    buffer[0] = 0;
    return 0;
  }
  const Int consumed = ScanLine<Int>(buffer, n, strip);
  // The read ran ahead of the line, so the position goes back over the rest: 8 bytes read from 0
  // with a 4-byte line move it from 8 to 4, where the next call starts.
  if (consumed > 0 && consumed < n) {
    if (wide) {
      src.Position64(src.Position64() - int64_t(n - consumed));
    } else {
      src.Position(uint32_t(src.Position() - uint32_t(n - consumed)));
    }
  }
  return consumed;
}

}  // namespace

// ---------------------------------------------------------------------------
// The operations built on the primitives

void tDatasourceAbs::CopyName(char* field, uint32_t room, const char* name) {
  field[0] = 0;
  if (name == nullptr) return;
  // room must be at least 1. A name longer than room - 1 bytes is cut there and still gets its
  // NUL.
  size_t n = strnlen(name, room - 1);
  std::memcpy(field, name, n);
  field[n] = 0;
}

int32_t tDatasourceAbs::ReadLine(char* buffer, uint32_t size, unsigned char strip) {
  const int64_t room = std::min<int64_t>(int64_t(size), INT32_MAX);
  return int32_t(ReadLineOf<tDatasourceAbs, int64_t>(*this, buffer, room, strip, false));
}

int64_t tDatasourceAbs::ReadLine64(char* buffer, uint64_t size, unsigned char strip) {
  if (size > uint64_t(INT64_MAX)) size = uint64_t(INT64_MAX);
  return ReadLineOf<tDatasourceAbs, int64_t>(*this, buffer, int64_t(size), strip, true);
}

int32_t tDatasourceAbs::WriteLine(const char* text) {
  if (text == nullptr) return -1;
  const int64_t len = int64_t(std::strlen(text));
  // Measured before the writes move the position: a 5-byte text with 3 bytes after the position
  // returns 3, and at the end of the data 0. So 0 is still a success, and only -1 tells of a
  // failure.
  const int64_t after = int64_t(Size()) - int64_t(Position());
  const int64_t r = std::max<int64_t>(0, std::min(len, after));
  if (len >= 1 && Write(text, uint32_t(len), -1) == kDatasourceWriteFailed) return -1;
  if (!tStrFuncs::IsWithCRLF(text) && Write("\r\n", 2, -1) == kDatasourceWriteFailed) return -1;
  return int32_t(r);
}

int32_t tDatasourceAbs::Find(const char* text, int32_t pos, unsigned char caseSensitive, int32_t maxLen) {
  if (maxLen < 0) DoAssert(__FILE__, __LINE__, "Find: negative maximum length", 0);
  return int32_t(FindIn(*this, text, pos, caseSensitive, maxLen, false));
}

int64_t tDatasourceAbs::Find64(const char* text, int64_t pos, unsigned char caseSensitive, int64_t maxLen) {
  return FindIn(*this, text, pos, caseSensitive, maxLen, true);
}

int32_t tDatasourceAbs::FindMIMEField(const char* field, int32_t pos, int32_t maxLen) {
  std::string name = field != nullptr ? field : "";
  std::string pattern = "\r\n" + name + ":";
  int32_t r = Find(pattern.c_str(), pos, 0, maxLen);
  // Skips the CR LF of the pattern, so that the result points at the name: a match at 20 gives 22.
  if (r >= 0) return r + 2;
  // The field may open the data.
  pattern = name + ":";
  // The limit equals the pattern's length, so only a match at byte 0 passes, whatever pos was. For
  // "Host" it is 5, and a match at 1 would end at 6.
  return Find(pattern.c_str(), 0, 0, int32_t(pattern.size()));
}

// Nothing is cleared first, so the caller's position decides whether bytes are overwritten or
// added. A failed write ends the loop, and both sides are still rewound.
void tDatasourceAbs::CopyData(TMemoryStream& source) {
  source.Position(0);
  tAutoChar block(kCopyBlock, __FILE__, __LINE__);
  for (;;) {
    uint32_t n = source.Read(block.Data(), kCopyBlock, -1);
    if (n == 0) break;
    if (Write(block.Data(), n, -1) == kDatasourceWriteFailed) break;
  }
  block.Clear();
  source.Position(0);
  SeekFromBeginning(0);
}

void tDatasourceAbs::CopyData(tDatasourceAbs& source) {
  // On a self-copy, reading and writing would share one position and overwrite bytes still to be
  // read, so that case only rewinds.
  if (&source != this) {
    source.SeekFromBeginning(0);
    tAutoChar block(kCopyBlock, __FILE__, __LINE__);
    for (;;) {
      uint32_t n = source.Read(block.Data(), kCopyBlock, -1);
      if (n == 0 || n > kCopyBlock) break;
      if (Write(block.Data(), n, -1) == kDatasourceWriteFailed) break;
    }
    block.Clear();
  }
  source.SeekFromBeginning(0);
  SeekFromBeginning(0);
}

// ---------------------------------------------------------------------------
// Memory

tMemDatasource::tMemDatasource(char* data, uint32_t length, const char* n) : TMemoryStream(0u) {
  if (data != nullptr) TMemoryStream::Write(data, length, -1);
  CopyName(name, kNameRoom, n);
}

tMemDatasource::tMemDatasource(tMemDatasource& other) : TMemoryStream(0u) {
  TMemoryStream::Write(other.Payload(), other.PayloadSize(), -1);
  TMemoryStream::Position(0);
  CopyName(name, kNameRoom, other.name);
}

tMemDatasource::~tMemDatasource() {}

// The argument is not used: the copy gets this source's name. Both end up positioned behind their
// last byte, so seek to 0 before reading the copy.
tDatasourceAbs* tMemDatasource::clone(const char*) {
  tMemDatasource* copy = new tMemDatasource(reinterpret_cast<char*>(Payload()), PayloadSize(), name);
  TMemoryStream::Position(PayloadSize());
  return copy;
}

tDatasourceAbs* tMemDatasource::clone64(const char* n) { return clone(n); }

// The bytes outlive Close, so a later OMT_READ or OMT_APPEND finds them again. Any other mode
// value, OMT_CLOSED included, takes the last branch and clears them.
int32_t tMemDatasource::Open(OpenMsgType mode) {
  openMode = mode;
  if (mode == OMT_APPEND) {
    TMemoryStream::Position(PayloadSize());
  } else if (mode == OMT_READ) {
    TMemoryStream::Position(0);
  } else {
    Clear();
  }
  return 0;
}

int32_t tMemDatasource::Open64(OpenMsgType mode) { return Open(mode); }

int32_t tMemDatasource::Close() {
  openMode = 0;
  return 0;
}

uint32_t tMemDatasource::Size() { return PayloadSize(); }
uint64_t tMemDatasource::Size64() { return PayloadSize(); }
void tMemDatasource::Size(uint32_t n) { Unlink(n, 0); }
// Capped before the cast, which would turn a request of 2^32 into 0.
void tMemDatasource::Size64(uint64_t n) { Unlink(uint32_t(std::min<uint64_t>(n, kMaxCapacity)), 0); }

uint32_t tMemDatasource::Read(void* buffer, uint32_t n, int32_t pos) {
  if (pos < -1) return 0;
  return TMemoryStream::Read(buffer, n, pos);
}

uint64_t tMemDatasource::Read64(void* buffer, uint64_t n, int64_t pos) {
  // A larger position would change in the cast to int32_t; 0xFFFFFFFF would become -1, the current
  // position.
  if (pos < -1 || pos > int64_t(INT32_MAX)) return 0;
  return Read(buffer, uint32_t(std::min<uint64_t>(n, UINT32_MAX)), int32_t(pos));
}

uint32_t tMemDatasource::Write(const void* buffer, uint32_t n, int32_t pos) {
  if (pos < -1 || (n > 0 && buffer == nullptr)) return kDatasourceWriteFailed;
  // With 10 bytes held and pos 15, five zero bytes fill 10 to 14 before the data goes in at 15. An
  // empty write gets no filling.
  if (n > 0 && pos >= 0 && uint32_t(pos) > PayloadSize()) {
    // A write past the end: the gap reads as zero bytes, never as whatever
    // the grown block held.
    const uint32_t gap = uint32_t(pos) - PayloadSize();
    const uint32_t keep = TMemoryStream::Position();
    TMemoryStream::Position(PayloadSize());
    static const char kZeros[256] = {};
    for (uint32_t done = 0; done < gap;) {
      const uint32_t step = std::min<uint32_t>(gap - done, sizeof kZeros);
      TMemoryStream::Write(kZeros, step, -1);
      done += step;
    }
    TMemoryStream::Position(keep);
  }
  return TMemoryStream::Write(buffer, n, pos);
}

uint64_t tMemDatasource::Write64(const void* buffer, uint64_t n, int64_t pos) {
  // The largest n let through is one below kDatasourceWriteFailed, so a full count cannot be taken
  // for the failure marker, which keeps its 32-bit value in the 64-bit result.
  if (n > UINT32_MAX - 1 || pos < -1 || pos > int64_t(INT32_MAX)) return kDatasourceWriteFailed;
  uint32_t r = Write(buffer, uint32_t(n), int32_t(pos));
  return r == kDatasourceWriteFailed ? uint64_t(kDatasourceWriteFailed) : uint64_t(r);
}

// The 64-bit target lets callers add offsets without overflow. With 100 bytes held, -5 gives 0 and
// 250 gives 100.
uint32_t tMemDatasource::SeekTo(int64_t target) {
  const int64_t size = PayloadSize();
  return TMemoryStream::Position(uint32_t(std::max<int64_t>(0, std::min(target, size))));
}

int32_t tMemDatasource::ValidSeek(int32_t offset, seek_offset origin) {
  return int32_t(ValidSeek64(offset, origin));
}

int64_t tMemDatasource::ValidSeek64(int64_t offset, seek_offset origin) {
  int64_t base;
  switch (origin) {
    case SO_BEGIN: base = 0; break;
    case SO_CURRENT: base = TMemoryStream::Position(); break;
    case SO_END: base = PayloadSize(); break;
    default: return -1;
  }
  const int64_t target = base + offset;
  // Refuses where SeekTo would clamp. The size itself is a valid target: with 100 bytes, SO_END
  // with offset 0 gives 100 and with 1 gives -1.
  if (target < 0 || target > int64_t(PayloadSize())) return -1;
  TMemoryStream::Position(uint32_t(target));
  return target;
}

uint32_t tMemDatasource::Position() { return TMemoryStream::Position(); }
int64_t tMemDatasource::Position64() { return TMemoryStream::Position(); }
uint32_t tMemDatasource::Position(uint32_t p) { return TMemoryStream::Position(p); }
int64_t tMemDatasource::Position64(int64_t p) { return SeekTo(p); }

int32_t tMemDatasource::SeekFromBeginning(int32_t offset) { return int32_t(SeekTo(offset)); }
int32_t tMemDatasource::SeekFromEnd(int32_t offset) { return int32_t(SeekTo(int64_t(PayloadSize()) + offset)); }
int32_t tMemDatasource::SeekFromCurrent(int32_t offset) {
  return int32_t(SeekTo(int64_t(TMemoryStream::Position()) + offset));
}

void tMemDatasource::CopyData(TMemoryStream& source) {
  // If source is this object's own stream, Clear would drop the bytes about to be copied, so that
  // case only rewinds.
  if (&source != static_cast<TMemoryStream*>(this)) {
    Clear();
    TMemoryStream::Write(source.Payload(), source.PayloadSize(), -1);
  }
  TMemoryStream::Position(0);
}

// ---------------------------------------------------------------------------
// File

tFileDatasource::tFileDatasource(const char* n, const char*) : tDiskManLocal(nullptr, nullptr), handle(-1), readOnly(0) {
  setDefaultAdjustFileNameCaseOption(1);
  CopyName(name, kNameRoom, n);
}

tFileDatasource::~tFileDatasource() {
  if (openMode != 0 || handle != -1) Close();
}

int32_t tFileDatasource::Open(OpenMsgType mode) {
  // Gives up the handle of an earlier Open, so each failure below leaves the source closed with
  // openMode 0.
  Close();
  const unsigned char adjust = caseSensitive() == 0 ? 1 : 0;
  int h = -1;
  int err = 0;
  switch (mode) {
    case OMT_READ:
      if (!FileExists(name, MSLD_DEFAULT, 1)) return 1;
      h = FileOpen(name, 0, MSLD_DEFAULT, nullptr, adjust, readOnly);
      err = errno;
      break;
    case OMT_CREATE:
      h = FileCreate(name, 0x80, MSLD_DEFAULT, adjust);
      err = errno;
      break;
    case OMT_APPEND:
      h = FileOpen(name, FOM_READWRITE2, MSLD_DEFAULT, nullptr, adjust, readOnly);
      err = errno;
      break;
    default:
      return 1;
  }
  if (h == -1) {
    errno = err;
    return 1;
  }
  handle = h;
  openMode = mode;
  if (mode == OMT_APPEND) FileSeek64(handle, 0, MSSEEK_END);
  return 0;
}

int32_t tFileDatasource::Close() {
  openMode = 0;
  if (handle != -1) {
    FileClose(handle);
    handle = -1;
  }
  return 0;
}

uint32_t tFileDatasource::Size() {
  if (handle == -1) return 0;
  int s = FileSize(handle);
  return s < 0 ? 0 : uint32_t(s);
}

uint64_t tFileDatasource::Size64() {
  if (handle == -1) return 0;
  long s = FileSize64(handle);
  return s < 0 ? 0 : uint64_t(s);
}

void tFileDatasource::Size(uint32_t) {}
void tFileDatasource::Size64(uint64_t) {}

uint32_t tFileDatasource::Read(void* buffer, uint32_t n, int32_t pos) {
  // Requests above INT32_MAX are capped, so the caller must go by the count returned.
  return uint32_t(std::min<uint64_t>(Read64(buffer, std::min<uint32_t>(n, INT32_MAX), pos), UINT32_MAX));
}

uint64_t tFileDatasource::Read64(void* buffer, uint64_t n, int64_t pos) {
  if (handle == -1 || buffer == nullptr || pos < -1) return 0;
  if (pos != -1) {
    // A position past the end returns 0 without moving; otherwise the handle moves to pos and is
    // not brought back after the read.
    if (uint64_t(pos) > Size64()) return 0;
    FileSeek64(handle, long(pos), MSSEEK_BEGIN);
  }
  long r = FileRead64(handle, buffer, long(std::min<uint64_t>(n, uint64_t(INT64_MAX))));
  return r < 0 ? 0 : uint64_t(r);
}

uint32_t tFileDatasource::Write(const void* buffer, uint32_t n, int32_t pos) {
  if (n > uint32_t(INT32_MAX)) return kDatasourceWriteFailed;
  uint64_t r = Write64(buffer, n, pos);
  return r == uint64_t(kDatasourceWriteFailed) ? kDatasourceWriteFailed : uint32_t(r);
}

uint64_t tFileDatasource::Write64(const void* buffer, uint64_t n, int64_t pos) {
  if (handle == -1 || pos < -1 || n > uint64_t(INT64_MAX) || (n > 0 && buffer == nullptr))
    return kDatasourceWriteFailed;
  if (pos != -1) {
    // Unlike the memory source, a file gets no gap filling: with 100 bytes, pos 100 extends the
    // file and 101 fails.
    if (uint64_t(pos) > Size64()) return kDatasourceWriteFailed;
    FileSeek64(handle, long(pos), MSSEEK_BEGIN);
  }
  // An empty write succeeds, yet a given pos has already moved the handle.
  if (n == 0) return 0;
  long r = FileWrite64(handle, const_cast<void*>(buffer), long(n));
  return r < 0 ? uint64_t(kDatasourceWriteFailed) : uint64_t(r);
}

int32_t tFileDatasource::ValidSeek(int32_t offset, seek_offset origin) {
  int64_t r = ValidSeek64(offset, origin);
  return r > INT32_MAX ? -1 : int32_t(r);
}

int64_t tFileDatasource::ValidSeek64(int64_t offset, seek_offset origin) {
  if (handle == -1) return -1;
  int64_t base;
  switch (origin) {
    case SO_BEGIN: base = 0; break;
    case SO_CURRENT: base = Position64(); break;
    case SO_END: base = int64_t(Size64()); break;
    default: return -1;
  }
  const int64_t target = base + offset;
  if (target < 0 || target > int64_t(Size64())) return -1;
  FileSeek64(handle, long(target), MSSEEK_BEGIN);
  return target;
}

uint32_t tFileDatasource::Position() {
  if (handle == -1) return 0;
  int p = FilePos(handle);
  return p < 0 ? 0 : uint32_t(p);
}

int64_t tFileDatasource::Position64() {
  if (handle == -1) return 0;
  long p = FilePos64(handle);
  return p < 0 ? 0 : p;
}

uint32_t tFileDatasource::Position(uint32_t p) {
  if (handle == -1) return 0;
  int r = FileSeek(handle, int(std::min<uint64_t>({uint64_t(p), Size64(), uint64_t(INT32_MAX)})), MSSEEK_BEGIN);
  return r < 0 ? 0 : uint32_t(r);
}

int64_t tFileDatasource::Position64(int64_t p) {
  if (handle == -1) return 0;
  const int64_t target = std::max<int64_t>(0, std::min<int64_t>(p, int64_t(Size64())));
  return FileSeek64(handle, long(target), MSSEEK_BEGIN);
}

int32_t tFileDatasource::SeekFromBeginning(int32_t offset) {
  const int32_t old = int32_t(Position());
  Position64(offset);
  return old;
}

int32_t tFileDatasource::SeekFromEnd(int32_t offset) {
  const int32_t old = int32_t(Position());
  Position64(int64_t(Size64()) + offset);
  return old;
}

int32_t tFileDatasource::SeekFromCurrent(int32_t offset) {
  const int32_t old = int32_t(Position());
  // Position64 clamps the sum: from 50 an offset of -80 moves to 0, and the call returns 50.
  Position64(int64_t(old) + offset);
  return old;
}

tDatasourceAbs* tFileDatasource::clone(const char* n) {
  tString target(n);
  if (n == nullptr) {
    tString dir;
    getTempPath(dir);
    tString file;
    if (!getTempFileName(dir.c_str(), "QV_", 1, file)) return nullptr;
    // The manager may answer a bare name: it belongs in the directory.
    if (std::strchr(file.c_str(), '/') == nullptr && !dir.IsEmpty()) {
      tString joined(dir);
      joined.Concat("/");
      joined.Concat(file);
      file = joined;
    }
    // The manager lowers the names it opens; the clone's name says where it is.
    if (caseSensitive() == 0) file.ToLower();
    target = file;
  }
  tFileDatasource* copy = new tFileDatasource(target.c_str(), nullptr);
  // OMT_CREATE starts the target empty, so n must not name this source's own file. If the open
  // fails, the copy is deleted and the caller gets null.
  if (copy->Open(OMT_CREATE) != 0) {
    delete copy;
    return nullptr;
  }
  // This source must be open: without a handle Read gives 0 at once and the clone is an empty
  // file.
  Position(0);
  tAutoChar block(kCopyBlock, __FILE__, __LINE__);
  for (;;) {
    uint32_t got = Read(block.Data(), kCopyBlock, -1);
    if (got < 1 || got > kCopyBlock) break;
    if (copy->Write(block.Data(), got, -1) == kDatasourceWriteFailed) break;
  }
  block.Clear();
  Position(0);
  // The caller has to open the clone with OMT_READ or OMT_APPEND, since OMT_CREATE would drop the
  // bytes just copied.
  copy->Close();
  return copy;
}
