// Shared by the byte-stream tests: bytes of a stream and assertion texts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib_base/memstream.h"

using Bytes = std::vector<unsigned char>;

// The stream's payload (the bytes after its header area).
inline Bytes Payload(const TMemoryStream& s) { return Bytes(s.Payload(), s.Payload() + s.PayloadSize()); }

// Replaces the payload by b and rewinds.
inline void Fill(TMemoryStream& s, const Bytes& b) {
  s.Clear();
  if (!b.empty()) s.Write(b.data(), uint32_t(b.size()), -1);
  s.Position(0);
}

// Runs f and returns the text of the assertion it raised ("" when none).
inline std::string AssertText(const std::function<void()>& f) {
  try {
    f();
  } catch (tAssertException* e) {
    std::string m = e->message ? e->message : "(null)";
    delete e;
    return m;
  }
  return "";
}
