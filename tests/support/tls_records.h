// A TLS client that sees its stream as the wire carries it: the test reads
// and writes the socket itself and hands the raw bytes over, which are cut
// at each record's 5-byte head and decrypted a whole record at a time (over
// memory BIOs), so that a test can tell where the stream ended among the
// records: at a record's edge, or inside one; and what went wrong where a
// byte that is not a record's own follows it (a failed decryption, a head
// that is none). Its TLS calls are the calling thread's alone: what it seals
// ahead of time another thread may send, as raw bytes.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace support {

class TlsRecords {
 public:
  // The most a record may carry past its head (a plaintext's 16 KiB and
  // what a cipher may add to it).
  static constexpr size_t kMostRecordBody = 16384 + 2048;

  explicit TlsRecords(SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    in_ = in;
    out_ = out;
    SSL_set_bio(ssl_, in, out);
    SSL_set_connect_state(ssl_);
  }
  ~TlsRecords() { SSL_free(ssl_); }
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // The handshake over the connected socket fd, each wait for the host
  // bounded by waitMs (a safety net); false, with failure() telling why,
  // when it did not complete. Records the host sent past it are kept for
  // take().
  bool handshake(int fd, int waitMs = 60000) {
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      if (!sendAll(fd, sealed())) return fail("the socket failed in the handshake");
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return fail("a failed handshake: " + sslError());
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, waitMs) != 1) return fail("no answer in the handshake");
      char b[16384];
      const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
      if (n == 0) return fail("an end in the handshake");
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail("the socket failed in the handshake");
      if (n > 0 && !split(b, static_cast<size_t>(n))) return false;
    }
  }

  // plain as the records that carry it, to be sent as they are.
  std::string seal(const std::string& plain) {
    for (size_t done = 0; done < plain.size();) {
      const int n = SSL_write(ssl_, plain.data() + done, static_cast<int>(plain.size() - done));
      if (n <= 0) {
        fail("a write that could not be sealed: " + sslError());
        break;
      }
      done += static_cast<size_t>(n);
    }
    return sealed();
  }

  // Raw bytes as they came from the socket: each record made whole by
  // them is decrypted and its plaintext appended to plain. False once the
  // stream failed (failure() tells how).
  bool take(const char* raw, size_t n, std::string& plain) {
    if (!failure_.empty()) return false;
    pending_.append(raw, n);
    size_t at = 0;
    while (failure_.empty() && pending_.size() - at >= 5) {
      const size_t length = 5 + bodyLength(pending_, at);
      if (!headIsOne(at)) break;
      if (pending_.size() - at < length) break;
      decrypt(pending_.data() + at, length, &plain);
      at += length;
    }
    pending_.erase(0, at);
    return failure_.empty();
  }

  // The records whole so far.
  size_t records() const { return records_; }
  // Whether the host's close_notify came, and the records after it.
  bool closeNotify() const { return closeNotify_; }
  size_t recordsAfterCloseNotify() const { return closeNotify_ ? records_ - closeNotifyAt_ : 0; }
  // Bytes of a record begun and not yet whole: at the stream's end, a
  // record cut short.
  size_t partial() const { return pending_.size(); }
  // The length the partial record's head tells (0: its head is not whole).
  size_t partialLength() const { return pending_.size() >= 5 ? 5 + bodyLength(pending_, 0) : 0; }
  // How the stream failed ("": it did not).
  const std::string& failure() const { return failure_; }

 private:
  // The body's length a record's head at `at` tells.
  static size_t bodyLength(const std::string& bytes, size_t at) {
    return (static_cast<size_t>(static_cast<unsigned char>(bytes[at + 3])) << 8) |
           static_cast<unsigned char>(bytes[at + 4]);
  }
  static std::string sslError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "no reason given";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
  }
  static bool sendAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    return false;
  }
  // What the TLS session wrote, taken out of its memory BIO.
  std::string sealed() {
    std::string out;
    char b[16384];
    for (int n; (n = BIO_read(out_, b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(n));
    return out;
  }
  // Whether the 5 bytes at `at` are a record's head; else the stream failed.
  bool headIsOne(size_t at) {
    const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + at);
    const size_t body = bodyLength(pending_, at);
    if (h[0] >= 20 && h[0] <= 23 && h[1] == 3 && body <= kMostRecordBody) return true;
    return fail("a record head that is none after record " + std::to_string(records_) + ": type " +
                std::to_string(h[0]) + ", version " + std::to_string(h[1]) + "." + std::to_string(h[2]) +
                ", length " + std::to_string(body));
  }
  // One whole record to the session, which reads what it carries into
  // plain: a record at a time, so that a failure or the close_notify is
  // known by its record.
  void decrypt(const char* record, size_t length, std::string* plain) {
    BIO_write(in_, record, static_cast<int>(length));
    ++records_;
    char b[16384];
    for (;;) {
      const int k = SSL_read(ssl_, b, sizeof b);
      if (k > 0) {
        plain->append(b, static_cast<size_t>(k));
        continue;
      }
      const int e = SSL_get_error(ssl_, k);
      if (e == SSL_ERROR_WANT_READ) return;
      if (e == SSL_ERROR_ZERO_RETURN) {
        if (!closeNotify_) closeNotifyAt_ = records_;
        closeNotify_ = true;
        return;
      }
      fail("a TLS failure at record " + std::to_string(records_) + ": " + sslError());
      return;
    }
  }
  // In the handshake: raw bytes gathered into records, each whole one to
  // the session (its handshake's, or what follows, kept unread for take()).
  bool split(const char* raw, size_t n) {
    pending_.append(raw, n);
    size_t at = 0;
    while (pending_.size() - at >= 5) {
      if (!headIsOne(at)) return false;
      const size_t length = 5 + bodyLength(pending_, at);
      if (pending_.size() - at < length) break;
      BIO_write(in_, pending_.data() + at, static_cast<int>(length));
      ++records_;
      at += length;
    }
    pending_.erase(0, at);
    return true;
  }

  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string pending_;  // raw bytes of a record not yet whole
  size_t records_ = 0;
  size_t closeNotifyAt_ = 0;  // the count of records up to the close_notify
  bool closeNotify_ = false;
  std::string failure_;
};

}  // namespace support
