// ZIP extraction over minizip.
#pragma once

#include <minizip/unzip.h>

#include <string>

namespace utils {
namespace compress {

// Extracts every entry of the archive below destination: 0 (UNZ_OK) on
// success, otherwise the minizip code of the first failure (entries extracted
// before it stay). An entry whose name would land outside the destination
// ("..") is refused with UNZ_BADZIPFILE.
int unzip(const std::string& archive, const std::string& destination);
// The same, opening each entry with the password (traditional ZIP encryption).
int unzip(const std::string& archive, const std::string& destination, const std::string& password);
// The form the other two call; password may be null.
int unzip(const char* archive, const char* destination, const char* password);

// Extracts every entry of an open archive.
int do_extract(unzFile uf, const char* destination, int withoutPath, int overwrite,
               const char* password);
// Extracts the current entry of an open archive.
int do_extract_currentfile(unzFile uf, const char* destination, int withoutPath, int overwrite,
                           const char* password);

}  // namespace compress
}  // namespace utils
