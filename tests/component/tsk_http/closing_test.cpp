// A connection the server ends after an answer: every answer written before
// the end arrives whole, however much the client sent after the request
// that ended it, and none comes after it.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "closing_answers.h"
#include "http_fixture.h"
#include "server_end.h"

namespace {

using namespace httptest;

// Everything the server sends until it ends the stream: "end" when it ended
// in order, else how reading stopped. slowly: 16 KiB at a time with a pause
// after each, slower than the server writes.
std::string readToEnd(int fd, bool slowly, std::string* got) {
  char b[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return "silence";
    const ssize_t n = recv(fd, b, slowly ? 16384 : sizeof b, 0);
    if (n == 0) return "end";
    if (n < 0) return errno == ECONNRESET ? "reset" : "error " + std::to_string(errno);
    got->append(b, static_cast<size_t>(n));
    if (slowly) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(HttpServer, AnswersBeforeTheConnectionEndsArriveWholeAndNoneAfter) {
  writeFile("www/kept.txt", keptFile());
  writeFile("www/streamed.bin", streamedFile());
  writeFile("www/middle.txt", middleFile());
  std::filesystem::create_directories(root_ + "/www/upload");
  parms_.maxUploadBytes = 1 << 20;
  start();
  // With the server's socket as the system makes it, the server has written
  // its answers long before the client reads; with a small one, its writes
  // wait for what the client reads, slowly, and the closing answer waits too.
  for (const bool smallSocket : {false, true}) {
    for (const ClosingCase& k : closingCases()) {
      const std::string what = std::string(k.what) + (smallSocket ? ", small server socket" : "");
      Client c(port_, 16 << 10);
      c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_EQ("hello world", c.read().body);
      Handle_t* end = serverEnd(handles_, c.fd());
      ASSERT_NE(end, nullptr);
      if (smallSocket) smallSendBuffer(end);
      std::thread sender([&] { c.send(closingPipeline(k)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string got;
      const std::string ending = readToEnd(c.fd(), smallSocket, &got);
      sender.join();
      EXPECT_EQ("", checkClosingAnswers(k, got)) << what << ", " << got.size() << " bytes, then " << ending;
      EXPECT_EQ("end", ending) << what;
    }
  }
}

}  // namespace
