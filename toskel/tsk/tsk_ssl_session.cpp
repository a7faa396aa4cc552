#include "tsk/tsk_ssl_session.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/err.h>

#include "tsk/clock.h"
#include "tsk/log.h"
#include "tsk/logical_protocols.h"
#include "tsk/super_context.h"
#include "tsk/tsk_ssl_context.h"

namespace Tessaro {

namespace {

const char* const kErrorNames[] = {"SSL_ERROR_NONE",        "SSL_ERROR_SSL",     "SSL_ERROR_WANT_READ",
                                   "SSL_ERROR_WANT_WRITE",  "SSL_ERROR_WANT_X509_LOOKUP",
                                   "SSL_ERROR_SYSCALL",     "SSL_ERROR_ZERO_RETURN"};

// The write BIO: each record OpenSSL makes is appended to the session's
// current target string. A memory BIO instead grew (and cleared) a buffer of
// its own per response, out of which the records were then copied again.
int sinkWrite(BIO* bio, const char* data, int length) {
  auto* sink = static_cast<std::string**>(BIO_get_data(bio));
  if (sink == nullptr || *sink == nullptr || length < 0) return -1;
  (*sink)->append(data, static_cast<size_t>(length));
  return length;
}

long sinkCtrl(BIO* bio, int command, long, void*) {
  auto* sink = static_cast<std::string**>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return sink != nullptr && *sink != nullptr ? static_cast<long>((*sink)->size()) : 0;
    default:
      return 0;
  }
}

int sinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* sinkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tsk write sink");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, sinkWrite);
    BIO_meth_set_ctrl(m, sinkCtrl);
    BIO_meth_set_create(m, sinkCreate);
    return m;
  }();
  return method;
}

// Ciphertext buffers whose writes completed, for any session's next encode:
// a body sent in pieces has a few writes on their way (one still held while
// its completion posts the next) without an allocation per piece, and an
// idle connection holds none of them. Bounded in count and in the size of
// what it keeps.
class CipherShelf {
 public:
  static constexpr size_t kKept = 64;
  static constexpr size_t kLargest = 288 << 10;

  std::shared_ptr<std::string> take() {
    std::string* b = nullptr;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (!m_free.empty()) {
        b = m_free.back();
        m_free.pop_back();
      }
    }
    if (b == nullptr) b = new std::string();
    return std::shared_ptr<std::string>(b, [this](std::string* given) { giveBack(given); });
  }

 private:
  void giveBack(std::string* b) {
    if (b->capacity() <= kLargest) {
      b->clear();
      std::lock_guard<std::mutex> g(m_lock);
      if (m_free.size() < kKept) {
        m_free.push_back(b);
        return;
      }
    }
    delete b;
  }

  std::mutex m_lock;
  std::vector<std::string*> m_free;
};

// Never destroyed: writes still on their way at exit give their buffers back to it.
CipherShelf& cipherShelf() {
  static CipherShelf* const s = new CipherShelf();
  return *s;
}

}  // namespace

void TSK_SSL_Session::encodedTaken() {
  // Posted: a piece's buffer goes back to the shelf once its write let go of
  // it, rather than stay with a connection that may idle for long; a small
  // one stays for the connection's next answer.
  if (m_lastInOut && m_out && m_out->capacity() > kKeptBySession && m_out->capacity() <= CipherShelf::kLargest) {
    m_out.reset();
    m_lastInOut = false;
  }
}

