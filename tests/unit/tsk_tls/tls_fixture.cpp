/*
 * Makes a throwaway CA with server and client certificates by running openssl, gathers framework
 * log lines in a string, and drives an OpenSSL client whose network is two memory BIOs. The
 * certificates are made on the first call of certs() and live in one static Holder. Client::step()
 * and Client::write() leave ciphertext for takeOutput() to drain, and feed() supplies the bytes
 * that step() and readAll() consume, so the caller carries data both ways.
 */
#include "tls_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <mutex>

#include "tsk/log.h"

namespace tls_test {

namespace {

std::mutex g_logLock;
std::string g_log;

void keepLine(const char* text, uint32_t length) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_log.append(text, length);
}

class LogInMemory : public testing::Environment {
 public:
  void SetUp() override { keepLogInMemory(); }
};

// Runs during static initialisation, so the environment is registered before RUN_ALL_TESTS; the
// comma operator only supplies a value to store. GoogleTest owns the environment and deletes it.
const bool g_logRegistered = (testing::AddGlobalTestEnvironment(new LogInMemory), true);

// True when the command exits with 0. The trailing redirections bind to the last simple command,
// so one that writes a file with > is passed in parentheses: without them the later >/dev/null
// would win and both.pem would come out empty.
bool run(const std::string& dir, const std::string& command) {
  std::string line = "cd '" + dir + "' && " + command + " >/dev/null 2>&1 </dev/null";
  return std::system(line.c_str()) == 0;
}

struct Holder {
  Certs c;
  Holder() {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
      c.why = "the openssl command-line tool is missing (tools/setup.sh installs it)";
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tsk_tls_XXXXXX";
    // mkdtemp overwrites the six X characters in place, hence a writable, NUL-terminated copy.
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    char* made = mkdtemp(name.data());
    if (!made) {
      c.why = "no temporary directory for the test certificates";
      return;
    }
    // Stored before the openssl commands run, so the destructor removes the directory even when
    // one of them fails.
    c.dir = made;
    const char* ec = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
    auto sign = [&](const std::string& who, const std::string& cn) {
      return run(c.dir, ec + who + ".key") &&
             run(c.dir, "openssl req -new -key " + who + ".key -subj /CN=" + cn + " -out " + who + ".csr") &&
             run(c.dir, "openssl x509 -req -in " + who + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
                            who + ".pem");
    };
    bool ok = run(c.dir, std::string(ec) + "ca.key") &&
              run(c.dir, "openssl req -x509 -new -key ca.key -subj /CN=TestCA -days 2 -out ca.pem") &&
              sign("server", "localhost") && sign("client", "client") &&
              run(c.dir, "openssl pkey -in server.key -aes-128-cbc -passout pass:secret -out server-enc.key") &&
              run(c.dir, "(cat server.pem server.key > both.pem)") &&
              run(c.dir, "(cat server.pem ca.pem > fullchain.pem)") && run(c.dir, "(echo no pem here > notpem.txt)");
    if (!ok) {
      c.why = "the openssl tool could not make the test certificates in " + c.dir;
      return;
    }
    c.serverCert = c.dir + "/server.pem";
    c.serverKey = c.dir + "/server.key";
    c.encryptedKey = c.dir + "/server-enc.key";
    c.bothInOne = c.dir + "/both.pem";
    c.caCert = c.dir + "/ca.pem";
    c.clientCert = c.dir + "/client.pem";
    c.clientKey = c.dir + "/client.key";
    c.notPem = c.dir + "/notpem.txt";
    c.fullChain = c.dir + "/fullchain.pem";
    c.ok = true;
  }
  ~Holder() {
    std::error_code ec;
    if (!c.dir.empty()) std::filesystem::remove_all(c.dir, ec);
  }
};

}  // namespace

void keepLogInMemory() { Tessaro::log_tsk::init(15, false, keepLine, 10, 1048576); }

std::string takeLog() {
  std::lock_guard<std::mutex> guard(g_logLock);
  std::string out;
  out.swap(g_log);
  return out;
}

const Certs& certs() {
  static Holder holder;
  return holder.c;
}

Client::Client(int maxVersion, const std::string& cert, const std::string& key) {
  m_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(m_ctx, TLS1_VERSION);
  SSL_CTX_set_security_level(m_ctx, 0);  // lets the client offer the old versions
  if (maxVersion) SSL_CTX_set_max_proto_version(m_ctx, maxVersion);
  if (!cert.empty()) {
    SSL_CTX_use_certificate_file(m_ctx, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM);
  }
  m_ssl = SSL_new(m_ctx);
  m_in = BIO_new(BIO_s_mem());
  m_out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs, so the destructor does not free them itself; m_in
  // and m_out stay usable until SSL_free.
  SSL_set_bio(m_ssl, m_in, m_out);
  SSL_set_connect_state(m_ssl);
  SSL_set_tlsext_host_name(m_ssl, "localhost");
}

Client::~Client() {
  SSL_free(m_ssl);
  SSL_CTX_free(m_ctx);
  // SSL_get_error also looks at the thread's error queue, so leftovers from this client could
  // distort a later one's result.
  ERR_clear_error();
}

// True can also mean merely waiting for the peer: an empty m_in gives SSL_ERROR_WANT_READ. Ask
// finished() whether the handshake is complete.
bool Client::step() {
  int r = SSL_do_handshake(m_ssl);
  if (r == 1) return true;
  m_lastError = SSL_get_error(m_ssl, r);
  return m_lastError == SSL_ERROR_WANT_READ || m_lastError == SSL_ERROR_WANT_WRITE;
}

std::string Client::takeOutput() {
  std::string out;
  char chunk[4096];
  int n;
  while ((n = BIO_read(m_out, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  return out;
}

void Client::feed(const std::string& ciphertext) {
  if (!ciphertext.empty()) BIO_write(m_in, ciphertext.data(), static_cast<int>(ciphertext.size()));
}

void Client::write(const std::string& plaintext) {
  SSL_write(m_ssl, plaintext.data(), static_cast<int>(plaintext.size()));
}

std::string Client::readAll() {
  std::string out;
  char chunk[4096];
  int n;
  while ((n = SSL_read(m_ssl, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  // Tells why the loop ended: SSL_ERROR_WANT_READ when the input ran out, SSL_ERROR_ZERO_RETURN
  // after the peer's close_notify.
  m_lastError = SSL_get_error(m_ssl, n);
  return out;
}

}  // namespace tls_test
