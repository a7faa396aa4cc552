/*
 * Reads and writes typed values in one growable block that starts with a header area. A position
 * of -1 means the cursor, which counts from the end of the header and moves on; another position
 * is an offset from the start of the block and leaves the cursor alone. Fixed-width values,
 * strings, binaries and lists come down to the same raw read and write, and writing past the end
 * grows the block. Readers of counted data check the count against the bytes left before they
 * allocate. The required flag chooses between an assertion and a quiet empty result, and string
 * readers share one scratch string.
 */
#include "lib_base/memstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_base/array.h"
#include "lib_base/list.h"
#include "lib_base/memhooks.h"
#include "lib_base/monitorinfo.h"
#include "lib_base/symtab.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"

// ---------------------------------------------------------------- tBuffer

tBuffer* tBuffer::Make(uint32_t capacity) {
  // The same 9 extra bytes are added in Unlink when the block is resized; the two places must
  // agree.
  size_t bytes = size_t{capacity} + 9;
  auto* b = static_cast<tBuffer*>(_mscalloc(1, bytes, MEMTYPE_BUFFER, __FILE__, __LINE__));
  if (b == nullptr) DoAssertAllocation(__FILE__, __LINE__, bytes);
  // Takes the block off the control total; Release makes the opposite call before it frees the
  // block, and the two belong together.
  MSFreeMemPtrGen(b);
  b->capacity = capacity;
  b->size = 0;
  return b;
}

void tBuffer::Release(tBuffer* b) {
  if (b == nullptr) return;
  MSAddMemPtrGen(b);
  _msfree(b, MEMTYPE_BUFFER, __FILE__, __LINE__);
}

// ---------------------------------------------------------------- construction

TMemoryStream::TMemoryStream() : TMemoryStream(0u) {}

TMemoryStream::TMemoryStream(uint32_t headerSize)
    : position_(0),
      headerSize_(headerSize),
      buf_(tBuffer::Make(1)),
      swap_(0),
      growth_(256),
      variantDepth_(0) {
  Clear();
}

TMemoryStream::TMemoryStream(TMemoryStream* src, unsigned char /*flag*/)
    : position_(0), headerSize_(0), buf_(tBuffer::Make(1)), swap_(0), growth_(256),
      variantDepth_(0) {
  // A null source leaves an empty stream without a header.
  if (src != nullptr) CopyFrom(*src);
}

TMemoryStream::TMemoryStream(const TMemoryStream& src)
    : position_(0), headerSize_(0), buf_(tBuffer::Make(1)), swap_(0), growth_(256),
      variantDepth_(0) {
  // CopyFrom writes into buf_, so the initialiser has to make this stream's own block first. Byte
  // swapping and growth step start at their defaults and are not taken from src.
  CopyFrom(src);
}

TMemoryStream& TMemoryStream::operator=(const TMemoryStream& src) {
  if (&src != this) CopyFrom(src);
  return *this;
}

// Copies the whole block, header area included, together with header size, scratch text and
// cursor. The target keeps its own swap_ and growth_.
void TMemoryStream::CopyFrom(const TMemoryStream& src) {
  headerSize_ = src.headerSize_;
  scratch_ = src.scratch_;
  // Makes room before the copy; a target block that is already large enough is reused.
  Unlink(src.buf_->size, 0);
  if (src.buf_->size > 0) std::memcpy(buf_->bytes, src.buf_->bytes, src.buf_->size);
  buf_->size = src.buf_->size;
  position_ = src.position_;
}

TMemoryStream::~TMemoryStream() { tBuffer::Release(buf_); }

// ---------------------------------------------------------------- storage

void TMemoryStream::Unlink(uint32_t n, unsigned char exact) {
  // Capacity grows but does not shrink here, so a smaller request returns at once.
  if (buf_->capacity >= n) return;
  if (n > kMaxCapacity) DoAssert(__FILE__, __LINE__, "Memory Unlink Error!", 0);
  // Rounds up to a multiple of the growth step that is strictly larger than n: with a step of 256,
  // 255 gives 256, while 256 and 300 give 512.
  if (!exact) n = growth_ * (n / growth_ + 1);
  size_t bytes = size_t{n} + 9;
  void* grown = _msrealloc(buf_, bytes, MEMTYPE_BUFFER, __FILE__, __LINE__);
  if (grown == nullptr) DoAssertAllocation(__FILE__, __LINE__, bytes);
  // The block may have moved, so pointers into the old bytes are invalid after this.
  buf_ = static_cast<tBuffer*>(grown);
  buf_->capacity = n;
}

