/*
 * Adapts the module's argument order to the base library's tZip, which takes the destination last,
 * and opens and closes the archive for callers that have only a path.
 */
#include "utils/compress.h"

#include "lib_base/filecompress.h"

// The extraction itself is the ZIP archive code of the base library; these
// keep the form the module's own callers use.
namespace utils {
namespace compress {

namespace {

// "out" becomes "out/", while "out/" and an empty or null destination gain no slash, so an empty
// one does not turn into the root directory.
std::string withSlash(const char* destination) {
  std::string dest = destination != nullptr ? destination : "";
  if (!dest.empty() && dest.back() != '/' && dest.back() != '\\') dest += '/';
  return dest;
}

}  // namespace

int do_extract_currentfile(unzFile uf, const char* destination, int withoutPath, int overwrite,
                           const char* password) {
  return tZip::do_extract_currentfile(uf, withoutPath, overwrite, password, withSlash(destination).c_str());
}

int do_extract(unzFile uf, const char* destination, int withoutPath, int overwrite, const char* password) {
  return tZip::do_extract(uf, withoutPath, overwrite, password, withSlash(destination).c_str());
}

int unzip(const char* archive, const char* destination, const char* password) {
  unzFile uf = archive != nullptr ? unzOpen64(archive) : nullptr;
  // Paths are kept (0) and existing files overwritten (1). A null handle is passed on too, so the
  // extraction code supplies the error result.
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
