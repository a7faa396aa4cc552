// Binary values: the shared, counted byte block tBinaryRef with its handle
// tBinaryBuffer, the owning list tBinaryList, and the plain TBinaryBuffer of
// the message layer.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "lib_base/array.h"

// A zero-filled block of `size` bytes shared by tBinaryBuffer handles. The
// count is plain: handles sharing one block stay on one thread.
class tBinaryRef {
 public:
  // Block not obtained (or a negative size): DoAssert "Invalid binary buffer".
  explicit tBinaryRef(int32_t size);
  virtual ~tBinaryRef();
  tBinaryRef(const tBinaryRef&) = delete;
  tBinaryRef& operator=(const tBinaryRef&) = delete;

  unsigned char* data;  // null when size is 0
  int32_t size;
  int32_t references;
};

// A handle owning one reference of a tBinaryRef (or none: an empty value).
class tBinaryBuffer {
 public:
  tBinaryBuffer() : ref(nullptr) {}
  // Shares the other handle's block.
  tBinaryBuffer(const tBinaryBuffer& other);
  tBinaryBuffer& operator=(const tBinaryBuffer& other);
  virtual ~tBinaryBuffer();
  // Lets the current block go and shares r (null leaves the handle empty).
  virtual tBinaryBuffer& operator=(tBinaryRef* r);

  // No block: makes one of n bytes. n not above the size: lowers the size.
  // Larger: a new zero-filled block with the old bytes at its start; growing a
  // block above 2 MiB is DoAssert "Invalid binary buffer len".
  void resize(int32_t n);
  unsigned char* data() const { return ref ? ref->data : nullptr; }
  int32_t size() const { return ref ? ref->size : 0; }

  tBinaryRef* ref;

 private:
  void Release();
};

// Owning list of binary values.
class tBinaryList : public tAutoArray<tBinaryBuffer> {};

// Plain byte block of the message layer: `length` bytes followed by a zero
// byte (malloc/realloc storage, freed by its holder); empty is null and 0.
struct TBinaryBuffer {
  TBinaryBuffer() = default;
  TBinaryBuffer(const TBinaryBuffer& other);
  TBinaryBuffer& operator=(const TBinaryBuffer& other);
  ~TBinaryBuffer() { Clear(); }

  // Gives storage for n + 1 bytes (a new block, or a larger one when n
  // exceeds the old length), zeroes them and sets the length to n.
  void SetLength(uint32_t n);
  // Releases the bytes; length 0.
  void Clear() {
    free(data);
    data = nullptr;
    length = 0;
  }

  unsigned char* data = nullptr;
  uint32_t length = 0;
};
