// tString: the system's character string. A small handle on a shared,
// reference-counted buffer (tStrRef) that is copied only when about to
// change. Copies and assignments only touch the (atomic) count; empty
// strings share the one static empty buffer and never allocate.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib_base/msassert.h"

// Largest buffer (characters + 1) Unlink makes for a size-checked string: 50 MiB.
extern TESSARO_EXPORT int32_t glbMaxStringSize;

// The shared buffer: header and `capacity` bytes of text in one heap block.
// Invariants: capacity >= length + 1 and text[length] == 0.
struct tStrRef {
  void* lock;                  // reserved; always null
  std::atomic<int64_t> count;  // holders; 1 when made
  int32_t capacity;            // text room including the NUL
  int32_t length;              // characters before the NUL
  int64_t reserved;
  char text[1];                // really `capacity` bytes

  // The one empty buffer: count 0, never counted, released or written.
  static tStrRef nullref;

  constexpr tStrRef() : lock(nullptr), count(0), capacity(1), length(0), reserved(0), text{0} {}
  tStrRef(const tStrRef&) = delete;
  tStrRef& operator=(const tStrRef&) = delete;

  // A new empty buffer with room for `capacity` bytes (count 1).
  // Allocation failure: DoAssert "Memory Allocation Failure ( n bytes )".
  static tStrRef* Make(int64_t capacity);
  // The same holding len bytes of s followed by a NUL.
  static tStrRef* Make(int64_t capacity, const char* s, int32_t len);

  static constexpr size_t HeaderSize() { return offsetof(tStrRef, text); }

  void AddRef() {
    if (this != &nullref) count.fetch_add(1, std::memory_order_relaxed);
  }
  // Drops one holder; the last one frees the buffer.
  static void Release(tStrRef* r) {
    if (r == nullptr || r == &nullref) return;
    // A sole holder needs no read-modify-write: nobody else can add a reference.
    if (r->count.load(std::memory_order_acquire) == 1) {
      Free(r);
      return;
    }
    int64_t left = r->count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left <= 0) ReleaseLast(r, left);
  }
  bool Shared() const { return count.load(std::memory_order_acquire) > 1; }

 private:
  static void Free(tStrRef* r);
  static void ReleaseLast(tStrRef* r, int64_t left);
};

// Called (and does nothing) when a constant string is about to change.
void _strfatal(const char* message, const char* file, int line);

class tString {
 public:
  // Empty (nullref).
  tString() noexcept : ref(&tStrRef::nullref), caseKeep(0), constant(0), sizeCheck(1) {}
  // The whole of s; null or empty s gives nullref.
  tString(const char* s) : tString(s, size_t(0)) {}
  // n bytes of s (n 0: strlen(s)) in a buffer of capacity n + 2; null s or
  // an empty result gives nullref.
  tString(const char* s, size_t n);
  // Bounded copy: the whole of s when strlen(s) < max, else its first max - 1
  // characters (capacity strlen(s) + 2). Null s: nullref when max < 1, else an
  // empty buffer of capacity max + 1. The flag is ignored.
  tString(const char* s, int32_t max, unsigned char flag);
  // size <= 0: nullref. Otherwise capacity size + 3 holding size - 1 copies of
  // fill (none when fill is NUL).
  tString(int32_t size, char fill);
  // Shares src's buffer (a constant src is copied). The flag is ignored.
  tString(const tString& src, unsigned char flag = 0);
  tString(tString&& src) noexcept;

  virtual int Type() const { return 0; }
  virtual ~tString() {
    if (!constant) tStrRef::Release(ref);
  }

  tString& operator=(const tString& src) {
    createCopy(src);
    return *this;
  }
  tString& operator=(tString&& src) noexcept;
  // Null or empty s empties the string; otherwise the string becomes the sole
  // owner of a copy of s. s may point into this string's own text.
  tString& operator=(const char* s);

  // Assignment from another string: shares its buffer.
  void createCopy(const tString& src) {
    if (src.ref == nullptr) DoAssert(__FILE__, __LINE__, "Cannot copy string from NULL tString.ref", 0);
    if (&src == this) return;
    caseKeep = src.caseKeep;
    if (constant | src.constant) {
      createCopySlow(src);
      return;
    }
    tStrRef* old = ref;
    src.ref->AddRef();
    ref = src.ref;
    tStrRef::Release(old);
  }

  // Makes this string the sole owner of a buffer with room for n characters
  // and the NUL, keeping the text (at most n characters when it was shared).
  // Sizes above glbMaxStringSize or negative: DoAssert "String size overflow!".
  // The caller then writes into Text() and calls SetLength.
  void Unlink(int32_t n) {
    if (!constant && ref != &tStrRef::nullref && ref->capacity > n && !ref->Shared()) return;
    UnlinkSlow(n);
  }
  // Releases this string's buffer and shares r instead (nullref empties it).
  void Unlink(tStrRef& r);
  // Adopts r without counting it and marks the string constant.
  void assign(tStrRef* r);
  // Empties the string.
  void mpCleanUp();

  bool IsEmptyString() const;
  int atoi() const;
  double atod() const;

  // Direct access to the buffer; the text is always NUL-terminated.
  const char* c_str() const { return ref->text; }
  // Writable text: only after Unlink made the buffer unshared.
  char* Text() { return ref->text; }
  int32_t Length() const { return ref->length; }
  int32_t Capacity() const { return ref->capacity; }
  bool IsEmpty() const { return ref->length == 0; }
  tStrRef* GetRef() const { return ref; }
  // Sets the length and the NUL after writing into Text().
  void SetLength(int32_t n) {
    ref->length = n;
    ref->text[n] = 0;
  }

