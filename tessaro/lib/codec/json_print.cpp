/*
 * Prints a cJSON tree by walking it recursively and appending to one string. value dispatches on
 * the node type, calls itself for children and hands leaves to number and string. A false from any
 * depth stops the walk at once, and printFormatted then cuts off what was already appended.
 */
#include "lib/codec/json_print.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace codec {

namespace {

void number(double d, std::string& out) {
  // JSON has no notation for these values.
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";
    return;
  }
  // An integral value below 10^15 has at most 15 digits: "%1.15g" prints them
  // all, without exponent, and reads back exactly.
  if (d == std::trunc(d) && std::fabs(d) < 1e15 && !(d == 0 && std::signbit(d))) {
    // Filled from the back, since the digits come out lowest first; 15 digits and a sign fit
    // easily. Negative zero is kept out of this branch because the d < 0 test would lose its sign.
    char digits[24];
    char* p = digits + sizeof digits;
    unsigned long long v = static_cast<unsigned long long>(std::fabs(d));
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (d < 0) *--p = '-';
    out.append(p, static_cast<size_t>(digits + sizeof digits - p));
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%1.15g", d);
  const double back = std::strtod(text, nullptr);
  const double most = std::fabs(back) > std::fabs(d) ? std::fabs(back) : std::fabs(d);
  // 15 digits are kept if they read back within one relative epsilon. 0.1 stays "0.1", but 1/3 as
  // 0.333333333333333 is off by about 3.3e-16 against a limit of about 7.4e-17, so it is printed
  // with 17 digits.
  if (!(std::fabs(back - d) <= most * DBL_EPSILON)) std::snprintf(text, sizeof text, "%1.17g", d);
  out += text;
}

// A null pointer prints as the empty text "". Bytes from 0x80 up pass unchanged, which keeps UTF-8
// sequences whole.
void string(const char* s, std::string& out) {
  out += '"';
  if (s != nullptr) {
    for (const char* p = s; *p != 0; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 32) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
  }
  out += '"';
}

bool value(const cJSON* item, size_t depth, std::string& out) {
  // The low byte holds the type; cJSON keeps flags such as cJSON_IsReference in the bits above it.
  switch (item->type & 0xFF) {
    case cJSON_NULL:
      out += "null";
      return true;
    case cJSON_False:
      out += "false";
      return true;
    case cJSON_True:
      out += "true";
      return true;
    case cJSON_Number:
      number(item->valuedouble, out);
      return true;
    case cJSON_Raw:
      if (item->valuestring == nullptr) return false;
      out += item->valuestring;
      return true;
    case cJSON_String:
      string(item->valuestring, out);
      return true;
    case cJSON_Array:
      out += '[';
      for (const cJSON* c = item->child; c != nullptr; c = c->next) {
        if (!value(c, depth + 1, out)) return false;
        // Arrays stay on one line, as in [1, 2], yet their elements get a greater depth so that
        // objects inside them indent correctly.
        if (c->next != nullptr) out += ", ";
      }
      out += ']';
      return true;
    case cJSON_Object:
      out += "{\n";
      for (const cJSON* c = item->child; c != nullptr; c = c->next) {
        // Members sit one tab deeper than their closing brace: at depth 0 a member "a" with value
        // 1 gives a tab, "a":, a tab and 1 on its own line. An empty object still breaks the line
        // between its braces.
        out.append(depth + 1, '\t');
        string(c->string, out);
        out += ":\t";
        if (!value(c, depth + 1, out)) return false;
        if (c->next != nullptr) out += ',';
        out += '\n';
      }
      out.append(depth, '\t');
      out += '}';
      return true;
    default:
      return false;
  }
}

}  // namespace

bool printFormatted(const cJSON* item, std::string& out) {
  if (item == nullptr) return false;
  // Remembers where the caller's own text ends, so that a failure removes the partial output and
  // nothing before it.
  const size_t mark = out.size();
  if (value(item, 0, out)) return true;
  out.resize(mark);
  return false;
}

}  // namespace codec
