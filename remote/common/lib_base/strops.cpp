// Editing, formatting and number operations of tString.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_base/stringz.h"

namespace {

const char kConstant[] = "Cannot update a constant string";

// Tests against the capacity, not the length, so the NUL and the spare bytes behind it count as
// inside too.
bool PointsInto(const tString& str, const char* p) {
  const char* text = str.c_str();
  return p >= text && p < text + str.Capacity();
}

// Characters of a C string, n 0 meaning all of it.
int32_t CountOf(const char* s, int32_t n) {
  // A negative n passes through unchanged; callers have to reject it before or after the call.
  if (n != 0) return n;
  size_t len = std::strlen(s);
  if (len > size_t(INT32_MAX)) DoAssert(__FILE__, __LINE__, "String size overflow!", 0);
  return int32_t(len);
}

// Room for old + added characters, refused when it leaves the 32-bit range.
int32_t Grown(int32_t length, int64_t added) {
  // Added in 64 bits so the sum cannot wrap. The bound leaves one number free, because Unlink adds
  // 1 for the NUL.
  int64_t total = int64_t(length) + added;
  if (total > INT32_MAX - 1) DoAssert(__FILE__, __LINE__, "String size overflow!", 0);
  return int32_t(total);
}

}  // namespace

// Only reports; the statement after it still runs. The editing methods follow it with Unlink,
// Adopt or a call that leads there, which replaces the adopted buffer before anything is written.
#define CHECK_CONSTANT() \
  if (constant) _strfatal(kConstant, __FILE__, __LINE__)

tString& tString::Concat(const tString& s) {
  if (s.Length() == 0) return *this;
  if (ref == &tStrRef::nullref && !constant && !s.constant) {
    // Appending to an empty string is sharing the other one's text.
    unsigned char keep = caseKeep;
    // createCopy also takes over the other string's caseKeep, but appending should change the text
    // only, so the flag is put back.
    createCopy(s);
    caseKeep = keep;
    return *this;
  }
  return Concat(s.c_str(), s.Length());
}

tString& tString::Concat(const char* s, int32_t n) {
  if (s == nullptr || n < 0) return *this;
  n = CountOf(s, n);
  if (n < 1) return *this;
  CHECK_CONSTANT();
  int32_t len = ref->length;
  // s may lie in this string's own buffer, which Unlink may move.
  ptrdiff_t self = PointsInto(*this, s) ? s - ref->text : -1;
  Unlink(Grown(len, n));
  // Turns the saved offset back into a pointer. Appending "abc" to itself saves offset 0, gets
  // room for 6 characters, then copies positions 0 to 2 onto 3 to 5.
  if (self >= 0) s = ref->text + self;
  std::memcpy(ref->text + len, s, size_t(n));
  SetLength(len + n);
  return *this;
}

tString& tString::Concat(char c) {
  CHECK_CONSTANT();
  int32_t len = ref->length;
  // Asks for one character more than needed. The room does not grow in proportion to the length,
  // so long runs of single appends reallocate often; reserving with Unlink beforehand avoids that.
  Unlink(Grown(len, 2));
  ref->text[len] = c;
  SetLength(len + 1);
  return *this;
}

tString& tString::Insert(int32_t p, const tString& s) {
  if (s.Length() == 0) return *this;
  // The stored length is passed on, so NUL bytes inside s are inserted too.
  return Insert(p, s.c_str(), s.Length());
}

tString& tString::Insert(int32_t p, const char* s, int32_t n) {
  if (s == nullptr || n < 0) return *this;
  n = CountOf(s, n);
  if (n < 1 || p < 0 || p > ref->length) return *this;
  CHECK_CONSTANT();
  // An offset as in Concat would not be enough here, since shifting the tail can move the very
  // bytes to be inserted. They are copied out first, and the second call works from that copy.
  if (PointsInto(*this, s)) {
    tString own(s, size_t(n));
    return Insert(p, own.c_str(), n);
  }
  int32_t len = ref->length;
  Unlink(Grown(len, n));
  // Opens a gap of n bytes: inserting "XY" at 1 in "abcd" moves "bcd" from 1 to 3, giving
  // "aXYbcd". The NUL is not moved; SetLength writes it.
  std::memmove(ref->text + p + n, ref->text + p, size_t(len - p));
  std::memcpy(ref->text + p, s, size_t(n));
  SetLength(len + n);
  return *this;
}

