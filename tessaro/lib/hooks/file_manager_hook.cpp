/*
 * Carries out the server's file-system requests on the module's disk and passes handle and archive
 * messages on to a TFileIO built on the same root hook. canExec() tells which codes are taken, and
 * agentExec() tells which of those the agent should run instead; that second answer depends on the
 * web flag and on whether the file is kept on this side. Most handlers follow one path: adjust the
 * name, test it against the user directory through the store, then touch the disk. A refused name
 * gets the same failure answer as a failed operation.
 */
#include "lib/hooks/file_manager_hook.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "lib/hooks/file_io.h"
#include "lib/hooks/resource_manager.h"
#include "lib/terminal_hook.h"
#include "lib_base/diskman.h"
#include "lib_base/memstream.h"
#include "lib_base/services.h"
#include "lib_base/wholefile.h"
#include "lib_gzip/tmszip.h"
#include "remote/messages.h"
#include "utils/fs.h"
#include "utils/path.h"
#include "utils/string.h"

namespace {

std::string StdText(const tString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }

std::string AdjustedText(const tString& name, unsigned char flag) { return StdText(utils::path::adjustFileName(name, flag)); }

// The attribute bits of a listed entry: its kind only.
int32_t Kind(const tFileInfo& info) {
  // The tests run in order and the first match wins, so a directory that also has the archive bit
  // is listed as 0x10.
  if (info.isDirectory()) return 0x10;
  if ((info.attrib & FA_ARCHIVE) != 0) return 0x20;
  if ((info.attrib & FA_CHARDEVICE) != 0) return 0x8000;
  if ((info.attrib & FA_BLOCKDEVICE) != 0) return 0x10000;
  return 0;
}

// The file-system requests this hook takes; the agent runs them unless they
// go to the web or the file is kept here.
bool FileSystemCode(int code) {
  // canExec() and agentExec() both rely on this list, and each code in it needs its own case in
  // exec(); one without would fall to the default there and return 0 unanswered.
  switch (code) {
    case MS_MAKEDIR:
    case MS_REMOVEDIR:
    case MS_FILECOPY:
    case MS_ZIPFILE:
    case MS_UNZIPFILE:
    case MS_EXISTDIR:
    case MS_FILEEXISTS:
    case MS_FILERENAME:
    case MS_FILEDELETE:
    case MS_FILESETTIME:
    case MS_CHKSUM32:
    case MS_GETDISKSPACE:
    case MS_FILEDIR:
    case MS_FILECHMOD:
      return true;
    default:
      return false;
  }
}

}  // namespace

TFileManagerHook::TFileManagerHook(TerminalMessageHook* root)
    : TMessageHookWeb(1, root),
      io_(std::make_unique<TFileIO>(root)),
      root_(root),
      store_(root != nullptr ? root->resources.get() : nullptr) {}

TFileManagerHook::~TFileManagerHook() = default;

bool TFileManagerHook::canExec(TReceiveMessage* msg) const {
  switch (msg->msgCode) {
    case MS_SENDFILETOREMOTEHTML:
    case MS_SETFLAGCHANGETOWEB:
      return true;
    default:
      return FileSystemCode(msg->msgCode) || TFileIO::canExec(msg);
  }
}

// Tells whether a message concerns a file on this side: a write by its handle, which must be in
// the root hook's list, and an open or existence test by its name. Other codes give false.
bool TFileManagerHook::keptHere(TReceiveMessage* msg) const {
  if (root_ == nullptr || store_ == nullptr) return false;
  switch (msg->msgCode) {
    case MS_FILEWRITE:
      return root_->hasFileHandle(static_cast<MESSAGE_MS_FILEWRITE*>(msg)->handle);
    case MS_FILEWRITESTRING:
      return root_->hasFileHandle(static_cast<MESSAGE_MS_FILEWRITESTRING*>(msg)->handle);
    case MS_FILEOPEN:
    case MS_FILEEXISTS: {
      // Two message classes share this branch, so at most one of the casts gives a pointer, and
      // the lines below take the name and case flag from that one.
      const auto* open = dynamic_cast<MESSAGE_MS_FILEOPEN*>(msg);
      const auto* exists = dynamic_cast<MESSAGE_MS_FILEEXISTS*>(msg);
      std::string name = open != nullptr ? StdText(open->cFileName) : exists != nullptr ? StdText(exists->cFileName) : "";
      const bool lower = (open != nullptr ? open->bChangeCase : exists != nullptr ? exists->bChangeCase : 0) != 0;
      if (name.compare(0, 2, "l:") == 0) name.erase(0, 2);
      return !name.empty() && store_->isInUserDirectory(name, lower);
    }
    default:
      return false;
  }
}

