/*
 * Keeps an ordered, doubly linked list of private string copies behind a lock of its own, and
 * offers stateless routines that cut, join, trim and convert C strings. The list operations shown
 * hold the lock through a scoped guard for as long as they touch the nodes, and they nest:
 * assignment takes the lock and then calls clearing and appending, which take it again. Index
 * look-ups go through one private walk from the head. The string routines share no state; the
 * token functions build on a common finder that skips runs of delimiters.
 */
#include "lib_base/list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib_base/stringz.h"

namespace {
// Holds the list's lock (if any) for one operation.
class Guard {
 public:
  // A null section is accepted and leaves the operation unlocked.
  explicit Guard(tCriticalSection* cs) : cs_(cs) {
    if (cs_) cs_->Enter();
  }
  ~Guard() {
    if (cs_) cs_->Exit();
  }

 private:
  tCriticalSection* cs_;
};
}  // namespace

tStringList::tStringList() : lock(new tCriticalSection), head(nullptr), count(0) {}

// Delegating to the default constructor first gives the copy its own lock and an empty chain,
// which AddString needs.
tStringList::tStringList(const tStringList& other) : tStringList() {
  for (int32_t i = 0, n = other.GetCount(); i < n; ++i) AddString(other.GetString(i));
}

tStringList& tStringList::operator=(tStringList other) {
  // `other` is this caller's private copy, so no lock of the source is held here.
  Guard g(lock);
  // ClearList and AddString enter the same lock again on this thread, so tCriticalSection has to
  // allow nested entry.
  ClearList();
  for (Node* n = other.head; n != nullptr; n = n->next) AddString(n->text);
  return *this;
}

tStringList::~tStringList() {
  ClearList();
  delete lock;
}

// Takes no lock itself, so the caller must already hold it. The range test against count is what
// keeps the walk from running past the last node.
tStringList::Node* tStringList::At(int32_t i) const {
  if (i < 0 || i >= count) return nullptr;
  Node* n = head;
  while (i-- > 0) n = n->next;
  return n;
}

bool tStringList::AddString(const char* s) {
  if (s == nullptr) return false;
  size_t len = std::strlen(s);
  // The copy is made before the lock is taken, which keeps the locked part down to linking the
  // node.
  std::unique_ptr<char[]> text(new char[len + 1]);
  std::memcpy(text.get(), s, len + 1);
  Node* node = new Node{text.release(), nullptr, nullptr};
  Guard g(lock);
  if (head == nullptr) {
    head = node;
  } else {
    // No tail pointer is kept, so an append walks the whole chain; filling a list of n strings
    // costs on the order of n squared steps.
    Node* last = head;
    while (last->next != nullptr) last = last->next;
    last->next = node;
    node->previous = last;
  }
  ++count;
  return true;
}

bool tStringList::ClearList() {
  Guard g(lock);
  for (Node* n = head; n != nullptr;) {
    // The successor is saved first because the node is gone after the delete.
    Node* next = n->next;
    delete[] n->text;
    delete n;
    n = next;
  }
  head = nullptr;
  count = 0;
  return true;
}

int32_t tStringList::GetCount() const {
  Guard g(lock);
  return count;
}

// Strings behind the removed one move down by one index, and pointers that GetString gave out for
// this string become invalid.
bool tStringList::DeleteString(int32_t i) {
  Guard g(lock);
  Node* n = At(i);
  if (n == nullptr) return false;
  if (n->previous) {
    n->previous->next = n->next;
  } else {
    head = n->next;
  }
  if (n->next) n->next->previous = n->previous;
  delete[] n->text;
  delete n;
  --count;
  return true;
}

// The pointer is into the node itself, so it lasts until DeleteString, ClearList or the destructor
// frees that string.
char* tStringList::GetString(int32_t i) const {
  Guard g(lock);
  Node* n = At(i);
  return n ? n->text : nullptr;
}

char* tStringList::GetString(const char* pattern, int32_t* pos) const {
  if (pattern == nullptr) return nullptr;
  Guard g(lock);
  for (Node* n = head; n != nullptr; n = n->next) {
    // The match is case sensitive. Searching for "=" in "ab=c" sets *pos to 2; without a match
    // *pos keeps its old value.
    if (char* at = std::strstr(n->text, pattern)) {
      if (pos) *pos = int32_t(at - n->text);
      return n->text;
    }
  }
  return nullptr;
}

bool tStringList::Exists(const char* name) const { return Find(name) >= 0; }

