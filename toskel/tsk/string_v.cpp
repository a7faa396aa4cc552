/*
 * Splits a text into a list of strings and intersects or searches such lists under the options
 * fixed at construction. Assignment trims, drops and sorts parts as those options say, and later
 * operations rely on the result: two sorted lists are intersected by one parallel walk, others by
 * comparing pairs. A wildcard in first place makes a list stand for everything, so intersecting
 * with it yields the other list. Changing elements directly through the vector base bypasses
 * sorting, which the parallel walk depends on.
 */
#include "tsk/string_v.h"

#include <cctype>
#include <utility>

namespace Tessaro {

namespace {

std::string upper(std::string s) {
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Strips blanks only, not tabs or line ends; a text of blanks alone becomes empty.
std::string trimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

STRING_V& STRING_V::operator=(const std::string& text) {
  clear();
  if (text.empty()) return *this;
  // The parts between separators of the text taken as beginning and ending
  // with one: an empty first part, then those of the text inside its own
  // leading and trailing separators (none past the last one).
  auto take = [this](std::string part) {
    if (m_trimmed) part = trimBlanks(part);
    // The leading-empty option drops empty parts only while the list has no element yet; later
    // ones stay unless all empty parts are dropped.
    if (part.empty() && (m_dropEmpty || (m_dropLeadingEmpty && empty()))) return;
    push_back(std::move(part));
  };
  take(std::string());
  const size_t begin = text.front() == m_separator ? 1 : 0;
  const size_t end = text.back() == m_separator ? text.size() - 1 : text.size();
  // For "/a//b/" begin is 1 and end is 5, giving "a", "" and "b". For "/" begin is 1 and end is 0,
  // so the loop does not run.
  for (size_t start = begin; begin <= end;) {
    size_t stop = text.find(m_separator, start);
    if (stop == std::string::npos || stop > end) stop = end;
    take(text.substr(start, stop - start));
    // Going on from here would put start past end and wrap the length given to substr.
    if (stop == end) break;
    start = stop + 1;
  }
  if (m_sorted) sortElements();
  return *this;
}

// Plain exchange sort by byte value, quadratic and so meant for short lists. When '*' is the
// wildcard, "*" is moved to the front even before texts that compare lower, since isWildcard looks
// only there.
void STRING_V::sortElements() {
  for (size_t i = 0; i < size(); ++i)
    for (size_t j = i + 1; j < size(); ++j)
      if ((*this)[i] > (*this)[j] || (m_wildcard == '*' && (*this)[j] == "*")) std::swap((*this)[i], (*this)[j]);
}

bool STRING_V::isWildcard() const {
  return m_wildcard != 0 && !empty() && front().size() == 1 && front()[0] == m_wildcard;
}

std::vector<std::string> STRING_V::match(const STRING_V& other, std::vector<std::string>& out) const {
  if (isWildcard()) {
    if (other.isWildcard())
      out.push_back(other.front());
    else
      out.insert(out.end(), other.begin(), other.end());
  } else if (other.isWildcard()) {
    out.insert(out.end(), begin(), end());
  } else if (m_sorted && other.m_sorted) {
    // Always advances the side with the smaller text: GET, POST against HEAD, POST skips GET, then
    // HEAD, and keeps POST. Duplicates pair off one to one.
    size_t i = 0, j = 0;
    while (i < size() && j < other.size()) {
      const int c = (*this)[i].compare(other[j]);
      if (c == 0) {
        out.push_back((*this)[i]);
        ++i;
        ++j;
      } else if (c < 0) {
        ++i;
      } else {
        ++j;
      }
    }
  } else {
    // Keeps this list's order. The break stops a duplicate in the other list from adding an
    // element twice.
    for (const std::string& a : *this)
      for (const std::string& b : other)
        if (a == b) {
          out.push_back(b);
          break;
        }
  }
  return out;
}

// Copies the elements alone, as they are; this list's options stay and nothing is sorted again.
STRING_V& STRING_V::assignElements(const STRING_V& other) {
  std::vector<std::string>::operator=(other);
  return *this;
}

STRING_V& STRING_V::operator&=(const STRING_V& other) {
  // Every request narrows its methods this way: the common cases keep, in
  // place and without allocating, what match would give.
  if (!isWildcard()) {
    if (other.isWildcard()) return *this;
    // Counts the elements kept so far and never exceeds i, so a swap moves a match forward without
    // disturbing elements still to be read. GET, HEAD, POST narrowed by POST swaps POST into place
    // 0 and is cut to length 1.
    size_t kept = 0;
    if (m_sorted && other.m_sorted) {
      size_t j = 0;
      for (size_t i = 0; i < size() && j < other.size(); ++i) {
        int c;
        while (j < other.size() && (c = (*this)[i].compare(other[j])) > 0) ++j;
        if (j == other.size()) break;
        if (c == 0) {
          if (kept != i) (*this)[kept].swap((*this)[i]);
          ++kept;
          ++j;
        }
      }
    } else {
      for (size_t i = 0; i < size(); ++i) {
        bool found = false;
        for (const std::string& b : other)
          if ((*this)[i] == b) {
            found = true;
            break;
          }
        if (!found) continue;
        if (kept != i) (*this)[kept].swap((*this)[i]);
        ++kept;
      }
    }
    resize(kept);
    return *this;
  }
  std::vector<std::string> out;
  match(other, out);
  std::vector<std::string>::operator=(std::move(out));
  return *this;
}

STRING_V STRING_V::operator&(const STRING_V& other) const {
  // Copied for its options only; the elements are cleared and replaced by the common ones.
  STRING_V result(other);
  result.clear();
  std::vector<std::string> out;
  match(other, out);
  static_cast<std::vector<std::string>&>(result) = std::move(out);
  return result;
}

bool STRING_V::exists(const std::string& text) const {
  if (m_wildcard != 0) {
    if (empty()) return false;
    if (isWildcard()) return true;
  }
  // Only the probe is converted here, so without the upper-case option "get" does not match "GET".
  const std::string probe = m_upperCase ? upper(text) : text;
  for (const std::string& e : *this)
    if (e == probe) return true;
  return false;
}

bool STRING_V::exists(const char* text) const { return text != nullptr && exists(std::string(text)); }

// The text goes in as one element, without splitting, trimming or dropping: "a,b" stays whole.
void STRING_V::add(const char* text) {
  if (text == nullptr) return;
  push_back(m_upperCase ? upper(text) : std::string(text));
  if (m_sorted) sortElements();
}

std::string STRING_V::toString() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    // No separator is written while the output is still empty, so leading empty elements leave no
    // trace; "a", "", "b" with '/' gives "a/ / b".
    if (i > 0 && !out.empty() && m_separator != 0) {
      out += m_separator;
      out += ' ';
    }
    out += (*this)[i];
  }
  return out;
}

}  // namespace Tessaro
