// libFuzzer target: the start command, whose list of known sessions is the
// part of a browser's input that can be long. A short input describes a
// frame of up to 1 MiB, so that a parse slower than linear shows as a
// time-out (run.sh gives each input 10 seconds):
//   byte 0: bit 0 set: the binary form, clear: JSON
//   bytes 1-2: how often the middle piece is repeated (little-endian)
//   bytes 3-4: where the head ends and where the tail starts in the rest
// The frame is head, middle piece repeated, tail. Every start taken must
// name at most the bound of known sessions and, in the binary form, entries
// that lie within the frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/orvelle_command_parser.h"

namespace {

class Host : public Orvelle_CommandParser::Host {
 public:
  bool useTerminal(const std::string&, const std::string&,
                   const std::function<void(Orvelle_CommandParser::Terminal*)>&) override {
    return false;
  }
  bool writeAck(ContextMessageExec*) override { return true; }
  void logError(const std::string&) override {}
};

constexpr size_t kMaxFrame = size_t{1} << 20;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "start command: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool binary = (data[0] & 1) != 0;
  const size_t repeats = data[1] | (static_cast<size_t>(data[2]) << 8);
  const std::string rest(reinterpret_cast<const char*>(data + 5), size - 5);
  const size_t a = rest.empty() ? 0 : data[3] % (rest.size() + 1);
  const size_t b = rest.empty() ? 0 : data[4] % (rest.size() + 1);
  const size_t headEnd = a < b ? a : b;
  const size_t tailStart = a < b ? b : a;
  const std::string middle = rest.substr(headEnd, tailStart - headEnd);
  std::string frame = rest.substr(0, headEnd);
  for (size_t i = 0; i < repeats && frame.size() + middle.size() <= kMaxFrame; ++i) frame += middle;
  frame += rest.substr(tailStart);

  Host host;
  Orvelle_CommandParser parser(&host);
  std::unique_ptr<Tessaro::ContextMessage> command(binary ? parser.parseBinary(frame.data(), frame.size())
                                                           : parser.parseText(frame.data(), frame.size()));
  auto* start = dynamic_cast<ContextMessageStart*>(command.get());
  if (start == nullptr) return 0;
  check(start->sessions.size() <= static_cast<size_t>(Orvelle_CommandParser::kMaxKnownSessions),
        "more known sessions than the bound");
  if (binary) {
    // The action byte and the count, then each entry's count and text (a
    // text never grows on its way to the session list).
    size_t used = 5;
    for (const std::string& s : start->sessions) used += 4 + s.size();
    check(start->sessions.empty() || used <= frame.size(), "an entry taken from past the end of the frame");
  }
  return 0;
}
