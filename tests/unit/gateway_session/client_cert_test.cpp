// A browser that shows a TLS client certificate: its taxpayer number becomes
// the session's "ECPF" value and so an authentication argument of every
// program the browser starts.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "fixtures.h"
#include "lib_base/list.h"

using namespace gwtest;

namespace {

// The eleven digits the session must cut out of the holder value, where the tests place them after
// eight other digits.
const std::string kNumber = "98765432100";

// One deleter with an overload for each OpenSSL type, so that every unique_ptr below can name the
// same struct.
struct Ssl {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A self-signed certificate; with a holder value, it carries the otherName
// 2.16.76.1.3.1 among its alternative names.
X509* MakeCert(EVP_PKEY* key, const char* cn, const std::string& holder) {
  X509* x = X509_new();
  // X.509 versions count from zero: 2 means version 3, the one that allows extensions such as the
  // alternative names below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (!holder.empty()) {
    // Ownership moves inward step by step: the type takes the string, the general name takes the
    // type and the stack takes the general name. X509_add1_ext_i2d stores only an encoded copy, so
    // freeing the stack at the end releases them all, and none of them may be freed separately.
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, holder.data(), int(holder.size()));
    ASN1_TYPE* v = ASN1_TYPE_new();
    ASN1_TYPE_set(v, V_ASN1_IA5STRING, s);
    GENERAL_NAME_set0_othername(gn, OBJ_txt2obj("2.16.76.1.3.1", 1), v);
    sk_GENERAL_NAME_push(names, gn);
    X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  // Signing comes last because the signature covers the names, the key and the extension set
  // before it. The caller owns the returned certificate.
  X509_sign(x, key, EVP_sha256());
  return x;
}

// Both ends of a TLS connection in memory, the client showing a certificate
// (or none) that the server asks for.
class Handshake {
 public:
  explicit Handshake(const std::string& holder, bool clientShowsCert = true) {
    key_.reset(EVP_EC_gen("P-256"));
    serverCert_.reset(MakeCert(key_.get(), "server", ""));
    clientCert_.reset(MakeCert(key_.get(), "holder", holder));
    serverCtx_.reset(SSL_CTX_new(TLS_server_method()));
    clientCtx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_use_certificate(serverCtx_.get(), serverCert_.get());
    SSL_CTX_use_PrivateKey(serverCtx_.get(), key_.get());
    // The chain is not the point here: any certificate is taken.
    SSL_CTX_set_verify(serverCtx_.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // SSL_VERIFY_PEER without SSL_VERIFY_FAIL_IF_NO_PEER_CERT asks for a certificate but accepts
    // none, so the handshake finishes in this case too.
    if (clientShowsCert) {
      SSL_CTX_use_certificate(clientCtx_.get(), clientCert_.get());
      SSL_CTX_use_PrivateKey(clientCtx_.get(), key_.get());
    }
    server_.reset(SSL_new(serverCtx_.get()));
    client_.reset(SSL_new(clientCtx_.get()));
    BIO* s = nullptr;
    BIO* c = nullptr;
    // Whatever one BIO of the pair writes the other reads, so no socket is needed; size 0 selects
    // the default buffer. SSL_set_bio then hands each BIO over to its SSL object, which frees it.
    BIO_new_bio_pair(&s, 0, &c, 0);
    SSL_set_bio(server_.get(), s, s);
    SSL_set_bio(client_.get(), c, c);
    SSL_set_accept_state(server_.get());
    SSL_set_connect_state(client_.get());
    // Each call goes as far as it can and returns when it needs bytes from the other end, so the
    // two sides take turns. The bound of 50 rounds ends a handshake that cannot complete, and
    // done() then reports false.
    for (int i = 0; i < 50 && !(SSL_is_init_finished(server_.get()) && SSL_is_init_finished(client_.get())); ++i) {
      SSL_do_handshake(client_.get());
      SSL_do_handshake(server_.get());
    }
    done_ = SSL_is_init_finished(server_.get()) && SSL_is_init_finished(client_.get());
  }
  bool done() const { return done_; }
  // Still owned by the Handshake, which the tests keep alive longer than the session that receives
  // it.
  SSL* server() const { return server_.get(); }

 private:
  std::unique_ptr<EVP_PKEY, Ssl> key_;
  std::unique_ptr<X509, Ssl> serverCert_, clientCert_;
  std::unique_ptr<SSL_CTX, Ssl> serverCtx_, clientCtx_;
  std::unique_ptr<SSL, Ssl> server_, client_;
  bool done_ = false;
};

class CertSession : public Orvelle_Session {
 public:
  CertSession(Tessaro::HTTP_Status_t* table, FakeConnections* conns, void* tls)
      : Orvelle_Session(nullptr, nullptr, 1, kSessionType, 60, "127.0.0.1", 4000, table, tls, conns) {}
};

// Asks a terminal of the session for its authentication arguments and joins them, each followed by
// a semicolon; no arguments give an empty string. The journal has to be declared before the
// terminal, whose destructor still records an event in it.
std::string AuthArgs(Orvelle_Session* s) {
  Journal journal;
  FakeTerminal t(s, "t1", "", &journal, 1);
  tStringList list;
  t.getAuthArgs(&list);
  std::string out;
  for (int32_t i = 0; i < list.GetCount(); ++i) out += std::string(list.GetString(i)) + ";";
  return out;
}

class ClientCertificate : public ::testing::Test {
 protected:
  void SetUp() override { Tessaro::initializeJSONStatusMap(&table_); }
  Tessaro::HTTP_Status_t table_;
  FakeConnections conns_;
};

TEST_F(ClientCertificate, NumberBecomesTheSessionsEcpfAndAnAuthenticationArgument) {
  // Eight digits, the number, then ten zeros: only characters 8 to 18, counted from zero, may come
  // out as the value.
  Handshake tls("01021980" + kNumber + "0000000000");
  ASSERT_TRUE(tls.done());
  CertSession s(&table_, &conns_, tls.server());
  ASSERT_EQ(s.getClientCertValues().count("ECPF"), 1u);
  EXPECT_EQ(s.getClientCertValues().at("ECPF"), kNumber);
  EXPECT_EQ(AuthArgs(&s), "ECPF=" + kNumber + ";");
}

// Three ways to have no number: a certificate without the otherName, a TLS connection on which the
// browser shows no certificate, and a connection without TLS.
TEST_F(ClientCertificate, NoNumberNoValue) {
  Handshake without("");
  ASSERT_TRUE(without.done());
  CertSession a(&table_, &conns_, without.server());
  EXPECT_TRUE(a.getClientCertValues().empty());
  EXPECT_EQ(AuthArgs(&a), "");

  // The client's certificate does carry a number here but is never loaded into its context, so the
  // server does not get to see it.
  Handshake noCert("01021980" + kNumber, false);
  ASSERT_TRUE(noCert.done());
  CertSession b(&table_, &conns_, noCert.server());
  EXPECT_TRUE(b.getClientCertValues().empty());

  CertSession plain(&table_, &conns_, nullptr);
  EXPECT_TRUE(plain.getClientCertValues().empty());
}

TEST_F(ClientCertificate, APreparedSessionTakesTheNewConnectionsCertificate) {
  Handshake first("01021980" + kNumber);
  Handshake second("01021980" + std::string("11122233344"));
  ASSERT_TRUE(first.done());
  ASSERT_TRUE(second.done());
  CertSession s(&table_, &conns_, first.server());
  // reuse() has to replace the value from the first connection, not keep it; with no TLS on the
  // third connection the old number must go as well, or it would be passed on for a browser that
  // never showed it.
  s.reuse(2, second.server());
  EXPECT_EQ(s.getClientCertValues().at("ECPF"), "11122233344");
  s.reuse(3, nullptr);
  EXPECT_TRUE(s.getClientCertValues().empty());
}

}  // namespace
