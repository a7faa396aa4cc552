// TMemoryStream: the growable byte stream with a position that carries every
// message and transport pack exchanged with the application server, and its
// typed wire primitives (the field encoding of the client protocol).
//
// Storage: [header area][payload]. The position counts from the end of the
// header area. Positions given to Read, Write and the primitives: -1 is the
// current position (which then advances); a value >= 0 is an absolute offset
// into the storage, header included, and leaves the position alone.
//
// Numbers travel little-endian; with the swap flag set every multi-byte
// number is byte-reversed in both directions. Reads take a `required` flag:
// data that is missing (fewer bytes than the value needs, a length or count
// larger than the bytes that follow) is a DoAssert naming the primitive with
// it, and reads as 0 or empty, consuming nothing, without it.
#pragma once

#include <cstdint>

#include "lib_base/stringz.h"

class tStringList;
class tBinaryBuffer;
class tVariant;
class tVariantList;
class tFileList;
class tSymTab;
struct tMonitorUserInfo;
class tMonitorUserInfoList;

// The storage block: one heap allocation of 8 + capacity + 1 bytes.
struct tBuffer {
  uint32_t capacity;   // data bytes the block holds
  uint32_t size;       // data bytes in use, header area included
  unsigned char bytes[1];  // really capacity + 1 (one spare byte)

  static tBuffer* Make(uint32_t capacity);
  static void Release(tBuffer* b);
};

// Texts of the read failures that concern lengths and counts from the wire.
#define MS_ERR_BIN_LENGTH "Invalid ReadMSBin length"
#define MS_ERR_STREAM_LENGTH "Invalid ReadStream length"
#define MS_ERR_SMALL_STRING "Invalid ReadSmallMSString"
#define MS_ERR_STRING_LIST "Invalid ReadStringList"
#define MS_ERR_VARIANT "Invalid ReadMSVariant"
#define MS_ERR_VARIANT_LIST "Invalid ReadMSVariantList"
#define MS_ERR_MONITOR_LIST "Invalid tMonitorUserInfoList"

class TMemoryStream {
 public:
  // Largest storage the stream grows to.
  static constexpr uint32_t kMaxCapacity = 0xAAAAAAA9u;
  // Variants nest lists of variants; deeper input than this is refused.
  static constexpr int kMaxVariantDepth = 64;

  TMemoryStream();
  explicit TMemoryStream(uint32_t headerSize);
  // A copy of src: header size, position, scratch text and bytes; swap off.
  TMemoryStream(TMemoryStream* src, unsigned char flag);
  TMemoryStream(const TMemoryStream& src);
  TMemoryStream& operator=(const TMemoryStream& src);

  virtual ~TMemoryStream();

  // ---- Raw transfer and position ----
  // Copies up to n bytes; returns the count copied (0 past the end).
  virtual uint32_t Read(void* dst, uint32_t n, int pos = -1);
  // Writes n bytes (source may overlap the stream's own storage), growing
  // the stream; returns n.
  virtual uint32_t Write(const void* src, uint32_t n, int pos = -1);
  virtual uint32_t Position();
  // Sets the position, clamped to the payload; returns it.
  virtual uint32_t Position(uint32_t p);

