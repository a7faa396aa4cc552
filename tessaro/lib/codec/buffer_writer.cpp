/*
 * Collects outgoing messages as binary frames in one growing buffer and hands that buffer out for
 * sending. write_message appends a message's code, its component and then its fields, which go
 * through the field writers to put. Values of variable length are preceded by a 4-byte length, and
 * lists by a 4-byte count. The methods that inspect, clear or export the buffer take the same lock
 * as write_message; the field writers take none themselves and count on their caller holding it.
 */
#include "lib/codec/buffer_writer.h"

#include <cstring>

#include "lib/codec/datefield.h"
#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "remote/fieldvalues.h"
#include "remote/message.h"

namespace {
constexpr unsigned long kInitialCapacity = 4096;
}  // namespace

BufferWriter::BufferWriter(const std::string& charset) : MessageWriter(charset), buffer_(kInitialCapacity) {}

BufferWriter::~BufferWriter() = default;

bool BufferWriter::isEmpty() {
  tCriticalSectionLock hold(lock_);
  return buffer_.offset() == 0;
}

void BufferWriter::write_message(TMessage* msg) {
  // Held over the count and the whole message, so that another thread's message cannot land
  // between this one's header and fields, and an export cannot see a count that disagrees with the
  // frames.
  tCriticalSectionLock hold(lock_);
  ++messageCount;
  write_msmsg(msg->msgCode);
  write_mshandlec(msg->comp);
  msg->write_buffer(this);
}

void BufferWriter::clear() {
  tCriticalSectionLock hold(lock_);
  buffer_.clear();
  messageCount = 0;
}

uint64_t BufferWriter::heldBytes() {
  tCriticalSectionLock hold(lock_);
  return buffer_.offset();
}

// The pointer leads into the writer's own storage and the lock ends with the call, so the caller
// must keep other writers away while using it.
unsigned char* BufferWriter::getSendBuffer() {
  tCriticalSectionLock hold(lock_);
  return buffer_.data();
}

unsigned char* BufferWriter::getShrinkedSendBuffer() {
  tCriticalSectionLock hold(lock_);
  buffer_.shrink();
  // Null tells the caller that nothing has been written.
  return buffer_.offset() != 0 ? buffer_.data() : nullptr;
}

uint32_t BufferWriter::getSendBufferSize() {
  tCriticalSectionLock hold(lock_);
  return buffer_.size();
}

void BufferWriter::getMessageBuffer(std::vector<char>* out) {
  tCriticalSectionLock hold(lock_);
  buffer_.shrink();
  const auto count = static_cast<uint32_t>(messageCount);
  char head[4];
  std::memcpy(head, &count, 4);
  const auto* frames = reinterpret_cast<const char*>(buffer_.data());
  // Count and frames go in front of whatever out already holds: with two messages it begins with a
  // 4-byte 2, then the frames, then the earlier content. The writer keeps its frames until clear
  // is called.
  out->insert(out->begin(), head, head + 4);
  if (buffer_.offset() != 0) out->insert(out->begin() + 4, frames, frames + buffer_.offset());
}

std::string BufferWriter::msdatetime_to_string(long double date, bool flag) {
  char text[codec::kDateTextRoom];
  return std::string(text, codec::formatDate(date, flag, text));
}

void BufferWriter::putText(const char* p, size_t n) {
  const codec::CodePage::Text t = codePage().toUtf8(p, codec::textLength(p, n));
  // The length is taken after conversion, because a character of one byte in the code page can
  // need more in UTF-8: "é" in ISO-8859-1 goes out with length 2.
  const auto len = static_cast<int32_t>(t.size);
  put(&len, 4);
  if (len > 0) put(t.data, static_cast<uint32_t>(len));
}

void BufferWriter::write_tstring(const tString& text) { putText(text.c_str(), static_cast<size_t>(text.Length())); }

