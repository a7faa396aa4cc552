/*
 * Tests the helper functions for number and text formatting, paths, sockets, files and process
 * information. Most cases compare a result with a literal that pins down an edge, such as padding,
 * empty input or a cut buffer. The socket test plays both ends of a loopback connection in one
 * thread, and the file test works in a temporary directory that it removes at the end.
 */
#include "tsk/util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "tsk/lin_util.h"

namespace fs = std::filesystem;
using namespace Tessaro;

namespace {

TEST(TskUtil, NumberTexts) {
  // The width is a minimum: 12345 stays whole at width 4. The fill goes in front of the finished
  // text, sign included, so -5 at width 3 gives 0-5.
  struct Case {
    int32_t v;
    int width;
    char fill;
    const char* text;
  } cases[] = {
      {0, 4, '0', "0000"}, {12345, 4, '0', "12345"}, {-7, 0, ' ', "-7"},
      {INT_MIN, 0, ' ', "-2147483648"}, {-5, 3, '0', "0-5"}, {42, 5, ' ', "   42"},
  };
  for (const auto& c : cases) EXPECT_EQ(tsk_util::toString(c.v, c.width, c.fill), c.text) << c.v;
  std::string out = "old";
  // This form replaces the old text and returns the same string, which allows chaining.
  EXPECT_EQ(&tsk_util::toString(9, out, 2, '0'), &out);
  EXPECT_EQ(out, "09");
  EXPECT_EQ(tsk_util::toString(uint64_t{18446744073709551615ULL}, 0, ' '), "18446744073709551615");
  EXPECT_EQ(tsk_util::toHexString(255, true, 4, '0'), "00ff");
  EXPECT_EQ(tsk_util::toHexString(255), "FF");
  EXPECT_EQ(tsk_util::toHexString(0), "0");
  const unsigned char bytes[] = {0x00, 0xAB, 0x10, 0xFF};
  EXPECT_EQ(tsk_util::formatBinToHexString(bytes, 4), "00AB10FF");
  EXPECT_EQ(tsk_util::formatBinToHexString(bytes, 0), "");
  unsigned char u[16];
  // Multiples of 17 have two equal hex digits, 0x00, 0x11 up to 0xFF, so a misplaced byte shows at
  // once in the text.
  for (int i = 0; i < 16; ++i) u[i] = static_cast<unsigned char>(i * 17);
  EXPECT_EQ(tsk_util::uuidFormatted(u), "[00112233-44556677-8899AABB-CCDDEEFF]");
  EXPECT_EQ(tsk_util::uuidCreateAscii().size(), 32u);
}

TEST(TskUtil, TextHelpers) {
  std::string s = " \t a  b \n";
  EXPECT_EQ(tsk_util::trim(s), "a  b");
  std::string w = "   ";
  EXPECT_EQ(tsk_util::ltrim(w), "");
  // Only runs of spaces shrink to one; the two tabs stay, and the trailing run leaves one space.
  std::string c = "a   b\t\tc  ";
  EXPECT_EQ(tsk_util::compress_spaces(c), "a b\t\tc ");
  // The array has no ending null, so the length is passed. A backslash is doubled, a newline
  // stays, and other unprintable bytes become three decimal digits: 0xFF gives 255 even where char
  // is signed.
  const char raw[] = {'a', '\\', 0x01, '\n', static_cast<char>(0xFF)};
  EXPECT_EQ(tsk_util::printMessageToRead(raw, 5), "a\\\\\\001\n\\255");
  char tok[] = "  one two";
  EXPECT_STREQ(tsk_util::strtok(tok, " "), "one");
  EXPECT_EQ(tsk_util::strtok(nullptr, " "), nullptr);
  // The empty field between two separators is kept unless the last argument is true, but the one
  // after the final separator is dropped either way.
  EXPECT_EQ(tsk_util::split("a,,b,", ',', false), (std::list<std::string>{"a", "", "b"}));
  EXPECT_EQ(tsk_util::split("a,,b,", ',', true), (std::list<std::string>{"a", "b"}));
  EXPECT_TRUE(tsk_util::split("", ',', false).empty());
  EXPECT_EQ(tsk_util::strCmpNoCase(std::string("ABC"), "abc"), 0);
}

TEST(TskUtil, MakePath) {
  // The extension is given without its dot and replaces only what follows the last dot in the
  // name. A trailing slash is removed first, so a/b/ becomes a/b.x, and a null extension leaves
  // the path as it is.
  struct Case {
    const char* path;
    const char* ext;
    const char* result;
  } cases[] = {
      {"dir/file.tar.gz", "zip", "dir/file.tar.zip"}, {"dir/file", "log", "dir/file.log"},
      {"/abs/file.txt", "bak", "/abs/file.bak"},     {"a/b/", "x", "a/b.x"},
      {"dir/file.txt", nullptr, "dir/file.txt"},     {"file", nullptr, "file"},
  };
  for (const auto& c : cases) {
    // The result is an array that the caller owns and must release with delete[].
    std::unique_ptr<char[]> r(tsk_util::makepath(c.path, c.ext));
    ASSERT_NE(r, nullptr) << c.path;
    EXPECT_STREQ(r.get(), c.result) << c.path;
  }
  EXPECT_EQ(tsk_util::makepath("", "x"), nullptr);
  EXPECT_EQ(tsk_util::makepath(nullptr, "x"), nullptr);
}

TEST(TskUtil, EndpointsAndReadiness) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one; it is read back below for the expected
  // text and the connect.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::string listenText;
  tsk_util::formatLocalEndpoint(listenText, listener);
  sockaddr_in bound;
  tsk_util::getLocalEndpoint(listener, bound);
  EXPECT_EQ(listenText, "127.0.0.1:" + std::to_string(ntohs(bound.sin_port)));

