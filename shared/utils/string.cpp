/*
 * Converts text between code pages, turns numbers, lists and protocol values into text, reads list
 * and map texts back, and rewrites Qt style-sheet syntax as CSS. The to_string overloads for text
 * escape first and convert afterwards; the typed ones then wrap the result together with its type
 * letter. Numbers from JSON nodes and from protocol values share double_to_string. One brace-list
 * reader serves to_map and array_from_map, and the gradient rewriting is built on those two. The
 * state that lasts between calls is each thread's iconv cache, whose descriptors and output room
 * later conversions reuse.
 */
#include "utils/string.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <iconv.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_base/datetime.h"
#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/numfmt.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "utils/client_log.h"
#include "utils/exception.h"

namespace {

// Reported as the source of this file's assertions and exceptions.
constexpr const char* kSource = "shared/utils/string.cpp";

// The base library's number settings.
bool new_arithmetic() { return bNewArithmetic != 0; }
double double_prec() { return DOUBLE_PREC; }
double power_of_ten(int i) { return precArr[i]; }

// --- iconv descriptors ---------------------------------------------------------
// One descriptor per thread and code-page pair, opened on first use and closed
// when the thread ends; a descriptor is never shared between threads.
class IconvCache {
 public:
  ~IconvCache() {
    for (auto& e : entries_) iconv_close(e.cd);
  }

  // (iconv_t)-1 when iconv does not know the pair.
  iconv_t get(const char* from, const char* to) {
    // Linear search is enough for a table this small. A pair iconv does not know is not stored, so
    // it is tried again on the next call.
    for (auto& e : entries_)
      if (e.from == from && e.to == to) return e.cd;
    // iconv_open takes the target first, the reverse of this method's parameters.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
    // Code-page names come from peers; keep the table small whatever they send.
    if (entries_.size() >= kMaxEntries) {
      // The entry opened longest ago goes, however recently it was used. Its descriptor becomes
      // invalid here, so a caller must finish with one descriptor before asking for another pair.
      iconv_close(entries_.front().cd);
      entries_.erase(entries_.begin());
    }
    entries_.push_back({from, to, cd});
    return cd;
  }

  // Reusable output room, so a conversion costs no allocation once warm.
  char* room(size_t n) {
    if (n > roomSize_) {
      room_.reset(new char[n]);
      roomSize_ = n;
    }
    return room_.get();
  }