  // ---- Fixed-width primitives ----
  virtual uint16_t ReadMSHandleC(int pos = -1, unsigned char required = 1);
  virtual void WriteMSHandleC(uint16_t v, int pos = -1);
  virtual int32_t ReadMSHandleF(int pos = -1, unsigned char required = 1);
  virtual void WriteMSHandleF(int32_t v, int pos = -1);
  virtual uint32_t ReadMSHandleT(int pos = -1, unsigned char required = 1);
  virtual void WriteMSHandleT(uint32_t v, int pos = -1);
  virtual uint32_t ReadMSHandleW(int pos = -1, unsigned char required = 1);
  virtual void WriteMSHandleW(uint32_t v, int pos = -1);
  virtual uint16_t ReadMSMsg(int pos = -1, unsigned char required = 1);
  virtual void WriteMSMsg(uint16_t v, int pos = -1);
  virtual int32_t ReadMSInt(int pos = -1, unsigned char required = 1);
  virtual int64_t ReadMSInt64(int pos = -1, unsigned char required = 1);
  virtual void WriteMSInt(int32_t v, int pos = -1);
  virtual void WriteMSInt64(int64_t v, int pos = -1);
  virtual void WriteMSShort(int16_t v, int pos = -1);
  // The pointer value itself, 64 bits.
  virtual void WriteMSInt64(void* p, int pos = -1);
  virtual uint32_t ReadMSUint(int pos = -1, unsigned char required = 1);
  virtual uint64_t ReadMSUint64(int pos = -1, unsigned char required = 1);
  virtual void WriteMSUint(uint32_t v, int pos = -1, unsigned char unused = 0);
  virtual void WriteMSUint64(uint64_t v, int pos = -1);
  virtual uint16_t ReadMSUint16(int pos = -1, unsigned char required = 1);
  virtual void WriteMSUint16(uint16_t v, int pos = -1);
  virtual int16_t ReadMSint16(int pos = -1, unsigned char required = 1);
  virtual void WriteMSint16(int16_t v, int pos = -1);
  virtual int32_t ReadMSColor(int pos = -1, unsigned char required = 1);
  virtual void WriteMSColor(int32_t v, int pos = -1);
  virtual char ReadMSChar(int pos = -1, unsigned char required = 1);
  virtual void WriteMSChar(char v, int pos = -1);
  virtual unsigned char ReadMSBoolean(int pos = -1, unsigned char required = 1);
  virtual void WriteMSBoolean(unsigned char v, int pos = -1);
  // A day number carried as an IEEE double.
  virtual long double ReadMSDatetime(int pos = -1, unsigned char required = 1);
  virtual void WriteMSDatetime(long double v, int pos = -1);
  virtual double ReadMSDouble(int pos = -1, unsigned char required = 1);
  virtual void WriteMSDouble(double v, int pos = -1);
  virtual char ReadMSDbgact(int pos = -1, unsigned char required = 1);
  virtual void WriteMSDbgact(char v, int pos = -1);
  virtual char ReadMSDbgenv(int pos = -1, unsigned char required = 1);
  virtual void WriteMSDbgenv(char v, int pos = -1);
  virtual int16_t ReadMSCoords(int pos = -1, unsigned char required = 1);
  virtual void WriteMSCoords(int16_t v, int pos = -1);
  virtual unsigned char ReadMSByte(int pos = -1, unsigned char required = 1);
  virtual int16_t ReadMSShort(int pos = -1, unsigned char required = 1);
  virtual void WriteMSByte(unsigned char v, int pos = -1);
  virtual int16_t ReadMSKeyCode(int pos = -1, unsigned char required = 1);
  virtual void WriteMSKeyCode(int16_t v, int pos = -1);
  virtual uint16_t ReadMSWord(int pos = -1, unsigned char required = 1);
  virtual void WriteMSWord(uint16_t v, int pos = -1);
  virtual int64_t ReadMSFileTime(int pos = -1, unsigned char required = 1);
  virtual void WriteMSFileTime(int64_t v, int pos = -1);

  // ---- Lists, variants, binaries, strings ----
  // [i32 count] then count strings; pos places the count only.
  virtual void ReadMSStringList(tStringList& list, int pos = -1, unsigned char required = 1);
  virtual void WriteMSStringList(tStringList& list, int pos = -1);
  // [letter][payload]; a 'C' text holding a zero byte travels as 'I' [u32 n][n bytes].
  virtual void ReadMSVariant(tVariant& v, int pos = -1, unsigned char required = 1);
  virtual void WriteMSVariant(tVariant& v, int pos = -1);
  // [i32 count] then count variants, appended to the list.
  virtual void ReadMSVariantList(tVariantList& list, int pos = -1, unsigned char required = 1);
  virtual void WriteMSVariantList(tVariantList& list, int pos = -1);
  virtual void WriteMSBinaryBuffer(tBinaryBuffer& buffer, int pos = -1);
  // The length is always required; the handle gets n + 1 bytes, the last one 0.
  virtual void ReadMSBinaryBuffer(tBinaryBuffer& buffer, int pos = -1, unsigned char required = 1);
  // The u32 length of the bin at pos, not consumed.
  virtual uint32_t ReadMSBinSize(int pos = -1, unsigned char required = 1);
  // Reads [u32 n][n bytes] into dst, which must hold n bytes (ReadMSBinSize);
  // returns the count copied.
  virtual uint32_t ReadMSBin(void* dst, int pos = -1, unsigned char required = 1);
  // n < 0: DoAssert "Invalid negative buffer size on TMemoryStream::WriteMSBin".
  // reserve: make room for the bin first.
  virtual void WriteMSBin(const void* data, int n, int pos = -1, unsigned char reserve = 0);
  // The characters, then a zero byte.
  virtual tString& ReadMSString(int pos = -1, unsigned char required = 1);
  virtual tString& ReadMSStringConst(int pos = -1, unsigned char required = 1);
  virtual void WriteMSString(const tString& s, int pos = -1);
  virtual void WriteMSStringWithoutTerm(const tString& s, int pos = -1);
  // A null text writes a single zero byte.
  virtual void WriteMSString(const char* s, int pos = -1);
  // [byte n][n bytes]
  virtual void WriteSmallBuffer(const void* data, unsigned char n, int pos = -1);
  virtual unsigned char ReadSmallBufferSize(int pos = -1, unsigned char required = 1);
  // n raw bytes (no length byte); returns the count copied.
  virtual uint32_t ReadSmallBufer(void* dst, unsigned char n, int pos = -1,
                                  unsigned char unused = 0);
  // [byte n][n characters], n <= 254, else DoAssert "Incompatible string size.".
  virtual void WriteSmallMSString(const tString& s, int pos = -1);
  virtual void WriteSmallMSString(const char* s, int pos = -1);
  virtual tString& ReadSmallMSString(int pos = -1, unsigned char required = 1);