void TMemoryStream::BufferSize(uint32_t n, unsigned char exact) {
  // A size inside the header area would leave no payload to count from.
  if (n < headerSize_) n = headerSize_;
  if (exact || n > buf_->capacity) Unlink(n, exact);
  buf_->size = n;
  // Keeps the cursor inside the payload: with a header of 8 and a new size of 20, a cursor at 15
  // falls back to 12.
  if (position_ > n - headerSize_) position_ = n - headerSize_;
}

uint32_t TMemoryStream::Position() { return position_; }

uint32_t TMemoryStream::Position(uint32_t p) {
  uint32_t payload = buf_->size - headerSize_;
  // A target behind the end is moved to the end, so callers should use the returned value.
  position_ = p < payload ? p : payload;
  return position_;
}

// ---------------------------------------------------------------- raw transfer

uint32_t TMemoryStream::Available(int pos) const {
  if (pos == -1) return Remain();
  // An explicit offset at or behind the end has nothing available, which also keeps the
  // subtraction below from wrapping.
  if (pos < 0 || uint32_t(pos) >= buf_->size) return 0;
  return buf_->size - uint32_t(pos);
}

bool TMemoryStream::Have(uint32_t need, int pos, unsigned char required, const char* msg) const {
  // Checks without moving the cursor, so a caller that gets false can leave the stream as it was.
  if (Available(pos) >= need) return true;
  if (required) DoAssert(__FILE__, __LINE__, msg, 0);
  return false;
}

uint32_t TMemoryStream::Read(void* dst, uint32_t n, int pos) {
  uint32_t avail = Available(pos);
  // A read near the end is shortened: asking for 10 with 4 bytes left returns 4.
  uint32_t count = n < avail ? n : avail;
  if (count == 0) return 0;
  // A null destination skips the bytes, while the cursor still advances.
  if (dst != nullptr) std::memcpy(dst, buf_->bytes + Start(pos), count);
  if (pos == -1) position_ += count;
  return count;
}

uint32_t TMemoryStream::Write(const void* src, uint32_t n, int pos) {
  if (n == 0) return 0;
  if (src == nullptr) DoAssert(__FILE__, __LINE__, "Invalid TMemoryStream::Write source", 0);
  if (pos < -1) DoAssert(__FILE__, __LINE__, "Invalid TMemoryStream::Write position", 0);
  // Computed in 64 bits, so adding n cannot wrap before the test against the maximum.
  uint64_t at = pos == -1 ? uint64_t{headerSize_} + position_ : uint64_t(pos);
  uint64_t end = at + n;
  // A write that ends inside the present size overwrites in place and leaves the size unchanged.
  if (end > buf_->size) {
    if (end > kMaxCapacity) DoAssert(__FILE__, __LINE__, "Memory Unlink Error!", 0);
    // The source may lie in this stream's own storage, which growing moves.
    const unsigned char* s = static_cast<const unsigned char*>(src);
    const unsigned char* base = buf_->bytes;
    bool inside = s >= base && s < base + size_t{buf_->capacity} + 1;
    size_t offset = inside ? size_t(s - base) : 0;
    BufferSize(uint32_t(end), 0);
    // The offset noted before growing finds the source again in the moved block.
    if (inside) src = buf_->bytes + offset;
  }
  // Source and target may overlap when both lie in this block, hence memmove.
  std::memmove(buf_->bytes + at, src, n);
  if (pos == -1) position_ += n;
  return n;
}

// ---------------------------------------------------------------- fixed width

namespace {

// Reverses the bytes through a copy, which works for doubles as well as integers: 0x01020304
// becomes 0x04030201. Applying it twice gives the value back.
template <typename T>
T ByteSwap(T v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  for (size_t i = 0; i < sizeof(T) / 2; ++i) {
    unsigned char t = b[i];
    b[i] = b[sizeof(T) - 1 - i];
    b[sizeof(T) - 1 - i] = t;
  }
  std::memcpy(&v, b, sizeof(T));
  return v;
}

}  // namespace

// When too few bytes are left and the field is not required, the result is 0 and the cursor stays.
// One-byte types have no order to swap.
template <typename T>
T TMemoryStream::ReadFixed(int pos, unsigned char required, const char* msg) {
  if (!Have(sizeof(T), pos, required, msg)) return T(0);
  T v;
  Read(&v, sizeof(T), pos);
  return swap_ && sizeof(T) > 1 ? ByteSwap(v) : v;
}

template <typename T>
void TMemoryStream::WriteFixed(T v, int pos) {
  if (swap_ && sizeof(T) > 1) v = ByteSwap(v);
  Write(&v, sizeof(T), pos);
}

