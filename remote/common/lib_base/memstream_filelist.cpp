// File-list wire form of the byte stream: per entry the name, the size, the
// modification time as a decimal text and the attributes; an empty name ends it.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "lib_base/diskman.h"
#include "lib_base/memstream.h"

void TMemoryStream::WriteMSFileList(tFileList& list, int pos) {
  int at = pos;
  for (int32_t i = 0; i < list.Count(); ++i) {
    tFileInfo* info = list[i];
    WriteMSString(info->name, at);
    at = -1;
    WriteMSInt(info->size, -1);
    char time[32];
    std::snprintf(time, sizeof time, "%" PRId64, info->time);
    WriteMSString(time, -1);
    WriteMSInt(int32_t(info->attrib), -1);
  }
  WriteMSString("", at);
}

void TMemoryStream::ReadMSFileList(tFileList& list, int pos, unsigned char required) {
  list.Destroy();
  int at = pos;
  for (;;) {
    tString name = ReadMSString(at, required);
    at = -1;
    // Every entry consumes its name, so hostile input ends with the data.
    if (name.Length() == 0) return;
    int32_t size = ReadMSInt(-1, required);
    int64_t time = std::strtoll(ReadMSString(-1, required).c_str(), nullptr, 10);
    int32_t attrib = ReadMSInt(-1, required);
    auto* info = new tFileInfo();
    info->setName(name.c_str());
    info->setSize(size);
    info->setTime(time);
    info->setAttrib(uint32_t(attrib));
    info->statFailed = 0;
    list.Add(info);
  }
}
