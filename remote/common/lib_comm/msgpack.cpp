/*
 * Adds a lazily decoded header to a memory stream and takes messages out of a pack one by one.
 * Handle and code are decoded together on the first read after a header change.
 */
#include "lib_comm/msgpack.h"

TMsgPack::TMsgPack(uint32_t headerSize) : TMemoryStream(headerSize) {}

TMsgPack::~TMsgPack() = default;

uint32_t TMsgPack::Write(const void* src, uint32_t n, int pos) {
  if (pos >= 0 && uint32_t(pos) < HeaderSize()) modified = 1;
  return TMemoryStream::Write(src, n, pos);
}

void TMsgPack::Refresh() {
  if (!modified) return;
  // A header too short for a field yields 0 for it: with 2 bytes, the handle is read and the code
  // is 0.
  handle_ = HeaderSize() >= 2 ? ReadMSHandleC(0, 0) : 0;
  code_ = HeaderSize() >= 4 ? ReadMSMsg(2, 0) : 0;
  modified = 0;
}

uint16_t TMsgPack::Handle() {
  Refresh();
  return handle_;
}

uint16_t TMsgPack::Code() {
  Refresh();
  return code_;
}

void TMsgPack::SetHeader(uint16_t handle, uint16_t code) {
  WriteMSHandleC(handle, 0);
  WriteMSMsg(code, 2);
}

TDataPack::TDataPack(uint32_t headerSize) : TMemoryStream(headerSize) {}

TDataPack::~TDataPack() = default;

unsigned char TDataPack::NextMsgPack(TMsgPack* message) {
  if (message == nullptr || Remain() == 0) return 0;
  message->Clear();
  ReadStream(message, 1);
  message->Position(0);
  return 1;
}
