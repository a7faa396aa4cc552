#include "lib_base/filecompress.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lib_base/hostutil.h"
#include "lib_base/services.h"
#include "lib_base/wholefile.h"

// The traditional ZIP cipher as minizip ships it. The packaged library reads
// encrypted entries without deciphering them and enciphers written ones with
// a mis-sized table, so both directions are done here: entries are written
// and read raw, deciphered or enciphered with these routines, and inflated or
// deflated with zlib.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wregister"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <minizip/crypt.h>
#pragma GCC diagnostic pop

namespace {

constexpr unsigned kBufferSize = 8192;
// The cipher header: ten random bytes and two of the CRC.
constexpr int kCipherHead = 12;
constexpr size_t kArchiveName = 255;

void crcTable(unsigned long* table) {
  const z_crc_t* crc = get_crc_table();
  for (int i = 0; i < 256; ++i) table[i] = crc[i];
}

// A name that climbs out of the destination: any ".." component.
bool escapesDestination(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (end - start == 2 && name.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// A directory below the destination that is a symbolic link could lead
// anywhere: nothing is written through it.
bool linkBelow(const std::string& destination, const std::string& path) {
  for (size_t pos = path.find('/', destination.size()); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (pos == 0 || pos <= destination.size()) continue;
    struct stat st;
    if (::lstat(path.substr(0, pos).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

bool writeAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= size_t(n);
  }
  return true;
}

// Plain bytes of an encrypted entry opened raw: the 12-byte cipher header is
// checked against the password, the rest deciphered, inflated when deflated,
// and the CRC compared at the end.
class DecryptingReader {
 public:
  DecryptingReader(unzFile uf, const unz_file_info64& info, int method)
      : uf_(uf), info_(info), method_(method), input_(kBufferSize) {
    crcTable(table_);
  }
  ~DecryptingReader() {
    if (inflating_) inflateEnd(&zs_);
  }
  DecryptingReader(const DecryptingReader&) = delete;
  DecryptingReader& operator=(const DecryptingReader&) = delete;

  // UNZ_OK when the password fits the entry; Z_DATA_ERROR when it does not.
  int start(const char* password) {
    if (method_ != 0 && method_ != Z_DEFLATED) return UNZ_BADZIPFILE;
    init_keys(password, keys_, table_);
    unsigned char header[kCipherHead];
    int n = unzReadCurrentFile(uf_, header, sizeof header);
    if (n < 0) return n;
    if (n != int(sizeof header)) return UNZ_BADZIPFILE;
    decipher(header, sizeof header);
    // The last header byte repeats the CRC's high byte, or the time's when
    // the sizes follow the data.
    bool fits = header[11] == ((info_.crc >> 24) & 0xff) ||
                ((info_.flag & 0x08) != 0 && header[11] == ((info_.dosDate >> 8) & 0xff));
    if (!fits) return Z_DATA_ERROR;
    if (method_ == Z_DEFLATED) {
      if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return UNZ_INTERNALERROR;
      inflating_ = true;
    }
    return UNZ_OK;
  }

  // Bytes produced (> 0), 0 at the end, or a negative error.
  int read(char* out, unsigned size) {
    int n = method_ == Z_DEFLATED ? inflateSome(out, size) : rawSome(out, size);
    if (n > 0) crc_ = crc32(crc_, reinterpret_cast<Bytef*>(out), uInt(n));
    if (n == 0 && crc_ != info_.crc) return UNZ_CRCERROR;
    return n;
  }

 private:
  void decipher(unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int c = p[i];
      p[i] = static_cast<unsigned char>(zdecode(keys_, table_, c));
    }
  }

  int rawSome(char* out, unsigned size) {
    int n = unzReadCurrentFile(uf_, out, size);
    if (n > 0) decipher(reinterpret_cast<unsigned char*>(out), size_t(n));
    return n;
  }

  int inflateSome(char* out, unsigned size) {
    if (ended_) return 0;
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = size;
    while (zs_.avail_out == size) {
      if (zs_.avail_in == 0 && !inputDone_) {
        int n = unzReadCurrentFile(uf_, input_.data(), unsigned(input_.size()));
        if (n < 0) return n;
        if (n == 0) inputDone_ = true;
        decipher(reinterpret_cast<unsigned char*>(input_.data()), size_t(n));
        zs_.next_in = reinterpret_cast<Bytef*>(input_.data());
        zs_.avail_in = uInt(n);
      }
      int ret = inflate(&zs_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR) return ret < 0 ? ret : Z_DATA_ERROR;
      if (zs_.avail_out == size && inputDone_ && zs_.avail_in == 0) return Z_DATA_ERROR;
    }
    return int(size - zs_.avail_out);
  }

  unzFile uf_;
  const unz_file_info64& info_;
  int method_;
  unsigned long table_[256];
  unsigned long keys_[3] = {0, 0, 0};
  std::vector<char> input_;
  z_stream zs_{};
  bool inflating_ = false;
  bool inputDone_ = false;
  bool ended_ = false;
  uLong crc_ = 0;
};

// An entry written with a password: deflated here and enciphered, then handed
// to minizip raw with the encryption flag.
class EncryptingWriter {
 public:
  EncryptingWriter() { crcTable(table_); }
  ~EncryptingWriter() {
    if (deflating_) deflateEnd(&zs_);
  }
  EncryptingWriter(const EncryptingWriter&) = delete;
  EncryptingWriter& operator=(const EncryptingWriter&) = delete;

  int open(zipFile zf, const char* name, const zip_fileinfo* info, const char* password, unsigned long crc) {
    zf_ = zf;
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return ZIP_INTERNALERROR;
    deflating_ = true;
    int err = zipOpenNewFileInZip4_64(zf, name, info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                                      0, 1, 0);
    if (err != ZIP_OK) return err;
    // Ten random bytes, then the CRC's two high bytes by which a reader
    // checks the password.
    unsigned char header[kCipherHead];
    if (RAND_bytes(header, kCipherHead - 2) != 1) {
      for (int i = 0; i < kCipherHead - 2; ++i) header[i] = static_cast<unsigned char>(std::rand() >> 7);
    }
    header[kCipherHead - 2] = static_cast<unsigned char>((crc >> 16) & 0xff);
    header[kCipherHead - 1] = static_cast<unsigned char>((crc >> 24) & 0xff);
    init_keys(password, keys_, table_);
    return put(header, sizeof header);
  }

  // Deflates, enciphers and writes; ZIP_OK or minizip's negative code.
  int write(const void* data, unsigned size) {
    crc_ = crc32(crc_, static_cast<const Bytef*>(data), size);
    total_ += size;
    return run(data, size, Z_NO_FLUSH);
  }

  // Ends the deflate stream and closes the entry with the CRC and size of
  // what was written.
  int close() {
    int err = run(nullptr, 0, Z_FINISH);
    int closed = zipCloseFileInZipRaw64(zf_, total_, crc_);
    return err != ZIP_OK ? err : closed;
  }

 private:
  int run(const void* data, unsigned size, int flush) {
    zs_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs_.avail_in = size;
    unsigned char out[kBufferSize];
    int ret;
    do {
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      ret = deflate(&zs_, flush);
      if (ret == Z_STREAM_ERROR) return ZIP_INTERNALERROR;
      unsigned have = unsigned(sizeof out - zs_.avail_out);
      if (have > 0) {
        int err = put(out, have);
        if (err != ZIP_OK) return err;
      }
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    return ZIP_OK;
  }

  int put(unsigned char* p, unsigned n) {
    int t;
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(zencode(keys_, table_, p[i], t));
    return zipWriteInFileInZip(zf_, p, n);
  }

  zipFile zf_ = nullptr;
  unsigned long table_[256];
  unsigned long keys_[3] = {0, 0, 0};
  z_stream zs_{};
  bool deflating_ = false;
  uLong crc_ = 0;
  ZPOS64_T total_ = 0;
};

// The stored name of a file: the base path's first occurrence removed, then
// everything up to a ":", then leading separators.
std::string storedName(const char* file, const char* basePath) {
  std::string name = file;
  if (basePath != nullptr && *basePath != '\0') {
    size_t at = name.find(basePath);
    if (at != std::string::npos) name.erase(at, std::strlen(basePath));
  }
  size_t colon = name.find(':');
  if (colon != std::string::npos) name.erase(0, colon + 1);
  size_t first = name.find_first_not_of("/\\");
  name.erase(0, first == std::string::npos ? name.size() : first);
  return name;
}

}  // namespace

tZip::tZip(tDiskManLocal* dm_) : dm(dm_) {}

unsigned long filetime(const char* path, tm_zip* tmzip, unsigned long* dt) {
  std::string name = path != nullptr ? path : "";
  if (!name.empty() && name.back() == '/') name.pop_back();
  struct stat st;
  time_t t = 0;
  if (::stat(name.c_str(), &st) == 0) t = st.st_mtime;
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) std::memset(&local, 0, sizeof local);
  tmzip->tm_sec = uInt(local.tm_sec);
  tmzip->tm_min = uInt(local.tm_min);
  tmzip->tm_hour = uInt(local.tm_hour);
  tmzip->tm_mday = uInt(local.tm_mday);
  tmzip->tm_mon = uInt(local.tm_mon);
  tmzip->tm_year = uInt(local.tm_year);
  (void)dt;
  return 0;
}

int tZip::getFileCrc(const char* path, void* buf, unsigned long size, unsigned long* crc) {
  unsigned long value = 0;
  int err = 0;
  FILE* fin = std::fopen(path, "rb");
  if (fin == nullptr) {
    *crc = 0;
    return -1;
  }
  for (;;) {
    size_t n = std::fread(buf, 1, size, fin);
    if (n < size && !std::feof(fin)) {
      err = -1;
      break;
    }
    if (n > 0) value = crc32(value, static_cast<const Bytef*>(buf), uInt(n));
    if (n < size) break;
  }
  std::fclose(fin);
  *crc = value;
  return err;
}

int tZip::Compress(const char* archive, tStringList& files, const char* basePath, const char* password) {
  const char* pass = password != nullptr && *password != '\0' ? password : nullptr;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kBufferSize]);
  if (!buf) return kZipNoMemory;

  std::string name = archive != nullptr ? std::string(archive).substr(0, kArchiveName) : std::string();
  if (name.find('.') == std::string::npos) name += ".zip";

  // The archive may be fetched from its folder while it is made: it is
  // written beside its place and moved there when closed, also when a file
  // failed (it holds the files before that one).
  std::string temporary;
  const int fd = wholefile::createBeside(name, temporary);
  if (fd < 0) {
    msprintf("error opening %s errno: %d\n", name.c_str(), errno);
    return kZipFail;
  }
  ::close(fd);
  bool opened = false;
  const int err = writeArchive(temporary, name, files, basePath, pass, buf.get(), opened);
  if (opened) wholefile::putInPlace(temporary, name);
  else std::remove(temporary.c_str());
  return err;
}

int tZip::writeArchive(const std::string& path, const std::string& name, tStringList& files, const char* basePath,
                       const char* pass, char* buf, bool& opened) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) {
    msprintf("error opening %s errno: %d\n", name.c_str(), errno);
    return kZipFail;
  }
  opened = true;
  int err = ZIP_OK;
  for (int32_t i = 0; i < files.GetCount() && err == ZIP_OK; ++i) {
    const char* file = files.GetString(i);
    std::string stored = storedName(file, basePath);
    zip_fileinfo info{};
    filetime(file, &info.tmz_date, &info.dosDate);
    info.dosDate = 0;
    unsigned long crc = 0;
    if (pass != nullptr) getFileCrc(file, buf, kBufferSize, &crc);

    EncryptingWriter encrypting;
    if (pass != nullptr) {
      err = encrypting.open(zf, stored.c_str(), &info, pass, crc);
    } else {
      err = zipOpenNewFileInZip3(zf, stored.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0);
    }
    if (err != ZIP_OK) {
      msprintf("error in opening %s in zipfile errno: %d\n", stored.c_str(), errno);
      err = kZipFail;
      break;
    }
    FILE* fin = std::fopen(file, "rb");
    if (fin == nullptr) {
      msprintf("error in opening %s for reading errno: %d\n", file, errno);
      err = kZipFail;
    }
    if (err == ZIP_OK) {
      size_t n;
      do {
        n = std::fread(buf, 1, kBufferSize, fin);
        if (n < kBufferSize && !std::feof(fin)) {
          msprintf("error in reading %s errno: %d\n", file, errno);
          err = ZIP_ERRNO;
        }
        if (n > 0) {
          err = pass != nullptr ? encrypting.write(buf, unsigned(n))
                                : zipWriteInFileInZip(zf, buf, unsigned(n));
          if (err < 0) msprintf("error in writing %s in the zipfile errno: %d err: %d\n", file, errno, err);
        }
      } while (err == ZIP_OK && n > 0);
    }
    if (fin != nullptr) std::fclose(fin);
    if (err < 0) {
      err = kZipFail;
      // An entry left open is closed with the archive; one written raw
      // needs its own sizes, so it is closed here with what it holds.
      if (pass != nullptr) encrypting.close();
    } else {
      err = pass != nullptr ? encrypting.close() : zipCloseFileInZip(zf);
      if (err != ZIP_OK) msprintf("error in closing %s in the zipfile errno: %d err: %d\n", stored.c_str(), errno, err);
    }
  }
  int closeErr = zipClose(zf, nullptr);
  if (closeErr != ZIP_OK) msprintf("error in closing %s errno: %d err: %d\n", name.c_str(), errno, closeErr);
  return err;
}

