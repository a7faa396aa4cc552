/*
 * Creates, shares, detaches and releases the counted text buffers behind tString, and builds the
 * letter-case tables. Constructors take a buffer with count 1 from Make or point at nullref, and a
 * copy adds a holder instead of copying bytes unless its source is constant. Before text is
 * written in place, Unlink has to give the string a buffer of its own: its slow path copies a
 * shared buffer or grows a sole one. Assigning new text either overwrites an unshared buffer with
 * enough room or hands a finished new one to Adopt, which lets the old one go.
 */
#include "lib_base/stringz.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "lib_base/memhooks.h"

int32_t glbMaxStringSize = 52428800;

// Constant-initialised, so it exists before any static string is made.
tStrRef tStrRef::nullref;

namespace {
const char kOverflow[] = "String size overflow!";
}

// The constructor run by placement new leaves length 0 and a NUL in text[0], so the block is a
// valid empty string at once. It also sets count 0 and capacity 1, which is why both are stored
// again afterwards.
tStrRef* tStrRef::Make(int64_t capacity) {
  size_t bytes = HeaderSize() + size_t(capacity);
  void* block = _msmalloc(bytes, MEMTYPE_STRREF, __FILE__, __LINE__);
  if (block == nullptr) DoAssertAllocation(__FILE__, __LINE__, bytes);
  MSFreeMemPtrGen(block);
  tStrRef* r = new (block) tStrRef();
  r->count.store(1, std::memory_order_relaxed);
  r->capacity = int32_t(capacity);
  return r;
}

// Needs len + 1 <= capacity. The bytes go into a new block, so s may lie in a buffer the caller is
// about to release.
tStrRef* tStrRef::Make(int64_t capacity, const char* s, int32_t len) {
  tStrRef* r = Make(capacity);
  std::memcpy(r->text, s, size_t(len));
  r->text[len] = 0;
  r->length = len;
  return r;
}

void tStrRef::Free(tStrRef* r) {
  MSAddMemPtrGen(r);
  _msfree(r, MEMTYPE_STRREF, __FILE__, __LINE__);
}

// Release frees directly when it reads a count of 1, so left == 0 means two holders raced: both
// read 2, both subtracted, and the later one lands here to free the buffer.
void tStrRef::ReleaseLast(tStrRef* r, int64_t left) {
  if (left == 0) {
    Free(r);
    return;
  }
  // More releases than holders: report and leave the buffer alone.
  msprintf("[%u] %llx %s\n", unsigned(syscall(SYS_gettid)),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r)), r->text);
}

// Control comes back to the caller, which carries on with the change. The adopted buffer stays
// untouched because Adopt and DropConstant switch the string to another one.
void _strfatal(const char*, const char*, int) {}

// ---- Construction ----

tString::tString(const char* s, size_t n) : tString() {
  if (s == nullptr) return;
  // Zero means "measure it", so a caller holding an empty slice has to make sure s points at a
  // NUL.
  if (n == 0) n = std::strlen(s);
  if (n == 0) return;
  // The capacity is a signed 32-bit number.
  if (n > size_t(INT32_MAX) - 2) DoAssert(__FILE__, __LINE__, kOverflow, 0);
  ref = tStrRef::Make(int64_t(n) + 2, s, int32_t(n));
}

tString::tString(const char* s, int32_t max, unsigned char) : tString() {
  if (s == nullptr) {
    if (max >= 1) ref = tStrRef::Make(int64_t(max) + 1);
    return;
  }
  size_t len = std::strlen(s);
  if (len > size_t(INT32_MAX) - 2) DoAssert(__FILE__, __LINE__, kOverflow, 0);
  size_t keep = len;
  // For "abcdef" and max 4, len is 6 and keep becomes 3, giving "abc" in a buffer of capacity 8. A
  // max of 0 or less keeps nothing but still allocates.
  if (int64_t(len) >= max) keep = max >= 1 ? size_t(max - 1) : 0;
  ref = tStrRef::Make(int64_t(len) + 2, s, int32_t(keep));
}

