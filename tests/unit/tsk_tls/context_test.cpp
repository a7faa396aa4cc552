/*
 * Checks how a server TLS context turns its settings into an OpenSSL context, and which error code
 * each failed set-up leaves. Most tests build one through Made, whose constructor does the
 * loading, then read the outcome from the context's error getters or ask OpenSSL itself through
 * getContext. The static helpers for versions, verification, pass phrases and cipher lists are
 * called directly. REQUIRE_CERTS comes before the first use of certs() in each test that needs
 * files. The verify depth is static, so it outlives the test that sets it.
 */
#include <gtest/gtest.h>

#include <string>

#include <openssl/x509_vfy.h>

#include "tls_fixture.h"
#include "tsk/tsk_ssl_context.h"

using Tessaro::TSK_SSL_Context;
using tls_test::certs;

namespace {

// The server context as the application builds it (not the certificate as client CA).
struct Made {
  // The pass phrase comes before the floor here but after it in the context's constructor;
  // swapping the two in a call would not give the intended settings.
  explicit Made(const char* cert, const char* key, const char* pass = nullptr, const std::string& floor = "",
                const char* clientCA = nullptr, bool require = false)
      : ctx(cert, key, floor, pass, false, clientCA, require) {}
  TSK_SSL_Context ctx;
};

// The pointer lasts only as long as the string, so the paths of missing files are kept in named
// locals while the table points into them.
const char* str(const std::string& s) { return s.c_str(); }

}  // namespace

// Letter case is ignored but the whole text must match: a ".0" or a trailing space gives 0, the
// answer for no known version.
TEST(TlsContext, MinimumVersionTexts) {
  const struct {
    const char* text;
    int version;
  } cases[] = {{"TLSv1", 0x301},   {"TLSv1.1", 0x302}, {"tlsv1.2", 0x303}, {"TLSV1.3", 0x304},
               {"TLSv1.0", 0},     {"SSLv3", 0},       {"", 0},          {"TLSv1.2 ", 0}};
  for (const auto& c : cases) EXPECT_EQ(TSK_SSL_Context::getMinVersion(c.text), c.version) << c.text;
}

TEST(TlsContext, FloorReachesTheOpenSSLContext) {
  REQUIRE_CERTS();
  Made floor12(str(certs().serverCert), str(certs().serverKey), nullptr, "tlsv1.2");
  ASSERT_TRUE(floor12.ctx.isInitializedOK());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(floor12.ctx.getContext()), TLS1_2_VERSION);
  // A text that getMinVersion maps to 0 does not fail the set-up. It must neither become the floor
  // itself nor pick up the TLS 1.2 of the context before.
  Made unknown(str(certs().serverCert), str(certs().serverKey), nullptr, "SSLv3");
  ASSERT_TRUE(unknown.ctx.isInitializedOK());
  EXPECT_NE(SSL_CTX_get_min_proto_version(unknown.ctx.getContext()), SSL3_VERSION);
  EXPECT_NE(SSL_CTX_get_min_proto_version(unknown.ctx.getContext()), TLS1_2_VERSION);
}

