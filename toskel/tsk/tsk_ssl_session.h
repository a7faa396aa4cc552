// TLS over two memory BIOs: OpenSSL never touches the socket. Received
// ciphertext is written into the read BIO (bioWrite), OpenSSL decrypts one
// record per sslRead into sslReadBuf and leaves what it wants to send in the
// write BIO, which bioRead moves into the encoded buffer for posting.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/ssl.h>

namespace Tessaro {

class TSK_SSL_Context;

class TSK_SSL_Session {
 public:
  // A growable byte block: capacity usable bytes plus one for a NUL.
  struct Buffer {
    explicit Buffer(uint64_t granularity);
    ~Buffer() { delete[] data; }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // Empties the buffer with room for at least n bytes (never below the granularity).
    void allocBuffer(uint64_t n);
    void reset() {
      size = 0;
      data[0] = '\0';
    }
    static std::string to_string(const Buffer& b);

    uint64_t capacity;
    uint64_t size = 0;
    char* data;
    uint64_t granularity;
  };

  enum { READ_SIZE = 17408 };
  // encode's results for the writer.
  enum { ENCODE_WRITE_FAILED = 8, ENCODE_BIO_FAILED = 11 };

  explicit TSK_SSL_Session(TSK_SSL_Context* context);
  virtual ~TSK_SSL_Session();
  TSK_SSL_Session(const TSK_SSL_Session&) = delete;
  TSK_SSL_Session& operator=(const TSK_SSL_Session&) = delete;

  bool ok() const { return m_ssl != nullptr; }
  SSL* ssl() { return m_ssl; }

  // All bytes into the read BIO.
  bool bioWrite(const char* bytes, int64_t length);
  // All pending ciphertext of the write BIO into the encoded buffer.
  bool bioRead();
  // One SSL_read appended to sslReadBuf; false only on a fatal result.
  bool sslRead();
  // One SSL_write; false only on a fatal result.
  bool sslWrite(const char* bytes, uint64_t length);
  // The layer above's bytes as ciphertext in the encoded buffer: 0, 8 or 11.
  int encode(const char* data, uint64_t length);
  const char* encodedData() const { return m_encoded.data; }
  uint64_t encodedDataLength() const { return m_encoded.size; }

  bool haveLeftOverData() const;
  uint64_t estimatedReadSize(uint64_t n) const;
  bool handshakeFinished() const { return m_ssl && SSL_is_init_finished(m_ssl); }
  void shutdownSSL();

  static bool isFatalError(int code);
  // "<code> [<name>]".
  static std::string sslErrorName(int code);

  int m_sslError = 0;
  Buffer sslReadBuf;

 protected:
  // Logs every queued OpenSSL error with the command text; returns m_sslError.
  int verifySSLError(int line, int ret, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // Takes every queued OpenSSL error off the queue, logging each with the label.
  void drainErrors(const char* label);

  TSK_SSL_Context* m_context;
  SSL* m_ssl = nullptr;
  BIO* m_readBio = nullptr;
  BIO* m_writeBio = nullptr;
  Buffer m_encoded;
};

}  // namespace Tessaro
