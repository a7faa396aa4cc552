/*
 * Two kinds of byte block. tBinaryBuffer handles share one tBinaryRef by counting references, and
 * the handle that drops the count to zero deletes it. TBinaryBuffer instead owns its bytes alone,
 * and copying it copies them.
 */
#include "lib_base/tbinarybuffer.h"

#include <cstring>

#define TESSARO_BINARY_SOURCE "lib_base/tbinarybuffer"

// The count starts at 0; the first handle assigned to the block raises it to 1.
tBinaryRef::tBinaryRef(int32_t n) : data(nullptr), size(n), references(0) {
  if (n < 0) DoAssert(TESSARO_BINARY_SOURCE, __LINE__, "Invalid binary buffer", 0);
  if (n == 0) return;
  data = static_cast<unsigned char*>(_mscalloc(size_t(n), 1, MEMTYPE_BINARYREFBUFFER, __FILE__, __LINE__));
  if (data == nullptr) DoAssert(TESSARO_BINARY_SOURCE, __LINE__, "Invalid binary buffer", 0);
}

tBinaryRef::~tBinaryRef() { _msfree(data, MEMTYPE_BINARYREFBUFFER, __FILE__, __LINE__); }

tBinaryBuffer::tBinaryBuffer(const tBinaryBuffer& other) : ref(other.ref) {
  if (ref) ++ref->references;
}

tBinaryBuffer& tBinaryBuffer::operator=(const tBinaryBuffer& other) { return *this = other.ref; }

tBinaryBuffer::~tBinaryBuffer() { Release(); }

void tBinaryBuffer::Release() {
  if (ref != nullptr && --ref->references <= 0) delete ref;
  ref = nullptr;
}

// Assigning the block already held takes a count of 1 to 2 and back to 1; releasing first would
// delete it.
tBinaryBuffer& tBinaryBuffer::operator=(tBinaryRef* r) {
  if (r != nullptr) ++r->references;  // first, in case r is the current block
  Release();
  ref = r;
  return *this;
}

// Works on the shared block itself, so each handle on it sees the new size and bytes.
void tBinaryBuffer::resize(int32_t n) {
  if (n < 0) DoAssert(TESSARO_BINARY_SOURCE, __LINE__, "Invalid binary buffer len", 0);
  if (ref == nullptr) {
    *this = new tBinaryRef(n);
    return;
  }
  if (n <= ref->size) {
    ref->size = n;
    return;
  }
  // The limit tests the old size: 1 MiB may grow to 5 MiB, but 3 MiB may not grow at all.
  if (ref->size > 0x200000) DoAssert(TESSARO_BINARY_SOURCE, __LINE__, "Invalid binary buffer len", 0);
  auto* block = static_cast<unsigned char*>(_mscalloc(size_t(n), 1, MEMTYPE_BINARYREFBUFFER, __FILE__, __LINE__));
  if (block == nullptr) DoAssert(TESSARO_BINARY_SOURCE, __LINE__, "Invalid binary buffer", 0);
  if (ref->size > 0) std::memcpy(block, ref->data, size_t(ref->size));
  _msfree(ref->data, MEMTYPE_BINARYREFBUFFER, __FILE__, __LINE__);
  ref->data = block;
  ref->size = n;
}

// ---- TBinaryBuffer ----

TBinaryBuffer::TBinaryBuffer(const TBinaryBuffer& other) { *this = other; }

TBinaryBuffer& TBinaryBuffer::operator=(const TBinaryBuffer& other) {
  if (&other == this) return *this;
  if (other.data == nullptr) {
    Clear();
    return *this;
  }
  SetLength(other.length);
  std::memcpy(data, other.data, other.length);
  return *this;
}

// Old content is not kept, since all n + 1 bytes are zeroed; operator= copies its bytes in
// afterwards. Going from length 5 to 3 keeps the 6-byte block and clears 4 bytes of it.
void TBinaryBuffer::SetLength(uint32_t n) {
  size_t bytes = size_t(n) + 1;
  if (data == nullptr || n > length) {
    void* block = realloc(data, bytes);  // realloc of null is malloc
    if (block == nullptr) DoAssertAllocation(TESSARO_BINARY_SOURCE, __LINE__, bytes);
    data = static_cast<unsigned char*>(block);
  }
  std::memset(data, 0, bytes);
  length = n;
}