// Written without conversion and only up to the first zero byte, so the length sent can be smaller
// than text.size().
void BufferWriter::write_stdstring(const std::string& text) {
  const size_t n = codec::textLength(text.data(), text.size());
  const auto len = static_cast<uint32_t>(n);
  put(&len, 4);
  if (len > 0) put(text.data(), len);
}

void BufferWriter::write_msdatetime(long double date) {
  // Count and text in one append.
  char frame[4 + codec::kDateTextRoom];
  // Formatting at offset 4 leaves room for the length in front: a text of 10 characters makes one
  // append of 14 bytes.
  const auto n = static_cast<uint32_t>(codec::formatDate(date, language, frame + 4));
  std::memcpy(frame, &n, 4);
  put(frame, 4 + n);
}

void BufferWriter::write_tstringlist(const tStringList& list) {
  // The count goes out before the nodes are walked, so list.count must agree with the chain or the
  // fields after it would be read from the wrong place.
  write_int(list.count);
  for (const tStringList::Node* n = list.head; n != nullptr; n = n->next) putText(n->text, std::strlen(n->text));
}

void BufferWriter::write_tbinarybuffer(const TBinaryBuffer& buffer) {
  write_msuint(buffer.length);
  if (buffer.length > 0) put(buffer.data, buffer.length);
}

void BufferWriter::write_tmemorystream(const TMemoryStream& stream) {
  // Only the payload is sent; the stream's header is left out.
  const uint32_t n = stream.PayloadSize();
  write_msuint(n);
  if (n > 0) put(stream.Payload(), n);
}

void BufferWriter::write_tbinarylist(const tBinaryList& list) {
  write_int(list.Count());
  for (int32_t i = 0; i < list.Count(); ++i) {
    const tBinaryBuffer* b = list.Items()[i];
    // A null entry is sent as length 0, which keeps the number of entries equal to the count
    // already written.
    const int32_t n = b != nullptr ? b->size() : 0;
    write_int(n);
    if (n > 0) put(b->data(), static_cast<uint32_t>(n));
  }
}

void BufferWriter::write_tvariant(const tVariant& v) {
  write_mschar(v.type);
  switch (v.type) {
    case 'C':
      if (v.value.s != nullptr) {
        write_tstring(*v.value.s);
      } else {
        // The letter 'C' promises a length, so a missing string still writes one and reads back as
        // empty text.
        write_int(0);
      }
      break;
    case 'D':
      write_msdatetime(v.value.d);
      break;
    case 'L':
      write_msboolean(v.value.l);
      break;
    case 'N':
      write_msdouble(v.value.n);
      break;
    default:
      break;
  }
}

void BufferWriter::write_tvariantlist(const tVariantList& list) {
  write_int(list.Count());
  for (int32_t i = 0; i < list.Count(); ++i) {
    const tVariant* v = list.Items()[i];
    if (v != nullptr) {
      write_tvariant(*v);
    } else {
      // A null entry becomes the bare letter 'U', so the count still holds; write_tvalue, by
      // contrast, follows 'U' with a text.
      write_mschar('U');
    }
  }
}

void BufferWriter::write_tvalue(const TValue& v) {
  const char letter = v.type();
  write_mschar(letter);
  switch (letter) {
    case 'C': {
      const char* s = v.asString();
      putText(s != nullptr ? s : "", s != nullptr ? std::strlen(s) : 0);
      break;
    }
    case 'D':
      // A date of 0 or below is sent as an empty text, whereas write_tvariant formats whatever
      // date it holds.
      if (v.asDate() > 0) {
        write_msdatetime(v.asDate());
      } else {
        write_int(0);
      }
      break;
    case 'U':
    case 'I':
      // Both letters are followed by the text "null" with its length in front, not by an empty
      // payload.
      putText("null", 4);
      break;
    case 'L':
      write_msboolean(v.asBoolean());
      break;
    case 'N':
      write_msdouble(v.asNumeric());
      break;
    default:
      break;
  }
}
