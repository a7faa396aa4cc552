#include "utils/buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace utils {

namespace {

// The wire is little-endian whatever the processor.
template <typename T>
uint32_t put_le(Buffer& b, T v, unsigned width) {
  unsigned char bytes[8];
  auto u = static_cast<unsigned long long>(v);
  for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * i));
  return b.write(bytes, width, -1);
}

}  // namespace

Buffer::Buffer(unsigned long initialCapacity)
    : m_capacity(static_cast<uint32_t>(initialCapacity)), m_data(nullptr), m_offset(0) {
  if (m_capacity > 0) {
    m_data = static_cast<unsigned char*>(std::malloc(m_capacity));
    // Without storage the buffer starts empty and grows on the first append.
    if (m_data == nullptr) m_capacity = 0;
  }
}

Buffer::~Buffer() { std::free(m_data); }

bool Buffer::isEmpty() { return m_offset == 0; }

void Buffer::clear() {
  std::free(m_data);
  m_data = m_capacity > 0 ? static_cast<unsigned char*>(std::malloc(m_capacity)) : nullptr;
  if (m_data == nullptr) m_capacity = 0;
  m_offset = 0;
}

bool Buffer::unlinkSendBuffer(unsigned long n) {
  if (n > std::numeric_limits<uint32_t>::max()) return false;
  if (n == 0) {
    std::free(m_data);
    m_data = nullptr;
    m_capacity = 0;
    if (m_offset > 0) m_offset = 0;
    return true;
  }
  auto* p = static_cast<unsigned char*>(std::realloc(m_data, n));
  if (p == nullptr) return false;
  m_data = p;
  m_capacity = static_cast<uint32_t>(n);
  // Keep the invariant offset <= capacity when the storage is cut below it.
  if (m_offset > m_capacity) m_offset = m_capacity;
  return true;
}

uint32_t Buffer::write(const void* src, uint32_t len, int32_t pos) {
  if (len == 0) return 0;
  if (pos < -1) return 0;
  uint64_t target = pos == -1 ? m_offset : static_cast<uint64_t>(pos);
  uint64_t needed = target + len;
  if (needed > std::numeric_limits<uint32_t>::max()) return 0;
  if (needed > m_capacity) {
    uint64_t grown = 2ull * m_capacity;
    if (grown < needed) grown = needed;
    if (grown > std::numeric_limits<uint32_t>::max()) grown = std::numeric_limits<uint32_t>::max();
    // The source may lie inside our own storage, which realloc can move.
    const auto* s = static_cast<const unsigned char*>(src);
    bool inside = m_data != nullptr && s >= m_data && s < m_data + m_capacity;
    size_t srcOffset = inside ? static_cast<size_t>(s - m_data) : 0;
    if (!unlinkSendBuffer(grown)) return 0;
    if (inside) src = m_data + srcOffset;
  }
  std::memmove(m_data + target, src, len);
  if (pos == -1) m_offset += len;
  return len;
}

uint32_t Buffer::write_byte(char c) { return write(&c, 1, -1); }
uint32_t Buffer::write_int16(int v) { return put_le(*this, v, 2); }
uint32_t Buffer::write_int32(long v) { return put_le(*this, v, 4); }
uint32_t Buffer::write_int64(long long v) { return put_le(*this, v, 8); }

uint32_t Buffer::write_string(const char* s, unsigned long len) {
  // A length that does not fit the 32-bit prefix would describe other bytes
  // than those written.
  if (len > std::numeric_limits<uint32_t>::max()) return 0;
  write_int32(static_cast<long>(len));
  return write(s, static_cast<uint32_t>(len), -1);
}

uint32_t Buffer::write_string(char* s, unsigned long len) { return write_string(static_cast<const char*>(s), len); }

void Buffer::shrink() {
  if (m_offset < m_capacity) unlinkSendBuffer(m_offset);
}

}  // namespace utils