bool TFileManagerHook::agentExec(TReceiveMessage* msg) const {
  // The web flag overrides everything else: while it is set, no message goes to the agent. The
  // message that changes the flag is refused to the agent in either state, so it can still be
  // executed here to clear it.
  if (changeToWeb_ || keptHere(msg)) return false;
  if (FileSystemCode(msg->msgCode)) return true;
  switch (msg->msgCode) {
    case MS_SENDFILETOREMOTEHTML:
    case MS_SETFLAGCHANGETOWEB:
      return false;
    default:
      return TFileIO::canExec(msg) && TFileIO::agentExec(msg);
  }
}

int TFileManagerHook::exec(TReceiveMessage* msg) {
  if (store_ == nullptr) return 1;
  switch (msg->msgCode) {
    case MS_MAKEDIR:
      return exec(static_cast<MESSAGE_MS_MAKEDIR*>(msg));
    case MS_REMOVEDIR:
      return exec(static_cast<MESSAGE_MS_REMOVEDIR*>(msg));
    case MS_FILECOPY:
      return exec(static_cast<MESSAGE_MS_FILECOPY*>(msg));
    case MS_ZIPFILE:
      return exec(static_cast<MESSAGE_MS_ZIPFILE*>(msg));
    case MS_UNZIPFILE:
      return exec(static_cast<MESSAGE_MS_UNZIPFILE*>(msg));
    case MS_EXISTDIR:
      return exec(static_cast<MESSAGE_MS_EXISTDIR*>(msg));
    case MS_FILEEXISTS:
      return exec(static_cast<MESSAGE_MS_FILEEXISTS*>(msg));
    case MS_FILERENAME:
      return exec(static_cast<MESSAGE_MS_FILERENAME*>(msg));
    case MS_FILEDELETE:
      return exec(static_cast<MESSAGE_MS_FILEDELETE*>(msg));
    case MS_FILESETTIME:
      return exec(static_cast<MESSAGE_MS_FILESETTIME*>(msg));
    case MS_CHKSUM32:
      return exec(static_cast<MESSAGE_MS_CHKSUM32*>(msg));
    case MS_GETDISKSPACE:
      return exec(static_cast<MESSAGE_MS_GETDISKSPACE*>(msg));
    case MS_FILEDIR:
      return exec(static_cast<MESSAGE_MS_FILEDIR*>(msg));
    case MS_FILECHMOD:
      return exec(static_cast<MESSAGE_MS_FILECHMOD*>(msg));
    case MS_SENDFILETOREMOTEHTML:
      return exec(static_cast<MESSAGE_MS_SENDFILETOREMOTEHTML*>(msg));
    case MS_SETFLAGCHANGETOWEB:
      return exec(static_cast<MESSAGE_MS_SETFLAGCHANGETOWEB*>(msg));
    default:
      // What is left is either a handle or archive message for io_ or a code this hook does not
      // know, which returns 0.
      return TFileIO::canExec(msg) ? io_->exec(msg) : 0;
  }
}

