#include "utils/compress.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "utils/fs.h"
#include "utils/path.h"

// The traditional ZIP cipher as minizip ships it. The library itself is built
// without decryption here, so encrypted entries are read raw and deciphered
// with these routines, then inflated with zlib.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wregister"
#include <minizip/crypt.h>
#pragma GCC diagnostic pop

namespace utils {
namespace compress {

namespace {

const size_t kBufferSize = 8192;

// An entry name that climbs out of the destination: any ".." component, with
// either separator.
bool escapesDestination(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

bool writeAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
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
    std::memset(&zs_, 0, sizeof zs_);
    // The cipher routines index a table of unsigned long.
    const z_crc_t* crc = get_crc_table();
    for (int i = 0; i < 256; ++i) table_[i] = crc[i];
  }
  ~DecryptingReader() {
    if (inflating_) inflateEnd(&zs_);
  }
  DecryptingReader(const DecryptingReader&) = delete;
  DecryptingReader& operator=(const DecryptingReader&) = delete;

  // UNZ_OK when the password fits the entry.
  int start(const char* password) {
    if (method_ != 0 && method_ != Z_DEFLATED) return UNZ_BADZIPFILE;
    init_keys(password, keys_, table_);
    unsigned char header[12];
    int n = unzReadCurrentFile(uf_, header, sizeof header);
    if (n < 0) return n;
    if (n != static_cast<int>(sizeof header)) return UNZ_BADZIPFILE;
    decipher(header, sizeof header);
    // The last header byte repeats the CRC's high byte, or the time's when
    // the sizes follow the data.
    bool fits = header[11] == ((info_.crc >> 24) & 0xff) ||
                ((info_.flag & 0x08) != 0 && header[11] == ((info_.dosDate >> 8) & 0xff));
    if (!fits) return UNZ_PARAMERROR;
    if (method_ == Z_DEFLATED) {
      if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return UNZ_INTERNALERROR;
      inflating_ = true;
    }
    return UNZ_OK;
  }

  // Bytes produced (> 0), 0 at the end, or a negative error.
  int read(char* out, unsigned size) {
    int n = method_ == Z_DEFLATED ? inflateSome(out, size) : rawSome(out, size);
    if (n > 0) crc_ = crc32(crc_, reinterpret_cast<Bytef*>(out), static_cast<uInt>(n));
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
    if (n > 0) decipher(reinterpret_cast<unsigned char*>(out), static_cast<size_t>(n));
    return n;
  }

  int inflateSome(char* out, unsigned size) {
    if (ended_) return 0;
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = size;
    while (zs_.avail_out == size) {
      if (zs_.avail_in == 0 && !inputDone_) {
        int n = unzReadCurrentFile(uf_, input_.data(), static_cast<unsigned>(input_.size()));
        if (n < 0) return n;
        if (n == 0) inputDone_ = true;
        decipher(reinterpret_cast<unsigned char*>(input_.data()), static_cast<size_t>(n));
        zs_.next_in = reinterpret_cast<Bytef*>(input_.data());
        zs_.avail_in = static_cast<uInt>(n);
      }
      int ret = inflate(&zs_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR) return ret < 0 ? ret : Z_DATA_ERROR;
      if (zs_.avail_out == size && inputDone_ && zs_.avail_in == 0) return Z_DATA_ERROR;
    }
    return static_cast<int>(size - zs_.avail_out);
  }

  unzFile uf_;
  const unz_file_info64& info_;
  int method_;
  unsigned long table_[256];
  unsigned long keys_[3] = {0, 0, 0};
  std::vector<char> input_;
  z_stream zs_;
  bool inflating_ = false;
  bool inputDone_ = false;
  bool ended_ = false;
  uLong crc_ = 0;
};

int extractCurrent(unzFile uf, const char* destination, int withoutPath, const char* password) {
  unz_file_info64 info;
  int err = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (err != UNZ_OK) return err;
  std::vector<char> nameBuf(info.size_filename + 1, '\0');
  err = unzGetCurrentFileInfo64(uf, &info, nameBuf.data(), static_cast<uLong>(nameBuf.size()), nullptr,
                                0, nullptr, 0);
  if (err != UNZ_OK) return err;
  std::string name(nameBuf.data());  // up to a NUL inside the name, if any
  if (name.empty() || escapesDestination(name)) return UNZ_BADZIPFILE;

  std::vector<char> buffer(kBufferSize);
  std::string dest = destination != nullptr ? destination : "";
  char last = name.back();
  if (last == '/' || last == '\\') return utils::fs::mkdir_p(utils::path::join(dest, name)) ? UNZ_OK : UNZ_ERRNO;

  std::string target = withoutPath ? utils::path::join(dest, utils::path::basename(name))
                                   : utils::path::join(dest, name);
  // An encrypted entry needs its password; without one it is refused rather
  // than written out as ciphered bytes.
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
  std::string dir = utils::path::dirname(target);
  if (!utils::fs::exists(dir)) utils::fs::mkdir_p(dir);

  // An existing link at the target is not followed.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    unzCloseCurrentFile(uf);
    return UNZ_ERRNO;
  }
  for (;;) {
    int n = encrypted ? decrypting.read(buffer.data(), static_cast<unsigned>(buffer.size()))
                      : unzReadCurrentFile(uf, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n <= 0) {
      err = n;
      break;
    }
    if (!writeAll(fd, buffer.data(), static_cast<size_t>(n))) {
      err = UNZ_ERRNO;
      break;
    }
  }
  if (::close(fd) != 0 && err == UNZ_OK) err = UNZ_ERRNO;
  if (err != UNZ_OK) {
    unzCloseCurrentFile(uf);
    return err;
  }
  return unzCloseCurrentFile(uf);
}

}  // namespace

int do_extract_currentfile(unzFile uf, const char* destination, int withoutPath, int,
                           const char* password) {
  try {
    return extractCurrent(uf, destination, withoutPath, password);
  } catch (const std::bad_alloc&) {
    return UNZ_INTERNALERROR;
  }
}

int do_extract(unzFile uf, const char* destination, int withoutPath, int overwrite,
               const char* password) {
  unz_global_info64 gi;
  int err = unzGetGlobalInfo64(uf, &gi);
  if (err != UNZ_OK) return err;
  for (ZPOS64_T i = 0; i < gi.number_entry; ++i) {
    err = do_extract_currentfile(uf, destination, withoutPath, overwrite, password);
    if (err != UNZ_OK) return err;
    if (i + 1 < gi.number_entry) {
      err = unzGoToNextFile(uf);
      if (err != UNZ_OK) return err;
    }
  }
  return UNZ_OK;
}

int unzip(const char* archive, const char* destination, const char* password) {
  unzFile uf = archive != nullptr ? unzOpen64(archive) : nullptr;
  int err = do_extract(uf, destination, 0, 1, password);
  if (uf != nullptr) unzClose(uf);
  return err;
}

int unzip(const std::string& archive, const std::string& destination) {
  return unzip(archive.c_str(), destination.c_str(), nullptr);
}

int unzip(const std::string& archive, const std::string& destination, const std::string& password) {
  return unzip(archive.c_str(), destination.c_str(), password.c_str());
}

}  // namespace compress
}  // namespace utils
