// ZIP archives over minizip: writing a list of files (deflate, optionally
// with the traditional ZIP cipher), unpacking and listing. tFileCompress is
// the front the file services call.
#pragma once

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <string>

#include "lib_base/list.h"

class tDiskManLocal;

// Result codes besides 0 and minizip's own negative codes.
constexpr int kZipFail = -1;
constexpr int kZipNextFail = -2;
constexpr int kZipNoMemory = -104;

class tZip {
 public:
  explicit tZip(tDiskManLocal* dm);
  virtual ~tZip() = default;
  tZip(const tZip&) = delete;
  tZip& operator=(const tZip&) = delete;

  virtual int Compress(const char* archive, tStringList& files, const char* basePath, const char* password);
  virtual int UnCompress(const char* archive, const char* destination, const char* password);
  virtual int ListFiles(const char* archive, tStringList& list, const char* unused);

  // Makes the whole chain of path: 1 done, 0 when a parent is missing,
  // -104 without memory.
  static int makedir(const char* path);
  // One directory, mode 0775: mkdir's result.
  static int mymkdir(const char* path);
  // CRC-32 of the file through buf: 0, or -1 (open or read failure).
  static int getFileCrc(const char* path, void* buf, unsigned long size, unsigned long* crc);
  static int check_exist_file(const char* path);
  static int do_extract(unzFile uf, int withoutPath, int overwrite, const char* password,
                        const char* destination);
  static int do_extract_onefile(unzFile uf, const char* name, int withoutPath, int overwrite,
                                const char* password, const char* destination);
  static int do_extract_currentfile(unzFile uf, int withoutPath, int overwrite, const char* password,
                                    const char* destination);

  tDiskManLocal* dm;  // given by the caller; the operations do not use it

 private:
  // Writes the archive of files to path (name is the archive's own, for the
  // messages): ZIP_OK or an error code; opened tells whether path was made
  // an archive at all.
  static int writeArchive(const std::string& path, const std::string& name, tStringList& files,
                          const char* basePath, const char* pass, char* buf, bool& opened);
};

class tFileCompress : public tZip {
 public:
  explicit tFileCompress(tDiskManLocal* dm) : tZip(dm) {}
  ~tFileCompress() override = default;

  int Compress(const char* archive, tStringList& files, const char* basePath, const char* password) override;
  int UnCompress(const char* archive, const char* destination, const char* password) override;
  int ListFiles(const char* archive, tStringList& list, const char* unused) override;

  // The method of an archive: always 0, ZIP.
  static int CompressMethod(const char* archive);
};

// The modification time of path in local time, into tmzip; a trailing "/" is
// dropped first and a file that cannot be examined gets the time 0.
unsigned long filetime(const char* path, tm_zip* tmzip, unsigned long* dt);
