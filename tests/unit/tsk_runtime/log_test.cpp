/*
 * Runs the log against a memory callback and against real files in a directory of the test's own,
 * under a clock that moves only when a test advances it, so stamps and file names can be computed
 * beforehand. Lines come in two ways: a direct TSK_LOG line, filtered by the mask and ended by
 * log_endl, and a scoped _log object, which takes its text through the static fmt and is written
 * when it goes out of scope. The log's settings are process-wide: file tests set the name before
 * init, and TearDown resets both.
 */
#include "tsk/log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tsk/clock.h"

namespace fs = std::filesystem;
using namespace Tessaro;

namespace {

// Lines may arrive from several threads at once; the tests read g_lines without the lock, which is
// sound only after those threads are joined.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;

void captureLine(const char* text, uint32_t length) {
  std::lock_guard<std::mutex> lk(g_linesMutex);
  g_lines.emplace_back(text, length);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> dirNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// True when l is "YYMMDD_hhmmss TTTTTTTT " (digits, upper-case hex) + rest.
bool hasPrefixShape(const std::string& l, std::string* rest) {
  // 13 characters of stamp, a blank, 8 of thread id and a blank make 23; the size is tested first
  // so that the indexes stay in range.
  if (l.size() < 23 || l[6] != '_' || l[13] != ' ' || l[22] != ' ') return false;
  for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}) {
    if (!isdigit(static_cast<unsigned char>(l[i]))) return false;
  }
  for (int i = 14; i < 22; ++i) {
    if (!isdigit(static_cast<unsigned char>(l[i])) && !(l[i] >= 'A' && l[i] <= 'F')) return false;
  }
  *rest = l.substr(23);
  return true;
}

// 2023-11-14 22:13:20 UTC; tests run in the container's time zone, so the
// expected texts are computed with localtime too.
std::string stamp(time_t t) {
  tm lt{};
  localtime_r(&t, &lt);
  char buf[32];
  strftime(buf, sizeof buf, "%y%m%d_%H%M%S", &lt);
  return buf;
}

// Leaves init to each test, because mask, sink and limits differ. The directory name holds the
// process id and the test name, so tests run side by side do not share files.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setClock(&clock_);
    {
      std::lock_guard<std::mutex> lk(g_linesMutex);
      g_lines.clear();
    }
    dir_ = fs::temp_directory_path() / ("tsklog_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Shut down first, before the directory with its files is removed below; the clock goes back
    // before clock_ is destroyed.
    log_tsk::shutdown();
    log_tsk::setName("log_");
    log_tsk::init(15, false, nullptr, 0, 0);
    setClock(nullptr);
    fs::remove_all(dir_);
  }
  std::string prefix() const { return (dir_ / "tessaro_").string(); }

  ManualClock clock_{1700000000};
  fs::path dir_;
};

TEST_F(LogTest, DirectLineFormatInMemoryMode) {
  log_tsk::init(log_tsk::E | log_tsk::W, false, captureLine, 0, 0);
  TSK_LOG(E, "SKT", 7) << "first " << 42 << log_endl;
  TSK_LOG(W, "TCT", 12345) << "second" << log_endl;
  TSK_LOG(I, "TCT", 1) << "filtered by the mask" << log_endl;

  char tid[32];
  snprintf(tid, sizeof tid, "%08lX", static_cast<unsigned long>(pthread_self()));
  // pthread_self usually prints more than eight digits, and the line keeps the leading ones:
  // 7F12AB34C640 would give 7F12AB34.
  const std::string t8 = std::string(tid).substr(0, 8);
  const std::string ts = stamp(clock_.seconds());
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], ts + " " + t8 + " SKT0007 E first 42\n");
  EXPECT_EQ(g_lines[1], ts + " " + t8 + " TCT12345 W second\n");
}

TEST_F(LogTest, MemoryModeEscapesControlBytes) {
  log_tsk::init(15, false, captureLine, 0, 0);
  // The first literal is split because a hex escape takes every hex digit that follows, so "\x01b"
  // would be one character. The 21 characters compared below end in the only real line feed, the
  // one from log_endl.
  TSK_LOG(E, "LOG", 1) << "a\x01" << "b\tc\xC3" << std::string("d\ne") << 'f' << '\r' << log_endl;
  ASSERT_EQ(g_lines.size(), 1u);
  const std::string& l = g_lines[0];
  EXPECT_EQ(l.substr(l.size() - 21), "a\\x01b\\tc\\xC3d\\nef\\r\n");
}