int32_t tStringList::Find(const char* name) const {
  if (name == nullptr) return -1;
  Guard g(lock);
  int32_t i = 0;
  for (Node* n = head; n != nullptr; n = n->next, ++i) {
    if (std::strcmp(n->text, name) == 0) return i;
  }
  return -1;
}

// ---- tStrFuncs ----

namespace {
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
}  // namespace

void tStrFuncs::RemoveCRLF(char* s) {
  if (s == nullptr) return;
  size_t len = std::strlen(s);
  // Both tests use the length measured at the start, so "ab\r\n" loses its bytes 3 and 2 and
  // becomes "ab". At most two characters go.
  if (len >= 1 && IsLineEnd(s[len - 1])) s[len - 1] = 0;
  if (len >= 2 && IsLineEnd(s[len - 2])) s[len - 2] = 0;
}

bool tStrFuncs::IsWithCRLF(const char* s) {
  if (s == nullptr || *s == 0) return false;
  return IsLineEnd(s[std::strlen(s) - 1]);
}

int32_t tStrFuncs::InsertDirectorySeparator(char* path, int32_t room) {
  int32_t len = int32_t(std::strlen(path));
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  if (slash == nullptr && back == nullptr) return len;
  // With both kinds of slash in the path the later one counts, and its kind is the one appended.
  const char* last = (back != nullptr && (slash == nullptr || back > slash)) ? back : slash;
  if (last == path + len - 1) return len;
  // The search for a dot starts at the last separator, so "/a.b/c" becomes "/a.b/c/" while
  // "/a/b.txt" stays as it is.
  if (std::strchr(last, '.') != nullptr) return len;
  // The separator and the NUL need two more bytes. With room 8 a path of length 5 is extended, and
  // one of length 6 is returned unchanged.
  if (len < room - 2) {
    path[len++] = *last;
    path[len] = 0;
  }
  return len;
}

namespace {
// Finds token `index` of s: its start and length; false when there is none.
bool FindToken(const char* s, const char* delimiters, int32_t index, const char** start, size_t* len) {
  const char* p = s;
  for (int32_t i = 0;; ++i) {
    // Skipping the whole run of delimiters is what rules out empty tokens: in ",a,,b" token 0 is
    // "a" and token 1 is "b".
    p += std::strspn(p, delimiters);
    if (*p == 0) return false;
    size_t n = std::strcspn(p, delimiters);
    if (i == index) {
      *start = p;
      *len = n;
      return true;
    }
    p += n;
  }
}
}  // namespace

int tStrFuncs::ParseString(const char* s, const char* delimiters, int32_t index, char* dst, int32_t size) {
  // Emptying dst first means that each later failure leaves an empty string rather than old text.
  if (size > 0 && dst != nullptr) *dst = 0;
  if (s == nullptr || delimiters == nullptr || *delimiters == 0 || index < 0) return 1;
  const char* start;
  size_t len;
  if (!FindToken(s, delimiters, index, &start, &len)) return 1;
  // A token that does not fit is refused, not cut: four characters need a size of at least 5 for
  // the NUL.
  if (dst == nullptr || int64_t(len) >= size) return 1;
  std::memcpy(dst, start, len);
  dst[len] = 0;
  return 0;
}

int tStrFuncs::ParseString(const char* s, const char* delimiters, int32_t index, int32_t* out) {
  char token[60];
  // Tokens of 60 characters or more fail here, and *out is then left alone. Text that is not a
  // number counts as found and yields 0.
  if (ParseString(s, delimiters, index, token, sizeof token) != 0) return 1;
  if (out) *out = int32_t(std::strtol(token, nullptr, 10));
  return 0;
}

int tStrFuncs::ParseStringFull(const char* s, const char* delimiters, int32_t start, char* dst, int32_t size) {
  if (size > 0 && dst != nullptr) *dst = 0;
  if (size <= 0 || dst == nullptr) return 1;
  std::unique_ptr<char[]> token(new char[size_t(size)]);
  int32_t index = start < 0 ? 0 : start;
  size_t used = 0;
  for (;; ++index) {
    if (ParseString(s, delimiters, index, token.get(), size) != 0) break;
    size_t n = std::strlen(token.get());
    size_t blank = index > start ? 1 : 0;
    // The joined text is cut where dst ends rather than written past it.
    if (used + blank + n >= size_t(size)) break;
    if (blank) dst[used++] = ' ';
    // Copying n + 1 bytes brings the NUL along, so dst is a complete string after each token and
    // the loop may stop anywhere.
    std::memcpy(dst + used, token.get(), n + 1);
    used += n;
  }
  return index <= 1 ? 1 : 0;
}

