// The option record of a TLS socket: the defaults, the option codes, the
// frozen options once the context exists, the TLS 1.3 suite completion,
// the protocol options, the verification rule and the record trace.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <string>

#include "security/sslsocket.h"

namespace {

// A std::string built from a null pointer is undefined behaviour, and one of the suite cases
// passes a null list, so the failure message goes through this helper.
std::string Text(const char* s) { return s != nullptr ? s : "<null>"; }

}  // namespace

TEST(SslOptions, TheDefaultsAllowTls12And13WithAllCiphersAndNothingElse) {
  const SSLOptions* d = SSLOptionsDefault();
  // Comparing the pointers, not the contents, shows that repeated calls hand out the same record.
  EXPECT_EQ(d, SSLOptionsDefault()) << "one record for the process";
  // Bit 4 stands for TLS 1.2 and bit 5 for TLS 1.3, so 0x10 | 0x20 gives 0x30.
  EXPECT_EQ(d->protocolFlags, 0x30);
  EXPECT_EQ(d->featureFlags, 0);
  // Bit 1 is the verbose switch, which is therefore on until optVerbose clears it.
  EXPECT_EQ(d->extraFlags, 0x02);
  EXPECT_EQ(d->peerFlags, 0);
  EXPECT_EQ(d->defaultTimeout, 0);
  EXPECT_STREQ(d->cipherList, "ALL");
  EXPECT_EQ(d->certificateConfig, nullptr);
  EXPECT_EQ(d->passPhrase, nullptr);
  EXPECT_EQ(d->dhFile, nullptr);
  EXPECT_EQ(d->extraText, nullptr);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d->certificateFiles[i], nullptr);
    EXPECT_EQ(d->keyFiles[i], nullptr);
  }

  // A new socket carries a copy of them.
  tSSLSocketClientAPI sock("127.0.0.1", 1, 1);
  EXPECT_EQ(sock.options.protocolFlags, 0x30);
  EXPECT_EQ(sock.options.extraFlags, 0x02);
  ASSERT_NE(sock.options.cipherList, nullptr);
  // Equal text at a different address: the socket owns its cipher list, so changing it cannot
  // reach the record shared by the process.
  EXPECT_NE(sock.options.cipherList, d->cipherList);
  EXPECT_STREQ(sock.options.cipherList, "ALL");
  EXPECT_STREQ(sock.srvName.c_str(), "127.0.0.1");
  EXPECT_STREQ(sock.hostName.c_str(), "127.0.0.1");
  EXPECT_EQ(sock.port, 1);
  EXPECT_EQ(sock.GetPeerCertificateStatusCode(), 1);
  EXPECT_EQ(sock.GetCliCertVerify(), ccvNone);
}

