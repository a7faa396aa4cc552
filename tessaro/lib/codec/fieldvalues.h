// Storing what the browser readers read: a text into a tString without a new
// buffer when its own can hold it, and a variant read into a TValue.
#pragma once

#include <cstddef>
#include <cstring>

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

}  // namespace codec
