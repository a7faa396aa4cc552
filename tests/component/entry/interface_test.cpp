// The C interface: results without an application, the version, options,
// initialising twice, starting on a port the system chooses, and the
// unpacking of the front-end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "module_fixture.h"

namespace entry {
namespace {

namespace fs = std::filesystem;

// Without an application Start, Start_v2, SetOption and GetOption answer -1, while IsSecure
// answers plain 0 and so can't be told apart from an insecure application.
TEST_F(EntryTest, WithoutApplicationEveryEntryRefusesAndChangesNothing) {
  // The module stays loaded for the whole test program, so the test first makes sure that no
  // application is left in it.
  m.Stop();
  *m.hostPrint = nullptr;  // an earlier initialisation may have left one
  EXPECT_EQ(*m.app, nullptr);
  EXPECT_EQ(m.Start(), -1);
  // 4711 is only a marker: if it is still there afterwards, the refused call did not write to the
  // caller's variable.
  uint16_t port = 4711;
  EXPECT_EQ(m.Start_v2(&port), -1);
  EXPECT_EQ(port, 4711);
  EXPECT_EQ(m.SetOption("printFunction", reinterpret_cast<void*>(&Printed::print), 0), -1);
  EXPECT_EQ(*m.hostPrint, nullptr);
  // 7 is neither of the answers 0 and 1, so a write of either would show.
  unsigned char secure = 7;
  EXPECT_EQ(m.GetOption("isSecure", &secure), -1);
  EXPECT_EQ(secure, 7);
  EXPECT_EQ(m.IsSecure(), 0);
  m.Stop();
}

// A length that is too small still copies length - 1 characters but no terminator, so the buffer
// may be read as a string only when the result is 0.
TEST_F(EntryTest, VersionIsCopiedOnlyWhenItFits) {
  struct Case {
    int length;
    int result;
    std::string written;  // what the buffer holds afterwards (of 12 bytes)
  };
  const std::string untouched(12, '#');
  // "10.1.4" needs 7 bytes with its terminator. Length 6 gives 34 and leaves "10.1." followed
  // directly by the old '#'; length 7 just fits; length 10 succeeds and fills the remaining bytes
  // up to the length with zeros.
  const Case cases[] = {
      {0, 34, untouched},
      {1, 34, untouched},
      {3, 34, std::string("10") + std::string(10, '#')},
      {6, 34, std::string("10.1.") + std::string(7, '#')},
      {7, 0, std::string("10.1.4", 7) + std::string(5, '#')},
      {10, 0, std::string("10.1.4\0\0\0\0", 10) + std::string(2, '#')},
  };
  for (const Case& c : cases) {
    char buffer[12];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(m.GetTessaroVersion(buffer, c.length), c.result) << c.length;
    // The explicit size keeps the embedded zeros in the comparison and covers the bytes behind
    // c.length, which must still be '#'.
    EXPECT_EQ(std::string(buffer, sizeof buffer), c.written) << c.length;
  }
  EXPECT_EQ(m.GetTessaroVersion(nullptr, 10), 22);
}

// Create alone gives an application that answers options but has no server to start. Start_v2
// therefore fails with -2, distinct from the -1 that means there is no application.
TEST_F(EntryTest, CreateBuildsAnApplicationWithNothingToStart) {
  ASSERT_EQ(m.Create(), 0);
  EXPECT_NE(*m.app, nullptr);
  uint16_t port = 4711;
  EXPECT_EQ(m.Start_v2(&port), -2);
  EXPECT_EQ(port, 4711);
  unsigned char secure = 7;
  EXPECT_EQ(m.GetOption("isSecure", &secure), 0);
  EXPECT_EQ(secure, 0);
  m.Stop();
  // Stop also discards the application, which is why the Start below is back to -1.
  EXPECT_EQ(*m.app, nullptr);
  EXPECT_EQ(m.Start(), -1);
}

// The unpacking goes to the current directory, which the fixture has set to this test's own
// directory.
TEST_F(EntryTest, InitializeUnpacksTheFrontEndIntoTheWorkingDirectory) {
  ASSERT_EQ(initialize(), 1);
  EXPECT_NE(*m.app, nullptr);
  const std::string page = readText(dir() / "tessaro" / "index.html");
  // The page is stored with its server-page marker unexpanded; serving it is what replaces the
  // marker.
  EXPECT_NE(page.find("<%=getJSONParameters()%>"), std::string::npos);
  for (const char* file : {"resources/tessaro.js", "resources/tessaro.css", "resources/images/logo.png",
                           "resources/languages/en_us.json", "resources/languages/es_es.json",
                           "resources/languages/pt_br.json", "resources/languages/ru_ru.json"}) {
    EXPECT_TRUE(fs::is_regular_file(dir() / "tessaro" / file)) << file;
  }
  // The archive is only an intermediate step and must be gone once its content is unpacked.
  EXPECT_FALSE(fs::exists(dir() / "tessaro" / "orvelle.zip"));
  // The web root gets its scratch directories.
  EXPECT_TRUE(fs::is_directory(webRoot() + "cache"));
  EXPECT_TRUE(fs::is_directory(webRoot() + "user"));
}

TEST_F(EntryTest, InitializeTwiceReplacesTheApplicationAndUnpacksAfresh) {
  ASSERT_EQ(initialize(), 1);
  // One file is planted in each place: the one among the unpacked files must disappear, the one in
  // the scratch directory must survive.
  writeText(dir() / "tessaro" / "stale.txt", "left over");
  writeText(webRoot() + "cache/kept.txt", "kept");
  Printed::get().clear();

  // Called directly, without the helper, so that the second run uses the configuration file
  // exactly as the first one left it.
  ASSERT_EQ(m.Initialize_v2(5050, (dir() / "tessaro.ini").c_str(), &Printed::print), 1);
  EXPECT_NE(*m.app, nullptr);
  EXPECT_FALSE(fs::exists(dir() / "tessaro" / "stale.txt"));
  EXPECT_TRUE(fs::exists(dir() / "tessaro" / "index.html"));
  // A scratch directory that is not empty keeps its content.
  EXPECT_EQ(readText(webRoot() + "cache/kept.txt"), "kept");
  EXPECT_TRUE(Printed::get().has("[INFO] Creating Temporary directories...\n"));
}

TEST_F(EntryTest, ExtractionIntoAnUnwritablePlaceFailsWithoutApplication) {
  // A working directory that is gone: nothing can be written there.
  fs::remove_all(dir());
  // The configuration file does not exist either, but the result checked here is -3, with no
  // application left behind. TearDown copes with the missing directory because its file calls take
  // an error code.
  EXPECT_EQ(m.Initialize_v2(5050, "/nonexistent/tessaro.ini", &Printed::print), -3);
  EXPECT_EQ(*m.app, nullptr);
}

// This is the counterpart of initialising twice: there the old files are replaced, whereas a
// direct ExtractResources with an application present returns 0 and touches nothing.
TEST_F(EntryTest, ExtractionLeavesTheWebRootOfAnExistingApplicationAlone) {
  ASSERT_EQ(initialize(), 1);
  writeText(dir() / "tessaro" / "in-use.txt", "served");
  EXPECT_EQ(m.ExtractResources(), 0);
  EXPECT_EQ(readText(dir() / "tessaro" / "in-use.txt"), "served");
}

TEST_F(EntryTest, JsonModeIsNamedAtStart) {
  ASSERT_EQ(initialize("DisableWebSocket=1"), 1);
  uint16_t port = 0;
  ASSERT_EQ(m.Start_v2(&port), 1);
  EXPECT_TRUE(Printed::get().has("[INFO] Using JSON communication protocol.\n"));
}

// The port is taken by a real listener first, so the failure comes from the system and not from a
// check of the number.
TEST_F(EntryTest, StartOnAPortInUseFails) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address asks for port 0, so the system picks a free one; getsockname below reads
  // which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening matters: on Linux a port that is merely bound with SO_REUSEADDR can be bound again
  // by another socket with that option, a listening one cannot.
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int busy = ntohs(a.sin_port);