int TFileManagerHook::exec(MESSAGE_MS_MAKEDIR* m) {
  const std::string path = AdjustedText(m->cFullName, m->bChangeCase);
  // The directory test stands first in the &&, so mkdir is not attempted for a path outside. The
  // other handlers built this way depend on the same order.
  m->nError = store_->isInUserDirectory(path, false) && utils::fs::mkdir(path) ? 0 : -1;
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_REMOVEDIR* m) {
  const std::string path = AdjustedText(m->cFullName, m->bChangeCase);
  // The user directory itself is the terminal's, not the program's.
  m->nError = store_->isBelowUserDirectory(path) && utils::fs::rmdir(path) ? 0 : -1;
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_FILECOPY* m) {
  const std::string source = AdjustedText(m->cFullSource, m->bChangeCase);
  const std::string target = AdjustedText(m->cFullTarget, m->bChangeCase);
  // The copy is made beside the target and moved onto it whole: the target
  // may be fetched meanwhile. A file copied onto itself stays as it is.
  std::error_code ec;
  // The error_code form of equivalent() returns false instead of throwing when the target does not
  // exist yet, so a first copy goes ahead. It must come before the replacement. A source and
  // target that turn out to be the same file end the chain, and the answer is 0xFF although
  // nothing was changed.
  const bool done = store_->isBelowUserDirectory(source) && store_->isBelowUserDirectory(target) &&
                    !std::filesystem::equivalent(source, target, ec) &&
                    wholefile::replace(target, [&](const std::string& t) { return utils::fs::cp(source, t); });
  // This answer is 0x00 for success and 0xFF for failure.
  m->bRet = done ? 0x00 : 0xFF;
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_ZIPFILE* m) {
  // Failure is set first, so each early return below already carries its answer.
  m->bRet = 0;
  // Despite the field names, cSourceFile is the archive to write and cOutputFile is the file
  // packed into it.
  const std::string archive = AdjustedText(m->cSourceFile, m->bChangeCase);
  const std::string member = AdjustedText(m->cOutputFile, m->bChangeCase);
  // Both the archive written and the file put into it stay in the user
  // directory.
  if (!store_->isBelowUserDirectory(archive) || !store_->isBelowUserDirectory(member)) return 0;
  try {
    tMSZip zip(tString(archive.c_str(), archive.size()), m->cPassword.c_str(), m->bChangeCase);
    if (zip.ZipAdd(tString(""), tString(member.c_str(), member.size()), 0, 1) && zip.DoCompress()) {
      m->bRet = 1;
      // Set only once the archive has been written: the next MS_FILEOPEN of a name the store does
      // not know then adds it and clears the flag.
      store_->set_file_zip(true);
    }
  } catch (...) {
    // An exception from the zip code becomes a plain failure answer here and does not reach the
    // caller of exec().
    m->bRet = 0;
  }
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_UNZIPFILE* m) {
  m->bRet = 0;
  const std::string archive = AdjustedText(m->cPackedFile, m->bChangeCase);
  const std::string dest = AdjustedText(m->cOutDir, m->bChangeCase);
  // The archive must lie below the user directory, while the destination may be that directory
  // itself.
  if (!store_->isBelowUserDirectory(archive) || !store_->isInUserDirectory(dest, false)) return 0;
  try {
    // The extraction refuses a member that would land outside dest.
    tMSZip zip(tString(archive.c_str(), archive.size()), m->cPassword.c_str(), m->bChangeCase);
    m->bRet = zip.Extract(tString(dest.c_str(), dest.size())) ? 1 : 0;
  } catch (...) {
    m->bRet = 0;
  }
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_EXISTDIR* m) {
  const std::string path = AdjustedText(m->cFullMask, m->bChangeCase);
  // A path outside the user directory answers 0, just like a directory that does not exist.
  m->bRet = store_->isInUserDirectory(path, false) && utils::fs::isDirectory(path) ? 1 : 0;
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_FILEEXISTS* m) {
  const std::string path = AdjustedText(m->cFileName, m->bChangeCase);
  m->bRet = store_->isInUserDirectory(path, false) && utils::fs::isFile(path) ? 1 : 0;
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_FILERENAME* m) {
  m->bRet = 0;
  // Each name has its own case flag, so the old and the new name are adjusted separately; a file
  // can be renamed from a lower-cased name to a mixed-case one.
  const std::string from = AdjustedText(m->cFileName, m->bChangeCaseParam1);
  if (!store_->isBelowUserDirectory(from)) return 0;
  const std::string to = AdjustedText(m->cNewName, m->bChangeCaseParam2);
  // The new name stays in the user directory too.
  if (!store_->isBelowUserDirectory(to)) return 0;
  m->bRet = utils::fs::filerename(from, to, m->bChangeCaseParam1 != 0, m->bChangeCaseParam2 != 0) ? 1 : 0;
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_FILEDELETE* m) {
  std::string name = StdText(m->cFileName);
  if (m->bChangeCase != 0) utils::string::to_lower(name);
  // The store's own name mapping is used instead of AdjustedText(), the same one MS_FILEOPEN
  // applies when it looks a file up while the zip flag is set. The answer is whatever the store's
  // delete returns.
  const std::string path = store_->adjust_disk_filename(name);
  m->nRet = store_->delete_file(path.c_str());
  return 0;
}

