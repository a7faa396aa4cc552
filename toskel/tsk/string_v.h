// Separated lists of the HTTP configuration: methods, default pages,
// server-page extensions and the segments of a URL path. A list is filled by
// assigning one text, split at the list's separator under its parse options.
#pragma once

#include <string>
#include <vector>

namespace Tessaro {

class STRING_V : public std::vector<std::string> {
 public:
  STRING_V(char separator, char wildcard, bool sorted, bool trimmed, bool dropEmpty, bool dropLeadingEmpty,
           bool upperCase = false)
      : m_separator(separator),
        m_wildcard(wildcard),
        m_sorted(sorted),
        m_trimmed(trimmed),
        m_dropEmpty(dropEmpty),
        m_dropLeadingEmpty(dropLeadingEmpty),
        m_upperCase(upperCase) {}
  STRING_V(const STRING_V&) = default;
  virtual ~STRING_V() {}

  // Empties the list and refills it from the text.
  virtual STRING_V& operator=(const std::string& text);
  STRING_V& operator=(const char* text) { return *this = std::string(text != nullptr ? text : ""); }
  // Keeps only the elements common to both lists; this list keeps its options.
  virtual STRING_V& operator&=(const STRING_V& other);
  // The common elements, as a list with the other list's options.
  virtual STRING_V operator&(const STRING_V& other) const;
  STRING_V& assignElements(const STRING_V& other);

  // Appends the elements common to this list and the other to out; returns a copy of out's elements.
  std::vector<std::string> match(const STRING_V& other, std::vector<std::string>& out) const;

  bool exists(const char* text) const;
  bool exists(const std::string& text) const;
  // Appends, then sorts again when the list sorts ("*" first).
  void add(const char* text);
  // The elements joined by the separator and a blank, for log lines.
  std::string toString() const;

  // True when the list holds its wildcard alone as first element (it then means "all").
  bool isWildcard() const;
  char separator() const { return m_separator; }
  char wildcard() const { return m_wildcard; }
  bool sorted() const { return m_sorted; }

 private:
  void sortElements();

  char m_separator;
  char m_wildcard;
  bool m_sorted;
  bool m_trimmed;
  bool m_dropEmpty;
  bool m_dropLeadingEmpty;
  bool m_upperCase;
};

// HTTP methods of the server, a site, a dynamic path or a CORS entry.
class METHODS_V : public STRING_V {
 public:
  METHODS_V() : STRING_V(',', '*', true, true, true, true) {}
  using STRING_V::operator=;
};

// Default pages of a site, tried in the given order.
class DEFPAGE_V : public STRING_V {
 public:
  DEFPAGE_V() : STRING_V(',', 0, false, true, true, true) {}
  using STRING_V::operator=;
};

// File extensions served as server pages.
class SRVPAGEEXT_V : public STRING_V {
 public:
  SRVPAGEEXT_V() : STRING_V(',', 0, false, true, true, true) {}
  using STRING_V::operator=;
};

// Segments of a path: "/a//b/" gives a, "", b; "/" gives none.
class URL_V : public STRING_V {
 public:
  URL_V() : STRING_V('/', 0, false, false, false, true) {}
  using STRING_V::operator=;
};

}  // namespace Tessaro