// One line defines reader and writer from the same type, so both sides agree on the width.
// Changing a Type changes the stored format.
#define MS_FIXED_PAIR(Name, Type, Msg)                                                 \
  Type TMemoryStream::Read##Name(int pos, unsigned char required) {                    \
    return ReadFixed<Type>(pos, required, Msg);                                        \
  }                                                                                    \
  void TMemoryStream::Write##Name(Type v, int pos) { WriteFixed<Type>(v, pos); }

MS_FIXED_PAIR(MSHandleC, uint16_t, "Invalid ReadMSHandleC")
MS_FIXED_PAIR(MSHandleF, int32_t, "Invalid ReadMSHandleF")
MS_FIXED_PAIR(MSHandleT, uint32_t, "Invalid ReadMSHandleT")
MS_FIXED_PAIR(MSHandleW, uint32_t, "Invalid ReadMSHandleW")
MS_FIXED_PAIR(MSMsg, uint16_t, "Invalid ReadMSMsg")
MS_FIXED_PAIR(MSInt, int32_t, "Invalid ReadMSInt")
MS_FIXED_PAIR(MSInt64, int64_t, "Invalid ReadMSInt")
MS_FIXED_PAIR(MSUint64, uint64_t, "Invalid ReadMSUint64")
MS_FIXED_PAIR(MSUint16, uint16_t, "Invalid ReadMSUint16")
MS_FIXED_PAIR(MSint16, int16_t, "Invalid ReadMSint16")
MS_FIXED_PAIR(MSShort, int16_t, "Invalid ReadMSShort")
MS_FIXED_PAIR(MSColor, int32_t, "Invalid ReadMSColor")
MS_FIXED_PAIR(MSChar, char, "Invalid ReadMSChar")
MS_FIXED_PAIR(MSBoolean, unsigned char, "Invalid ReadMSBoolean")
MS_FIXED_PAIR(MSByte, unsigned char, "Invalid ReadMSByte")
MS_FIXED_PAIR(MSDbgact, char, "Invalid ReadMSDbgact")
MS_FIXED_PAIR(MSDbgenv, char, "Invalid ReadMSDbgenv")
MS_FIXED_PAIR(MSDouble, double, "Invalid ReadMSDouble")
MS_FIXED_PAIR(MSCoords, int16_t, "Invalid ReadMSCoords")
MS_FIXED_PAIR(MSKeyCode, int16_t, "Invalid ReadMSkeyCode")
MS_FIXED_PAIR(MSWord, uint16_t, "Invalid ReadMsWord")
MS_FIXED_PAIR(MSFileTime, int64_t, "Invalid ReadMsFileTime")
#undef MS_FIXED_PAIR

uint32_t TMemoryStream::ReadMSUint(int pos, unsigned char required) {
  return ReadFixed<uint32_t>(pos, required, "Invalid ReadMSUint");
}
void TMemoryStream::WriteMSUint(uint32_t v, int pos, unsigned char) { WriteFixed<uint32_t>(v, pos); }

void TMemoryStream::WriteMSInt64(void* p, int pos) {
  // Stores the pointer's numeric value in eight bytes, not what it points to, so it has meaning
  // just within the process that wrote it.
  WriteFixed<uint64_t>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)), pos);
}

long double TMemoryStream::ReadMSDatetime(int pos, unsigned char required) {
  return ReadFixed<double>(pos, required, "Invalid ReadMSDatetime");
}
void TMemoryStream::WriteMSDatetime(long double v, int pos) {
  // Eight bytes are stored, so precision of a long double beyond a double is dropped here and does
  // not return on reading.
  WriteFixed<double>(static_cast<double>(v), pos);
}

// ---------------------------------------------------------------- strings

void TMemoryStream::SetScratch(const unsigned char* p, uint32_t n) {
  if (n == 0) {
    // The common null buffer and a shared one must not be written to, so the string lets go of
    // them. A buffer of its own is kept for the next read.
    if (scratch_.GetRef() == &tStrRef::nullref || scratch_.GetRef()->Shared()) {
      scratch_.mpCleanUp();
    } else {
      scratch_.SetLength(0);
    }
    return;
  }
  // Must come before the copy: it provides a writable buffer with room for n characters.
  scratch_.Unlink(int32_t(n));
  std::memcpy(scratch_.Text(), p, n);
  scratch_.SetLength(int32_t(n));
}

