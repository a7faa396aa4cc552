// The local disk manager: files addressed by small handle numbers with advisory
// locks, directory listings, tree operations, a root and a current directory
// for path expansion, and the numbered file-error codes shared with the
// application server. The rest of the system reaches it through the facade
// tDiskManLocal, which makes one manager on first use and owns it.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib_base/array.h"
#include "lib_base/stringz.h"

class tStringList;

// Outcome of the last operation: 0 success, -1 undefined failure, otherwise one
// of the codes of FileErrorStr (part of the client protocol: fixed numbers).
enum MSFileError : int32_t { MSFE_UNDEFINED = -1, MSFE_OK = 0 };

// The base a path is relative to; accepted and ignored, every caller passes 0.
enum MSLocalDir : int32_t { MSLD_DEFAULT = 0 };

// Seek origins.
enum MSSeek : int32_t { MSSEEK_BEGIN = 0, MSSEEK_CURRENT = 1, MSSEEK_END = 2 };

// Attribute bits of a directory entry.
enum : uint32_t {
  FA_READONLY = 0x0001,
  FA_HIDDEN = 0x0002,
  FA_SYSTEM = 0x0004,
  FA_DIRECTORY = 0x0010,
  FA_ARCHIVE = 0x0020,
  FA_SYMLINK = 0x4000,
  FA_CHARDEVICE = 0x8000,
  FA_BLOCKDEVICE = 0x10000,
};

// FileOpen mode bits.
enum : int32_t {
  FOM_READWRITE = 0x01,
  FOM_READWRITE2 = 0x04,
  FOM_CREATE = 0x08,
  FOM_EXCLUSIVE = 0x10,
};

// One directory entry.
class tFileInfo {
 public:
  tFileInfo() : size(0), time(0), attrib(0), statFailed(0) {}

  void Assign(tFileInfo* src);
  void setName(const char* n);
  void setSize(int32_t s) { size = s; }
  void setTime(int64_t t) { time = t; }
  void setAttrib(uint32_t a) { attrib = a; }

  bool isFile() const { return (attrib & FA_ARCHIVE) != 0; }
  bool isDirectory() const { return (attrib & FA_DIRECTORY) != 0; }
  bool isHidden() const { return (attrib & FA_HIDDEN) != 0; }
  bool isReadOnly() const { return (attrib & FA_READONLY) != 0; }
  bool isSymbLink() const { return (attrib & FA_SYMLINK) != 0; }

  // The letters of the set bits: N H S A D C R E I O P Z T, then V for 0x1000.
  void GetAttribFile(tString& out) const;
  // Host mode (st_mode) to attribute bits.
  static uint32_t hostToFA(uint32_t mode);
  // Attribute bits to host type bits.
  static uint32_t FAToHost(uint32_t attrib);

  tString name;
  int32_t size;      // low 32 bits of the host size
  int64_t time;      // modification time, seconds since the Unix epoch
  uint32_t attrib;
  uint8_t statFailed;  // the last search step could not read the entry's status
};

// Owning list of directory entries.
class tFileList : public tAutoArray<tFileInfo> {};

// Sorts by name without regard to ASCII case (entries swap their contents).
void OrderbyFileName(tFileList& list);

// An open directory search.
struct tmsDataFind {
  DIR* dir = nullptr;
  std::string pattern;  // name plus extension part of the searched path
  std::string dirPath;  // drive plus directory part, prefixed to entry names
};

// One open file of a manager.
class tDMHandle {
 public:
  int32_t handleNo = 0;  // table index + 1
  int32_t fd = -1;
  tString fileName;
};

// The open-file table: handle number = slot index + 1; closed slots are reused
// lowest first. Does not own its entries (ReleaseHandle deletes them).
class tHandleList : public tArray<tDMHandle> {
 public:
  int32_t AddHandle(uint32_t fd, const tString& name);
  // Descriptor of a handle; a number outside 1..count is an assertion, an
  // empty slot gives -1.
  int32_t GetHandle(int32_t handle);
  // Descriptor of a handle, or -1; never asserts.
  int32_t GetAnyHandle(int32_t handle);
  int32_t GetHandleC(int32_t handle) { return -1; }
  const char* GetFilename(int32_t handle);
  tDMHandle* _GetItem(int32_t index);
  void ReleaseHandle(int32_t handle);
};