// size counts the NUL: size 5 with fill 'x' gives "xxxx" in a buffer of capacity 8. With a NUL
// fill the room is there but the length stays 0.
tString::tString(int32_t size, char fill) : tString() {
  if (size <= 0) return;
  if (size > INT32_MAX - 3) DoAssert(__FILE__, __LINE__, kOverflow, 0);
  ref = tStrRef::Make(int64_t(size) + 3);
  if (fill != 0) {
    std::memset(ref->text, fill, size_t(size - 1));
    SetLength(size - 1);
  }
}

tString::tString(const tString& src, unsigned char) : tString() {
  caseKeep = src.caseKeep;
  // A constant source holds its buffer without being counted, so adding a holder to it would not
  // keep it alive; the text is copied instead. sizeCheck is not taken over and stays 1.
  if (src.constant) {
    int32_t len = src.ref->length;
    ref = tStrRef::Make(int64_t(len) + 2, src.ref->text, len);
  } else {
    ref = src.ref;
    ref->AddRef();
  }
}

tString::tString(tString&& src) noexcept : tString() {
  caseKeep = src.caseKeep;
  if (src.constant) {
    // Not reached at run time (nothing makes constant strings); a constant
    // source keeps its adopted buffer and this one shares nothing.
    int32_t len = src.ref->length;
    try {
      ref = tStrRef::Make(int64_t(len) + 2, src.ref->text, len);
    } catch (...) {
    }
    return;
  }
  ref = src.ref;
  // The count is unchanged because the one holder just moved. Without this reset both destructors
  // would release the same buffer.
  src.ref = &tStrRef::nullref;
}

// ---- Assignment and release ----

tString& tString::operator=(tString&& src) noexcept {
  if (&src == this) return *this;
  if (src.constant || src.ref == nullptr) {
    // The operator is noexcept, so an exception escaping from the copy would end the program. If
    // it is caught here, the string may keep its old text.
    try {
      createCopy(src);
    } catch (...) {
    }
    return *this;
  }
  caseKeep = src.caseKeep;
  tStrRef* fresh = src.ref;
  src.ref = &tStrRef::nullref;
  Adopt(fresh);
  return *this;
}

void tString::createCopySlow(const tString& src) {
  if (constant) DropConstant();
  if (src.constant) {
    // The length is measured up to the first NUL here, while DropConstant trusts the stored
    // length.
    int32_t len = int32_t(std::strlen(src.ref->text));
    if (len == 0) {
      Unlink(tStrRef::nullref);
      return;
    }
    Unlink(len + 1);
    std::memcpy(ref->text, src.ref->text, size_t(len) + 1);
    ref->length = len;
    return;
  }
  // Since src is not constant, this string was, so old is the private copy DropConstant has just
  // made and Release frees it.
  tStrRef* old = ref;
  src.ref->AddRef();
  ref = src.ref;
  tStrRef::Release(old);
}

tString& tString::operator=(const char* s) {
  if (s == nullptr || *s == 0) {
    if (constant) _strfatal("Cannot update a constant string", __FILE__, __LINE__);
    mpCleanUp();
    return *this;
  }
  AssignText(s, std::strlen(s));
  return *this;
}

void tString::AssignText(const char* s, size_t len) {
  if (constant) _strfatal("Cannot update a constant string", __FILE__, __LINE__);
  // This asks for len + 2 although a new buffer takes len + 1, so at the default limit the longest
  // text accepted here is 52,428,798 characters.
  if (sizeCheck) CheckSize(int64_t(len) + 2);
  if (len > size_t(INT32_MAX) - 2) DoAssert(__FILE__, __LINE__, kOverflow, 0);
  // The capacity must exceed len to leave a byte for the NUL: capacity 8 takes at most 7
  // characters.
  if (!constant && ref != &tStrRef::nullref && size_t(ref->capacity) > len && !ref->Shared()) {
    // Sole owner with room: s may point into the text itself.
    std::memmove(ref->text, s, len);
    SetLength(int32_t(len));
    return;
  }
  // A fresh buffer is filled before the old one is let go, so s may point into it.
  Adopt(tStrRef::Make(int64_t(len) + 1, s, int32_t(len)));
}

