// The binary browser reader: a cursor over the bytes of one browser request.
// Short data never fails: a fixed-width read takes the bytes that remain into
// the low-order bytes of the member and keeps the rest, a count or length
// starts at 0 so that a read at the end is empty, and every count or length
// is bounded by the bytes present, so that a short request cannot make the
// reader allocate what it does not hold. A count or length that claims more
// than is left is remembered (overran), so that the caller can refuse the
// request rather than take what was cut.
#pragma once

#include <cstdint>
#include <string>

#include "lib/codec/codepage.h"
#include "lib/codec/field_forms.h"
#include "lib_base/datetime.h"
#include "remote/field_types.h"
#include "remote/fieldcodec.h"


class BufferReader : public orh::codec::BufferFieldReader {
 public:
  // The request is not copied and must outlive the reader.
  BufferReader(const char* data, unsigned int length);

  // A message's fields, one primitive per field.
  void readFields(void* obj, const orh::codec::Side& side) override;

  // Copies min(n, bytes left) bytes from the cursor (pos -1, which then
  // advances) or from offset pos (the cursor stays); returns the count copied.
  uint32_t read(void* dst, uint32_t n, int pos = -1);
  // Reads up to n bytes into out, kept up to their first zero byte.
  uint32_t readString(std::string* out, uint32_t n, int pos = -1);

  // The session sets the terminal's code page before the fields are read.
  const std::string& charset() const { return codePage_.name(); }
  void setCharset(const std::string& charset) { codePage_.set(charset); }

  uint32_t length() const { return length_; }
  int32_t position() const { return position_; }
  uint32_t left() const { return length_ - static_cast<uint32_t>(position_); }
  // True once a text, binary, date or list claimed more bytes or entries than
  // the request holds after it (a field missing at the very end, count
  // included, reads as empty and is not counted). Reading goes on as before.
  bool overran() const { return overran_; }

  // Fixed-width fields.
  void read_mschar(char& v) { read(&v, 1); }
  void read_msboolean(unsigned char& v) { read(&v, 1); }
  void read_msbyte(unsigned char& v) { read(&v, 1); }
  void read_bool(bool& v);
  void read_msmsg(uint16_t& v) { read(&v, 2); }
  void read_mshandlec(uint16_t& v) { read(&v, 2); }
  void read_mscoords(int16_t& v) { read(&v, 2); }
  void read_mskeycode(int16_t& v) { read(&v, 2); }
  void read_msword(uint16_t& v) { read(&v, 2); }
  void read_msint(int32_t& v, int pos = -1) { read(&v, 4, pos); }
  void read_int(int32_t& v, int pos = -1) { read(&v, 4, pos); }
  void read_msuint(uint32_t& v) { read(&v, 4); }
  void read_uint(uint32_t& v, int pos = -1) { read(&v, 4, pos); }
  void read_mshandlet(uint32_t& v) { read(&v, 4); }
  void read_mshandlew(uint32_t& v) { read(&v, 4); }
  void read_mshandlef(int32_t& v) { read(&v, 4); }
  void read_mscolor(int32_t& v) { read(&v, 4); }
  void read_msint64(int64_t& v) { read(&v, 8); }
  void read_msfiletime(int64_t& v) { read(&v, 8); }
  void read_msdouble(double& v) { read(&v, 8); }

  // Composite fields.
  void read_tstring(tString& text);
  void read_stdstring(std::string& text);
  // A date text whose third and sixth characters are "/" gives its date;
  // any other text, an empty or short one included, gives 0.
  void read_msdatetime(long double& date);
  // Emptied first.
  void read_tstringlist(tStringList& list);
  // A length of 0 leaves the buffer (or stream) as it was.
  void read_tbinarybuffer(TBinaryBuffer& buffer);
  void read_tmemorystream(TMemoryStream& stream);
  // Appends to the list.
  void read_tbinarylist(tBinaryList& list);
  // The letter, then by letter "C"/"I" a text, "D" a date, "L" a byte, "N" a
  // double; a request that has ended reads as "0" without payload.
  void read_tvariant(tVariant& v);
  // Appends to the list.
  void read_tvariantlist(tVariantList& list);
  // Read in the variant form; "C", "I", "D", "L" and "N" set the value, any
  // other letter leaves it as it was.
  void read_tvalue(TValue& v);

  // True while the program's language is 2 (day numbers start one day later).
  bool language;

 private:
  // A count or length field: 0 when the request has ended.
  uint32_t count32();
  // The cursor's next n bytes (at most what is left); advances past them.
  const char* take(uint32_t n, uint32_t* got);
  // Bounds a list's count by the entries of at least `least` bytes that the
  // rest can hold; a larger count is remembered as an overrun.
  int32_t listCount(uint32_t least);
  // Before each entry of a list: an entry that starts past the end overran.
  void entryStarts(uint32_t least);

  codec::CodePage codePage_;
  uint32_t length_;
  const char* data_;
  int32_t position_;
  bool overran_ = false;
};
