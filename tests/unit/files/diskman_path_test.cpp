/*
 * Checks how path strings are split, joined, compared and expanded, and how a disk manager keeps
 * names below its root directory. The free functions work on text alone, whereas the expansion
 * tests need real folders, because a root or current directory is accepted only if it exists.
 * Expansion combines the given name with the manager's root and current directory, so the tests
 * set those first and then compare whole result strings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib_base/diskman.h"
#include "support/temp_dir.h"

namespace {

// Checks the return value on each use and returns a copy, since the buffer of the local string
// ends with the function. Passing 0 for adjust turns off the lowering and the clean-up of
// separators.
std::string expand(tDiskManLocalAbs& dm, const char* path, unsigned char adjust = 1) {
  tString out;
  EXPECT_EQ(dm.ExpandPath(path, out, MSLD_DEFAULT, adjust), 1);
  return out.c_str();
}

struct SplitCase {
  const char* path;
  const char* drive;
  const char* dir;
  const char* name;
  const char* ext;
};

// The last dot starts the extension, so file.tar.gz splits into "file.tar" and ".gz", but a
// leading dot, as in .profile, belongs to the name. The directory keeps its trailing slash, a
// leading "./" is dropped, and with both flags at 1 the parts are lowered and get forward slashes.
TEST(SplitPath, PartsOfATable) {
  const SplitCase cases[] = {
      {"c:/dir/sub/file.tar.gz", "c:", "/dir/sub/", "file.tar", ".gz"},
      {"./x", "", "", "x", ""},
      {"/x", "", "/", "x", ""},
      {"noext", "", "", "noext", ""},
      {"/a/.profile", "", "/a/", ".profile", ""},
      {"a\\B\\c.TXT", "", "a/b/", "c", ".txt"},
      {"", "", "", "", ""},
      {"dir/", "", "dir/", "", ""},
  };
  for (const auto& c : cases) {
    char drive[256], dir[32768], name[32768], ext[256];
    SplitPath(c.path, drive, dir, name, ext, 1, 1);
    EXPECT_STREQ(drive, c.drive) << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
    EXPECT_STREQ(ext, c.ext) << c.path;
  }
  // Without a drive buffer the drive stays in the rest; null buffers are fine.
  char dir[32768];
  SplitPath("c:dir/f.txt", nullptr, dir, nullptr, nullptr, 0, 0);
  EXPECT_STREQ(dir, "c:dir/");
}

TEST(SplitPath, LongPartsAreCutToTheirBuffers) {
  std::string longExt = "f." + std::string(1000, 'e');
  char drive[256], dir[32768], name[32768], ext[256];
  SplitPath(longExt.c_str(), drive, dir, name, ext, 0, 0);
  // The extension with its dot has 1001 characters; the 256-byte buffer takes 255 of them and the
  // terminator.
  EXPECT_EQ(std::string(ext).size(), 255u);
  EXPECT_STREQ(name, "f");
}

// A slash is added between directory and name when it is missing, doubled ones shrink to one, and
// null parts add nothing. The last argument lowers the result: "/A//B" and "C" give "/a/b/c".
TEST(MakePath, JoinsAndCollapsesSeparators) {
  char dst[32768];
  MakePath(dst, "c:", "dir/", "file", ".txt", 0);
  EXPECT_STREQ(dst, "c:/dir/file.txt");
  MakePath(dst, nullptr, "/A//B", "C", nullptr, 1);
  EXPECT_STREQ(dst, "/a/b/c");
}

TEST(PathEqual, IsACaseBlindPrefixTest) {
  EXPECT_TRUE(tDiskManLocalAbs::PathEqual("/srv/data", "/SRV/DATA/x"));
  EXPECT_TRUE(tDiskManLocalAbs::PathEqual("", "anything"));
  // The comparison stops at the shorter string, whichever side it is on, so two matching
  // characters are enough here. Use PathWithin to ask whether a path lies below a directory.
  EXPECT_TRUE(tDiskManLocalAbs::PathEqual("/srv/data", "/s"));
  EXPECT_FALSE(tDiskManLocalAbs::PathEqual("/srv/data", "/srv/dbta"));
}

// Both paths are resolved before comparing, so "x/../y" stays inside and "/srv/data/../etc" does
// not. The match must end at a component boundary, which keeps "/srv/database" out of "/srv/data",
// and an absolute path never contains a relative one.
TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(PathWithin("/srv/data", "/srv/data"));
  EXPECT_TRUE(PathWithin("/srv/data/", "/srv/data/x/y"));
  EXPECT_TRUE(PathWithin("/srv/data", "/srv/data/./x/../y"));
  EXPECT_FALSE(PathWithin("/srv/data", "/srv/database/x"));
  EXPECT_FALSE(PathWithin("/srv/data", "/srv/data/../etc"));
  EXPECT_FALSE(PathWithin("/srv/data", "/srv"));
  EXPECT_FALSE(PathWithin("/srv/data", "srv/data/x"));
  EXPECT_FALSE(PathWithin("data", "../data/x"));
  EXPECT_TRUE(PathWithin("data", "data/x"));
  EXPECT_TRUE(PathWithin("/", "/anything"));
}

class ExpandPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The docs folder has to exist, because the tests use it as current directory and as a new
    // root.
    std::filesystem::create_directories(tmp / "srv/data/docs");
    root = tmp / "srv/data";
  }
  TempDir tmp;
  std::string root;
};

// Names are trimmed, lowered and given forward slashes before the root goes in front. An empty
// name stays empty, and serverlpt2 and servercom4 pass through unchanged, whereas serverlpt5 and a
// bare serverlpt are treated as ordinary file names.
TEST_F(ExpandPathTest, NamesLandUnderTheRoot) {
  tDiskManLocalAbs dm("", root.c_str());
  ASSERT_STREQ(dm.GetRootDir(), root.c_str());
  ASSERT_STREQ(dm.GetCurDir(), "/");
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"report.txt", root + "/report.txt"},
      {"sub/report.txt", root + "/sub/report.txt"},
      {"/sub/report.txt", root + "/sub/report.txt"},
      {"  Sub\\Report.TXT  ", root + "/sub/report.txt"},
      {"", ""},
      {"serverlpt2", "serverlpt2"},
      {"servercom4", "servercom4"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(dm, c.in), c.out) << c.in;
  // A path that already lies below the root is not prefixed a second time.
  EXPECT_EQ(expand(dm, (root + "/report.txt").c_str()), root + "/report.txt");
  EXPECT_EQ(expand(dm, "serverlpt5"), root + "/serverlpt5");
  EXPECT_EQ(expand(dm, "serverlpt"), root + "/serverlpt");
}

// The root is a boundary: ".." and absolute, drive or doubled-slash names
// cannot leave it, and a sibling sharing the root's text is not inside it.
TEST_F(ExpandPathTest, NothingEscapesTheRoot) {
  tDiskManLocalAbs dm("", root.c_str());
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"/../etc/passwd", root + "/etc/passwd"},
      {"../../etc/passwd", root + "/etc/passwd"},
      {"sub/../../../x", root + "/x"},
      {"..", root},
      {"/", root + "/"},
      {"//etc/passwd", root + "/etc/passwd"},
      {"c:\\windows\\x.ini", root + "/windows/x.ini"},
      {"serverlpt1/../../x", root + "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(dm, c.in), c.out) << c.in;
  // A path that only shares the root's text is taken as a name below it.
  std::string sibling = root + "base/x";
  EXPECT_EQ(expand(dm, sibling.c_str()), root + sibling);
  std::string parent = tmp.path() + "/srv";
  EXPECT_EQ(expand(dm, parent.c_str()), root + parent);
  std::string climbing = root + "/../x";
  // The path is resolved first: root/../x becomes srv/x in the temporary folder, which is outside
  // the root, so that whole path is then appended below the root.
  EXPECT_EQ(expand(dm, climbing.c_str()), root + tmp.path() + "/srv/x");
}

// The current directory applies to names without a separator: "a.txt" lands in docs, but "x/a.txt"
// starts at the root. Surplus ".." steps stop at the root.
TEST_F(ExpandPathTest, BareNamesFollowTheCurrentDirectory) {
  tDiskManLocalAbs dm("", root.c_str());
  ASSERT_EQ(dm.SetCurDir("/docs", 1), 0);
  EXPECT_STREQ(dm.GetCurDir(), "/docs");
  EXPECT_EQ(expand(dm, "a.txt"), root + "/docs/a.txt");
  EXPECT_EQ(expand(dm, "x/a.txt"), root + "/x/a.txt");
  EXPECT_EQ(expand(dm, "../../a.txt"), root + "/a.txt");

  // A current directory given as the root itself counts as the root.
  tDiskManLocalAbs same(root.c_str(), root.c_str());
  EXPECT_STREQ(same.GetCurDir(), root.c_str());
  EXPECT_EQ(expand(same, "a.txt"), root + "/a.txt");
}

// With no root there is no prefix and no confinement; the adjustment still trims, lowers and turns
// backslashes. With adjust at 0 even the doubled slash and the capitals survive.
TEST_F(ExpandPathTest, WithoutARootPathsStayAsTheyAre) {
  tDiskManLocalAbs dm("", "");
  EXPECT_STREQ(dm.GetRootDir(), "");
  EXPECT_EQ(expand(dm, "a/b.txt"), "a/b.txt");
  EXPECT_EQ(expand(dm, "/abs/B.txt"), "/abs/b.txt");
  EXPECT_EQ(expand(dm, ""), "");
  EXPECT_EQ(expand(dm, "  c:\\Temp\\A.TXT  "), "c:/temp/a.txt");
  EXPECT_EQ(expand(dm, "//Server/Share", 0), "//Server/Share");
}

TEST_F(ExpandPathTest, CurrentDirectoryChanges) {
  tDiskManLocalAbs dm("", root.c_str());
  // A refused change returns -1 and leaves the current directory as it was, while success returns
  // 0. SetRootDir in the next test answers differently: 1 for success and 0 for refusal.
  EXPECT_EQ(dm.SetCurDir("/missing", 1), -1);
  EXPECT_STREQ(dm.GetCurDir(), "/");
  EXPECT_EQ(dm.FileError(), 161);
  ASSERT_EQ(dm.SetCurDir("docs", 1), 0);
  EXPECT_STREQ(dm.GetCurDir(), "/docs");
  EXPECT_EQ(dm.SetCurDir("..", 1), 0);
  EXPECT_STREQ(dm.GetCurDir(), "/");
  // ".." at the top stays there; an escape attempt lands inside the root.
  EXPECT_EQ(dm.SetCurDir("..", 1), 0);
  EXPECT_STREQ(dm.GetCurDir(), "/");
  EXPECT_EQ(dm.SetCurDir("/../../docs", 1), 0);
  EXPECT_EQ(expand(dm, "f"), root + "/docs/f");
}

TEST_F(ExpandPathTest, RootChanges) {
  tDiskManLocalAbs dm("", root.c_str());
  ASSERT_EQ(dm.SetCurDir("/docs", 1), 0);
  EXPECT_EQ(dm.SetRootDir("/", 1), 0);  // "/" loses its slash: no directory
  EXPECT_EQ(dm.SetRootDir((tmp / "missing").c_str(), 1), 0);
  EXPECT_STREQ(dm.GetRootDir(), root.c_str());
  // The trailing slash is dropped, and the current directory goes back to "/", since the old
  // "/docs" was relative to the former root.
  EXPECT_EQ(dm.SetRootDir((root + "/docs/").c_str(), 1), 1);
  EXPECT_EQ(std::string(dm.GetRootDir()), root + "/docs");
  EXPECT_STREQ(dm.GetCurDir(), "/");

  // A missing directory given to the constructor leaves the root empty, just as if none had been
  // passed.
  tDiskManLocalAbs missing("", (tmp / "nowhere").c_str());
  EXPECT_STREQ(missing.GetRootDir(), "");
}

TEST(DiskManNames, CorrectPathAndMakePath) {
  tDiskManLocalAbs dm("", "");
  // CorrectPath removes the separators altogether instead of merging them, so the three names run
  // together as "abc".
  tString s("a/\\/b/\\/c");
  dm.CorrectPath(s);
  EXPECT_STREQ(s.c_str(), "abc");
  tString out;
  dm.MakePath(out, "rel/x");
  EXPECT_STREQ(out.c_str(), "rel/x");
  dm.MakePath(out, "/x");
  EXPECT_STREQ(out.c_str(), "/x");  // the current directory "/" loses its slash
}

TEST(DiskManNames, TempPathFollowsTheEnvironment) {
  tDiskManLocalAbs dm("", "");
  TempDir tmp;
  tString cwd;
  ASSERT_TRUE(dm.GetDir(cwd));
  // The temporary file names asked for below have no directory, so they are relative to the
  // working directory; moving into an empty folder gives the existence check a known place.
  ASSERT_TRUE(dm.ChangeDir(tString(tmp.path().c_str())));
  const char* saved[3];
  const char* names[3] = {"TMPDIR", "TMP", "TEMP"};
  std::string keep[3];
  for (int i = 0; i < 3; ++i) {
    saved[i] = std::getenv(names[i]);
    // The text is copied because the pointer from getenv may become invalid once the variable is
    // changed. Afterwards the pointer serves only to tell whether the variable was set.
    if (saved[i]) keep[i] = saved[i];
    ::unsetenv(names[i]);
  }
  tString out;
  ::setenv("TMPDIR", "/var/tmp/", 1);
  // The result is the length without the trailing slash: "/var/tmp/" has 9 characters and gives 8.
  // With none of the three variables set, the answer falls back to "/tmp".
  EXPECT_EQ(dm.getTempPath(out), 8);
  EXPECT_STREQ(out.c_str(), "/var/tmp");
  ::unsetenv("TMPDIR");
  ::setenv("TEMP", "/t", 1);
  EXPECT_EQ(dm.getTempPath(out), 2);
  ::unsetenv("TEMP");
  EXPECT_EQ(dm.getTempPath(out), 4);
  EXPECT_STREQ(out.c_str(), "/tmp");

  EXPECT_TRUE(dm.getTempFileName(nullptr, "ab", 0, out));
  // Two prefix letters and six generated characters make 8. The four-letter prefix "long" yields
  // just 6, so it does not appear in front of the generated part. No file is created in either
  // case.
  EXPECT_EQ(out.Length(), 8);
  EXPECT_EQ(std::string(out.c_str()).rfind("ab", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp / out.c_str()));
  EXPECT_TRUE(dm.getTempFileName(nullptr, "long", 0, out));
  EXPECT_EQ(out.Length(), 6);

  for (int i = 0; i < 3; ++i)
    if (saved[i]) ::setenv(names[i], keep[i].c_str(), 1);
  // Environment and working directory belong to the whole process, so both are restored for the
  // tests that run later.
  EXPECT_TRUE(dm.ChangeDir(cwd));
}

}  // namespace
