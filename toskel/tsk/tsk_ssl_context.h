// The one OpenSSL context of the HTTPS listener: protocol floor, options,
// server certificate and key from PEM files and the optional check of client
// certificates. Every accepted TLS connection takes its SSL object from it
// (newSession). A failed step leaves an error code and text and makes
// isInitializedOK false; nothing throws.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

namespace Tessaro {

// A file read whole, for PEM parsing.
struct TSK_SSL_FILE {
  explicit TSK_SSL_FILE(const char* fileName);
  ~TSK_SSL_FILE() { delete[] data; }
  TSK_SSL_FILE(const TSK_SSL_FILE&) = delete;
  TSK_SSL_FILE& operator=(const TSK_SSL_FILE&) = delete;

  std::string name;
  long size = 0;
  char* data = nullptr;
};

class TSK_SSL_Context {
 public:
  enum Error_e : int {
    ERR_CTX_NEW = 1,
    ERR_LOAD_CLIENT_CA = 2,
    ERR_CLIENT_CA_LIST = 3,
    ERR_VERIFY_LOCATIONS = 4,
    ERR_SSL_NEW = 10,
    ERR_NO_CERT_NAME = 11,
    ERR_EMPTY_CERT_NAME = 12,
    ERR_OPEN_CERT = 13,
    ERR_CERT_BIO = 14,
    ERR_READ_CERT = 15,
    ERR_USE_CERT = 16,
    ERR_USE_KEY = 17,
    ERR_MTLS_NO_CA = 18,
    ERR_STORE_NEW = 19,
    ERR_STORE_LOAD = 20,
    ERR_CHAIN_STORE = 21,
    ERR_BUILD_CHAIN = 22,
    ERR_OPEN_KEY = 23,
  };

  // The server context. Null pointers stand for "not given". The client-CA
  // file (or, with certIsClientCA, the certificate file) turns on the
  // client-certificate set-up; requireClientCert makes a certificate
  // mandatory (and needs a client-CA file).
  TSK_SSL_Context(const char* certFile, const char* keyFile, const std::string& minVersion, const char* passPhrase,
                  bool certIsClientCA, const char* clientCAFile, bool requireClientCert);
  virtual ~TSK_SSL_Context();
  TSK_SSL_Context(const TSK_SSL_Context&) = delete;
  TSK_SSL_Context& operator=(const TSK_SSL_Context&) = delete;

  // Seconds an accepted connection has to finish its handshake, and the
  // longest silence within it (0: no limit); set before the listener starts.
  int handshakeTimeout = 0;
  int idleTimeout = 0;

  bool isInitializedOK() const { return m_ctx != nullptr && !m_clientCertFailure && !m_certKeyFailure; }
  // A new SSL object on this context, or null (code 10).
  SSL* newSession();
  SSL_CTX* getContext() { return m_ctx; }

  int getErrorCode() const { return m_errorCode; }
  const std::string& getErrorText() const { return m_errorText; }
  const std::string& getSSLErrorText() const { return m_sslErrorText; }

  // The text of one OpenSSL error number.
  static std::string errorText(unsigned long e);
  // Reports and clears the OpenSSL error queue.
  void print_errors();
  // "TLSv1" 0x301 ... "TLSv1.3" 0x304, without regard to case; else 0.
  static int getMinVersion(const std::string& text);

  bool createSSLContext(const std::string& minVersion);
  bool createSSLContext(const char* minVersion);
  void setCertKey(const char* certFile, const char* keyFile, const char* passPhrase);
  bool prepareForClientCertification();
  // Applies the extra options and the cipher list stored by the setters.
  void setSSLOptionalConfigs();
  // The standard TLS 1.3 suites that the list does not name, joined by ":".
  static std::string GetTLS1_3CiphersMissingInList(const std::string& list);

  // Setters only store; a set-up step that runs afterwards reads them.
  void setClientCAFileName(const std::string& name) { m_clientCAFile = name; }
  void setClientCertChainFileName(const std::string& name) { m_clientCertChainFile = name; }
  void setClientCertChainPathName(const std::string& name) { m_clientCertChainPath = name; }
  void setCheckClientCert(bool value) { m_checkClientCert = value; }
  void setClientCipherList(const std::string& list) { m_clientCipherList = list; }
  void setClientOffProtocol(int options) { m_optionsToSet = options; }
  static void setVerifyDepth(int depth) { verifyDepth = depth; }

  static void initOpenSSL();
  static void TSK_SSL_MultiThreadSetup();
  static bool isOpenSSLInitialised();
  // PEM pass-phrase callback; data is a TSK_SSL_Context::PassPhrase. It never
  // prompts: without a pass phrase it refuses (0).
  static int password_callback(char* buffer, int size, int flag, void* data);
  static int verify_callback(int preverify, X509_STORE_CTX* store);

  struct PassPhrase {
    const char* passPhrase;
    const char* keyFile;
  };

  static int verifyDepth;
  static int TSK_SSL_INSTANCES;

 private:
  // Sets the code and the text, then reports the OpenSSL queue.
  void fail(int code, const std::string& text);
  void buildChainStore(const char* certFile);

  std::string m_errorText;
  std::string m_sslErrorText;
  int m_errorCode = 0;
  SSL_CTX* m_ctx = nullptr;
  std::string m_clientCAFile;
  bool m_checkClientCert = false;
  std::string m_clientCertChainFile;
  std::string m_clientCertChainPath;
  std::string m_clientCipherList;
  int m_optionsToSet = 0;
  unsigned char m_clientCertFailure = 0;
  unsigned char m_certKeyFailure = 0;

  static std::mutex s_initLock;
  static bool s_initialised;
};

}  // namespace Tessaro