// The abstract disk manager.
class tDiskManAbs {
 public:
  tDiskManAbs() : defaultAdjustFileNameCase(1) {}
  virtual ~tDiskManAbs() {}

  virtual unsigned char setDefaultAdjustFileNameCaseOption(unsigned char option) {
    unsigned char previous = defaultAdjustFileNameCase;
    defaultAdjustFileNameCase = option;
    return previous;
  }
  virtual int SystemHandle(int handle) = 0;
  virtual MSFileError FileError() = 0;
  virtual const char* FileErrorStr(MSFileError code) = 0;
  virtual const char* GetCurDir() = 0;
  virtual const char* GetRootDir() = 0;
  virtual int MakeDir(const char* name, unsigned char adjustCase) = 0;
  virtual int MakeDir(tString name, unsigned char adjustCase) = 0;
  virtual int RemoveDir(const char* path) = 0;
  virtual int SetCurDir(const char* dir, unsigned char adjustCase) = 0;
  virtual bool FileClose(int handle) = 0;
  virtual int FileCreate(const char* name, unsigned int attributes, MSLocalDir where,
                         unsigned char adjustCase) = 0;
  virtual int FileDelete(const char* name, unsigned char adjustCase) = 0;
  virtual int FileDelete(tString name, unsigned char adjustCase) = 0;
  virtual int FileOpen(const char* name, int mode, MSLocalDir where, const char* settings,
                       unsigned char adjustCase, unsigned char readOnlyHint) = 0;
  virtual int FileOpen(tString name, int mode, MSLocalDir where, const char* settings,
                       unsigned char adjustCase, unsigned char readOnlyHint) = 0;
  virtual int FileRead(int handle, void* buffer, int count) = 0;
  virtual long FileRead64(int handle, void* buffer, long count) = 0;
  virtual int FileReadString(int handle, tString& s, int count) = 0;
  virtual long FileReadString64(int handle, tString& s, long count) = 0;
  virtual int FileReadLine(int handle, char* buffer, int size) = 0;
  virtual long FileReadLine64(int handle, char* buffer, long size) = 0;
  virtual int FileRename(const char* from, const char* to, unsigned char adjustFrom,
                         unsigned char adjustTo) = 0;
  virtual int FileRename(tString from, tString to, unsigned char adjustFrom,
                         unsigned char adjustTo) = 0;
  virtual int FileSeek(int handle, int offset, MSSeek origin) = 0;
  virtual long FileSeek64(int handle, long offset, MSSeek origin) = 0;
  virtual int FilePos(int handle) = 0;
  virtual long FilePos64(int handle) = 0;
  virtual int FileWrite(int handle, void* buffer, int count) = 0;
  virtual long FileWrite64(int handle, void* buffer, long count) = 0;
  virtual int FileWriteString(int handle, const char* text) = 0;
  virtual bool FileExists(const char* name, MSLocalDir where, unsigned char adjustCase) = 0;
  virtual bool FileExists(tString name, MSLocalDir where, unsigned char adjustCase) = 0;
  virtual int FileSize(int handle) = 0;
  virtual long FileSize64(int handle) = 0;
  virtual bool FileCopy(const char* from, const char* to, unsigned char flag1,
                        unsigned char flag2) = 0;
  virtual double GetFreeDiskSpace(int drive) = 0;
  virtual double GetFreeDiskSpace(const char* path) = 0;
  virtual int GetDirList(const char* path, const char* letters, tFileList& list,
                         unsigned char adjustCase, unsigned char sort) = 0;
  virtual int GetDeviceList(const char* path, tFileList& list, unsigned char adjustCase) = 0;
  virtual int GetDirListEx(const char* path, const char* letters, tFileList& list,
                           unsigned char adjustCase, unsigned char sort) = 0;
  virtual bool FileSetTime(const char* path, const long* t) = 0;
  virtual bool FileGetTime(int handle, long* t, const char* name, unsigned char adjustCase) = 0;
  virtual int ExpandPath(const char* path, tString& out, MSLocalDir where,
                         unsigned char adjustCase) = 0;
  virtual bool IsFullPath(const char* path) = 0;
  virtual int SetRootDir(const char* dir, unsigned char adjustCase) = 0;
  virtual tmsDataFind* FindFirst(const char* path, tFileInfo* info, unsigned char normalise,
                                 unsigned char adjustCase, unsigned char* unused) = 0;
  virtual bool FindNext(tmsDataFind* search, tFileInfo* info) = 0;
  virtual bool FindClose(tmsDataFind* search) = 0;
  virtual bool ExistDir(const char* path) = 0;
  virtual MSFileError hostToFE(int err, const char* source, unsigned int line) = 0;
  virtual int MakePath(tString& out, const char* name) = 0;
  virtual bool ChangeDir(tString dir) = 0;
  virtual bool ChangeDir(tString dir, tString& previous) = 0;
  virtual bool GetDir(tString& out) = 0;
  virtual int CorrectPath(tString& s) = 0;
  virtual int getTempPath(tString& out) = 0;
  virtual bool getTempFileName(const char* dir, const char* prefix, unsigned char flag,
                               tString& out) = 0;
  virtual bool DelTree(const char* path, MSLocalDir where, unsigned char adjustCase) = 0;
  virtual tString GetFileName(int handle) = 0;
  virtual bool chmod(const char* path, int mode, MSLocalDir where, unsigned char adjustCase) = 0;
  virtual bool ZipServerFiles(const char* zip, const char* dir, tStringList& files,
                              unsigned char flag) = 0;
  virtual bool UnzipServerFile(const char* zip, const char* dir, const char* file,
                               unsigned char flag) = 0;

