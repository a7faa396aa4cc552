/*
 * Exercises tDiskManLocal, a facade that creates its disk manager through the getNewDM function
 * pointer when a call first needs it. A counting factory put in that pointer shows when creation
 * happens and which texts are handed over. The other tests show that two facades share no
 * directories, handles or errors, and that destroying a facade or a file list releases what it
 * holds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib_base/diskman.h"
#include "support/temp_dir.h"

namespace {

int g_made = 0;
std::string g_cur, g_root;

// Forwards to the default factory after counting, so the facade under test still works on a real
// manager.
tDiskManAbs* countingFactory(const char* cur, const char* root) {
  ++g_made;
  g_cur = cur;
  g_root = root;
  return __getNewDMLocal(cur, root);
}

// getNewDM is global, so the destructor restores the default; otherwise later tests would go on
// counting here.
struct CountingFactory {
  CountingFactory() {
    g_made = 0;
    getNewDM = countingFactory;
  }
  ~CountingFactory() { getNewDM = __getNewDMLocal; }
};

TEST(Facade, MakesItsManagerOnFirstUseOnly) {
  CountingFactory counting;
  { tDiskManLocal unused("", ""); }
  EXPECT_EQ(g_made, 0);

  tDiskManLocal dm(nullptr, nullptr);
  // The call returns the setting it replaces: 1 before the first call, then the 0 just set. The
  // pair therefore ends with 1 in force again.
  EXPECT_EQ(dm.setDefaultAdjustFileNameCaseOption(0), 1);
  EXPECT_EQ(dm.setDefaultAdjustFileNameCaseOption(1), 0);
  EXPECT_EQ(g_made, 0);
  EXPECT_EQ(dm.Manager(), nullptr);

  EXPECT_EQ(dm.FileError(), 0);
  EXPECT_EQ(g_made, 1);
  // The facade was built with null pointers, yet the factory gets empty strings; assigning a null
  // pointer to g_cur would be undefined.
  EXPECT_EQ(g_cur, "");
  EXPECT_EQ(g_root, "");
  EXPECT_FALSE(dm.FileExists("/nonexistent/x", MSLD_DEFAULT, 1));
  EXPECT_EQ(dm.FileError(), 161);
  EXPECT_STREQ(dm.FileErrorStr(dm.FileError()), "The system cannot find the file specified.");
  EXPECT_EQ(g_made, 1);
}

TEST(Facade, EachFacadeStartsFromItsOwnTexts) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "root/sub");
  std::string root = tmp / "root";
  tDiskManLocal first("", root.c_str());
  ASSERT_EQ(first.SetCurDir("/sub", 1), 0);
  EXPECT_STREQ(first.GetCurDir(), "/sub");
  ASSERT_EQ(first.SetRootDir((root + "/sub").c_str(), 1), 1);
  tDiskManLocal second("", root.c_str());
  // Must be the root passed to the constructor, not the /sub directory that the first facade has
  // moved to.
  EXPECT_STREQ(second.GetRootDir(), root.c_str());
  EXPECT_STREQ(second.GetCurDir(), "/");

  // Handles and errors are per facade.
  std::string f = tmp.write("f", "data");
  int h = first.FileOpen(f.c_str(), FOM_EXCLUSIVE, MSLD_DEFAULT, "", 1, 0);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(second.FileOpen(f.c_str(), 0, MSLD_DEFAULT, "", 1, 0), -1);
  // 699 is the code EAGAIN maps to: the first facade's exclusive hold makes the second open fail
  // at once instead of waiting.
  EXPECT_EQ(second.FileError(), 699);
  EXPECT_EQ(first.FileError(), 0);
  char buf[8];
  EXPECT_EQ(first.FileRead(h, buf, sizeof buf), 4);
  tString name = first.GetFileName(h);
  EXPECT_STREQ(name.c_str(), f.c_str());
}

TEST(Facade, DestroyingItClosesItsFiles) {
  TempDir tmp;
  std::string f = tmp.write("f", "x");
  {
    tDiskManLocal dm;
    ASSERT_GT(dm.FileOpen(f.c_str(), FOM_EXCLUSIVE, MSLD_DEFAULT, "", 1, 0), 0);
  }
  tDiskManLocal again;
  // Nothing closed the first handle explicitly, so this exclusive open succeeds only if the
  // facade's destructor released the file.
  EXPECT_GT(again.FileOpen(f.c_str(), FOM_EXCLUSIVE, MSLD_DEFAULT, "", 1, 0), 0);
}

TEST(Facade, FileListOwnsItsEntries) {
  // Under the address sanitizer a leaked entry or name fails the run.
  tFileList* list = new tFileList();
  for (const char* n : {"one", "two", "three"}) {
    auto* fi = new tFileInfo();
    fi->setName(n);
    list->Add(fi);
  }
  EXPECT_EQ(list->Count(), 3);
  delete list;
}

}  // namespace
