/*
 * Holds the process-wide default TLS options and the helpers that turn option bytes into OpenSSL
 * settings, judge certificate checks and print a record trace. The defaults are built once on
 * first use, then edited in place, so every caller of SSLOptionsDefault gets the same object. The
 * mapping functions are pure: they take flags or a cipher list and return what OpenSSL expects.
 * The callbacks have the signatures OpenSSL calls; the verify callback reads and writes the three
 * globals below, while the message callback formats a record and hands the text to msprintf.
 */
#include "security/ssloptions.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib_base/services.h"

// Process-wide state of verify_callback_https: level and depth limit are its inputs,
// verify_error_https its last recorded result, shared by all connections that use the callback.
int32_t verify_level = 0;
int32_t verify_depth_https = 5;
int32_t verify_error_https = 0;

namespace {

// Built at load time, before any terminal thread exists.
tCriticalSection mySSLInitCR;
// Also serializes the edits setSSLOptionsDefault makes to the shared defaults, so a holder of this
// lock keeps them from changing that way.
tCriticalSection pkcs11critSect;

std::once_flag g_defaultsOnce;
SSLOptions* g_defaults = nullptr;

// Null and empty text both become nullptr, so a set field is never an empty string. The copy comes
// from malloc and must be released with free.
char* dupText(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  size_t n = strlen(text);
  char* copy = static_cast<char*>(malloc(n + 1));
  memcpy(copy, text, n + 1);
  return copy;
}

// The old text is freed before the new one is copied, so text must not point into field itself.
void setText(char*& field, const char* text) {
  free(field);
  field = dupText(text);
}

}  // namespace

tCriticalSection& GetSLLInitCRSec() { return mySSLInitCR; }
tCriticalSection& GetPkcs11CritSect() { return pkcs11critSect; }

// The returned object stays owned here. Threads racing on the first call wait in call_once until
// the lambda has finished, so none sees a half-filled object.
SSLOptions* SSLOptionsDefault() {
  std::call_once(g_defaultsOnce, [] {
    auto* d = new SSLOptions();
    d->protocolFlags = sslopt::kProtoTLSv1_2 | sslopt::kProtoTLSv1_3;
    d->extraFlags = sslopt::kExtraVerbose;
    // The list lives in a buffer of its own size so that it can be replaced
    // in place by setSSLOptionsDefault.
    d->cipherList = static_cast<char*>(calloc(512, 1));
    strcpy(d->cipherList, "ALL");
    g_defaults = d;
  });
  return g_defaults;
}

// Releases what the options own but not the object itself, which is reset so that it can be filled
// again. The texts must come from the malloc family and certificateConfig from new.
void freeSSLOptions(SSLOptions* o) {
  if (o == nullptr) return;
  delete o->certificateConfig;
  free(o->passPhrase);
  for (int i = 0; i < 4; ++i) {
    free(o->certificateFiles[i]);
    free(o->keyFiles[i]);
  }
  free(o->dhFile);
  free(o->cipherList);
  free(o->extraText);
  *o = SSLOptions();
}

// Empties the shared object without deleting it, so pointers to it stay valid. The call_once block
// does not run again: afterwards the fields hold the initial values of SSLOptions, not TLS 1.2 and
// 1.3 with "ALL".
void cleanSSLOptions() {
  SSLOptions* d = SSLOptionsDefault();
  freeSSLOptions(d);
}

void setSSLOptionsDefault(int ssl3, int tls1, int tls1_1, int tls1_2, int sslOpAll, int verbose,
                          const char* passPhrase, const char* certFile, const char* keyFile,
                          const char* certFile4) {
  SSLOptions* d = SSLOptionsDefault();
  tCriticalSectionLock g(pkcs11critSect);
  // Three-way switch: a negative value leaves the bit as it was, 0 clears it, anything positive
  // sets it. TLS 1.3 has no parameter here, so its bit is left alone.
  auto bit = [](unsigned char& flags, unsigned char mask, int value) {
    if (value < 0) return;
    flags = static_cast<unsigned char>(value ? (flags | mask) : (flags & ~mask));
  };
  bit(d->protocolFlags, sslopt::kProtoSSLv3, ssl3);
  bit(d->protocolFlags, sslopt::kProtoTLSv1, tls1);
  bit(d->protocolFlags, sslopt::kProtoTLSv1_1, tls1_1);
  bit(d->protocolFlags, sslopt::kProtoTLSv1_2, tls1_2);
  bit(d->featureFlags, sslopt::kFeatSSLOpAll, sslOpAll);
  bit(d->extraFlags, sslopt::kExtraVerbose, verbose);
  setText(d->passPhrase, passPhrase);
  setText(d->certificateFiles[2], certFile);
  setText(d->keyFiles[2], keyFile);
  setText(d->certificateFiles[3], certFile4);
  // The test is for null, not for empty text: "" leaves the plain field null but still creates the
  // config and stores an empty entry. certFile4 alone creates no config.
  if (certFile != nullptr || keyFile != nullptr || passPhrase != nullptr) {
    if (d->certificateConfig == nullptr) d->certificateConfig = new CertificateAccessConfig();
    tCertificateParams& m = d->certificateConfig->clientCert;
    if (passPhrase != nullptr) {
      m["cert.password"] = passPhrase;
      m["key.password"] = passPhrase;
    }
    if (certFile != nullptr) m["cert.filename"] = certFile;
    if (keyFile != nullptr) m["key.filename"] = keyFile;
  }
}