TEST_F(LogTest, ScopedLineIgnoresMaskAndNullTextKeepsStream) {
  log_tsk::init(0, false, captureLine, 0, 0);
  {
    // The object needs a name although nothing uses it: a temporary would end its line before fmt
    // gets any text.
    tsk::log::_log l('E', "HND", 99);
    tsk::log::_log::fmt << "scoped " << 5;
  }
  TSK_LOG(E, "HND", 1) << "masked" << log_endl;
  log_tsk::init(15, false, captureLine, 0, 0);
  const char* nothing = nullptr;
  // With a plain libstdc++ stream a null text sets the bad bit and the "b" after it would be lost.
  TSK_LOG(E, "HND", 2) << "a" << nothing << "b" << log_endl;
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_NE(g_lines[0].find(" HND0099 E scoped 5\n"), std::string::npos);
  EXPECT_NE(g_lines[1].find(" HND0002 E ab\n"), std::string::npos);
}

TEST_F(LogTest, LogThreadDropsItsScopedLinesAndStopRestores) {
  log_tsk::init(15, false, captureLine, 0, 0);
  tsk::log::setLogThread();
  // Whatever the name suggests, the answer is false on a thread that setLogThread has just marked.
  EXPECT_FALSE(tsk::log::isLogThread());
  {
    tsk::log::_log l('E', "LOG", 1);
    tsk::log::_log::fmt << "dropped";
  }
  TSK_LOG(E, "LOG", 2) << "direct lines still go" << log_endl;
  tsk::log::cleanLogThread();
  // Unlike the thread mark, this silences direct lines too. The mark is already cleared, so the
  // scoped line after restore_log must appear.
  tsk::log::stop_log();
  TSK_LOG(E, "LOG", 3) << "off" << log_endl;
  tsk::log::restore_log();
  {
    tsk::log::_log l('E', "LOG", 4);
    tsk::log::_log::fmt << "back";
  }
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_NE(g_lines[0].find("LOG0002 E direct lines still go"), std::string::npos);
  EXPECT_NE(g_lines[1].find("LOG0004 E back"), std::string::npos);
}

TEST_F(LogTest, LogWriteUsesLevelLetterAndCutsLongText) {
  log_tsk::init(15, false, captureLine, 0, 0);
  log_tsk::write(log_tsk::W, "w%d", 1);
  log_tsk::write(static_cast<log_tsk::LogLevel>(3), "odd level");  // written as I
  // Without a level the line is written as I; of the 600 characters 510 remain.
  log_tsk::write("%s", std::string(600, 'x').c_str());
  log_tsk::write(log_tsk::D, "not in mask");
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_NE(g_lines[0].find(" W w1\n"), std::string::npos);
  EXPECT_NE(g_lines[1].find(" I odd level\n"), std::string::npos);
  const std::string& l = g_lines[2];
  EXPECT_EQ(l.size() - l.find(" I ") - 3, 510u + 1u);  // 510 characters and the line feed
}

TEST_F(LogTest, FileNameAndFirstLine) {
  log_tsk::setName(prefix().c_str());
  log_tsk::init(15, true, nullptr, 10, 1048576);
  EXPECT_TRUE(dirNames(dir_).empty()) << "init opens no file";
  TSK_LOG(I, "ENG", 1) << "hello" << log_endl;
  const std::string name = "tessaro_" + stamp(clock_.seconds()) + ".txt";
  ASSERT_EQ(dirNames(dir_), std::set<std::string>{name});
  std::string text = readFile(dir_ / name);
  std::string rest;
  ASSERT_TRUE(hasPrefixShape(text, &rest)) << text;
  EXPECT_EQ(rest, "ENG0001 I hello\n");
}

TEST_F(LogTest, InitKeepsNewestFilesMinusOne) {
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names.push_back("tessaro_23111" + std::to_string(i) + "_101010.txt");
  for (const auto& n : names) std::ofstream(dir_ / n) << "old";
  std::ofstream(dir_ / "tessaro_2311_101010.txt") << "other shape";
  std::ofstream(dir_ / "other_231110_101010.txt") << "other prefix";
  log_tsk::setName(prefix().c_str());
  // A limit of 3 leaves only two old files, those of 231114 and 231113, which keeps a place for
  // the file the first line will open. Names of another shape or prefix are not counted or
  // removed.
  log_tsk::init(15, true, nullptr, 3, 1048576);
  std::set<std::string> expect = {names[4], names[3], "tessaro_2311_101010.txt", "other_231110_101010.txt"};
  EXPECT_EQ(dirNames(dir_), expect);
}