int tZip::mymkdir(const char* path) { return ::mkdir(path, 0775); }

int tZip::makedir(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  std::string buffer;
  try {
    buffer = path;
  } catch (const std::bad_alloc&) {
    return kZipNoMemory;
  }
  if (buffer.back() == '/') buffer.pop_back();
  if (mymkdir(buffer.c_str()) == 0) return 1;
  for (size_t p = 1; p <= buffer.size(); ++p) {
    if (p < buffer.size() && buffer[p] != '/' && buffer[p] != '\\') continue;
    std::string prefix = buffer.substr(0, p);
    if (mymkdir(prefix.c_str()) == -1 && errno == ENOENT) return 0;
  }
  return 1;
}

int tZip::check_exist_file(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 0;
  std::fclose(f);
  return 1;
}

int tZip::do_extract_currentfile(unzFile uf, int withoutPath, int, const char* password,
                                 const char* destination) {
  try {
    unz_file_info64 info;
    int err = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (err != UNZ_OK) return err;
    std::vector<char> nameBuf(info.size_filename + 1, '\0');
    err = unzGetCurrentFileInfo64(uf, &info, nameBuf.data(), uLong(nameBuf.size()), nullptr, 0, nullptr, 0);
    if (err != UNZ_OK) return err;
    std::string name(nameBuf.data());  // up to a NUL inside the name, if any
    adjFileName(&name[0], 0);
    if (escapesDestination(name)) return UNZ_BADZIPFILE;
    // A rooted name lands below the destination like any other.
    size_t first = name.find_first_not_of('/');
    name.erase(0, first == std::string::npos ? name.size() : first);

    std::vector<char> buffer(kBufferSize);
    size_t slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos || slash == 0 ? name : name.substr(slash + 1);
    std::string dest = destination != nullptr ? destination : "";

    if (base.find_first_not_of(' ') == std::string::npos) {  // a directory entry
      if (!withoutPath) {
        std::string dir = dest + name;
        if (linkBelow(dest, dir)) return UNZ_BADZIPFILE;
        makedir(dir.c_str());
      }
      return UNZ_OK;
    }
    std::string target = dest + (withoutPath ? base : name);
    if (linkBelow(dest, target)) return UNZ_BADZIPFILE;

    // An encrypted entry needs its password; without one it is refused
    // rather than written out as ciphered bytes.
    bool encrypted = (info.flag & 1) != 0;
    if (encrypted && password == nullptr) return UNZ_PARAMERROR;
    int method = 0, level = 0;
    err = encrypted ? unzOpenCurrentFile2(uf, &method, &level, 1) : unzOpenCurrentFilePassword(uf, password);
    if (err != UNZ_OK) {
      unzCloseCurrentFile(uf);
      return err;
    }
    DecryptingReader decrypting(uf, info, method);
    if (encrypted && (err = decrypting.start(password)) != UNZ_OK) {
      unzCloseCurrentFile(uf);
      return err;
    }

    // An existing link at the target is not followed, nor replaced.
    struct stat existing;
    if (::lstat(target.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
      unzCloseCurrentFile(uf);
      return kZipFail;
    }
    // The folder may be served while it is filled: the entry is written
    // beside its place and moved there whole.
    std::string temporary;
    int fd = wholefile::createBeside(target, temporary);
    // A missing directory, of the entry or of the destination itself, is made.
    if (fd < 0 && errno == ENOENT) {
      size_t cut = target.find_last_of("/\\");
      if (cut == std::string::npos || cut == 0) {
        unzCloseCurrentFile(uf);
        return kZipFail;
      }
      makedir(target.substr(0, cut).c_str());
      if (linkBelow(dest, target)) {
        unzCloseCurrentFile(uf);
        return UNZ_BADZIPFILE;
      }
      fd = wholefile::createBeside(target, temporary);
    }
    if (fd < 0) {
      unzCloseCurrentFile(uf);
      return kZipFail;
    }
    for (;;) {
      int n = encrypted ? decrypting.read(buffer.data(), unsigned(buffer.size()))
                        : unzReadCurrentFile(uf, buffer.data(), unsigned(buffer.size()));
      if (n <= 0) {
        err = n;
        break;
      }
      if (!writeAll(fd, buffer.data(), size_t(n))) {
        err = kZipFail;
        break;
      }
    }
    if (::close(fd) != 0 && err == UNZ_OK) err = kZipFail;
    // The entry's CRC is checked when it is closed: a damaged entry fails
    // (what it gave is in place all the same).
    int closed = unzCloseCurrentFile(uf);
    if (!wholefile::putInPlace(temporary, target) && err == UNZ_OK) err = kZipFail;
    return err != UNZ_OK ? err : closed;
  } catch (const std::bad_alloc&) {
    return kZipNoMemory;
  }
}

int tZip::do_extract(unzFile uf, int withoutPath, int overwrite, const char* password, const char* destination) {
  unz_global_info64 gi;
  int err = unzGetGlobalInfo64(uf, &gi);
  if (err != UNZ_OK) return err;
  for (ZPOS64_T i = 0; i < gi.number_entry; ++i) {
    err = do_extract_currentfile(uf, withoutPath, overwrite, password, destination);
    if (err != UNZ_OK) return err;
    if (i + 1 < gi.number_entry) {
      err = unzGoToNextFile(uf);
      if (err != UNZ_OK) return err;
    }
  }
  return UNZ_OK;
}

int tZip::do_extract_onefile(unzFile uf, const char* name, int withoutPath, int overwrite, const char* password,
                             const char* destination) {
  if (unzLocateFile(uf, name, 0) != UNZ_OK) return 2;
  return do_extract_currentfile(uf, withoutPath, overwrite, password, destination) == UNZ_OK ? 0 : 1;
}

int tZip::UnCompress(const char* archive, const char* destination, const char* password) {
  unzFile uf = archive != nullptr ? unzOpen64(archive) : nullptr;
  std::string dest = destination != nullptr ? destination : "";
  if (!dest.empty() && dest.back() != '/' && dest.back() != '\\') dest += '/';
  const char* pass = password != nullptr && *password != '\0' ? password : nullptr;
  int err = do_extract(uf, 0, 1, pass, dest.c_str());
  if (uf != nullptr) unzClose(uf);
  return err;
}

int tZip::ListFiles(const char* archive, tStringList& list, const char*) {
  unzFile uf = archive != nullptr ? unzOpen64(archive) : nullptr;
  unz_global_info64 gi;
  if (uf == nullptr || unzGetGlobalInfo64(uf, &gi) != UNZ_OK) {
    if (uf != nullptr) unzClose(uf);
    return kZipFail;
  }
  for (ZPOS64_T i = 0; i < gi.number_entry; ++i) {
    char name[256];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      unzClose(uf);
      return kZipFail;
    }
    name[sizeof name - 1] = '\0';
    char size[32];
    std::snprintf(size, sizeof size, "%lu", static_cast<unsigned long>(info.uncompressed_size));
    list.AddString(name);
    list.AddString(size);
    if (i + 1 < gi.number_entry && unzGoToNextFile(uf) != UNZ_OK) {
      unzClose(uf);
      return kZipNextFail;
    }
  }
  unzClose(uf);
  return 0;
}

int tFileCompress::CompressMethod(const char*) { return 0; }

int tFileCompress::Compress(const char* archive, tStringList& files, const char* basePath, const char* password) {
  if (CompressMethod(archive) != 0) return kZipFail;
  return tZip::Compress(archive, files, basePath, password);
}

int tFileCompress::UnCompress(const char* archive, const char* destination, const char* password) {
  if (CompressMethod(archive) != 0) return kZipFail;
  return tZip::UnCompress(archive, destination, password);
}

int tFileCompress::ListFiles(const char* archive, tStringList& list, const char* unused) {
  if (CompressMethod(archive) != 0) return kZipFail;
  return tZip::ListFiles(archive, list, unused);
}