std::string GetTLS1_3CiphersMissingInList(const char* cipherList) {
  const char* list = cipherList != nullptr ? cipherList : "";
  std::string out;
  for (const char* suite : sslopt::kTls13Suites) {
    // A plain, case-sensitive substring search. A null list counts as empty, so all suites come
    // back, joined by colons.
    if (strstr(list, suite) != nullptr) continue;
    if (!out.empty()) out += ':';
    out += suite;
  }
  return out;
}

// OpenSSL's bits switch versions off, so each protocol flag that is absent adds one. With only TLS
// 1.2 and 1.3 enabled the result is NO_TICKET, NO_SSLv3, NO_TLSv1 and NO_TLSv1_1.
uint64_t SSLProtocolOptions(unsigned char p) {
  uint64_t o = SSL_OP_NO_TICKET;
  if (!(p & sslopt::kProtoSSLv3)) o |= SSL_OP_NO_SSLv3;
  if (!(p & sslopt::kProtoTLSv1)) o |= SSL_OP_NO_TLSv1;
  if (!(p & sslopt::kProtoTLSv1_1)) o |= SSL_OP_NO_TLSv1_1;
  if (!(p & sslopt::kProtoTLSv1_2)) o |= SSL_OP_NO_TLSv1_2;
  if (!(p & sslopt::kProtoTLSv1_3)) o |= SSL_OP_NO_TLSv1_3;
  return o;
}

int GetOpenSSLCLientVerifyLevel(int32_t level, bool peerCertificateEnabled) {
  // Takes precedence over level. Below, the extra flags are combined with SSL_VERIFY_PEER because
  // OpenSSL ignores them without it.
  if (peerCertificateEnabled) return SSL_VERIFY_PEER;
  switch (level) {
    case ccvOnce: return SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
    case ccvPeer: return SSL_VERIFY_PEER;
    case ccvRequire: return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    default: return SSL_VERIFY_NONE;
  }
}

int verify_callback_https(int ok, X509_STORE_CTX* store) {
  const int depth = X509_STORE_CTX_get_error_depth(store);
  if (ok) return ok;
  // Tested before the level, so a failure at depth 6 with the limit 5 ends verification whatever
  // verify_level is.
  if (depth > verify_depth_https) {
    verify_error_https = X509_V_ERR_CERT_CHAIN_TOO_LONG;
    return 0;
  }
  if (verify_level == ccvRequire) return 0;
  verify_error_https = 0;
  return 1;
}

void showSSLError(int, const char*, int, const char*, const char*, int) { ERR_clear_error(); }

void showErrors() { ERR_clear_error(); }

// Hands code back unchanged, so a caller can pass a result through it while emptying the thread's
// OpenSSL error queue.
int xShowSSLError(const SSLOptions*, int code, SSL*) {
  ERR_clear_error();
  return code;
}

void apps_ssl_info_callback(const SSL*, int, int) {}