 private:
  struct Entry {
    std::string from;
    std::string to;
    iconv_t cd;
  };
  static constexpr size_t kMaxEntries = 8;
  std::vector<Entry> entries_;
  std::unique_ptr<char[]> room_;
  size_t roomSize_ = 0;
};

// Being thread-local, the cache needs no lock, and its destructor closes the descriptors when the
// thread exits.
thread_local IconvCache t_iconv;

void write_report(const std::string& report) {
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
}

// Reports on standard output unless the client named on this thread repeats
// the fault within its interval; the code-page names may come from a client.
void report_once(const std::string& fault, const std::string& report) {
  std::string note;
  if (!utils::client_log::admit(fault, &note)) return;
  // admit can fill the note, which then goes out ahead of the report.
  write_report(note + report);
}

void report_iconv_failure(int err, const std::string& text, const char* from, const char* to) {
  std::string r = "Iconv Error: ";
  switch (err) {
    case E2BIG: r += "E2BIG"; break;
    case EILSEQ: r += "EILSEQ"; break;
    case EINVAL: r += "EINVAL"; break;
    default: r += std::to_string(err); break;
  }
  // The fault is copied before the code-page names and the bytes are added, so repeats are
  // recognised by the error alone and differing texts do not each count as a new fault.
  const std::string fault = r;
  r += "\nFrom: ";
  r += utils::client_log::quote(from);
  r += " To: ";
  r += utils::client_log::quote(to);
  r += "\n\n";
  // The first bytes of the text, as many as a quote holds.
  const size_t start = r.size();
  size_t i = 0;
  for (; i < text.size(); ++i) {
    // Bytes are shown as signed numbers: 0xE9 appears as -23.
    std::string number = std::to_string(static_cast<int>(static_cast<signed char>(text[i])));
    if (i > 0) number.insert(0, ", ");
    // The number already carries its separator here, so the limit covers the commas too and no
    // number is cut in half.
    if (r.size() - start + number.size() > utils::client_log::kQuoteLimit) break;
    r += number;
  }
  if (i < text.size()) r += utils::client_log::cutNote(text.size());
  r += '\n';
  report_once(fault, r);
}

// Gives null pointers the logic_error that libstdc++ raises when a std::string is built from null;
// join and escape call it before they build one.
[[noreturn]] void throw_null_text() { throw std::logic_error("basic_string::_M_construct null not valid"); }

// Text of one cJSON node as the list and map readers give it.
std::string json_node_text(const cJSON* node) {
  // The upper bits of a cJSON type are flags (reference, constant key), so they are masked off
  // before the comparison. Nested arrays and objects fall to the default and give empty text.
  switch (node->type & 0xFF) {
    case cJSON_False: return "false";
    case cJSON_True: return "true";
    case cJSON_NULL: return "null";
    case cJSON_Number: return utils::string::double_to_string(node->valuedouble);
    case cJSON_String: return node->valuestring != nullptr ? node->valuestring : "";
    default: return "";
  }
}

// Parses, or reports the failure through the module log and gives null. The
// error position comes from the parse itself, not cJSON's process-wide one.
cJSON* parse_or_report(const std::string& json) {
  const char* end = nullptr;
  // The last argument 0 lets text follow the first complete value without failing the parse. On
  // failure end points at the place of the error, inside json's own buffer. A tree that is
  // returned belongs to the caller.
  cJSON* root = cJSON_ParseWithOpts(json.c_str(), &end, 0);
  if (root == nullptr)
    utils::client_log::print("list text does not parse", "Error on parse: '%s'\n\n%s\n\n",
                             utils::client_log::quote(end).c_str(), utils::client_log::quote(json).c_str());
  return root;
}

std::string rtrim_spaces(std::string s) {
  size_t end = s.find_last_not_of(' ');
  // Text of blanks alone has no last other character and is erased whole.
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// Reads a brace list; every entry goes to `take` as name and value. Values that
// open an rgb()/rgba() colour take the colour's remaining pieces along.
template <typename Take>
void read_brace_list(const std::string& list, bool trimValue, Take take) {
  using utils::string::split;
  using utils::string::trim;
  // Splitting at every comma also cuts colours apart: "{stop:0 rgba(1, 2, 3, 4)}" becomes four
  // pieces, which are joined again below.
  std::vector<std::string> pieces = split(trim(list, '{', '}'), ',');
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<std::string> parts = split(pieces[i], ':');
    // A piece without a value is not an entry.
    if (parts.size() < 2) continue;
    std::string name = trim(trim(parts[0], '"'));
    std::string value = trim(parts[1], '"');
    if (trimValue) value = trim(value);
    // "rgba" is tested first because "rgb" is found inside it as well; the other way round an rgba
    // colour would take two more pieces instead of three and lose its alpha.
    size_t more = value.find("rgba") != std::string::npos ? 3 : value.find("rgb") != std::string::npos ? 2 : 0;
    // Advancing i here consumes the colour's pieces, so the outer loop does not read them as
    // entries. The bound on i ends a colour that the list cuts short.
    for (; more > 0 && i + 1 < pieces.size(); --more) value += rtrim_spaces(", " + trim(pieces[++i], '"'));
    take(name, value);
  }
}

// Rounds to fifteen significant digits, the way the base library's number
// settings round (the new arithmetic), or half away from zero at twelve
// decimals without it. `decimals` receives how many decimals the result can
// carry, so that printing it shows no binary noise.
double round_to_settings(double v, int& decimals) {
  // The work is done on the absolute value and the sign is put back at the end, so halves round
  // away from zero on both sides.
  const double sign = v < 0 ? -1.0 : 1.0;
  const double a = std::fabs(v);
  double i;
  if (!new_arithmetic()) {
    decimals = 12;
    const double g = std::modf(a * double_prec(), &i);
    // modf has left the whole part in i, and a remainder of one half or more moves it up by one.
    return sign * (g >= 0.5 ? i + 1 : i) / double_prec();
  }
  decimals = 0;
  double w;
  const double f = std::modf(a, &w);
  // Whole numbers need no rounding and leave with decimals at 0.
  if (v == 0 || f == 0) return v;
  // From fifteen integer digits on, no room is left for decimals and the fraction is dropped. This
  // also keeps d at 1 or more below, since at most fourteen digits get past this line.
  if (w > 99999999999999.0) return sign * w;
  int d = 15;
  if (w == 0) {
    // A pure fraction this small counts as zero; the sign is still applied, so the result can be
    // -0.0, which double_to_string turns into plain zero.
    if (f <= 9e-14) return sign * 0.0;
  } else {
    // Each integer digit takes one decimal away: for 123.45, p passes 1, 10 and 100, and d falls
    // from 15 to 12.
    for (double p = 1; w >= p; p *= 10) --d;
  }
  decimals = d;
  const double g = std::modf(a * power_of_ten(d), &i);
  // With nothing left behind the last kept decimal, the value is returned as it came, without a
  // multiplication and division that could disturb it.
  if (g == 0) return v;
  return sign * (g >= 0.5 ? i + 1 : i) / power_of_ten(d);
}

}  // namespace

