// Certificate sources, the configuration read from [SSLConfigure], the
// certificate reader, and the server half accepting the client over
// loopback, with keys and certificates made for each test.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "security/certaccess.h"
#include "security/sslsocket.h"
#include "security/x509parser.h"
#include "test_certs.h"

using certs::Cert;
using certs::Folder;
using certs::Key;

// Checks certificate handling with real OpenSSL objects: Key and Cert are made per test, Folder
// writes them as PEM files, and the sources, the parser and the sockets read them back. The server
// tests run the accept on a second thread while the client connects over loopback, because each
// side of the handshake waits for the other. Certificates and keys returned by the readers belong
// to the caller, who frees them. Several tests end by looking at OpenSSL's error queue, which is
// kept per thread: an entry left there could be taken for the cause of a later, unrelated failure.
TEST(CertificateAccess, TheFactoryMakesASourceByType) {
  struct Case {
    const char* type;
    bool made;
    bool iniConfig;
  } cases[] = {{"DEFAULT", true, true}, {"default", true, true}, {"Parameter", true, false}, {"PKCS11", false, false}};
  // The type is compared without regard to case, and a type with no source behind it gives null.
  // Only the DEFAULT source asks for the ini configuration.
  for (const Case& c : cases) {
    tCertificateParams params{{"type", c.type}};
    std::unique_ptr<CertificateAccess> source(CertificateAccessFactory::Create(&params, true));
    ASSERT_EQ(source != nullptr, c.made) << c.type;
    if (source) {
      EXPECT_EQ(source->GetShouldUseIniConfig(), c.iniConfig) << c.type;
    }
  }
  tCertificateParams noType{{"cert.filename", "a.pem"}};
  // A file name alone does not select a source; without a type the factory returns null, just as
  // it does for null parameters.
  EXPECT_EQ(CertificateAccessFactory::Create(&noType, true), nullptr);
  EXPECT_EQ(CertificateAccessFactory::Create(nullptr, true), nullptr);
}