TEST(TlsContext, CertificateAndKeyLoading) {
  REQUIRE_CERTS();
  const std::string missing = certs().dir + "/none.pem";
  const std::string missingKey = certs().dir + "/none.key";
  // A null or empty key name means the key is read from the certificate file, while a null and an
  // empty certificate name have separate codes, 11 and 12. Code 17 covers a wrong pass phrase, an
  // absent one and a key that does not match, so the label is what tells those rows apart.
  const struct {
    const char* label;
    const char* cert;
    const char* key;
    const char* pass;
    int code;
  } cases[] = {
      {"separate files", str(certs().serverCert), str(certs().serverKey), nullptr, 0},
      {"key in the certificate file", str(certs().bothInOne), nullptr, nullptr, 0},
      {"empty key name", str(certs().bothInOne), "", nullptr, 0},
      {"no certificate name", nullptr, str(certs().serverKey), nullptr, 11},
      {"empty certificate name", "", str(certs().serverKey), nullptr, 12},
      {"certificate missing", str(missing), str(certs().serverKey), nullptr, 13},
      {"no PEM certificate", str(certs().notPem), str(certs().serverKey), nullptr, 15},
      {"key missing", str(certs().serverCert), str(missingKey), nullptr, 23},
      {"encrypted key, right pass phrase", str(certs().serverCert), str(certs().encryptedKey), "secret", 0},
      {"encrypted key, wrong pass phrase", str(certs().serverCert), str(certs().encryptedKey), "wrong", 17},
      // No pass phrase configured: refused, never asked for on a terminal.
      {"encrypted key, no pass phrase", str(certs().serverCert), str(certs().encryptedKey), nullptr, 17},
      {"key of another certificate", str(certs().serverCert), str(certs().clientKey), nullptr, 17},
  };
  for (const auto& c : cases) {
    // The message for code 13 goes to stderr while the constructor runs, so the capture has to
    // surround the construction.
    testing::internal::CaptureStderr();
    Made m(c.cert, c.key, c.pass);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.ctx.getErrorCode(), c.code) << c.label << ": " << m.ctx.getErrorText();
    EXPECT_EQ(m.ctx.isInitializedOK(), c.code == 0) << c.label;
    if (c.code == 13) {
      EXPECT_NE(err.find("\nerror opening certificate file " + missing + "\n"), std::string::npos);
    }
    if (c.code == 23) {
      EXPECT_EQ(m.ctx.getErrorText(), "erro na abertura do arquivo de chave do server " + missingKey);
    }
  }
}

TEST(TlsContext, ClientCertificateSetUp) {
  REQUIRE_CERTS();
  // Required without a CA file: refused even with a good certificate and key.
  Made noCA(str(certs().serverCert), str(certs().serverKey), nullptr, "", nullptr, true);
  EXPECT_EQ(noCA.ctx.getErrorCode(), 18);
  EXPECT_EQ(noCA.ctx.getErrorText(), "error on mTLS configuration");
  EXPECT_FALSE(noCA.ctx.isInitializedOK());

  // A CA file but not required: the list is loaded, no certificate is asked for.
  Made optional(str(certs().serverCert), str(certs().serverKey), nullptr, "", str(certs().caCert), false);
  ASSERT_TRUE(optional.ctx.isInitializedOK()) << optional.ctx.getErrorText();
  EXPECT_EQ(SSL_CTX_get_verify_mode(optional.ctx.getContext()), SSL_VERIFY_NONE);
  EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(optional.ctx.getContext())), 1);

  // Required with a CA file and a certificate file that carries its chain.
  Made required(str(certs().fullChain), str(certs().serverKey), nullptr, "", str(certs().caCert), true);
  ASSERT_TRUE(required.ctx.isInitializedOK()) << required.ctx.getErrorText();
  // SSL_VERIFY_PEER alone would let a client without a certificate finish the handshake; the
  // second flag is what makes the certificate compulsory.
  EXPECT_EQ(SSL_CTX_get_verify_mode(required.ctx.getContext()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);

  // The chain of the server certificate cannot be built without its issuer.
  Made noChain(str(certs().serverCert), str(certs().serverKey), nullptr, "", str(certs().caCert), true);
  // Only the certificate file differs from the passing case above: naming the client CA file does
  // not make up for a chain absent from the certificate file.
  EXPECT_EQ(noChain.ctx.getErrorCode(), 22);
  EXPECT_FALSE(noChain.ctx.isInitializedOK());

  // An unreadable CA file ends the set-up before the certificate is loaded.
  Made badCA(str(certs().serverCert), str(certs().serverKey), nullptr, "", str(certs().notPem), false);
  EXPECT_EQ(badCA.ctx.getErrorCode(), 2);
  EXPECT_FALSE(badCA.ctx.isInitializedOK());
  EXPECT_EQ(SSL_CTX_get0_certificate(badCA.ctx.getContext()), nullptr);
}