int _vscprintf(const char* format, va_list args) {
  va_list copy;
  // Measuring consumes an argument list, so it works on a copy; format and sprintf print from the
  // same args afterwards. The length returned does not count the terminator.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) DoAssert(kSource, 24, "_vscprintf error", 0);
  return n;
}

namespace utils {
namespace string {

// --- Code pages -------------------------------------------------------------------

int convert(std::string& text, const char* from, const char* to) {
  iconv_t cd = t_iconv.get(from, to);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    report_once("Iconv Error: unknown code page", std::string("Iconv Error: unknown code page\nFrom: ") +
                                                      utils::client_log::quote(from) +
                                                      " To: " + utils::client_log::quote(to) + "\n\n");
    return 0;
  }
  // A cached descriptor may hold the shift state of an earlier text.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);

  // 4n + 10 bytes hold any single-byte code page in UTF-8 (or UTF-16/32).
  const size_t n = text.size();
  // A text of 3 bytes gets 22 bytes of room. Output that still does not fit makes iconv fail with
  // E2BIG, which is reported like any other failure.
  const size_t roomSize = 4 * n + 10;
  char* out = t_iconv.room(roomSize);
  // This points into the text itself, so the text must not be changed until the loop is done; the
  // failure report prints it as well.
  char* in = text.data();
  size_t inLeft = n;
  char* op = out;
  size_t outLeft = roomSize;
  for (;;) {
    size_t before = inLeft;
    if (iconv(cd, &in, &inLeft, &op, &outLeft) == static_cast<size_t>(-1)) {
      // errno is saved at once, because building the report makes calls that may overwrite it.
      int err = errno;
      report_iconv_failure(err, text, from, to);
      return 0;
    }
    // The last test ends the loop when a call consumes nothing, which would otherwise repeat
    // forever.
    if (inLeft == 0 || outLeft == 0 || inLeft == before) break;
  }
  size_t produced = static_cast<size_t>(op - out);
  const void* zero = std::memchr(out, 0, produced);
  text.assign(out, zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - out) : produced);
  return 1;
}

int convert(std::string& text, const std::string& from, const std::string& to) {
  return convert(text, from.c_str(), to.c_str());
}
int convert(std::string& text, const std::string& from, const char* to) { return convert(text, from.c_str(), to); }
int convert(std::string& text, const char* from, const std::string& to) { return convert(text, from, to.c_str()); }

std::wstring to_wstring(const std::string& utf8) {
  std::wstring out;
  // Each character takes at least one byte, so the byte count is enough room.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    // Two-byte leads start at C2 because C0 and C1 could only encode characters that fit one byte.
    // Stray continuation bytes and leads above F4 reach the throw below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      throw std::range_error("wstring_convert::from_bytes");
    }
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) throw std::range_error("wstring_convert::from_bytes");
      // Each continuation byte adds six bits: C3 A9 starts at 3 and becomes 0xE9.
      cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    if (j < len) break;  // incomplete at the very end: dropped
    // Refuses characters written with more bytes than needed, values beyond the Unicode range and
    // surrogates. Only lengths 3 and 4 need the overlong test, as the lead range settles length 2.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw std::range_error("wstring_convert::from_bytes");
    out += static_cast<wchar_t>(cp);
    i += len;
  }
  return out;
}