TEST_F(LogTest, RotationByteLimitPruningAndNoSameSecondRename) {
  log_tsk::setName(prefix().c_str());
  // At most 2 files of 100 bytes; the first line alone, with 120 letters, goes past the size.
  log_tsk::init(15, true, nullptr, 2, 100);
  const std::string first = "tessaro_" + stamp(clock_.seconds()) + ".txt";
  TSK_LOG(I, "ENG", 1) << std::string(120, 'a') << log_endl;
  // Over the limit within the same second: no new name is possible, so the
  // line stays in the current file and no one waits.
  TSK_LOG(I, "ENG", 2) << "same second" << log_endl;
  EXPECT_EQ(dirNames(dir_).size(), 1u);

  // The size is acted on after a line is written, so ENG0003 still lands in the old file, followed
  // by the end mark, and the new file holds just the note of where it continues from.
  clock_.advanceSeconds(1);
  const std::string second = "tessaro_" + stamp(clock_.seconds()) + ".txt";
  TSK_LOG(I, "ENG", 3) << "rotates after this line" << log_endl;
  EXPECT_EQ(dirNames(dir_), (std::set<std::string>{first, second}));
  std::string oldText = readFile(dir_ / first);
  EXPECT_NE(oldText.find("ENG0003 I rotates after this line\n{END LOG}\n"), std::string::npos);
  EXPECT_EQ(readFile(dir_ / second), "*** continuando log do arquivo " + (dir_ / first).string() + "\n");

  // Fill the second file, move on: the first (oldest) file is removed.
  TSK_LOG(I, "ENG", 4) << std::string(120, 'b') << log_endl;
  clock_.advanceSeconds(1);
  // Taken after the clock moved, since a new file is named for the second in which the rotation
  // happens.
  const std::string third = "tessaro_" + stamp(clock_.seconds()) + ".txt";
  TSK_LOG(I, "ENG", 5) << "x" << log_endl;
  EXPECT_EQ(dirNames(dir_), (std::set<std::string>{second, third}));
  std::string thirdText = readFile(dir_ / third);
  EXPECT_NE(thirdText.find("*** removeu " + (dir_ / first).string() + "\n"), std::string::npos);
}

TEST_F(LogTest, SingleFileModeKeepsBak) {
  const std::string fixed = (dir_ / "fixed.txt").string();
  std::ofstream(fixed) << "previous run\n";
  // The leading star asks for one fixed file: it is not part of the path, and no stamp is added.
  // Rotation therefore works without advancing the clock, as the full file moves to .bak instead
  // of a new name being needed.
  log_tsk::setName(("*" + fixed).c_str());
  log_tsk::init(15, true, nullptr, 10, 60);
  TSK_LOG(I, "ENG", 1) << std::string(70, 'z') << log_endl;
  // The previous run's file went to .bak at the first line; the rotation
  // replaced it with the full file.
  const std::string bak = readFile(fixed + ".bak");
  EXPECT_NE(bak.find(" ENG0001 I " + std::string(70, 'z') + "\n{END LOG}\n"), std::string::npos) << bak;
  EXPECT_EQ(bak.find("previous run"), std::string::npos);
  EXPECT_EQ(readFile(fixed), "*** continuando log do arquivo " + fixed + "\n");
}

TEST_F(LogTest, UnopenableFileSwitchesLogOff) {
  // The directory "missing" is never created, so the open fails at the first line, and the whole
  // log goes off even though the mask has E.
  log_tsk::setName((dir_ / "missing" / "tessaro_").string().c_str());
  log_tsk::init(15, true, nullptr, 10, 0);
  TSK_LOG(E, "ENG", 1) << "lost" << log_endl;
  EXPECT_FALSE(log_tsk::active);
  EXPECT_FALSE(log_tsk::isOn(log_tsk::E));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  log_tsk::init(15, false, captureLine, 0, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        if (i % 2 == 0) {
          TSK_LOG(I, "TST", t) << "direct " << t << "-" << i << log_endl;
        } else {
          tsk::log::_log l('I', "TST", t);
          tsk::log::_log::fmt << "scoped " << t << "-" << i;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(g_lines.size(), 200u);
  std::set<std::string> seen;
  for (const auto& l : g_lines) {
    std::string rest;
    ASSERT_TRUE(hasPrefixShape(l, &rest)) << l;
    int t = -1, t2 = -1, i = -1;
    char kind[16] = {};
    char end = 0;
    ASSERT_EQ(sscanf(rest.c_str(), "TST%4d I %15s %d-%d%c", &t, kind, &t2, &i, &end), 5) << l;
    EXPECT_EQ(t, t2);
    EXPECT_EQ(end, '\n');
    EXPECT_EQ(std::string(kind), i % 2 == 0 ? "direct" : "scoped");
    seen.insert(std::to_string(t) + "-" + std::to_string(i));
  }
  // 200 different pairs among 200 lines: none was lost or written twice.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
