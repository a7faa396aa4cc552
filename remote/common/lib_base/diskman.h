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
  // Written whole: what the handle writes goes to a temporary file beside the
  // file (for a create a new one, otherwise a copy made at the first write)
  // that the close moves onto the file, so that a reader of the path gets
  // the former file or the new one. The module's own callers set it for the
  // folders its web server serves.
  FOM_WHOLE = 0x100,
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
  // FOM_WHOLE: whether the handle may write (the file itself is opened read
  // only), the temporary written in place of the file (empty until the first
  // write of an opened file), and the file's own descriptor, kept open for
  // its lock while fd is the temporary's.
  bool whole = false;
  bool writable = false;
  std::string pending;
  int32_t held = -1;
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

// Every operation of a disk manager, listed once: X(result, name, (parameters),
// (arguments)). The interface, the local manager and the facade are all
// declared from it, and the facade's forwarding is defined from it.
#define TESSARO_DISKMAN_OPERATIONS(X) \
  X(int, SystemHandle, (int handle), (handle)) \
  X(MSFileError, FileError, (), ()) \
  X(const char*, FileErrorStr, (MSFileError code), (code)) \
  X(const char*, GetCurDir, (), ()) \
  X(const char*, GetRootDir, (), ()) \
  X(int, MakeDir, (const char* name, unsigned char adjustCase), (name, adjustCase)) \
  X(int, MakeDir, (tString name, unsigned char adjustCase), (name, adjustCase)) \
  X(int, RemoveDir, (const char* path), (path)) \
  X(int, SetCurDir, (const char* dir, unsigned char adjustCase), (dir, adjustCase)) \
  X(bool, FileClose, (int handle), (handle)) \
  X(int, FileCreate, \
    (const char* name, unsigned int attributes, MSLocalDir where, unsigned char adjustCase), \
    (name, attributes, where, adjustCase)) \
  X(int, FileDelete, (const char* name, unsigned char adjustCase), (name, adjustCase)) \
  X(int, FileDelete, (tString name, unsigned char adjustCase), (name, adjustCase)) \
  X(int, FileOpen, \
    (const char* name, int mode, MSLocalDir where, const char* settings, unsigned char adjustCase, \
     unsigned char readOnlyHint), \
    (name, mode, where, settings, adjustCase, readOnlyHint)) \
  X(int, FileOpen, \
    (tString name, int mode, MSLocalDir where, const char* settings, unsigned char adjustCase, \
     unsigned char readOnlyHint), \
    (name, mode, where, settings, adjustCase, readOnlyHint)) \
  X(int, FileRead, (int handle, void* buffer, int count), (handle, buffer, count)) \
  X(long, FileRead64, (int handle, void* buffer, long count), (handle, buffer, count)) \
  X(int, FileReadString, (int handle, tString& s, int count), (handle, s, count)) \
  X(long, FileReadString64, (int handle, tString& s, long count), (handle, s, count)) \
  X(int, FileReadLine, (int handle, char* buffer, int size), (handle, buffer, size)) \
  X(long, FileReadLine64, (int handle, char* buffer, long size), (handle, buffer, size)) \
  X(int, FileRename, \
    (const char* from, const char* to, unsigned char adjustFrom, unsigned char adjustTo), \
    (from, to, adjustFrom, adjustTo)) \
  X(int, FileRename, \
    (tString from, tString to, unsigned char adjustFrom, unsigned char adjustTo), \
    (from, to, adjustFrom, adjustTo)) \
  X(int, FileSeek, (int handle, int offset, MSSeek origin), (handle, offset, origin)) \
  X(long, FileSeek64, (int handle, long offset, MSSeek origin), (handle, offset, origin)) \
  X(int, FilePos, (int handle), (handle)) \
  X(long, FilePos64, (int handle), (handle)) \
  X(int, FileWrite, (int handle, void* buffer, int count), (handle, buffer, count)) \
  X(long, FileWrite64, (int handle, void* buffer, long count), (handle, buffer, count)) \
  X(int, FileWriteString, (int handle, const char* text), (handle, text)) \
  X(bool, FileExists, (const char* name, MSLocalDir where, unsigned char adjustCase), (name, where, adjustCase)) \
  X(bool, FileExists, (tString name, MSLocalDir where, unsigned char adjustCase), (name, where, adjustCase)) \
  X(int, FileSize, (int handle), (handle)) \
  X(long, FileSize64, (int handle), (handle)) \
  X(bool, FileCopy, \
    (const char* from, const char* to, unsigned char flag1, unsigned char flag2), \
    (from, to, flag1, flag2)) \
  X(double, GetFreeDiskSpace, (int drive), (drive)) \
  X(double, GetFreeDiskSpace, (const char* path), (path)) \
  X(int, GetDirList, \
    (const char* path, const char* letters, tFileList& list, unsigned char adjustCase, unsigned char sort), \
    (path, letters, list, adjustCase, sort)) \
  X(int, GetDeviceList, (const char* path, tFileList& list, unsigned char adjustCase), (path, list, adjustCase)) \
  X(int, GetDirListEx, \
    (const char* path, const char* letters, tFileList& list, unsigned char adjustCase, unsigned char sort), \
    (path, letters, list, adjustCase, sort)) \
  X(bool, FileSetTime, (const char* path, const long* t), (path, t)) \
  X(bool, FileGetTime, \
    (int handle, long* t, const char* name, unsigned char adjustCase), \
    (handle, t, name, adjustCase)) \
  X(int, ExpandPath, \
    (const char* path, tString& out, MSLocalDir where, unsigned char adjustCase), \
    (path, out, where, adjustCase)) \
  X(bool, IsFullPath, (const char* path), (path)) \
  X(int, SetRootDir, (const char* dir, unsigned char adjustCase), (dir, adjustCase)) \
  X(tmsDataFind*, FindFirst, \
    (const char* path, tFileInfo* info, unsigned char normalise, unsigned char adjustCase, unsigned char* unused), \
    (path, info, normalise, adjustCase, unused)) \
  X(bool, FindNext, (tmsDataFind* search, tFileInfo* info), (search, info)) \
  X(bool, FindClose, (tmsDataFind* search), (search)) \
  X(bool, ExistDir, (const char* path), (path)) \
  X(MSFileError, hostToFE, (int err, const char* source, unsigned int line), (err, source, line)) \
  X(int, MakePath, (tString& out, const char* name), (out, name)) \
  X(bool, ChangeDir, (tString dir), (dir)) \
  X(bool, ChangeDir, (tString dir, tString& previous), (dir, previous)) \
  X(bool, GetDir, (tString& out), (out)) \
  X(int, CorrectPath, (tString& s), (s)) \
  X(int, getTempPath, (tString& out), (out)) \
  X(bool, getTempFileName, \
    (const char* dir, const char* prefix, unsigned char flag, tString& out), \
    (dir, prefix, flag, out)) \
  X(bool, DelTree, (const char* path, MSLocalDir where, unsigned char adjustCase), (path, where, adjustCase)) \
  X(tString, GetFileName, (int handle), (handle)) \
  X(bool, chmod, \
    (const char* path, int mode, MSLocalDir where, unsigned char adjustCase), \
    (path, mode, where, adjustCase)) \
  X(bool, ZipServerFiles, \
    (const char* zip, const char* dir, tStringList& files, unsigned char flag), \
    (zip, dir, files, flag)) \
  X(bool, UnzipServerFile, \
    (const char* zip, const char* dir, const char* file, unsigned char flag), \
    (zip, dir, file, flag))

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
#define TESSARO_DISKMAN_PURE(R, N, P, A) virtual R N P = 0;
  TESSARO_DISKMAN_OPERATIONS(TESSARO_DISKMAN_PURE)
#undef TESSARO_DISKMAN_PURE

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

#define TESSARO_DISKMAN_OVERRIDE(R, N, P, A) R N P override;
  TESSARO_DISKMAN_OPERATIONS(TESSARO_DISKMAN_OVERRIDE)
#undef TESSARO_DISKMAN_OVERRIDE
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
  // Has a FOM_WHOLE handle write a copy of its file from now on: false, with
  // errno set, when the copy cannot be made.
  bool writeBeside(tDMHandle* h);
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

  // setDefaultAdjustFileNameCaseOption is the interface's own: kept by the
  // facade, not passed on.
#define TESSARO_DISKMAN_OVERRIDE(R, N, P, A) R N P override;
  TESSARO_DISKMAN_OPERATIONS(TESSARO_DISKMAN_OVERRIDE)
#undef TESSARO_DISKMAN_OVERRIDE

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