// --- Formatting -------------------------------------------------------------------

std::string format(const char* fmt, va_list args) {
  // One more than the measured length, for the terminator.
  const int size = _vscprintf(fmt, args) + 1;
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (buf == nullptr) {
    msprintf("[ERROR] Cannot allocate memory (format: %s - len: %d)", fmt, size);
    return std::string();
  }
  va_list copy;
  // The caller's args are left unconsumed by printing from a copy, as the measuring does.
  va_copy(copy, args);
  std::vsnprintf(buf, static_cast<size_t>(size), fmt, copy);
  va_end(copy);
  std::string out(buf);
  std::free(buf);
  return out;
}

int sprintf(std::string& out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int length = _vscprintf(fmt, args);
  // The old contents are gone before the arguments are printed, so no argument may point into out.
  // The extra byte takes the terminator that vsnprintf writes, and the resize below removes it.
  out.assign(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  va_end(args);
  out.resize(static_cast<size_t>(length));
  // The returned count includes the terminator, unlike out.size().
  return length + 1;
}

// --- Joining, case, replacing, escaping, trimming, splitting ---------------------

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  // back() below requires at least one part. The last part is added outside the loop so that no
  // separator follows it.
  if (parts.empty()) return out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    out += parts[i].c_str();
    out += separator.c_str();
  }
  out += parts.back();
  return out;
}

std::string join(const std::vector<std::string>& parts) { return join(parts, std::string()); }

std::string join(const std::vector<std::string>& parts, char separator) {
  return join(parts, std::string(1, separator));
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  if (separator == nullptr) throw_null_text();
  return join(parts, std::string(separator));
}

void to_lower(std::string& text) {
  // The cast is needed because tolower is undefined for negative char values, which bytes above
  // 0x7F can be; to_upper does the same.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void to_upper(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void replace_all(std::string& text, const std::string& search, const std::string& replacement) {
  // An empty search text matches at every position, so the loop would not end.
  if (search.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != std::string::npos) {
    text.replace(pos, search.size(), replacement);
    // Continuing behind the inserted text keeps a replacement that contains the search text from
    // being replaced again: "a" to "aa" ends after one pass.
    pos += replacement.size();
  }
}

void replace_all(tString& text, const std::string& search, const std::string& replacement) {
  std::string s = text.c_str();
  replace_all(s, search, replacement);
  text = s.c_str();
}

std::string escape(const char* text) {
  if (text == nullptr) throw_null_text();
  std::string out(text);
  // Backslashes first, so the ones added below are not doubled again.
  replace_all(out, "\\", "\\\\");
  replace_all(out, "\r", "\\r");
  replace_all(out, "\n", "\\n");
  replace_all(out, "'", "\\'");
  replace_all(out, "\"", "\\\"");
  return out;
}

std::string trim(const std::string& text, char lead, char trail) {
  size_t start = text.find_first_not_of(lead);
  if (start == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(trail);
  // The two searches can cross when the characters differ: "aab" with lead 'a' and trail 'b' finds
  // start 2 and last 1, and nothing remains.
  if (last == std::string::npos || last < start) return std::string();
  return text.substr(start, last + 1 - start);
}

std::string trim(const std::string& text, char c) { return trim(text, c, c); }

std::string trim(const std::string& text) { return trim(text, ' ', ' '); }

// Keeps empty pieces between separators but not one at the end: "a,,b," gives "a", "" and "b". The
// char overload drops every empty piece, so split(text, ",") and split(text, ',') differ. An empty
// separator gives the whole text as one piece.
std::vector<std::string> split(const std::string& text, std::string separator) {
  std::vector<std::string> out;
  if (separator.empty()) {
    if (!text.empty()) out.push_back(text);
    return out;
  }
  size_t pos = 0;
  size_t found;
  while ((found = text.find(separator, pos)) != std::string::npos) {
    out.push_back(text.substr(pos, found - pos));
    pos = found + separator.size();
  }
  if (pos < text.size()) out.push_back(text.substr(pos));
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t found = text.find(separator, pos);
    // A missing separator counts as one at the end of the text, so the last piece takes the same
    // path, and pos then passes the size and ends the loop.
    if (found == std::string::npos) found = text.size();
    if (found > pos) out.push_back(text.substr(pos, found - pos));
    pos = found + 1;
  }
  return out;
}