tString& tString::Remove(int32_t p, int32_t n) {
  if (n < 0) DoAssert(__FILE__, __LINE__, "Invalid String Size on tString::Remove()", 0);
  int32_t len = ref->length;
  // With p at the end this gives 0, and with p beyond it a negative number; both leave through the
  // next test.
  if (n == 0) n = len - p;
  if (n <= 0 || p < 0 || p > len) return *this;
  CHECK_CONSTANT();
  // Asking for the full present length keeps all the text when a shared buffer is copied.
  Unlink(len);
  if (int64_t(p) + n < len) {
    // The extra byte carries the NUL along. Removing 2 at position 1 from "abcdef" moves "def" and
    // its NUL from 3 to 1, leaving "adef" with length 4.
    std::memmove(ref->text + p, ref->text + p + n, size_t(len - p - n) + 1);
    ref->length = len - n;
  } else {
    SetLength(p);
  }
  return *this;
}

tString& tString::Replace(char a, char b) {
  // Looked up first so that a shared buffer is not copied when there is nothing to replace.
  if (ref->length == 0 || std::memchr(ref->text, a, size_t(ref->length)) == nullptr) return *this;
  CHECK_CONSTANT();
  Unlink(ref->capacity - 1);
  for (int32_t i = 0; i < ref->length; ++i) {
    if (ref->text[i] == a) ref->text[i] = b;
  }
  return *this;
}

tString& tString::Replace(const char* pattern, const char* with) {
  if (pattern == nullptr || with == nullptr || *pattern == 0) return *this;
  if (PointsInto(*this, pattern) || PointsInto(*this, with)) {
    return Replace(tString(pattern), tString(with));
  }
  const size_t k = std::strlen(pattern);
  const size_t m = std::strlen(with);
  const char* text = ref->text;
  const char* end = text + ref->length;
  // Searches by length, so a NUL byte inside the text does not end the search.
  const char* hit = static_cast<const char*>(memmem(text, size_t(end - text), pattern, k));
  if (hit == nullptr) return *this;
  CHECK_CONSTANT();
  // Longer replacements cannot be written in place without overrunning text still to be read, so
  // this branch counts first and then builds a new buffer.
  if (m > k) {
    int64_t count = 0;
    for (const char* at = hit; at != nullptr;
         at = static_cast<const char*>(memmem(at + k, size_t(end - at - k), pattern, k))) {
      ++count;
    }
    // Length 10 with three hits, pattern length 2 and replacement length 5 gives 10 + 3 * 3 = 19.
    int32_t total = Grown(ref->length, count * int64_t(m - k));
    if (sizeCheck) CheckSize(int64_t(total) + 1);
    // Built once into a buffer of the final size.
    tStrRef* fresh = tStrRef::Make(int64_t(total) + 1);
    char* out = fresh->text;
    const char* from = text;
    for (const char* at = hit; at != nullptr;
         at = static_cast<const char*>(memmem(from, size_t(end - from), pattern, k))) {
      std::memcpy(out, from, size_t(at - from));
      out += at - from;
      std::memcpy(out, with, m);
      out += m;
      // Continues behind the hit in the old text, which is why inserted text is not searched and
      // hits do not overlap, matching the count above.
      from = at + k;
    }
    std::memcpy(out, from, size_t(end - from));
    out += end - from;
    fresh->length = int32_t(out - fresh->text);
    *out = 0;
    // The old buffer is read up to this point, so it can be let go only now.
    Adopt(fresh);
    return *this;
  }
  // Kept as an offset because Unlink may switch to another buffer, which makes text, end and hit
  // stale.
  int32_t offset = int32_t(hit - text);
  Unlink(ref->length);
  // Compacts in place: the write position never passes the read position.
  char* buf = ref->text;
  end = buf + ref->length;
  char* out = buf + offset;
  const char* from = out;
  for (const char* at = from; at != nullptr;
       at = static_cast<const char*>(memmem(from, size_t(end - from), pattern, k))) {
    // Source and target can overlap once the text has shrunk, hence memmove. Replacing "--" by "+"
    // in "a--b--c" closes up one byte per hit and ends as "a+b+c", length 5.
    std::memmove(out, from, size_t(at - from));
    out += at - from;
    std::memcpy(out, with, m);
    out += m;
    from = at + k;
  }
  std::memmove(out, from, size_t(end - from));
  out += end - from;
  SetLength(int32_t(out - buf));
  return *this;
}