  unsigned char defaultAdjustFileNameCase;
};

// The local disk manager over a root directory and a current directory.
class tDiskManLocalAbs : public tDiskManAbs {
 public:
  // Sets the root (a root that is no directory stays empty), then the current
  // directory when one is given.
  tDiskManLocalAbs(const char* curDir, const char* rootDir);
  ~tDiskManLocalAbs() override;
  tDiskManLocalAbs(const tDiskManLocalAbs&) = delete;
  tDiskManLocalAbs& operator=(const tDiskManLocalAbs&) = delete;

  int SystemHandle(int handle) override;
  MSFileError FileError() override { return lastError; }
  const char* FileErrorStr(MSFileError code) override;
  const char* GetCurDir() override { return curDir.c_str(); }
  const char* GetRootDir() override { return rootDir.c_str(); }
  int MakeDir(const char* name, unsigned char adjustCase) override;
  int MakeDir(tString name, unsigned char adjustCase) override;
  int RemoveDir(const char* path) override;
  int SetCurDir(const char* dir, unsigned char adjustCase) override;
  bool FileClose(int handle) override;
  int FileCreate(const char* name, unsigned int attributes, MSLocalDir where,
                 unsigned char adjustCase) override;
  int FileDelete(const char* name, unsigned char adjustCase) override;
  int FileDelete(tString name, unsigned char adjustCase) override;
  int FileOpen(const char* name, int mode, MSLocalDir where, const char* settings,
               unsigned char adjustCase, unsigned char readOnlyHint) override;
  int FileOpen(tString name, int mode, MSLocalDir where, const char* settings,
               unsigned char adjustCase, unsigned char readOnlyHint) override;
  int FileRead(int handle, void* buffer, int count) override;
  long FileRead64(int handle, void* buffer, long count) override;
  int FileReadString(int handle, tString& s, int count) override;
  long FileReadString64(int handle, tString& s, long count) override;
  int FileReadLine(int handle, char* buffer, int size) override;
  long FileReadLine64(int handle, char* buffer, long size) override;
  int FileRename(const char* from, const char* to, unsigned char adjustFrom,
                 unsigned char adjustTo) override;
  int FileRename(tString from, tString to, unsigned char adjustFrom,
                 unsigned char adjustTo) override;
  int FileSeek(int handle, int offset, MSSeek origin) override;
  long FileSeek64(int handle, long offset, MSSeek origin) override;
  int FilePos(int handle) override;
  long FilePos64(int handle) override;
  int FileWrite(int handle, void* buffer, int count) override;
  long FileWrite64(int handle, void* buffer, long count) override;
  int FileWriteString(int handle, const char* text) override;
  bool FileExists(const char* name, MSLocalDir where, unsigned char adjustCase) override;
  bool FileExists(tString name, MSLocalDir where, unsigned char adjustCase) override;
  int FileSize(int handle) override;
  long FileSize64(int handle) override;
  bool FileCopy(const char* from, const char* to, unsigned char flag1,
                unsigned char flag2) override;
  double GetFreeDiskSpace(int drive) override { return -100.0; }
  double GetFreeDiskSpace(const char* path) override;
  int GetDirList(const char* path, const char* letters, tFileList& list,
                 unsigned char adjustCase, unsigned char sort) override;
  int GetDeviceList(const char* path, tFileList& list, unsigned char adjustCase) override;
  int GetDirListEx(const char* path, const char* letters, tFileList& list,
                   unsigned char adjustCase, unsigned char sort) override;
  bool FileSetTime(const char* path, const long* t) override;
  bool FileGetTime(int handle, long* t, const char* name, unsigned char adjustCase) override;
  int ExpandPath(const char* path, tString& out, MSLocalDir where,
                 unsigned char adjustCase) override;
  bool IsFullPath(const char* path) override;
  int SetRootDir(const char* dir, unsigned char adjustCase) override;
  tmsDataFind* FindFirst(const char* path, tFileInfo* info, unsigned char normalise,
                         unsigned char adjustCase, unsigned char* unused) override;
  bool FindNext(tmsDataFind* search, tFileInfo* info) override;
  bool FindClose(tmsDataFind* search) override;
  bool ExistDir(const char* path) override;
  MSFileError hostToFE(int err, const char* source, unsigned int line) override;
  int MakePath(tString& out, const char* name) override;
  bool ChangeDir(tString dir) override;
  bool ChangeDir(tString dir, tString& previous) override;
  bool GetDir(tString& out) override;
  int CorrectPath(tString& s) override;
  int getTempPath(tString& out) override;
  bool getTempFileName(const char* dir, const char* prefix, unsigned char flag,
                       tString& out) override;
  bool DelTree(const char* path, MSLocalDir where, unsigned char adjustCase) override;
  tString GetFileName(int handle) override;
  bool chmod(const char* path, int mode, MSLocalDir where, unsigned char adjustCase) override;
  bool ZipServerFiles(const char* zip, const char* dir, tStringList& files,
                      unsigned char flag) override;
  bool UnzipServerFile(const char* zip, const char* dir, const char* file,
                       unsigned char flag) override;
  virtual void getFileInfo(const char* path, tFileInfo& info) {}
  virtual bool FileGetTimeEx(const char* path, long* a, long* b, long* c) { return false; }

