/*
 * Runs the utils::fs helpers against real files in a temporary directory that each test makes for
 * itself. Results are checked both through the helpers and by independent means such as readAll
 * and stat, so a helper is not judged by its own answer alone. Much of the weight lies on failure:
 * what is returned, and what is left on disk or in an output argument afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

namespace ufs = utils::fs;

TEST(Fs, KindsAndSizes) {
  TempDir tmp;
  std::string f = tmp.write("f", "12345");
  std::string empty = tmp.write("e", "");
  EXPECT_TRUE(ufs::exists(f));
  EXPECT_TRUE(ufs::isFile(f.c_str()));
  EXPECT_FALSE(ufs::isDirectory(f));
  EXPECT_TRUE(ufs::isDirectory(tmp.path()));
  EXPECT_FALSE(ufs::exists(tmp / "missing"));
  EXPECT_EQ(ufs::fileSize(f), 5);
  EXPECT_EQ(ufs::fileSize(empty), 0);
  // Missing files give -1, which keeps them apart from an empty file with size 0.
  EXPECT_EQ(ufs::fileSize(tmp / "missing"), -1);
  EXPECT_TRUE(ufs::listDrives().empty());
  EXPECT_EQ(ufs::getDriveType("c:"), 0);
  EXPECT_TRUE(ufs::mkdir(tmp / "d"));
  // Unlike mkdir_p below, mkdir reports a directory that already exists as a failure.
  EXPECT_FALSE(ufs::mkdir(tmp / "d"));
  EXPECT_TRUE(ufs::rmdir(tmp / "d"));
  EXPECT_FALSE(ufs::rmdir(tmp / "d"));
}

TEST(Fs, MkdirPMakesEveryMissingLevel) {
  TempDir tmp;
  EXPECT_TRUE(ufs::mkdir_p(tmp / "a/b/c"));
  EXPECT_TRUE(ufs::isDirectory(tmp / "a/b/c"));
  EXPECT_TRUE(ufs::mkdir_p(tmp / "a//b/c/"));  // again: nothing to do
  EXPECT_TRUE(ufs::mkdir_p(""));

  // A relative path is made below the working directory.
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the result is checked.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  bool made = ufs::mkdir_p("rel/x");
  EXPECT_EQ(::chdir(cwd), 0);
  EXPECT_TRUE(made);
  EXPECT_TRUE(ufs::isDirectory(tmp / "rel/x"));

  // It stops at the first level it cannot make and keeps what it made.
  tmp.write("file", "x");
  EXPECT_FALSE(ufs::mkdir_p(tmp / "file/below"));
  tmp.write("m/f", "x");
  // The levels are taken as written: n is made, ".." leads back to m, and the plain file f then
  // stops the walk. Resolving the dots first would never create n.
  EXPECT_FALSE(ufs::mkdir_p(tmp / "m/n/../f/x"));
  EXPECT_TRUE(ufs::isDirectory(tmp / "m/n"));
}

TEST(Fs, ReadDirLeavesOutDots) {
  TempDir tmp;
  tmp.write("a", "");
  tmp.write("b", "");
  std::vector<std::string> names = ufs::readDir(tmp.path());
  // The order of directory entries is not defined, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ufs::readDir(tmp / "missing").empty());
}

TEST(Fs, WholeFileReadsAndWrites) {
  TempDir tmp;
  EXPECT_TRUE(ufs::writeFile(tmp / "w", "abcdef", 3));
  EXPECT_EQ(readAll(tmp / "w"), "abc");
  // The zero byte in the middle shows that lengths are used throughout; C string handling would
  // lose the y.
  std::vector<char> bytes{'x', '\0', 'y'};
  EXPECT_TRUE(ufs::writeFile(tmp / "v", bytes));
  EXPECT_EQ(ufs::readFile(tmp / "v"), bytes);
  EXPECT_EQ(ufs::readFile<std::string>(tmp / "v"), std::string("x\0y", 3));
  EXPECT_TRUE(ufs::readFile(tmp / "missing").empty());
  EXPECT_FALSE(ufs::writeFile(tmp / "nodir/w", "abc", 3));
  // Each write to /dev/full fails for lack of space, but not every system has the device, hence
  // the guard.
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(ufs::writeFile("/dev/full", std::string(100000, 'x').data(), 100000));
  }
}

TEST(Fs, CopyNeverTruncatesOnAMissingSource) {
  TempDir tmp;
  std::string src = tmp.write("src", "0123456789");
  // Longer than the source, so a copy that did not truncate the target would leave a visible tail.
  std::string dst = tmp.write("dst", "previous, longer content");
  EXPECT_TRUE(ufs::cp(src, dst));
  EXPECT_EQ(readAll(dst), "0123456789");

  EXPECT_FALSE(ufs::cp(tmp / "missing", dst));
  EXPECT_EQ(readAll(dst), "0123456789");
  EXPECT_FALSE(ufs::exists(tmp / "untouched"));
  EXPECT_FALSE(ufs::cp(tmp / "missing", tmp / "untouched"));
  EXPECT_FALSE(ufs::exists(tmp / "untouched"));

  std::string empty = tmp.write("empty", "");
  EXPECT_TRUE(ufs::cp(empty, dst));
  EXPECT_EQ(readAll(dst), "");
  // Copying a file onto itself must be refused, because truncating the target would empty the
  // source before it is read.
  EXPECT_FALSE(ufs::cp(src, src));
  EXPECT_EQ(readAll(src), "0123456789");
  EXPECT_FALSE(ufs::cp(src, tmp / "nodir/x"));
  if (::access("/dev/full", W_OK) == 0) {
    // Ten bytes may sit in a buffer until flush or close, so an error that shows up only there has
    // to count too.
    EXPECT_FALSE(ufs::cp(src, "/dev/full"));
  }
}

TEST(Fs, Md5OfFiles) {
  TempDir tmp;
  std::string out = "unchanged";
  EXPECT_FALSE(ufs::calcFileMD5(tmp / "missing", out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(ufs::calcFileMD5(tmp.write("e", ""), out));
  EXPECT_EQ(out, "d41d8cd98f00b204e9800998ecf8427e");
  // Longer than one read, not a multiple of it.
  std::string digits;
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  std::string big;
  // 40 times 80 characters make 3200 bytes.
  for (int i = 0; i < 40; ++i) big += digits;
  EXPECT_TRUE(ufs::calcFileMD5(tmp.write("big", big), out));
  EXPECT_EQ(out, "269f224ae797bee8d9ec4d597b07a584");
}

TEST(Fs, RenameAndModesThroughTheDiskManager) {
  TempDir tmp;
  std::string f = tmp.write("f", "x");
  EXPECT_TRUE(ufs::chmod(f, 0600));
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(ufs::chmod(tmp / "missing", 0600));
  EXPECT_TRUE(ufs::filerename(f, tmp / "g", true, true));
  EXPECT_EQ(readAll(tmp / "g"), "x");
  // The first rename has moved f away, so a second one finds no source.
  EXPECT_FALSE(ufs::filerename(f, tmp / "h", true, true));
  // Names are lowered when asked.
  tmp.write("upper", "u");
  EXPECT_TRUE(ufs::filerename(tmp / "upper", tmp / "MOVED", false, true));
  EXPECT_TRUE(ufs::exists(tmp / "moved"));
}

}  // namespace
