// Static files of the HTTP layer (http_static.cpp): the path under the
// site's root, directories and default pages, entity tags and 304, the kept
// copies of small files, and the body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tsk/lp_buffer.h"

namespace Tessaro {

// Bytes and gzip form of a small file with its date text, content type and
// entity tag, checked against size and modification time: a repeated GET
// reads no disk, compresses and digests nothing, and sends the same bytes.
struct StaticFile {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  std::string type;  // the content type date and tag were made with
  std::string date;
  std::string tag;  // empty: entity tags were off
  std::string bytes;
  std::string gzip;  // empty: not smaller once compressed
  std::string realRoot;  // the real root of the site it was proven inside of
  bool uploaded = false;  // it lies in an upload folder
};

// What the layer keeps of the file of the request being answered.
struct StaticFileState {
  mutable std::string m_realRootOf;  // the root whose real path m_realRoot is
  mutable std::string m_realRoot;
  mutable std::string m_realUploadOf;  // the root whose upload folder's real path m_realUpload is
  mutable std::string m_realUpload;
  bool m_fileUploaded = false;  // the file being sent was uploaded: a download only
  int64_t m_fileMtimeNs = 0;  // modification time of the file being sent
  int64_t m_fileBytes = -1;   // its size
  std::string m_fileDate;     // its "Last-Modified" text
  std::string m_fileTag;      // its entity tag
  std::string m_fileType;     // its content type
  // The kept copy of that file when it is current, else null.
  std::shared_ptr<const StaticFile> m_cachedFile;
  TSK_HTTP_MESSAGE m_fileBuffer;  // a file too large to keep, read whole
};

}  // namespace Tessaro