namespace {

const char* versionText(int version) {
  switch (version) {
    case SSL3_VERSION: return "SSL 3.0 ";
    case TLS1_VERSION: return "TLS 1.0 ";
    case TLS1_1_VERSION: return "TLS 1.1 ";
    case TLS1_2_VERSION: return "TLS 1.2 ";
    case TLS1_3_VERSION: return "TLS 1.3 ";
    case DTLS1_VERSION: return "DTLS 1.0 ";
    case DTLS1_BAD_VER: return "DTLS 1.0 (bad) ";
    case 0x0002: return "SSL 2.0";
    default: return "???";
  }
}

// Numbers are the TLS alert descriptions. The leading space separates the name from the level
// written before it.
const char* alertText(int code) {
  switch (code) {
    case 0: return " close_notify";
    case 10: return " unexpected_message";
    case 20: return " bad_record_mac";
    case 21: return " decryption_failed";
    case 22: return " record_overflow";
    case 30: return " decompression_failure";
    case 40: return " handshake_failure";
    case 42: return " bad_certificate";
    case 43: return " unsupported_certificate";
    case 44: return " certificate_revoked";
    case 45: return " certificate_expired";
    case 46: return " certificate_unknown";
    case 47: return " illegal_parameter";
    case 48: return " unknown_ca";
    case 49: return " access_denied";
    case 50: return " decode_error";
    case 51: return " decrypt_error";
    case 60: return " export_restriction";
    case 70: return " protocol_version";
    case 71: return " insufficient_security";
    case 80: return " internal_error";
    case 86: return " inappropriate_fallback";
    case 90: return " user_canceled";
    case 100: return " no_renegotiation";
    case 109: return " missing_extension";
    case 110: return " unsupported_extension";
    case 111: return " certificate_unobtainable";
    case 112: return " unrecognized_name";
    case 113: return " bad_certificate_status_response";
    case 114: return " bad_certificate_hash_value";
    case 115: return " unknown_psk_identity";
    case 116: return " certificate_required";
    case 120: return " no_application_protocol";
    default: return " ???";
  }
}

const char* handshakeText(int type) {
  switch (type) {
    case 0: return ", HelloRequest";
    case 1: return ", ClientHello";
    case 2: return ", ServerHello";
    case 4: return ", NewSessionTicket";
    case 5: return ", EndOfEarlyData";
    case 8: return ", EncryptedExtensions";
    case 11: return ", Certificate";
    case 12: return ", ServerKeyExchange";
    case 13: return ", CertificateRequest";
    case 14: return ", ServerHelloDone";
    case 15: return ", CertificateVerify";
    case 16: return ", ClientKeyExchange";
    case 20: return ", Finished";
    case 24: return ", KeyUpdate";
    default: return ", ???";
  }
}

}  // namespace

std::string FormatTlsRecordTrace(int writeP, int version, int contentType, const unsigned char* buf, size_t len) {
  std::string s = writeP ? ">>>" : "<<<";
  s += ' ';
  s += versionText(version);
  switch (contentType) {
    case SSL3_RT_CHANGE_CIPHER_SPEC: s += "ChangeCipherSpec"; break;
    case SSL3_RT_ALERT: s += "Alert"; break;
    case SSL3_RT_HANDSHAKE: s += "Handshake"; break;
    case 24:  // heartbeat
      s += ", Heartbeat";
      if (len > 0) s += buf[0] == 1 ? ", HeartbeatRequest" : buf[0] == 2 ? ", HeartbeatResponse" : "";
      break;
    default: break;
  }
  char head[32];
  snprintf(head, sizeof head, " [length %04lx]", static_cast<unsigned long>(len));
  s += head;
  if (contentType == SSL3_RT_HANDSHAKE && len > 0) {
    // Only the first byte, the message type, is looked at.
    s += handshakeText(buf[0]);
  } else if (contentType == SSL3_RT_ALERT && len == 2) {
    // An alert is two bytes, level then description; the length test above guards both reads.
    s += buf[0] == 1 ? ", warning" : buf[0] == 2 ? ", fatal" : ", ???";
    s += alertText(buf[1]);
  }
  s += '\n';
  if (len > 0) {
    s += "   ";
    char byte[8];
    for (size_t i = 0; i < len; ++i) {
      // Starts a new row after each 16 bytes: 20 bytes give rows of 16 and 4. The test i > 0
      // avoids a break before the first byte.
      if (i > 0 && i % 16 == 0) s += "\n\r   ";
      snprintf(byte, sizeof byte, " %02x", buf[i]);
      s += byte;
    }
    s += "\n\r";
  }
  return s;
}

void msg_cb(int writeP, int version, int contentType, const void* buf, size_t len, SSL*, void*) {
  // Record headers and inner content types are not records of their own.
  if (contentType == SSL3_RT_HEADER || contentType == SSL3_RT_INNER_CONTENT_TYPE) return;
  std::string text = FormatTlsRecordTrace(writeP, version, contentType, static_cast<const unsigned char*>(buf), len);
  // The trace goes in as an argument, not as the format string, so its content is never read as
  // format directives.
  msprintf("%s", text.c_str());
}