std::vector<std::string> list_entries(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(",; \t", pos);
    if (end == std::string::npos) end = text.size();
    // Runs of separators such as ", " leave no empty entries.
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// --- Readers of list and map texts ------------------------------------------------

std::vector<std::string> parse_stringlist(std::string json) {
  std::vector<std::string> out;
  cJSON* root = parse_or_report(json);
  if (root == nullptr) return out;
  // Only direct children are read. An object gives its member values without their names, and a
  // plain number or string has no children and gives an empty list.
  for (const cJSON* child = root->child; child != nullptr; child = child->next) out.push_back(json_node_text(child));
  cJSON_Delete(root);
  return out;
}

std::map<std::string, std::string> tvariant_to_map(std::string json) {
  std::map<std::string, std::string> out;
  // Bare members are accepted by adding the missing braces: "a":1 becomes {"a":1}. Empty text gets
  // none, fails to parse and gives an empty map with a logged report.
  if (!json.empty() && json.front() != '{') json.insert(0, 1, '{');
  if (!json.empty() && json.back() != '}') json += '}';
  cJSON* root = parse_or_report(json);
  if (root == nullptr) return out;
  for (const cJSON* child = root->child; child != nullptr; child = child->next)
    out[child->string != nullptr ? child->string : ""] = json_node_text(child);
  cJSON_Delete(root);
  return out;
}

std::map<std::string, std::string> to_map(std::string list) {
  std::map<std::string, std::string> out;
  // A repeated name keeps its last value. Values keep their outer blanks here, unlike in
  // array_from_map.
  read_brace_list(list, false, [&](const std::string& name, const std::string& value) { out[name] = value; });
  return out;
}

// Collects each value stored under the key, in list order, where a map would keep just one; the
// repeated "stop" entries of a gradient depend on this.
std::vector<std::string> array_from_map(std::string list, std::string key) {
  std::vector<std::string> out;
  read_brace_list(list, true, [&](const std::string& name, const std::string& value) {
    if (name == key) out.push_back(value);
  });
  return out;
}

// --- Numbers ------------------------------------------------------------------------

double stod(std::string text) { return std::strtod(text.c_str(), nullptr); }
float stof(std::string text) { return std::strtof(text.c_str(), nullptr); }
int stoi(std::string text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }
long stol(std::string text) { return std::strtol(text.c_str(), nullptr, 10); }
unsigned long stoul(std::string text) { return std::strtoul(text.c_str(), nullptr, 10); }

std::string to_decimal_string(double value) {
  // The longest double has 309 integer digits, so the sign, the point and two decimals fit easily.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%1.2f", value);
  return buf;
}

std::string double_to_string(double value) {
  // Infinities and NaN skip the rounding and the trimming of zeros, which are meant for digits,
  // and give texts such as "inf".
  if (!std::isfinite(value)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%f", value);
    return buf;
  }
  int decimals = 0;
  double r = round_to_settings(value, decimals);
  // A value that rounds to nothing is "0", whatever its sign.
  if (r == 0) r = 0;
  // As many decimals as the rounding kept (at least one, so that trimming the
  // zeros never eats into the integer part): more would print binary noise.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%1.*f", decimals > 0 ? decimals : 1, r);
  // Zeros go from both ends, and the next two lines repair what that breaks: 0.5 becomes ".5" and
  // then "0.5", 100 becomes "100." and then "100", and 0 becomes ".", "0." and finally "0".
  std::string text = trim(buf, '0');
  if (!text.empty() && text.front() == '.') text.insert(0, 1, '0');
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// --- Protocol values as text -----------------------------------------------------

namespace {

std::string escaped_converted(const char* text, const std::string& from, const std::string& to) {
  // Null is read as empty text, since escape throws on it. The escapes are inserted before the
  // conversion, and when that fails the escaped text is returned unconverted.
  std::string out = escape(text != nullptr ? text : "");
  convert(out, from, to);
  return out;
}

std::string bytes_to_string(const unsigned char* data, size_t size) {
  std::string out = "[";
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out += ',';
    // Bytes are written as signed numbers: 1 and 255 give "[1,-1]".
    out += std::to_string(static_cast<int>(static_cast<signed char>(data[i])));
  }
  out += ']';
  return out;
}

// The line comes from the caller as a fixed number, not from __LINE__, so it does not follow edits
// to this code.
[[noreturn]] void not_implemented(int line) {
  throw orvelle_exception("The method or operation is not implemented.", kSource, line);
}

std::string quoted(const char* text, const std::string& from, const std::string& to) {
  return '"' + escaped_converted(text, from, to) + '"';
}

}  // namespace

std::string msdatetime_to_string(long double date, bool flag) {
  unsigned int year = 0, month = 0, day = 0;
  DecodeDate(date, year, month, day, flag ? 1 : 0);
  char buf[48];
  // The order is day, month, year, as in 05/03/2024. Even three ten-digit numbers would fit the
  // buffer.
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04u", day, month, year);
  return buf;
}

std::string msboolean_to_string(unsigned char value) { return value != 0 ? "true" : "false"; }

// The value goes in exactly as given, so the caller must already have quoted and escaped a text:
// 'N' with "1.5" gives {"type": "N", "value": 1.5}.
std::string to_string_variant(char type, const char* value) {
  std::string out = "{\"type\": \"";
  out += type;
  out += "\", \"value\": ";
  out += value != nullptr ? value : "";
  out += '}';
  return out;
}

std::string to_string_variant(char type, std::string value) { return to_string_variant(type, value.c_str()); }

std::string to_string(tString& text, std::string from, std::string to) {
  return escaped_converted(text.c_str(), from, to);
}

std::string to_string(tStringList& list, std::string from, std::string to) {
  std::string out = "[";
  const int32_t count = list.GetCount();
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += escaped_converted(list.GetString(i), from, to);
    out += '"';
  }
  out += ']';
  return out;
}

