// The server's handle-based file messages (open, create, read, write, seek,
// close, size, last error) and its ZIP messages (pack, unpack, list), answered
// on the module's disk for one terminal. A file is served either as a local
// handle (a name inside the user directory, opened by this hook's own disk
// manager and listed in the root hook's fileHandles) or as a store handle (any
// other name, through the resource store's handle table).
#pragma once

#include <cstdint>
#include <memory>

#include "lib/hook_web.h"
#include "lib_base/stringz.h"

class MESSAGE_MS_FILEERROR;
class MESSAGE_MS_FILEOPEN;
class MESSAGE_MS_FILECREATE;
class MESSAGE_MS_FILECLOSE;
class MESSAGE_MS_GETFILESIZE;
class MESSAGE_MS_FILEREAD;
class MESSAGE_MS_FILEREADSTRING;
class MESSAGE_MS_FILEWRITE;
class MESSAGE_MS_FILEWRITESTRING;
class MESSAGE_MS_FILESEEK;
class MESSAGE_MS_FILESEEK64;
class MESSAGE_MS_ZZIP;
class MESSAGE_MS_ZUNZIP;
class MESSAGE_MS_ZLIST;
class MESSAGE_MS_ZZIP2;
class MESSAGE_MS_ZUNZIP2;
class MESSAGE_MS_ZLIST2;
class MESSAGE_MS_SETFLAGFILEZIP;
class ResourceManager;
class TerminalMessageHook;
class tDiskManLocal;
class tStringList;

class TFileIO : public TMessageHookWeb {
 public:
  // Local handles reach the server as this base plus the disk manager's own
  // number, so that they never meet the store's numbers (1, 2, 3, ...), and
  // a handle always names one file.
  static constexpr int32_t kLocalHandleBase = 0x40000000;
  // The most one read message gets; a larger ask is cut to it.
  static constexpr int32_t kMaxRead = 16 * 1024 * 1024;

  explicit TFileIO(TerminalMessageHook* root);
  ~TFileIO() override;

  static bool canExec(TReceiveMessage* msg);
  static bool agentExec(TReceiveMessage* msg);
  int exec(TReceiveMessage* msg) override;

  virtual int exec(MESSAGE_MS_FILEERROR* msg);
  virtual int exec(MESSAGE_MS_FILEOPEN* msg);
  virtual int exec(MESSAGE_MS_FILECREATE* msg);
  virtual int exec(MESSAGE_MS_FILECLOSE* msg);
  virtual int exec(MESSAGE_MS_GETFILESIZE* msg);
  virtual int exec(MESSAGE_MS_FILEREAD* msg);
  virtual int exec(MESSAGE_MS_FILEREADSTRING* msg);
  virtual int exec(MESSAGE_MS_FILEWRITE* msg);
  virtual int exec(MESSAGE_MS_FILEWRITESTRING* msg);
  virtual int exec(MESSAGE_MS_FILESEEK* msg);
  virtual int exec(MESSAGE_MS_FILESEEK64* msg);
  virtual int exec(MESSAGE_MS_ZZIP* msg);
  virtual int exec(MESSAGE_MS_ZUNZIP* msg);
  virtual int exec(MESSAGE_MS_ZLIST* msg);
  virtual int exec(MESSAGE_MS_ZZIP2* msg);
  virtual int exec(MESSAGE_MS_ZUNZIP2* msg);
  virtual int exec(MESSAGE_MS_ZLIST2* msg);
  virtual int exec(MESSAGE_MS_SETFLAGFILEZIP* msg);

  // The iErr answers of the ZIP messages: -1 for a name outside the allowed
  // directories, else the compressor's own code.
  int fzip(tStringList& files, const tString& archive, const tString& baseDir, const tString& password,
           unsigned char changeCase);
  int funzip(const tString& archive, const tString& destination, const tString& password, unsigned char changeCase);
  int flistzip(const tString& archive, tStringList& out, const tString& password, unsigned char changeCase);

 private:
  // The disk manager's number of a local handle, or 0 for any other.
  int32_t local(int32_t handle) const;

  ResourceManager* store_;
  std::unique_ptr<tDiskManLocal> dm_;
  TerminalMessageHook* root_;
};