TEST(CertificateAccess, ReadsCertificatesInTurnKeysWithAndWithoutPassPhraseAndCaLists) {
  Folder dir;
  Key k1, k2;
  Cert c1, c2;
  certs::Make(c1, k1, "one", 1);
  certs::Make(c2, k2, "two", 2);
  const std::string both = dir.writeCerts("both.pem", {&c1, &c2});
  const std::string plainKey = dir.writeKey("k1.pem", k1);
  const std::string lockedKey = dir.writeKey("k2.pem", k2, "pw");

  CertificateAccessDefault source;
  tCertificateParams p{{"type", "DEFAULT"}, {"cert.filename", both}, {"key.filename", plainKey}};
  EXPECT_TRUE(source.HasPrivateKeyConfigured(p));
  // An empty file name counts as no key, although the entry is present.
  EXPECT_FALSE(source.HasPrivateKeyConfigured({{"key.filename", ""}}));
  // Successive reads step through the file, then start again.
  for (long serial : {1L, 2L}) {
    // The source keeps its place in the file between calls, so the order of reads matters. The
    // file both.pem gives serial 1, then serial 2, then null at its end, and that null also sends
    // the next read back to the start.
    X509* x = source.ReadCertificate(p);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), serial);
    X509_free(x);
  }
  EXPECT_EQ(source.ReadCertificate(p), nullptr);
  X509* again = source.ReadCertificate(p);
  EXPECT_NE(again, nullptr);
  X509_free(again);

  EVP_PKEY* key = source.ReadPrivateKey(p);
  ASSERT_NE(key, nullptr);
  // EVP_PKEY_eq answers 1 only for equal keys and can return negative values for keys it cannot
  // compare, so the result is tested against 1 and not merely for being nonzero.
  EXPECT_EQ(EVP_PKEY_eq(key, k1.pkey), 1);
  EVP_PKEY_free(key);
  tCertificateParams locked{{"key.filename", lockedKey}, {"key.password", "pw"}};
  key = source.ReadPrivateKey(locked);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key, k2.pkey), 1);
  EVP_PKEY_free(key);
  EXPECT_EQ(source.ReadPrivateKey({{"key.filename", lockedKey}}), nullptr) << "no pass phrase given";
  EXPECT_EQ(source.ReadPrivateKey({{"key.filename", dir.path("none.pem")}}), nullptr);

  std::vector<X509*> list;
  // The turn-by-turn read above has already stepped past the first certificate, yet the list gets
  // both: this read does not start from that position.
  EXPECT_TRUE(source.ReadCACertificate(p, list, true));
  ASSERT_EQ(list.size(), 2u);
  for (X509* x : list) X509_free(x);
  // The pointers were just freed, so they are dropped before the list is used again.
  list.clear();
  EXPECT_FALSE(source.ReadCACertificate({{"cert.filename", dir.path("none.pem")}}, list, false));
  // The result is PEM text, not a parsed certificate, and a missing file gives an empty string.
  EXPECT_NE(source.ReadPublicCertificate(p).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(source.ReadPublicCertificate({{"cert.filename", dir.path("none.pem")}}), "");
  EXPECT_EQ(source.ReadDHParams(p), nullptr) << "a certificate file holds no DH parameters";

  // The text is built in a fixed form, each part followed by a space. The fromParam entry puts a
  // part of its own in front of the configured type.
  EXPECT_EQ(source.GetStringParam({{"fromParam", "1"}, {"type", "DEFAULT"}, {"cert.filename", "c.pem"}}),
            "Type:[Parameter] Type:[DEFAULT] Certificate:[c.pem] ");
  EXPECT_EQ(source.GetStringParam({{"key.filename", "k.pem"}}), "Private Key:[k.pem] ");
  // Several reads above failed on purpose: a locked key, missing files and absent DH parameters.
  // None of them may leave its error in the queue.
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(CertificateAccess, CompatibleConfigsAndTheIniSection) {
  // Null and empty names count alike as nothing configured, and the result is null instead of an
  // empty map.
  EXPECT_EQ(CertificateAccessDefaultConfig::CreateCompatibleConfig(nullptr, "", nullptr), nullptr);
  std::unique_ptr<tCertificateParams> m(CertificateAccessDefaultConfig::CreateCompatibleConfig("c.pem", "k.pem", "pw"));
  ASSERT_TRUE(m);
  // The one pass phrase is stored twice, for the certificate and for the key. Comparing the whole
  // map also rules out extra entries.
  EXPECT_EQ(*m, (tCertificateParams{{"type", "DEFAULT"},
                                    {"cert.filename", "c.pem"},
                                    {"key.filename", "k.pem"},
                                    {"cert.password", "pw"},
                                    {"key.password", "pw"}}));
  m.reset(CertificateAccessFactory::CreateCompatibleConfig("c.pem", nullptr, nullptr));
  ASSERT_TRUE(m);
  // The factory's version marks its map PARAMETER, where the one above, from the default
  // configuration class, wrote DEFAULT.
  EXPECT_EQ(m->at("type"), "PARAMETER");

  Folder dir;
  // There is no AccessType here, so the type falls back to DEFAULT. PassPhrase serves both the
  // server and the client pair, while SecondPassPhrase stands without any file to go with it.
  const std::string ini = dir.writeText("t.ini",
                                        "[SSLConfigure]\n"
                                        "CertificateServer=/s.pem\nKeyServer=/s.key\nPassPhrase=pw\n"
                                        "CertificateClient=/c.pem\nKeyClient=/c.key\n"
                                        "SecondPassPhrase=other\n");
  std::unique_ptr<CertificateAccessConfig> config(CertificateAccessFactory::LoadConfig(ini));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->factoryParams.at("type"), "DEFAULT");
  EXPECT_EQ(config->serverCert, (tCertificateParams{{"cert.filename", "/s.pem"},
                                                    {"key.filename", "/s.key"},
                                                    {"cert.password", "pw"},
                                                    {"key.password", "pw"}}));
  EXPECT_EQ(config->clientCert.at("cert.filename"), "/c.pem");
  EXPECT_EQ(config->clientCert.at("key.password"), "pw");
  EXPECT_TRUE(config->secondServerCert.empty()) << "a pass phrase alone names no certificate";
  EXPECT_TRUE(config->secondClientCert.empty());

  const std::string other = dir.writeText("o.ini", "[SSLConfigure]\nAccessType=PKCS11\n");
  // An access type without a source makes the whole load fail, so the caller never gets a
  // configuration it could not use.
  EXPECT_EQ(CertificateAccessFactory::LoadConfig(other), nullptr);
}