// A preverify of 1 is passed on whatever the depth. Otherwise only the missing-issuer error is
// accepted, and only at a depth not above the setting: setting 2 accepts depth 2, setting 0
// refuses depth 1, and -1 refuses even depth 0.
TEST(TlsContext, VerifyCallbackForgivesOnlyAMissingIssuerUpToTheDepth) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* sc = X509_STORE_CTX_new();
  // No certificate or chain is needed, because no verification runs: the loop plants the error and
  // depth that the callback reads.
  ASSERT_EQ(X509_STORE_CTX_init(sc, store, nullptr, nullptr), 1);
  const struct {
    int depthSetting;
    int preverify;
    int error;
    int depth;
    int accepted;
  } cases[] = {
      {0, 1, 0, 3, 1},
      {0, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 0, 1},
      {0, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 1, 0},
      {0, 0, X509_V_ERR_CERT_HAS_EXPIRED, 0, 0},
      {2, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 2, 1},
      {-1, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 0, 0},
  };
  for (const auto& c : cases) {
    TSK_SSL_Context::setVerifyDepth(c.depthSetting);
    X509_STORE_CTX_set_error(sc, c.error);
    X509_STORE_CTX_set_error_depth(sc, c.depth);
    EXPECT_EQ(TSK_SSL_Context::verify_callback(c.preverify, sc), c.accepted)
        << "setting " << c.depthSetting << " error " << c.error << " depth " << c.depth;
  }
  // Puts back 0 so that later tests in this process do not inherit the last row's -1.
  TSK_SSL_Context::setVerifyDepth(0);
  // The store context refers to the store without owning it, so it is freed first.
  X509_STORE_CTX_free(sc);
  X509_STORE_free(store);
}

TEST(TlsContext, PassPhraseCallback) {
  char buffer[8];
  TSK_SSL_Context::PassPhrase none{nullptr, "k.pem"};
  EXPECT_EQ(TSK_SSL_Context::password_callback(buffer, sizeof buffer, 0, &none), 0);
  EXPECT_EQ(TSK_SSL_Context::password_callback(buffer, sizeof buffer, 0, nullptr), 0);
  TSK_SSL_Context::PassPhrase longer{"0123456789", "k.pem"};
  // Ten characters meet a buffer of eight: the phrase is cut to fit and the count returned is 8.
  // No room is left for a terminator, hence the explicit length when the buffer is compared.
  ASSERT_EQ(TSK_SSL_Context::password_callback(buffer, sizeof buffer, 0, &longer), 8);
  EXPECT_EQ(std::string(buffer, 8), "01234567");
}

TEST(TlsContext, CipherListAndTls13Suites) {
  // The result keeps a fixed order and leaves out the suites the list names; names from TLS 1.2 in
  // the list have no effect on it.
  EXPECT_EQ(TSK_SSL_Context::GetTLS1_3CiphersMissingInList(""),
            "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:"
            "TLS_AES_128_CCM_8_SHA256");
  EXPECT_EQ(TSK_SSL_Context::GetTLS1_3CiphersMissingInList(
                "ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_CCM_8_SHA256"),
            "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256");

  REQUIRE_CERTS();
  Made m(str(certs().serverCert), str(certs().serverKey));
  ASSERT_TRUE(m.ctx.isInitializedOK());
  // Naming a TLS 1.3 suite here removes it from the offer, as the checks below show:
  // TLS_AES_128_GCM_SHA256 is gone while TLS_AES_256_GCM_SHA384, not named, stays.
  m.ctx.setClientCipherList("ECDHE-ECDSA-AES256-GCM-SHA384:TLS_AES_128_GCM_SHA256");
  m.ctx.setClientOffProtocol(static_cast<int>(SSL_OP_NO_TICKET));
  // Must follow both setters and precede newSession, since an SSL object takes its ciphers and
  // options from the context when it is created.
  m.ctx.setSSLOptionalConfigs();
  SSL* ssl = m.ctx.newSession();
  ASSERT_NE(ssl, nullptr);
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
  std::string names;
  // The space after each name lets the search for TLS_AES_128_GCM_SHA256 match a complete name,
  // even the last one.
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) names += std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))) + " ";
  EXPECT_NE(names.find("ECDHE-ECDSA-AES256-GCM-SHA384"), std::string::npos) << names;
  EXPECT_EQ(names.find("ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos) << names;
  EXPECT_EQ(names.find("TLS_AES_128_GCM_SHA256 "), std::string::npos) << names;
  EXPECT_NE(names.find("TLS_AES_256_GCM_SHA384"), std::string::npos) << names;
  EXPECT_NE(SSL_CTX_get_options(m.ctx.getContext()) & SSL_OP_NO_TICKET, 0u);
  SSL_free(ssl);
}
