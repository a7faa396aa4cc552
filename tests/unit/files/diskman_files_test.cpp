#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "lib_base/diskman.h"
#include "lib_base/msassert.h"
#include "support/temp_dir.h"

namespace {

class FileHandles : public ::testing::Test {
 protected:
  int open(const std::string& path, int mode = 0) {
    return dm.FileOpen(path.c_str(), mode, MSLD_DEFAULT, "", 1, 0);
  }
  TempDir tmp;
  tDiskManLocalAbs dm{"", ""};
};

TEST_F(FileHandles, NumbersAreReusedLowestFirst) {
  std::string a = tmp.write("a", "1"), b = tmp.write("b", "2"), c = tmp.write("c", "3");
  int ha = open(a), hb = open(b);
  EXPECT_EQ(ha, 1);
  EXPECT_EQ(hb, 2);
  EXPECT_TRUE(dm.FileClose(ha));
  int hc = open(c);
  EXPECT_EQ(hc, 1);
  EXPECT_STREQ(dm.GetFileName(hb).c_str(), b.c_str());
  EXPECT_STREQ(dm.GetFileName(hc).c_str(), c.c_str());
  EXPECT_TRUE(dm.FileClose(hc));
  EXPECT_TRUE(dm.FileClose(hc));  // already closed
  EXPECT_TRUE(dm.FileClose(0));
  EXPECT_TRUE(dm.FileClose(-5));
  EXPECT_STREQ(dm.GetFileName(7).c_str(), "");
  int hd = open(a);
  EXPECT_EQ(hd, 1);
  EXPECT_EQ(open(c), 3);
}

TEST_F(FileHandles, HandlesOutsideTheTableAssert) {
  std::string a = tmp.write("a", "x");
  int h = open(a);
  char buf[4];
  try {
    dm.FileRead(h + 5, buf, 1);
    FAIL() << "no assertion";
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->message, "invalid handle used");
    EXPECT_EQ(e->quiet, 1);
    delete e;
  }
  // A closed handle inside the table reads nothing and keeps the last error.
  ASSERT_TRUE(dm.FileClose(h));
  open(a);
  int h2 = open(tmp.write("b", "y"));
  ASSERT_TRUE(dm.FileClose(1));
  dm.lastError = static_cast<MSFileError>(4);
  EXPECT_EQ(dm.FileRead(1, buf, 1), -1);
  EXPECT_EQ(dm.FileError(), 4);
  EXPECT_EQ(dm.FileSize64(1), 0);
  EXPECT_EQ(dm.FileRead(h2, buf, 1), 1);
}

TEST_F(FileHandles, LocksConflictWithCode699) {
  std::string a = tmp.write("a", "x");
  int shared1 = open(a);
  int shared2 = open(a);
  ASSERT_GT(shared1, 0);
  ASSERT_GT(shared2, 0);
  EXPECT_EQ(open(a, FOM_EXCLUSIVE), -1);
  EXPECT_EQ(dm.FileError(), 699);
  EXPECT_STREQ(dm.FileErrorStr(dm.FileError()), "Unix : Resource temporarily unavailable.");
  EXPECT_EQ(open(a, FOM_CREATE), -1);
  EXPECT_EQ(dm.FileError(), 699);
  EXPECT_EQ(readAll(a), "x");  // a refused create does not truncate
  dm.FileClose(shared1);
  dm.FileClose(shared2);
  int exclusive = open(a, FOM_EXCLUSIVE);
  ASSERT_GT(exclusive, 0);
  EXPECT_EQ(open(a), -1);
  EXPECT_EQ(dm.FileError(), 699);
  // A second manager conflicts the same way.
  tDiskManLocalAbs other("", "");
  EXPECT_EQ(other.FileOpen(a.c_str(), 0, MSLD_DEFAULT, "", 1, 0), -1);
  EXPECT_EQ(other.FileError(), 699);
}

