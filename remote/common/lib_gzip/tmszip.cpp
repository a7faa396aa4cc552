#include "lib_gzip/tmszip.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "lib_base/diskman.h"
#include "lib_base/hostutil.h"
#include "lib_base/memstream.h"
#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_base/wholefile.h"
#include "lib_gzip/gzip.h"

// Archive file layout (integers 32-bit little-endian):
//   head:    signature 0x40414244 (older archives 0x40414243), then 0
//   members: gzip members from offset 8, member i in [startPos, endPos)
//   trailer: L, the password scrambled and a NUL (only when L > 0), N, and per
//            member: name length + 1, name, stored-name length + 1, stored
//            name (not in the older layout), startPos, endPos, origSize
//   end:     T, the number of trailer bytes before it

tCriticalSection waitZip;
const unsigned char cZipKey[8] = {'M', 's', 'Z', '7', 'k', 'Q', '2', '\0'};

namespace {

constexpr int kKeyLen = 7;
constexpr uint32_t kNameBuffer = 1024;
// The smallest entry of the member table (older layout, empty name).
constexpr uint32_t kMinEntry = 4 + 1 + 12;

bool readExact(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool readU32(int fd, uint32_t* v) {
  unsigned char b[4];
  if (!readExact(fd, b, 4)) return false;
  *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

// Head and trailer writes are not checked: a failure shows when the archive is read.
void writeRaw(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    p += r;
    n -= size_t(r);
  }
}

void writeU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

void closeFd(int32_t& fd) {
  if (fd != -1) ::close(fd);
  fd = -1;
}

// One length-prefixed name of the member table into dst (kNameBuffer + 1
// bytes); false when the file ends early.
bool readName(int32_t& fd, char* dst, int64_t& left) {
  uint32_t len;
  if (!readU32(fd, &len)) return false;
  if (len > kNameBuffer) {
    closeFd(fd);
    DoAssert(__FILE__, __LINE__, "tAutoChar::CheckBuffer() ERROR - *** BUFFER OVERRUN ***", 0);
  }
  if (!readExact(fd, dst, len)) return false;
  dst[len] = '\0';
  left -= 4 + int64_t(len);
  return true;
}

// A stored name may hold directories but never climbs out of the target.
bool climbsOut(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end - start == 2 && name.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

tMSZip::tMSZip(const tString& path, const char* password, unsigned char changeCase_)
    : changeCase(changeCase_) {
  zipName = path;
  adjFileName(zipName, changeCase);
  if (password != nullptr && *password != '\0') zipPassword = password;
  GetHeader();
}

tMSZip::~tMSZip() {
  closeFd(zipHandle);
  for (int32_t i = 0; i < files.Count(); ++i) closeFd(files[i]->srcHandle);
  // An archive left unfinished is in place as far as it was written.
  if (!pending.empty()) wholefile::putInPlace(pending, zipName.c_str());
}

int tMSZip::openPending() {
  // The archive may be fetched from its folder while it is written: it is
  // written beside its place (on a copy of it when appending) and DoCompress
  // moves it there.
  if (!pending.empty()) std::remove(pending.c_str());
  pending = wholefile::newBeside(zipName.c_str());
  if (pending.empty()) return -1;
  std::error_code ec;
  if (nextPos != -1)
    std::filesystem::copy_file(zipName.c_str(), pending, std::filesystem::copy_options::overwrite_existing, ec);
  const int fd = ec ? -1 : ::open(pending.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::remove(pending.c_str());
    pending.clear();
  }
  return fd;
}

bool tMSZip::damaged() {
  files.Destroy();
  nextPos = -1;
  closeFd(zipHandle);
  badFile = 1;
  errorText.sprintf("Damaged member table on file %s.", zipName.c_str());
  msprintf("%s%s\n", "\n", errorText.c_str());
  return false;
}

bool tMSZip::GetHeader() {
  if (zipHandle == -1) {
    zipHandle = ::open(zipName.c_str(), O_RDONLY | O_CLOEXEC);
    if (zipHandle < 0) {
      zipHandle = -1;
      return false;
    }
  }
  uint32_t signature;
  if (!readU32(zipHandle, &signature)) {
    closeFd(zipHandle);
    return false;
  }
  if (signature != kOldSignature && signature != kSignature) {
    msprintf("\n%s%s\n", "Invalid file signature - ", zipName.c_str());
    closeFd(zipHandle);
    badFile = 1;
    errorText.sprintf("Signature invalid(1) on file %s.", zipName.c_str());
    return false;
  }
  uint32_t second;
  if (!readU32(zipHandle, &second) || second != 0) {
    msprintf("\n%s%s\n", "Invalid file signature - ", zipName.c_str());
    closeFd(zipHandle);
    badFile = 1;
    errorText.sprintf("Signature invalid(2) on file %s.", zipName.c_str());
    return false;
  }

  // The trailer must lie between the head and T, and hold at least L and N.
  off_t size = ::lseek(zipHandle, 0, SEEK_END);
  uint32_t trailerSize;
  if (size < 8 + 12 || ::lseek(zipHandle, -4, SEEK_END) < 0 || !readU32(zipHandle, &trailerSize))
    return damaged();
  if (trailerSize < 8 || int64_t(trailerSize) > int64_t(size) - 8 - 4) return damaged();
  const int64_t trailerStart = int64_t(size) - 4 - trailerSize;
  if (::lseek(zipHandle, off_t(trailerStart), SEEK_SET) != off_t(trailerStart)) return damaged();
  int64_t left = trailerSize;  // trailer bytes not read yet

  uint32_t passLen;
  if (!readU32(zipHandle, &passLen)) return damaged();
  left -= 4;
  std::string stored;
  if (passLen > 0) {
    if (int64_t(passLen) + 1 > left - 4) return damaged();
    std::string buf(size_t(passLen) + 1, '\0');
    if (!readExact(zipHandle, &buf[0], buf.size())) return damaged();
    left -= int64_t(buf.size());
    TMemoryStream::doCrp(cZipKey, kKeyLen, 0, reinterpret_cast<unsigned char*>(&buf[0]), int(passLen));
    stored.assign(buf.c_str());
  }
  if (stored != zipPassword.c_str()) {
    errorText.sprintf("Invalid password on file %s.", zipName.c_str());
    msprintf("%s%s\n", "\n", errorText.c_str());
    badFile = 1;
    return false;  // the archive stays open for reading
  }

  uint32_t count;
  if (!readU32(zipHandle, &count)) return damaged();
  left -= 4;
  if (int64_t(count) * kMinEntry > left) return damaged();
  files.Destroy();
  char name[kNameBuffer + 1];
  char storedName[kNameBuffer + 1];
  for (uint32_t i = 0; i < count; ++i) {
    if (!readName(zipHandle, name, left)) return damaged();
    storedName[0] = '\0';
    if (signature == kSignature) {
      if (!readName(zipHandle, storedName, left)) return damaged();
    }
    uint32_t startPos, endPos, origSize;
    if (!readU32(zipHandle, &startPos) || !readU32(zipHandle, &endPos) || !readU32(zipHandle, &origSize))
      return damaged();
    left -= 12;
    // A member lies between the head and the trailer.
    if (left < 0 || startPos < 8 || startPos > endPos || int64_t(endPos) > trailerStart) return damaged();
    sZipFile* f = new sZipFile;
    f->fileName = name;
    f->storedName = storedName;
    f->startPos = int32_t(startPos);
    f->endPos = int32_t(endPos);
    f->origSize = int32_t(origSize);
    files.Add(f);
    nextPos = int32_t(endPos) + 1;
  }
  closeFd(zipHandle);
  headerRead = 1;
  return true;
}

bool tMSZip::ZipAdd(const tString& dir, const tString& name, unsigned char deleteAfter,
                    unsigned char storeBaseName) {
  // Once DoCompress has closed the archive, nothing more can go into it.
  if (headWritten && zipHandle == -1) return false;
  tString path = dir;
  if (!name.IsEmpty()) path.Concat(name);
  adjFileName(path, changeCase);
  const char* slash = std::strrchr(path.c_str(), '/');
  tString base(slash != nullptr ? slash + 1 : path.c_str());

  for (int32_t i = 0; i < files.Count(); ++i)
    if (std::strcmp(files[i]->storedName.c_str(), name.c_str()) == 0) return false;

  tCriticalSectionLock lock(waitZip);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat link, data;
  if (::lstat(path.c_str(), &link) != 0) {
    std::perror(path.c_str());
    ::close(fd);
    return false;
  }
  if (S_ISDIR(link.st_mode) || ::fstat(fd, &data) != 0 || S_ISDIR(data.st_mode)) {
    ::close(fd);
    return false;
  }
  sZipFile* f = new sZipFile;
  f->fileName = base;
  f->storedName = storeBaseName ? base : name;
  f->srcHandle = fd;
  // Size and time of what is read: the file a final link leads to.
  f->origSize = int32_t(uint32_t(uint64_t(data.st_size)));
  f->fileTime = int32_t(uint32_t(uint64_t(data.st_mtime)));
  f->deleteAfter = deleteAfter;
  f->srcPath = path;
  files.Add(f);
  if (!headWritten) return true;
  f->startPos = int32_t(::lseek(zipHandle, 0, SEEK_CUR));
  if (!ZipArq(f)) return false;
  f->endPos = int32_t(::lseek(zipHandle, 0, SEEK_CUR));
  return true;
}

bool tMSZip::Init() {
  tCriticalSectionLock lock(waitZip);
  if (headWritten) return true;
  if (zipHandle == -1) {
    zipHandle = openPending();
    if (zipHandle < 0) {
      zipHandle = -1;
      return false;
    }
  }
  std::string head;
  writeU32(head, kSignature);
  writeU32(head, 0);
  writeRaw(zipHandle, head.data(), head.size());
  if (nextPos != -1) ::lseek(zipHandle, nextPos, SEEK_SET);
  headWritten = 1;
  return true;
}

bool tMSZip::DoCompress() {
  tCriticalSectionLock lock(waitZip);
  if (!Init()) return false;
  if (files.Count() == 0) return false;
  for (int32_t i = 0; i < files.Count(); ++i) {
    sZipFile* f = files[i];
    if (f->srcHandle == -1) continue;
    f->startPos = int32_t(::lseek(zipHandle, 0, SEEK_CUR));
    if (!ZipArq(f)) return false;
    // Where the member really ends: after an append the old trailer may
    // still stand beyond it.
    f->endPos = int32_t(::lseek(zipHandle, 0, SEEK_CUR));
  }

  std::string trailer;
  uint32_t passLen = uint32_t(zipPassword.Length());
  writeU32(trailer, passLen);
  if (passLen > 0) {
    std::string pass(zipPassword.c_str(), passLen);
    pass += '\0';
    TMemoryStream::doCrp(cZipKey, kKeyLen, 0, reinterpret_cast<unsigned char*>(&pass[0]), int(passLen));
    trailer += pass;
  }
  writeU32(trailer, uint32_t(files.Count()));
  for (int32_t i = 0; i < files.Count(); ++i) {
    const sZipFile* f = files[i];
    writeU32(trailer, uint32_t(f->fileName.Length()) + 1);
    trailer.append(f->fileName.c_str(), size_t(f->fileName.Length()) + 1);
    writeU32(trailer, uint32_t(f->storedName.Length()) + 1);
    trailer.append(f->storedName.c_str(), size_t(f->storedName.Length()) + 1);
    writeU32(trailer, uint32_t(f->startPos));
    writeU32(trailer, uint32_t(f->endPos));
    writeU32(trailer, uint32_t(f->origSize));
  }
  writeU32(trailer, uint32_t(trailer.size()));
  writeRaw(zipHandle, trailer.data(), trailer.size());
  // Whatever stood after the new end is no part of the archive: T stays last.
  off_t end = ::lseek(zipHandle, 0, SEEK_CUR);
  if (end >= 0 && ::ftruncate(zipHandle, end) != 0) {
  }
  closeFd(zipHandle);
  if (pending.empty()) return true;
  const bool placed = wholefile::putInPlace(pending, zipName.c_str());
  pending.clear();
  return placed;
}

bool tMSZip::ZipArq(sZipFile* f) {
  tCriticalSectionLock lock(waitZip);
  if (zipHandle == -1) {
    zipHandle = openPending();
    if (zipHandle < 0) {
      zipHandle = -1;
      return false;
    }
  }
  auto st = std::make_unique<gz::GzState>();
  st->save_orig_name = 1;
  std::snprintf(st->ifname, sizeof st->ifname, "%s", f->fileName.c_str());
  std::snprintf(st->ofname, sizeof st->ofname, "%s", zipName.c_str());
  st->clear_bufs();
  st->decompress = 0;
  st->no_time = 0;
  st->no_name = 0;
  st->time_stamp = uint32_t(f->fileTime);
  int src = f->srcHandle;
  f->srcHandle = -1;  // closed below, also when the writer aborts
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{src};
  gz::zip(*st, src, zipHandle);
  if (f->deleteAfter) {
    // The source itself, not a file of the same name in the working directory.
    tDiskManLocal dm;
    dm.FileDelete(f->srcPath, changeCase);
  }
  return true;
}

bool tMSZip::Extract(tString destDir) {
  tCriticalSectionLock lock(waitZip);
  if (badFile || files.Count() == 0) return false;
  if (zipHandle == -1) {
    zipHandle = ::open(zipName.c_str(), O_RDONLY | O_CLOEXEC);
    if (zipHandle < 0) {
      zipHandle = -1;
      return false;
    }
  }
  for (int32_t i = 0; i < files.Count(); ++i)
    if (!ExtractFile(destDir, i)) return false;
  closeFd(zipHandle);
  return true;
}

bool tMSZip::ExtractFile(tString& destDir, int32_t index) {
  tCriticalSectionLock lock(waitZip);
  if (badFile || files.Count() == 0) return false;
  if (zipHandle == -1) {
    zipHandle = ::open(zipName.c_str(), O_RDONLY | O_CLOEXEC);
    if (zipHandle < 0) {
      zipHandle = -1;
      return false;
    }
  }
  sZipFile* f = files[index];
  if (::lseek(zipHandle, f->startPos, SEEK_SET) != off_t(f->startPos)) return false;

  auto st = std::make_unique<gz::GzState>();
  st->save_orig_name = 1;
  std::snprintf(st->ifname, sizeof st->ifname, "%s", zipName.c_str());
  st->clear_bufs();
  st->decompress = 1;
  st->no_time = 0;
  st->no_name = 0;
  st->time_stamp = 0;
  st->ifd = zipHandle;
  st->ofd = 0;
  st->part_nb = 0;
  // The member is read no further than its end, and writes no more than the
  // size the table gives: that size is the low 32 bits of the original, so
  // more is allowed only in steps of 4 GiB that the member's length could
  // hold at deflate's best ratio.
  const int64_t packed = int64_t(f->endPos) - int64_t(f->startPos);
  st->in_left = packed;
  const int64_t declared = int64_t(uint32_t(f->origSize));
  const int64_t wraps = packed * 1032 / (int64_t(1) << 32);
  st->out_limit = declared + wraps * (int64_t(1) << 32);

  int method = gz::get_method(*st, zipHandle);
  if (method < 0) return false;

  tString dest = destDir;
  if (dest[dest.Length() - 1] != '/') dest.Concat("/");
  const tString& member = f->storedName.IsEmpty() ? f->fileName : f->storedName;
  dest.Concat(member);
  adjFileName(dest, changeCase);
  adjFileName(destDir, changeCase);

  std::string base = destDir.c_str();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string rel = member.c_str();
  adjFileName(&rel[0], changeCase);
  if (rel.empty() || climbsOut(rel)) return false;
  std::string target = dest.c_str();
  {
    // Directories below the target are made one by one; one that is a link
    // could lead anywhere, so the member is refused.
    tDiskManLocal dm;
    for (size_t pos = target.find('/'); pos != std::string::npos; pos = target.find('/', pos + 1)) {
      std::string prefix = target.substr(0, pos);
      struct stat link;
      if (pos > base.size() && ::lstat(prefix.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return false;
      dm.MakeDir(tString(prefix.c_str()), changeCase);
    }
  }

  // The folder may be served while it is filled: the member is written
  // beside its place and moved there whole (a link there is replaced, never
  // followed).
  std::string temporary;
  int out = wholefile::createBeside(target, temporary);
  if (out < 0) return false;
  std::snprintf(st->ofname, sizeof st->ofname, "%s", target.c_str());
  st->ofd = out;
  int result;
  try {
    result = st->work(*st, zipHandle, out);
  } catch (...) {
    // What a damaged member gave is in place all the same.
    st->close_output();
    wholefile::putInPlace(temporary, target);
    throw;
  }
  st->close_output();
  return wholefile::putInPlace(temporary, target) && result == 0;
}

bool tMSZip::List() {
  if (!headerRead) return false;
  msprintf("\n%s%ld\n", "Number of files inside MSZip file ", long(files.Count()));
  for (int32_t i = 0; i < files.Count(); ++i) {
    const sZipFile* f = files[i];
    msprintf("%s%s%s%ld%s%ld%s", "File name ", f->fileName.c_str(), " - original size ", long(f->origSize),
             " - compressed ", long(f->endPos) - long(f->startPos), " \n");
  }
  return true;
}

bool tMSZip::GetNameFile(int32_t index, tString& out) {
  if (index > files.Count()) return false;
  out = files[index]->fileName;
  return true;
}