  // Prefix test without regard to ASCII case (see ExpandPath); true when either
  // text begins with the other.
  static bool PathEqual(const char* a, const char* b);

 private:
  void setError(int err, const char* file, unsigned int line);
  // Appends the accepted entries of a search to list; the number appended.
  template <class Accept>
  int listInto(const char* path, tFileList& list, unsigned char normalise, unsigned char adjustCase,
               unsigned char sort, Accept accept);
  template <class Int>
  Int readLine(int handle, char* buffer, Int size);
  bool delTreeAt(int dirfd);
  std::string expand(const std::string& path, unsigned char adjustCase);

 public:
  MSFileError lastError;
  tString curDir;   // manager form, normally root-relative beginning with "/"
  tString rootDir;  // host path without a trailing "/"; empty: no root
  tHandleList* handles;
};

// Factory of the facade: a new local manager (caller owns it).
typedef tDiskManAbs* (*tGetNewDM)(const char* curDir, const char* rootDir);
tDiskManAbs* __getNewDMLocal(const char* curDir, const char* rootDir);
extern tGetNewDM getNewDM;

// The facade through which the rest of the system uses the disk manager. It
// makes its own manager on the first forwarded call and deletes it with itself.
class tDiskManLocal : public tDiskManAbs {
 public:
  tDiskManLocal(const char* curDir = nullptr, const char* rootDir = nullptr);
  ~tDiskManLocal() override;
  tDiskManLocal(const tDiskManLocal&) = delete;
  tDiskManLocal& operator=(const tDiskManLocal&) = delete;

