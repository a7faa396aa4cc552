/*
 * Pins down the exact results of the utils::path helpers, including the less expected ones for
 * names without a slash, empty input and mixed separators. Most checks are pure text work on
 * tables of examples. normalize and the executable helpers depend on where the test binary lies
 * and what it is called, and tempDir depends on environment variables, which its test saves and
 * restores.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib_base/stringz.h"
#include "utils/path.h"

namespace {

namespace up = utils::path;

TEST(Path, PartsOfAPath) {
  // Without a slash, dir, base and stem are all empty, so "c.txt" yields only its extension. The
  // extension is cut at the last dot of the whole path, which is why "/a.d/b" gives ".d/b".
  const struct {
    const char* path;
    const char* dir;
    const char* base;
    const char* stem;
    const char* ext;
  } cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt", "c", ".txt"},
      {"/a", "", "a", "a", ""},
      {"a", "", "", "", ""},
      {"/a/b/", "/a/b", "", "", ""},
      {"c.txt", "", "", "", ".txt"},
      {"/a/b.tar.gz", "/a", "b.tar.gz", "b.tar", ".gz"},
      {"/a/.profile", "/a", ".profile", ".profile", ".profile"},
      {"/a.d/b", "/a.d", "b", "b", ".d/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(up::dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(up::basename(std::string(c.path)), c.base) << c.path;
    EXPECT_EQ(up::stem(c.path), c.stem) << c.path;
    EXPECT_EQ(up::extname(c.path), c.ext) << c.path;
  }
}

TEST(Path, JoinTrimsAtTheSeam) {
  EXPECT_EQ(up::join("/data ", "file"), "/data /file");
  EXPECT_EQ(up::join("/data\\", "\\file "), "/data/file");
  EXPECT_EQ(up::join("a", ""), "a/");
  EXPECT_EQ(up::join("", "b"), "/b");
  EXPECT_EQ(up::join("/x/\\\\", "//y"), "/x/y");
  // The results fit trimming trailing backslashes first and slashes second: "/x/\\" loses both
  // kinds, but here only the slash goes, and the backslash left over becomes the second slash.
  EXPECT_EQ(up::join("/x\\/", "y"), "/x//y");
  EXPECT_EQ(up::join("a\\b", "c\\d"), "a/b/c/d");
}

TEST(Path, NormalizeResolvesDotsAgainstTheExecutable) {
  EXPECT_EQ(up::normalize("/a/./b/../c"), "/a/c/");
  EXPECT_EQ(up::normalize("a/b"), "/a/b/");
  // The result begins and ends with a slash even when no component remains, so empty input gives
  // two.
  EXPECT_EQ(up::normalize(""), "//");
  EXPECT_EQ(up::normalize("a/../.."), "//");
  EXPECT_EQ(up::normalize("//a///b//"), "/a/b/");
  std::string exeDir = up::executableDir();
  ASSERT_FALSE(exeDir.empty());
  EXPECT_EQ(up::normalize("./x"), exeDir + "x/");
  // The trailing slash is cut first, because dirname of "/a/b/" is "/a/b" and not the parent.
  std::string parent = up::dirname(exeDir.substr(0, exeDir.size() - 1));
  EXPECT_EQ(up::normalize("../x"), parent + "/x/");
  EXPECT_EQ(up::normalize("/../a"), parent + "/a/");
}

TEST(Path, ExecutableAndIni) {
  std::string exe = up::executablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(up::executableDir() + up::executableName(), exe);
  // Ties the test to the name of its binary; renaming the build target breaks this line.
  EXPECT_EQ(up::executableName(), "files_tests");
  EXPECT_EQ(up::iniPath(), exe + ".ini");
}

TEST(Path, AdjustFileNameDropsDriveAndDot) {
  EXPECT_EQ(up::adjustFileName("C:\\Dir\\File.TXT", true), "/dir/file.txt");
  // Only the drive is dropped, so a path without a slash after the colon stays relative.
  EXPECT_EQ(up::adjustFileName("C:Dir\\File.TXT", true), "dir/file.txt");
  EXPECT_EQ(up::adjustFileName("C:\\Dir\\File.TXT", false), "/Dir/File.TXT");
  EXPECT_EQ(up::adjustFileName("./a.txt", false), "a.txt");
  EXPECT_EQ(up::adjustFileName("/a/.profile", false), "/a/.profile");
  tString name("C:\\Dir\\File.TXT");
  EXPECT_STREQ(up::adjustFileName(name, 1).c_str(), "/dir/file.txt");
  // In this overload 1 lowers the name and 2 keeps its case; the argument itself is left
  // unchanged.
  EXPECT_STREQ(up::adjustFileName(name, 2).c_str(), "/Dir/File.TXT");
  EXPECT_STREQ(name.c_str(), "C:\\Dir\\File.TXT");
}

// The directory counts as inside itself, dots are resolved before the comparison, and
// "/srv/username" is not below "/srv/user" although the text begins alike.
TEST(Path, IsInsideComparesComponents) {
  const struct {
    const char* path;
    const char* dir;
    bool inside;
  } cases[] = {
      {"/srv/user/a.txt", "/srv/user", true},
      {"/srv/user", "/srv/user/", true},
      {"/srv/user/sub/../a", "/srv/user", true},
      {"/srv/username/a", "/srv/user", false},
      {"/srv/user/../etc/passwd", "/srv/user", false},
      {"/srv/user/../../etc", "/srv/user/", false},
      {"C:\\srv\\user\\a", "/srv/user", true},
      {"\\srv\\user\\..\\other", "/srv/user", false},
      {"srv/user/a", "/srv/user", false},
      {"/SRV/User/a", "/srv/user", false},
  };
  for (const auto& c : cases) EXPECT_EQ(up::isInside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
  EXPECT_TRUE(up::isInside("/SRV/User/a", "/srv/user", true));
}

TEST(Path, TempDirFromTheEnvironment) {
  const char* names[3] = {"TMPDIR", "TMP", "TEMP"};
  std::string kept[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(names[i]);
    had[i] = v != nullptr;
    // The value is copied because the pointer from getenv may not survive the unsetenv that
    // follows. had keeps an unset variable apart from an empty one.
    if (had[i]) kept[i] = v;
    ::unsetenv(names[i]);
  }
  EXPECT_EQ(up::tempDir(false), "/tmp/");
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(up::tempDir(false), "/var/tmp/");
  ::setenv("TMPDIR", "", 1);
  ::setenv("TMP", "/x/", 1);
  // An empty TMPDIR is passed over in favour of TMP, and the slash already there is not doubled.
  EXPECT_EQ(up::tempDir(false), "/x/");
  ::setenv("TMPDIR", "/var/tmp", 1);
  // With true, TMPDIR is skipped although it is set, and TMP decides.
  EXPECT_EQ(up::tempDir(true), "/x/");
  for (int i = 0; i < 3; ++i) {
    if (had[i]) ::setenv(names[i], kept[i].c_str(), 1);
    else ::unsetenv(names[i]);
  }
}

TEST(Path, HomeDirOfTheUser) {
  // Whatever the account, the answer is an absolute directory or nothing.
  std::string home = up::homeDir();
  if (!home.empty()) {
    EXPECT_EQ(home[0], '/');
  }
}

}  // namespace