// The result refers to the scratch string, which the next string read overwrites, so a caller that
// needs the text longer has to copy it.
tString& TMemoryStream::ReadMSString(int pos, unsigned char required) {
  uint32_t avail = Available(pos);
  if (avail == 0) {
    if (required) DoAssert(__FILE__, __LINE__, "Invalid TMemoryStream::ReadMSString", 0);
    SetScratch(nullptr, 0);
    return scratch_;
  }
  const unsigned char* start = buf_->bytes + Start(pos);
  // The search is bounded by the bytes available, so it cannot run out of the block.
  const void* nul = std::memchr(start, 0, avail);
  if (nul == nullptr) {
    // Without its zero byte the text's end is unknown: a required field fails.
    if (required) DoAssert(__FILE__, __LINE__, "Invalid String Len TMemoryStream::ReadMSString", 0);
    SetScratch(nullptr, 0);
    return scratch_;
  }
  uint32_t n = uint32_t(static_cast<const unsigned char*>(nul) - start);
  SetScratch(start, n);
  // Steps over the text and its zero byte. The failing paths above leave the cursor in place.
  if (pos == -1) position_ += n + 1;
  return scratch_;
}

tString& TMemoryStream::ReadMSStringConst(int pos, unsigned char required) {
  return ReadMSString(pos, required);
}

void TMemoryStream::WriteMSString(const tString& s, int pos) {
  uint32_t n = uint32_t(s.Length());
  Write(s.c_str(), n + 1, pos);  // the text is always followed by its NUL
}

// Nothing marks the end of the text, so whoever reads it must know the length.
void TMemoryStream::WriteMSStringWithoutTerm(const tString& s, int pos) {
  Write(s.c_str(), uint32_t(s.Length()), pos);
}

void TMemoryStream::WriteMSString(const char* s, int pos) {
  // A null text is stored like an empty one, as a single zero byte.
  if (s == nullptr) s = "";
  Write(s, uint32_t(std::strlen(s)) + 1, pos);
}

void TMemoryStream::WriteSmallBuffer(const void* data, unsigned char n, int pos) {
  WriteMSByte(n, pos);
  // The data follows its length byte, so an explicit position moves on by one.
  Write(data, n, pos == -1 ? -1 : pos + 1);
}

unsigned char TMemoryStream::ReadSmallBufferSize(int pos, unsigned char required) {
  return ReadMSByte(pos, required);
}

uint32_t TMemoryStream::ReadSmallBufer(void* dst, unsigned char n, int pos, unsigned char) {
  // Reads the data alone; the length byte has to be read before with ReadSmallBufferSize, and an
  // explicit position must point behind it.
  return Read(dst, n, pos);
}

void TMemoryStream::WriteSmallMSString(const tString& s, int pos) { WriteSmallMSString(s.c_str(), pos); }

void TMemoryStream::WriteSmallMSString(const char* s, int pos) {
  size_t n = s ? std::strlen(s) : 0;
  if (n > 254) DoAssert(__FILE__, __LINE__, "Incompatible string size.", 0);
  // One length byte and no NUL: "abc" takes four bytes, 03 followed by the letters.
  WriteMSByte(static_cast<unsigned char>(n), pos);
  if (n > 0) Write(s, uint32_t(n), pos == -1 ? -1 : pos + 1);
}

tString& TMemoryStream::ReadSmallMSString(int pos, unsigned char required) {
  if (!Have(1, pos, required, "Invalid ReadMSByte")) {
    SetScratch(nullptr, 0);
    return scratch_;
  }
  uint32_t start = Start(pos);
  uint32_t n = buf_->bytes[start];
  // Length byte and text are checked together before the cursor moves, so a failure leaves it on
  // the length byte.
  if (!Have(1 + n, pos, required, MS_ERR_SMALL_STRING)) {
    SetScratch(nullptr, 0);
    return scratch_;
  }
  SetScratch(buf_->bytes + start + 1, n);
  if (pos == -1) position_ += 1 + n;
  return scratch_;
}

// ---------------------------------------------------------------- binaries

bool TMemoryStream::PeekCount(int pos, unsigned char required, uint32_t unit, bool isSigned,
                              const char* shortMsg, const char* longMsg, uint32_t& raw) const {
  // Looks at the four-byte count without moving the cursor; the caller consumes it afterwards. The
  // unit is the least number of bytes an element takes, so a count of 5 with unit 31 needs 155
  // bytes behind the count.
  if (!Have(4, pos, required, shortMsg)) return false;
  std::memcpy(&raw, buf_->bytes + Start(pos), 4);
  if (swap_) raw = ByteSwap(raw);
  // A signed count of zero or less is accepted as it is; the loops of the callers then run no
  // times.
  if (isSigned && int32_t(raw) <= 0) return true;
  // A length or count that the bytes after it cannot hold is refused before
  // anything is sized by it.
  if (uint64_t{raw} * unit > Available(pos) - 4) {
    if (required) DoAssert(__FILE__, __LINE__, longMsg, 0);
    return false;
  }
  return true;
}

uint32_t TMemoryStream::ReadMSBinSize(int pos, unsigned char required) {
  uint32_t n;
  // The cursor stays on the length, so the caller can allocate and then call ReadMSBin at the same
  // place.
  return PeekCount(pos, required, 1, false, "Invalid ReadMSInt", MS_ERR_BIN_LENGTH, n) ? n : 0;
}

