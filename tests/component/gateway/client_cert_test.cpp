// A browser that connects over HTTPS with a client certificate: the program it
// starts gets the certificate's taxpayer number among its authentication
// arguments ("ECPF=...").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "lib/entry.h"
#include "lib_base/list.h"
#include "module_terminal.h"

namespace gateway {
namespace {

// Runs the gateway over TLS with two freshly made certificates and checks which authentication
// arguments a started program gets and which origins are answered. The fixture installs Recording
// as terminal factory, so the arguments of the terminals it makes land in `seen`. start writes the
// ini file and brings the module up, TlsClient sends the HTTP requests, and startProgram goes
// through start, connect and stop before it reads the last entry of `seen`. The factory is set
// before the module starts and taken away only after Stop.
int quietCertPrint(const char*, ...) { return 0; }

// Authentication arguments of the terminals made, one text per terminal.
std::mutex seenLock;
// Shared between the terminal factory and the test body, so hold seenLock for every access.
std::vector<std::string> seen;

// Stands in for ModuleTerminal::make: it builds the same terminal, then notes its arguments with
// ";" after each. One argument ECPF=98765432100 becomes "ECPF=98765432100;", and a terminal
// without arguments adds an empty text.
Tessaro_Terminal* Recording(Orvelle_Session* s, ContextMessageExecConnect* c, const std::string& id) {
  Tessaro_Terminal* t = ModuleTerminal::make(s, c, id);
  tStringList args;
  t->getAuthArgs(&args);
  std::string text;
  for (int32_t i = 0; i < args.GetCount(); ++i) text += std::string(args.GetString(i)) + ";";
  std::lock_guard<std::mutex> g(seenLock);
  seen.push_back(text);
  return t;
}

// HTTP requests over one TLS connection, showing a client certificate when
// given one.
class TlsClient {
 public:
  // Leaves ok_ false when the connection or the handshake fails. After a failed connect ctx_ and
  // ssl_ stay null, so test ok() before sending anything.
  TlsClient(uint16_t port, const std::string& cert, const std::string& key) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{20, 0};  // only keeps a broken build from hanging the run
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!cert.empty()) {
      SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
  // is closed here.
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  // A copy would free the same SSL objects and close the same descriptor a second time.
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool ok() const { return ok_; }

  // The answer's body, empty when none came; its status in `status`. The
  // fields (whole lines) go with the request.
  std::string post(const std::string& path, const std::string& body, const std::string& fields = "") {
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain;charset=UTF-8\r\n" + fields +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (SSL_write(ssl_, request.data(), int(request.size())) != int(request.size())) return std::string();
    std::string head = readHead();
    if (head.empty()) return std::string();
    // readHead has lowered the head, so one spelling of the field name is enough. 16 is the length
    // of "content-length: "; without the field the body counts as empty.
    const size_t at = head.find("content-length: ");
    const size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (buf_.size() < length)
      if (!fill()) return std::string();
    // Only this answer's bytes are taken; anything read beyond them stays in buf_ for the next
    // answer on the connection.
    std::string out = buf_.substr(0, length);
    buf_.erase(0, length);
    return out;
  }

  // A page's WebSocket upgrade: the answer's status.
  int upgrade(const std::string& origin) {
    const std::string request = "GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: " + origin +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (SSL_write(ssl_, request.data(), int(request.size())) != int(request.size())) return 0;
    readHead();
    return status;
  }

  // Set back to 0 when readHead begins, so an answer that breaks off before its head is complete
  // reads as 0.
  int status = 0;

 private:
  // The next answer's head, lower case; its status goes to `status`.
  std::string readHead() {
    status = 0;
    size_t end;
    // The blank line may arrive split over several reads, so the whole buffer is searched again
    // after each fill.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::string();
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    // The code follows "HTTP/1.1 ", which is 9 characters: "HTTP/1.1 403 ..." gives 403.
    if (head.size() > 9) status = std::atoi(head.c_str() + 9);
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    return head;
  }

  bool fill() {
    char b[16384];
    const int n = SSL_read(ssl_, b, sizeof b);
    // A closed connection, a TLS error and the receive time limit all end up here, and the callers
    // then give up on the answer.
    if (n <= 0) return false;
    buf_.append(b, size_t(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  // Decrypted bytes received but not yet used by an answer.
  std::string buf_;
};

// The session id from the answer to /start, or an empty string when the text is not JSON or has no
// such string, as with a refused request. cJSON accepts the null pointer a failed parse returns,
// and the id is copied before the tree is freed.
std::string SessionOf(const std::string& startAnswer) {
  cJSON* d = cJSON_Parse(startAnswer.c_str());
  const cJSON* s = cJSON_GetObjectItem(d, "session");
  std::string out = cJSON_IsString(s) ? s->valuestring : "";
  cJSON_Delete(d);
  return out;
}

class HttpsClientCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(seenLock);
      seen.clear();
    }
    Orvelle_Session::setTerminalFactory(&Recording);
    // mkdtemp replaces the six X in place, so dir_ is taken from pattern after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-ecpf-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    // The openssl commands below name their output files without a directory, so they have to run
    // inside dir_.
    std::filesystem::current_path(dir_);
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 ";
    ASSERT_EQ(system(("openssl req -x509" + ec + "-subj /CN=localhost -keyout server.key -out server.pem" +
                      " >/dev/null 2>&1")
                         .c_str()),
              0);
    // Birth date, the number, then further holder data.
    ASSERT_EQ(system(("openssl req -x509" + ec + "-subj /CN=holder -keyout holder.key -out holder.pem" +
                      " -addext subjectAltName=otherName:2.16.76.1.3.1\\;IA5STRING:0102198098765432100000" +
                      " >/dev/null 2>&1")
                         .c_str()),
              0);
  }
  // The module is stopped while its files and the factory are still there, and the working
  // directory is put back before dir_ is removed. The error_code overloads keep a failed cleanup
  // from throwing.
  void TearDown() override {
    Stop();
    Orvelle_Session::setTerminalFactory(nullptr);
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  // clientAuth becomes the value of SSLClientAuth; more is appended as whole ini lines. The
  // self-signed holder.pem serves as its own CA file. The checks are EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  uint16_t start(const char* clientAuth, const std::string& more = "") {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Initialize_v2 is given its path.
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\nDisableWebSocket=1\n"
                       << "obfuscate_protocol=0\nSSLMethod=TLSv1.2\nSSLCertificate=" << (dir_ / "server.pem").string()
                       << "\nSSLKey=" << (dir_ / "server.key").string()
                       << "\nSSLClientAuth=" << clientAuth << "\nSSLCACertificateFile=" << (dir_ / "holder.pem").string() << "\n"
                       << more;
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(5050, ini.string().c_str(), &quietCertPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    return port;
  }
  // Starts a session and a program on it; the program's authentication arguments.
  std::string startProgram(TlsClient& c) {
    const std::string session = SessionOf(c.post("/start", R"({"action":"start","sessions":[]})"));
    EXPECT_EQ(session.size(), 32u);
    const std::string connect =
        R"({"action":"execute","event":"connect","session":")" + session +
        R"(","thread":"T1","message":{"charset":"ISO-8859-1","program":"demo","environment":"env",)"
        R"("communication":"tcp","screenHeight":768,"screenWidth":1024,"viewportHeight":700,"viewportWidth":1000,)"
        R"("scrollbarSize":17}})";
    c.post("/request", connect);
    // The session is stopped only after the program's connect shows up in the journal; stopping
    // earlier could end it before the arguments are recorded.
    EXPECT_TRUE(ModuleJournal::get().waitFor("connect T1 demo"));
    c.post("/stop", R"({"action":"stop","session":")" + session + R"("})");
    std::lock_guard<std::mutex> g(seenLock);
    // The marker keeps "no terminal was made" apart from "a terminal without arguments", which is
    // an empty string.
    return seen.empty() ? std::string("<no terminal>") : seen.back();
  }

  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

TEST_F(HttpsClientCertificate, TheNumberReachesTheProgramStart) {
  // The tests wait for the same journal text, so entries of an earlier test are dropped first.
  ModuleJournal::get().clear();
  const uint16_t port = start("required");
  TlsClient c(port, (dir_ / "holder.pem").string(), (dir_ / "holder.key").string());
  ASSERT_TRUE(c.ok());
  // In the certificate's 0102198098765432100000 the first 8 digits are the date 01021980, the next
  // 11 are 98765432100, and 000 is left over.
  EXPECT_EQ(startProgram(c), "ECPF=98765432100;");
}

TEST_F(HttpsClientCertificate, WithoutACertificateThereIsNone) {
  ModuleJournal::get().clear();
  const uint16_t port = start("optional");
  TlsClient c(port, "", "");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(startProgram(c), "");
}

// The browser shows the visitor's certificate to the gateway whichever page
// opens the connection: a page of another site gets neither a WebSocket nor
// a session; the gateway's own pages and the allowed origins do.
TEST_F(HttpsClientCertificate, APageOfAnotherOriginGetsNothingWithTheUsersCertificate) {
  ModuleJournal::get().clear();
  const uint16_t port = start("required", "AllowedOrigins=https://portal.example, https://tools.example:8443\n");
  const std::string cert = (dir_ / "holder.pem").string(), key = (dir_ / "holder.key").string();
  struct Case {
    const char* origin;
    int status;
  } cases[] = {
      {"https://localhost", 101},    {"https://portal.example", 101}, {"https://tools.example:8443", 101},
      {"https://evil.example", 403}, {"null", 403},                   {"https://tools.example", 403},
  };
  // Each case gets its own connection, since one that has switched protocols takes no further HTTP
  // requests. The port counts in the comparison: tools.example is allowed with 8443 and refused
  // without it.
  for (const Case& k : cases) {
    TlsClient ws(port, cert, key);
    ASSERT_TRUE(ws.ok());
    EXPECT_EQ(k.status, ws.upgrade(k.origin)) << k.origin;
  }
  const std::string start = R"({"action":"start","sessions":[]})";
  for (const Case& k : cases) {
    TlsClient page(port, cert, key);
    ASSERT_TRUE(page.ok());
    const std::string answer = page.post("/start", start, std::string("Origin: ") + k.origin + "\r\n");
    // The table holds the upgrade's status, so 101 stands for an allowed origin: a plain POST then
    // gives 200 and a 32-character session id, otherwise 403 and no id.
    EXPECT_EQ(k.status == 101 ? 200 : 403, page.status) << k.origin;
    EXPECT_EQ(k.status == 101 ? 32u : 0u, SessionOf(answer).size()) << k.origin;
  }
  // A program without a page (no Origin) still starts.
  TlsClient program(port, cert, key);
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(startProgram(program), "ECPF=98765432100;");
}

}  // namespace
}  // namespace gateway