  // The character at i; outside 0..length-1: DoAssert "string index out of bounds".
  char operator[](int32_t i) const {
    if (i < 0 || i >= ref->length) DoAssert(__FILE__, __LINE__, "string index out of bounds", 0);
    return ref->text[i];
  }

  // ---- Editing (every one detaches the buffer before writing) ----
  // Appends s's text.
  tString& Concat(const tString& s);
  // Appends n characters of s (n 0: strlen(s)); null s or n < 0 adds nothing.
  tString& Concat(const char* s, int32_t n = 0);
  // Appends one byte (a NUL byte too, which then counts in the length).
  tString& Concat(char c);
  tString& operator+=(const tString& s) { return Concat(s); }
  tString& operator+=(const char* s) { return Concat(s, 0); }
  tString& operator+=(char c) { return Concat(c); }

  // Inserts before position p (p == length appends; outside 0..length nothing).
  tString& Insert(int32_t p, const tString& s);
  tString& Insert(int32_t p, const char* s, int32_t n = 0);
  // Removes n characters from p (n 0: to the end); n < 0 is an assertion.
  tString& Remove(int32_t p, int32_t n);
  // Replaces every byte a by b.
  tString& Replace(char a, char b);
  // Replaces every occurrence of pattern (left to right, never rescanning
  // replaced text) by with.
  tString& Replace(const char* pattern, const char* with);
  tString& Replace(tString pattern, tString with);
  // Replaces the first occurrence only; an empty pattern replaces the whole text.
  void ReplaceFirst(tString pattern, tString with);
  // The characters from p to the end / min(n, length - p) characters from p.
  tString Copy(int32_t p) const;
  tString Copy(int32_t p, int32_t n) const;
  // This string becomes min(n, s.length - p) characters of s from p.
  tString& GetSubStr(const tString& s, int32_t p, int32_t n);
  // Overwrites characters from p with n characters of s; the length stays.
  tString& Move(int32_t p, const char* s, int32_t n = 0);
  // The text becomes n copies of c (n 0: capacity - 1; c NUL empties it).
  tString& FillChar(char c, int32_t n);
  // Appends n copies of c.
  tString& FillWith_S(char c, int32_t n);
  // Raw append of n copies of c; the buffer must be unshared with room.
  tString& FillWith(char c, int32_t n);
  // The text becomes the formatted result (at most 10,239 characters).
  tString& sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  tString& sprintf_s(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  tString& vsprintf(const char* fmt, va_list ap);
  // The text becomes the value in decimal / as gcvt writes it (6 digits).
  tString& assign(int32_t value);
  tString& assign(double value);
  // Compares dotted build numbers (up to four parts): -1, 0 or 1.
  int CompareBuildString(const char* other) const;

  // Trailing / leading blanks removed.
  tString& TrimRight();
  tString& TrimLeft();
  // Letters cased through _toUpperASCII / _toLowerASCII.
  tString& ToUpper();
  tString& ToLower();

  static tString itostrz(int value);
  static tString uitostrz(unsigned int value);
  static tString itostrz64(long long value);
  static tString uitostrz64(unsigned long long value);

  static TESSARO_EXPORT const unsigned char _toUpperASCII[256];
  static TESSARO_EXPORT const unsigned char _toLowerASCII[256];
  static TESSARO_EXPORT const unsigned char _toUpper1252[256];
  static TESSARO_EXPORT const unsigned char _toLower1252[256];
  static TESSARO_EXPORT const unsigned char _toUpper1251[256];
  static TESSARO_EXPORT const unsigned char _toLower1251[256];

  static void* operator new(size_t size);
  static void operator delete(void* p) noexcept;

  tStrRef* ref;            // the buffer; nullref when empty
  unsigned char caseKeep;  // keep the letter case of file names
  unsigned char constant;  // buffer adopted by assign(tStrRef*): read-only
  unsigned char sizeCheck; // Unlink refuses sizes above glbMaxStringSize

 private:
  void UnlinkSlow(int32_t n);
  void createCopySlow(const tString& src);
  void DropConstant();
  void CheckSize(int64_t room) const;
  // Sole owner of exactly len bytes of s (s may point into the own text).
  void AssignText(const char* s, size_t len);
  void Adopt(tStrRef* fresh) {
    tStrRef* old = ref;
    ref = fresh;
    if (constant) {
      constant = 0;
    } else {
      tStrRef::Release(old);
    }
  }
};

inline bool operator==(const tString& a, const tString& b) {
  return a.Length() == b.Length() && std::memcmp(a.c_str(), b.c_str(), size_t(a.Length())) == 0;
}
inline bool operator!=(const tString& a, const tString& b) { return !(a == b); }
inline bool operator==(const tString& a, const char* b) { return std::strcmp(a.c_str(), b ? b : "") == 0; }
inline bool operator!=(const tString& a, const char* b) { return !(a == b); }
inline bool operator<(const tString& a, const tString& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; }

// Byte-wise comparison after tolower(): difference of the first differing
// lowered bytes (as signed chars), 0 when equal.
int _stricmp(const char* a, const char* b);
// strtok_r.
char* msstrtok(char* s, const char* delimiters, char** state);
