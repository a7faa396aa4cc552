// Whole-text pattern matchers over C strings: file-name wildcards ("*", "?",
// letter case ignored), SQL LIKE wildcards ("%", "_", backslash escape) and
// wildcards with bracket expressions ("*", "?", "[...]", backslash escape).
#pragma once

#include <cstdint>

// True when the whole of text matches pattern under the Rmatch rules.
bool Match(const char* text, const char* pattern);

// Each matcher compares text from textPos with pattern from patternPos. On
// success *end (when given) receives the text position where matching
// stopped: the end of the text, or where a trailing "*" / "%" was reached.
// An empty pattern matches anything (end = textPos).
bool Rmatch(const char* text, int32_t textPos, const char* pattern, int32_t patternPos, int32_t* end);
bool Elike(const char* text, int32_t textPos, const char* pattern, int32_t patternPos, int32_t* end);
bool Ematch(const char* text, int32_t textPos, const char* pattern, int32_t patternPos, int32_t* end);

// True when text[textPos] satisfies the bracket expression that starts at
// pattern[patternPos] (just after its "["): "^" first negates, "a-z" is an
// inclusive range of signed byte values, a backslash makes the next character
// a plain item. patternPos is left just after the closing "]"; an expression
// without one never matches (patternPos then at the pattern's end). textPos
// is not moved.
bool matchRange(const char* text, int32_t& textPos, const char* pattern, int32_t& patternPos);