  // As ReadMSBin, refusing a bin larger than room bytes.
  uint32_t ReadMSBin(void* dst, uint32_t room, int pos, unsigned char required);

  // File list: per entry name, size, time text, attributes; an empty name ends it.
  void WriteMSFileList(tFileList& list, int pos = -1);
  void ReadMSFileList(tFileList& list, int pos = -1, unsigned char required = 1);

  // Monitor records (11 strings and 5 integers) and their [i32 count] list.
  void WriteMSMonitorUserInfo(tMonitorUserInfo& info, int pos = -1);
  void ReadMSMonitorUserInfo(tMonitorUserInfo& info, int pos = -1, unsigned char required = 1);
  void WriteMSMonitorUserInfoList(tMonitorUserInfoList& list, int pos = -1);
  void ReadMSMonitorUserInfoList(tMonitorUserInfoList& list, int pos = -1,
                                 unsigned char required = 1);

  // A zero-terminated name interned in the table (null without a terminator).
  const char* ReadMSSymTab(tSymTab* table, unsigned char lookup, unsigned char required = 1);
  // The same for a name ending at the first backslash.
  const char* ReadProgramName(tSymTab* table, unsigned char lookup, unsigned char required = 1);

  // ---- Storage ----
  // Makes the capacity at least n (never shrinks).
  void Unlink(uint32_t n, unsigned char exact = 0);
  // Sets the size (never below the header size) and clamps the position.
  void BufferSize(uint32_t n, unsigned char exact = 0);
  // Empty payload, position 0; the capacity stays.
  void Clear() { BufferSize(headerSize_, 0); }
  // Payload bytes after the position.
  uint32_t Remain() const { return buf_->size - headerSize_ - position_; }

  // Appends [u32 n][the n bytes of src's storage, header included].
  void WriteStream(TMemoryStream* src);
  // Reads [u32 n][n bytes] into dst's storage from offset 0 and sets dst's
  // size to n (a null dst skips them); returns n.
  uint32_t ReadStream(TMemoryStream* dst, unsigned char required = 1);

  // Two upper-case hex digits per stored byte, header included.
  tString toHexString() const;
  // Trims and upper-cases text, clears the stream and writes the bytes the
  // digit pairs give at the position. An odd count or a character that is
  // not a hex digit is a DoAssert and leaves the stream as it was.
  void fromHexString(tString& text);

  // Repeating-key XOR: byte i is XORed with key[i mod (k + 1)] unless that
  // index is k. Applying it twice restores the buffer.
  static void doCrp(const unsigned char* key, int keyLen, unsigned char flag, unsigned char* buf,
                    int bufLen);

  // ---- Accessors ----
  unsigned char* Memory() const { return buf_->bytes; }
  uint32_t Size() const { return buf_->size; }
  uint32_t Capacity() const { return buf_->capacity; }
  uint32_t HeaderSize() const { return headerSize_; }
  unsigned char* Payload() const { return buf_->bytes + headerSize_; }
  uint32_t PayloadSize() const { return buf_->size - headerSize_; }
  unsigned char Swap() const { return swap_; }
  void SetSwap(unsigned char on) { swap_ = on ? 1 : 0; }
  uint32_t GrowthBlock() const { return growth_; }
  tString& Scratch() { return scratch_; }

 protected:
  // Bytes readable at pos (-1: the payload after the position; an offset:
  // the storage after it; anything else: none).
  uint32_t Available(int pos) const;
  // The short-data rule: with required a DoAssert with msg, else false.
  bool Have(uint32_t need, int pos, unsigned char required, const char* msg) const;
  // Peeks the 4-byte length or count at pos. False (with required: DoAssert)
  // when it is missing (shortMsg) or when raw x unit exceeds the bytes after
  // it (longMsg); a signed count of 0 or less is always accepted.
  bool PeekCount(int pos, unsigned char required, uint32_t unit, bool isSigned,
                 const char* shortMsg, const char* longMsg, uint32_t& raw) const;

 private:
  template <typename T>
  T ReadFixed(int pos, unsigned char required, const char* msg);
  template <typename T>
  void WriteFixed(T v, int pos);
  void CopyFrom(const TMemoryStream& src);
  void SetScratch(const unsigned char* p, uint32_t n);
  // Offset of the next byte a read at pos would take.
  uint32_t Start(int pos) const { return pos == -1 ? headerSize_ + position_ : uint32_t(pos); }
  const char* ReadSymbol(tSymTab* table, unsigned char lookup, unsigned char required, char end);

  uint32_t position_;
  uint32_t headerSize_;
  tString scratch_;
  tBuffer* buf_;
  unsigned char swap_;
  uint32_t growth_;
  int variantDepth_;
};

// Permutes buf in place: direction 0 mixes, 1 restores; other directions do nothing.
void mixbytes(unsigned char* buf, int len, int direction);
