#include "utils/client_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "lib_base/services.h"
#include "utils/string.h"

namespace utils {
namespace client_log {

namespace {

thread_local std::string t_client;

// An escape for the byte sequence at p (n bytes left), or an empty text when
// it stands for itself; *used receives how many bytes it covers.
std::string escapeAt(const unsigned char* p, size_t n, size_t* used) {
  char buffer[8];
  *used = 1;
  const unsigned char c = p[0];
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  if (c == '\t') return "\\t";
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
    return buffer;
  }
  // C1 controls (C2 80 to C2 9F) and the line and paragraph separators
  // (E2 80 A8, E2 80 A9), which some readers take for line ends.
  if (c == 0xC2 && n >= 2 && p[1] >= 0x80 && p[1] <= 0x9F) {
    *used = 2;
    std::snprintf(buffer, sizeof buffer, "\\u%04X", p[1]);
    return buffer;
  }
  if (c == 0xE2 && n >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    *used = 3;
    std::snprintf(buffer, sizeof buffer, "\\u%04X", 0x2000 + (p[2] - 0x80));
    return buffer;
  }
  return std::string();
}

// Bytes of the whole UTF-8 character at p (n bytes left); 1 for any other
// byte, so that a lead byte never carries a control character along.
size_t characterBytes(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  const size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  if (want > n) return 1;
  for (size_t k = 1; k < want; ++k)
    if ((p[k] & 0xC0) != 0x80) return 1;
  return want;
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Repeats& processRepeats() {
  static Repeats r(static_cast<int64_t>(kRepeatSeconds) * 1000, kRepeatEntries, &steadyMs);
  return r;
}

// The text escaped, cut to at most limit bytes with the cut note.
std::string quoteWithin(const char* text, size_t size, size_t limit) {
  std::string out;
  if (text == nullptr) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const std::string note = cutNote(size);
  // Where the quote ends if the text does not fit: room left for the note.
  size_t keptOut = 0;
  size_t i = 0;
  while (i < size) {
    size_t used = 1;
    const std::string escape = escapeAt(p + i, size - i, &used);
    if (escape.empty()) used = characterBytes(p + i, size - i);
    if (out.size() + (escape.empty() ? used : escape.size()) > limit) break;
    if (escape.empty())
      out.append(text + i, used);
    else
      out += escape;
    i += used;
    if (out.size() + note.size() <= limit) keptOut = out.size();
  }
  if (i < size) {
    out.resize(keptOut);
    out += note;
  }
  return out;
}

}  // namespace

std::string quote(const char* text, size_t size) { return quoteWithin(text, size, kQuoteLimit); }

std::string escaped(const char* text, size_t size) { return quoteWithin(text, size, SIZE_MAX); }

std::string quote(const std::string& text) { return quote(text.data(), text.size()); }

std::string quote(const char* text) { return text != nullptr ? quote(text, std::strlen(text)) : std::string(); }

std::string cutNote(size_t total) { return "... (" + std::to_string(total) + " bytes)"; }

ClientScope::ClientScope(std::string client) : previous_(std::move(t_client)) {
  // A forwarded address is the client's own text: only its start is kept.
  if (client.size() > kClientBytes) client.resize(kClientBytes);
  t_client = std::move(client);
}

ClientScope::~ClientScope() { t_client = std::move(previous_); }

const std::string& currentClient() { return t_client; }

Repeats::Repeats(int64_t intervalMs, size_t maxEntries, Clock clock)
    : intervalMs_(intervalMs), maxEntries_(maxEntries), clock_(std::move(clock)) {}

void Repeats::dropExpired(int64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.logged >= intervalMs_)
      it = entries_.erase(it);
    else
      ++it;
  }
}

bool Repeats::admit(const std::string& client, const std::string& fault, unsigned long* passed) {
  *passed = 0;
  const int64_t now = clock_();
  std::lock_guard<std::mutex> hold(lock_);
  std::string key = client + '\n' + fault;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= maxEntries_) dropExpired(now);
    // Still full: the clients not remembered share one entry per fault.
    if (entries_.size() >= maxEntries_) key = std::string(1, '\n') + fault;
    it = entries_.find(key);
    if (it == entries_.end()) {
      // Faults are a fixed set; should they not be, the table still stays bounded.
      if (entries_.size() >= 2 * maxEntries_) return false;
      entries_[key].logged = now;
      return true;
    }
  }
  Entry& e = it->second;
  if (now - e.logged < intervalMs_) {
    ++e.passed;
    return false;
  }
  *passed = e.passed;
  e.passed = 0;
  e.logged = now;
  return true;
}

bool admit(const std::string& fault, std::string* note) {
  note->clear();
  const std::string& client = currentClient();
  if (client.empty()) return true;
  unsigned long passed = 0;
  if (!processRepeats().admit(client, fault, &passed)) return false;
  if (passed > 0) *note = repeatNote(client, passed);
  return true;
}

std::string repeatNote(const std::string& client, unsigned long passed) {
  return "[WARN] Client " + quote(client) + " repeated the next fault " + std::to_string(passed) +
         " times since it was last logged\n";
}

bool admitted(const std::string& fault) {
  std::string note;
  if (!admit(fault, &note)) return false;
  if (!note.empty()) msprintf("%s", note.c_str());
  return true;
}

void print(const std::string& fault, const char* fmt, ...) {
  if (!admitted(fault)) return;
  va_list ap;
  va_start(ap, fmt);
  const std::string text = string::format(fmt, ap);
  va_end(ap);
  msprintf("%s", text.c_str());
}

}  // namespace client_log
}  // namespace utils