tString& tString::Replace(tString pattern, tString with) {
  // Detached from this string's buffer first, so the texts cannot change under us.
  if (ref != &tStrRef::nullref && (pattern.ref == ref || with.ref == ref)) Unlink(ref->capacity - 1);
  return Replace(pattern.c_str(), with.c_str());
}

void tString::ReplaceFirst(tString pattern, tString with) {
  if (ref->length == 0) return;
  const char* at = std::strstr(ref->text, pattern.c_str());
  if (at == nullptr) return;
  int32_t pos = int32_t(at - ref->text);
  // An empty pattern is found at position 0 and has length 0, which Remove takes as "to the end";
  // that is how the whole text gets replaced. The by-value arguments keep their own hold on a
  // shared buffer, so this edit cannot change them.
  Remove(pos, pattern.Length());
  Insert(pos, with);
}

tString tString::Copy(int32_t p) const {
  if (p < 0) DoAssert(__FILE__, __LINE__, "invalid apos on tString::Copy()", 0);
  if (p > ref->length) DoAssert(__FILE__, __LINE__, "invalid nb on tString::Copy()", 0);
  // The whole text needs no new buffer, only another holder.
  if (p == 0) return tString(*this);
  tString out(ref->text + p, size_t(ref->length - p));
  out.caseKeep = caseKeep;
  return out;
}

tString tString::Copy(int32_t p, int32_t n) const {
  if (p < 0) DoAssert(__FILE__, __LINE__, "invalid apos on tString::Copy()", 0);
  // With length 5, p 3 and n 10 the count is 2. A p beyond the end, or a negative n, makes it
  // negative and is caught next; p at the end gives an empty result.
  int64_t count = std::min<int64_t>(n, int64_t(ref->length) - p);
  if (count < 0) DoAssert(__FILE__, __LINE__, "invalid len on tString::Copy()", 0);
  tString out;
  if (count > 0) out.ref = tStrRef::Make(count + 2, ref->text + p, int32_t(count));
  out.caseKeep = caseKeep;
  return out;
}

tString& tString::GetSubStr(const tString& s, int32_t p, int32_t n) {
  if (p < 0) DoAssert(__FILE__, __LINE__, "invalid pos on tString::GetSubStr()", 0);
  int64_t count = std::min<int64_t>(n, int64_t(s.Length()) - p);
  if (count < 0) DoAssert(__FILE__, __LINE__, "invalid len on tString::GetSubStr()", 0);
  CHECK_CONSTANT();
  // An empty result goes back to nullref instead of allocating a buffer for nothing. caseKeep is
  // left as it was.
  if (count == 0) {
    mpCleanUp();
    return *this;
  }
  // Filled before the old buffer goes, as s may be this string.
  Adopt(tStrRef::Make(count + 1, s.c_str() + p, int32_t(count)));
  return *this;
}

tString& tString::Move(int32_t p, const char* s, int32_t n) {
  if (s == nullptr || p < 0 || p >= ref->capacity) return *this;
  n = CountOf(s, n);
  int32_t count = std::min(n, ref->capacity - p - 1);
  if (count < 1) return *this;
  CHECK_CONSTANT();
  // Same offset method as in Concat, since detaching a shared buffer moves the text.
  ptrdiff_t self = PointsInto(*this, s) ? s - ref->text : -1;
  Unlink(ref->capacity - 1);
  if (self >= 0) s = ref->text + self;
  std::memmove(ref->text + p, s, size_t(count));
  return *this;
}

