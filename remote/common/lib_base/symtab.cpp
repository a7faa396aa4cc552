/*
 * Interns names: the name goes into scratch_, upper-cased on request, and is searched for in
 * items_, a pointer array kept in strcmp order. A hit returns the pointer stored earlier; a miss
 * copies the text into a character page and inserts its pointer at the sorted place. The pages own
 * the characters, so growing items_ moves no name. busy_ only detects overlapping lookups; the
 * optional lock is what keeps them apart.
 */
#include "lib_base/symtab.h"

#include <cstring>

#include "lib_base/critsec.h"

namespace {
// Counts down again on each way out of a lookup, early returns included.
struct BusyGuard {
  explicit BusyGuard(int& b) : busy(b) { ++busy; }
  ~BusyGuard() { --busy; }
  int& busy;
};
}  // namespace

tSymTab::tSymTab(tCriticalSection* lock) : lock_(lock) {}

tSymTab::~tSymTab() {
  while (pages_ != nullptr) {
    Page* next = pages_->next;
    _msfree(pages_->memory, MEMTYPE_CHARPAGE, __FILE__, __LINE__);
    delete pages_;
    pages_ = next;
  }
  _msfree(items_, MEMTYPE_LSTBUFF, __FILE__, __LINE__);
}

const char* tSymTab::getSymTabRefLocked(const char* name, int32_t lengthFlag, unsigned char upper) {
  if (lock_ == nullptr) return _getSymTabRef(name, lengthFlag, upper);
  tCriticalSectionLock hold(*lock_);
  return _getSymTabRef(name, lengthFlag, upper);
}

const char* tSymTab::_getSymTabRef(const char* name, int32_t lengthFlag, unsigned char upper) {
  ++lookups_;
  if (busy_ != 0) DoAssert(__FILE__, __LINE__, "*** GETSYMTABREF COLLISION ***", 0);
  BusyGuard guard(busy_);
  if (name == nullptr) return nullptr;
  // scratch_ still holds the name of the last interning call, so this text changes with the next
  // one.
  if (lengthFlag == 0) return scratch_.c_str();
  scratch_ = name;
  if (upper && scratch_.Length() > 0) {
    scratch_.Unlink(scratch_.Length());
    char* p = scratch_.Text();
    for (int32_t i = 0; i < scratch_.Length(); ++i)
      p[i] = char(tString::_toUpperASCII[static_cast<unsigned char>(p[i])]);
  }
  return Intern(scratch_.c_str(), scratch_.Length());
}

const char* tSymTab::Intern(const char* text, int32_t len) {
  int32_t lo = 0, hi = count_ - 1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (items_[mid] == nullptr) DoAssert(__FILE__, __LINE__, "invalid symbol found", 0);
    int c = std::strcmp(text, items_[mid]);  // compares bytes as unsigned values
    if (c == 0) return items_[mid];
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  // The search ends with lo at the insertion place: for "B" in {"A","C"}, lo goes 0 to 1, then hi
  // drops to 0, and "B" goes in at 1.
  char* stored = Store(text, len);
  if (count_ == capacity_) {
    // Capacity runs 0, 2, 4, 6, 8, 10, 26, 42, 58, 74, 92: small fixed steps first, then a
    // quarter, then a tenth.
    int32_t grow = capacity_ < 9 ? 2 : capacity_ < 65 ? 16 : capacity_ <= 131072 ? count_ / 4 : count_ / 10;
    size_t bytes = sizeof(char*) * size_t(capacity_ + grow);
    void* p = _msrealloc(items_, bytes, MEMTYPE_LSTBUFF, __FILE__, __LINE__);
    if (p == nullptr) DoAssertAllocation(__FILE__, __LINE__, bytes);
    items_ = static_cast<const char**>(p);
    capacity_ += grow;
  }
  std::memmove(items_ + lo + 1, items_ + lo, sizeof(char*) * size_t(count_ - lo));
  items_[lo] = stored;
  ++count_;
  total_ += len;
  return stored;
}

char* tSymTab::Store(const char* text, int32_t len) {
  int32_t need = len + 1;
  // Only the newest page is tried; the free tail of an older one stays unused.
  if (pages_ == nullptr || pages_->size - pages_->used < need) {
    int32_t size = kPageSize;
    if (need > kPageSize) {
      if (len > glbMaxStringSize)
        DoAssert(__FILE__, __LINE__, "Cannot allocate a new char page size. Check constant size configuration.", 0);
      size = len + 12;
    }
    char* memory = static_cast<char*>(_mscalloc(1, size_t(size), MEMTYPE_CHARPAGE, __FILE__, __LINE__));
    if (memory == nullptr) DoAssertAllocation(__FILE__, __LINE__, size_t(size));
    pages_ = new Page{memory, size, 0, 0, pages_};
    ++pageCount_;
  }
  char* at = pages_->memory + pages_->used;
  std::memcpy(at, text, size_t(len));
  at[len] = 0;
  pages_->used += need;
  ++pages_->strings;
  return at;
}