TEST(X509Parser, ReadsTheCommonFieldsAndOnRequestTheKeyAndCaStatus) {
  Key rsa(true);
  Cert c;
  certs::Make(c, rsa, "server.example", 0x1A2B);
  X509Parser p(c.x509);
  ASSERT_TRUE(p.IsParsed());
  EXPECT_EQ(p.GetVersion(), 3);
  // The serial is given in hexadecimal without a prefix, so 0x1A2B becomes "1A2B".
  EXPECT_EQ(p.GetSerial(), "1A2B");
  EXPECT_EQ(p.GetSignatureAlgorithm(), "sha256WithRSAEncryption");
  EXPECT_EQ(p.GetSubjectTable().at("CN"), "server.example");
  EXPECT_EQ(p.GetSubjectTable().at("O"), "Cl\xc3\xa9 Lda") << "UTF-8 kept as it is";
  EXPECT_EQ(p.GetIssuerTable().at("C"), "PT");
  EXPECT_NE(p.GetSubjectLine().find("CN = server.example"), std::string::npos) << p.GetSubjectLine();
  // Fourteen digits are year, month, day, hour, minute and second. With the widest unit first and
  // a fixed width, comparing the texts as strings compares the times, which the check of start
  // against end relies on.
  ASSERT_EQ(p.GetNotBefore().size(), 14u);
  ASSERT_EQ(p.GetNotAfter().size(), 14u);
  EXPECT_LT(p.GetNotBefore(), p.GetNotAfter());
  EXPECT_EQ(p.GetNotAfter().compare(0, 2, "20"), 0);
  EXPECT_EQ(p.GetPublicKeyType(), -1) << "the key is read only when asked";

  // The key fields hold -1 until this call fills them, so it has to come before any of the key
  // getters.
  ASSERT_TRUE(p.ParsePublicKey());
  EXPECT_EQ(p.GetPublicKeyType(), EVP_PKEY_RSA);
  EXPECT_EQ(p.GetPublicKeyLongName(), "rsaEncryption");
  EXPECT_EQ(p.GetPublicKeySignificantBits(), 2048);
  // The sizes belong together: 2048 bits are 256 bytes, and the modulus written in hexadecimal
  // takes two digits a byte, hence 512 characters. The exponent is given in decimal.
  EXPECT_EQ(p.GetPublicKeyMaximumSize(), 256);
  EXPECT_EQ(p.GetPublicKeyDataTable().at(pkRsaExponent), "65537");
  EXPECT_EQ(p.GetPublicKeyDataTable().at(pkRsaModulus).size(), 512u);
  EXPECT_FALSE(p.GetPublicKeyBitString().empty());
  ASSERT_TRUE(p.ParseCAStatus());
  EXPECT_EQ(p.GetCAStatus(), 0);

  // A null certificate is allowed and gives a parser that reports itself as not parsed.
  X509Parser none(nullptr);
  EXPECT_FALSE(none.IsParsed());
}

TEST(X509Parser, TimesOfBothEncodings) {
  struct Case {
    const char* text;
    bool utc;
    const char* out;
  } cases[] = {{"491231235959Z", true, "20491231235959"},
               {"700101000000Z", true, "19700101000000"},
               {"20510102030405Z", false, "20510102030405"}};
  for (const Case& c : cases) {
    ASN1_TIME* t = ASN1_TIME_new();
    ASSERT_EQ(c.utc ? ASN1_UTCTIME_set_string(t, c.text) : ASN1_GENERALIZEDTIME_set_string(t, c.text), 1);
    std::string out;
    EXPECT_TRUE(X509Parser::GetDatetimeParse(t, out));
    EXPECT_EQ(out, c.out) << c.text;
    ASN1_TIME_free(t);
  }
}

namespace {

// A listening server socket on loopback presenting the certificate.
struct Listener {
  Listener(const std::string& cert, const std::string& key) : sock(0x7F000001u, 0, 1) {
    CertificateAccessConfig config;
    config.factoryParams["type"] = "DEFAULT";
    config.serverCert["cert.filename"] = cert;
    config.serverCert["key.filename"] = key;
    sock.SetOption(optCertificateConfig, &config);
    sock.optionsCopied = 1;
    // The checks do not abort, because the fatal ASSERT macros return from the function they stand
    // in and cannot be used in a constructor.
    EXPECT_EQ(sock.Bind(), 1);
    EXPECT_EQ(sock.Listen(4), 1);
  }
  tSSLSocketAPI sock;
};

}  // namespace

