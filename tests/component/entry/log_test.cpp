// The module log: the line form in "tessaro.log", the two kinds of echo, and
// silence while no application exists.
#include <regex>
#include <thread>

#include "module_fixture.h"
#include "support/log_lines.h"

namespace entry {
namespace {

// The log lies beside the test executable and not in the test's directory, so tests find their own
// lines by a marker.
std::string logFile() { return readText(executableDir() / "tessaro.log"); }

// Both kinds return 0 and reach neither standard output nor the host's function.
TEST_F(EntryTest, NothingIsPrintedWithoutApplication) {
  m.Stop();
  testing::internal::CaptureStdout();
  errno = 0;
  EXPECT_EQ(m.msprintf("plain %d\n", 1), 0);
  errno = 0;
  EXPECT_EQ(m.msprintf_srv("server %d\n", 2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(Printed::get().lines().empty());
}

TEST_F(EntryTest, LinesCarryDateTimeAndThreadAndEchoByKind) {
  ASSERT_EQ(initialize(), 1);
  // The directory name from mkdtemp is unique to this test and holds no characters special to a
  // regular expression, so it can go into the patterns below as it is.
  const std::string marker = dir().filename().string();
  Printed::get().clear();

  testing::internal::CaptureStdout();
  m.msprintf("[INFO] plain %s\n", marker.c_str());
  m.msprintf_srv("[INFO] server %s\n", marker.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  // The plain kind goes to standard output without a thread number; the server kind goes only to
  // the host's function, with one.
  EXPECT_EQ(out, "[TESSARO] [INFO] plain " + marker + "\n");
  const auto printed = Printed::get().lines();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(std::regex_match(printed[0], std::regex("\\[TESSARO\\] \\[Thread [0-9]+\\] \\[INFO\\] server " + marker + "\n")))
      << printed[0];

  const std::string file = logFile();
  // Both kinds have the same head in the file, with date, time and thread, whatever their echo
  // looks like.
  const std::string head = "[0-3][0-9]/[01][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9] \\[Thread [0-9]+\\] ";
  for (const char* kind : {"plain", "server"}) {
    EXPECT_TRUE(std::regex_search(file, std::regex("(^|\n)" + head + "\\[INFO\\] " + kind + " " + marker + "\n")))
        << kind;
  }
}

TEST_F(EntryTest, LinesFromManyThreadsStayWhole) {
  ASSERT_EQ(initialize(), 1);
  const std::string marker = dir().filename().string();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) m.msprintf_srv("[INFO] %s thread %d line %d of a longer text\n", marker.c_str(), t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::regex whole(".* \\[Thread [0-9]+\\] \\[INFO\\] " + marker + " thread [0-3] line [0-9]+ of a longer text");
  // Four threads with 50 lines each must give 200. A line broken by another thread would fail the
  // pattern or change the count.
  const std::vector<std::string> lines = support::logLinesWith(logFile(), marker + " thread");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(lines.size(), 200u);
  // At least 200, not exactly, because the lines printed during initialising are still recorded.
  EXPECT_EQ(Printed::get().texts().size() >= 200u, true);
}

TEST_F(EntryTest, StartUpLinesAreServerKind) {
  // Capturing begins before initialising, since the start-up lines are written during that call.
  testing::internal::CaptureStdout();
  ASSERT_EQ(initialize(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // The loading line comes while the application is being built: dropped.
  EXPECT_FALSE(Printed::get().has("[INFO] Loading settings...\n"));
  EXPECT_EQ(out.find("Creating Temporary directories"), std::string::npos);
  // This line comes first because the loading line before it never reached the host.
  EXPECT_EQ(Printed::get().texts().front(), "[INFO] Creating Temporary directories...\n");
  EXPECT_TRUE(Printed::get().has("Version 10.1.4\n"));
}

}  // namespace
}  // namespace entry
