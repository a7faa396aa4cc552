/*
 * Runs TLS over a TCP socket with OpenSSL, as client or as server. A client goes from Connect
 * through connectSession to Initialize, which builds context and session, and then to
 * runHandshake; a listener accepts a plain connection, copies its options to it and runs the same
 * two steps on it in HandShakeSslWT. Options must be set before Initialize, because SetOption
 * refuses changes while a context exists; freeSSL opens them again. Send and ReceiveProt then move
 * data through the session, and they depend on the blocking mode and the cleared auto-retry that a
 * successful handshake leaves behind. Failures are reported through onError, timedOut and
 * SetLastError, and OpenSSL's per-thread error queue is emptied along the way so that old entries
 * do not distort later results.
 */
#include "security/sslsocket.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "security/certaccess.h"
#include "security/x509parser.h"

namespace {

// A peer that accepts the connection and never answers must not hold a
// program's thread: the handshake gives up after this many seconds and the
// attempt fails like any other failed handshake.
std::atomic<int> g_handshakeSeconds{30};

// The monotonic clock is not moved by changes to the system time, so a deadline built on it holds.
// Only differences between two values mean anything.
long long monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Empties this thread's error queue under the initialisation lock.
void clearErrorsLocked() {
  // SSL_get_error also looks at this queue, so an entry left over from an earlier call could make
  // a harmless result look like a protocol failure.
  tCriticalSectionLock g(GetSLLInitCRSec());
  ERR_clear_error();
}

// Password callback for the PEM readers. Having a callback even when there is no pass phrase keeps
// OpenSSL from prompting on the terminal; a null one gives length 0. A pass phrase that does not
// fit is cut to leave room for the terminator: with size 8 and ten characters, seven are copied,
// buffer[7] is zero and 7 is returned.
int copyPassPhrase(char* buffer, int size, int, void* userdata) {
  const char* pass = static_cast<const char*>(userdata);
  if (pass == nullptr || size <= 0) return 0;
  int n = static_cast<int>(strlen(pass));
  if (n > size - 1) n = size - 1;
  memcpy(buffer, pass, static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

// The first object of a PEM file (a certificate or a key) as read decodes
// it; null, with the error queue left empty, when the file cannot be opened
// or holds none.
template <class T>
T* readPemFile(const char* path, T* (*read)(FILE*, T**, pem_password_cb*, void*), const char* passPhrase) {
  FILE* f = path != nullptr ? fopen(path, "r") : nullptr;
  if (f == nullptr) return nullptr;
  // The cast only satisfies the reader's untyped argument; copyPassPhrase reads the text and does
  // not change it. The returned object belongs to the caller.
  T* object = read(f, nullptr, copyPassPhrase, const_cast<char*>(passPhrase));
  fclose(f);
  if (object == nullptr) ERR_clear_error();
  return object;
}

bool bitSet(unsigned char flags, unsigned char mask) { return (flags & mask) != 0; }

// A descriptor set is an array of longs; the guarded buffers that hold one
// need not be aligned, so its words are copied in and out.
size_t fdWordOffset(int fd) { return static_cast<size_t>(fd) / (8 * sizeof(long)) * sizeof(long); }
// Goes with fdWordOffset to find one descriptor in a set. With 8-byte longs, descriptor 70 lies in
// the word at byte offset 70 / 64 * 8 = 8, at bit 70 % 64 = 6.
unsigned long fdBit(int fd) { return 1UL << (static_cast<unsigned>(fd) % (8 * sizeof(long))); }

// OpenSSL writes to the descriptor with write(2): a peer that has gone away
// would raise SIGPIPE and end a host that does not ignore it. The signal is
// held back on this thread for the call and a SIGPIPE it raised is taken.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE pending before the guard belongs to the host. It is noted here so that the
    // destructor leaves it pending instead of swallowing it.
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigPipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // The zero time-out makes this a poll, so the destructor cannot hang if the signal is gone
        // by now. An interruption by another signal only repeats it.
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    // The mask goes back only after the signal has been taken; the other way round, a pending
    // SIGPIPE would be delivered at this point. Restoring the saved mask, rather than unblocking
    // SIGPIPE, keeps a block the caller had set itself.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

int tSSLSocketAPI::HandshakeSeconds() { return g_handshakeSeconds.load(); }
// Zero and negative values become 1, so a handshake always has some time. The value is shared by
// the whole process, and runHandshake reads it once at its start, so a change touches only later
// handshakes.
void tSSLSocketAPI::SetHandshakeSeconds(int seconds) { g_handshakeSeconds.store(seconds > 0 ? seconds : 1); }

tSocketBase* NewTlsClientSocket(const char* host, unsigned short port) {
  // The caller owns the returned object. It has no TLS context yet, so its options can still be
  // changed until Connect builds one.
  return new tSSLSocketClientAPI(host, port, 1);
}

// ---- construction ----

tSSLSocketAPI::tSSLSocketAPI(const char* host, unsigned short port_, int type) : tSocket(host, port_, type) {
  srvName = host;
  // hostName is what makeSession sends as the server name in the handshake, while srvName serves
  // the error reports and resetSSLConn.
  hostName = host;
  port = port_;
  constructCommon();
}

tSSLSocketAPI::tSSLSocketAPI(unsigned int address, unsigned short port_, int type) : tSocket(address, port_, type) {
  // Only srvName is filled from the address. hostName is not set here, and makeSession sends no
  // server name while it is empty.
  GetIPStr(srvName);
  port = port_;
  constructCommon();
}

tSSLSocketAPI::tSSLSocketAPI() : tSocket() { constructCommon(); }

void tSSLSocketAPI::constructCommon() {
  peerCertificateStatusCode = 1;
  // All pointers must be null before the copy below, because SetOption frees the old text of each
  // field it sets.
  options = SSLOptions();
  // Copies the defaults deeply: this socket owns its own texts and configuration record, so later
  // changes to either side do not reach the other.
  SetOption(optCopyAll, SSLOptionsDefault());
}

tSSLSocketAPI::~tSSLSocketAPI() {
  freeSSLOptions(&options);
  // The socket owns its certificate source, whether it came from the factory or was handed in
  // through SetCertificateAccess.
  delete certificateAccess;
  certificateAccess = nullptr;
  delete peerCertificateParser;
  peerCertificateParser = nullptr;
  X509_free(peerCertificate);
  peerCertificate = nullptr;
  // The session is shut down and the descriptor closed first, then session and context are freed.
  // Neither step reads the options released above.
  tSSLSocketAPI::cleanSSL();
  tSSLSocketAPI::freeSSL();
  // This drops the socket's own reference. The context held a separate one, which went with it in
  // freeSSL.
  EVP_PKEY_free(dhParams);
  dhParams = nullptr;
}

// ---- options ----

int tSSLSocketAPI::SetOption(SSLOptionCode code, ...) {
  // Options shape the context: once it exists they are fixed.
  if (sslCtx != nullptr) return 0;
  // The type of the variable argument depends on the code, and the compiler cannot check it: int
  // for flags, const char* for texts, an index followed by a text for certificate and key files,
  // and a record pointer for optCopyAll and optCertificateConfig.
  va_list ap;
  va_start(ap, code);
  auto setBit = [](unsigned char& flags, int bit, int on) {
    const unsigned char mask = static_cast<unsigned char>(1u << bit);
    flags = static_cast<unsigned char>(on ? (flags | mask) : (flags & ~mask));
  };
  // Stores a private copy and treats an empty text like null, so a field that is not null holds at
  // least one character. strdup pairs with the free used here. The old text is freed first, so the
  // new one must not point into it.
  auto setText = [](char*& field, const char* text) {
    free(field);
    field = nullptr;
    if (text != nullptr && *text != '\0') field = strdup(text);
  };
  const int c = static_cast<int>(code);
  // The codes 1 to 7 are also the bit numbers in protocolFlags: optTLSv1_3 is 5 and sets 1 << 5,
  // which is kProtoTLSv1_3.
  if (c >= 1 && c <= 7) {
    setBit(options.protocolFlags, c, va_arg(ap, int));
  } else if (c >= 9 && c <= 12) {
    // Codes 9 to 12 map to bits 0 to 3: optSSLOpAll is 10 and so sets bit 1, kFeatSSLOpAll.
    setBit(options.featureFlags, c - 9, va_arg(ap, int));
  } else {
    switch (c) {
      case optNone: (void)va_arg(ap, int); break;
      // A two-bit number in bits 4 and 5, not a flag. The value 2 is stored as 0x20, and only the
      // low two bits of a larger value are kept. Initialize turns it into a cache size.
      case optSessionCache:
        options.featureFlags =
            static_cast<unsigned char>((options.featureFlags & ~0x30) | ((va_arg(ap, int) & 3) << 4));
        break;
      case optPassPhrase: setText(options.passPhrase, va_arg(ap, const char*)); break;
      case optCertificateFile:
      case optKeyFile: {
        const int index = va_arg(ap, int);
        const char* text = va_arg(ap, const char*);
        // An index outside 0 to 3 changes nothing, and the call still returns 1.
        if (index >= 0 && index <= 3)
          setText(c == optCertificateFile ? options.certificateFiles[index] : options.keyFiles[index], text);
        break;
      }
      case optDHFile: setText(options.dhFile, va_arg(ap, const char*)); break;
      case optCopyAll: {
        const SSLOptions* o = va_arg(ap, const SSLOptions*);
        // Copying a record onto itself would free each text just before it is duplicated, so that
        // case is left out, as is null.
        if (o == nullptr || o == &options) break;
        SetOption(optNone, 0);
        // Every field goes through a nested SetOption call, so the rules for copying, freeing and
        // empty texts are kept in one place. A field added to SSLOptions needs a line in this list
        // and, if accepted connections should have it, in SetOptions.
        for (int bit = 1; bit <= 7; ++bit)
          SetOption(static_cast<SSLOptionCode>(bit), (o->protocolFlags >> bit) & 1);
        SetOption(optSessionCache, (o->featureFlags >> 4) & 3);
        for (int bit = 0; bit <= 3; ++bit)
          SetOption(static_cast<SSLOptionCode>(9 + bit), (o->featureFlags >> bit) & 1);
        SetOption(optPassPhrase, o->passPhrase);
        SetOption(optCertificateConfig, o->certificateConfig);
        for (int i = 0; i < 4; ++i) SetOption(optCertificateFile, i, o->certificateFiles[i]);
        for (int i = 0; i < 4; ++i) SetOption(optKeyFile, i, o->keyFiles[i]);
        SetOption(optDHFile, o->dhFile);
        SetOption(optExtraBit0, o->extraFlags & 1);
        SetOption(optVerbose, (o->extraFlags >> 1) & 1);
        SetOption(optExtraText, o->extraText);
        SetOption(optCipherList, o->cipherList);
        SetOption(optFeatureBit6, (o->featureFlags >> 6) & 1);
        SetOption(optAcceptSelfSigned, o->peerFlags & 1);
        break;
      }
      case optExtraBit0:
      // The codes 18 and 19 minus 18 give bits 0 and 1 of extraFlags; bit 1 is kExtraVerbose.
      case optVerbose: setBit(options.extraFlags, c - optExtraBit0, va_arg(ap, int)); break;
      case optExtraText: setText(options.extraText, va_arg(ap, const char*)); break;
      case optCipherList: setText(options.cipherList, va_arg(ap, const char*)); break;
      case optFeatureBit6: setBit(options.featureFlags, 6, va_arg(ap, int)); break;
      case optCertificateConfig: {
        const CertificateAccessConfig* config = va_arg(ap, const CertificateAccessConfig*);
        // For the record already held, the delete below would destroy the source of the copy.
        if (config == options.certificateConfig) break;
        delete options.certificateConfig;
        // A full copy of the four maps and the factory parameters; the caller keeps its own
        // record. Null removes the configuration.
        options.certificateConfig = config != nullptr ? new CertificateAccessConfig(*config) : nullptr;
        break;
      }
      case optAcceptSelfSigned: setBit(options.peerFlags, 0, va_arg(ap, int)); break;
      default: break;
    }
  }
  va_end(ap);
  return 1;
}

void tSSLSocketAPI::SetOptions(const SSLOptions& o) {
  // Unlike optCopyAll, this copy leaves out the message callback flag and the certificate
  // configuration. The accept methods therefore pass optCertificateConfig in a call of its own.
  for (int bit = 1; bit <= 7; ++bit) SetOption(static_cast<SSLOptionCode>(bit), (o.protocolFlags >> bit) & 1);
  SetOption(optSessionCache, (o.featureFlags >> 4) & 3);
  SetOption(optCAInvalid, o.featureFlags & 1);
  SetOption(optSSLOpAll, (o.featureFlags >> 1) & 1);
  SetOption(optInfoCallback, (o.featureFlags >> 3) & 1);
  SetOption(optPassPhrase, o.passPhrase);
  for (int i = 0; i < 4; ++i) SetOption(optCertificateFile, i, o.certificateFiles[i]);
  for (int i = 0; i < 4; ++i) SetOption(optKeyFile, i, o.keyFiles[i]);
  SetOption(optDHFile, o.dhFile);
  SetOption(optExtraBit0, o.extraFlags & 1);
  SetOption(optVerbose, (o.extraFlags >> 1) & 1);
  SetOption(optExtraText, o.extraText);
  SetOption(optCipherList, o.cipherList);
  SetOption(optFeatureBit6, (o.featureFlags >> 6) & 1);
  SetOption(optAcceptSelfSigned, o.peerFlags & 1);
}

void tSSLSocketAPI::setProtocol(const SSLOptions& from) {
  // Takes over only the version bits 1 to 5. Bits 6 and 7 describe this socket's own DH parameters
  // and stay as they are.
  for (int bit = 1; bit <= 5; ++bit) SetOption(static_cast<SSLOptionCode>(bit), (from.protocolFlags >> bit) & 1);
}

void tSSLSocketAPI::InitializeVars() {
  initVar = 0;
  // Server sessions are tagged with this value through SSL_CTX_set_session_id_context.
  // Initialize(0) skips this method and keeps the value in place.
  sessionIdContext = 1;
}

const SSL_METHOD* tSSLSocketAPI::InitializeMethod() { return TLS_server_method(); }

// ---- context and session ----

void tSSLSocketAPI::applyContextOptions() {
  // With quiet shutdown SSL_shutdown marks the session as closed without sending a close notice or
  // waiting for one, so closing does not hang on a silent peer.
  SSL_CTX_set_quiet_shutdown(sslCtx, 1);
  const char* list = options.cipherList;
  const bool verbose = bitSet(options.extraFlags, sslopt::kExtraVerbose);
  // Without a list the library's default stays, with every TLS 1.3 suite.
  const bool listTaken = list == nullptr || SSL_CTX_set_cipher_list(sslCtx, list) == 1;
  // A list in which OpenSSL finds no usable cipher is not fatal: the library's own list stays, and
  // only the error entry is removed.
  if (list != nullptr && !listTaken) ERR_clear_error();
  if (listTaken || !verbose) {
    // SSL_CTX_set_cipher_list covers TLS 1.2 and below, so the TLS 1.3 suites need this separate
    // call. The default list "ALL" names none of the five standard suites, and all five are set.
    const std::string suites = GetTLS1_3CiphersMissingInList(list);
    if (SSL_CTX_set_ciphersuites(sslCtx, suites.c_str()) != 1) ERR_clear_error();
  }
  if (bitSet(options.featureFlags, sslopt::kFeatSSLOpAll)) SSL_CTX_set_options(sslCtx, sslopt::kSslOpAll);
  // Lets the library go on by itself after records that carry no data. It is in force during the
  // handshake; runHandshake clears it on the new session once that has succeeded.
  SSL_CTX_set_mode(sslCtx, SSL_MODE_AUTO_RETRY);
  // Options are only added, so nothing here turns a version on again: a version is refused when
  // its bit in protocolFlags is clear. With bits 4 and 5 set, TLS 1.2 and 1.3 remain.
  SSL_CTX_set_options(sslCtx, SSLProtocolOptions(options.protocolFlags));
  if (nType == 2) SSL_CTX_set_read_ahead(sslCtx, 1);
  if (bitSet(options.featureFlags, sslopt::kFeatInfoCallback)) SSL_CTX_set_info_callback(sslCtx, apps_ssl_info_callback);
}

bool tSSLSocketAPI::makeSession() {
  // The session takes its settings from the context at this moment. Certificates, verification and
  // DH parameters must therefore be in the context before makeSession runs.
  ssl = SSL_new(sslCtx);
  if (ssl == nullptr) {
    showErrors();
    SetLastError(-1, "Unable to create session SSL");
    onError = 1;
    return false;
  }
  if (SSL_clear(ssl) != 1) showErrors();
  // The server name travels in the first handshake message, so it has to be set before the
  // handshake starts.
  if (!hostName.IsEmpty()) SSL_set_tlsext_host_name(ssl, hostName.c_str());
  // BIO_NOCLOSE leaves the descriptor with the socket class: freeing the session does not close
  // it, tSocket::Close does.
  sslBio = BIO_new_socket(Handle(), BIO_NOCLOSE);
  if (sslBio == nullptr) {
    showErrors();
    SetLastError(-1, "Unable to create socket BIO");
    onError = 1;
    return false;
  }
  // The same BIO serves both directions, and the session takes over its single reference. From
  // here sslBio only points to it and must not be freed on its own.
  SSL_set_bio(ssl, sslBio, sslBio);
  if (bitSet(options.featureFlags, sslopt::kFeatMsgCallback)) SSL_set_msg_callback(ssl, msg_cb);
  return true;
}

// Server context (the listener side).
// Both sides build their context the same way; only the method differs.
bool tSSLSocketAPI::createContext() {
  sslMethod = InitializeMethod();
  {
    // The lock keeps threads that open their first sockets together from running the
    // initialisation at once. Repeated calls cost little, since OpenSSL does each part only once.
    tCriticalSectionLock g(GetSLLInitCRSec());
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  }
  // From here until freeSSL, SetOption returns 0 and the options are fixed.
  sslCtx = SSL_CTX_new(sslMethod);
  if (sslCtx == nullptr) {
    showErrors();
    SetLastError(-1, "Unable to initialize context SSL");
    onError = 1;
    return false;
  }
  applyContextOptions();
  return true;
}

// Builds the server side in a fixed order: certificate source, context, certificates, CA chain and
// verification, DH parameters, and the session last. It returns 1 on success. A failure returns 0
// with onError set and may leave a half-built context, which the next Initialize, Close or the
// destructor frees.
int tSSLSocketAPI::Initialize(unsigned char initVars) {
  onError = 0;
  if (sslCtx != nullptr) freeSSL();
  CertificateAccessConfig* config = options.certificateConfig;
  if (config == nullptr || config->serverCert.empty()) {
    SetLastError(-1, "Config NULL");
    onError = 1;
    return 0;
  }
  // The source is made once and kept when the socket is initialised again, so a changed
  // factoryParams map has no effect while one exists.
  if (certificateAccess == nullptr) {
    certificateAccess = CertificateAccessFactory::Create(&config->factoryParams, true);
    if (certificateAccess == nullptr) {
      SetLastError(-1, "Access Factory");
      onError = 1;
      return 0;
    }
  }
  if (initVars) InitializeVars();
  if (!createContext()) return 0;
  // The two-bit option counts in units of 1024 sessions: 2 gives a cache of 2048. Zero leaves
  // OpenSSL's default size.
  const int cacheSize = (options.featureFlags >> 4) & 3;
  if (cacheSize > 0) SSL_CTX_sess_set_cache_size(sslCtx, cacheSize * 1024);
  // OpenSSL needs this tag to resume sessions on a server that asks for client certificates;
  // without it such a resumption fails.
  SSL_CTX_set_session_id_context(sslCtx, reinterpret_cast<const unsigned char*>(&sessionIdContext),
                                 sizeof sessionIdContext);
  if (!RegisterCertificateToUse(certificateAccess, &config->serverCert)) {
    SetLastError(-1, "Register Server Certificate");
    onError = 1;
    return 0;
  }
  // OpenSSL keeps one certificate per key type, so the second map adds to the first when the types
  // differ, such as RSA and ECDSA. With equal types it takes the place of the first.
  if (!config->secondServerCert.empty() && !RegisterCertificateToUse(certificateAccess, &config->secondServerCert)) {
    SetLastError(-1, "Register Second Server Certificate");
    onError = 1;
    return 0;
  }
  // A CA chain that cannot be registered does not stop the start. It is recorded in
  // kFeatCAInvalid, which GetInfoState shows as "invalid".
  if (RegisterCertificateCA(certificateAccess, &config->serverCert)) {
    SSL_CTX_set_default_verify_paths(sslCtx);
    verify_level = cliCertVerify;
    SSL_CTX_set_verify(sslCtx, GetOpenSSLCLientVerifyLevel(cliCertVerify, enableGetPeerCertificate != 0),
                       verify_callback_https);
  } else {
    options.featureFlags |= sslopt::kFeatCAInvalid;
  }
  {
    tCriticalSectionLock g(GetSLLInitCRSec());
    // The result is not checked: a server without DH parameters still works with the other key
    // exchanges.
    RegisterDHParameters();
  }
  // Optional steps above may have left entries behind, and the handshake needs an empty queue for
  // SSL_get_error to be reliable.
  ERR_clear_error();
  return makeSession() ? 1 : 0;
}

bool tSSLSocketAPI::RegisterCertificateToUse(CertificateAccess* source, const tCertificateParams* params) {
  if (sslCtx == nullptr || source == nullptr || params == nullptr) return false;
  X509* cert = source->ReadCertificate(*params);
  if (cert == nullptr) return false;
  // The context takes its own reference, so the certificate is released here whether or not it was
  // accepted.
  const int used = SSL_CTX_use_certificate(sslCtx, cert);
  X509_free(cert);
  // A source without a configured key is a valid case: the certificate alone then decides the
  // result.
  if (!source->HasPrivateKeyConfigured(*params)) {
    if (used <= 0) ERR_clear_error();
    return used > 0;
  }
  EVP_PKEY* key = source->ReadPrivateKey(*params);
  if (key == nullptr) {
    ERR_clear_error();
    return false;
  }
  int keyed;
  {
    tCriticalSectionLock g(GetSLLInitCRSec());
    keyed = SSL_CTX_use_PrivateKey(sslCtx, key);
  }
  EVP_PKEY_free(key);
  if (keyed <= 0) {
    ERR_clear_error();
    return false;
  }
  // Compares the certificate loaded last with its key, so a mismatch shows up here at start and
  // not in the first handshake.
  const bool matches = SSL_CTX_check_private_key(sslCtx) == 1;
  if (!matches) ERR_clear_error();
  return matches;
}

bool tSSLSocketAPI::RegisterCertificateCA(CertificateAccess* source, const tCertificateParams* params) {
  if (sslCtx == nullptr || source == nullptr || params == nullptr) return false;
  auto it = params->find("cert.filename");
  // A map without "cert.filename" is treated as having an empty name.
  const std::string file = it != params->end() ? it->second : std::string();
  if (source->registeredCAFiles.count(file) != 0) return true;
  std::vector<X509*> list;
  const bool read = source->ReadCACertificate(*params, list, bitSet(options.extraFlags, sslopt::kExtraVerbose));
  bool ok = read;
  // Every certificate in the list ends up either with the context or freed, also when the read
  // failed halfway. If the second of three is refused, the first stays in the context, the second
  // and third are freed and the result is false.
  for (X509* cert : list) {
    // The context takes the certificate over when it is added.
    if (!ok || SSL_CTX_add_extra_chain_cert(sslCtx, cert) != 1) {
      X509_free(cert);
      ok = false;
    }
  }
  if (!ok) {
    ERR_clear_error();
    return false;
  }
  // The name is noted only after the whole chain went in, so a file that failed is read again at
  // the next attempt.
  source->registeredCAFiles.insert(file);
  return true;
}

EVP_PKEY* tSSLSocketAPI::get_dh512() {
  // A 512-bit group is broken in practice: none is offered.
  return nullptr;
}

EVP_PKEY* tSSLSocketAPI::get_dh2048() {
  // The standard 2048-bit group with generator 2 (RFC 7919, ffdhe2048).
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* key = nullptr;
  if (pctx != nullptr && EVP_PKEY_paramgen_init(pctx) == 1) {
    OSSL_PARAM params[2];
    char group[] = "ffdhe2048";
    // A length of 0 tells OpenSSL to measure the string itself. The name sits in a local array
    // because the parameter takes a non-const pointer, and the array must live until the
    // parameters have been set.
    params[0] = OSSL_PARAM_construct_utf8_string("group", group, 0);
    params[1] = OSSL_PARAM_construct_end();
    // Choosing a named group avoids the slow search for a new prime.
    if (EVP_PKEY_CTX_set_params(pctx, params) != 1 || EVP_PKEY_paramgen(pctx, &key) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(pctx);
  if (key == nullptr) ERR_clear_error();
  return key;
}

bool tSSLSocketAPI::LoadDHParameters(const char* file) {
  EVP_PKEY* params = nullptr;
  bool builtIn = false;
  // The file comes first, and the built-in group steps in when there is no name, no file or no
  // parameters in it. False is therefore returned only when the built-in group cannot be made
  // either.
  if (file != nullptr && *file != '\0') {
    if (BIO* f = BIO_new_file(file, "r")) {
      params = PEM_read_bio_Parameters(f, nullptr);
      BIO_free(f);
    }
  }
  if (params == nullptr) {
    params = get_dh2048();
    builtIn = true;
  }
  ERR_clear_error();
  if (params == nullptr) return false;
  // The old parameters go only once new ones are at hand, so a failed load leaves the earlier ones
  // in place.
  EVP_PKEY_free(dhParams);
  dhParams = params;
  // 0xC0 covers the two DH bits, 6 and 7. Starting from 0x30 (TLS 1.2 and 1.3), a file gives 0x70
  // and the built-in group 0xF0. The flags are written directly because SetOption refuses changes
  // while the context exists.
  options.protocolFlags = static_cast<unsigned char>((options.protocolFlags & ~0xC0) | sslopt::kProtoTempDH |
                                                     (builtIn ? sslopt::kProtoBuiltinDH : 0));
  return true;
}

bool tSSLSocketAPI::RegisterDHParameters() {
  if (sslCtx == nullptr) return false;
  bool loaded;
  // A configured file takes precedence and falls back to the built-in group. Without one, the
  // certificate source is asked for the server's parameters, and there is no fallback if it has
  // none.
  if (options.dhFile != nullptr) {
    loaded = LoadDHParameters(options.dhFile);
  } else {
    EVP_PKEY* params = nullptr;
    if (certificateAccess != nullptr && options.certificateConfig != nullptr)
      params = certificateAccess->ReadDHParams(options.certificateConfig->serverCert);
    loaded = params != nullptr;
    if (loaded) {
      EVP_PKEY_free(dhParams);
      dhParams = params;
      options.protocolFlags = static_cast<unsigned char>((options.protocolFlags & ~0xC0) | sslopt::kProtoTempDH);
    }
  }
  if (loaded && dhParams != nullptr) {
    // The context takes its own reference.
    if (EVP_PKEY_up_ref(dhParams) != 1 || SSL_CTX_set0_tmp_dh_pkey(sslCtx, dhParams) != 1) {
      // OpenSSL takes the extra reference only when the call succeeds. After a refusal it is given
      // back here, and the socket keeps its own.
      EVP_PKEY_free(dhParams);
      loaded = false;
    }
  }
  ERR_clear_error();
  return loaded;
}

int tSSLSocketAPI::SetCertificateFiles(const char* certificate, const char* key) {
  // The files go into the existing context, so one must have been built first. Without it the call
  // returns 0 and does not touch onError.
  if (sslCtx == nullptr) return 0;
  // Gives each failure the same end: empty error queue, message, onError and the result 0.
  auto fail = [this](const char* text) {
    ERR_clear_error();
    SetLastError(-1, text);
    onError = 1;
    return 0;
  };
  X509* cert = readPemFile(certificate, PEM_read_X509, options.passPhrase);
  if (cert == nullptr || SSL_CTX_use_certificate(sslCtx, cert) != 1) {
    // X509_free accepts null, so one branch serves both an unreadable file and a certificate the
    // context refused.
    X509_free(cert);
    return fail("Unable to get certificate");
  }
  X509_free(cert);
  EVP_PKEY* pkey = readPemFile(key, PEM_read_PrivateKey, options.passPhrase);
  if (pkey == nullptr || SSL_CTX_use_PrivateKey(sslCtx, pkey) != 1) {
    EVP_PKEY_free(pkey);
    return fail("Unable to get private key");
  }
  EVP_PKEY_free(pkey);
  if (SSL_CTX_check_private_key(sslCtx) != 1) return fail("Private key does not match the certificate public key");
  return 1;
}

int tSSLSocketAPI::SetCertificates(int index) {
  // Slot i pairs certificateFiles[i] with keyFiles[i].
  if (index < 0 || index > 3) return 0;
  return SetCertificateFiles(options.certificateFiles[index], options.keyFiles[index]);
}

void tSSLSocketAPI::SetCertificateAccess(CertificateAccess* source, const tCertificateParams& params) {
  // The socket takes ownership of the source and deletes the one it had. Passing the same source
  // again must not delete it, hence the comparison; null just drops the old one.
  if (source != certificateAccess) {
    delete certificateAccess;
    certificateAccess = source;
  }
  if (&params != &certificateParams) certificateParams = params;
}

// ---- connecting and the handshake ----

int tSSLSocketAPI::runHandshake(bool client) {
  // Returns 1 when the handshake is complete and 0 in every other case, including a socket without
  // descriptor or session.
  const int fd = Handle();
  if (fd < 0 || ssl == nullptr) return 0;
  // The waiting has to happen in poll, where the deadline applies, and not inside a blocking read
  // or write. SetBlockingMode(0) after the loop puts back the blocking mode that Send counts on.
  SetBlockingMode(1);
  // One deadline covers the whole handshake, however many messages it takes, so a peer that sends
  // a byte now and then cannot stretch it.
  const long long deadline = monotonicMs() + static_cast<long long>(HandshakeSeconds()) * 1000;
  int result = 0;
  SigPipeGuard noSigPipe;
  for (;;) {
    const int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
    if (r == 1) {
      result = 1;
      break;
    }
    const int e = SSL_get_error(ssl, r);
    short events;
    if (e == SSL_ERROR_WANT_READ)
      events = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE)
      events = POLLOUT;
    else
      break;
    // Only the rest of the time is waited. If 12 of 30 seconds are gone, poll gets 18000 ms. When
    // poll runs out, the loop tries the handshake once more and then ends here.
    const long long left = deadline - monotonicMs();
    if (left <= 0) break;
    struct pollfd p = {fd, events, 0};
    const int w = poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    // An interrupted poll is no failure; the loop goes round and works out the remaining time
    // again.
    if (w < 0 && errno != EINTR) break;
  }
  SetBlockingMode(0);
  if (result == 1) {
    // A record without data (a ticket, a key update) must not turn a read
    // with a time-out into a wait without one.
    SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
  } else {
    // Also empties the error queue, so the failed attempt leaves nothing for the next call on this
    // thread.
    showSSLError(0, client ? "SSL_connect" : "SSL_accept", __LINE__, srvName.c_str(), hostName.c_str(), port);
  }
  return result;
}

int tSSLSocketAPI::connectSession() {
  if (!Initialize(1)) {
    onError = 1;
    return 0;
  }
  SSL_set_connect_state(ssl);
  // A failed handshake sets onError but does not close the TCP connection here; Close or the
  // destructor does that.
  if (runHandshake(true) != 1) {
    onError = 1;
    return 0;
  }
  return 1;
}

int tSSLSocketAPI::Connect() { return Connect(-1); }

int tSSLSocketAPI::Connect(int seconds) {
  onError = 0;
  // A negative value selects the base class's connect without a time limit argument. The seconds
  // apply to the TCP connect only: with the default handshake limit, Connect(5) can take about 5 +
  // 30 seconds.
  const int connected = seconds < 0 ? tSocket::Connect() : tSocket::Connect(seconds);
  if (!connected) {
    onError = 1;
    return 0;
  }
  hasSocket = 1;
  return connectSession();
}

int tSSLSocketAPI::Connect(tSocketBase* other) {
  if (other == nullptr) return 0;
  const int fd = other->Handle();
  if (fd < 0) return 0;
  // Moves the open descriptor over from a connected socket. The other object must lose it before
  // this one stores it, or both would close the same descriptor. The other object itself stays
  // with the caller, and its descriptor does not go back if the handshake fails.
  other->SetHandle(-1);
  hSocket.store(fd);
  other->GetIPStr(srvName);
  onError = 0;
  hasSocket = 1;
  SetBlockingMode(0);
  return connectSession();
}

// ---- transfers ----

int tSSLSocketAPI::Send(void* data, unsigned int length, int) {
  // SSL_write has no defined behaviour for zero bytes, so an empty send ends here.
  if (length == 0) return 0;
  if (ssl == nullptr) return -1;
  // SSL_write takes an int, so a longer buffer is sent only in part. The caller must go by the
  // returned count.
  const int n = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  int r;
  int e;
  SigPipeGuard noSigPipe;
  do {
    // A repeated write must use the same buffer and length, as OpenSSL demands, and the loop
    // passes both on unchanged.
    r = SSL_write(ssl, data, n);
    e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    // Without auto-retry a write may first have to read a record that
    // carries no data; the descriptor blocks, so this ends.
  } while (r <= 0 && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE));
  if (r > 0) {
    const unsigned int sent = static_cast<unsigned int>(r);
    ++nSendCalls;
    nBytesSent += sent;
    if (sent > nMaxSent) nMaxSent = sent;
    return r;
  }
  showSSLError(e, "SSL_write", __LINE__, srvName.c_str(), hostName.c_str(), port);
  // The range is the codes 0 to 6, from SSL_ERROR_NONE to SSL_ERROR_ZERO_RETURN. The caller gets
  // the result of SSL_write, which is zero or negative here.
  if (e >= SSL_ERROR_NONE && e <= SSL_ERROR_ZERO_RETURN) onError = 1;
  return r;
}

int tSSLSocketAPI::Receive(void* buffer, unsigned int size, int flags, int seconds) {
  return ReceiveProt(buffer, size, flags, seconds, 0);
}

// Returns the number of bytes read, or 0 when there are none. The caller tells the cases apart by
// the flags: timedOut set and onError clear means the time ran out, onError set means the
// connection failed or was closed. The flags argument is not used.
int tSSLSocketAPI::ReceiveProt(void* buffer, unsigned int size, int, int seconds, long microseconds) {
  onError = 0;
  if (ssl == nullptr || size == 0) {
    if (ssl == nullptr) onError = 1;
    return 0;
  }
  const int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  for (;;) {
    // Bytes already decrypted are no longer visible on the descriptor, so waiting for it could
    // stall with data at hand. After reading 40 bytes of a 100-byte record, 60 are pending and the
    // next call skips the wait.
    if (SSL_pending(ssl) == 0) {
      int wait = seconds;
      // Zero or less means the process-wide default. If that is 0 as well and no microseconds are
      // given, the wait is a single check that returns at once.
      if (wait <= 0) wait = SSLOptionsDefault()->defaultTimeout;
      if (!WaitForReceive(wait, microseconds)) {
        if (timedOut) return 0;
        onError = 1;
        break;
      }
    }
    int r;
    {
      // A read may answer the peer (a key update) and so write.
      SigPipeGuard noSigPipe;
      r = SSL_read(ssl, buffer, n);
    }
    if (r > 0) {
      const unsigned int got = static_cast<unsigned int>(r);
      ++nRecvCalls;
      nBytesRecv += got;
      if (got > nMaxRecv) nMaxRecv = got;
      return r;
    }
    const int e = SSL_get_error(ssl, r);
    // A record without application data ends up here because auto-retry is off after the
    // handshake. The loop waits again, with the full time-out counted anew.
    if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      clearErrorsLocked();
      onError = 0;
      continue;
    }
    // SSL_ERROR_ZERO_RETURN is the peer's orderly close. It sets onError too, so a caller's read
    // loop ends on it just as on a failure.
    if (e == SSL_ERROR_SSL || e == SSL_ERROR_WANT_X509_LOOKUP || e == SSL_ERROR_ZERO_RETURN) {
      onError = 1;
      break;
    }
    if (e == SSL_ERROR_SYSCALL) {
      ERR_get_error();
      onError = 1;
      break;
    }
  }
  clearErrorsLocked();
  return 0;
}

// Returns 1 when the descriptor is readable. A 0 means time-out if timedOut is 1, and otherwise a
// missing descriptor, an error or an exceptional condition.
int tSSLSocketAPI::WaitForReceive(long seconds, long microseconds) {
  timedOut = 0;
  const int fd = Handle();
  if (fd < 0) return 0;
  // The kernel reads whole words of a descriptor set: the buffers are sized
  // to whole words so that it never reads a guard word as descriptors.
  unsigned int size = static_cast<unsigned int>(getFDSize());
  // Rounds up to a multiple of the word size: with 8-byte longs, 129 becomes 136 and 128 stays
  // 128.
  size = (size + sizeof(long) - 1) / sizeof(long) * sizeof(long);
  // A descriptor beyond the set would write outside the buffers. A set of 128 bytes has room for
  // descriptors 0 to 1023.
  if (static_cast<unsigned long>(fd) >= static_cast<unsigned long>(size) * 8) return 0;
  tAutoChar readSet(size, __FILE__, __LINE__);
  tAutoChar exceptSet(size, __FILE__, __LINE__);
  struct timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = microseconds;
  int r;
  for (;;) {
    // select overwrites the sets with its result, so they are cleared and marked afresh for every
    // round after an interruption.
    memset(readSet.Data(), 0, size);
    memset(exceptSet.Data(), 0, size);
    auto mark = [fd](char* set) {
      unsigned long word;
      memcpy(&word, set + fdWordOffset(fd), sizeof word);
      word |= fdBit(fd);
      memcpy(set + fdWordOffset(fd), &word, sizeof word);
    };
    mark(readSet.Data());
    mark(exceptSet.Data());
    r = select(fd + 1, reinterpret_cast<fd_set*>(readSet.Data()), nullptr,
               reinterpret_cast<fd_set*>(exceptSet.Data()), &tv);
    // select leaves the time not yet waited in tv.
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  unsigned long exceptWord = 0;
  // The word has to be read before Clear is called on the set below.
  memcpy(&exceptWord, exceptSet.Data() + fdWordOffset(fd), sizeof exceptWord);
  // The sets mean something only when select succeeded, hence the test for r > 0. Just one
  // descriptor is watched, so a positive result without the exceptional bit means readable, and
  // readSet need not be looked at.
  const bool exceptional = r > 0 && (exceptWord & fdBit(fd)) != 0;
  readSet.Clear();
  exceptSet.Clear();
  if (r == 0) {
    timedOut = 1;
    return 0;
  }
  if (r < 0) return 0;
  return exceptional ? 0 : 1;
}

int tSSLSocketAPI::WaitForSend(long seconds, long microseconds) { return tSocket::WaitForSend(seconds, microseconds); }

int tSSLSocketAPI::ReceiveLine(char* buffer, int size, int seconds) {
  if (buffer == nullptr || size <= 0) return 0;
  memset(buffer, 0, static_cast<size_t>(size));
  int count = 0;
  // Reads one byte at a time, so nothing after the newline is taken from the stream. The newline
  // is kept, and the text always ends in a zero: with size 4, the input "abcde" gives "abc" and
  // leaves the rest for the next call. The time-out applies to each byte, and a line cut short by
  // it is returned as it stands.
  while (count < size - 1) {
    if (Receive(buffer + count, 1, 0, seconds) < 1) break;
    if (buffer[count++] == '\n') break;
  }
  return count;
}

// Goes straight to the base socket, outside the TLS session, as does ReceiveFrom.
int tSSLSocketAPI::SendTo(sockaddr_in* to, void* data, unsigned int length) { return tSocket::SendTo(to, data, length); }

int tSSLSocketAPI::ReceiveFrom(sockaddr_in* from, void* buffer, unsigned int size) {
  return tSocket::ReceiveFrom(from, buffer, size);
}

// ---- closing ----

int tSSLSocketAPI::ShutDown(int how) {
  if (ssl != nullptr) {
    // Ends the TLS session before the TCP direction given by how. The result tells only whether
    // the TCP shutdown worked.
    int r = SSL_shutdown(ssl);
    if (r == 0) r = SSL_shutdown(ssl);
    if (r < 0) ERR_clear_error();
  }
  return shutdown(Handle(), how) == 0 ? 1 : 0;
}

void tSSLSocketAPI::cleanSSL() {
  // Without a session nothing is closed here, not even an open descriptor; resetSSLConn calls
  // tSocket::Close itself for that reason.
  if (ssl == nullptr) return;
  int r = SSL_shutdown(ssl);
  if (r == 0) r = SSL_shutdown(ssl);
  // A peer already gone takes no close notice: an ordinary close, nothing to log.
  if (r < 0) ERR_get_error();
  // The descriptor is closed while the session still exists. That works because its BIO does not
  // own the descriptor.
  tSocket::Close();
  hasSocket = 0;
}

void tSSLSocketAPI::freeSSL() {
  // The free functions accept null, so this may run on a socket that was never initialised, or
  // twice. Once sslCtx is null, SetOption takes changes again.
  SSL_free(ssl);  // frees the attached BIO
  ssl = nullptr;
  SSL_CTX_free(sslCtx);
  sslCtx = nullptr;
  clearErrorsLocked();
  sslBio = nullptr;
}

int tSSLSocketAPI::Close() {
  cleanSSL();
  freeSSL();
  // onError is set although closing succeeded, which marks the socket as unusable until the next
  // Connect or Initialize clears it.
  onError = 1;
  return 1;
}

int tSSLSocketAPI::resetSSLConn() {
  Close();
  tSocket::Close();
  // Prepares the socket again with the same name, port and type. It does not connect: the caller
  // still has to call Connect, which builds a new context.
  setup(srvName.c_str(), port, nType);
  return Handle() >= 0 ? 1 : 0;
}

void tSSLSocketAPI::SetSocketTimeOut(int milliseconds) {
  struct timeval tv;
  // Splits the milliseconds into whole seconds and microseconds: 1500 becomes 1 s and 500000 us.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
  SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
}

int tSSLSocketAPI::chkSSL(int code, SSL* session, BIO*) {
  // Only negative codes are treated as errors; zero and positive ones go back unchanged.
  if (code < 0) return xShowSSLError(&options, code, session);
  return code;
}

// ---- the server half ----

tSSLSocketAPI* tSSLSocketAPI::acceptOne(const char* where) {
  // Accepts one TCP connection without any TLS work; the caller owns the result. The new socket
  // starts with the process-wide defaults, and the listener's options are applied by the accept
  // methods.
  auto* accepted = new tSSLSocketAPI();
  socklen_t len = sizeof accepted->addr;
  int fd;
  do {
    // SOCK_CLOEXEC keeps the connection from leaking into programs the host starts. An interrupted
    // accept is repeated and not reported.
    fd = accept4(Handle(), reinterpret_cast<sockaddr*>(&accepted->addr), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Recorded on the listener, since on failure the accepted object is deleted and the caller gets
  // only null. errno is read at once, before the delete can change it.
  SetLastError(fd >= 0 ? 0 : errno, where);
  if (fd < 0) {
    delete accepted;
    return nullptr;
  }
  accepted->hSocket.store(fd);
  accepted->nAddrLen = static_cast<int32_t>(len);
  accepted->hasSocket = 1;
  accepted->SetBlockingMode(0);
  return accepted;
}

int tSSLSocketAPI::HandShakeSslWT(tSocketBase* socket) {
  // Called on the listener with the accepted connection as argument. A socket of another class
  // gives null here and the result 0.
  auto* s = dynamic_cast<tSSLSocketAPI*>(socket);
  if (s == nullptr) return 0;
  s->SetBlockingMode(0);
  // The two verification settings come from the listener and must be in place before Initialize,
  // which builds the context's verify mode from them.
  s->cliCertVerify = cliCertVerify;
  s->enableGetPeerCertificate = enableGetPeerCertificate;
  if (!s->Initialize(1)) return 0;
  SSL_set_accept_state(s->ssl);
  if (s->runHandshake(false) != 1) {
    s->onError = 1;
    return 0;
  }
  // The outcome does not change the result of the handshake. It stays in peerCertificateStatusCode
  // of the accepted socket for the caller to read.
  if (s->enableGetPeerCertificate) s->GetPeerCertificate();
  return 1;
}

tSocketBase* tSSLSocketAPI::AcceptWT(int seconds) {
  // With 0 seconds there is no wait beforehand, and the accept itself decides how long the call
  // takes. A time-out returns null.
  if (seconds != 0 && !tSocket::WaitForReceive(seconds, 0)) return nullptr;
  tSSLSocketAPI* accepted = acceptOne("tSSLSocketAPI::AcceptWT");
  if (accepted == nullptr) return nullptr;
  // SetOptions has to come before the handshake, because the context built there fixes the
  // options.
  if (optionsCopied) accepted->SetOptions(options);
  // The accepted connection presents the listener's certificates.
  accepted->SetOption(optCertificateConfig, options.certificateConfig);
  if (HandShakeSslWT(accepted) != 1) {
    SetLastError(-1, "tSSLSocketAPI::AcceptWT - newSock->Initialize");
    delete accepted;
    return nullptr;
  }
  return accepted;
}

tSocketBase* tSSLSocketAPI::AcceptSslWT(int seconds) {
  if (seconds != 0 && !tSocket::WaitForReceive(seconds, 0)) return nullptr;
  tSSLSocketAPI* accepted = acceptOne("tSSLSocketAPI::AcceptSslWT");
  if (accepted == nullptr) return nullptr;
  // Without copied options the connection comes back before any handshake. It has no session yet,
  // so Send returns -1 until the caller has run HandShakeSslWT on it.
  if (!optionsCopied) return accepted;
  accepted->SetOptions(options);
  accepted->SetOption(optCertificateConfig, options.certificateConfig);
  if (HandShakeSslWT(accepted) != 1) {
    SetLastError(-1, "tSSLSocketAPI::AcceptWT - ret->Initialize");
    delete accepted;
    return nullptr;
  }
  return accepted;
}

int tSSLSocketAPI::SetEnableGetPeerCertificate(unsigned char on) {
  enableGetPeerCertificate = on ? 1 : 0;
  return 1;
}

int tSSLSocketAPI::GetPeerCertificate() {
  // The status codes are 0 for a verified certificate, 1 when fetching is switched off, 2 without
  // a session, 3 when the peer sent none, 4 when verification failed, 5 for a self-signed one that
  // was accepted, and 6 when it cannot be parsed.
  if (!enableGetPeerCertificate) return static_cast<int>(peerCertificateStatusCode = 1);
  if (ssl == nullptr) return static_cast<int>(peerCertificateStatusCode = 2);
  // The call returns a reference of our own, so every path below must either free the certificate
  // or store it.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return static_cast<int>(peerCertificateStatusCode = 3);
  const long verdict = SSL_get_verify_result(ssl);
  bool selfSigned = false;
  if (verdict != X509_V_OK) {
    // Only these two verdicts can be excused, and only with optAcceptSelfSigned set. Any other
    // failure, such as an expired certificate, ends in status 4.
    selfSigned = (verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) &&
                 bitSet(options.peerFlags, sslopt::kPeerSelfSigned);
    if (!selfSigned) {
      X509_free(cert);
      return static_cast<int>(peerCertificateStatusCode = 4);
    }
  }
  auto* parser = new X509Parser(cert);
  if (!parser->IsParsed()) {
    delete parser;
    X509_free(cert);
    return static_cast<int>(peerCertificateStatusCode = 6);
  }
  // The stored pair is replaced only after the new certificate has been parsed, so a failed call
  // leaves the earlier certificate and parser in place.
  X509_free(peerCertificate);
  peerCertificate = cert;
  delete peerCertificateParser;
  peerCertificateParser = parser;
  return static_cast<int>(peerCertificateStatusCode = selfSigned ? 5 : 0);
}

void tSSLSocketAPI::GetInfoState(std::string& text) {
  char line[128];
  // The report is appended; text the caller already has in the string is kept.
  snprintf(line, sizeof line, "Port: %u\n", static_cast<unsigned>(port));
  text += line;
  const unsigned char p = options.protocolFlags;
  text += "DH: ";
  // The built-in bit is tested first because LoadDHParameters sets both bits for the built-in
  // group.
  text += (p & sslopt::kProtoBuiltinDH) ? "built-in" : (p & sslopt::kProtoTempDH) ? "temporary" : "none";
  text += "\nProtocols:";
  if (p & sslopt::kProtoSSLv3) text += " SSLv3";
  if (p & sslopt::kProtoTLSv1) text += " TLSv1";
  if (p & sslopt::kProtoTLSv1_1) text += " TLSv1.1";
  if (p & sslopt::kProtoTLSv1_2) text += " TLSv1.2";
  if (p & sslopt::kProtoTLSv1_3) text += " TLSv1.3";
  text += "\nSSL_OP_ALL: ";
  text += (options.featureFlags & sslopt::kFeatSSLOpAll) ? "on" : "off";
  text += "\nMessage callback: ";
  text += (options.featureFlags & sslopt::kFeatMsgCallback) ? "on" : "off";
  text += "\nInfo callback: ";
  text += (options.featureFlags & sslopt::kFeatInfoCallback) ? "on" : "off";
  text += "\nPass phrase: ";
  // Tells only whether there is a pass phrase and keeps its text out of the report.
  text += options.passPhrase != nullptr ? "set" : "none";
  text += "\nCA: ";
  text += (options.featureFlags & sslopt::kFeatCAInvalid) ? "invalid" : "valid";
  text += "\n";
}

std::string tSSLSocketAPI::GetAvailableCipherList() {
  std::string out;
  if (sslCtx == nullptr) return out;
  // A short-lived session is needed because the supported ciphers depend on its protocol versions
  // as well as on the list. Without a context the result is empty.
  SSL* probe = SSL_new(sslCtx);
  if (probe == nullptr) {
    ERR_clear_error();
    return out;
  }
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(probe);
  for (int i = 0; ciphers != nullptr && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    if (!out.empty()) out += ':';
    out += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
  }
  // Frees only the list; the cipher entries are static data of the library.
  sk_SSL_CIPHER_free(ciphers);
  SSL_free(probe);
  return out;
}

// ---- tSSLSocketClientAPI ----

tSSLSocketClientAPI::tSSLSocketClientAPI(const char* host, unsigned short port_, int type)
    : tSSLSocketAPI(host, port_, type) {}

tSSLSocketClientAPI::~tSSLSocketClientAPI() {
  clientCertificateParams.clear();
  clientCertificate = "";
  clientKey = "";
  clientPassPhrase = "";
  // This source belongs to the client class and is separate from certificateAccess, which the base
  // destructor deletes afterwards.
  delete clientCertificateAccess;
  clientCertificateAccess = nullptr;
}

const SSL_METHOD* tSSLSocketClientAPI::InitializeMethod() { return TLS_client_method(); }

// The certificate-source steps of the client context; they run only when a
// source or a configuration with a client map is present.
bool tSSLSocketClientAPI::certificateSourceSteps(bool beforeOptions) {
  CertificateAccessConfig* config = options.certificateConfig;
  // The client's own source counts only together with a parameter map that is not empty; otherwise
  // the client map of the configuration is used. With neither, both passes do nothing and report
  // success.
  const bool withSource = clientCertificateAccess != nullptr && !clientCertificateParams.empty();
  const bool withConfig = config != nullptr && !config->clientCert.empty();
  if (!withSource && !withConfig) return true;
  CertificateAccess* source = withSource ? clientCertificateAccess : certificateAccess;
  // Initialize calls this twice. The first pass, before the context exists, only makes sure that
  // the sources are there; the second loads the certificates into the context.
  if (beforeOptions) {
    // The shared source is needed when it has to stand in for the client's own, or when that one
    // asks for the configured client maps as well.
    const bool needShared =
        !withSource || (clientCertificateAccess->GetShouldUseIniConfig() && config != nullptr &&
                        (!config->clientCert.empty() || !config->secondClientCert.empty()));
    if (!withSource) clientCertificateParams = config->clientCert;
    if (needShared && certificateAccess == nullptr && config != nullptr) {
      certificateAccess = CertificateAccessFactory::Create(&config->factoryParams, true);
      if (certificateAccess == nullptr) {
        SetLastError(-1, "access (bFromWS)");
        onError = 1;
        return false;
      }
    }
    return true;
  }
  if (!withSource) source = certificateAccess;
  if (source == nullptr) return true;
  // Verification of the server is switched on only after a CA chain has been registered, and
  // before makeSession, since later changes to the context do not reach an existing session.
  auto verifyWithCA = [this]() {
    SSL_CTX_set_default_verify_paths(sslCtx);
    verify_level = cliCertVerify;
    SSL_CTX_set_verify(sslCtx, GetOpenSSLCLientVerifyLevel(cliCertVerify, enableGetPeerCertificate != 0),
                       verify_callback_https);
  };
  if (!RegisterCertificateToUse(source, &clientCertificateParams)) {
    SetLastError(-1, "Register Certificate");
    onError = 1;
    return false;
  }
  if (RegisterCertificateCA(source, &clientCertificateParams)) verifyWithCA();
  if (source->GetShouldUseIniConfig() && config != nullptr && certificateAccess != nullptr) {
    if (!config->secondClientCert.empty()) {
      if (!RegisterCertificateToUse(certificateAccess, &config->secondClientCert)) {
        SetLastError(-1, "Register Second Certificate");
        onError = 1;
        return false;
      }
      RegisterCertificateCA(certificateAccess, &config->secondClientCert);
    }
    // The second map takes precedence over the first. If its chain has just been registered above,
    // RegisterCertificateCA finds the file name noted, returns true without adding it twice, and
    // verification is still switched on.
    const tCertificateParams* caMap = !config->secondClientCert.empty() ? &config->secondClientCert
                                      : !config->clientCert.empty()     ? &config->clientCert
                                                                        : nullptr;
    if (caMap != nullptr && RegisterCertificateCA(certificateAccess, caMap)) verifyWithCA();
  }
  if (bitSet(options.extraFlags, sslopt::kExtraVerbose)) (void)source->GetStringParam(clientCertificateParams);
  return true;
}

// Unlike the server version, this one needs no certificate configuration. The order is the same:
// sources, context, certificates, and the session last because it copies the context's settings. A
// 0 comes with onError set.
int tSSLSocketClientAPI::Initialize(unsigned char initVars) {
  onError = 0;
  if (sslCtx != nullptr) freeSSL();
  if (!certificateSourceSteps(true)) return 0;
  if (initVars) InitializeVars();
  if (!createContext()) return 0;
  // Without a certificate source nothing checks the server's certificate:
  // the context keeps the client default (no verification).
  if (!certificateSourceSteps(false)) return 0;
  if (!makeSession()) return 0;
  return 1;
}

// The client uses the upper two slots: index 0 means slot 2 and index 1 means slot 3. From index 2
// on the base method refuses.
int tSSLSocketClientAPI::SetCertificates(int index) { return tSSLSocketAPI::SetCertificates(index + 2); }

void tSSLSocketClientAPI::SetCertificateAccess(CertificateAccess* source, const tCertificateParams& params) {
  // Takes ownership like the base version, but keeps source and map in the client's own fields, so
  // certificateAccess is not touched.
  if (source != clientCertificateAccess) {
    delete clientCertificateAccess;
    clientCertificateAccess = source;
  }
  if (&params != &clientCertificateParams) clientCertificateParams = params;
}

EVP_PKEY* tSSLSocketClientAPI::load_key(const char* file, const char* passPhrase) {
  // The caller must free the key with EVP_PKEY_free. Null means that the file could not be opened
  // or held no readable key.
  return readPemFile(file, PEM_read_PrivateKey, passPhrase);
}

X509* tSSLSocketClientAPI::load_cert(const char* file, const char* passPhrase) {
  // The caller must free the certificate with X509_free.
  return readPemFile(file, PEM_read_X509, passPhrase);
}

void tSSLSocketClientAPI::SetClientCertificates(const char* certificate, const char* key, const char* passPhrase) {
  clientCertificate = certificate;
  clientKey = key;
  clientPassPhrase = passPhrase;
}

// ---- digests ----

const EVP_MD* digestType(int number) {
  // Uses the same numbers as nidType, so an entry added here needs its counterpart there. The
  // returned objects belong to OpenSSL and are not freed; an unknown number gives null, which
  // callers must test for.
  switch (number) {
    case 1: return EVP_md5();
    case 2: return EVP_sha1();
    case 3: return EVP_sha224();
    case 4: return EVP_sha256();
    case 5: return EVP_sha384();
    case 6: return EVP_sha512();
    case 7: return EVP_ripemd160();
    default: return nullptr;
  }
}

int nidType(int number) {
  // An unknown number gives NID_undef, the counterpart of the null from digestType.
  switch (number) {
    case 1: return NID_md5;
    case 2: return NID_sha1;
    case 3: return NID_sha224;
    case 4: return NID_sha256;
    case 5: return NID_sha384;
    case 6: return NID_sha512;
    case 7: return NID_ripemd160;
    default: return NID_undef;
  }
}