uint32_t TMemoryStream::ReadMSBin(void* dst, uint32_t room, int pos, unsigned char required) {
  uint32_t n;
  if (!PeekCount(pos, required, 1, false, "Invalid ReadMSInt", MS_ERR_BIN_LENGTH, n)) return 0;
  // With no destination just an empty binary passes the test below.
  if (dst == nullptr) room = 0;
  // Data larger than the room is refused as a whole; no part of it is copied.
  if (n > room) {
    if (required) DoAssert(__FILE__, __LINE__, MS_ERR_BIN_LENGTH, 0);
    return 0;
  }
  if (n > 0) std::memcpy(dst, buf_->bytes + Start(pos) + 4, n);
  if (pos == -1) position_ += 4 + n;
  return n;
}

uint32_t TMemoryStream::ReadMSBin(void* dst, int pos, unsigned char required) {
  // No limit is applied here, so dst must hold the full length, which ReadMSBinSize tells
  // beforehand.
  return ReadMSBin(dst, UINT32_MAX, pos, required);
}

void TMemoryStream::WriteMSBin(const void* data, int n, int pos, unsigned char reserve) {
  if (n < 0) DoAssert(__FILE__, __LINE__, "Invalid negative buffer size on TMemoryStream::WriteMSBin", 0);
  if (reserve) {
    uint64_t room = (pos == -1 ? uint64_t{headerSize_} + position_ : uint64_t(pos)) + 4 + uint64_t(n);
    // Reserves room for length and data at once, so the two writes below need not grow the block
    // separately. A total above the maximum is left for Write to report.
    if (room <= kMaxCapacity) Unlink(uint32_t(room), 0);
  }
  WriteMSInt(n, pos);
  Write(data, uint32_t(n), pos == -1 ? -1 : pos + 4);
}

void TMemoryStream::WriteMSBinaryBuffer(tBinaryBuffer& buffer, int pos) {
  WriteMSBin(buffer.data(), buffer.size(), pos, 0);
}

void TMemoryStream::ReadMSBinaryBuffer(tBinaryBuffer& buffer, int pos, unsigned char required) {
  // The size is demanded as required, whatever the caller passed. It is a peek, so ReadMSBin below
  // finds the length again.
  uint32_t n = ReadMSBinSize(pos, 1);
  // The extra byte also gives an empty binary a buffer of non-zero size.
  buffer = new tBinaryRef(int32_t(n + 1));
  ReadMSBin(buffer.data(), n, pos, required);
}

// ---------------------------------------------------------------- lists

void TMemoryStream::WriteMSStringList(tStringList& list, int pos) {
  int32_t count = list.GetCount();
  WriteMSInt(count, pos);
  // Just the count honours pos; the strings go to the cursor one after another.
  for (int32_t i = 0; i < count; ++i) WriteMSString(list.GetString(i), -1);
}

void TMemoryStream::ReadMSStringList(tStringList& list, int pos, unsigned char required) {
  uint32_t raw;  // each string takes at least its zero byte
  if (!PeekCount(pos, required, 1, true, MS_ERR_STRING_LIST, MS_ERR_STRING_LIST, raw)) return;
  // The count is already known from the peek; this call moves the cursor past it.
  ReadMSInt(pos, 1);
  int32_t count = int32_t(raw);
  // AddString copies the text, which matters because each read reuses the scratch string.
  for (int32_t i = 0; i < count; ++i) list.AddString(ReadMSString(-1, 1).c_str());
}

namespace {
// Lowers the depth again however the scope is left, so an early return or an exception cannot
// leave it raised.
struct DepthGuard {
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
  int& depth;
};
}  // namespace

void TMemoryStream::WriteMSVariant(tVariant& v, int) {
  char letter = v.type;
  // A text with a zero byte inside would be cut by the NUL-terminated form, so it travels as 'I'
  // with a length: "a\0b" is stored as length 3 and three bytes. The reader then gets type 'I',
  // not 'C'.
  if (letter == 'C' && v.value.s != nullptr &&
      std::memchr(v.value.s->c_str(), 0, size_t(v.value.s->Length())) != nullptr) {
    letter = 'I';
  }
  WriteMSChar(letter, -1);
  switch (letter) {
    case 'A':
      if (v.value.a != nullptr) {
        WriteMSVariantList(*v.value.a, -1);
      } else {
        // A missing list is stored as a count of 0, so it reads back as an empty list.
        WriteMSInt(0, -1);
      }
      break;
    case 'C':
      if (v.value.s != nullptr) {
        WriteMSString(*v.value.s, -1);
      } else {
        WriteMSString(static_cast<const char*>(nullptr), -1);
      }
      break;
    case 'I':
      WriteMSBin(v.value.s->c_str(), v.value.s->Length(), -1, 0);
      break;
    case 'D':
      WriteMSDatetime(v.value.d, -1);
      break;
    case 'L':
      WriteMSBoolean(v.value.l, -1);
      break;
    case 'N':
      WriteMSDouble(v.value.n, -1);
      break;
    // Other types consist of their letter alone; the reader likewise takes nothing more for them.
    default:
      break;
  }
}

