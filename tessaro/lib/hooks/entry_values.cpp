/*
 * Turns what a field or style sheet holds into the text and numbers the hooks use, working on
 * plain strings and integers with no state kept between calls. Margins travel in steps: a cheap
 * name check, a block-by-block scan that fills CheckBoxMargins, then a sum clamped to 16 bits. The
 * scan compares selectors and property names in lower case; it lowers the selectors itself, but
 * the bodies must arrive lower-cased.
 */
#include "lib/hooks/entry_values.h"

#include <climits>
#include <cstdint>

#include "utils/string.h"

std::string PasswordMask(int32_t length) { return length > 0 ? std::string(size_t(length), '*') : std::string(); }

void ServerLineEnds(std::string& text) {
  // Existing carriage returns go first; otherwise "\r\n" would come out as "\r\r\n".
  utils::string::replace_all(text, "\r", "");
  utils::string::replace_all(text, "\n", "\r\n");
}

bool NamesVerticalMargin(const std::string& lowerCss) {
  return lowerCss.find("margin-top") != std::string::npos || lowerCss.find("margin-bottom") != std::string::npos;
}

namespace {

// The leading decimal integer of a value; 0 without one or beyond 32 bits.
int32_t LeadingInteger(const std::string& v) {
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  if (i >= v.size() || v[i] < '0' || v[i] > '9') return 0;
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    // The bound is 2147483648, one above INT32_MAX, so that -2147483648 still gets through;
    // leaving here also keeps a long run of digits from overflowing n.
    if (n > int64_t(INT32_MAX) + 1) return 0;
  }
  if (negative) n = -n;
  return n < INT32_MIN || n > INT32_MAX ? 0 : int32_t(n);
}

// The value of a property in one block body into *out; nothing when the
// body does not name it or its colon is missing.
void ReadProperty(const std::string& body, const char* name, int32_t* out) {
  const size_t at = body.find(name);
  if (at == std::string::npos) return;
  const size_t colon = body.find(':', at);
  if (colon == std::string::npos) return;
  const size_t semicolon = body.find(';', colon);
  const size_t end = semicolon == std::string::npos ? body.size() : semicolon;
  *out = LeadingInteger(utils::string::trim(body.substr(colon + 1, end - colon - 1)));
}

bool CountsForCheckBox(const std::string& selector) {
  return selector.empty() || selector == "tcheckbox" || selector == "qwidget" || selector == "qcheckbox" ||
         selector == "qabstractbutton";
}

}  // namespace

CheckBoxMargins ReadCheckBoxMargins(const std::string& css) {
  CheckBoxMargins m;
  size_t p = 0;
  while (p < css.size()) {
    const size_t open = css.find('{', p);
    if (open == std::string::npos) break;
    std::string selector = utils::string::trim(css.substr(p, open - p));
    utils::string::to_lower(selector);
    const size_t close = css.find('}', open + 1);
    // A block without its closing brace ends the scan, and the margins read so far stand.
    if (close == std::string::npos) break;
    if (CountsForCheckBox(selector)) {
      const std::string body = css.substr(open + 1, close - open - 1);
      ReadProperty(body, "margin-top", &m.top);
      ReadProperty(body, "margin-bottom", &m.bottom);
    }
    p = close + 1;
  }
  return m;
}

int16_t HeightWithMargins(int16_t height, const CheckBoxMargins& m) {
  // Summed in 64 bits, since two 32-bit margins could overflow: height 20 with margins 4 and 6
  // gives 30.
  const int64_t h = int64_t(m.bottom) + height + m.top;
  return int16_t(h > INT16_MAX ? INT16_MAX : h < INT16_MIN ? INT16_MIN : h);
}

bool TakeMeasuredHeight(int16_t* measured, int16_t minimum, int16_t h) {
  // With a minimum of 35, a height of 35 is refused and 42 is taken; a second 42 returns false, so
  // a repeated measurement counts as no change.
  if (h == *measured || h <= minimum) return false;
  *measured = h;
  return true;
}
