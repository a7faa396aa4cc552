/*
 * Answers file messages by switching on the message code and handing each to its typed overload. A
 * handle message first asks local() whether the handle belongs to dm_; a result of 0 sends it to
 * the resource store instead. Opening is where that choice is made: a user directory name gets an
 * offset handle listed in the root hook, and the later messages depend on both the offset and the
 * listing. The ZIP messages use no handles: they adjust their names, test the directories and run
 * a compressor on a disk manager of their own. The store's zip flag links packing with the next
 * open of a name the store does not know.
 */
#include "lib/hooks/file_io.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/hooks/resource_manager.h"
#include "lib/terminal_hook.h"
#include "lib_base/diskman.h"
#include "lib_base/filecompress.h"
#include "lib_base/list.h"
#include "remote/messages.h"
#include "utils/path.h"
#include "utils/string.h"

namespace {

std::string Std(const tString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }

std::string Adjusted(const tString& name, unsigned char flag) { return Std(utils::path::adjustFileName(name, flag)); }

}  // namespace

// store_ and root_ are borrowed pointers, so the root hook and its resources must outlive this
// object; dm_ is owned. A null root leaves store_ null, which exec() tests before it dispatches.
TFileIO::TFileIO(TerminalMessageHook* root)
    : TMessageHookWeb(1, root),
      store_(root != nullptr ? root->resources.get() : nullptr),
      dm_(std::make_unique<tDiskManLocal>(utils::path::executableDir().c_str(),
                                          utils::path::executableDir().c_str())),
      root_(root) {}

// Defined here because the header only forward-declares tDiskManLocal, and unique_ptr needs the
// complete type to delete it.
TFileIO::~TFileIO() = default;

// Keep this list in step with the switch in exec(): a code accepted here without a case there
// would return 0 with its answer fields untouched.
bool TFileIO::canExec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_FILEOPEN:
    case MS_FILECREATE:
    case MS_FILECLOSE:
    case MS_GETFILESIZE:
    case MS_FILEREAD:
    case MS_FILEREADSTRING:
    case MS_FILEWRITE:
    case MS_FILEWRITESTRING:
    case MS_FILESEEK:
    case MS_FILESEEK64:
    case MS_FILEERROR:
    case MS_ZZIP:
    case MS_ZZIP2:
    case MS_ZUNZIP:
    case MS_ZUNZIP2:
    case MS_ZLIST:
    case MS_ZLIST2:
    case MS_SETFLAGFILEZIP:
      return true;
    default:
      return false;
  }
}

// The zip flag lives in this side's store, so the message that sets it is not one for the agent.
bool TFileIO::agentExec(TReceiveMessage* msg) { return canExec(msg) && msg->msgCode != MS_SETFLAGFILEZIP; }

int TFileIO::exec(TReceiveMessage* msg) {
  // The store is the root hook's: without it no file is served.
  if (store_ == nullptr) return 1;
  // The static casts rely on msgCode matching the object's real class; nothing checks it at run
  // time.
  switch (msg->msgCode) {
    case MS_FILEERROR:
      return exec(static_cast<MESSAGE_MS_FILEERROR*>(msg));
    case MS_FILEOPEN:
      return exec(static_cast<MESSAGE_MS_FILEOPEN*>(msg));
    case MS_FILECREATE:
      return exec(static_cast<MESSAGE_MS_FILECREATE*>(msg));
    case MS_FILECLOSE:
      return exec(static_cast<MESSAGE_MS_FILECLOSE*>(msg));
    case MS_GETFILESIZE:
      return exec(static_cast<MESSAGE_MS_GETFILESIZE*>(msg));
    case MS_FILEREAD:
      return exec(static_cast<MESSAGE_MS_FILEREAD*>(msg));
    case MS_FILEREADSTRING:
      return exec(static_cast<MESSAGE_MS_FILEREADSTRING*>(msg));
    case MS_FILEWRITE:
      return exec(static_cast<MESSAGE_MS_FILEWRITE*>(msg));
    case MS_FILEWRITESTRING:
      return exec(static_cast<MESSAGE_MS_FILEWRITESTRING*>(msg));
    case MS_FILESEEK:
      return exec(static_cast<MESSAGE_MS_FILESEEK*>(msg));
    case MS_FILESEEK64:
      return exec(static_cast<MESSAGE_MS_FILESEEK64*>(msg));
    case MS_ZZIP:
      return exec(static_cast<MESSAGE_MS_ZZIP*>(msg));
    case MS_ZUNZIP:
      return exec(static_cast<MESSAGE_MS_ZUNZIP*>(msg));
    case MS_ZLIST:
      return exec(static_cast<MESSAGE_MS_ZLIST*>(msg));
    case MS_ZZIP2:
      return exec(static_cast<MESSAGE_MS_ZZIP2*>(msg));
    case MS_ZUNZIP2:
      return exec(static_cast<MESSAGE_MS_ZUNZIP2*>(msg));
    case MS_ZLIST2:
      return exec(static_cast<MESSAGE_MS_ZLIST2*>(msg));
    case MS_SETFLAGFILEZIP:
      return exec(static_cast<MESSAGE_MS_SETFLAGFILEZIP*>(msg));
    default:
      return 0;
  }
}