// The result lists the missing suites in one fixed order, joined by colons, whatever order the
// input uses. Names match case-sensitively, so a lower-case name counts as absent; a null list
// names nothing and yields all five, and a list naming all five yields an empty text.
TEST(SslOptions, TheTls13SuitesAreTheFiveTheListDoesNotName) {
  struct Case {
    const char* list;
    const char* suites;
  } cases[] = {
      {"ALL",
       "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:"
       "TLS_AES_128_CCM_8_SHA256"},
      {"TLS_AES_128_GCM_SHA256",
       "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256"},
      // The CCM suite's name is no part of the CCM_8 suite's.
      {"HIGH:TLS_AES_128_CCM_8_SHA256",
       "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256"},
      {"tls_aes_128_gcm_sha256",
       "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:"
       "TLS_AES_128_CCM_8_SHA256"},
      {"TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:"
       "TLS_AES_128_CCM_8_SHA256",
       ""},
      {nullptr,
       "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:"
       "TLS_AES_128_CCM_8_SHA256"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetTLS1_3CiphersMissingInList(c.list), c.suites) << Text(c.list);
}

// Each cleared version bit adds its SSL_OP_NO_ flag to the ticket flag 0x4000. For 0x30, bits 1 to
// 3 are clear, which adds 0x02000000 for SSLv3, 0x04000000 for TLS 1.0 and 0x10000000 for TLS 1.1,
// giving 0x16004000. With 0x20, TLS 1.2 is off as well and 0x08000000 makes it 0x1E004000.
TEST(SslOptions, ProtocolOptionsSwitchOffEveryVersionNotAllowedAndTickets) {
  struct Case {
    unsigned char flags;
    uint64_t options;
  } cases[] = {
      {0x30, 0x16004000},  // the defaults: TLS 1.2 and 1.3
      {0x3E, 0x4000},
      {0x20, 0x1E004000},
      {0x00, 0x3E004000},
      {0x01, 0x3E004000},  // bit 0 allows nothing
  };
  for (const Case& c : cases) EXPECT_EQ(SSLProtocolOptions(c.flags), c.options) << int(c.flags);
}

TEST(SslOptions, EachOptionCodeSetsItsField) {
  tSSLSocketClientAPI s("127.0.0.1", 1, 1);
  s.SetOption(optSSLv3, 1);
  s.SetOption(optTLSv1_3, 0);
  s.SetOption(optBuiltinDH, 7);
  // From the default 0x30, SSLv3 adds 0x02, clearing TLS 1.3 removes 0x20 and the built-in DH
  // switch adds 0x80: 0x92. The value 7 counts just as non-zero and is not stored.
  EXPECT_EQ(s.options.protocolFlags, 0x92);
  s.SetOption(optSessionCache, 6);
  // The 6 is reduced to one bit too; stored as a number it would give 0x06 instead of 0x20.
  EXPECT_EQ(s.options.featureFlags, 0x20);
  s.SetOption(optSSLOpAll, 1);
  s.SetOption(optInfoCallback, 1);
  s.SetOption(optFeatureBit6, 1);
  EXPECT_EQ(s.options.featureFlags, 0x20 | 0x02 | 0x08 | 0x40);
  s.SetOption(optSSLOpAll, 0);
  // Clearing one switch must leave its neighbours in the same byte alone.
  EXPECT_EQ(s.options.featureFlags, 0x20 | 0x08 | 0x40);

  s.SetOption(optPassPhrase, "secret");
  EXPECT_STREQ(s.options.passPhrase, "secret");
  s.SetOption(optPassPhrase, "");
  EXPECT_EQ(s.options.passPhrase, nullptr) << "an empty text clears the pass phrase";
  s.SetOption(optCertificateFile, 3, "c3.pem");
  s.SetOption(optKeyFile, 0, "k0.pem");
  // Valid slots run from 0 to 3. The check of slot 3 below would catch an index of 4 being clamped
  // to the last slot.
  s.SetOption(optKeyFile, 4, "ignored.pem");
  s.SetOption(optKeyFile, -1, "ignored.pem");
  EXPECT_STREQ(s.options.certificateFiles[3], "c3.pem");
  EXPECT_STREQ(s.options.keyFiles[0], "k0.pem");
  EXPECT_EQ(s.options.keyFiles[3], nullptr);
  s.SetOption(optDHFile, "dh.pem");
  s.SetOption(optCipherList, "HIGH");
  s.SetOption(optExtraText, "x");
  s.SetOption(optExtraBit0, 1);
  s.SetOption(optVerbose, 0);
  s.SetOption(optAcceptSelfSigned, 1);
  s.SetOption(static_cast<SSLOptionCode>(25), 1);
  EXPECT_STREQ(s.options.dhFile, "dh.pem");
  EXPECT_STREQ(s.options.cipherList, "HIGH");
  EXPECT_STREQ(s.options.extraText, "x");
  // The default 0x02 gains bit 0 and loses the verbose bit, leaving 0x01.
  EXPECT_EQ(s.options.extraFlags, 0x01);
  EXPECT_EQ(s.options.peerFlags, 0x01);

  CertificateAccessConfig config;
  config.clientCert["cert.filename"] = "client.pem";
  s.SetOption(optCertificateConfig, &config);
  ASSERT_NE(s.options.certificateConfig, nullptr);
  EXPECT_NE(s.options.certificateConfig, &config) << "the socket keeps its own copy";
  EXPECT_EQ(s.options.certificateConfig->clientCert.at("cert.filename"), "client.pem");

  // Code 17 copies a whole record, the defaults here.
  s.SetOption(optCopyAll, SSLOptionsDefault());
  EXPECT_EQ(s.options.protocolFlags, 0x30);
  EXPECT_EQ(s.options.featureFlags, 0);
  EXPECT_EQ(s.options.extraFlags, 0x02);
  EXPECT_EQ(s.options.peerFlags, 0);
  EXPECT_STREQ(s.options.cipherList, "ALL");
  EXPECT_EQ(s.options.certificateConfig, nullptr);
  EXPECT_EQ(s.options.certificateFiles[3], nullptr);
  EXPECT_EQ(s.options.dhFile, nullptr);
}

TEST(SslOptions, OnceTheContextExistsNoOptionChanges) {
  tSSLSocketClientAPI s("127.0.0.1", 1, 1);
  ASSERT_EQ(s.Initialize(1), 1);
  ASSERT_NE(s.sslCtx, nullptr);
  EXPECT_EQ(s.initVar, 0);
  EXPECT_EQ(s.sessionIdContext, 1);
  SSLOptions other;
  other.protocolFlags = 0x3E;
  // Three kinds of write are tried against the existing context: a whole record, a text and a
  // single protocol bit. Had the last one worked alone, the flags would read 0x34.
  s.SetOption(optCopyAll, &other);
  s.SetOption(optCipherList, "HIGH");
  s.SetOption(optTLSv1, 1);
  EXPECT_EQ(s.options.protocolFlags, 0x30);
  EXPECT_STREQ(s.options.cipherList, "ALL");
  EXPECT_EQ(SSL_CTX_get_options(s.sslCtx) & SSL_OP_NO_TICKET, uint64_t(SSL_OP_NO_TICKET));
  EXPECT_EQ(SSL_CTX_get_mode(s.sslCtx) & SSL_MODE_AUTO_RETRY, long(SSL_MODE_AUTO_RETRY));
  EXPECT_EQ(SSL_CTX_get_verify_mode(s.sslCtx), SSL_VERIFY_NONE) << "the server's certificate is not checked";
  const std::string offered = s.GetAvailableCipherList();
  // "ALL" names no TLS 1.3 suite, so the completion has to add them. The CCM suite is the telling
  // one, since OpenSSL does not enable it by default.
  EXPECT_NE(offered.find("TLS_AES_128_CCM_SHA256"), std::string::npos) << offered;
  EXPECT_NE(offered.find("TLS_CHACHA20_POLY1305_SHA256"), std::string::npos) << offered;
  EXPECT_EQ(s.Send(const_cast<char*>("x"), 0, 0), 0);
  s.Close();
  EXPECT_EQ(s.sslCtx, nullptr);
  // OpenSSL keeps its errors in a queue per thread, where a leftover entry could be mistaken for
  // the failure of a later call.
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(SslOptions, ARejectedCipherListKeepsTheLibraryDefaults) {
  // Both verbose settings run, because the rejected list must leave the error queue empty whether
  // or not it is reported.
  for (int verbose : {1, 0}) {
    tSSLSocketClientAPI s("127.0.0.1", 1, 1);
    s.SetOption(optCipherList, "NO-SUCH-CIPHER");
    s.SetOption(optVerbose, verbose);
    ASSERT_EQ(s.Initialize(1), 1) << "a rejected list is no error";
    EXPECT_NE(s.GetAvailableCipherList(), "");
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
}

TEST(SslOptions, TheVerificationLevelAndTheVerifyRule) {
  // Each level maps to its own mode and they do not build up: level 3 lacks the CLIENT_ONCE flag
  // of level 1. A level outside the range, such as 4, checks nothing, while the peer flag asks for
  // a certificate even at level 0.
  struct Level {
    int32_t level;
    bool peer;
    int mode;
  } levels[] = {{0, false, SSL_VERIFY_NONE},
                {1, false, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE},
                {2, false, SSL_VERIFY_PEER},
                {3, false, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
                {4, false, SSL_VERIFY_NONE},
                {0, true, SSL_VERIFY_PEER}};
  for (const Level& l : levels) EXPECT_EQ(GetOpenSSLCLientVerifyLevel(l.level, l.peer), l.mode) << l.level;

  // Only the error depth is set on this bare context, so the 22 expected at depth 6 has to come
  // from the callback itself.
  X509_STORE_CTX* store = X509_STORE_CTX_new();
  struct Case {
    int ok;
    int depth;
    int32_t level;
    int result;
    int32_t error;
  } cases[] = {
      {1, 9, 3, 1, -7},   // a passed check stays passed; the verdict is untouched
      {0, 5, 2, 1, 0},    // an expired certificate within depth 5 is forgiven
      {0, 6, 2, 0, 22},   // deeper: the chain is too long
      {0, 1, 3, 0, -7},   // level 3 forgives nothing
  };
  // The callback reads its level from a global and writes its verdict to another, so the level is
  // saved here and put back for tests that run later in the same process.
  const int32_t savedLevel = verify_level;
  for (const Case& c : cases) {
    // The callback writes 0 or 22 in these cases, so a remaining -7 proves that it did not touch
    // the verdict.
    verify_error_https = -7;
    verify_level = c.level;
    X509_STORE_CTX_set_error_depth(store, c.depth);
    EXPECT_EQ(verify_callback_https(c.ok, store), c.result) << c.depth << " " << c.level;
    EXPECT_EQ(verify_error_https, c.error);
  }
  verify_level = savedLevel;
  verify_error_https = 0;
  X509_STORE_CTX_free(store);
}

TEST(SslOptions, TheRecordTraceNamesVersionTypeAndContent) {
  // Level 2 is fatal and description 40 is handshake_failure; the dump shows the same bytes in
  // hexadecimal, 02 28.
  const unsigned char alert[2] = {2, 40};
  EXPECT_EQ(FormatTlsRecordTrace(1, TLS1_2_VERSION, SSL3_RT_ALERT, alert, 2),
            ">>> TLS 1.2 Alert [length 0002], fatal handshake_failure\n    02 28\n\r");
  // The first byte, 1, is the ClientHello type. Seventeen bytes are one more than a dump line
  // holds, and the header gives the length in hexadecimal as 0011.
  unsigned char hello[17] = {1};
  const std::string t = FormatTlsRecordTrace(0, TLS1_3_VERSION, SSL3_RT_HANDSHAKE, hello, sizeof hello);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(t.rfind("<<< TLS 1.3 Handshake [length 0011], ClientHello\n", 0), 0u) << t;
  EXPECT_NE(t.find(" 00\n\r    00\n\r"), std::string::npos) << "a new line after 16 bytes: " << t;
  EXPECT_EQ(FormatTlsRecordTrace(1, 0x7F00, SSL3_RT_CHANGE_CIPHER_SPEC, nullptr, 0),
            ">>> ???ChangeCipherSpec [length 0000]\n");
}
