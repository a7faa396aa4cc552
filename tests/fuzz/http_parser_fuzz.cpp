// Fuzz target of the request parser adapter: the input is cut into pieces
// the way a connection delivers it and fed as the HTTP layer feeds it, with
// limits on, so that every callback, field split and limit path is reached.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tsk/log.h"
#include "tsk/lp_http_parser.h"

using Tessaro::LP_HTTP_PARSER;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static bool quiet = [] {
    Tessaro::log_tsk::level = 0;  // error lines would only slow the run
    return true;
  }();
  (void)quiet;
  // The first byte picks the piece size and the limits.
  const size_t step = 1 + (data[0] & 0x1F);
  LP_HTTP_PARSER p;
  if (data[0] & 0x20) p.maxHeaderSize = 64;
  if (data[0] & 0x40) p.maxBodySize = 16;
  if (data[0] & 0x80) p.maxUrlSize = 16;
  const char* in = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  // Whatever is held between pieces, as the HTTP layer keeps its left-over bytes.
  while (left > 0) {
    const size_t n = left < step ? left : step;
    const size_t used = p.parse(in, n);
    if (used > n) __builtin_trap();
    if (p.conclusion == LP_HTTP_PARSER::CONCLUSION_ERROR) break;
    if (p.conclusion != LP_HTTP_PARSER::CONCLUSION_INCOMPLETE) {
      // A complete message: read what the owner reads, then start the next one.
      if (p.url.data[p.url.size] != '\0' || p.path.data[p.path.size] != '\0') __builtin_trap();
      for (size_t i = 0; i < p.headers.size(); ++i) (void)p.headers.at(i)->valuesStr();
      p.clear();
      if (used == 0) break;
    } else if (used != n) {
      __builtin_trap();  // an incomplete run uses all its input
    }
    in += used;
    left -= used;
  }
  return 0;
}
