// Growable byte buffer in which the binary browser messages are assembled:
// raw bytes, little-endian fixed-width integers and strings prefixed by a
// 32-bit little-endian length.
#pragma once

#include <cstdint>

namespace utils {

class Buffer {
 public:
  explicit Buffer(unsigned long initialCapacity);
  virtual ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  virtual bool isEmpty();
  // Drops the contents and starts again with fresh storage of the same capacity.
  virtual void clear();

  unsigned char* data() { return m_data; }
  const unsigned char* data() const { return m_data; }
  // The capacity, not the number of bytes written; the two agree after shrink().
  uint32_t size() const { return m_capacity; }
  // Number of bytes appended so far.
  uint32_t offset() const { return m_offset; }

  // Resizes the storage to exactly n bytes (contents kept up to the smaller
  // size). False, with nothing changed, when the allocator fails.
  bool unlinkSendBuffer(unsigned long n);

  // Copies len bytes to the end (pos -1) or to an explicit position; only an
  // append moves the offset. Returns len, or 0 when len is 0 or the storage
  // cannot grow (the buffer is then unchanged).
  uint32_t write(const void* src, uint32_t len, int32_t pos = -1);
  uint32_t write_byte(char c);
  uint32_t write_int16(int v);
  uint32_t write_int32(long v);
  uint32_t write_int64(long long v);
  // A 4-byte little-endian length, then the bytes; returns what the byte append
  // returned (len or 0).
  uint32_t write_string(char* s, unsigned long len);
  uint32_t write_string(const char* s, unsigned long len);
  // Gives back the slack: capacity becomes the written length.
  void shrink();

 private:
  uint32_t m_capacity;
  unsigned char* m_data;
  uint32_t m_offset;
};

}  // namespace utils
