// tSymTab: interns names. Every name is stored once, in large character
// pages, and looked up by binary search over a sorted pointer array, so the
// returned pointer is stable for the table's life and equal names compare by
// pointer.
#pragma once

#include <cstdint>

#include "lib_base/stringz.h"

class tCriticalSection;

class tSymTab {
 public:
  static constexpr int32_t kPageSize = 0x80000;

  // lock: held around getSymTabRefLocked when given (not owned).
  explicit tSymTab(tCriticalSection* lock = nullptr);
  ~tSymTab();
  tSymTab(const tSymTab&) = delete;
  tSymTab& operator=(const tSymTab&) = delete;

  // The interned copy of name (upper-cased first when upper is set); null
  // for a null name. A length flag of 0 returns the scratch text without
  // interning. A second caller inside is a DoAssert
  // "*** GETSYMTABREF COLLISION ***".
  const char* _getSymTabRef(const char* name, int32_t lengthFlag, unsigned char upper);
  // The same under the table's lock, when it has one.
  const char* getSymTabRefLocked(const char* name, int32_t lengthFlag, unsigned char upper);

  int64_t Lookups() const { return lookups_; }
  int32_t Count() const { return count_; }
  int64_t Total() const { return total_; }
  int32_t Pages() const { return pageCount_; }

 private:
  struct Page {
    char* memory;
    int32_t size;
    int32_t used;
    int32_t strings;
    Page* next;
  };
  const char* Intern(const char* text, int32_t len);
  char* Store(const char* text, int32_t len);

  tCriticalSection* lock_;
  int64_t lookups_ = 0;
  tString scratch_;
  const char** items_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  int64_t total_ = 0;
  int busy_ = 0;
  Page* pages_ = nullptr;    // newest first
  int32_t pageCount_ = 0;
};
