#include "tsk/tsk_ssl_session.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>

#include "tsk/log.h"
#include "tsk/tsk_ssl_context.h"

namespace Tessaro {

namespace {

const char* const kErrorNames[] = {"SSL_ERROR_NONE",        "SSL_ERROR_SSL",     "SSL_ERROR_WANT_READ",
                                   "SSL_ERROR_WANT_WRITE",  "SSL_ERROR_WANT_X509_LOOKUP",
                                   "SSL_ERROR_SYSCALL",     "SSL_ERROR_ZERO_RETURN"};

std::string errorText(unsigned long e) {
  char text[1024];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

TSK_SSL_Session::Buffer::Buffer(uint64_t g) : capacity(g), data(new char[g + 1]), granularity(g) { data[0] = '\0'; }

void TSK_SSL_Session::Buffer::allocBuffer(uint64_t n) {
  uint64_t c = n > granularity ? n : granularity;
  if (c != capacity) {
    delete[] data;
    data = new char[c + 1];
    capacity = c;
  }
  reset();
}

std::string TSK_SSL_Session::Buffer::to_string(const Buffer& b) {
  return "{ size=" + std::to_string(b.size) + ", capacity=" + std::to_string(b.capacity) + " }";
}

TSK_SSL_Session::TSK_SSL_Session(TSK_SSL_Context* context)
    : sslReadBuf(16384), m_context(context), m_encoded(20480) {
  m_ssl = context ? context->newSession() : nullptr;
  if (!m_ssl) return;
  m_readBio = BIO_new(BIO_s_mem());
  m_writeBio = BIO_new(BIO_s_mem());
  if (!m_readBio || !m_writeBio) {
    BIO_free(m_readBio);
    BIO_free(m_writeBio);
    m_readBio = m_writeBio = nullptr;
    SSL_free(m_ssl);
    m_ssl = nullptr;
    return;
  }
  // An empty memory BIO reports "retry", not end of input.
  BIO_set_mem_eof_return(m_readBio, -1);
  SSL_set_bio(m_ssl, m_readBio, m_writeBio);  // the SSL object owns both now
}

TSK_SSL_Session::~TSK_SSL_Session() {
  if (m_ssl) SSL_free(m_ssl);
}

bool TSK_SSL_Session::isFatalError(int code) {
  return !(code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ||
           code == SSL_ERROR_ZERO_RETURN);
}

std::string TSK_SSL_Session::sslErrorName(int code) {
  const char* name = code >= 0 && code <= SSL_ERROR_ZERO_RETURN ? kErrorNames[code] : "SSL error not listed";
  return std::to_string(code) + " [" + name + "]";
}

bool TSK_SSL_Session::haveLeftOverData() const {
  return sslReadBuf.size > 0 || (m_readBio && BIO_pending(m_readBio) > 0);
}

uint64_t TSK_SSL_Session::estimatedReadSize(uint64_t n) const {
  if (n <= READ_SIZE) return READ_SIZE;
  return (n / READ_SIZE) * READ_SIZE + READ_SIZE;
}

void TSK_SSL_Session::drainErrors(const char* label) {
  while (unsigned long e = ERR_get_error())
    TSK_LOG(E, "TSS", __LINE__) << label << e << " [" << errorText(e) << "]" << log_endl;
}

bool TSK_SSL_Session::bioWrite(const char* bytes, int64_t length) {
  int64_t written = 0;
  while (written < length) {
    int64_t rest = length - written;
    int w = BIO_write(m_readBio, bytes + written, rest > INT32_MAX ? INT32_MAX : static_cast<int>(rest));
    if (w <= 0) {
      if (BIO_should_retry(m_readBio))
        TSK_LOG(W, "TSS", __LINE__) << "bioWrite: *** warning, should retry in BIO_write" << log_endl;
      drainErrors("bioWrite: error ");
      return false;
    }
    written += w;
  }
  return true;
}

bool TSK_SSL_Session::bioRead() {
  int pending = BIO_pending(m_writeBio);
  if (pending <= 0) {
    if (pending < 0) TSK_LOG(E, "TSS", __LINE__) << "error, BIO in invalid state" << log_endl;
    m_encoded.allocBuffer(0);
    return true;
  }
  m_encoded.allocBuffer(static_cast<uint64_t>(pending));
  int r = BIO_read(m_writeBio, m_encoded.data, static_cast<int>(m_encoded.capacity));
  if (r > 0) {
    m_encoded.size += static_cast<uint64_t>(r);
    m_encoded.data[m_encoded.size] = '\0';
    return true;
  }
  if (BIO_should_retry(m_writeBio)) return true;
  TSK_LOG(E, "TSS", __LINE__) << "bioRead: error, BIO_should_retry returned false" << log_endl;
  drainErrors("bioRead: error ");
  return false;
}

bool TSK_SSL_Session::sslRead() {
  if (sslReadBuf.size > 0)
    TSK_LOG(W, "TSS", __LINE__) << "sslRead: WARNING before SSL_read sslReadBuf not empty sslReadBuf="
                                << Buffer::to_string(sslReadBuf) << log_endl;
  uint64_t room = sslReadBuf.capacity - sslReadBuf.size;
  if (room == 0) {
    // Full: the caller passes it up first; the records wait in the read BIO.
    m_sslError = SSL_ERROR_NONE;
    return true;
  }
  // Appended, so that plaintext still waiting is never overwritten.
  int c = SSL_read(m_ssl, sslReadBuf.data + sslReadBuf.size, static_cast<int>(room));
  if (c > 0) {
    sslReadBuf.size += static_cast<uint64_t>(c);
    sslReadBuf.data[sslReadBuf.size] = '\0';
    m_sslError = SSL_ERROR_NONE;
    return true;
  }
  m_sslError = SSL_get_error(m_ssl, c);
  if (!isFatalError(m_sslError)) {
    ERR_clear_error();
    return true;
  }
  int sysError = errno;
  TSK_LOG(E, "TSS", __LINE__) << "sslRead fatal error " << sslErrorName(m_sslError) << log_endl;
  verifySSLError(__LINE__, c, "SSL_read, alocated: %d", static_cast<int>(sslReadBuf.capacity));
  TSK_LOG(D, "TSS", __LINE__) << "sslRead: rbio pending=" << BIO_pending(m_readBio)
                              << " wbio pending=" << BIO_pending(m_writeBio) << " m_sslError=" << m_sslError
                              << " errno=" << sysError << log_endl;
  sslReadBuf.reset();
  return false;
}

bool TSK_SSL_Session::sslWrite(const char* bytes, uint64_t length) {
  if (length == 0) return true;  // SSL_write takes no empty write
  int c = SSL_write(m_ssl, bytes, static_cast<int>(length));
  if (c > 0 && static_cast<uint64_t>(c) == length) return true;
  m_sslError = SSL_get_error(m_ssl, c);
  if (isFatalError(m_sslError)) {
    TSK_LOG(E, "TSS", __LINE__) << "sslWrite fatal error " << sslErrorName(m_sslError) << log_endl;
    verifySSLError(__LINE__, c, "SSL_write, size: %d", static_cast<int>(length));
    return false;
  }
  // Not fatal for the connection, but these bytes were not taken: the writer
  // must learn that they are not on their way.
  TSK_LOG(W, "TSS", __LINE__) << "sslWrite non-fatal error " << sslErrorName(m_sslError) << log_endl;
  ERR_clear_error();
  return false;
}

int TSK_SSL_Session::encode(const char* data, uint64_t length) {
  if (!sslWrite(data, length)) return ENCODE_WRITE_FAILED;
  if (!bioRead()) return ENCODE_BIO_FAILED;
  return 0;
}

void TSK_SSL_Session::shutdownSSL() {
  if (m_ssl) SSL_shutdown(m_ssl);
}

int TSK_SSL_Session::verifySSLError(int line, int /*ret*/, const char* format, ...) {
  char command[129];
  va_list args;
  va_start(args, format);
  vsnprintf(command, sizeof command, format, args);
  va_end(args);
  while (unsigned long e = ERR_get_error())
    TSK_LOG(E, "TSS", __LINE__) << "line=" << line << " cmd=[" << command << "] error=" << e << " msg=["
                                << errorText(e) << "]" << log_endl;
  ERR_clear_error();
  return m_sslError;
}

}  // namespace Tessaro
