// Text conversion between a terminal's code page and the browser's UTF-8, on
// the hot path of every text field. Texts that need no conversion (plain ASCII
// in an ASCII-compatible code page, or a code page that is UTF-8 itself) are
// passed through without a copy; ISO-8859-1 is converted directly; anything
// else goes through iconv (utils::string::convert) in a per-thread scratch
// string, so that no text allocates once the scratch has grown.
#pragma once

#include <cstddef>
#include <string>

namespace codec {

class CodePage {
 public:
  explicit CodePage(const std::string& name) { set(name); }

  void set(const std::string& name);
  const std::string& name() const { return name_; }

  // The n bytes at p converted to UTF-8 (toUtf8) or from UTF-8 (fromUtf8).
  // The result points either at p itself or into a per-thread scratch that
  // the next conversion on this thread overwrites; a conversion that fails
  // leaves the text as it was (after iconv's report).
  struct Text {
    const char* data;
    size_t size;
  };
  Text toUtf8(const char* p, size_t n) const;
  Text fromUtf8(const char* p, size_t n) const;

 private:
  enum Kind : unsigned char { kUtf8, kLatin1, kAsciiCompatible, kOther };
  std::string name_;
  Kind kind_ = kOther;
};

// True when none of the n bytes has its high bit set.
bool isAscii(const char* p, size_t n);

}  // namespace codec