TSK_SSL_Session::TSK_SSL_Session(LP_Interface* lp, TSK_SSL_Context* context)
    : Logical_Protocol(lp), m_context(context) {
  readSize = READ_SIZE;
  m_ssl = context ? context->newSession() : nullptr;
  if (!m_ssl) return;
  m_sink.target = &m_waiting;
  m_readBio = BIO_new(BIO_s_mem());
  m_writeBio = sinkMethod() != nullptr ? BIO_new(sinkMethod()) : nullptr;
  if (m_writeBio != nullptr) BIO_set_data(m_writeBio, &m_sink.target);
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

namespace {

Logical_Protocol* makeLayer(LP_Interface* lp, const Logical_Protocol_Parm* parm) {
  // Made even without a usable SSL object: the layer then refuses the
  // connection instead of leaving it to run in plain text.
  return new TSK_SSL_Session(lp, parm ? parm->ssl : nullptr);
}

}  // namespace

void TSK_SSL_Session::registerLayer() { Logical_Protocols::setLayerMaker(PROTOCOL_SSL, makeLayer); }

bool TSK_SSL_Session::isFatalError(int code) {
  return !(code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ||
           code == SSL_ERROR_ZERO_RETURN);
}

std::string TSK_SSL_Session::sslErrorName(int code) {
  const char* name = code >= 0 && code <= SSL_ERROR_ZERO_RETURN ? kErrorNames[code] : "SSL error not listed";
  return std::to_string(code) + " [" + name + "]";
}

bool TSK_SSL_Session::haveLeftOverData() {
  return sslReadBuf.size > 0 || (m_readBio && BIO_pending(m_readBio) > 0);
}

uint64_t TSK_SSL_Session::estimatedReadSize(uint64_t n) {
  // At least one whole record; beyond that what the layer above asks, since
  // records that span reads wait in the read BIO. Rounding up to a further
  // record made every request read (20480 bytes) outgrow a message's own
  // buffer, so each read took and gave back a heap block.
  return n <= READ_SIZE ? static_cast<uint64_t>(READ_SIZE) : n;
}

void TSK_SSL_Session::drainErrors(const char* label) {
  while (unsigned long e = ERR_get_error())
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << label << e << " [" << TSK_SSL_Context::errorText(e) << "]" << log_endl;
}

bool TSK_SSL_Session::bioWrite(const char* bytes, int64_t length) {
  int64_t written = 0;
  while (written < length) {
    int64_t rest = length - written;
    int w = BIO_write(m_readBio, bytes + written, rest > INT32_MAX ? INT32_MAX : static_cast<int>(rest));
    if (w <= 0) {
      if (BIO_should_retry(m_readBio))
        TSK_LOG(W, "TSS", __LINE__) << logPrefix() << "bioWrite: *** warning, should retry in BIO_write" << log_endl;
      drainErrors("bioWrite: error ");
      return false;
    }
    written += w;
  }
  return true;
}

int TSK_SSL_Session::pendingCiphertext() {
  return m_waiting.size() > INT32_MAX ? INT32_MAX : static_cast<int>(m_waiting.size());
}

int TSK_SSL_Session::readCiphertext(char* into, int room) {
  const size_t n = room > 0 ? std::min(static_cast<size_t>(room), m_waiting.size()) : 0;
  if (n == 0) return 0;
  std::memcpy(into, m_waiting.data(), n);
  m_waiting.erase(0, n);
  return static_cast<int>(n);
}

bool TSK_SSL_Session::bioRead() {
  m_lastInOut = false;
  const int pending = pendingCiphertext();
  m_encoded.allocBuffer(static_cast<uint64_t>(pending));
  if (pending == 0) return true;
  const int r = readCiphertext(m_encoded.data, static_cast<int>(m_encoded.capacity));
  if (r < 0) return false;
  m_encoded.size += static_cast<uint64_t>(r);
  m_encoded.data[m_encoded.size] = '\0';
  return true;
}

bool TSK_SSL_Session::sslRead() {
  if (sslReadBuf.size > 0)
    TSK_LOG(W, "TSS", __LINE__) << logPrefix() << "sslRead: WARNING before SSL_read sslReadBuf not empty sslReadBuf="
                                << TSK_LP_BUFFER::to_string(sslReadBuf) << log_endl;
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
  TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "sslRead fatal error " << sslErrorName(m_sslError) << log_endl;
  verifySSLError(__LINE__, c, "SSL_read, alocated: %d", static_cast<int>(sslReadBuf.capacity));
  TSK_LOG(D, "TSS", __LINE__) << logPrefix() << "sslRead: rbio pending=" << BIO_pending(m_readBio)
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
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "sslWrite fatal error " << sslErrorName(m_sslError) << log_endl;
    verifySSLError(__LINE__, c, "SSL_write, size: %d", static_cast<int>(length));
    return false;
  }
  // Not fatal for the connection, but these bytes were not taken: the writer
  // must learn that they are not on their way.
  TSK_LOG(W, "TSS", __LINE__) << logPrefix() << "sslWrite non-fatal error " << sslErrorName(m_sslError) << log_endl;
  ERR_clear_error();
  return false;
}

