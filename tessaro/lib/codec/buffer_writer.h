// The binary browser writer: one growing buffer of frames (code, component
// handle, then the fields the message's write_buffer appends), all numbers
// little-endian. Texts go out as UTF-8 with a 32-bit byte count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/codec/field_forms.h"
#include "lib/codec/message_writer.h"
#include "lib_base/critsec.h"
#include "lib_base/datetime.h"
#include "remote/field_types.h"
#include "remote/fieldcodec.h"
#include "utils/buffer.h"


class BufferWriter : public MessageWriter, public orh::codec::BufferFieldWriter {
 public:
  explicit BufferWriter(const std::string& charset);
  ~BufferWriter() override;

  bool isEmpty() override;
  // Under the writer's lock, so that frames written by several threads never
  // interleave: counts the message, appends its code and handle, then its
  // fields.
  void write_message(TMessage* msg) override;
  // Drops the frames and the count.
  void clear() override;
  uint64_t heldBytes() override;
  // A message's fields, one primitive per field (write_message holds the lock).
  void writeFields(void* obj, const orh::codec::Side& side) override;

  uint32_t offset() const { return buffer_.offset(); }
  unsigned char* getSendBuffer();
  // Shrinks the storage to the bytes written and returns it (null when empty);
  // getSendBufferSize then gives their number.
  unsigned char* getShrinkedSendBuffer();
  uint32_t getSendBufferSize();
  // Inserts the message count (4 bytes) and then all frames at the start of out.
  void getMessageBuffer(std::vector<char>* out);
  static std::string msdatetime_to_string(long double date, bool flag);

  // Fixed-width fields.
  void write_mschar(char v) { put(&v, 1); }
  void write_msboolean(unsigned char v) { put(&v, 1); }
  void write_msmsg(uint16_t v) { put(&v, 2); }
  void write_mshandlec(uint16_t v) { put(&v, 2); }
  void write_mscoords(int16_t v) { put(&v, 2); }
  void write_mskeycode(int16_t v) { put(&v, 2); }
  void write_msword(uint16_t v) { put(&v, 2); }
  void write_msint(int32_t v) { put(&v, 4); }
  void write_int(int32_t v) { put(&v, 4); }
  void write_msuint(uint32_t v) { put(&v, 4); }
  void write_mshandlet(uint32_t v) { put(&v, 4); }
  void write_mshandlew(uint32_t v) { put(&v, 4); }
  void write_mshandlef(int32_t v) { put(&v, 4); }
  void write_mscolor(int32_t v) { put(&v, 4); }
  void write_msint64(int64_t v) { put(&v, 8); }
  void write_msfiletime(int64_t v) { put(&v, 8); }
  void write_msdouble(double v) { put(&v, 8); }

  // Composite fields.
  void write_tstring(const tString& text);
  // A 32-bit count and the bytes, unconverted.
  void write_stdstring(const std::string& text);
  void write_msdatetime(long double date);
  void write_tstringlist(const tStringList& list);
  void write_tbinarybuffer(const TBinaryBuffer& buffer);
  void write_tmemorystream(const TMemoryStream& stream);
  void write_tbinarylist(const tBinaryList& list);
  void write_tvariant(const tVariant& v);
  void write_tvariantlist(const tVariantList& list);
  void write_tvalue(const TValue& v);

 private:
  // Numbers are copied as they lie in memory: the host is little-endian.
  void put(const void* p, uint32_t n) { buffer_.write(p, n); }
  // Text form of n code-page bytes (up to the first zero byte).
  void putText(const char* p, size_t n);

  utils::Buffer buffer_;
  tCriticalSection lock_;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the browser forms are written from memory as little-endian");