  // Kept by the facade; not passed on.
  unsigned char setDefaultAdjustFileNameCaseOption(unsigned char option) override;
  int SystemHandle(int handle) override;
  MSFileError FileError() override;
  const char* FileErrorStr(MSFileError code) override;
  const char* GetCurDir() override;
  const char* GetRootDir() override;
  int MakeDir(const char* name, unsigned char adjustCase) override;
  int MakeDir(tString name, unsigned char adjustCase) override;
  int RemoveDir(const char* path) override;
  int SetCurDir(const char* dir, unsigned char adjustCase) override;
  bool FileClose(int handle) override;
  int FileCreate(const char* name, unsigned int attributes, MSLocalDir where,
                 unsigned char adjustCase) override;
  int FileDelete(const char* name, unsigned char adjustCase) override;
  int FileDelete(tString name, unsigned char adjustCase) override;
  int FileOpen(const char* name, int mode, MSLocalDir where, const char* settings,
               unsigned char adjustCase, unsigned char readOnlyHint) override;
  int FileOpen(tString name, int mode, MSLocalDir where, const char* settings,
               unsigned char adjustCase, unsigned char readOnlyHint) override;
  int FileRead(int handle, void* buffer, int count) override;
  long FileRead64(int handle, void* buffer, long count) override;
  int FileReadString(int handle, tString& s, int count) override;
  long FileReadString64(int handle, tString& s, long count) override;
  int FileReadLine(int handle, char* buffer, int size) override;
  long FileReadLine64(int handle, char* buffer, long size) override;
  int FileRename(const char* from, const char* to, unsigned char adjustFrom,
                 unsigned char adjustTo) override;
  int FileRename(tString from, tString to, unsigned char adjustFrom,
                 unsigned char adjustTo) override;
  int FileSeek(int handle, int offset, MSSeek origin) override;
  long FileSeek64(int handle, long offset, MSSeek origin) override;
  int FilePos(int handle) override;
  long FilePos64(int handle) override;
  int FileWrite(int handle, void* buffer, int count) override;
  long FileWrite64(int handle, void* buffer, long count) override;
  int FileWriteString(int handle, const char* text) override;
  bool FileExists(const char* name, MSLocalDir where, unsigned char adjustCase) override;
  bool FileExists(tString name, MSLocalDir where, unsigned char adjustCase) override;
  int FileSize(int handle) override;
  long FileSize64(int handle) override;
  bool FileCopy(const char* from, const char* to, unsigned char flag1,
                unsigned char flag2) override;
  double GetFreeDiskSpace(int drive) override;
  double GetFreeDiskSpace(const char* path) override;
  int GetDirList(const char* path, const char* letters, tFileList& list,
                 unsigned char adjustCase, unsigned char sort) override;
  int GetDeviceList(const char* path, tFileList& list, unsigned char adjustCase) override;
  int GetDirListEx(const char* path, const char* letters, tFileList& list,
                   unsigned char adjustCase, unsigned char sort) override;
  bool FileSetTime(const char* path, const long* t) override;
  bool FileGetTime(int handle, long* t, const char* name, unsigned char adjustCase) override;
  int ExpandPath(const char* path, tString& out, MSLocalDir where,
                 unsigned char adjustCase) override;
  bool IsFullPath(const char* path) override;
  int SetRootDir(const char* dir, unsigned char adjustCase) override;
  tmsDataFind* FindFirst(const char* path, tFileInfo* info, unsigned char normalise,
                         unsigned char adjustCase, unsigned char* unused) override;
  bool FindNext(tmsDataFind* search, tFileInfo* info) override;
  bool FindClose(tmsDataFind* search) override;
  bool ExistDir(const char* path) override;
  MSFileError hostToFE(int err, const char* source, unsigned int line) override;
  int MakePath(tString& out, const char* name) override;
  bool ChangeDir(tString dir) override;
  bool ChangeDir(tString dir, tString& previous) override;
  bool GetDir(tString& out) override;
  int CorrectPath(tString& s) override;
  int getTempPath(tString& out) override;
  bool getTempFileName(const char* dir, const char* prefix, unsigned char flag,
                       tString& out) override;
  bool DelTree(const char* path, MSLocalDir where, unsigned char adjustCase) override;
  tString GetFileName(int handle) override;
  bool chmod(const char* path, int mode, MSLocalDir where, unsigned char adjustCase) override;
  bool ZipServerFiles(const char* zip, const char* dir, tStringList& files,
                      unsigned char flag) override;
  bool UnzipServerFile(const char* zip, const char* dir, const char* file,
                       unsigned char flag) override;