void TSK_SSL_Session::beginEncode(uint64_t length) {
  // The buffer of the last write is filled again once that write let go of
  // it (the session keeps a small one, and a whole answer too large for the
  // shelf); else one comes off the shelf, where a piece's buffer goes back
  // once its write let go of it.
  if (m_out && m_out.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    m_out = cipherShelf().take();
  }
  // Room for the records of this encode, so that appending them never moves
  // the ones before.
  const uint64_t records = length / kRecord + 1;
  m_out->reserve(m_waiting.size() + length + records * kRecordOverhead);
  // Ciphertext made meanwhile (a message after the handshake) goes first,
  // then OpenSSL writes this encode's records straight into the buffer.
  m_out->assign(m_waiting);
  m_waiting.clear();
  m_sink.target = m_out.get();
}

int TSK_SSL_Session::endEncode(bool written) {
  m_sink.target = &m_waiting;
  if (!written) {
    // Nothing goes out for this encode; what was made waits as before.
    m_waiting.swap(*m_out);
    m_out->clear();
    return ENCODE_WRITE_FAILED;
  }
  m_lastInOut = true;
  return 0;
}

int TSK_SSL_Session::encode(const char* data, uint64_t length) {
  phase |= PHASE_APP_READY;
  if (m_ssl == nullptr) return ENCODE_WRITE_FAILED;
  beginEncode(length);
  return endEncode(sslWrite(data, length));
}

int TSK_SSL_Session::encode(const char* head, uint64_t headLength, const char* tail, uint64_t tailLength) {
  phase |= PHASE_APP_READY;
  if (m_ssl == nullptr) return ENCODE_WRITE_FAILED;
  // OpenSSL cuts one write into records of at most 16384 bytes (or a
  // negotiated smaller length, which divides it): the first 16384 bytes
  // joined, then the rest of the tail as it is, make the very same records.
  if (tailLength == 0) return encode(head, headLength);
  if (headLength == 0) return encode(tail, tailLength);
  if (headLength >= kRecord || headLength + tailLength <= kRecord)
    return Logical_Protocol::encode(head, headLength, tail, tailLength);
  const uint64_t firstTail = kRecord - headLength;
  char first[kRecord];
  std::memcpy(first, head, headLength);
  std::memcpy(first + headLength, tail, firstTail);
  beginEncode(headLength + tailLength);
  const bool written = sslWrite(first, kRecord) && sslWrite(tail + firstTail, tailLength - firstTail);
  return endEncode(written);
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
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "line=" << line << " cmd=[" << command << "] error=" << e << " msg=["
                                << TSK_SSL_Context::errorText(e) << "]" << log_endl;
  ERR_clear_error();
  return m_sslError;
}

int TSK_SSL_Session::evaluate(Message_t* message) {
  if (Super_Context::s_logLpMessage && context)
    Super_Context::logMessage(__FILE__, __LINE__, message->type, message->IoResult, message->transferred, nullptr,
                              message->id.load(), handle, context->id.load(), context);
  m_current = message;
  int result;
  if (message->IoResult != 0) {
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "evaluate: error=" << message->IoResult << log_endl;
    result = processError(message, message->IoResult);
  } else {
    switch (message->type) {
      case MSG_TYPE_ACCEPT:
        result = onAccept(message);
        break;
      case MSG_TYPE_CONNECT:
        result = onConnect(message);
        break;
      case MSG_TYPE_READ:
        result = onRecv(message);
        break;
      case MSG_TYPE_WRITE:
        result = onSend(message);
        break;
      default:
        result = callEncapsulated(message, true);
        break;
    }
  }
  if (result != Toskel::CONTEXT_EVALUATE_CONTINUE) sslReadBuf.reset();
  m_current = nullptr;
  return result;
}

