// What a log line may hold of a client's text, and how often a client's
// repeated fault is logged. A client controls the size and the bytes of what
// it sends: a line quotes only a short prefix of it, with control characters
// escaped so that none of it starts a line of its own, and the same fault of
// the same client is logged once per interval, the ones passed over counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace utils {
namespace client_log {

// The longest quote of a client's text, in bytes of the quote.
constexpr size_t kQuoteLimit = 160;
// A client's repeated fault is logged at most once in this many seconds.
constexpr int kRepeatSeconds = 60;
// Clients and faults remembered at once; past it, new ones share one entry.
constexpr size_t kRepeatEntries = 1024;

// At most kQuoteLimit bytes quoting the text: bytes below 0x20 and 0x7F as
// \n, \r, \t or \xHH, and the UTF-8 line and C1 controls (U+0080 to U+009F,
// U+2028, U+2029) as \uHHHH. A longer text is cut (never inside an escape or
// a UTF-8 character) and followed by cutNote.
std::string quote(const char* text, size_t size);
std::string quote(const std::string& text);
// A null text quotes as empty.
std::string quote(const char* text);
// The whole text with control characters escaped as quote escapes them,
// never cut: what a log writes of a text so that no part of it starts a line.
std::string escaped(const char* text, size_t size);
// What follows a quote cut from a text of total bytes: "... (N bytes)".
std::string cutNote(size_t total);

// Names the client whose request the current thread serves while it lives
// (an address, a session; its first kClientBytes bytes); the previous one
// comes back after it.
constexpr size_t kClientBytes = 64;
class ClientScope {
 public:
  explicit ClientScope(std::string client);
  ~ClientScope();
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

 private:
  std::string previous_;
};
// The client named on this thread; empty when none.
const std::string& currentClient();

// Counts repeats of a fault per client and tells which to log.
class Repeats {
 public:
  // Milliseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;
  Repeats(int64_t intervalMs, size_t maxEntries, Clock clock);

  // Whether this occurrence of the client's fault is logged: the first one,
  // and then the first after each interval. *passed receives how many were
  // passed over since the last one logged (0 when none or not logged).
  bool admit(const std::string& client, const std::string& fault, unsigned long* passed);

 private:
  struct Entry {
    int64_t logged = 0;
    unsigned long passed = 0;
  };
  void dropExpired(int64_t now);

  const int64_t intervalMs_;
  const size_t maxEntries_;
  Clock clock_;
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

// Whether the fault (a fixed text naming the check that failed, never the
// client's text) of the client named on this thread is logged now. Without a
// named client it always is. When repeats were passed over, *note receives a
// line telling how many, to be written before the fault's own.
bool admit(const std::string& fault, std::string* note);
// That line: "[WARN] Client <quoted client> repeated the next fault <passed>
// times since it was last logged".
std::string repeatNote(const std::string& client, unsigned long passed);
// admit for lines of the module log: the note, if any, is written there
// through msprintf, and the caller writes the fault's lines when true.
bool admitted(const std::string& fault);
// The module log's msprintf of a client's fault, when admitted. The values
// quoting the client go through quote.
void print(const std::string& fault, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace client_log
}  // namespace utils
