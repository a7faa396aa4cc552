// The growable byte buffer of the protocol layers. The block always has
// capacity + 1 bytes, so that a NUL can follow the content; each kind says
// in calcBufferSize what capacity it wants for n bytes, and the capacity
// taken is never below the kind's granularity.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace Tessaro {

class TSK_LP_BUFFER {
 public:
  explicit TSK_LP_BUFFER(uint64_t granularity);
  // deferred: no block until the first use asks for room (capacity 0 and
  // an empty text until then), so that a connection's buffers it never uses
  // cost it nothing.
  TSK_LP_BUFFER(uint64_t granularity, bool deferred);
  virtual ~TSK_LP_BUFFER();
  TSK_LP_BUFFER(const TSK_LP_BUFFER&) = delete;
  TSK_LP_BUFFER& operator=(const TSK_LP_BUFFER&) = delete;

  virtual uint64_t calcBufferSize(uint64_t n) const = 0;

  // Empties the buffer; the block is replaced only when the wanted capacity
  // differs from the current one. The content is not kept. A deferred
  // buffer emptied with n 0 gives its block back (capacity 0, as before its
  // first use), so that a connection keeps no block between its messages.
  void allocBuffer(uint64_t n);
  // Appends k bytes, growing (content kept) unless size + k stays below the capacity.
  void append(const char* bytes, uint64_t k);
  // Formats at the end of the content after making room for extra bytes;
  // returns the formatted length, or -1 (buffer unchanged) when formatting
  // fails or the text does not fit in extra bytes.
  int64_t appendFormatted(uint64_t extra, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Grows (or shrinks) to the capacity wanted for n, keeping the content (cut to the new capacity).
  void allocAndCopy(uint64_t n);
  // Makes room for need bytes, keeping the content. A block too small is
  // replaced by one half as large again at least, never beyond what cap asks
  // (when cap >= need): content that arrives in many small pieces is copied
  // a bounded number of times, and the block follows what arrived. Past the
  // mapped size a kept block may serve instead, with all of its room: up to
  // a few times the step, and not much beyond cap.
  void reserveGrowing(uint64_t need, uint64_t cap);
  // Drops the content, keeping the block.
  void reset() {
    size = 0;
    if (capacity != 0) data[0] = '\0';
  }

  static std::string to_string(const TSK_LP_BUFFER& buffer);
  // Bytes copied from replaced blocks into their successors so far, over all
  // buffers of the process: what growing content has cost.
  static uint64_t bytesCarried();
  // Bytes of blocks freshly mapped (or mappings grown) so far, over all
  // buffers of the process: pages the system faults in and clears.
  static uint64_t bytesMapped();
  // Bytes of the blocks mapped now, those kept for reuse included.
  static uint64_t bytesMappedNow();
  // Kept blocks that growing content took so far (reserveGrowing), over all
  // buffers of the process.
  static uint64_t keptBlocksTaken();
  // For tests: while held, kept blocks do not go back for their age (only
  // past the bounds on how many and how much), so that whether content
  // takes them does not hang on how soon it comes. Let go, those kept
  // longer than their time go back.
  static void holdKeptBlocks(bool hold);

  uint64_t capacity;
  uint64_t size = 0;
  char* data;
  uint64_t granularity;

 private:
  bool m_deferred = false;
  uint64_t wanted(uint64_t n) const;
  void replaceBlock(uint64_t newCapacity, bool keep);
  // reserveGrowing's step to capacity c taken by a kept mapped block, the
  // content copied into it; false when none fits.
  bool takeKeptBlock(uint64_t c, uint64_t cap);
};

// The HTTP layer's message buffer: multiples of 20480.
class TSK_HTTP_MESSAGE : public TSK_LP_BUFFER {
 public:
  explicit TSK_HTTP_MESSAGE(uint64_t granularity = 20480) : TSK_LP_BUFFER(granularity, true) {}
  uint64_t calcBufferSize(uint64_t n) const override;
};

// The framing layer's buffers: 20480, or n + 1 beyond.
class TSK_WS_BUFFER : public TSK_LP_BUFFER {
 public:
  TSK_WS_BUFFER() : TSK_LP_BUFFER(20480) {}
  uint64_t calcBufferSize(uint64_t n) const override { return n + 1 < 20480 ? 20480 : n + 1; }
};

// TLS plaintext: whole records of 16384.
class TSK_SSL_BUFFER : public TSK_LP_BUFFER {
 public:
  TSK_SSL_BUFFER() : TSK_LP_BUFFER(16384) {}
  uint64_t calcBufferSize(uint64_t n) const override { return n < 16385 ? 16384 : (n / 16384) * 16384 + 16384; }
};

// TLS ciphertext: exactly what is asked (never below 20480).
class TSK_BIO_BUFFER : public TSK_LP_BUFFER {
 public:
  TSK_BIO_BUFFER() : TSK_LP_BUFFER(20480) {}
  uint64_t calcBufferSize(uint64_t n) const override { return n; }
};

}  // namespace Tessaro
