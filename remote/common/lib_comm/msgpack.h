// The streams of the application-server link: one message (TMsgPack: a
// 4-byte header of component handle and code, then the fields) and one
// transport pack (TDataPack: a 6-byte header, then length-prefixed messages).
#pragma once

#include <cstdint>

#include "lib_base/memstream.h"

class TMsgPack : public TMemoryStream {
 public:
  static constexpr uint32_t kHeaderSize = 4;

  explicit TMsgPack(uint32_t headerSize = kHeaderSize);
  ~TMsgPack() override;

  // A write at an explicit offset inside the header marks the cached handle
  // and code stale; otherwise exactly TMemoryStream::Write.
  uint32_t Write(const void* src, uint32_t n, int pos = -1) override;

  // The component handle and code of the header (read once, then cached
  // until the header is written again).
  uint16_t Handle();
  uint16_t Code();
  void SetHeader(uint16_t handle, uint16_t code);

  unsigned char modified = 1;

 private:
  void Refresh();
  uint16_t handle_ = 0;
  uint16_t code_ = 0;
};

class TDataPack : public TMemoryStream {
 public:
  static constexpr uint32_t kHeaderSize = 6;

  explicit TDataPack(uint32_t headerSize = kHeaderSize);
  ~TDataPack() override;

  // 0 at the end of the pack (message untouched); otherwise moves the next
  // [u32 length][message] into message (header included), sets its position
  // to its first field and returns 1. A length that the pack cannot hold, or
  // shorter than a message header, is a DoAssert.
  unsigned char NextMsgPack(TMsgPack* message);
};
