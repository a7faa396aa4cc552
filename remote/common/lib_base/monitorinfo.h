// The monitor record of the byte stream (TMemoryStream::WriteMSMonitorUserInfo):
// eleven texts and five integers; the one-byte flag is not transmitted.
#pragma once

#include <cstdint>

#include "lib_base/array.h"
#include "lib_base/stringz.h"

struct tMonitorUserInfo {
  tString str[11];
  int32_t num[5] = {0, 0, 0, 0, 0};
  unsigned char flag = 0;
  virtual ~tMonitorUserInfo() = default;
};

class tMonitorUserInfoList : public tAutoArray<tMonitorUserInfo> {};