tString& tString::FillChar(char c, int32_t n) {
  // Capacity 8 gives 7, leaving the last byte for the NUL. On nullref this gives 0 and the next
  // test returns, so the shared empty buffer is not written.
  if (n == 0) n = ref->capacity - 1;
  if (n < 1) return *this;
  CHECK_CONSTANT();
  // n characters and the NUL need a capacity above n.
  Unlink(ref->capacity <= n ? Grown(n, 1) : ref->capacity - 1);
  if (c == 0) {
    std::memset(ref->text, 0, size_t(n));
    SetLength(0);
  } else {
    std::memset(ref->text, c, size_t(n));
    SetLength(n);
  }
  return *this;
}

tString& tString::FillWith_S(char c, int32_t n) {
  if (n < 1) return *this;
  CHECK_CONSTANT();
  // The free part must exceed n to hold the NUL as well. With capacity 8 and length 5, n = 2 fits,
  // while n = 3 takes this branch and asks for room for 11 characters.
  if (ref->capacity - ref->length <= n) {
    Unlink(Grown(ref->capacity, n));
  } else {
    // The size is enough, but the buffer may still be shared, and FillWith does not check that.
    Unlink(ref->capacity - 1);
  }
  return FillWith(c, n);
}

// Checks neither room nor sharing: on a shared buffer the other holders would see the change.
// FillWith_S prepares both before calling.
tString& tString::FillWith(char c, int32_t n) {
  std::memset(ref->text + ref->length, c, size_t(n));
  SetLength(ref->length + n);
  return *this;
}

tString& tString::vsprintf(const char* fmt, va_list ap) {
  CHECK_CONSTANT();
  static constexpr int kLimit = 10240;
  // Most texts are short: try a stack buffer before the guarded heap one.
  char small[512];
  va_list again;
  // The first vsnprintf uses up ap, so a second attempt needs its own copy, taken beforehand.
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  // vsnprintf returns the length the full text needs without the NUL, so 511 still fits and 512
  // means it was cut. Formatting outside the own buffer also lets an argument point into this
  // string's text.
  if (n >= 0 && size_t(n) < sizeof small) {
    va_end(again);
    if (n == 0) {
      mpCleanUp();
    } else {
      AssignText(small, size_t(n));
    }
    return *this;
  }
  tAutoChar scratch(kLimit, __FILE__, __LINE__);
  n = vsnprintf(scratch.Data(), kLimit, fmt, again);
  va_end(again);
  // Room is needed for the NUL, so 10,239 characters is the longest result that passes.
  if (n < 0 || n > kLimit - 1) DoAssert(__FILE__, __LINE__, "Insufficient Buffer on tString::sprintf()", 0);
  AssignText(scratch.Data(), size_t(n));
  scratch.Clear();
  return *this;
}

namespace {
// Ends a va_list also when the formatting throws.
struct VaEnd {
  va_list& ap;
  ~VaEnd() { va_end(ap); }
};
}  // namespace

tString& tString::sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VaEnd end{ap};
  return vsprintf(fmt, ap);
}

tString& tString::sprintf_s(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VaEnd end{ap};
  return vsprintf(fmt, ap);
}

tString& tString::assign(int32_t value) { return sprintf("%d", value); }

tString& tString::assign(double value) {
  char buf[64];
  // Six significant digits, not decimals: 1234567 becomes "1.23457e+06".
  gcvt(value, 6, buf);
  return *this = buf;
}

