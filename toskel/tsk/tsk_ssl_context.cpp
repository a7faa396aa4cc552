/*
 * Builds the OpenSSL context that TLS sessions are created from, doing nearly all its work in the
 * constructor: library initialisation, context options, client CA setup, server certificate and
 * key, then the certificate chain. Each step relies on the ones before it, and one that cannot go
 * on records its code and text through fail(), which also empties OpenSSL's error queue into the
 * log. The constructor throws nothing for these failures, so their outcome is read from the error
 * members and the two failure flags. Cipher and option settings are applied separately by
 * setSSLOptionalConfigs(), after which newSession() hands out sessions.
 */
#include "tsk/tsk_ssl_context.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "tsk/log.h"
#include "tsk/tsk_ssl_session.h"

namespace Tessaro {

// One value for all contexts, read by verify_callback at each failed check; -1 turns its tolerance
// off.
int TSK_SSL_Context::verifyDepth = 0;
int TSK_SSL_Context::TSK_SSL_INSTANCES = 0;
// Guards s_initialised, so that contexts made at the same time on several threads initialise the
// library once.
std::mutex TSK_SSL_Context::s_initLock;
bool TSK_SSL_Context::s_initialised = false;

namespace {

// Fixed label that ties cached sessions to this server.
const unsigned char kSessionIdContext[8] = {'t', 's', 'k', '-', 't', 'l', 's', '1'};

// The order matters: the suites are joined in this order, and the context is set to prefer the
// server's order over the client's.
const char* const kTls13Suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                    "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_CCM_SHA256",
                                    "TLS_AES_128_CCM_8_SHA256"};

bool isEmpty(const char* s) { return s == nullptr || *s == '\0'; }

}  // namespace

