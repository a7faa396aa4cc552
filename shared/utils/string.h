// String helpers over std::string: code-page conversion, formatting, joining
// and splitting, case, replacing, trimming, escaping, number texts, and the
// text forms of protocol values.
#pragma once

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

class tString;
class tStringList;
struct TBinaryBuffer;
class tBinaryBuffer;
class tBinaryList;
class TValue;
class tVariant;
class tVariantList;
class TMemoryStream;

// Number of characters the formatted text needs, without its terminator. The
// caller's argument list stays usable.
int _vscprintf(const char* format, va_list args);

namespace utils {
namespace string {

// --- Code pages -------------------------------------------------------------

// Converts text in place from the code page `from` to the code page `to`
// (names as iconv knows them). 1 when converted; 0 when the text was left
// unchanged, after a report on standard output. The output is read up to its
// first zero byte.
int convert(std::string& text, const char* from, const char* to);
int convert(std::string& text, const std::string& from, const std::string& to);
int convert(std::string& text, const std::string& from, const char* to);
int convert(std::string& text, const char* from, const std::string& to);

// UTF-8 into one wide character per code point. An incomplete sequence at the
// very end is dropped; an invalid one throws std::range_error.
std::wstring to_wstring(const std::string& utf8);

// --- Formatting -------------------------------------------------------------

std::string format(const char* format, va_list args);
// out receives the formatted text; returns its length plus one.
int sprintf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// --- Joining, case, replacing, escaping, trimming, splitting -----------------

std::string join(const std::vector<std::string>& parts, const std::string& separator);
std::string join(const std::vector<std::string>& parts);
std::string join(const std::vector<std::string>& parts, char separator);
// A null separator throws std::logic_error.
std::string join(const std::vector<std::string>& parts, const char* separator);

void to_lower(std::string& text);
void to_upper(std::string& text);

// Replaces every occurrence, left to right; text produced by a replacement is
// never matched again. An empty search text changes nothing.
void replace_all(std::string& text, const std::string& search, const std::string& replacement);
void replace_all(tString& text, const std::string& search, const std::string& replacement);

// Backslash, CR, LF, apostrophe and double quote get a backslash escape. A null
// text throws std::logic_error.
std::string escape(const char* text);

// A copy without the leading run of `lead` and the trailing run of `trail`.
std::string trim(const std::string& text, char lead, char trail);
std::string trim(const std::string& text, char c);
// Spaces only; tabs stay.
std::string trim(const std::string& text);

// Every piece before a separator is kept, also when empty; the rest after the
// last separator only when not empty.
std::vector<std::string> split(const std::string& text, std::string separator);
// Empty pieces are left out wherever they stand.
std::vector<std::string> split(const std::string& text, char separator);

// The entries of a list setting (servers, proxies, origins, names): separated
// by commas, semicolons or blanks (spaces, tabs), in any mix; empty entries
// are left out.
std::vector<std::string> list_entries(const std::string& text);

// --- Readers of list and map texts --------------------------------------------

// The children of a JSON array or object as texts.
std::vector<std::string> parse_stringlist(std::string json);
// The members of a JSON object (braces added when missing) as texts.
std::map<std::string, std::string> tvariant_to_map(std::string json);
// A brace list such as {x1:0, y1:1} as a map; a later name replaces an earlier.
std::map<std::string, std::string> to_map(std::string list);
// Every value of `key` in a brace list, in order.
std::vector<std::string> array_from_map(std::string list, std::string key);

// --- Numbers ----------------------------------------------------------------

// Lenient readers: leading white space skipped, reading stops at the first
// character that does not fit, no number gives 0.
double stod(std::string text);
float stof(std::string text);
int stoi(std::string text);
long stol(std::string text);
unsigned long stoul(std::string text);

// Two decimals ("%1.2f").
std::string to_decimal_string(double value);
// Shortest decimal text with at most fifteen significant digits.
std::string double_to_string(double value);

// --- Protocol values as text -----------------------------------------------------
// Texts are escaped, then converted from the code page `from` to `to`.

// Day/month/year ("%02u/%02u/%04u") of a day number; the flag goes to DecodeDate.
std::string msdatetime_to_string(long double date, bool flag);
// "true" for any non-zero byte.
std::string msboolean_to_string(unsigned char value);
// {"type": "<letter>", "value": <text>}; the value text goes in unchanged.
std::string to_string_variant(char type, const char* value);
std::string to_string_variant(char type, std::string value);
// The escaped, converted text, without quotes.
std::string to_string(tString& text, std::string from, std::string to);
// ["a","b"]
std::string to_string(tStringList& list, std::string from, std::string to);
// Bytes as signed decimal numbers: [1,-56,3]
std::string to_string(TBinaryBuffer& buffer);
std::string to_string(tBinaryBuffer& buffer);
// [[1,2], [3]]
std::string to_string(tBinaryList& list);
// The type-and-value object; a letter without a text form throws
// orvelle_exception.
std::string to_string(TValue& value, std::string from, std::string to, bool flag);
std::string to_string(tVariant& value, std::string from, std::string to, bool flag);
// [{...},{...}]
std::string to_string(tVariantList& list, std::string from, std::string to, bool flag);
// Streams have no text form: always throws orvelle_exception.
std::string to_string(TMemoryStream& stream);

// --- Style-sheet conversion --------------------------------------------------------
// Component style sheets written for the desktop toolkit (rgba alphas 0-255,
// qlineargradient and qradialgradient) rewritten into CSS. Textual: whatever
// is not recognised passes through unchanged, and nothing throws.
namespace css {

// remove_comments, change_qt_gradient, change_qt_rgba, fix_rpo_token, in
// that order, in place. A null text is left alone.
void fix(std::string* text);
// Removes /* ... */ comments; an unclosed one cuts the text.
void remove_comments(std::string* text);
// qlineargradient(...) / qradialgradient(...) up to the next ";" become
// linear-gradient(...) / radial-gradient(...) with their stops.
void change_qt_gradient(std::string* text);
// Every "rgba(r, g, b[, a])" gets a CSS alpha; fewer than three values stay.
void change_qt_rgba(std::string* text);
// "rpo: " becomes "rpo:".
void fix_rpo_token(std::string* text);

// "rgba(r, g, b, alpha)" from the argument list of one colour (a missing
// alpha is 255).
std::string get_standard_rgba(std::string list);
// "a%" as a / 100, otherwise the integer part / 255, with two decimals.
std::string get_standard_alpha(std::string alpha);
// "<angle>deg" of the line from (x1, y1) to (x2, y2).
std::string get_gradient_degrees(std::map<std::string, std::string> arguments);
// "farthest-corner at <cx>% <cy>% ".
std::string get_gradient_position(std::map<std::string, std::string> arguments);
// "colour percent%," per stop ("0.5 rgba(...)"), without the last comma.
std::string get_gradient_stop(std::vector<std::string> stops);

}  // namespace css

}  // namespace string
}  // namespace utils