  // The manager made so far, or null (for tests and diagnostics).
  tDiskManAbs* Manager() const { return dm; }

 private:
  tDiskManAbs* dm_();

  tDiskManAbs* dm;
  tString curDirText;
  tString rootDirText;
};

// Error code to text (never null); codes outside the table give
// "Unexpected error code".
const char* FileErrorText(MSFileError code);
// errno to error code; an unmapped errno prints one line and gives -1.
MSFileError tDiskManLocalAbs_hostToFE(int err, const char* source, unsigned int line);

// Splits a path into drive ("c:"), directory (ending in "/"), name and
// extension. Buffers may be null; callers give 256 bytes for drive and
// extension and 32,768 for directory and name (longer parts are cut).
void SplitPath(const char* path, char* drive, char* dir, char* name, char* ext,
               unsigned char normalise, unsigned char adjustCase);
// The same into standard strings (no length limits).
void SplitPath(const std::string& path, std::string* drive, std::string* dir, std::string* name,
               std::string* ext, unsigned char normalise, unsigned char adjustCase);
// Joins drive, "/" dir, "/" name and ext, collapsing "//" (at most 32,767
// characters and a NUL into dst).
void MakePath(char* dst, const char* drive, const char* dir, const char* name, const char* ext,
              unsigned char adjustCase);
// Corrects the letter case of a file name that does not exist as given from
// the entries of its directory; 0, or the errno of an unreadable directory.
int GetFileNameCorrect(tString& name);

// The components of a path with "." removed and ".." resolved without touching
// the disk; ".." never climbs above the root of an absolute path (kept at the
// front of a relative one). absolute tells whether the path began with "/".
std::vector<std::string> PathComponents(const std::string& path, bool* absolute = nullptr);
// True when path is base itself or lies below it, compared component by
// component after PathComponents (never as a text prefix).
bool PathWithin(const std::string& base, const std::string& path);

// Name helpers shared by the manager's sources.
namespace dmnames {
// adjFileName on a standard string, in place.
void adjName(std::string& s, unsigned char lower);
std::string toStd(const tString& s);
// adjName on a copy, lowering only when the string does not keep its case.
std::string adjTString(const tString& s, unsigned char lower);
}  // namespace dmnames

// Set by a host to sync the disks after MakeDir and RemoveDir.
extern TESSARO_EXPORT unsigned char glbActiveLockServer;