// ERR_error_string_n cuts a long text to the buffer and terminates it, so the conversion to a
// string stays within bounds.
std::string TSK_SSL_Context::errorText(unsigned long e) {
  char text[1024];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// Opens the file positioned at its end so that tellg() gives its length. size is set last, after
// the whole file has been read, which is why setCertKey tests size and not data. The bytes are not
// null-terminated and must be used together with size.
TSK_SSL_FILE::TSK_SSL_FILE(const char* fileName) : name(fileName ? fileName : "") {
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  if (!in) {
    fprintf(stderr, "\nerror opening certificate file %s\n", name.c_str());
    return;
  }
  std::streamoff end = in.tellg();
  if (end <= 0) return;
  data = new char[end];
  in.seekg(0);
  if (!in.read(data, end)) {
    delete[] data;
    data = nullptr;
    return;
  }
  size = static_cast<long>(end);
}

TSK_SSL_Context::TSK_SSL_Context(const char* certFile, const char* keyFile, const std::string& minVersion,
                                 const char* passPhrase, bool certIsClientCA, const char* clientCAFile,
                                 bool requireClientCert) {
  // The lock is released between this check and initOpenSSL(), so that method checks the flag
  // again.
  if (!isOpenSSLInitialised()) initOpenSSL();
  // A stack described with this context must get its TLS layer; registering
  // here also links the layer into every program that makes a context.
  TSK_SSL_Session::registerLayer();
  // On failure m_ctx is null; setSSLOptionalConfigs() then does nothing and newSession() fails
  // with ERR_SSL_NEW.
  if (!createSSLContext(minVersion)) return;
  m_checkClientCert = requireClientCert;

  // Picks the client CA file: an explicit one wins, and the server certificate file stands in only
  // when certIsClientCA is set and no client certificate is required. Requiring one without naming
  // a CA file stops the setup here, before any certificate is loaded.
  if (!isEmpty(clientCAFile)) {
    m_clientCAFile = clientCAFile;
  } else if (m_checkClientCert) {
    m_clientCertFailure = 1;
    m_checkClientCert = false;
    fail(ERR_MTLS_NO_CA, "error on mTLS configuration");
    return;
  } else if (certIsClientCA && !isEmpty(certFile)) {
    m_clientCAFile = certFile;
  }

  int mode = SSL_VERIFY_NONE;
  // A CA file alone does not make clients present a certificate: the mode stays SSL_VERIFY_NONE
  // unless requireClientCert was given too.
  if (!m_clientCAFile.empty()) {
    bool ok = prepareForClientCertification();
    if (ok && m_checkClientCert) mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (!ok) return;
  } else {
    m_clientCertFailure = 0;
  }
  SSL_CTX_set_verify(m_ctx, mode, verify_callback);

  if (certFile || keyFile || passPhrase) setCertKey(certFile, keyFile, passPhrase);
  // Comes after setCertKey because SSL_CTX_build_cert_chain works on the certificate already in
  // the context.
  if (certFile && !m_certKeyFailure && m_checkClientCert) buildChainStore(certFile);
}

TSK_SSL_Context::~TSK_SSL_Context() {
  // Sessions made by SSL_new hold their own reference, so those still open keep the context alive
  // past this call.
  if (m_ctx) SSL_CTX_free(m_ctx);
}

// Keeps only the latest failure: a second call overwrites the code and text of the first.
void TSK_SSL_Context::fail(int code, const std::string& text) {
  m_errorCode = code;
  m_errorText = text;
  print_errors();
}

bool TSK_SSL_Context::isOpenSSLInitialised() {
  std::lock_guard<std::mutex> guard(s_initLock);
  return s_initialised;
}

// If initialisation fails the flag stays false, so the next context made tries again.
void TSK_SSL_Context::initOpenSSL() {
  std::lock_guard<std::mutex> guard(s_initLock);
  if (s_initialised) return;
  if (OPENSSL_init_ssl(0, nullptr) == 1) {
    TSK_SSL_MultiThreadSetup();
    s_initialised = true;
    return;
  }
  TSK_LOG(E, "TSC", __LINE__) << "Fail to init OpenSSL." << log_endl;
  TSK_LOG(E, "TSC", __LINE__) << errorText(ERR_get_error()) << log_endl;
}

// OpenSSL 3 locks by itself; only the count is kept.
void TSK_SSL_Context::TSK_SSL_MultiThreadSetup() { ++TSK_SSL_INSTANCES; }

// Ignores case but needs the whole name: "tlsv1.2" gives TLS1_2_VERSION, while "" or "1.2" gives
// 0, for which createSSLContext sets no minimum and the library's own applies.
int TSK_SSL_Context::getMinVersion(const std::string& text) {
  static const struct {
    const char* name;
    int version;
  } versions[] = {{"TLSv1", TLS1_VERSION}, {"TLSv1.1", TLS1_1_VERSION}, {"TLSv1.2", TLS1_2_VERSION},
                  {"TLSv1.3", TLS1_3_VERSION}};
  for (const auto& v : versions)
    if (strcasecmp(text.c_str(), v.name) == 0) return v.version;
  return 0;
}

bool TSK_SSL_Context::createSSLContext(const char* minVersion) {
  return createSSLContext(std::string(minVersion ? minVersion : ""));
}

bool TSK_SSL_Context::createSSLContext(const std::string& minVersion) {
  m_ctx = SSL_CTX_new(TLS_method());
  m_optionsToSet = 0;
  if (!m_ctx) {
    fail(ERR_CTX_NEW, "error in SSL_CTX_NEW");
    TSK_LOG(E, "TSC", __LINE__) << "error in OpenSSL context creation, maybe check certificates ?" << log_endl;
    return false;
  }
  // A renegotiation is refused (a client's hello gets an alert and a close),
  // whatever the library's default.
  SSL_CTX_set_options(m_ctx, SSL_OP_ALL | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  if (int version = getMinVersion(minVersion)) SSL_CTX_set_min_proto_version(m_ctx, version);
  // Sessions inherit this: SSL_shutdown then neither sends a close_notify nor waits for the
  // peer's.
  SSL_CTX_set_quiet_shutdown(m_ctx, 1);
  return true;
}

bool TSK_SSL_Context::prepareForClientCertification() {
  // Assumes failure until the end, so each early return leaves the flag set.
  m_clientCertFailure = 1;
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(m_clientCAFile.c_str());
  if (!names) {
    fail(ERR_LOAD_CLIENT_CA, "erro em SSL_load_client_CA_file");
    return false;
  }
  SSL_CTX_set_client_CA_list(m_ctx, names);  // takes the list
  STACK_OF(X509_NAME)* set = SSL_CTX_get_client_CA_list(m_ctx);
  if (!set || sk_X509_NAME_num(set) == 0) {
    fail(ERR_CLIENT_CA_LIST, "erro em SSL_CTX_get_client_CA_list");
    TSK_LOG(E, "TSC", __LINE__) << m_errorText << " [" << m_clientCAFile << "]" << log_endl;
    return false;
  }
  // A chain file comes first, then a chain directory alone, then the client CA file. file is null
  // only when path is set, so OpenSSL always gets at least one of the two.
  const char* file = !m_clientCertChainFile.empty()   ? m_clientCertChainFile.c_str()
                     : !m_clientCertChainPath.empty() ? nullptr
                                                      : m_clientCAFile.c_str();
  const char* path = m_clientCertChainPath.empty() ? nullptr : m_clientCertChainPath.c_str();
  if (SSL_CTX_load_verify_locations(m_ctx, file, path) != 1) {
    fail(ERR_VERIFY_LOCATIONS, "erro em SSL_CTX_load_verify_locations");
    return false;
  }
  m_clientCertFailure = 0;
  // OpenSSL needs a session id context when client certificates are verified; without it, a client
  // trying to resume a session gets an error.
  SSL_CTX_set_session_id_context(m_ctx, kSessionIdContext, sizeof kSessionIdContext);
  return true;
}

void TSK_SSL_Context::setCertKey(const char* certFile, const char* keyFile, const char* passPhrase) {
  m_certKeyFailure = 1;
  if (!certFile) {
    fail(ERR_NO_CERT_NAME, "erro, falta nome do arquivo de certificado do server");
    return;
  }
  if (*certFile == '\0') {
    fail(ERR_EMPTY_CERT_NAME, "erro, nome nulo do arquivo de certificado do server");
    return;
  }
  // Without a key file, the certificate file is expected to hold the private key as well.
  const char* keyName = isEmpty(keyFile) ? certFile : keyFile;

  TSK_SSL_FILE certBytes(certFile);
  if (certBytes.size == 0) {
    fail(ERR_OPEN_CERT, "erro na abertura do arquivo de certificado do server");
    return;
  }
  // The BIO reads directly from the buffer without copying it, so certBytes must outlive the
  // parsing.
  BIO* certBio = BIO_new_mem_buf(certBytes.data, static_cast<int>(certBytes.size));
  if (!certBio) {
    fail(ERR_CERT_BIO, "erro em BIO_new_mem_buf");
    return;
  }
  // Takes the first certificate in the file; any others are used only if buildChainStore runs
  // later.
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO* keyBio = nullptr;
  EVP_PKEY* key = nullptr;
  if (!cert) {
    fail(ERR_READ_CERT, "erro em PEM_read_bio_X509");
  } else {
    TSK_SSL_FILE keyBytes(keyName);
    if (keyBytes.size == 0) {
      fail(ERR_OPEN_KEY, std::string("erro na abertura do arquivo de chave do server ") + keyName);
    } else if (!(keyBio = BIO_new_mem_buf(keyBytes.data, static_cast<int>(keyBytes.size)))) {
      fail(ERR_CERT_BIO, "erro em BIO_new_mem_buf");
    } else {
      // Always through the callback: OpenSSL's own default would ask for the
      // pass phrase on the terminal of the host process.
      PassPhrase data{passPhrase, keyName};
      key = PEM_read_bio_PrivateKey(keyBio, nullptr, password_callback, &data);
      // The certificate goes in first so that SSL_CTX_use_PrivateKey can check the key against it.
      // A key that does not match and one that could not be decrypted (key is null) both end in
      // ERR_USE_KEY.
      if (SSL_CTX_use_certificate(m_ctx, cert) != 1)
        fail(ERR_USE_CERT, "erro em SSL_CTX_use_certificate");
      else if (key && SSL_CTX_use_PrivateKey(m_ctx, key) == 1)
        m_certKeyFailure = 0;
      else
        fail(ERR_USE_KEY, "erro em SSL_CTX_use_PrivateKey");
    }
  }
  // The context took its own references, and these calls accept null, so one exit serves every
  // path above.
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(keyBio);
  BIO_free(certBio);
}

// Completes the server's chain from a store of its own, used for building and not for verifying
// clients. It sets m_clientCertFailure again, so a failure here undoes the success that
// prepareForClientCertification recorded.
void TSK_SSL_Context::buildChainStore(const char* certFile) {
  m_clientCertFailure = 1;
  X509_STORE* store = X509_STORE_new();
  if (!store) {
    fail(ERR_STORE_NEW, "error on X509_STORE_new");
    return;
  }
  const char* path = m_clientCertChainPath.empty() ? nullptr : m_clientCertChainPath.c_str();
  if (X509_STORE_load_locations(store, certFile, path) != 1)
    fail(ERR_STORE_LOAD, "error on X509_STORE_load_locations");
  else if (SSL_CTX_set1_chain_cert_store(m_ctx, store) != 1)
    fail(ERR_CHAIN_STORE, "error on SSL_CTX_set1_chain_cert_store");
  else if (SSL_CTX_build_cert_chain(m_ctx, 0) != 1)
    fail(ERR_BUILD_CHAIN, "error on SSL_CTX_build_cert_chain");
  else
    m_clientCertFailure = 0;
  // The set1 call added a reference for the context; this drops the local one.
  X509_STORE_free(store);
}

void TSK_SSL_Context::setSSLOptionalConfigs() {
  if (!m_ctx) return;
  // Adds to the options set in createSSLContext and cannot clear them. That method also resets
  // m_optionsToSet, so a value must be assigned after it has run.
  if (m_optionsToSet != 0) SSL_CTX_set_options(m_ctx, static_cast<uint64_t>(m_optionsToSet));
  if (m_clientCipherList.empty()) return;
  if (SSL_CTX_set_cipher_list(m_ctx, m_clientCipherList.c_str()) != 1) {
    TSK_LOG(E, "TSC", __LINE__) << "error in OpenSSL cipher list: " << m_clientCipherList << log_endl;
    print_errors();
  }
  // OpenSSL configures TLS 1.3 suites apart from the older cipher list, hence the second call,
  // made even if the first failed.
  std::string suites = GetTLS1_3CiphersMissingInList(m_clientCipherList);
  if (SSL_CTX_set_ciphersuites(m_ctx, suites.c_str()) != 1) {
    TSK_LOG(E, "TSC", __LINE__) << "error in OpenSSL cipher list to TLSv1.3: " << suites << log_endl;
    print_errors();
  }
}

// Returns the known suites that list does not name: a list naming only TLS_AES_128_GCM_SHA256
// gives the other four, joined by colons. If all five are named the result is empty, which leaves
// no TLS 1.3 suite enabled.
std::string TSK_SSL_Context::GetTLS1_3CiphersMissingInList(const std::string& list) {
  std::string out;
  for (const char* suite : kTls13Suites) {
    if (list.find(suite) != std::string::npos) continue;
    if (!out.empty()) out += ':';
    out += suite;
  }
  return out;
}

// The caller owns the returned session; null means failure.
SSL* TSK_SSL_Context::newSession() {
  SSL* ssl = m_ctx ? SSL_new(m_ctx) : nullptr;
  if (!ssl) fail(ERR_SSL_NEW, "erro em SSL_New");
  return ssl;
}

// ERR_get_error removes the oldest entry first, so that one is kept in m_sslErrorText and later
// ones are only logged. The queue belongs to the thread, and leftovers could make SSL_get_error
// misjudge another connection served by it.
void TSK_SSL_Context::print_errors() {
  unsigned long e = ERR_get_error();
  if (m_errorCode != 0 || !m_errorText.empty())
    TSK_LOG(E, "TSC", __LINE__) << "error (" << m_errorCode << ", " << e << ") from SSL config [" << m_errorText
                                << "]" << log_endl;
  if (e != 0) {
    m_sslErrorText = errorText(e);
    TSK_LOG(E, "TSC", __LINE__) << "fatal error from SSL [" << m_sslErrorText << "]" << log_endl;
    while (unsigned long next = ERR_get_error())
      TSK_LOG(D, "TSC", __LINE__) << "previous error in queue from SSL [" << errorText(next) << "]" << log_endl;
  }
  ERR_clear_error();
}

// OpenSSL calls this only for an encrypted key. It uses the returned length, so no terminator is
// written, and a phrase longer than size is cut.
int TSK_SSL_Context::password_callback(char* buffer, int size, int /*flag*/, void* data) {
  const PassPhrase* p = static_cast<const PassPhrase*>(data);
  if (!p || !p->passPhrase) {
    TSK_LOG(E, "TSC", __LINE__) << "the key " << (p && p->keyFile ? p->keyFile : "")
                                << " is encrypted and no pass phrase is configured" << log_endl;
    return 0;
  }
  if (size <= 0) return 0;
  size_t n = strnlen(p->passPhrase, static_cast<size_t>(size));
  memcpy(buffer, p->passPhrase, n);
  return static_cast<int>(n);
}

// Returning 1 lets verification go on, 0 ends it. Of the failed checks only a missing issuer can
// pass, and only up to verifyDepth: with verifyDepth 1 it is accepted at depths 0 and 1 and
// refused at 2, while an expired certificate is refused at any depth.
int TSK_SSL_Context::verify_callback(int preverify, X509_STORE_CTX* store) {
  if (preverify == 1) {
    TSK_LOG(E, "TSC", __LINE__) << "#### ssl_verify_cb: " << "ok at depth " << X509_STORE_CTX_get_error_depth(store)
                                << log_endl;
    return 1;
  }
  int e = X509_STORE_CTX_get_error(store);
  int d = X509_STORE_CTX_get_error_depth(store);
  if (verifyDepth == -1) return 0;
  TSK_LOG(D, "TSC", __LINE__) << "#### ssl_verify_cb: " << "verifyDepth=" << verifyDepth << log_endl;
  if (e != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) return 0;
  TSK_LOG(D, "TSC", __LINE__) << "#### ssl_verify_cb: " << "faltando certificado emissor deste certificado"
                              << log_endl;
  if (d > verifyDepth) return 0;
  TSK_LOG(D, "TSC", __LINE__) << "#### ssl_verify_cb: " << "ok, aceitando verificacao" << log_endl;
  return 1;
}

}  // namespace Tessaro