int32_t tStrFuncs::GetParseStringPieces(const char* s, const char* delimiters) {
  if (s == nullptr || *s == 0) return 0;
  // Without delimiters the whole text is one piece. Otherwise ",a,,b," counts 2, and text made up
  // of delimiters alone counts 0.
  if (delimiters == nullptr || *delimiters == 0) return 1;
  int32_t pieces = 0;
  const char* p = s;
  for (;;) {
    p += std::strspn(p, delimiters);
    if (*p == 0) return pieces;
    ++pieces;
    p += std::strcspn(p, delimiters);
  }
}

void tStrFuncs::RemoveSpaces(char* s) {
  if (s == nullptr) return;
  size_t len = std::strlen(s);
  while (len > 0 && s[len - 1] == ' ') --len;
  // Trailing blanks go first, so a string of blanks is already empty here and needs no move. Tabs
  // are kept.
  s[len] = 0;
  size_t skip = std::strspn(s, " ");
  // The ranges overlap, hence memmove; the extra byte carries the NUL.
  if (skip > 0) std::memmove(s, s + skip, len - skip + 1);
}

void tStrFuncs::RemoveAccent(char* s) {
  if (s == nullptr) return;
  // Compares single bytes, so the text must not be UTF-8 yet: there 0xC3 is a lead byte and would
  // turn into "A".
  for (unsigned char* p = reinterpret_cast<unsigned char*>(s); *p; ++p) {
    switch (*p) {
      case 0xC3: *p = 'A'; break;
      case 0xC7: *p = 'C'; break;
      case 0xCD: *p = 'I'; break;
      case 0xE3: *p = 'a'; break;
      case 0xE7: *p = 'c'; break;
      case 0xED: *p = 'i'; break;
      default: break;
    }
  }
}

namespace {
// Unicode code points of Windows-1252 0x80-0x9F; 0 marks an unassigned byte.
const uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

char* tStrFuncs::ConvertUTF8(const char* s, int16_t& status) {
  status = 0;
  if (s == nullptr || *s == 0) return nullptr;
  size_t len = 0, high = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p, ++len) {
    if (*p >= 0x80) ++high;
  }
  // Pure ASCII is the same in both encodings, so the caller gets null with status 0 and goes on
  // using s.
  if (high == 0) return nullptr;
  // Each byte at or above 0x80 becomes at most three.
  std::unique_ptr<char[]> out(new char[len + 2 * high + 1]);
  unsigned char* o = reinterpret_cast<unsigned char*>(out.get());
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    // Bytes from 0xA0 up equal their Unicode code point and take two bytes: 0xE7 becomes C3 A7,
    // the second being 0xE7 - 0x40.
    unsigned char c = *p;
    if (c < 0x80) {
      *o++ = c;
    } else if (c <= 0x9F) {
      uint16_t u = kCp1252High[c - 0x80];
      if (u == 0) {
        msprintf("%s\n", (std::string("*** Warning - ASCII ") + std::to_string(c) +
                          " - Invalid conversion from cp1252 to utf-8").c_str());
        msprintf("%s\n", "*** Warning - Invalid conversion from cp1252 to utf-8");
        status = -1;
        return nullptr;
      }
      // The table value decides the length: 0x8A maps to 0x0160 and gives C5 A0, while 0x80 maps
      // to 0x20AC and gives E2 82 AC.
      if (u < 0x800) {
        *o++ = static_cast<unsigned char>(0xC0 | (u >> 6));
        *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
      } else {
        *o++ = static_cast<unsigned char>(0xE0 | (u >> 12));
        *o++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
      }
    } else if (c <= 0xBF) {
      *o++ = 0xC2;
      *o++ = c;
    } else {
      *o++ = 0xC3;
      *o++ = static_cast<unsigned char>(c - 0x40);
    }
  }
  *o = 0;
  size_t produced = size_t(o - reinterpret_cast<unsigned char*>(out.get()));
  if (produced > size_t(glbMaxStringSize)) {
    DoAssert(__FILE__, __LINE__, "String size overflow - ExcodeUtf8 - in conversion from cp1252 to utf-8!", 0);
  }
  status = 1;
  // Ownership passes to the caller here; on the earlier returns the smart pointer frees the array.
  return out.release();
}