int32_t TFileIO::local(int32_t handle) const {
  // Both tests are needed: the offset marks the number range, and the root's list tells whether
  // the handle is still open. A listed 0x40000003 gives 3; once closed, the same number gives 0.
  // Zero can stand for "not local" because only numbers above 0 are ever listed.
  if (root_ == nullptr || handle <= kLocalHandleBase || !root_->hasFileHandle(handle)) return 0;
  return handle - kLocalHandleBase;
}

// ---- Handles ----

int TFileIO::exec(MESSAGE_MS_FILEERROR* m) {
  // This is the last error of dm_ alone; failures in the store are not reported through it.
  m->nRet = static_cast<int32_t>(dm_->FileError());
  return 0;
}

int TFileIO::exec(MESSAGE_MS_FILEOPEN* m) {
  std::string name = Std(m->cFileName);
  // Lower-casing comes before the prefix test, so "L:" is recognised too when the flag is set. The
  // prefix is cut only from the copy used for the user directory; the store calls below get the
  // name with it.
  if (m->bChangeCase != 0) utils::string::to_lower(name);
  // "l:" marks a name on the module's side.
  const std::string tested = name.compare(0, 2, "l:") == 0 ? name.substr(2) : name;
  if (store_->isInUserDirectory(tested, m->bChangeCase != 0)) {
    // The text "NULL" means no settings and becomes a null pointer.
    const std::string settings = Std(m->cSettings);
    // The user directory is served by the web server: what a handle writes
    // there reaches the file whole, at its close.
    const int h = dm_->FileOpen(tested.c_str(), m->nMode | FOM_WHOLE, MSLD_DEFAULT,
                                settings == "NULL" ? nullptr : settings.c_str(), m->bChangeCase, 0);
    // A file that does not open has no handle to keep.
    if (h <= 0) {
      // The failure is final: the name is not tried in the store, and -1 is never taken for a
      // local handle.
      m->handle = -1;
      return 0;
    }
    // The list must hold the offset number, not h, because local() looks up the handle exactly as
    // the server sends it back.
    m->handle = kLocalHandleBase + h;
    root_->fileHandles.push_back(m->handle);
    return 0;
  }
  // While the zip flag is set, a name the store already knows opens normally and leaves the flag
  // on. The first unknown name is added to the store and clears it, so one flag covers one added
  // file. MS_ZIPFILE sets the flag after a successful pack, and MS_SETFLAGFILEZIP sets or clears
  // it directly.
  if (store_->get_file_zip()) {
    if (store_->find_file(store_->adjust_disk_filename(name)) != nullptr) {
      m->handle = store_->open_file(name);
    } else {
      m->handle = store_->add_file(name);
      store_->set_file_zip(false);
    }
    return 0;
  }
  m->handle = store_->open_file(name);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_FILECREATE* m) {
  std::string name = Std(m->cFileName);
  if (m->bChangeCase != 0) utils::string::to_lower(name);
  // Creation goes to the store for every name, so the handle is not listed in the root hook and
  // later messages on it take the store branch.
  m->handle = store_->create_file(name, m->nFileAttrib);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_FILECLOSE* m) {
  // The entry leaves the list even when FileClose reports failure, so the handle stops being local
  // either way. The lookup has to come before the erase, since local() needs the entry.
  if (const int32_t h = local(m->handle)) {
    m->bRet = dm_->FileClose(h) ? 1 : 0;
    root_->fileHandles.erase(root_->findFileHandle(m->handle));
    return 0;
  }
  m->bRet = store_->close_file(m->handle) != 0 ? 1 : 0;
  return 0;
}

