// Cross-origin requests, OPTIONS, redirections and sliced uploads of the HTTP
// layer (http_cors.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Tessaro {

// The upload being received on one connection, slice by slice. Its bytes
// go to a temporary file of its own in the upload folder, moved onto
// m_uploadPath only when exactly m_fileSize bytes have arrived.
struct UploadState {
  FILE* m_file = nullptr;
  std::string m_uploadName;
  std::string m_uploadPath;
  std::string m_uploadTemp;
  uint64_t m_fileSize = 0;
  int32_t m_slices = 0;
  int32_t m_slice = 0;
  uint64_t m_bytes = 0;
  // The room this upload holds in its folder's bound until it is done or
  // given up (its announced size), and that folder.
  uint64_t m_uploadReserved = 0;
  std::string m_uploadFolder;
};

}  // namespace Tessaro