int TSK_SSL_Session::onAccept(Message_t* message) {
  m_refusing = false;
  if (!m_ssl) {
    // No SSL object from the context: this connection cannot be secured.
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "[TSK_SSL] no SSL session for this connection, refused" << log_endl;
    error = 1;
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  phase = PHASE_HANDSHAKE;
  SSL_set_accept_state(m_ssl);
  m_handshakeStart = clock().seconds();
  int r = read(message);
  if (r != Toskel::CONTEXT_EVALUATE_CONTINUE)
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "[TSK_SSL] error in first read after onAccept" << log_endl;
  return r;
}

bool TSK_SSL_Session::armReadTimeout() {
  // Only an accepted handshake is timed here: once it is over, the layer
  // above sets the connection's idle time-out.
  if (m_handshakeStart == 0 || !(phase & PHASE_HANDSHAKE) || m_context == nullptr) return true;
  long left = -1;
  if (m_context->handshakeTimeout > 0) {
    left = static_cast<long>(m_context->handshakeTimeout) - static_cast<long>(clock().seconds() - m_handshakeStart);
    if (left <= 0) {
      TSK_LOG(W, "TSS", __LINE__) << logPrefix() << "[TSK_SSL] handshake not complete within "
                                  << m_context->handshakeTimeout << " s, closed" << log_endl;
      return false;
    }
  }
  const long seconds = nearerWait(left, m_context->idleTimeout);
  if (seconds > 0 && handle != nullptr) setReceiveTimeout(static_cast<int>(seconds));
  return true;
}

int TSK_SSL_Session::onConnect(Message_t* message) {
  if (!m_ssl) {
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "[TSK_SSL] no SSL session for this connection, refused" << log_endl;
    return processError(message, SSL_ERROR_SSL);
  }
  phase = PHASE_HANDSHAKE;
  SSL_set_connect_state(m_ssl);
  if (!sslRead() || !bioRead()) return processError(message, failureCode());
  if (m_encoded.size == 0) {
    TSK_LOG(W, "TSS", __LINE__) << logPrefix() << "onConnect sem nada para enviar..." << log_endl;
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  long e = m_lps->HandleWrite(m_encoded.data, m_encoded.size, this);
  return e == 0 ? Toskel::CONTEXT_EVALUATE_CONTINUE : processError(message, static_cast<int>(e));
}

int TSK_SSL_Session::onRecv(Message_t* message) {
  if (!m_ssl) return processError(message, SSL_ERROR_SSL);
  return (phase & PHASE_CONNECTED) ? onRecvConnected(message) : onRecvHandshaking(message);
}

int TSK_SSL_Session::passUp() {
  // Emptied before the hand-over, so that the read the layer above asks for
  // on the way does not take these bytes for left-over input. Nothing
  // decrypts into the buffer until the hand-over returns.
  uint64_t n = sslReadBuf.size;
  sslReadBuf.size = 0;
  return callEncapsulated(MSG_TYPE_READ, 0, sslReadBuf.data, n, true);
}

int TSK_SSL_Session::handshakeDone() {
  phase = (phase & ~static_cast<uint32_t>(PHASE_HANDSHAKE)) | PHASE_CONNECTED | PHASE_APP_READY;
  return callEncapsulated(side == SIDE_SERVER ? MSG_TYPE_ACCEPT : MSG_TYPE_CONNECT, 0, nullptr, 0, true);
}

int TSK_SSL_Session::onRecvHandshaking(Message_t* message) {
  if (!bioWrite(message->data, static_cast<int64_t>(message->transferred))) {
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "[TSK_SSL] onRecvHandshaking: error after bioWrite" << log_endl;
    return processError(message, failureCode());
  }
  // Drives the handshake; application bytes of the client's last flight stay in sslReadBuf.
  if (!sslRead()) {
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "[TSK_SSL] onRecvHandshaking: error after sslRead" << log_endl;
    return processError(message, failureCode());
  }
  if (!bioRead()) {
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "[TSK_SSL] onRecvHandshaking: error after bioRead" << log_endl;
    return processError(message, failureCode());
  }
  if (m_encoded.size > 0) {
    // The handshake goes on when this write completes (onSend).
    long e = m_lps->HandleWrite(m_encoded.data, m_encoded.size, this);
    if (e == 0) return Toskel::CONTEXT_EVALUATE_CONTINUE;
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "[TSK_SSL] onRecvHandshaking: error " << e
                                << " after m_lps->HandleWrite" << log_endl;
    return processError(message, static_cast<int>(e));
  }
  if (!SSL_is_init_finished(m_ssl)) return read(message);
  int r = handshakeDone();
  if (r != Toskel::CONTEXT_EVALUATE_CONTINUE)
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "[TSK_SSL] onRecvHandshaking: error " << r
                                << " after callEncapsultaed" << log_endl;
  return r;
}

int TSK_SSL_Session::onSend(Message_t* message) {
  if (m_refusing) return processError(message, SSL_ERROR_SSL);
  if (phase & PHASE_CONNECTED) return callEncapsulated(message, true);
  if (!m_ssl || !SSL_is_init_finished(m_ssl)) return read(message);
  int r = handshakeDone();
  if (r != Toskel::CONTEXT_EVALUATE_CONTINUE)
    TSK_LOG(E, "TSS", __LINE__) << logPrefix()
                                << "onSend: error after call encapsulated just after SSL_is_init_finished" << log_endl;
  return r;
}

int TSK_SSL_Session::onRecvConnected(Message_t* message) {
  // Plaintext kept from earlier (the client's last handshake flight, or a
  // record read before the layer above asked) goes up before anything else.
  if (message->transferred == 0 && sslReadBuf.size > 0) return passUp();
  if (message->transferred > 0 && !bioWrite(message->data, static_cast<int64_t>(message->transferred))) {
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "onRecvConnected: erro em bioWrite" << log_endl;
    return processError(message, failureCode());
  }
  if (sslReadBuf.size > 0) {
    // Not dropped: it goes up now, the new ciphertext waits in the read BIO.
    TSK_LOG(W, "TSS", __LINE__) << logPrefix() << "onRecvConnected before reset WARNING sslReadBuf not empty sslReadBuff="
                                << TSK_LP_BUFFER::to_string(sslReadBuf) << log_endl;
    return passUp();
  }
  if (!sslRead()) {
    TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "onRecvConnected: processing error or EOF in SSL_read" << log_endl;
    return processError(message, failureCode());
  }
  if (sslReadBuf.size > 0) {
    if (sslReadBuf.size > sslReadBuf.capacity)
      TSK_LOG(W, "TSS", __LINE__) << logPrefix() << "onRecvConnected: WARNING invalid space sslReadBuf="
                                  << TSK_LP_BUFFER::to_string(sslReadBuf) << log_endl;
    // One record per message: further records wait in the read BIO and come
    // through the left-over path when the layer above asks for input.
    return passUp();
  }
  // Up to TLS 1.2 a server writes nothing while it reads an open connection
  // but its answer to a client's hello: the refusal, which must not wait
  // for a write of the layer above.
  if (pendingCiphertext() > 0 && SSL_version(m_ssl) < TLS1_3_VERSION) return refuseRenegotiation(message);
  message->transferred = 0;
  if (message->data) message->data[0] = '\0';
  switch (m_sslError) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify: its end of input follows
      return read(message);
    case SSL_ERROR_WANT_WRITE: {
      if (!bioRead()) {
        TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "onRecvConnected: erro em bioRead em WANT WRITE" << log_endl;
        return processError(message, failureCode());
      }
      if (m_encoded.size > 0) {
        long e = m_lps->HandleWrite(m_encoded.data, m_encoded.size, this);
        if (e != 0) {
          TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "onRecvConnected: erro " << e << " no envio de "
                                      << m_encoded.size << "bytes encriptados pela rede em WANT WRITE" << log_endl;
          return processError(message, static_cast<int>(e));
        }
        TSK_LOG(E, "TSS", __LINE__) << logPrefix() << "onRecvConnected: envio pela rede bem sucedido em WANT WRITE"
                                    << log_endl;
      }
      return Toskel::CONTEXT_EVALUATE_CONTINUE;
    }
    default:
      TSK_LOG(E, "TSS", __LINE__) << logPrefix()
                                  << "onRecvConnected: erro no processamento de dados recebidos da rede m_sslError="
                                  << m_sslError << log_endl;
      return processError(message, failureCode());
  }
}

int TSK_SSL_Session::refuseRenegotiation(Message_t* message) {
  TSK_LOG(W, "TSS", __LINE__) << logPrefix() << "renegotiation asked by the client refused, connection closed"
                              << log_endl;
  SSL_shutdown(m_ssl);
  ERR_clear_error();
  if (!bioRead() || m_encoded.size == 0) return processError(message, SSL_ERROR_SSL);
  m_refusing = true;
  phase &= ~PHASE_CONNECTED;
  const long e = m_lps->HandleWrite(m_encoded.data, m_encoded.size, this);
  if (e != 0) return processError(message, static_cast<int>(e));
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

std::string TSK_SSL_Session::farewell() {
  if (m_ssl == nullptr || error || m_refusing || !(phase & PHASE_CONNECTED) || !SSL_is_init_finished(m_ssl))
    return std::string();
  // The context's sessions shut down quietly (nothing is sent when a
  // session is tidied after an error); this one says it ends.
  SSL_set_quiet_shutdown(m_ssl, 0);
  if (SSL_shutdown(m_ssl) < 0) {
    ERR_clear_error();
    return std::string();
  }
  // Ciphertext made outside an encode waits in m_waiting, the close_notify last.
  std::string bytes;
  bytes.swap(m_waiting);
  return bytes;
}

void TSK_SSL_Session::close() {
  if (!error || phase == 0) return;
  if (m_ssl && SSL_clear(m_ssl) != 1) shutdownSSL();
  phase = 0;
}

}  // namespace Tessaro