TEST_F(FileHandles, CreateTruncatesOrMakes) {
  std::string a = tmp.write("a", "old content");
  int h = open(a, FOM_CREATE);
  ASSERT_GT(h, 0);
  EXPECT_EQ(dm.FileSize(h), 0);
  EXPECT_EQ(dm.FileWriteString(h, "new"), 3);
  EXPECT_EQ(dm.FileError(), 0);
  dm.FileClose(h);
  EXPECT_EQ(readAll(a), "new");

  int hm = dm.FileCreate((tmp / "made").c_str(), 0, MSLD_DEFAULT, 1);
  ASSERT_GT(hm, 0);
  EXPECT_EQ(dm.FileSize64(hm), 0);
  EXPECT_EQ(dm.FileWrite(hm, const_cast<char*>(""), 0), 0);
  EXPECT_EQ(dm.FileError(), 0);

  EXPECT_EQ(dm.FileCreate((tmp / "nodir/x").c_str(), 0, MSLD_DEFAULT, 1), -1);
  EXPECT_EQ(dm.FileError(), 161);
  EXPECT_EQ(open(tmp / "missing"), -1);
  EXPECT_EQ(dm.FileError(), 161);
}

TEST_F(FileHandles, NamesAreLoweredAndTheirCaseCorrected) {
  std::string mixed = tmp.write("MiXeD.Txt", "data");
  // Lowered to mixed.txt, which does not exist; the directory's entry is found.
  int h = dm.FileOpen(mixed.c_str(), 0, MSLD_DEFAULT, "", 1, 0);
  ASSERT_GT(h, 0);
  EXPECT_STREQ(dm.GetFileName(h).c_str(), mixed.c_str());
  tString kept(mixed.c_str());
  kept.caseKeep = 1;
  int h2 = dm.FileOpen(kept, 0, MSLD_DEFAULT, "", 1, 0);
  EXPECT_GT(h2, 0);
}