void TMemoryStream::ReadMSVariant(tVariant& v, int pos, unsigned char required) {
  if (!Have(1, pos, required, MS_ERR_VARIANT)) return;
  // Lists may hold lists, and each level is a further recursion, so the bound keeps nested input
  // from using up the stack. The test comes before the letter is consumed.
  if (variantDepth_ >= kMaxVariantDepth) {
    if (required) DoAssert(__FILE__, __LINE__, MS_ERR_VARIANT, 0);
    return;
  }
  char letter = ReadMSChar(pos, 1);
  // Has to come first: the cases below write through value.a and value.s and rely on this call
  // having set them up for the letter.
  v.ValueType(letter);
  switch (letter) {
    case 'A': {
      DepthGuard guard(variantDepth_);
      ReadMSVariantList(*v.value.a, -1, required);
      break;
    }
    case 'C': {
      tString& s = ReadMSString(-1, required);
      *v.value.s = s;
      break;
    }
    case 'I': {
      uint32_t n;
      if (!PeekCount(-1, required, 1, false, "Invalid ReadMSInt", MS_ERR_BIN_LENGTH, n)) break;
      tString* s = v.value.s;
      // Skips the length just peeked, so the read below starts at the data and goes straight into
      // the string's buffer.
      position_ += 4;
      if (n == 0) break;
      s->Unlink(int32_t(n));
      Read(s->Text(), n, -1);
      s->SetLength(int32_t(n));
      break;
    }
    case 'D':
      v.value.d = ReadMSDatetime(-1, required);
      break;
    case 'L':
      v.value.l = ReadMSBoolean(-1, required);
      break;
    case 'N':
      v.value.n = ReadMSDouble(-1, required);
      break;
    default:
      break;
  }
}

void TMemoryStream::WriteMSVariantList(tVariantList& list, int pos) {
  int32_t count = list.Count();
  WriteMSInt(count, pos);
  for (int32_t i = 0; i < count; ++i) WriteMSVariant(*list[i], -1);
}

void TMemoryStream::ReadMSVariantList(tVariantList& list, int pos, unsigned char required) {
  uint32_t raw;  // each variant takes at least its letter
  if (!PeekCount(pos, required, 1, true, "Invalid ReadMSInt", MS_ERR_VARIANT_LIST, raw)) return;
  ReadMSInt(pos, 1);
  int32_t count = int32_t(raw);
  if (count < 1) return;
  // Entries already in the list are kept. The count has passed the check against the bytes left,
  // which bounds this reservation.
  list.SetCapacity(list.Count() + count);
  for (int32_t i = 0; i < count; ++i) {
    tVariant* v = new tVariant();
    // Added before it is read, so the list already holds the element if reading it fails.
    list.Add(v);
    ReadMSVariant(*v, -1, required);
  }
}

// ---------------------------------------------------------------- monitor records

void TMemoryStream::WriteMSMonitorUserInfo(tMonitorUserInfo& info, int pos) {
  WriteMSString(info.str[0], pos);
  WriteMSString(info.str[1], -1);
  WriteMSHandleT(uint32_t(info.num[0]), -1);
  for (int i = 2; i <= 6; ++i) WriteMSString(info.str[i], -1);
  WriteMSInt(info.num[1], -1);
  WriteMSInt(info.num[2], -1);
  WriteMSString(info.str[7], -1);
  WriteMSInt(info.num[3], -1);
  WriteMSString(info.str[8], -1);
  WriteMSInt(info.num[4], -1);
  // Entry 10 goes before entry 9, and the numbers stand between the texts. ReadMSMonitorUserInfo
  // repeats exactly this order, so a change has to be made in both.
  WriteMSString(info.str[10], -1);
  WriteMSString(info.str[9], -1);
}