  // Naming a port here makes the fixture leave out its own Port=-1.
  ASSERT_EQ(initialize("Port=" + std::to_string(busy)), 1);
  uint16_t port = 4711;
  EXPECT_EQ(m.Start_v2(&port), -2);
  EXPECT_EQ(port, 4711);
  close(s);
}

TEST_F(EntryTest, PortsOutsideTheirRangeAreRefusedAtStart) {
  // The values cover both sides of the range, trailing text and a number too large for an int. Cut
  // to 16 bits, 65536 would become 0 and 70000 would become 4464, so a range check after such a
  // cut would miss them.
  for (const char* value : {"70000", "65536", "-2", "80x", "99999999999"}) {
    Printed::get().clear();
    // Initialising still succeeds with a bad port; only the start refuses it.
    ASSERT_EQ(initialize(std::string("Port=") + value), 1) << value;
    uint16_t port = 4711;
    EXPECT_EQ(m.Start_v2(&port), -2) << value;
    EXPECT_EQ(port, 4711) << value;
    EXPECT_TRUE(Printed::get().has(std::string("[ERROR] Port '") + value +
                                   "' is not a valid port (0 to 65535, or -1 to let the system choose): the server "
                                   "is not started.\n"))
        << value;
    m.Stop();
  }
  // -1 still lets the system choose.
  ASSERT_EQ(initialize("Port=-1"), 1);
  uint16_t port = 0;
  EXPECT_EQ(m.Start_v2(&port), 1);
  EXPECT_NE(port, 0);
}

// An unknown name is not an error once an application exists: both option calls return 0 for it,
// so a caller can notice a misspelling only by an output left unchanged.
TEST_F(EntryTest, OptionsChangeOnlyTheApplicationsFields) {
  ASSERT_EQ(initialize("SSLMethod=TLSv1.2\nSSLCertificate=/x/cert.pem\nSSLKey=/x/key.pem"), 1);
  unsigned char secure = 7;
  EXPECT_EQ(m.GetOption("isSecure", &secure), 0);
  EXPECT_EQ(secure, 1);
  // No server has been started yet, so the answer comes from the configured SSL keys alone.
  EXPECT_EQ(m.IsSecure(), 1);
  secure = 7;
  EXPECT_EQ(m.GetOption("IsSecure", &secure), 0);  // names are compared exactly
  EXPECT_EQ(secure, 7);
  EXPECT_EQ(m.SetOption("unknown", nullptr, 0), 0);
  char root[] = "/srv/other/ignored";
  // The length 10 covers just "/srv/other", with no terminator inside it. Only the result is
  // checked here.
  EXPECT_EQ(m.SetOption("rootDir", root, 10), 0);
  char port[] = "6060x";
  EXPECT_EQ(m.SetOption("serverPort", port, sizeof port), 0);
  // With an application present a null function is accepted and clears the host's print function,
  // which initialising had set.
  EXPECT_EQ(m.SetOption("printFunction", nullptr, 0), 0);
  EXPECT_EQ(*m.hostPrint, nullptr);
}

}  // namespace
}  // namespace entry