int tString::CompareBuildString(const char* other) const {
  const char* a = ref->text;
  const char* b = other ? other : "";
  // Parts compare as numbers, so "1.10" is above "1.9". A missing part reads as 0 because strtol
  // gives 0 for "", which makes "1.2" equal to "1.2.0". Anything after the fourth part is ignored.
  for (int part = 0; part < 4; ++part) {
    long x = std::strtol(a, nullptr, 10);
    long y = std::strtol(b, nullptr, 10);
    if (x != y) return x > y ? 1 : -1;
    const char* dot = std::strchr(a, '.');
    a = dot ? dot + 1 : "";
    dot = std::strchr(b, '.');
    b = dot ? dot + 1 : "";
  }
  return 0;
}

tString& tString::TrimRight() {
  int32_t len = ref->length;
  while (len > 0 && ref->text[len - 1] == ' ') --len;
  if (len == ref->length) return *this;
  CHECK_CONSTANT();
  // Text made up of blanks alone gives up its buffer and returns to nullref.
  if (len == 0) {
    mpCleanUp();
    return *this;
  }
  Unlink(ref->capacity - 1);
  SetLength(len);
  return *this;
}

tString& tString::TrimLeft() {
  int32_t skip = 0;
  while (skip < ref->length && ref->text[skip] == ' ') ++skip;
  if (skip == 0) return *this;
  // When all characters are blanks, 0 tells Remove to cut to the end. Unlike in TrimRight, the
  // string then keeps a buffer, with length 0.
  return Remove(0, skip == ref->length ? 0 : skip);
}

namespace {
// Looks for the first byte the table would change before touching anything, so text already in the
// right case stays shared. Bytes are read as unsigned because they index a table of 256 entries.
bool MapLetters(tString& s, const unsigned char* table) {
  const unsigned char* text = reinterpret_cast<const unsigned char*>(s.c_str());
  int32_t i = 0;
  while (i < s.Length() && table[text[i]] == text[i]) ++i;
  if (i == s.Length()) return false;
  if (s.constant) _strfatal(kConstant, __FILE__, __LINE__);
  s.Unlink(s.Capacity() - 1);
  // Fetched again after Unlink, which may have replaced the buffer that text points into. The loop
  // goes on from i, as the bytes before it need no change.
  unsigned char* out = reinterpret_cast<unsigned char*>(s.Text());
  for (; i < s.Length(); ++i) out[i] = table[out[i]];
  return true;
}
}  // namespace

tString& tString::ToUpper() {
  // The ASCII table changes only a to z; bytes from 0x80 up stay as they are.
  MapLetters(*this, _toUpperASCII);
  return *this;
}

tString& tString::ToLower() {
  MapLetters(*this, _toLowerASCII);
  return *this;
}

namespace {
tString Formatted(const char* fmt, long long v, bool isSigned) {
  char buf[32];
  // A 64-bit number takes at most 20 characters, so 32 bytes suffice. Unsigned values arrive as
  // long long and are cast back here, which restores them: the largest one travels as -1.
  int n = isSigned ? snprintf(buf, sizeof buf, fmt, v) : snprintf(buf, sizeof buf, fmt, (unsigned long long)v);
  return tString(buf, size_t(n));
}
}  // namespace

tString tString::itostrz(int value) { return Formatted("%lld", value, true); }
tString tString::uitostrz(unsigned int value) { return Formatted("%llu", (long long)value, false); }
tString tString::itostrz64(long long value) { return Formatted("%lld", value, true); }
tString tString::uitostrz64(unsigned long long value) { return Formatted("%llu", (long long)value, false); }

int _stricmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Converted to unsigned before tolower, which is undefined for negative values other than EOF,
    // then to signed for the result. Bytes from 0x80 up therefore sort before ASCII: 0xE9 counts
    // as -23, below 'a' at 97.
    signed char x = static_cast<signed char>(std::tolower(static_cast<unsigned char>(*a)));
    signed char y = static_cast<signed char>(std::tolower(static_cast<unsigned char>(*b)));
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
}

// Writes NULs into s, so s must be writable text that no other string shares. Later calls pass
// null for s and the same state.
char* msstrtok(char* s, const char* delimiters, char** state) { return strtok_r(s, delimiters, state); }