// room includes the NUL, so a negative character count shows up as room < 1: n = -1 gives room 0.
void tString::CheckSize(int64_t room) const {
  if (room > glbMaxStringSize || room < 1) DoAssert(__FILE__, __LINE__, kOverflow, 0);
}

void tString::DropConstant() {
  // The adopted buffer belongs to whoever made it; it is not released.
  int32_t len = ref->length;
  ref = tStrRef::Make(int64_t(len) + 2, ref->text, len);
  constant = 0;
}

// Leaves the string with an unshared buffer of at least n + 1 bytes, by one of three ways: a new
// buffer for an empty string, a copy of a shared one, or growth of a sole one. A constant string
// first gets its own copy and then takes the last way.
void tString::UnlinkSlow(int32_t n) {
  if (constant) DropConstant();
  int64_t room = int64_t(n) + 1;
  if (ref == &tStrRef::nullref || ref == nullptr) {
    if (sizeCheck) CheckSize(room);
    ref = tStrRef::Make(room);
    return;
  }
  if (ref->Shared()) {
    if (sizeCheck) CheckSize(room);
    // Copying may cut the text: length 8 with n 5 keeps 5 characters. A sole owner keeps its whole
    // text.
    int32_t keep = ref->length < n ? ref->length : n;
    tStrRef* fresh = tStrRef::Make(room, ref->text, keep);
    tStrRef* old = ref;
    ref = fresh;
    // Released only after the text was copied out of it. Other holders may have gone meanwhile, so
    // this can be the release that frees it.
    tStrRef::Release(old);
    return;
  }
  if (ref->capacity >= room) return;
  if (sizeCheck) CheckSize(room);
  size_t bytes = tStrRef::HeaderSize() + size_t(room);
  // A size-check-free string could still ask for more than a capacity holds.
  if (room > INT32_MAX) DoAssert(__FILE__, __LINE__, kOverflow, 0);
  MSAddMemPtrGen(ref);
  // The header moves along with the text, so count and length survive and only capacity needs
  // updating. Pointers into the old text are stale from here on; callers that need one keep an
  // offset.
  void* grown = _msrealloc(ref, bytes, MEMTYPE_STRREF, __FILE__, __LINE__);
  if (grown == nullptr) DoAssertAllocation(__FILE__, __LINE__, bytes);
  MSFreeMemPtrGen(grown);
  ref = static_cast<tStrRef*>(grown);
  ref->capacity = int32_t(room);
}

void tString::Unlink(tStrRef& r) {
  if (constant) _strfatal("Cannot update a constant string", __FILE__, __LINE__);
  // Counted before Adopt releases the old buffer: if r already is this string's buffer, the count
  // goes 1, 2, 1 instead of reaching zero.
  r.AddRef();
  Adopt(&r);
}

// r is not counted and the destructor skips constant strings, so whoever made r has to keep it
// alive while this string uses it.
void tString::assign(tStrRef* r) {
  if (r == nullptr) DoAssert(__FILE__, __LINE__, "Cannot assign from NULL tStrRef*", 0);
  if (!constant) tStrRef::Release(ref);
  ref = r;
  constant = 1;
}

// The buffer itself is given up, so the capacity falls back to that of nullref and later writes
// allocate again.
void tString::mpCleanUp() {
  if (ref == nullptr) {
    ref = &tStrRef::nullref;
    constant = 0;
    return;
  }
  Unlink(tStrRef::nullref);
}

// ---- Queries ----

bool tString::IsEmptyString() const {
  // Only the space character counts as blank, so a tab makes the text non-empty. A string of
  // length 0 gives true.
  for (int32_t i = 0; i < ref->length; ++i) {
    if (ref->text[i] != ' ') return false;
  }
  return true;
}

int tString::atoi() const { return int(std::strtol(ref->text, nullptr, 10)); }

double tString::atod() const { return std::strtod(ref->text, nullptr); }

void* tString::operator new(size_t size) { return ::operator new(size); }
void tString::operator delete(void* p) noexcept { ::operator delete(p); }

// ---- Case tables ----

