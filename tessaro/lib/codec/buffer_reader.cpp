/*
 * Decodes the fields of one browser request by moving a cursor over its bytes. Fixed-width fields
 * go straight through read, while texts, dates and binaries read a 4-byte length with count32 and
 * then their bytes with take, which stops at the end of the request and records the overrun. Lists
 * bound their count before looping and check again before each entry. The cursor never passes
 * length_, and the subtractions that work out the remaining bytes depend on that.
 */
#include "lib/codec/buffer_reader.h"

#include <cstring>

#include "lib/codec/datefield.h"
#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "remote/fieldvalues.h"

BufferReader::BufferReader(const char* data, unsigned int length)
    : language(false), codePage_("ISO-8859-1"), length_(data != nullptr ? length : 0), data_(data), position_(0) {}

uint32_t BufferReader::read(void* dst, uint32_t n, int pos) {
  uint32_t at;
  if (pos == -1) {
    at = static_cast<uint32_t>(position_);
  } else if (pos >= 0 && static_cast<uint32_t>(pos) <= length_) {
    at = static_cast<uint32_t>(pos);
  } else {
    return 0;
  }
  // The checks above keep at within length_, so this unsigned subtraction cannot wrap; an offset
  // equal to length_ simply copies nothing.
  const uint32_t avail = length_ - at;
  const uint32_t got = n < avail ? n : avail;
  if (got > 0) std::memcpy(dst, data_ + at, got);
  if (pos == -1) position_ += static_cast<int32_t>(got);
  return got;
}

uint32_t BufferReader::readString(std::string* out, uint32_t n, int pos) {
  uint32_t at = pos == -1 ? static_cast<uint32_t>(position_) : static_cast<uint32_t>(pos);
  if (pos < -1 || at > length_) return 0;
  const uint32_t avail = length_ - at;
  const uint32_t got = n < avail ? n : avail;
  if (n > avail) overran_ = true;
  // The cursor moves by the bytes taken, not by the text kept: the five bytes "ab", zero, "cd"
  // give "ab" and advance it by 5.
  out->assign(data_ + at, codec::textLength(data_ + at, got));
  if (pos == -1) position_ += static_cast<int32_t>(got);
  return got;
}

uint32_t BufferReader::count32() {
  uint32_t n = 0;
  read(&n, 4);
  return n;
}

// Returns a pointer into the request, not a copy, and no zero byte need follow it, so callers must
// stay within *got. With 6 bytes left and n = 10, *got is 6 and overran_ is set.
const char* BufferReader::take(uint32_t n, uint32_t* got) {
  const uint32_t avail = left();
  *got = n < avail ? n : avail;
  if (n > avail) overran_ = true;
  const char* p = data_ + position_;
  position_ += static_cast<int32_t>(*got);
  return p;
}

int32_t BufferReader::listCount(uint32_t least) {
  auto count = static_cast<int32_t>(count32());
  // With 20 bytes left and entries of at least 4, a count of 1000 becomes 5. A negative count
  // passes through, and the callers' loops then do not run.
  const uint32_t most = left() / least;
  if (count > 0 && static_cast<uint32_t>(count) > most) {
    overran_ = true;
    count = static_cast<int32_t>(most);
  }
  return count;
}

void BufferReader::entryStarts(uint32_t least) {
  // listCount assumes entries of the smallest size, so an earlier one can use up the rest: with 12
  // bytes left and a count of 2, a first text of 8 bytes plus its length leaves nothing for the
  // second.
  if (left() < least) overran_ = true;
}

void BufferReader::read_bool(bool& v) {
  // Going through a byte turns any non-zero value into true instead of copying it into the bool's
  // storage.
  unsigned char b = v ? 1 : 0;
  if (read(&b, 1) == 1) v = b != 0;
}

// Converts from UTF-8 to the code page, whereas read_stdstring keeps the bytes as they came.
void BufferReader::read_tstring(tString& text) {
  uint32_t got;
  const char* p = take(count32(), &got);
  const codec::CodePage::Text t = codePage_.fromUtf8(p, codec::textLength(p, got));
  codec::assign(text, t.data, t.size);
}

void BufferReader::read_stdstring(std::string& text) { readString(&text, count32()); }

void BufferReader::read_msdatetime(long double& date) {
  uint32_t got;
  const char* p = take(count32(), &got);
  const auto n = static_cast<uint32_t>(codec::textLength(p, got));
  date = codec::hasDateSeparators(p, n) ? codec::parseDate(p, n, language) : 0;
}

void BufferReader::read_tstringlist(tStringList& list) {
  list.ClearList();
  // Every text takes at least its 4-byte count.
  const int32_t count = listCount(4);
  codec::StringListAppender append(list);
  tString text;
  for (int32_t i = 0; i < count; ++i) {
    entryStarts(4);
    read_tstring(text);
    append.add(text.c_str());
  }
}

void BufferReader::read_tbinarybuffer(TBinaryBuffer& buffer) {
  const uint32_t n = count32();
  if (n == 0) return;
  uint32_t got;
  const char* p = take(n, &got);
  // A length was claimed but no bytes follow: the buffer is emptied, unlike a length of 0, which
  // keeps the old content.
  if (got == 0) {
    buffer.Clear();
    return;
  }
  buffer.SetLength(got);
  std::memcpy(buffer.data, p, got);
}

void BufferReader::read_tmemorystream(TMemoryStream& stream) {
  const uint32_t n = count32();
  if (n == 0) return;
  uint32_t got;
  const char* p = take(n, &got);
  // The stream's buffer includes its header, so that is added to the payload's size.
  stream.BufferSize(stream.HeaderSize() + got);
  if (got > 0) std::memcpy(stream.Payload(), p, got);
}

void BufferReader::read_tbinarylist(tBinaryList& list) {
  const int32_t count = listCount(4);
  for (int32_t i = 0; i < count; ++i) {
    entryStarts(4);
    auto n = static_cast<int32_t>(count32());
    uint32_t got;
    // A negative length takes no bytes and is not an overrun; the element is still added, so later
    // entries keep their positions.
    const char* p = take(n > 0 ? static_cast<uint32_t>(n) : 0, &got);
    auto* element = new tBinaryBuffer();
    list.Add(element);
    *element = new tBinaryRef(static_cast<int32_t>(got));
    if (got > 0) std::memcpy(element->data(), p, got);
  }
}

void BufferReader::read_tvariant(tVariant& v) {
  char letter = '0';
  read(&letter, 1);
  // Must come before the switch, which goes by v.type and, for 'C', writes through v.value.s.
  v.ValueType(letter);
  switch (v.type) {
    case 'C':
      read_tstring(*v.value.s);
      break;
    case 'D':
      read_msdatetime(v.value.d);
      break;
    case 'L':
      read(&v.value.l, 1);
      break;
    case 'N':
      read(&v.value.n, 8);
      break;
    default:
      break;
  }
}

void BufferReader::read_tvariantlist(tVariantList& list) {
  // Every variant takes at least its letter.
  const int32_t count = listCount(1);
  for (int32_t i = 0; i < count; ++i) {
    entryStarts(1);
    auto* v = new tVariant();
    list.Add(v);
    read_tvariant(*v);
  }
}

void BufferReader::read_tvalue(TValue& v) {
  tVariant read;
  read_tvariant(read);
  codec::setValue(v, read, false);
}
