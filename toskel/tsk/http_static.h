// Static files of the HTTP layer (http_static.cpp): the path under the
// site's root, directories and default pages, entity tags and 304, the kept
// copies of small files, and the body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
  bool untrusted = false;  // its real path lies in a folder anyone may write into
};

// Whether an open of file for a request failed for want of descriptors
// (EMFILE, ENFILE): the file may well be there, and the request is answered
// 503. Such failures are logged at most once a minute, with how many were
// passed over.
bool descriptorsRanOut(int error, const std::string& file);

// An open file, closed when the last write that sends from it lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : m_fd(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// A file too large to keep, sent in pieces as the connection takes them:
// the memory it costs does not grow with its size, and it is no longer read
// once the connection has gone.
struct FileStream {
  static constexpr int64_t kPiece = 256 << 10;
  // A piece a layer below encodes (TLS) is read and encrypted only as the
  // connection takes the ones before it: a reader that stalls holds two
  // such pieces, not the answer.
  static constexpr int64_t kLayerPiece = 32 << 10;
  // A kept body's piece: its bytes are shared, only the piece's ciphertext
  // is the connection's own. Each piece costs a write and its completion,
  // so a kept body's pieces are large and go one at a time, each once the
  // answers before it leave it room within what a connection may leave
  // unwritten (Logical_Protocols::kUnwrittenBound): a reader that stalls
  // holds no more than that. A body up to this size goes whole.
  static constexpr int64_t kKeptPiece = 256 << 10;
  static constexpr int kKeptPiecesInFlight = 1;
  static constexpr int kPiecesInFlight = 2;
  std::shared_ptr<OpenFile> file;  // null: no file is being sent
  // Or the kept copy of a small file, sent in pieces through such a layer.
  std::shared_ptr<const StaticFile> kept;
  const char* keptBytes = nullptr;
  int64_t next = 0;  // first byte not posted yet
  int64_t end = 0;   // the length the header gave
  bool direct = false;  // the kernel copies the pieces from the file (sendfile)
  // The answer's header while its first piece waits for room.
  std::string head;
  // Pieces read for a layer that needs the bytes (TLS), each used again
  // once no write holds it.
  std::vector<std::shared_ptr<std::string>> pieces;
};

// What the layer keeps of the file of the request being answered.
struct StaticFileState {
  mutable std::string m_realRootOf;  // the root whose real path m_realRoot is
  mutable std::string m_realRoot;
  mutable std::string m_realUploadOf;  // the root whose upload folder's real path m_realUpload is
  mutable std::string m_realUpload;
  // The real paths of the server's untrusted folders (HTTP_Parms), an
  // entry empty while its folder is not there.
  mutable std::vector<std::string> m_realUntrusted;
  bool m_fileUploaded = false;  // the file being sent was uploaded: a download only
  bool m_fileUntrusted = false;  // its real path lies in a folder anyone may write into
  int64_t m_fileMtimeNs = 0;  // modification time of the file being sent
  int64_t m_fileBytes = -1;   // its size
  std::string m_fileDate;     // its "Last-Modified" text
  std::string m_fileTag;      // its entity tag
  std::string m_fileType;     // its content type
  // The kept copy of that file when it is current, else null.
  std::shared_ptr<const StaticFile> m_cachedFile;
  FileStream m_stream;  // a file too large to keep, on its way
  // The answer's own fields replace the fixed ones of the same names (an
  // untrusted file's "Content-Security-Policy" is "sandbox" alone).
  bool m_ownFieldsFirst = false;
};

}  // namespace Tessaro
