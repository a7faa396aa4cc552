// MSZip: the module's own multi-file archive. An 8-byte head, gzip members
// back to back, and a trailer holding the scrambled password and the member
// table (see tmszip.cpp for the layout).
#pragma once

#include <cstdint>
#include <string>

#include "lib_base/array.h"
#include "lib_base/critsec.h"
#include "lib_base/stringz.h"

// Serialises every archive operation of the process.
extern tCriticalSection waitZip;
// The key that scrambles the stored password: 7 bytes and a NUL.
extern const unsigned char cZipKey[8];

struct sZipFile {
  tString fileName;    // base name of the source
  tString storedName;  // name used on extraction; may hold directories
  int32_t origSize = 0;
  int32_t fileTime = 0;
  int32_t startPos = 0;
  int32_t endPos = 0;
  int32_t srcHandle = -1;
  unsigned char deleteAfter = 0;
  tString srcPath;  // the source as opened, for deleteAfter
};

class tMSZip {
 public:
  static constexpr uint32_t kSignature = 0x40414244u;
  static constexpr uint32_t kOldSignature = 0x40414243u;

  tMSZip(const tString& path, const char* password, unsigned char changeCase);
  virtual ~tMSZip();
  tMSZip(const tMSZip&) = delete;
  tMSZip& operator=(const tMSZip&) = delete;

  bool ZipAdd(const tString& dir, const tString& name, unsigned char deleteAfter, unsigned char storeBaseName);
  bool DoCompress();
  bool Extract(tString destDir);
  bool ExtractFile(tString& destDir, int32_t index);
  bool List();
  bool GetNameFile(int32_t index, tString& out);

  tString zipName;
  tString zipPassword;
  int32_t zipHandle = -1;
  int32_t nextPos = -1;
  unsigned char headerRead = 0;
  unsigned char headWritten = 0;
  unsigned char badFile = 0;
  tString errorText;
  unsigned char changeCase = 0;
  tAutoArray<sZipFile> files;

 private:
  bool GetHeader();
  bool Init();
  bool ZipArq(sZipFile* f);
  // Marks a member table that cannot be what the writer wrote.
  bool damaged();
  // Opens a new temporary file beside the archive for writing it (with the
  // archive's content when appending): the descriptor, or -1.
  int openPending();

  std::string pending;  // the temporary being written, until DoCompress moves it
};