int TFileIO::exec(MESSAGE_MS_GETFILESIZE* m) {
  if (const int32_t h = local(m->handle)) {
    m->nRet = dm_->FileSize(h);
    return 0;
  }
  // A store file's size is the browser's to tell.
  return 1;
}

int TFileIO::exec(MESSAGE_MS_FILEREAD* m) {
  // A negative size is refused; a huge one is cut: a read may always give
  // fewer bytes than asked.
  if (m->nBuffSize < 0) {
    m->buffer.Clear();
    m->nRetSize = -1;
    return 0;
  }
  // A request for 20971520 bytes is cut to 16777216; the caller learns the real count from
  // nRetSize.
  const int32_t n = std::min(m->nBuffSize, kMaxRead);
  if (n == 0) m->buffer.Clear();
  else m->buffer.SetLength(static_cast<uint32_t>(n));
  if (const int32_t h = local(m->handle)) {
    // The extra byte keeps the scratch area non-empty for a read of 0 bytes. The message's buffer
    // is then set to what arrived: 40 bytes read out of 100 asked leave a length of 40.
    std::vector<char> scratch(static_cast<size_t>(n) + 1, '\0');
    m->nRetSize = dm_->FileRead(h, scratch.data(), n);
    if (m->nRetSize > 0) {
      m->buffer.SetLength(static_cast<uint32_t>(m->nRetSize));
      std::memcpy(m->buffer.data, scratch.data(), static_cast<size_t>(m->nRetSize));
    }
    return 0;
  }
  // A read of 0 bytes has just cleared the buffer, so the store gets the address of this one byte
  // instead.
  char none = 0;
  m->nRetSize = store_->read_file(n > 0 ? reinterpret_cast<char*>(m->buffer.data) : &none, n, m->handle);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_FILEREADSTRING* m) {
  if (m->nBytes < 0) {
    m->retStr = tString();
    m->retNBytes = -1;
    return 0;
  }
  const int32_t n = std::min(m->nBytes, kMaxRead);
  if (const int32_t h = local(m->handle)) {
    m->retNBytes = dm_->FileReadString(h, m->retStr, n);
    return 0;
  }
  // The area is zero-filled and one byte longer than the read, so the text is terminated even when
  // all n bytes arrive. The string is built without a length and ends at the first zero byte,
  // while retNBytes keeps the count the store gave.
  std::vector<char> area(static_cast<size_t>(n) + 1, '\0');
  m->retNBytes = store_->read_file(area.data(), n, m->handle);
  m->retStr = tString(area.data());
  return 0;
}

int TFileIO::exec(MESSAGE_MS_FILEWRITE* m) {
  // Each handle is written in its own space.
  if (const int32_t h = local(m->handle)) {
    m->nRet = dm_->FileWrite(h, m->buffer.data, static_cast<int>(m->buffer.length));
    return 0;
  }
  // Stands in for the data pointer when the message's buffer has none, so the store is never
  // handed null.
  static char none = 0;
  m->nRet = store_->write_file(m->buffer.data != nullptr ? reinterpret_cast<const char*>(m->buffer.data) : &none,
                               static_cast<int32_t>(m->buffer.length), m->handle);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_FILEWRITESTRING* m) {
  if (const int32_t h = local(m->handle)) {
    m->nRet = dm_->FileWrite(h, const_cast<char*>(m->cBuffer.c_str()), m->cBuffer.Length());
    return 0;
  }
  m->nRet = store_->write_file(m->cBuffer.c_str(), m->cBuffer.Length(), m->handle);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_FILESEEK* m) {
  // The two sides take their arguments in opposite order: offset then origin for the disk manager,
  // origin then offset for the store.
  if (const int32_t h = local(m->handle)) {
    m->nRet = dm_->FileSeek(h, m->nOffset, static_cast<MSSeek>(m->nOrigin));
    return 0;
  }
  m->nRet = store_->seek_file(m->handle, m->nOrigin, m->nOffset);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_FILESEEK64* m) {
  if (const int32_t h = local(m->handle)) {
    m->nRet = dm_->FileSeek64(h, static_cast<long>(m->nOffset), static_cast<MSSeek>(m->nOrigin));
    return 0;
  }
  // The store's positions are 32 bits: the offset's low half.
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(m->nOffset) & 0xFFFFFFFFu));
  // An offset of -1 keeps its sign through the conversion, so short backward seeks still work;
  // 0x100000010 arrives as 0x10.
  m->nRet = store_->seek_file(m->handle, m->nOrigin, low);
  return 0;
}

