// Room on the disk the module writes into: the web root's file system keeps
// a configured amount free ("MinFreeDiskMB"), and the folders browsers fill
// are measured by what their files take there.
#pragma once

#include <cstdint>
#include <string>

namespace diskroom {

// Set at start: writes leave at least minFreeBytes free on the file system
// that holds folder. 0 keeps no reserve.
void keepFree(const std::string& folder, uint64_t minFreeBytes);
// Whether bytes more may be written now. The first refusal after writes
// were allowed is logged (a full disk would otherwise fill the log too).
bool allows(uint64_t bytes);
// What the entries below folder take: each file its size rounded up to
// whole 4 KiB blocks, at least one (so empty files count), each folder one
// block. Links count as one block and are not followed.
uint64_t folderBytes(const std::string& folder);
// bytes rounded up to whole blocks, as folderBytes counts a file.
uint64_t blocksOf(uint64_t bytes);

}  // namespace diskroom