TEST_F(FileHandles, ReadLinesStringsAndPositions) {
  std::string f = tmp.write("lines", "ab\r\ncd");
  int h = open(f);
  char buf[100];
  EXPECT_EQ(dm.FileReadLine(h, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(dm.FilePos(h), 4);
  EXPECT_EQ(dm.FileReadLine(h, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "cd");
  EXPECT_EQ(dm.FileReadLine(h, buf, sizeof buf), 0);

  std::string g = tmp.write("lf", "\nxyz");
  int h2 = open(g);
  EXPECT_EQ(dm.FileReadLine64(h2, buf, 100), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(dm.FileReadLine64(h2, buf, 3), 2);  // a long line comes in pieces
  EXPECT_STREQ(buf, "xy");

  std::string bin = tmp.write("bin", std::string("a\0b", 3));
  int h3 = open(bin);
  tString s;
  EXPECT_EQ(dm.FileReadString(h3, s, 10), 3);
  EXPECT_EQ(s.Length(), 3);
  EXPECT_EQ(std::memcmp(s.c_str(), "a\0b", 3), 0);
  EXPECT_EQ(dm.FileReadString(h3, s, 10), 0);
  EXPECT_EQ(dm.FileError(), -1);  // the end of a file reads as the undefined failure

  EXPECT_EQ(dm.FileSeek(h3, 1, MSSEEK_BEGIN), 1);
  EXPECT_EQ(dm.FileSize(h3), 3);
  EXPECT_EQ(dm.FilePos64(h3), 1);  // the size leaves the position alone
  EXPECT_EQ(dm.FileSeek64(h3, -1, MSSEEK_END), 2);
  EXPECT_EQ(dm.FileSeek(h3, -10, MSSEEK_BEGIN), -1);
  EXPECT_EQ(dm.FileError(), 160);
}

TEST_F(FileHandles, FileTimes) {
  std::string f = tmp.write("t", "x");
  long when = 1000000000;
  EXPECT_TRUE(dm.FileSetTime(f.c_str(), &when));
  long got = 0;
  EXPECT_TRUE(dm.FileGetTime(0, &got, f.c_str(), 1));
  EXPECT_EQ(got, when);
  EXPECT_FALSE(dm.FileSetTime((tmp / "missing").c_str(), &when));
  EXPECT_EQ(dm.FileError(), 161);
  EXPECT_FALSE(dm.FileGetTime(0, &got, (tmp / "missing").c_str(), 1));
  EXPECT_FALSE(dm.FileSetTime(nullptr, &when));
}

TEST_F(FileHandles, WriteFailuresAreReported) {
  // /dev/full takes no byte: the write fails rather than coming back short.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  int h = dm.FileOpen("/dev/full", 0, MSLD_DEFAULT, "", 0, 0);
  ASSERT_GT(h, 0);
  char data[16] = {};
  EXPECT_EQ(dm.FileWrite(h, data, sizeof data), -1);
  EXPECT_EQ(dm.FileError(), 714);
}

TEST_F(FileHandles, DestructorClosesEverything) {
  std::string a = tmp.write("a", "x");
  {
    tDiskManLocalAbs local("", "");
    ASSERT_GT(local.FileOpen(a.c_str(), FOM_EXCLUSIVE, MSLD_DEFAULT, "", 1, 0), 0);
  }
  int h = open(a, FOM_EXCLUSIVE);
  EXPECT_GT(h, 0);
}

// A handle written whole leaves its file as it was until the close, which
// moves the new content there; refusals answer as without the bit, and no
// temporary stays behind.
TEST_F(FileHandles, WholeHandlesReplaceTheirFileAtTheClose) {
  const struct {
    const char* what;
    int mode;
    unsigned char readOnlyHint;
    long offset;  // where the bytes go (-1: none written)
    const char* after;
  } cases[] = {
      {"created again", FOM_CREATE, 0, 0, "XY"},
      {"opened and written in the middle", 0, 0, 2, "foXYer"},
      {"written at the end", FOM_READWRITE, 1, 6, "formerXY"},
      {"opened read only", 0, 1, 0, "former"},
      {"opened and only read", 0, 0, -1, "former"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = tmp.write("a", "former");
    ASSERT_EQ(chmod(a.c_str(), 0640), 0);  // not what a new file gets
    const int h = dm.FileOpen(a.c_str(), c.mode | FOM_WHOLE, MSLD_DEFAULT, "", 1, c.readOnlyHint);
    ASSERT_GT(h, 0);
    if (c.offset >= 0) {
      EXPECT_EQ(dm.FileSeek(h, static_cast<int>(c.offset), MSSEEK_BEGIN), c.offset);
      const bool written = std::strcmp(c.after, "former") != 0;
      EXPECT_EQ(dm.FileWrite(h, const_cast<char*>("XY"), 2), written ? 2 : -1);
      // The handle reads what it wrote; the path still holds the former file.
      EXPECT_EQ(dm.FileSize(h), static_cast<int>(std::strlen(c.after)));
      EXPECT_EQ(readAll(a), "former");
    }
    EXPECT_TRUE(dm.FileClose(h));
    EXPECT_EQ(readAll(a), c.after);
    struct stat st {};
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file keeps its permissions";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()), 1);
  }
  // Refused as without the bit: a folder, a name in a missing folder, a file
  // another handle holds locked.
  const std::string held = tmp.write("held", "h");
  const int locker = open(held, FOM_EXCLUSIVE);
  ASSERT_GT(locker, 0);
  for (const std::string& path : {tmp.path(), tmp / "nodir/x", held}) {
    SCOPED_TRACE(path);
    for (const int mode : {0, static_cast<int>(FOM_CREATE)}) {
      EXPECT_EQ(open(path, mode), -1);
      const MSFileError plain = dm.FileError();
      EXPECT_EQ(open(path, mode | FOM_WHOLE), -1);
      EXPECT_EQ(dm.FileError(), plain);
    }
  }
  // A manager that goes puts what its handles wrote in place.
  const std::string b = tmp.write("b", "former");
  {
    tDiskManLocalAbs local("", "");
    const int h = local.FileOpen(b.c_str(), FOM_CREATE | FOM_WHOLE, MSLD_DEFAULT, "", 1, 0);
    ASSERT_GT(h, 0);
    EXPECT_EQ(local.FileWriteString(h, "new"), 3);
    EXPECT_EQ(readAll(b), "former");
  }
  EXPECT_EQ(readAll(b), "new");
}

// The read-only switch is latched once per process, on the first open: it is
// tried in a fresh process that sets it before opening anything.
int readOnlyChild() {
  ::setenv("ARVENIC_READONLY", "1", 1);
  int code = 0;
  {
    TempDir tmp;
    std::string existing = tmp.write("e", "keep");
    tDiskManLocalAbs dm("", "");
    if (dm.FileCreate((tmp / "m").c_str(), 0, MSLD_DEFAULT, 1) != -1 || dm.FileError() != 161) code |= 1;
    int h = dm.FileOpen(existing.c_str(), FOM_READWRITE | FOM_CREATE, MSLD_DEFAULT, "", 1, 0);
    if (h <= 0) code |= 2;
    else if (dm.FileWriteString(h, "x") != -1) code |= 4;
    dm.FileClose(h);
    if (readAll(existing) != "keep") code |= 8;
  }
  return code;
}

TEST(DiskManReadOnlyDeathTest, SwitchOpensReadOnlyAndRefusesCreates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(readOnlyChild()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