  int client = tsk_util::createSocket(SOCK_STREAM, false, nullptr, nullptr);
  ASSERT_GE(client, 0);
  // The kernel completes the connection into the listen backlog, so this blocking call returns
  // before accept is reached.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  int server = accept(listener, nullptr, nullptr);
  std::string clientLocal, serverRemote;
  tsk_util::formatLocalEndpoint(clientLocal, client);
  tsk_util::formatRemoteEndpoint(serverRemote, server);
  EXPECT_EQ(serverRemote, clientLocal);

  // A timeout of 0 only polls: nothing has been sent yet, but there is room to write.
  EXPECT_EQ(tsk_util::waitSocketReadyForReading(&server, 0), 0);
  EXPECT_EQ(tsk_util::waitSocketReadyForWriting(&server, 0), 1);
  ASSERT_EQ(write(client, "x", 1), 1);
  // With -1 the wait has no time limit, which covers the moment the byte needs to arrive.
  EXPECT_EQ(tsk_util::waitSocketReadyForReading(&server, -1), 1);
  // The byte is still unread, so the socket is ready both ways, reported together as 3.
  EXPECT_EQ(tsk_util::waitSocketReadyForRW(&server, 0), 3);

  // A socket without a peer gives the zero address and port rather than an empty text.
  int loose = socket(AF_INET, SOCK_STREAM, 0);
  std::string none;
  tsk_util::formatRemoteEndpoint(none, loose);
  EXPECT_EQ(none, "0.0.0.0:0");
  for (int fd : {listener, client, server, loose}) close(fd);
}

TEST(TskUtil, FindFilesMatchesExactShape) {
  // The process id keeps test runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("tskfind_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The near misses are one character short, one too long and one wrong letter. The last name
  // matches because a question mark stands for any one character, not just a digit.
  for (const char* n : {"log_231114_101010.txt", "log_231114_10101.txt", "log_231114_1010100.txt", "xog_231114_101010.txt",
                        "log_ABCDEF_GHIJKL.txt"}) {
    std::ofstream(dir / n) << "x";
  }
  std::list<std::string> found;
  tsk_util::findFiles((dir / "log_??????_??????.txt").c_str(), found);
  // Compared as sets, since directory order is not fixed.
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{"log_231114_101010.txt", "log_ABCDEF_GHIJKL.txt"}));
  // The list still holds two names here, so this also shows that a failed search clears it.
  tsk_util::findFiles((dir / "missing" / "x").c_str(), found);
  EXPECT_TRUE(found.empty());

  // Each level is made, a trailing slash is ignored.
  const std::string deep = (dir / "a" / "b" / "c").string() + "/";
  EXPECT_EQ(tsk_util::recursive_mkdir(deep.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  fs::remove_all(dir);
}

TEST(TskUtil, ProcessInformation) {
  const std::string self = tsk_util::get_selfpath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(tsk_util::getProgramDirectory(), self.substr(0, self.rfind('/')));
  char host[80];
  tsk_util::getThisHostName(host, sizeof host);
  EXPECT_GT(strlen(host), 0u);
  // Room for seven characters and the ending null.
  char err[8];
  EXPECT_STREQ(tsk_util::formatSystemError(0, err, sizeof err), "");
  EXPECT_EQ(strlen(tsk_util::formatSystemError(2, err, sizeof err)), 7u);  // cut to the buffer
  const int me = tsk_util::getThisThreadId();
  EXPECT_EQ(tsk_util::getThisThreadId(), me);
  void* sem = tsk_util::createSemaf();
  // The semaphore starts out taken, so a try fails until the first release.
  EXPECT_FALSE(tsk_util::tryRequestSemaf(sem));
  tsk_util::releaseSemaf(sem);
  EXPECT_TRUE(tsk_util::tryRequestSemaf(sem));
  tsk_util::destroySemaf(sem);
  tsk_util::UniqueCounter counter;
  // The value is returned before it is raised, so the first is 0 and the current one is then 1.
  EXPECT_EQ(counter.getNext(), 0u);
  EXPECT_EQ(counter.getCurrent(), 1u);
}

}  // namespace