// ---- Archives ----

int TFileIO::exec(MESSAGE_MS_ZZIP* m) {
  // This older form carries no case flag, so 1 is passed; MS_ZZIP2 passes its own. The unpack and
  // list pairs below differ in the same way.
  m->iErr = fzip(m->sFileList, m->sOutputFile, m->sBaseDir, m->sPwd, 1);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_ZZIP2* m) {
  m->iErr = fzip(m->sFileList, m->sOutputFile, m->sBaseDir, m->sPwd, m->bChangeCase);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_ZUNZIP* m) {
  m->iErr = funzip(m->sFileName, m->sOutputPath, m->sPwd, 1);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_ZUNZIP2* m) {
  m->iErr = funzip(m->sFileName, m->sOutputPath, m->sPwd, m->bChangeCase);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_ZLIST* m) {
  m->iErr = flistzip(m->sFileName, m->sListaRet, m->sPwd, 1);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_ZLIST2* m) {
  m->iErr = flistzip(m->sFileName, m->sRetList, m->sPwd, m->bChangeCase);
  return 0;
}

int TFileIO::exec(MESSAGE_MS_SETFLAGFILEZIP* m) {
  // Any nonzero value turns the flag on; the next MS_FILEOPEN of a name outside the user directory
  // reads it.
  store_->set_file_zip(m->lFileZip != 0);
  return 0;
}

int TFileIO::fzip(tStringList& files, const tString& archive, const tString& baseDir, const tString& password,
                  unsigned char changeCase) {
  // Every name is adjusted and tested before the compressor is created, so one name outside the
  // user directory gives -1 with nothing packed.
  tStringList names;
  for (int32_t i = 0; i < files.GetCount(); ++i) {
    const std::string name = Adjusted(tString(files.GetString(i)), changeCase);
    if (!store_->isInUserDirectory(name, changeCase == 1)) return -1;
    names.AddString(name.c_str());
  }
  const std::string zip = Adjusted(archive, changeCase);
  const std::string base = Adjusted(baseDir, changeCase);
  if (!store_->isInUserDirectory(zip, false)) return -1;
  tDiskManLocal dm(nullptr, nullptr);
  tFileCompress compress(&dm);
  return compress.Compress(zip.c_str(), names, base.c_str(), password.c_str());
}

int TFileIO::funzip(const tString& archive, const tString& destination, const tString& password,
                    unsigned char changeCase) {
  const std::string zip = Adjusted(archive, changeCase);
  const std::string dest = Adjusted(destination, changeCase);
  // Archive and destination must lie in the same area: both in the user directory or both in the
  // cache root. A cached archive cannot be unpacked into the user directory, nor the other way
  // round.
  const bool user = store_->isInUserDirectory(zip, false) && store_->isInUserDirectory(dest, false);
  const bool cache = store_->isInCacheRootDirectory(zip, false) && store_->isInCacheRootDirectory(dest, false);
  if (!user && !cache) return -1;
  // The extraction itself refuses entries that would land outside dest.
  tDiskManLocal dm(nullptr, nullptr);
  tFileCompress compress(&dm);
  return compress.UnCompress(zip.c_str(), dest.c_str(), password.c_str());
}

int TFileIO::flistzip(const tString& archive, tStringList& out, const tString& password, unsigned char changeCase) {
  const std::string zip = Adjusted(archive, changeCase);
  // Unlike unpacking, listing accepts the user directory only; on -1 the output list has not been
  // touched.
  if (!store_->isInUserDirectory(zip, false)) return -1;
  tDiskManLocal dm(nullptr, nullptr);
  tFileCompress compress(&dm);
  return compress.ListFiles(zip.c_str(), out, password.c_str());
}
