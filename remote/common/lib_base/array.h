// Growable arrays of pointers: tArray<T> leaves the pointed-to objects alone,
// tAutoArray<T> owns them and deletes them when emptied or destroyed.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib_base/msassert.h"

// Source name the array assertions carry.
#define TESSARO_LIST_SOURCE "lib_base/list"

template <class T>
class tArray {
 public:
  tArray() = default;
  virtual ~tArray() { tArray<T>::Destroy(); }
  // Empties the array and releases the block; the objects are untouched.
  virtual void Destroy() {
    count = 0;
    SetCapacity(0);
  }

  tArray(const tArray&) = delete;
  tArray& operator=(const tArray&) = delete;

  int32_t Count() const { return count; }
  int32_t Capacity() const { return capacity; }
  T** Items() const { return slots; }

  // Entry i; no block, i < 0 or i >= count is an assertion.
  T* Get(int32_t i) const {
    if (slots == nullptr || i < 0 || i >= count) DoAssert(TESSARO_LIST_SOURCE, __LINE__, nullptr, 0);
    return slots[i];
  }
  T* operator[](int32_t i) const { return Get(i); }

  // Appends p as the last entry, growing a full array first.
  void Add(T* p) {
    if (count == capacity) SetCapacity(capacity + Growth(capacity));
    slots[count++] = p;
  }

  // Removes entry i (the object is not deleted); out of range is an assertion.
  void DeleteAt(int32_t i) {
    if (i < 0 || i >= count) DoAssert(TESSARO_LIST_SOURCE, __LINE__, nullptr, 0);
    std::memmove(slots + i, slots + i + 1, sizeof(T*) * size_t(count - i - 1));
    --count;
  }

  // Sets the block to exactly n entries; below the count is an assertion.
  void SetCapacity(int32_t n) {
    if (n < count) DoAssert(TESSARO_LIST_SOURCE, __LINE__, nullptr, 0);
    if (n == capacity) return;
    if (n == 0) {
      _msfree(slots, MEMTYPE_LSTBUFF, __FILE__, __LINE__);
      slots = nullptr;
      capacity = 0;
      return;
    }
    size_t bytes = sizeof(T*) * size_t(n);
    void* block;
    if (capacity == 0) {
      if (slots != nullptr) DoAssert(TESSARO_LIST_SOURCE, __LINE__, nullptr, 0);
      block = _msmalloc(bytes, MEMTYPE_LSTBUFF, __FILE__, __LINE__);
    } else {
      block = _msrealloc(slots, bytes, MEMTYPE_LSTBUFF, __FILE__, __LINE__);
    }
    if (block == nullptr) DoAssertAllocation(TESSARO_LIST_SOURCE, __LINE__, bytes);
    slots = static_cast<T**>(block);
    capacity = n;
  }

  // Entries added when a full array of `cap` entries grows: coarse while
  // small, then a quarter, then a tenth above 1 MiB of pointers.
  static int32_t Growth(int32_t cap) {
    if (cap <= 8) return 2;
    if (cap <= 64) return 16;
    if (cap <= 131072) return cap / 4;
    return cap / 10;
  }

  T** slots = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  unsigned char arrayElements = 0;  // owning: entries are arrays (delete[])
  unsigned char destroying = 0;     // set by the owning destructor
};

template <class T>
class tAutoArray : public tArray<T> {
 public:
  tAutoArray() = default;
  ~tAutoArray() override {
    if (this->destroying == 0) {
      this->destroying = 1;
      tAutoArray<T>::Destroy();
    }
  }
  // Deletes every element, last first, then empties the array.
  void Destroy() override {
    while (this->count > 0) {
      T* p = this->slots[--this->count];
      if (p == nullptr) continue;
      if (this->arrayElements) {
        delete[] p;
      } else {
        delete p;
      }
    }
    tArray<T>::Destroy();
  }
};
