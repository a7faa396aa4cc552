// The module's own pages (the start page, written by its browser context,
// not by the HTTP layer) as the answer a connection ends with: a large
// answer first, then the page asked with "Connection: close" or as HTTP/1.0,
// then 2,000 more requests, in one write; a page of 8 MiB too, to a client
// that reads late through a small buffer. Every answer before the end and
// the page arrive whole, then an orderly end (on TLS the host's
// close_notify), and nothing after it: the careful close, as for the answers
// the HTTP layer writes itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tsk_http/closing_answers.h"
#include "loopback_get.h"
#include "module_fixture.h"
#include "support/self_signed.h"

// Named, so that its names stay out of the other files of a batched build.
namespace entry_closing_pages {

using entry::EntryTest;
using entry::writeText;

const std::string kPage = "<html><body>start</body></html>\n";

// A page of 8 MiB, far more than the sockets hold: written by the context
// while the file before it still waits for the client, it waits in the
// connection's queue, not in the HTTP layer's own count of its writes.
const std::string& largePage() {
  static const std::string s = httptest::closingPattern(8 << 20, 'A');
  return s;
}

struct PageCase {
  httptest::ClosingCase closing;
  const std::string* page;  // the body of the answer the connection ends with
  int receiveBuffer;        // the client's, in bytes; 0 for the system's
};

std::vector<PageCase> closers() {
  return {
      {{"the start page, Connection: close", "/kept.txt",
        "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
       &kPage, 0},
      {{"index.html, Connection: close", "/kept.txt",
        "GET /index.html HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
       &kPage, 0},
      {{"index.html as HTTP/1.0", "/kept.txt", "GET /index.html HTTP/1.0\r\nHost: h\r\n\r\n", 200}, &kPage, 0},
      // The client reads late through a small buffer: the file is still
      // being written when the page is.
      {{"an 8 MiB page, Connection: close, read through a small buffer", "/kept.txt",
        "GET /large.html HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
       &largePage(), 16 << 10},
  };
}

// What arrived, checked: "" when it is the kept file, then the page, and
// nothing after; else what is wrong.
std::string checkAnswers(const std::string& got, const std::string& page) {
  std::vector<httptest::Answer> answers;
  const std::string cut = httptest::splitAnswers(got, &answers);
  if (!cut.empty()) return cut;
  if (answers.size() < 2) return std::to_string(answers.size()) + " answers of 2";
  if (answers[0].status != 200 || answers[0].body != httptest::keptFile()) return "the first answer is not the file";
  if (answers[1].status != 200 || answers[1].body != page) return "the closing answer is not the page";
  if (answers.size() > 2) return std::to_string(answers.size() - 2) + " answers after the page";
  return "";
}

class ClosingPages : public EntryTest {
 protected:
  void plant() {
    writeText(webRoot() + "kept.txt", httptest::keptFile());
    writeText(webRoot() + "hello.txt", "hello");
    writeText(webRoot() + "index.html", kPage);
    writeText(webRoot() + "large.html", largePage());
  }
};

// Everything until the host ends the stream: "end" for an orderly end, else
// how reading stopped.
std::string readToEnd(int fd, std::string* got) {
  char b[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return "silence";
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n == 0) return "end";
    if (n < 0) return errno == ECONNRESET ? "reset" : "error " + std::to_string(errno);
    got->append(b, static_cast<size_t>(n));
  }
}

TEST_F(ClosingPages, ThePageAConnectionEndsWithComesAfterEveryAnswerBeforeItThenAnOrderlyEnd) {
  ASSERT_EQ(initialize(), 1);
  plant();
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  for (const PageCase& c : closers()) {
    const httptest::ClosingCase& k = c.closing;
    SCOPED_TRACE(k.what);
    const int fd = entry::connectLoopback(port, c.receiveBuffer);
    ASSERT_GE(fd, 0);
    const std::string sent = httptest::closingPipeline(k);
    std::thread sender([&] {
      for (size_t done = 0; done < sent.size();) {
        const ssize_t n = send(fd, sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    });
    // The host writes what the sockets take before anything is read: closed
    // with requests unread, it would reset the connection, and the client
    // would lose what it has not read yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string got;
    const std::string ending = readToEnd(fd, &got);
    sender.join();
    close(fd);
    EXPECT_EQ("", checkAnswers(got, *c.page)) << got.size() << " bytes, then " << ending;
    EXPECT_EQ("end", ending);
  }
}

// The same over TLS: the end is the host's close_notify after the page.
TEST_F(ClosingPages, OverTlsThePageComesWholeThenTheCloseNotify) {
  const std::string cert = (dir() / "cert.pem").string();
  const std::string key = (dir() / "key.pem").string();
  ASSERT_TRUE(makeSelfSigned(dir()));
  ASSERT_EQ(initialize("SSLMethod=TLSv1.2\nSSLCertificate=" + cert + "\nSSLKey=" + key), 1);
  plant();
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  for (const PageCase& c : closers()) {
    const httptest::ClosingCase& k = c.closing;
    SCOPED_TRACE(k.what);
    const int fd = entry::connectLoopback(port, c.receiveBuffer);
    ASSERT_GE(fd, 0);
    // The whole pipeline fits in the sockets' buffers while the host reads
    // none of it; a send that stalls all the same fails in bounded time.
    const int room = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    timeval t{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string sent = httptest::closingPipeline(k);
    ASSERT_EQ(SSL_write(ssl, sent.data(), static_cast<int>(sent.size())), static_cast<int>(sent.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string got;
    std::string ending;
    char chunk[16384];
    for (;;) {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n > 0) {
        got.append(chunk, static_cast<size_t>(n));
        continue;
      }
      const int e = SSL_get_error(ssl, n);
      const int sys = errno;
      ending = e == SSL_ERROR_ZERO_RETURN                   ? "close_notify"
               : e == SSL_ERROR_SYSCALL && sys == ECONNRESET ? "reset"
                                                             : "end without close_notify (" + std::to_string(e) + ")";
      break;
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    EXPECT_EQ("", checkAnswers(got, *c.page)) << got.size() << " bytes, then " << ending;
    EXPECT_EQ("close_notify", ending);
  }
  SSL_CTX_free(ctx);
}

}  // namespace entry_closing_pages