void TMemoryStream::ReadMSMonitorUserInfo(tMonitorUserInfo& info, int pos, unsigned char required) {
  // The texts are demanded as required in each case; the caller's flag reaches the numbers alone.
  info.str[0] = ReadMSString(pos, 1);
  info.str[1] = ReadMSString(-1, 1);
  info.num[0] = int32_t(ReadMSHandleT(-1, required));
  for (int i = 2; i <= 6; ++i) info.str[i] = ReadMSString(-1, 1);
  info.num[1] = ReadMSInt(-1, required);
  info.num[2] = ReadMSInt(-1, required);
  info.str[7] = ReadMSString(-1, 1);
  info.num[3] = ReadMSInt(-1, required);
  info.str[8] = ReadMSString(-1, 1);
  info.num[4] = ReadMSInt(-1, required);
  info.str[10] = ReadMSString(-1, 1);
  info.str[9] = ReadMSString(-1, 1);
}

void TMemoryStream::WriteMSMonitorUserInfoList(tMonitorUserInfoList& list, int pos) {
  int32_t count = list.Count();
  WriteMSInt(count, pos);
  for (int32_t i = 0; i < count; ++i) WriteMSMonitorUserInfo(*list[i], -1);
}

void TMemoryStream::ReadMSMonitorUserInfoList(tMonitorUserInfoList& list, int pos,
                                              unsigned char required) {
  uint32_t raw;  // a record takes at least 11 zero bytes and 20 integer bytes
  // A count of 3 is accepted when at least 93 bytes follow it.
  if (!PeekCount(pos, required, 31, true, MS_ERR_MONITOR_LIST, MS_ERR_MONITOR_LIST, raw)) return;
  ReadMSInt(pos, 1);
  int32_t count = int32_t(raw);
  for (int32_t i = 0; i < count; ++i) {
    auto* info = new tMonitorUserInfo();
    list.Add(info);
    ReadMSMonitorUserInfo(*info, -1, required);
  }
}

// ---------------------------------------------------------------- symbol table

const char* TMemoryStream::ReadSymbol(tSymTab* table, unsigned char lookup, unsigned char required,
                                      char end) {
  uint32_t avail = Available(-1);
  if (avail == 0) {
    if (required) DoAssert(__FILE__, __LINE__, "Invalid TMemoryStream::ReadMSString", 0);
    return nullptr;
  }
  const unsigned char* start = buf_->bytes + Start(-1);
  const void* stop = std::memchr(start, end, avail);
  if (stop == nullptr) {
    if (required) DoAssert(__FILE__, __LINE__, "Invalid String Len TMemoryStream::ReadMSString", 0);
    return nullptr;
  }
  uint32_t n = uint32_t(static_cast<const unsigned char*>(stop) - start);
  // The scratch copy gives the look-up a NUL-terminated text, which the bytes in the block need
  // not be.
  SetScratch(start, n);
  // Without a table the text is still consumed and the result is null, so null alone does not mean
  // that reading failed.
  const char* ref = table != nullptr ? table->getSymTabRefLocked(scratch_.c_str(), int32_t(n), lookup) : nullptr;
  position_ += n + 1;
  return ref;
}

const char* TMemoryStream::ReadMSSymTab(tSymTab* table, unsigned char lookup, unsigned char required) {
  return ReadSymbol(table, lookup, required, '\0');
}

const char* TMemoryStream::ReadProgramName(tSymTab* table, unsigned char lookup,
                                           unsigned char required) {
  // The backslash ends the name and is consumed: from "PROG\REST" the symbol is "PROG" and the
  // cursor stands on "R".
  return ReadSymbol(table, lookup, required, '\\');
}

// ---------------------------------------------------------------- stream to stream

void TMemoryStream::WriteStream(TMemoryStream* src) {
  // The length covers the whole source block including its header area; a null source is stored as
  // length 0.
  uint32_t n = src != nullptr ? src->buf_->size : 0;
  WriteMSUint(n, -1);
  if (n > 0) Write(src->buf_->bytes, n, -1);
}

uint32_t TMemoryStream::ReadStream(TMemoryStream* dst, unsigned char required) {
  // Source and destination must differ, because the copy starts at offset 0 and would overwrite
  // the bytes being read.
  if (dst == this) DoAssert(__FILE__, __LINE__, MS_ERR_STREAM_LENGTH, 0);
  uint32_t n;
  if (!PeekCount(-1, required, 1, false, "Invalid ReadMSUint", MS_ERR_STREAM_LENGTH, n)) return 0;
  // A message shorter than the destination's header has no payload to count from.
  if (dst != nullptr && n < dst->headerSize_) {
    if (required) DoAssert(__FILE__, __LINE__, MS_ERR_STREAM_LENGTH, 0);
    return 0;
  }
  position_ += 4;
  if (dst != nullptr) {
    // Offset 0 puts the message over the destination's header area too, matching what WriteStream
    // stored.
    if (n > 0) dst->Write(buf_->bytes + Start(-1), n, 0);
    // Sets the size to exactly n: a destination that held 50 bytes has 20 after a message of 20,
    // and its cursor is pulled back if needed.
    dst->BufferSize(n, 0);
  }
  // Runs for a null destination as well, so passing null skips one embedded stream.
  position_ += n;
  return n;
}

