#include "lib_base/wildcard.h"

#include <cctype>

namespace {

enum class Rules { kFileName, kLike, kBracket };
enum class Item { kEnd, kStar, kOne };

// End of the bracket expression whose items start at p (just after "["):
// the index after its "]", or -1 when the pattern ends first.
int32_t BracketEnd(const char* pattern, int32_t p) {
  for (; pattern[p] != 0; ++p) {
    if (pattern[p] == '\\') {
      if (pattern[p + 1] == 0) return -1;
      ++p;
    } else if (pattern[p] == ']') {
      return p + 1;
    }
  }
  return -1;
}

// What the pattern holds at p; for a one-character item, *next is where the
// pattern goes on after it.
Item Classify(const char* pattern, int32_t p, Rules rules, int32_t* next) {
  const char c = pattern[p];
  if (c == 0) return Item::kEnd;
  if (rules == Rules::kLike ? c == '%' : c == '*') return Item::kStar;
  if (rules != Rules::kFileName && c == '\\') {
    // A backslash that ends the pattern is ignored.
    if (pattern[p + 1] == 0) return Item::kEnd;
    *next = p + 2;
    return Item::kOne;
  }
  if (rules == Rules::kBracket && c == '[') {
    const int32_t close = BracketEnd(pattern, p + 1);
    // An unclosed expression never matches; it still spans the rest.
    *next = close >= 0 ? close : p + 1;
    return Item::kOne;
  }
  *next = p + 1;
  return Item::kOne;
}

// Whether the one-character item at p accepts the text character at t.
bool OneMatches(const char* text, int32_t t, const char* pattern, int32_t p, Rules rules) {
  const char c = text[t];
  const char pc = pattern[p];
  switch (rules) {
    case Rules::kFileName:
      return pc == '?' || std::toupper(static_cast<unsigned char>(pc)) == std::toupper(static_cast<unsigned char>(c));
    case Rules::kLike:
      if (pc == '_') return true;
      return pc == '\\' ? pattern[p + 1] == c : pc == c;
    case Rules::kBracket:
      if (pc == '?') return true;
      if (pc == '\\') return pattern[p + 1] == c;
      if (pc == '[') {
        int32_t tp = t;
        int32_t pp = p + 1;
        return matchRange(text, tp, pattern, pp);
      }
      return pc == c;
  }
  return false;
}

// The common frame. A star first tries to match the rest of the pattern at the
// current text position, then one further on, and so on; only the latest
// star needs to be retried, which keeps the work at text x pattern length
// even for patterns full of stars.
bool Run(const char* text, int32_t textPos, const char* pattern, int32_t patternPos, int32_t* end, Rules rules) {
  if (text == nullptr || pattern == nullptr || textPos < 0 || patternPos < 0) return false;
  if (pattern[patternPos] == 0) {
    if (end != nullptr) *end = textPos;
    return true;
  }
  int32_t t = textPos;
  int32_t p = patternPos;
  int32_t starPattern = -1;
  int32_t starText = -1;
  for (;;) {
    int32_t next = 0;
    const Item item = Classify(pattern, p, rules, &next);
    if (item == Item::kStar) {
      if (pattern[p + 1] == 0) {
        if (end != nullptr) *end = t;
        return true;
      }
      starPattern = p + 1;
      starText = t;
      p = starPattern;
      continue;
    }
    if (item == Item::kEnd) {
      if (text[t] == 0) {
        if (end != nullptr) *end = t;
        return true;
      }
    } else if (text[t] != 0 && OneMatches(text, t, pattern, p, rules)) {
      ++t;
      p = next;
      continue;
    }
    if (starPattern < 0 || text[starText] == 0) return false;
    t = ++starText;
    p = starPattern;
  }
}

}  // namespace

bool Match(const char* text, const char* pattern) { return Rmatch(text, 0, pattern, 0, nullptr); }

bool Rmatch(const char* text, int32_t textPos, const char* pattern, int32_t patternPos, int32_t* end) {
  return Run(text, textPos, pattern, patternPos, end, Rules::kFileName);
}

bool Elike(const char* text, int32_t textPos, const char* pattern, int32_t patternPos, int32_t* end) {
  return Run(text, textPos, pattern, patternPos, end, Rules::kLike);
}

bool Ematch(const char* text, int32_t textPos, const char* pattern, int32_t patternPos, int32_t* end) {
  return Run(text, textPos, pattern, patternPos, end, Rules::kBracket);
}

bool matchRange(const char* text, int32_t& textPos, const char* pattern, int32_t& patternPos) {
  const signed char c = static_cast<signed char>(text[textPos]);
  int32_t p = patternPos;
  bool negate = false;
  if (pattern[p] == '^') {
    negate = true;
    ++p;
  }
  bool hit = false;
  for (;;) {
    char first = pattern[p];
    if (first == 0) {
      patternPos = p;
      return false;
    }
    if (first == ']') {
      patternPos = p + 1;
      return hit != negate;
    }
    if (first == '\\') {
      if (pattern[p + 1] == 0) {
        patternPos = p + 1;
        return false;
      }
      first = pattern[++p];
    }
    ++p;
    signed char low = static_cast<signed char>(first);
    signed char high = low;
    if (pattern[p] == '-' && pattern[p + 1] != ']' && pattern[p + 1] != 0) {
      char last = pattern[p + 1];
      p += 2;
      if (last == '\\' && pattern[p] != 0) last = pattern[p++];
      high = static_cast<signed char>(last);
    }
    if (c >= low && c <= high) hit = true;
  }
}
