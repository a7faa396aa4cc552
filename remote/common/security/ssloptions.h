// The option record of a TLS socket, its process-wide defaults, the
// completion of the TLS 1.3 suites, the peer-verification rule used with a
// certificate source, and the error and trace helpers. Every socket of the
// module keeps the defaults: TLS 1.2 and 1.3 only, cipher list "ALL", the five
// standard TLS 1.3 suites, no certificate source and no trace callbacks.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <map>
#include <string>

#include "lib_base/critsec.h"

// Parameters of a certificate source: "type", "cert.filename",
// "cert.password", "key.filename", "key.password", "fromParam".
using tCertificateParams = std::map<std::string, std::string>;

// Where certificates come from: the factory's parameters and four
// certificate maps.
struct CertificateAccessConfig {
  uint64_t value = 0;
  tCertificateParams factoryParams;
  tCertificateParams serverCert;
  tCertificateParams secondServerCert;
  tCertificateParams clientCert;
  tCertificateParams secondClientCert;
};

enum SSLOptionCode : int {
  optNone = 0,
  optProtoBit1 = 1,  // 1..7: protocolFlags bit (code)
  optSSLv3 = 1,
  optTLSv1 = 2,
  optTLSv1_1 = 3,
  optTLSv1_2 = 4,
  optTLSv1_3 = 5,
  optTempDH = 6,
  optBuiltinDH = 7,
  optSessionCache = 8,   // featureFlags bits 4-5
  optCAInvalid = 9,      // 9..12: featureFlags bits 0..3
  optSSLOpAll = 10,
  optMsgCallback = 11,
  optInfoCallback = 12,
  optPassPhrase = 13,
  optCertificateFile = 14,  // index, text
  optKeyFile = 15,          // index, text
  optDHFile = 16,
  optCopyAll = 17,  // a whole SSLOptions record
  optExtraBit0 = 18,
  optVerbose = 19,
  optExtraText = 20,
  optCipherList = 21,
  optFeatureBit6 = 22,
  optCertificateConfig = 23,  // a CertificateAccessConfig or null
  optAcceptSelfSigned = 24,
};

struct SSLOptions {
  unsigned char protocolFlags = 0;
  unsigned char featureFlags = 0;
  CertificateAccessConfig* certificateConfig = nullptr;
  char* passPhrase = nullptr;
  char* certificateFiles[4] = {nullptr, nullptr, nullptr, nullptr};
  char* keyFiles[4] = {nullptr, nullptr, nullptr, nullptr};
  char* dhFile = nullptr;
  char* cipherList = nullptr;
  unsigned char extraFlags = 0;
  char* extraText = nullptr;
  unsigned char peerFlags = 0;
  int32_t defaultTimeout = 0;
};

namespace sslopt {
constexpr unsigned char kProtoSSLv3 = 1 << 1;
constexpr unsigned char kProtoTLSv1 = 1 << 2;
constexpr unsigned char kProtoTLSv1_1 = 1 << 3;
constexpr unsigned char kProtoTLSv1_2 = 1 << 4;
constexpr unsigned char kProtoTLSv1_3 = 1 << 5;
constexpr unsigned char kProtoTempDH = 1 << 6;
constexpr unsigned char kProtoBuiltinDH = 1 << 7;
constexpr unsigned char kFeatCAInvalid = 1 << 0;
constexpr unsigned char kFeatSSLOpAll = 1 << 1;
constexpr unsigned char kFeatMsgCallback = 1 << 2;
constexpr unsigned char kFeatInfoCallback = 1 << 3;
constexpr unsigned char kExtraVerbose = 1 << 1;
constexpr unsigned char kPeerSelfSigned = 1 << 0;
// OpenSSL 3.0's SSL_OP_ALL, applied when kFeatSSLOpAll is set.
constexpr uint64_t kSslOpAll = 0x80000850;
constexpr const char* kTls13Suites[5] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                         "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_CCM_SHA256",
                                         "TLS_AES_128_CCM_8_SHA256"};
}  // namespace sslopt

// The process-wide defaults, made on the first call (safe from any thread).
SSLOptions* SSLOptionsDefault();
// Frees the defaults; nothing in the module calls it.
void cleanSSLOptions();
// Frees the texts and configuration record of a record and zeroes it.
void freeSSLOptions(SSLOptions* options);
// Changes the defaults: protocol bits 1..4 (-1 keeps a bit), feature and
// verbose bits, the pass phrase, the client certificate and key files and a
// fourth certificate file; the client map of the configuration record takes
// the same files and pass phrase.
void setSSLOptionsDefault(int ssl3, int tls1, int tls1_1, int tls1_2, int sslOpAll, int verbose,
                          const char* passPhrase, const char* certFile, const char* keyFile,
                          const char* certFile4);

// The TLS 1.3 suites among the five standard ones that the cipher list does
// not name (a plain, case-sensitive substring search), joined by ":".
std::string GetTLS1_3CiphersMissingInList(const char* cipherList);

// The OpenSSL "no protocol" options for the disallowed versions, plus
// SSL_OP_NO_TICKET.
uint64_t SSLProtocolOptions(unsigned char protocolFlags);

// Peer verification with a certificate source.
enum enClientCertVerify : int32_t { ccvNone = 0, ccvOnce = 1, ccvPeer = 2, ccvRequire = 3 };
extern int32_t verify_level;
extern int32_t verify_depth_https;
extern int32_t verify_error_https;
int GetOpenSSLCLientVerifyLevel(int32_t level, bool peerCertificateEnabled);
int verify_callback_https(int ok, X509_STORE_CTX* store);

// Error helpers: each empties this thread's OpenSSL error queue and writes
// nothing.
void showSSLError(int code, const char* call, int line, const char* srvName, const char* hostName, int port);
void showErrors();
int xShowSSLError(const SSLOptions* options, int code, SSL* ssl);

// Trace callbacks: the info callback writes nothing; the message callback
// writes one block per TLS record to the module log.
void apps_ssl_info_callback(const SSL* ssl, int where, int ret);
void msg_cb(int writeP, int version, int contentType, const void* buf, size_t len, SSL* ssl, void* arg);
// The text msg_cb writes for one record (for tests).
std::string FormatTlsRecordTrace(int writeP, int version, int contentType, const unsigned char* buf, size_t len);

// Held around the library's initialisation and each emptying of the error
// queue.
tCriticalSection& GetSLLInitCRSec();
tCriticalSection& GetPkcs11CritSect();