namespace {

struct CaseTables {
  unsigned char upper[256];
  unsigned char lower[256];
};

// Writes one entry in each table. The opposite entries keep their identity value, so an upper-case
// letter looked up in upper gives itself.
constexpr void MapPair(CaseTables& t, int up, int low) {
  t.upper[low] = static_cast<unsigned char>(up);
  t.lower[up] = static_cast<unsigned char>(low);
}

constexpr CaseTables Identity() {
  CaseTables t{};
  for (int i = 0; i < 256; ++i) t.upper[i] = t.lower[i] = static_cast<unsigned char>(i);
  for (int c = 'A'; c <= 'Z'; ++c) MapPair(t, c, c + 32);
  return t;
}

constexpr CaseTables Ascii() { return Identity(); }

constexpr CaseTables Cp1252() {
  CaseTables t = Identity();
  MapPair(t, 0x8A, 0x9A);
  MapPair(t, 0x8C, 0x9C);
  MapPair(t, 0x8E, 0x9E);
  MapPair(t, 0x9F, 0xFF);
  for (int c = 0xC0; c <= 0xDE; ++c) {
    // 0xD7 and 0xF7 are the multiplication and division signs in this code page, not a letter
    // pair, so they must keep mapping to themselves.
    if (c != 0xD7) MapPair(t, c, c + 0x20);
  }
  return t;
}

constexpr CaseTables Cp1251() {
  CaseTables t = Identity();
  for (int c = 0xC0; c <= 0xDF; ++c) MapPair(t, c, c + 0x20);
  // These pairs lie at differing distances, 0x10 for 0xA8 and 0xB8 but 1 for 0xB2 and 0xB3, so no
  // loop can produce them.
  const int pairs[][2] = {{0x80, 0x90}, {0x81, 0x83}, {0x8A, 0x9A}, {0x8C, 0x9C}, {0x8D, 0x9D},
                          {0x8E, 0x9E}, {0x8F, 0x9F}, {0xA1, 0xA2}, {0xA3, 0xBC}, {0xA5, 0xB4},
                          {0xA8, 0xB8}, {0xAA, 0xBA}, {0xAF, 0xBF}, {0xB2, 0xB3}, {0xBD, 0xBE}};
  for (const auto& p : pairs) MapPair(t, p[0], p[1]);
  return t;
}

constexpr CaseTables kAscii = Ascii();
constexpr CaseTables k1252 = Cp1252();
constexpr CaseTables k1251 = Cp1251();

}  // namespace

// An array cannot be initialised from another array, so the 256 elements are spelled out.
// TESSARO_T16 may be defined below because it is expanded only where this macro is used.
#define TESSARO_COPY_TABLE(dst, src) \
  const unsigned char dst[256] = {   \
      TESSARO_T16(src, 0),  TESSARO_T16(src, 16),  TESSARO_T16(src, 32),  TESSARO_T16(src, 48),  \
      TESSARO_T16(src, 64), TESSARO_T16(src, 80),  TESSARO_T16(src, 96),  TESSARO_T16(src, 112), \
      TESSARO_T16(src, 128), TESSARO_T16(src, 144), TESSARO_T16(src, 160), TESSARO_T16(src, 176), \
      TESSARO_T16(src, 192), TESSARO_T16(src, 208), TESSARO_T16(src, 224), TESSARO_T16(src, 240)}
#define TESSARO_T16(s, b)                                                                         \
  s[b + 0], s[b + 1], s[b + 2], s[b + 3], s[b + 4], s[b + 5], s[b + 6], s[b + 7], s[b + 8],      \
      s[b + 9], s[b + 10], s[b + 11], s[b + 12], s[b + 13], s[b + 14], s[b + 15]

// The sources are constexpr, so these tables are filled before any static constructor runs and can
// be used from one.
TESSARO_COPY_TABLE(tString::_toUpperASCII, kAscii.upper);
TESSARO_COPY_TABLE(tString::_toLowerASCII, kAscii.lower);
TESSARO_COPY_TABLE(tString::_toUpper1252, k1252.upper);
TESSARO_COPY_TABLE(tString::_toLower1252, k1252.lower);
TESSARO_COPY_TABLE(tString::_toUpper1251, k1251.upper);
TESSARO_COPY_TABLE(tString::_toLower1251, k1251.lower);