std::string to_string(TBinaryBuffer& buffer) {
  // Null data gives a size of 0 and the text "[]", without reading through the pointer.
  return bytes_to_string(buffer.data, buffer.data != nullptr ? buffer.length : 0);
}

std::string to_string(tBinaryBuffer& buffer) {
  return bytes_to_string(buffer.data(), buffer.data() != nullptr && buffer.size() > 0 ? size_t(buffer.size()) : 0);
}

std::string to_string(tBinaryList& list) {
  std::string out = "[";
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (i > 0) out += ", ";
    tBinaryBuffer* b = list.Get(i);
    // A missing buffer still takes its place as "[]", so positions match the list.
    out += b != nullptr ? to_string(*b) : "[]";
  }
  out += ']';
  return out;
}

std::string to_string(TValue& value, std::string from, std::string to, bool flag) {
  std::string text;
  switch (value.type()) {
    case 'C': text = quoted(value.asString(), from, to); break;
    case 'D': text = msdatetime_to_string(value.asDate(), flag); break;
    case 'I':
    // These two types carry no value of their own and are written as null, with the type letter
    // still telling them apart.
    case 'U': text = "null"; break;
    case 'L': text = msboolean_to_string(value.asBoolean()); break;
    case 'N': text = double_to_string(value.asNumeric()); break;
    default: not_implemented(506);
  }
  return to_string_variant(value.type(), text);
}

std::string to_string(tVariant& value, std::string from, std::string to, bool flag) {
  std::string text;
  switch (value.Type()) {
    case 'C': text = quoted(value.String().c_str(), from, to); break;
    case 'D': text = msdatetime_to_string(value.value.d, flag); break;
    case 'L': text = msboolean_to_string(value.value.l); break;
    case 'N': text = double_to_string(value.value.n); break;
    // Any type outside these four throws; unlike the TValue overload, this one has no case for 'I'
    // and 'U'.
    default: not_implemented(539);
  }
  return to_string_variant(value.Type(), text);
}

std::string to_string(tVariantList& list, std::string from, std::string to, bool flag) {
  std::string out = "[";
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (i > 0) out += ',';
    tVariant* v = list.Get(i);
    // A null element ends the whole conversion with an exception, so no partial list is returned.
    if (v == nullptr) not_implemented(539);
    out += to_string(*v, from, to, flag);
  }
  out += ']';
  return out;
}

std::string to_string(TMemoryStream& stream) { not_implemented(585); }

