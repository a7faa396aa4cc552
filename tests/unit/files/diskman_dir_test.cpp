/*
 * Checks how the local disk manager lists, creates, copies and deletes entries, using real files
 * in temporary folders. The listing tests share a fixture with one entry of each interesting kind,
 * so their expected counts all derive from the same folder. Operations report failure through
 * their return value and leave a code that FileError gives afterwards, which is why the code is
 * read right after the failing call. The unsupported zip calls throw an assertion object instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib_base/diskman.h"
#include "lib_base/list.h"
#include "lib_base/msassert.h"
#include "support/temp_dir.h"

namespace {

// Flattens a listing to its names in list order, so one comparison checks content and sorting
// together.
std::vector<std::string> names(const tFileList& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.emplace_back(list[i]->name.c_str());
  return out;
}

using Names = std::vector<std::string>;

// The folder holds five entries: three files, one directory and a fifo that is neither. With "."
// and ".." a full listing therefore has 7 entries, and adding an entry to SetUp changes the counts
// in the tests below.
class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("b.txt", "bb");
    tmp.write("A.txt", "a");
    tmp.write(".hidden", "h");
    std::filesystem::create_directory(tmp / "sub");
    ::mkfifo((tmp / "pipe").c_str(), 0644);
  }
  std::string mask(const char* pattern) const { return tmp / pattern; }
  TempDir tmp;
  tDiskManLocalAbs dm{"", ""};
};

TEST_F(Listings, ExtendedListingFiltersKindsAndSorts) {
  tFileList list;
  // The letter "D" adds directories to the files: ".", ".." and "sub" join the other four. Without
  // it, as in the next call, 7 - 3 = 4 remain, and the pipe is among them.
  EXPECT_EQ(dm.GetDirListEx(mask("*.*").c_str(), "D", list, 1, 1), 7);
  EXPECT_EQ(names(list), (Names{".", "..", ".hidden", "A.txt", "b.txt", "pipe", "sub"}));
  tFileList files;
  EXPECT_EQ(dm.GetDirListEx(mask("*.*").c_str(), "", files, 1, 1), 4);
  EXPECT_EQ(names(files), (Names{".hidden", "A.txt", "b.txt", "pipe"}));
  EXPECT_TRUE(files[1]->isFile());
  // Index 2 is b.txt, after .hidden and A.txt, and its content "bb" is two bytes long.
  EXPECT_EQ(files[2]->size, 2);
  // A second call appends; each result counts only its own entries.
  EXPECT_EQ(dm.GetDirListEx(mask("*.*").c_str(), "", files, 1, 0), 4);
  EXPECT_EQ(files.Count(), 8);
}

// A plain "*" skips names with a leading dot, but a pattern ending in "*.*" takes everything: no
// entry starts with x, and "x*.*" still finds all 7. A mask without a directory part, or with a
// missing directory, gives 0 and no error return.
TEST_F(Listings, PatternsFollowFnmatchWithLeadingDots) {
  tFileList star;
  dm.GetDirList(mask("*").c_str(), nullptr, star, 1, 1);
  EXPECT_EQ(names(star), (Names{"A.txt", "b.txt", "pipe", "sub"}));
  tFileList endsAll;
  EXPECT_EQ(dm.GetDirList(mask("x*.*").c_str(), nullptr, endsAll, 1, 0), 7);
  tFileList txt;
  dm.GetDirList(mask("?.txt").c_str(), nullptr, txt, 0, 1);
  EXPECT_EQ(names(txt), (Names{"A.txt", "b.txt"}));
  tFileList none;
  EXPECT_EQ(dm.GetDirList("nodirectorypart", nullptr, none, 1, 1), 0);
  EXPECT_EQ(dm.GetDirList((tmp / "missing/*.*").c_str(), nullptr, none, 1, 1), 0);
}

// The letters work in either case. The pipe carries no attribute bits and passes the "A" and the
// "D" filter alike, so code that needs real files or directories must test the entry itself.
TEST_F(Listings, AttributeLettersSelectEntries) {
  tFileList a;
  dm.GetDirList(mask("*").c_str(), "A", a, 1, 1);
  EXPECT_EQ(names(a), (Names{"A.txt", "b.txt", "pipe"}));  // the pipe has no bits
  tFileList ad;
  dm.GetDirList(mask("*").c_str(), "ad", ad, 1, 1);
  EXPECT_EQ(names(ad), (Names{"A.txt", "b.txt", "pipe", "sub"}));
  tFileList d;
  dm.GetDirList(mask("*").c_str(), "D", d, 1, 1);
  EXPECT_EQ(names(d), (Names{"pipe", "sub"}));
  tFileList devices;
  EXPECT_EQ(dm.GetDeviceList(mask("*").c_str(), devices, 1), 1);
  EXPECT_EQ(names(devices), (Names{"pipe"}));
}

// An entry whose status cannot be read is skipped, even when it comes first;
// the rest of the listing stays.
TEST_F(Listings, UnreadableEntriesAreSkippedNotFatal) {
  TempDir only;
  ::symlink("/nonexistent/target", (only / "dangling").c_str());
  only.write("real", "r");
  tFileList list;
  EXPECT_EQ(dm.GetDirListEx((only / "*").c_str(), "D", list, 1, 1), 1);
  EXPECT_EQ(names(list), (Names{"real"}));
  tFileInfo info;
  // A search that was started has to be handed back to FindClose, which also accepts null. The
  // first result is already past the dangling link, so the skipping happens in FindFirst too.
  tmsDataFind* search = dm.FindFirst((only / "*").c_str(), &info, 1, 1, nullptr);
  ASSERT_NE(search, nullptr);
  EXPECT_STREQ(info.name.c_str(), "real");
  EXPECT_FALSE(info.statFailed);
  EXPECT_TRUE(dm.FindClose(search));
  EXPECT_TRUE(dm.FindClose(nullptr));
}

// The sizes 0 to 3 record the order of insertion, which shows whether whole entries move or just
// names. "A" was added second, so after sorting the first entry must have size 1. The sort is not
// stable: "b" went in before "B" and comes out after it.
TEST(OrderbyFileName, SortsWithoutRegardToAsciiCase) {
  auto make = [](std::initializer_list<const char*> ns) {
    auto* list = new tFileList();
    int32_t size = 0;
    for (const char* n : ns) {
      auto* fi = new tFileInfo();
      fi->setName(n);
      fi->setSize(size++);
      list->Add(fi);
    }
    return list;
  };
  tFileList* list = make({"b", "A", "a2", "B"});
  OrderbyFileName(*list);
  EXPECT_EQ(names(*list), (Names{"A", "a2", "B", "b"}));
  EXPECT_EQ((*list)[0]->size, 1);  // contents move with the name
  delete list;
  tFileList* pair = make({"A", "a"});
  OrderbyFileName(*pair);
  EXPECT_EQ(names(*pair), (Names{"a", "A"}));  // equal names are swapped too
  delete pair;
}

TEST(FileInfo, AttributesAndLetters) {
  tFileInfo fi;
  tString letters;
  fi.GetAttribFile(letters);
  EXPECT_STREQ(letters.c_str(), "");
  // The bits are independent, so one entry can be file and directory at once, and the letters come
  // out in a fixed order.
  fi.setAttrib(0x20 | 0x10 | 0x01 | 0x1000 | 0x200);
  fi.GetAttribFile(letters);
  EXPECT_STREQ(letters.c_str(), "ADROZV");
  EXPECT_TRUE(fi.isFile() && fi.isDirectory() && fi.isReadOnly());
  EXPECT_FALSE(fi.isHidden() || fi.isSymbLink());
  EXPECT_EQ(tFileInfo::hostToFA(S_IFDIR | 0755), 0x10u);
  EXPECT_EQ(tFileInfo::hostToFA(S_IFREG | 0644), 0x20u);
  EXPECT_EQ(tFileInfo::hostToFA(S_IFIFO | 0644), 0u);
  // Two attributes are merged by OR, so the result need not be a single host type: on Linux 0xE000
  // equals S_IFDIR (0x4000) combined with S_IFLNK (0xA000).
  EXPECT_EQ(tFileInfo::FAToHost(0x10 | 0x4000), 0xE000u);
  EXPECT_EQ(tFileInfo::FAToHost(0x8000), 0x2000u);
  tFileInfo copy;
  fi.setName("n");
  fi.setTime(42);
  copy.Assign(&fi);
  EXPECT_STREQ(copy.name.c_str(), "n");
  EXPECT_EQ(copy.time, 42);
  EXPECT_EQ(copy.attrib, fi.attrib);
}

// MakeDir returns its own codes, 0 for success, 5 for an existing name and 3 for a missing parent,
// while RemoveDir returns 0 or -1. Blanks around the name are trimmed, so "  new  " creates "new".
TEST(DiskManDirs, MakeAndRemove) {
  TempDir tmp;
  tDiskManLocalAbs dm("", "");
  EXPECT_EQ(dm.MakeDir(("  " + (tmp / "new") + "  ").c_str(), 1), 0);
  EXPECT_TRUE(dm.ExistDir((tmp / "new/").c_str()));
  EXPECT_EQ(dm.MakeDir((tmp / "new").c_str(), 1), 5);
  EXPECT_EQ(dm.FileError(), 159);
  EXPECT_STREQ(dm.FileErrorStr(dm.FileError()), "The file exists.");
  EXPECT_EQ(dm.MakeDir((tmp / "a/b").c_str(), 1), 3);
  EXPECT_EQ(dm.RemoveDir((tmp / "new").c_str()), 0);
  EXPECT_EQ(dm.RemoveDir((tmp / "new").c_str()), -1);
  EXPECT_EQ(dm.FileError(), 161);
  EXPECT_FALSE(dm.ExistDir(tmp.write("f", "x").c_str()));
  EXPECT_TRUE(dm.FileExists((tmp / "f").c_str(), MSLD_DEFAULT, 1));
  EXPECT_FALSE(dm.FileExists((tmp / "g").c_str(), MSLD_DEFAULT, 1));
  ::symlink("/nonexistent", (tmp / "dangling").c_str());
  // The link itself counts as existing, even though its target does not.
  EXPECT_TRUE(dm.FileExists((tmp / "dangling").c_str(), MSLD_DEFAULT, 1));
}

// The steps build on each other: the file can be renamed only after its handle is closed, the
// second rename fails because f has already become g, and the later calls work on g.
TEST(DiskManDirs, DeleteRenameChmodAndFreeSpace) {
  TempDir tmp;
  tDiskManLocalAbs dm("", "");
  std::string f = tmp.write("f", "x");
  int h = dm.FileOpen(f.c_str(), 0, MSLD_DEFAULT, "", 1, 0);
  EXPECT_EQ(dm.FileDelete(f.c_str(), 1), -1);  // held by a handle
  EXPECT_EQ(dm.FileError(), 699);
  dm.FileClose(h);
  EXPECT_EQ(dm.FileRename(f.c_str(), (tmp / "g").c_str(), 1, 1), 0);
  EXPECT_EQ(dm.FileRename(f.c_str(), (tmp / "h").c_str(), 1, 1), -1);
  EXPECT_EQ(dm.FileError(), 161);
  EXPECT_TRUE(dm.chmod((tmp / "g").c_str(), 0600, MSLD_DEFAULT, 1));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(dm.chmod((tmp / "missing").c_str(), 0600, MSLD_DEFAULT, 1));
  EXPECT_EQ(dm.FileError(), 161);
  EXPECT_EQ(dm.FileDelete((tmp / "g").c_str(), 1), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / "g"));
  EXPECT_GT(dm.GetFreeDiskSpace(tmp.path().c_str()), 0.0);
  // A path that cannot be queried gives -1.0, so a caller must check for negative values before
  // using the result as a size; the integer overload answers -100.0.
  EXPECT_EQ(dm.GetFreeDiskSpace((tmp / "missing").c_str()), -1.0);
  EXPECT_EQ(dm.GetFreeDiskSpace(3), -100.0);
}

TEST(DiskManDirs, CopyKeepsBytesTimesAndModes) {
  TempDir tmp;
  tDiskManLocalAbs dm("", "");
  std::string big(200000, '\0');
  // Multiplying by the odd number 31 runs through all 256 byte values, zero included, before
  // repeating. As 200000 is 781 * 256 + 64, the data ends inside a cycle, which helps to expose a
  // lost tail.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  std::string src = tmp.write("src", big);
  ::chmod(src.c_str(), 0640);
  long when = 1234567890;
  // An old, fixed time is set before the copy; otherwise source and copy would both be new and the
  // time check could pass by accident.
  dm.FileSetTime(src.c_str(), &when);
  tmp.write("dst", "previous longer content that must go away entirely");
  EXPECT_TRUE(dm.FileCopy(src.c_str(), (tmp / "dst").c_str(), 0, 0));
  EXPECT_EQ(readAll(tmp / "dst"), big);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, when);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_FALSE(dm.FileCopy(src.c_str(), (tmp / "nodir/x").c_str(), 0, 0));
  EXPECT_EQ(dm.FileError(), 161);
  std::string keep = tmp.write("keep", "stays");
  // A missing source must be noticed before the destination is emptied, so "keep" still has its
  // content.
  EXPECT_FALSE(dm.FileCopy((tmp / "missing").c_str(), keep.c_str(), 0, 0));
  EXPECT_EQ(readAll(keep), "stays");
  // Copying a file onto itself fails instead of emptying it.
  EXPECT_FALSE(dm.FileCopy(src.c_str(), src.c_str(), 0, 0));
  EXPECT_EQ(readAll(src), big);
}

class DelTree : public ::testing::Test {
 protected:
  TempDir tmp;
  tDiskManLocalAbs dm{"", ""};
};

TEST_F(DelTree, RemovesAWholeTree) {
  tmp.write("t/a", "1");
  tmp.write("t/sub/b", "2");
  tmp.write("t/sub/deeper/c", "3");
  ::mkfifo((tmp / "t/pipe").c_str(), 0644);
  // The deletion goes through nested folders and takes the fifo as well; a second call on the same
  // path returns false because nothing is left.
  EXPECT_TRUE(dm.DelTree((tmp / "t").c_str(), MSLD_DEFAULT, 1));
  EXPECT_FALSE(std::filesystem::exists(tmp / "t"));
  EXPECT_FALSE(dm.DelTree((tmp / "t").c_str(), MSLD_DEFAULT, 1));
}

TEST_F(DelTree, LockedFileStopsIt) {
  std::string locked = tmp.write("t/locked", "x");
  // The open handle holds a lock on the file, and that lock makes the deletion fail.
  int h = dm.FileOpen(locked.c_str(), 0, MSLD_DEFAULT, "", 1, 0);
  ASSERT_GT(h, 0);
  EXPECT_FALSE(dm.DelTree((tmp / "t").c_str(), MSLD_DEFAULT, 1));
  EXPECT_TRUE(std::filesystem::exists(locked));
}

// The folder ".x" is left in place, so its parent t cannot go either and the call as a whole
// returns false.
TEST_F(DelTree, ShortDotNamesAreLeft) {
  std::filesystem::create_directories(tmp / "t/.x");
  EXPECT_FALSE(dm.DelTree((tmp / "t").c_str(), MSLD_DEFAULT, 1));
  EXPECT_TRUE(std::filesystem::exists(tmp / "t/.x"));
  EXPECT_EQ(dm.FileError(), 118);
}

// A link inside the tree is removed as a link: what it points at survives.
TEST_F(DelTree, SymlinkedDirectoriesAreNotFollowed) {
  // The file lies beside the tree, not in it, so its survival shows that neither the directory
  // link nor the file link was followed.
  std::string outside = tmp.write("outside/precious", "keep me");
  std::filesystem::create_directories(tmp / "t");
  ::symlink((tmp / "outside").c_str(), (tmp / "t/link").c_str());
  ::symlink((tmp / "outside/precious").c_str(), (tmp / "t/filelink").c_str());
  EXPECT_TRUE(dm.DelTree((tmp / "t").c_str(), MSLD_DEFAULT, 1));
  EXPECT_FALSE(std::filesystem::exists(tmp / "t"));
  EXPECT_EQ(readAll(outside), "keep me");

  // Nor is a link given as the tree itself.
  ::symlink((tmp / "outside").c_str(), (tmp / "toplink").c_str());
  EXPECT_FALSE(dm.DelTree((tmp / "toplink").c_str(), MSLD_DEFAULT, 1));
  EXPECT_EQ(readAll(outside), "keep me");
}

// The assertion arrives as a pointer that the catcher deletes. FAIL covers the case in which the
// call returns normally.
TEST(DiskManMisc, ServerSideZipIsRefused) {
  tDiskManLocalAbs dm("", "");
  tStringList files;
  try {
    dm.ZipServerFiles("a", "b", files, 0);
    FAIL();
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->message, "ZipServerFiles not supported on tDiskManLocalAbs");
    EXPECT_EQ(e->quiet, 1);
    delete e;
  }
  try {
    dm.UnzipServerFile("a", "b", "c", 0);
    FAIL();
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->message, "UnzipServerFile not supported on tDiskManLocalAbs");
    delete e;
  }
}

}  // namespace
