// The server's file management (directories, copies, renames, deletions,
// listings, MSZip archives, showing a file to the user), answered on the
// module's disk inside the terminal's user directory. It owns the file I/O
// hook and hands it every message that hook takes, so the root hook sees one
// service.
#pragma once

#include <memory>

#include "lib/hook_web.h"

class MESSAGE_MS_MAKEDIR;
class MESSAGE_MS_REMOVEDIR;
class MESSAGE_MS_FILECOPY;
class MESSAGE_MS_ZIPFILE;
class MESSAGE_MS_UNZIPFILE;
class MESSAGE_MS_EXISTDIR;
class MESSAGE_MS_FILEEXISTS;
class MESSAGE_MS_FILERENAME;
class MESSAGE_MS_FILEDELETE;
class MESSAGE_MS_FILESETTIME;
class MESSAGE_MS_CHKSUM32;
class MESSAGE_MS_GETDISKSPACE;
class MESSAGE_MS_FILEDIR;
class MESSAGE_MS_FILECHMOD;
class MESSAGE_MS_SENDFILETOREMOTEHTML;
class MESSAGE_MS_SETFLAGCHANGETOWEB;
class ResourceManager;
class TFileIO;
class TerminalMessageHook;

class TFileManagerHook : public TMessageHookWeb {
 public:
  explicit TFileManagerHook(TerminalMessageHook* root);
  ~TFileManagerHook() override;

  bool canExec(TReceiveMessage* msg) const;
  bool agentExec(TReceiveMessage* msg) const;
  int exec(TReceiveMessage* msg) override;

  virtual int exec(MESSAGE_MS_MAKEDIR* msg);
  virtual int exec(MESSAGE_MS_REMOVEDIR* msg);
  virtual int exec(MESSAGE_MS_FILECOPY* msg);
  virtual int exec(MESSAGE_MS_ZIPFILE* msg);
  virtual int exec(MESSAGE_MS_UNZIPFILE* msg);
  virtual int exec(MESSAGE_MS_EXISTDIR* msg);
  virtual int exec(MESSAGE_MS_FILEEXISTS* msg);
  virtual int exec(MESSAGE_MS_FILERENAME* msg);
  virtual int exec(MESSAGE_MS_FILEDELETE* msg);
  virtual int exec(MESSAGE_MS_FILESETTIME* msg);
  virtual int exec(MESSAGE_MS_CHKSUM32* msg);
  virtual int exec(MESSAGE_MS_GETDISKSPACE* msg);
  virtual int exec(MESSAGE_MS_FILEDIR* msg);
  virtual int exec(MESSAGE_MS_FILECHMOD* msg);
  virtual int exec(MESSAGE_MS_SENDFILETOREMOTEHTML* msg);
  virtual int exec(MESSAGE_MS_SETFLAGCHANGETOWEB* msg);

  TFileIO* fileIO() const { return io_.get(); }
  bool changeToWeb() const { return changeToWeb_; }

 private:
  // Messages the module serves itself, whatever the web agent could do: those
  // on the terminal's own file handles and those naming its user directory.
  bool keptHere(TReceiveMessage* msg) const;

  std::unique_ptr<TFileIO> io_;
  TerminalMessageHook* root_;
  ResourceManager* store_;
  bool changeToWeb_ = false;
};
