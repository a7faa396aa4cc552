// The embedded front-end archive and its unpacking into "tessaro/" under the
// working directory.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "lib/entry.h"
#include "lib/module_log.h"
#include "lib_base/stringz.h"
#include "utils/compress.h"

int UnpackResources() {
  const std::string target = std::string(GetServerPath().c_str()) + "tessaro/";
  const std::string archive = target + "orvelle.zip";

  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  mkdir(target.c_str(), 0777);

  FILE* f = fopen(archive.c_str(), "wb");
  if (f == nullptr) return -3;
  const bool written = fwrite(xd_data, 1, xd_data_size, f) == xd_data_size;
  if (fclose(f) != 0 || !written) return -3;

  if (utils::compress::unzip(archive, target) != 0) return -4;
  std::filesystem::remove(archive, ec);
  return 1;
}
