// Cross-origin requests, OPTIONS, redirections and sliced uploads of the HTTP
// layer (http_cors.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Tessaro {

// Whether a setting's text is one origin, "scheme://host[:port]" (a final
// "/" allowed): a scheme (a letter, then letters, digits, "+", "-", "."), a
// host name of letters, digits, "-" and "." or a bracketed IPv6 address,
// digits for the port, nothing else.
bool isOriginText(const std::string& text);
// Whether a setting's text is a host name: letters, digits, "-", "_" and ".".
bool isHostNameText(const std::string& text);
// This machine's own names, lower case: its host name and, when the resolver
// knows it, its fully qualified name. Looked up once, at the first call.
const std::vector<std::string>& machineHostNames();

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