// No field of the message is filled in; 1 is also what exec() returns when there is no store.
int TFileManagerHook::exec(MESSAGE_MS_FILESETTIME*) { return 1; }

int TFileManagerHook::exec(MESSAGE_MS_CHKSUM32*) { return 1; }

int TFileManagerHook::exec(MESSAGE_MS_GETDISKSPACE* m) {
  // No disk is queried: the answer is the fixed value -1.
  m->nRet = -1.0;
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_FILEDIR* m) {
  // The answer is a flat stream of four values per entry: name, size, time as decimal text, and
  // kind. An empty name ends it, so two entries make nine values. A mask outside the user
  // directory yields only the closing empty name, the same as a directory with no match. Whoever
  // reads the stream depends on this order.
  const std::string mask = AdjustedText(m->cFullMask, m->bChangeCase);
  if (store_->isInUserDirectory(mask, false)) {
    tDiskManLocal dm(nullptr, nullptr);
    tFileList list;
    dm.GetDirListEx(mask.c_str(), m->cAttrib.c_str(), list, m->bChangeCase == 1 ? 1 : 0, 0);
    for (int32_t i = 0; i < list.Count(); ++i) {
      const tFileInfo& info = *list[i];
      m->cDirList.WriteMSString(info.name);
      m->cDirList.WriteMSInt(info.size);
      // Room enough for a 64-bit long, which takes at most 20 characters and the closing zero.
      char time[32];
      std::snprintf(time, sizeof time, "%ld", static_cast<long>(info.time));
      m->cDirList.WriteMSString(time);
      m->cDirList.WriteMSInt(Kind(info));
    }
  }
  m->cDirList.WriteMSString("");
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_FILECHMOD* m) {
  const std::string path = AdjustedText(m->fileName, m->bChangeCase);
  // The user directory itself is excluded, so its own mode cannot be changed through this message.
  m->bOk = store_->isBelowUserDirectory(path) && utils::fs::chmod(path, m->nMode) ? 1 : 0;
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_SENDFILETOREMOTEHTML* m) {
  // Only a file that is found and not empty returns 1; both failures return 0 with bRet at 0.
  m->bRet = 0;
  const std::string url = store_->findFileInUserDirectory(m->cRemoteFileName);
  if (url.empty()) {
    msprintf("[WARN] File not found (%s) at MS_SENDFILETOREMOTEHTML.\n", m->cRemoteFileName.c_str());
    return 0;
  }
  // The file behind the URL, subdirectories included.
  const std::string path = store_->diskPathOfUserUrl(url);
  if (!path.empty() && utils::fs::fileSize(path) > 0) {
    // The name is replaced by the URL only on success, so the warnings print the name as the
    // server sent it.
    m->cRemoteFileName = tString(url.c_str(), url.size());
    m->bRet = 1;
    return 1;
  }
  msprintf("[WARN] File empty (%s) at MS_SENDFILETOREMOTEHTML.\n", m->cRemoteFileName.c_str());
  return 0;
}

int TFileManagerHook::exec(MESSAGE_MS_SETFLAGCHANGETOWEB* m) {
  // Takes effect with the next agentExec() call and holds until another such message changes it.
  changeToWeb_ = m->lChange != 0;
  return 0;
}
