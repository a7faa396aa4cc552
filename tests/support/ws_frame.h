// A client's WebSocket frame, masked as a browser sends it, for loopback clients in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// first is the whole first byte (FIN and opcode): 0x81 text, 0x82 binary.
inline std::string maskedFrame(unsigned char first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  const size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}
