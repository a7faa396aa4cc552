// The TLS layer of a connection's protocol stack, the bottom layer below
// HTTP/WebSocket. OpenSSL never touches the socket: received ciphertext is
// written into a memory BIO (bioWrite), OpenSSL decrypts one record per
// sslRead into sslReadBuf, and what it sends goes through a write BIO that
// appends the records to a string of the session's: an encode's records
// straight into the buffer that is posted, anything else (the handshake)
// into a waiting string, which bioRead moves into the encoded buffer for the
// stack to post. Towards the layer above it is a plain byte stream:
// decrypted Reads go up, the Accept goes up once the handshake is over, and
// whatever the layer above writes is encrypted by encode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "tsk/logical_protocol.h"
#include "tsk/lp_buffer.h"

namespace Tessaro {

class TSK_SSL_Context;

class TSK_SSL_Session : public Logical_Protocol {
 public:
  enum { READ_SIZE = 17408 };
  // encode's results for the writer.
  enum { ENCODE_WRITE_FAILED = 8, ENCODE_BIO_FAILED = 11 };

  TSK_SSL_Session(LP_Interface* lp, TSK_SSL_Context* context);
  ~TSK_SSL_Session() override;

  // Lets every stack whose description holds a TLS entry build this layer.
  static void registerLayer();

  int protocolType() override { return PROTOCOL_SSL; }
  int subProtocolType() override { return PROTOCOL_SSL; }
  const char* name() override { return "SSL"; }
  void clearState() override {}
  bool haveLeftOverData() override;
  uint64_t estimatedReadSize(uint64_t n) override;
  int evaluate(Message_t* message) override;
  // The layer above's bytes as ciphertext in the output buffer: 0, 8 or 11.
  int encode(const char* data, uint64_t length) override;
  // Two parts as one: the same records as for the joined bytes, with only
  // the first record's worth copied to join them.
  int encode(const char* head, uint64_t headLength, const char* tail, uint64_t tailLength) override;
  // The ciphertext made last: by an encode, or by the handshake.
  const char* encodedData() override { return m_lastInOut ? m_out->data() : m_encoded.data; }
  uint64_t encodedDataLength() override { return m_lastInOut ? m_out->size() : m_encoded.size; }
  // An encode's output goes out as it is, without a copy; the next encode
  // fills the buffer again once its write has let go of it.
  std::shared_ptr<const void> encodedOwner() override { return m_lastInOut ? m_out : nullptr; }
  // Its write posted, the output buffer is let go of unless large.
  void encodedTaken() override;
  // Tidies the SSL object only after an error; it is freed by the destructor.
  void close() override;
  // A close_notify, when the session is established and sound.
  std::string farewell() override;

  bool armReadTimeout() override;
  int onAccept(Message_t* message);
  int onConnect(Message_t* message);
  int onRecv(Message_t* message);
  int onSend(Message_t* message);

  // All bytes into the read BIO.
  bool bioWrite(const char* bytes, int64_t length);
  // All waiting ciphertext into the encoded buffer.
  bool bioRead();
  // The ciphertext waiting to be sent.
  int pendingCiphertext();
  // Up to room bytes of it into the buffer, taken off the front: the count,
  // 0 when none waits.
  int readCiphertext(char* into, int room);
  // One SSL_read appended to sslReadBuf; false only on a fatal result.
  bool sslRead();
  // One SSL_write of all bytes; false when they were not taken.
  bool sslWrite(const char* bytes, uint64_t length);
  // The buffer an encode of length bytes fills, with the ciphertext made
  // before it in front.
  void beginEncode(uint64_t length);
  // The largest record OpenSSL makes, and what a record adds to its bytes
  // at most (header, nonce, tag or MAC and padding): room reserved ahead.
  static constexpr uint64_t kRecord = 16384;
  static constexpr uint64_t kRecordOverhead = 128;
  // An output buffer up to this capacity stays with the session between encodes.
  static constexpr size_t kKeptBySession = 64 << 10;

  // Ends an encode: on a failed write its ciphertext waits for the next.
  int endEncode(bool written);
  void shutdownSSL();

  bool ok() const { return m_ssl != nullptr; }
  SSL* ssl() { return m_ssl; }
  bool handshakeFinished() const { return m_ssl && SSL_is_init_finished(m_ssl); }

  static bool isFatalError(int code);
  // "<code> [<name>]".
  static std::string sslErrorName(int code);

  int m_sslError = 0;
  TSK_SSL_BUFFER sslReadBuf;

 protected:
  // Logs every queued OpenSSL error with the command text; returns m_sslError.
  int verifySSLError(int line, int ret, const char* format, ...) __attribute__((format(printf, 4, 5)));

 private:
  int onRecvHandshaking(Message_t* message);
  int onRecvConnected(Message_t* message);
  // A client asked to renegotiate: OpenSSL's refusal (an alert) goes out
  // with a close_notify, and the connection closes once they are written.
  int refuseRenegotiation(Message_t* message);
  // Hands the plaintext of sslReadBuf to the layer above.
  int passUp();
  // Handshake over: CONNECTED and APP_READY, and the layer above learns of the connection.
  int handshakeDone();
  // The code an OpenSSL failure is reported with (never 0, which would read as success).
  int failureCode() const { return m_sslError != 0 ? m_sslError : SSL_ERROR_SYSCALL; }
  // Takes every queued OpenSSL error off the queue, logging each with the label.
  void drainErrors(const char* label);

  Message_t* m_current = nullptr;
  TSK_SSL_Context* m_context;
  SSL* m_ssl = nullptr;
  BIO* m_readBio = nullptr;
  BIO* m_writeBio = nullptr;
  TSK_BIO_BUFFER m_encoded;
  // Where the write BIO appends: m_waiting, or m_out during an encode.
  struct Sink {
    std::string* target = nullptr;
  } m_sink;
  std::string m_waiting;               // ciphertext made outside an encode
  std::shared_ptr<std::string> m_out;  // ciphertext of the last encode
  bool m_lastInOut = false;            // encodedData is m_out, not m_encoded
  time_t m_handshakeStart = 0;         // when an accepted handshake began (0: none)
  bool m_refusing = false;             // the refusal of a renegotiation is being written
};

}  // namespace Tessaro
