// Files replaced whole: their temporaries take any name the folder takes,
// the replaced file keeps its mode, and the name check knows the temporaries
// and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib_base/wholefile.h"
#include "support/temp_dir.h"

namespace wholefile_test {

namespace fs = std::filesystem;

int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return !out.fail();
}

size_t Entries(const std::string& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Every length a plain open takes, the longest ones included: the file is
// written, then written again, and only it is left in the folder.
TEST(WholeFile, TakesEveryNameThatAPlainOpenTakes) {
  TempDir t;
  for (const size_t length : {1, 100, 200, 240, 241, 242, 245, 250, 254, 255}) {
    SCOPED_TRACE(length);
    const std::string path = t / std::string(length, 'a' + static_cast<char>(length % 26));
    ASSERT_TRUE(std::ofstream(path).is_open());
    fs::remove(path);
    for (const char* text : {"first", "second"}) {
      EXPECT_TRUE(wholefile::replace(path, [&](const std::string& temporary) {
        EXPECT_TRUE(wholefile::isTemporary(temporary)) << temporary;
        EXPECT_LE(fs::path(temporary).filename().string().size(), 255u);
        return WriteText(temporary, text);
      }));
      EXPECT_EQ(readAll(path), text);
    }
    std::string temporary;
    const int fd = wholefile::createBeside(path, temporary, O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "third", 5), 5);
    ::close(fd);
    EXPECT_TRUE(wholefile::putInPlace(temporary, path));
    EXPECT_EQ(readAll(path), "third");
    EXPECT_EQ(Entries(t.path()), 1u);
    fs::remove(path);
  }
  // Beyond what the folder takes nothing is written, nothing left behind.
  EXPECT_FALSE(wholefile::replace(t / std::string(256, 'z'), [](const std::string&) { return true; }));
  EXPECT_EQ(Entries(t.path()), 0u);
}

// The replaced file keeps the mode it had when it is replaced (a change made
// meanwhile included); a new file gets the one any new file gets.
TEST(WholeFile, TheReplacedFileKeepsItsMode) {
  TempDir t;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string path = t / "report.txt";
  ASSERT_TRUE(wholefile::replace(path, [](const std::string& temporary) { return WriteText(temporary, "new"); }));
  EXPECT_EQ(ModeOf(path), 0666 & ~static_cast<int>(mask));
  for (const int mode : {0600, 0640, 0604, 0755, 0444, 02750}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    EXPECT_TRUE(wholefile::replace(path, [](const std::string& temporary) { return WriteText(temporary, "again"); }));
    EXPECT_EQ(ModeOf(path), mode);
    // Changed while the new bytes are written: the change counts.
    std::string temporary;
    const int fd = wholefile::createBeside(path, temporary);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), 0620), 0);
    EXPECT_TRUE(wholefile::putInPlace(temporary, path));
    EXPECT_EQ(ModeOf(path), 0620);
  }
  EXPECT_EQ(Entries(t.path()), 1u);
}

TEST(WholeFile, TheNameCheckKnowsTemporariesOnly) {
  TempDir t;
  std::string made;
  const int fd = wholefile::createBeside(t / "x", made);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(wholefile::isTemporary(made));
  EXPECT_TRUE(wholefile::isTemporary(fs::path(made).filename().string()));
  const struct {
    const char* name;
    bool temporary;
  } names[] = {
      {".0123456789abcdef.part", true},
      {"/srv/upload/.fedcba9876543210.part", true},
      {"0123456789abcdef.part", false},
      {".0123456789abcdeg.part", false},
      {".0123456789ABCDEF.part", false},
      {".0123456789abcde.part", false},
      {".0123456789abcdef0.part", false},
      {".0123456789abcdef.partial", false},
      {".0123456789abcdef.part/x", false},
      {".report.txt.4242-7.part", false},
      {".part", false},
      {"", false},
  };
  for (const auto& n : names) EXPECT_EQ(wholefile::isTemporary(n.name), n.temporary) << n.name;
}

}  // namespace wholefile_test
