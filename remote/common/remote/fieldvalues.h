// Storing what the field readers read (server stream and browser forms): a
// text into a tString without a new buffer when its own can hold it, a variant
// read into a TValue, and the entries of a string list appended at its end.
#pragma once

#include <cstddef>
#include <cstring>

#include "lib_base/list.h"

class tString;
class tVariant;
class TValue;

namespace codec {

// Bytes of a text up to its first zero byte (the browser forms end a text there).
inline size_t textLength(const char* p, size_t n) {
  const void* zero = std::memchr(p, 0, n);
  return zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - p) : n;
}

// The n bytes at p become the text (n 0 empties it).
void assign(tString& text, const char* p, size_t n);

// "C" (and "I"), "D", "L" and "N" give the value that type and content; any
// other letter resets it (resetOthers) or leaves it as it was.
void setValue(TValue& value, const tVariant& read, bool resetOthers);

// Appends to a string list in constant time per entry. The list's own
// AddString walks from its head to find the end, which is fine for the short
// lists it is made for but quadratic for a browser's list of many thousand
// entries. The entries are the list's, made as AddString makes them; the
// list must not change otherwise while the appender is in use.
class StringListAppender {
 public:
  explicit StringListAppender(tStringList& list);
  // A copy of text, up to its first zero byte, as the new last entry.
  void add(const char* text);

 private:
  tStringList& list_;
  tStringList::Node* last_;
};

}  // namespace codec