// ---------------------------------------------------------------- text forms

tString TMemoryStream::toHexString() const {
  static const char digits[] = "0123456789ABCDEF";
  uint32_t n = buf_->size;
  tString out;
  if (n == 0) return out;
  out.Unlink(int32_t(n * 2));
  char* p = out.Text();
  for (uint32_t i = 0; i < n; ++i) {
    // The high half of the byte comes first, so 0x3F becomes "3F". The header area is part of the
    // output.
    p[2 * i] = digits[buf_->bytes[i] >> 4];
    p[2 * i + 1] = digits[buf_->bytes[i] & 0xF];
  }
  out.SetLength(int32_t(n * 2));
  return out;
}

void TMemoryStream::fromHexString(tString& text) {
  text.TrimRight();
  text.TrimLeft();
  // Trimming and raising the letters happen in the caller's string. The digit table has capitals,
  // so lower-case input needs this step.
  text.ToUpper();
  static const char digits[] = "0123456789ABCDEF";
  int32_t len = text.Length();
  if (len % 2 != 0) DoAssert(__FILE__, __LINE__, "string index out of bounds", 0);
  std::vector<unsigned char> bytes(size_t(len / 2));
  const char* s = text.c_str();
  for (int32_t i = 0; i < len; ++i) {
    const char* d = std::strchr(digits, s[i]);
    // strchr also finds the table's closing NUL, so a zero character in the text needs its own
    // test.
    if (d == nullptr || s[i] == 0) DoAssert(__FILE__, __LINE__, nullptr, 0);
    int v = int(d - digits);
    // The even character sets the high half and the odd one fills the low half: "3F" gives 0x30,
    // then 0x3F.
    bytes[size_t(i / 2)] = static_cast<unsigned char>(i % 2 == 0 ? v << 4 : bytes[size_t(i / 2)] | v);
  }
  // The stream is emptied after the whole text has been decoded into the separate array.
  Clear();
  if (!bytes.empty()) Write(bytes.data(), uint32_t(bytes.size()), -1);
}

void TMemoryStream::doCrp(const unsigned char* key, int keyLen, unsigned char, unsigned char* buf,
                          int bufLen) {
  if (keyLen <= 0 || bufLen <= 0 || key == nullptr || buf == nullptr) return;
  int k = 0;
  for (int i = 0; i < bufLen; ++i) {
    // The counter runs from 0 to keyLen inclusive, and at keyLen the byte passes unchanged. With a
    // key of 3 bytes, bytes 0 to 2 are combined, byte 3 is left and byte 4 starts again at key[0].
    // Being an exclusive-or, a second call with the same key restores the data, so this period
    // must stay the same on both sides.
    if (k < keyLen) buf[i] ^= key[k];
    k = k == keyLen ? 0 : k + 1;
  }
}

namespace {

// The order in which one mixing pass takes the bytes: from what is left, the
// last byte when an odd number is left, else the byte just before the middle.
std::vector<int> MixOrder(int len) {
  std::vector<int> left(static_cast<size_t>(len), 0);
  for (int i = 0; i < len; ++i) left[size_t(i)] = i;
  std::vector<int> order;
  order.reserve(size_t(len));
  while (!left.empty()) {
    size_t n = left.size();
    // For a length of 5 the order is 4, 1, 3, 0, 2. Each index is taken once, which makes the pass
    // reversible.
    size_t at = n % 2 == 1 ? n - 1 : n / 2 - 1;
    order.push_back(left[at]);
    // Closes the gap, so the next position refers to the bytes still left. The shifting makes the
    // work grow with the square of the length.
    left.erase(left.begin() + long(at));
  }
  return order;
}

}  // namespace

// Rearranges the bytes in place; direction 1 undoes direction 0 for the same length. Other
// directions, a null buffer and lengths below 2 change nothing.
void mixbytes(unsigned char* buf, int len, int direction) {
  if (buf == nullptr || len <= 1 || (direction != 0 && direction != 1)) return;
  std::vector<int> order = MixOrder(len);
  std::vector<unsigned char> tmp(static_cast<size_t>(len), 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < len; ++k) {
      if (direction == 0) {
        // Direction 0 collects by the order and direction 1 puts back by it. "abcde" becomes
        // "ebdac" after the first pass and "cbaed" after the second.
        tmp[size_t(k)] = buf[order[size_t(k)]];
      } else {
        tmp[size_t(order[size_t(k)])] = buf[k];
      }
    }
    // The second pass works on the result of the first, so the copy belongs inside the loop.
    std::memcpy(buf, tmp.data(), size_t(len));
  }
}
