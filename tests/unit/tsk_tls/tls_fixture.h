// Keys and certificates made at test time with the openssl command-line tool
// in a private temporary directory, and an in-process OpenSSL client that
// plays the browser over memory BIOs.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/ssl.h>

namespace tls_test {

struct Certs {
  bool ok = false;
  std::string why;         // why they could not be made
  std::string dir;
  std::string serverCert;  // CN=localhost, signed by the CA
  std::string serverKey;
  std::string encryptedKey;  // the server key under the pass phrase "secret"
  std::string bothInOne;     // certificate and key in one file
  std::string caCert;
  std::string clientCert;  // signed by the CA
  std::string clientKey;
  std::string notPem;      // a file with no PEM in it
  std::string fullChain;   // the server certificate followed by the CA's
};

// Framework log lines written since the last call (the tests keep the log in memory).
std::string takeLog();
// (Re)directs the framework log into the memory takeLog reads.
void keepLogInMemory();

// Made once per test program; removed at exit.
const Certs& certs();

// Skips the calling test when the tool or the files are missing.
#define REQUIRE_CERTS()                                                               \
  do {                                                                                \
    if (!::tls_test::certs().ok) GTEST_SKIP() << ::tls_test::certs().why;             \
  } while (0)

// A TLS client over two memory BIOs.
class Client {
 public:
  // maxVersion 0: no ceiling. With a certificate and key the client offers them.
  explicit Client(int maxVersion = 0, const std::string& cert = "", const std::string& key = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Drives the handshake; false on a fatal error.
  bool step();
  bool finished() const { return SSL_is_init_finished(m_ssl); }
  // Ciphertext the client wants to send (taken out).
  std::string takeOutput();
  void feed(const std::string& ciphertext);
  // One record per call.
  void write(const std::string& plaintext);
  // Everything decryptable now.
  std::string readAll();
  int lastError() const { return m_lastError; }
  SSL* ssl() { return m_ssl; }

 private:
  SSL_CTX* m_ctx;
  SSL* m_ssl;
  BIO* m_in;
  BIO* m_out;
  int m_lastError = 0;
};

}  // namespace tls_test