// --- Style-sheet conversion ------------------------------------------------------

namespace css {

namespace {

// The value of an argument read as a number, 0 when it is missing.
template <typename Read>
auto argument(const std::map<std::string, std::string>& arguments, const char* name, Read read) {
  auto it = arguments.find(name);
  // A missing argument is read as empty text, which stod and stof turn into 0.
  return read(it == arguments.end() ? std::string() : trim(it->second));
}

double read_double(const std::string& text) { return string::stod(text); }
float read_float(const std::string& text) { return string::stof(text); }

// Percentage of a position or stop: value x 100 in single precision,
// truncated toward zero.
int percent(float value) {
  const float scaled = value * 100.0f;
  // The cast cuts instead of rounding: 0.5 gives 50 and 0.999 gives 99.
  return static_cast<int>(scaled);
}

// The pieces of an rgba argument list, with the alpha added when missing;
// false for fewer than three values.
bool rgba_pieces(const std::string& list, std::vector<std::string>& pieces) {
  pieces = split(list, ',');
  if (pieces.size() < 3) return false;
  // A colour without alpha is opaque: 255 becomes "1.00" in get_standard_alpha.
  if (pieces.size() == 3) pieces.push_back("255");
  return true;
}

std::string rgba_text(const std::vector<std::string>& pieces) {
  return "rgba(" + trim(pieces[0]) + ", " + trim(pieces[1]) + ", " + trim(pieces[2]) + ", " +
         get_standard_alpha(trim(pieces[3])) + ")";
}

// Replaces each gradient up to and including its semicolon. For example "qlineargradient(x1:0,
// y1:0, x2:1, y2:0, stop:0 red, stop:1 blue);" becomes "linear-gradient(90deg, red 0%,blue
// 100%);".
void rewrite_gradients(std::string& text, const std::string& keyword, bool linear) {
  size_t from = 0;
  size_t start;
  while ((start = text.find(keyword, from)) != std::string::npos) {
    const size_t semicolon = text.find(';', start + keyword.size());
    const size_t end = semicolon == std::string::npos ? text.size() : semicolon;
    // Behind the keyword and its opening bracket.
    const size_t argsStart = start + keyword.size() + 1;
    if (argsStart > end) {
      // No argument list: left as it is.
      from = start + keyword.size();
      continue;
    }
    // The last bracket before the semicolon is the gradient's own; the first one could belong to a
    // colour inside a stop. The size test keeps end - 1 from falling in front of the arguments.
    size_t close = end > argsStart ? text.rfind(')', end - 1) : std::string::npos;
    if (close == std::string::npos || close < argsStart) close = end;
    const std::string args = text.substr(argsStart, close - argsStart);
    std::string replacement = linear ? "linear-gradient(" + get_gradient_degrees(to_map(args))
                                     : "radial-gradient(" + get_gradient_position(to_map(args));
    replacement += ", " + get_gradient_stop(array_from_map(args, "stop")) + ");";
    text.replace(start, (semicolon == std::string::npos ? end : semicolon + 1) - start, replacement);
    // The search goes on behind the inserted text, so finished output is not scanned again.
    from = start + replacement.size();
  }
}

}  // namespace

void fix(std::string* text) {
  if (text == nullptr) return;
  // Worked on a copy, so that the text is either converted or untouched.
  try {
    std::string work = *text;
    // Comments go first because semicolons and brackets inside them would mislead the searches
    // that follow. Gradients come before colours, so that colours carried into the stops get their
    // alpha converted in the same single pass.
    remove_comments(&work);
    change_qt_gradient(&work);
    change_qt_rgba(&work);
    fix_rpo_token(&work);
    text->swap(work);
  } catch (const std::exception&) {
  }
}

void remove_comments(std::string* text) {
  if (text == nullptr) return;
  size_t at = 0;
  while ((at = text->find("/*", at)) != std::string::npos) {
    const size_t close = text->find("*/", at + 2);
    if (close == std::string::npos) {
      text->erase(at);
      return;
    }
    text->erase(at, close + 2 - at);
  }
}

void change_qt_gradient(std::string* text) {
  if (text == nullptr) return;
  rewrite_gradients(*text, "qlineargradient", true);
  rewrite_gradients(*text, "qradialgradient", false);
}

// Must run just once on a text, because its output has the same form as its input: alpha 255
// becomes 1.00, and a second run would read that as 1 of 255 and give 0.00.
void change_qt_rgba(std::string* text) {
  if (text == nullptr) return;
  static const std::string kOpen = "rgba(";
  size_t at = 0;
  while ((at = text->find(kOpen, at)) != std::string::npos) {
    const size_t argsStart = at + kOpen.size();
    const size_t close = text->find(')', argsStart);
    const size_t end = close == std::string::npos ? text->size() : close;
    std::vector<std::string> pieces;
    if (!rgba_pieces(text->substr(argsStart, end - argsStart), pieces)) {
      // Too few values: the text stays as it is, and the search moves past the bracket so that it
      // does not find the same place again.
      at = argsStart;
      continue;
    }
    const std::string replacement = rgba_text(pieces);
    text->replace(at, (close == std::string::npos ? end : close + 1) - at, replacement);
    at += replacement.size();
  }
}

void fix_rpo_token(std::string* text) {
  // One blank is removed at each place: "rpo: x" becomes "rpo:x".
  if (text != nullptr) replace_all(*text, "rpo: ", "rpo:");
}

// Takes the list without its brackets: "10,20,30" gives "rgba(10, 20, 30, 1.00)". A list with
// fewer than three values is wrapped unchanged.
std::string get_standard_rgba(std::string list) {
  std::vector<std::string> pieces;
  if (!rgba_pieces(list, pieces)) return "rgba(" + list + ")";
  return rgba_text(pieces);
}

// Brings both notations to a fraction with two decimals: "50%" gives "0.50", and "128" is divided
// by 255 and gives "0.50" too.
std::string get_standard_alpha(std::string alpha) {
  const size_t sign = alpha.find('%');
  if (sign != std::string::npos) {
    alpha.erase(sign, 1);
    return to_decimal_string(string::stod(alpha) / 100);
  }
  return to_decimal_string(string::stoi(alpha) / 255.0);
}

std::string get_gradient_degrees(std::map<std::string, std::string> arguments) {
  // Coordinates are fractions of the box: 0.5 is the middle, not 0.
  const double x1 = argument(arguments, "x1", read_double);
  const double y1 = argument(arguments, "y1", read_double);
  const double x2 = argument(arguments, "x2", read_double);
  const double y2 = argument(arguments, "y2", read_double);
  // atan2 measures from the rightward direction, while CSS counts clockwise from the top, hence
  // the 90 added. Left to right gives 90, and top to bottom gives 90 + 90 = 180. The shortened pi
  // puts these quotients slightly above the exact angle, so the cast below still gives 180 and not
  // 179.
  const double angle = std::atan2(y2 - y1, x2 - x1) * 180 / 3.14159265 + 90;
  return std::to_string(static_cast<int>(angle)) + "deg";
}

std::string get_gradient_position(std::map<std::string, std::string> arguments) {
  const float cx = argument(arguments, "cx", read_float);
  const float cy = argument(arguments, "cy", read_float);
  // cx and cy of 0.5 give "farthest-corner at 50% 50% ".
  return "farthest-corner at " + std::to_string(percent(cx)) + "% " + std::to_string(percent(cy)) + "% ";
}

std::string get_gradient_stop(std::vector<std::string> stops) {
  std::string out;
  for (const std::string& stop : stops) {
    // Position and colour swap places: "0 red" becomes "red 0%". Blanks inside a colour split it
    // as well, so "0.5 rgba(1, 2, 3, 4)" arrives as five pieces and is put together below as
    // "rgba(1,2,3,4) 50%".
    std::vector<std::string> pieces = split(stop, ' ');
    // A stop needs a position and a colour.
    if (pieces.size() < 2) continue;
    const int position = percent(string::stof(trim(pieces[0])));
    std::string colour = pieces[1];
    if (colour.find("rgba") != std::string::npos || colour.find("rgb") != std::string::npos)
      for (size_t i = 2; i < pieces.size(); ++i) colour += pieces[i];
    out += trim(colour) + " " + std::to_string(position) + "%,";
  }
  // Each stop ends in a comma, so the last one is taken off; with no usable stop there is nothing
  // to remove.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace css

}  // namespace string
}  // namespace utils