TEST(TlsServerHalf, AcceptsTheClientAndCarriesBytesBothWays) {
  Folder dir;
  Key k;
  Cert c;
  certs::Make(c, k, "localhost", 7);
  Listener server(dir.writeCerts("s.pem", {&c}), dir.writeKey("s.key", k));
  // The server offers the TLS 1.3 suites that its list leaves out. The CCM case names the other
  // four of the five, so only TLS_AES_128_CCM_SHA256 remains to be agreed on. The case with the
  // defaults must stay first, since the listener is shared and a list set by one case is still
  // there for the next.
  struct Case {
    const char* what;
    const char* serverList;  // the server's list, whose complement are its TLS 1.3 suites
    const char* suite;  // null: any
  } cases[] = {
      {"defaults", nullptr, nullptr},
      {"CCM", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_8_SHA256",
       "TLS_AES_128_CCM_SHA256"},
      {"CCM 8", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256",
       "TLS_AES_128_CCM_8_SHA256"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    if (cs.serverList != nullptr) {
      server.sock.SetOption(optCipherList, cs.serverList);
      server.sock.SetOption(optVerbose, 0);  // a rejected list still sets the suites
    }
    // Written by the accepting thread and read only after the join, which makes the value visible
    // here without a lock.
    tSocketBase* accepted = nullptr;
    std::thread t([&] { accepted = server.sock.AcceptSslWT(10); });
    tSSLSocketClientAPI client("127.0.0.1", server.sock.GetPort(), 1);
    const int connected = client.Connect(5);
    // The client's result is kept and checked after the join. A failing ASSERT before it would
    // return with the thread still joinable, and destroying such a thread ends the process.
    t.join();
    ASSERT_EQ(connected, 1);
    ASSERT_NE(accepted, nullptr);
    // Takes ownership at once, so that the accepted socket is freed even if a later ASSERT leaves
    // the test.
    std::unique_ptr<tSocketBase> guard(accepted);
    EXPECT_EQ(SSL_version(client.Session()), TLS1_3_VERSION);
    if (cs.suite != nullptr) {
      EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(client.Session())), cs.suite);
    }
    EXPECT_EQ(accepted->isConnectionSecure(), 1);

    char hello[] = "hello over tls";
    // The size counts the closing zero, 15 bytes in all, so the receiver can compare the buffer as
    // a string. The shorter answer brings its own zero, which cuts off what the first message left
    // in the buffer.
    ASSERT_EQ(client.Send(hello, sizeof hello, 0), int(sizeof hello));
    char in[64] = {};
    ASSERT_EQ(accepted->Receive(in, sizeof in, 0, 5), int(sizeof hello));
    EXPECT_STREQ(in, hello);
    char back[] = "and back";
    ASSERT_EQ(accepted->Send(back, sizeof back, 0), int(sizeof back));
    ASSERT_EQ(client.Receive(in, sizeof in, 0, 5), int(sizeof back));
    EXPECT_STREQ(in, back);
    // The client presented no certificate.
    accepted->SetEnableGetPeerCertificate(1);
    EXPECT_EQ(accepted->GetPeerCertificate(), 3);
  }

  // Writing to a peer that has gone away fails; it does not end the process
  // with SIGPIPE (this test binary does not ignore the signal).
  tSocketBase* accepted = nullptr;
  std::thread t([&] { accepted = server.sock.AcceptSslWT(10); });
  tSSLSocketClientAPI client("127.0.0.1", server.sock.GetPort(), 1);
  ASSERT_EQ(client.Connect(5), 1);
  t.join();
  ASSERT_NE(accepted, nullptr);
  accepted->Reset();
  delete accepted;
  std::vector<char> block(64 * 1024, 'x');
  int r = 1;
  // The first sends may still succeed, because the system takes the data before it learns that the
  // peer is gone. The loop therefore repeats until one fails, with up to 64 blocks of 64 KiB, or 4
  // MiB.
  for (int i = 0; i < 64 && r > 0; ++i) r = client.Send(block.data(), unsigned(block.size()), 0);
  EXPECT_LE(r, 0);
  EXPECT_EQ(client.IsOnError(), 1);
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(TlsServerHalf, WithoutAServerCertificateTheContextIsNotMade) {
  tSSLSocketAPI s(0x7F000001u, 0, 1);
  // Nothing has been configured yet, so there is no certificate to present. The call fails and
  // leaves the context pointer null.
  EXPECT_EQ(s.Initialize(1), 0);
  EXPECT_EQ(s.IsOnError(), 1);
  EXPECT_EQ(s.sslCtx, nullptr);

  Folder dir;
  Key k, other;
  Cert c;
  certs::Make(c, k, "localhost", 1);
  CertificateAccessConfig config;
  config.factoryParams["type"] = "DEFAULT";
  config.serverCert["cert.filename"] = dir.writeCerts("c.pem", {&c});
  // Both files are readable and well formed, but the key belongs to another pair. Only the
  // comparison of key and certificate can refuse this.
  config.serverCert["key.filename"] = dir.writeKey("wrong.key", other);
  s.SetOption(optCertificateConfig, &config);
  EXPECT_EQ(s.Initialize(1), 0) << "a key that does not match";
  EXPECT_EQ(s.IsOnError(), 1);
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(PemFiles, TheClientReadsCertificatesAndKeysAndLeavesNoErrorBehind) {
  Folder dir;
  Key k;
  Cert c;
  certs::Make(c, k, "localhost", 3);
  const std::string cert = dir.writeCerts("c.pem", {&c});
  const std::string key = dir.writeKey("k.pem", k);
  const std::string locked = dir.writeKey("locked.pem", k, "s3cret");
  const std::string junk = dir.writeText("junk.pem", "not a PEM file\n");
  const std::string missing = dir.path("none.pem");
  // The socket is never connected here; it only provides the two load methods, so the port does
  // not matter.
  tSSLSocketClientAPI sock("127.0.0.1", 1, 1);
  struct {
    const char* what;
    std::string path;
    const char* pass;
    bool certificate;  // else a key
    bool read;
  } cases[] = {
      {"certificate", cert, nullptr, true, true},
      {"key", key, nullptr, false, true},
      {"key under its pass phrase", locked, "s3cret", false, true},
      {"key under another pass phrase", locked, "wrong", false, false},
      {"key without its pass phrase", locked, nullptr, false, false},
      {"a key file read as a certificate", key, nullptr, true, false},
      {"a certificate file read as a key", cert, nullptr, false, false},
      {"not PEM, as a certificate", junk, nullptr, true, false},
      {"not PEM, as a key", junk, nullptr, false, false},
      {"missing certificate", missing, nullptr, true, false},
      {"missing key", missing, nullptr, false, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    if (cs.certificate) {
      X509* x = sock.load_cert(cs.path.c_str(), cs.pass);
      EXPECT_EQ(x != nullptr, cs.read);
      // Also reached when the load was meant to fail; OpenSSL's free functions accept null.
      X509_free(x);
    } else {
      EVP_PKEY* p = sock.load_key(cs.path.c_str(), cs.pass);
      EXPECT_EQ(p != nullptr, cs.read);
      EVP_PKEY_free(p);
    }
    // Checked inside the loop, so that a leftover error is reported under the case that caused it.
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
  EXPECT_EQ(sock.load_cert(nullptr, nullptr), nullptr);
  EXPECT_EQ(sock.load_key(nullptr, nullptr), nullptr);
}

TEST(PemFiles, AContextTakesOnlyACertificateWithItsOwnKey) {
  Folder dir;
  Key k, other;
  Cert c;
  certs::Make(c, k, "localhost", 4);
  const std::string cert = dir.writeCerts("c.pem", {&c});
  const std::string key = dir.writeKey("k.pem", k);
  const std::string locked = dir.writeKey("locked.pem", k, "s3cret");
  const std::string otherKey = dir.writeKey("other.pem", other);
  const std::string missing = dir.path("none.pem");
  tSSLSocketClientAPI sock("127.0.0.1", 1, 1);
  // Set before any key is loaded, since SetCertificateFiles takes no pass phrase of its own and
  // the locked key depends on this one. The unlocked key loads with it set as well.
  sock.SetOption(optPassPhrase, "s3cret");
  // The certificate and key are put into the socket's context, which has to be made first.
  ASSERT_EQ(sock.Initialize(1), 1);
  struct {
    const char* what;
    const char* certificate;
    const char* key;
    int result;
  } cases[] = {
      {"the pair", cert.c_str(), key.c_str(), 1},
      {"the key under the socket's pass phrase", cert.c_str(), locked.c_str(), 1},
      {"no certificate file", missing.c_str(), key.c_str(), 0},
      {"no certificate named", nullptr, key.c_str(), 0},
      {"a key file for the certificate", key.c_str(), key.c_str(), 0},
      {"no key file", cert.c_str(), missing.c_str(), 0},
      {"no key named", cert.c_str(), nullptr, 0},
      {"another certificate's key", cert.c_str(), otherKey.c_str(), 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    // The socket is shared by all cases, so the error flag and the last error are cleared by hand.
    // Each check below then speaks of its own case and not of an earlier failure.
    sock.onError = 0;
    sock.SetLastError(0, nullptr);
    // Both halves must load and belong together. In the last case each file is good by itself, and
    // the call must still answer 0 because the key is not the certificate's own.
    EXPECT_EQ(sock.SetCertificateFiles(cs.certificate, cs.key), cs.result);
    EXPECT_EQ(sock.IsOnError(), cs.result == 0 ? 1 : 0);
    EXPECT_EQ(sock.GetLastError(), cs.result == 0 ? -1 : 0);
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
}
