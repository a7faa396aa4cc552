/*
 * Checks how INI files are parsed, cached, shared and written back. An object holds its file as
 * tables of sections and keys, loads them again when the file has changed, and rewrites the whole
 * file when a value is set. Objects on the default INI also exchange their tables through
 * process-wide copies under critSec_global, so one parse or write serves the others. The fixture
 * resets this shared state around each test. To play another process, a test locks the file with
 * flock through a descriptor of its own.
 */
#include "lib_base/tinifile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_base/hostutil.h"
#include "support/temp_dir.h"

namespace {

std::string IniFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a file with a modification time of its own, so that a change is seen
// even within one clock tick.
void WriteFile(const std::string& path, const std::string& text) {
  // Static, so that the stamps keep rising across all tests of the process and no two calls give
  // the same time.
  static time_t stamp = 1600000000;
  // The temporary stream is closed at the end of this statement; if it were still open, a later
  // flush would overwrite the time set below.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  struct utimbuf t = {stamp, stamp};
  stamp += 10;
  ASSERT_EQ(utime(path.c_str(), &t), 0);
}

// Sections and entries as one line: [name]key=value|;comment|...
std::string Dump(const tIniTable& table) {
  std::string out;
  for (int32_t i = 0; i < table.Count(); ++i) {
    const tIniSection* s = table.Items()[i];
    out += "[" + std::string(s->name.c_str()) + "]";
    for (int32_t k = 0; k < s->Count(); ++k) {
      const tIniKey* key = s->Items()[k];
      // An entry without a name is shown as # plus its raw text, so the file line "#hash" appears
      // as "##hash" and a blank line as a lone "#".
      out += key->isComment ? "#" + std::string(key->value.c_str()) : std::string(key->name.c_str()) + "=" + key->value.c_str();
      out += "|";
    }
  }
  return out;
}

std::string Names(const tAutoArray<tString>& list) {
  std::string out;
  for (int32_t i = 0; i < list.Count(); ++i) out += std::string(list.Items()[i]->c_str()) + ";";
  return out;
}

// Takes the place of the process-wide sleep hook, so that pauses made through it cost the tests no
// time.
void NoPause(unsigned int) {}

// Each test starts from a process without a default INI; unless it says
// otherwise, its objects are not the default INI.
class LegacyIni : public testing::Test {
 protected:
  void SetUp() override {
    savedName_ = getQVIniName();
    savedSleep_ = glbSemTiming.sleepMs;
    glbSemTiming.sleepMs = NoPause;
    // With a default name already recorded that no test file has, Init does not turn a test's
    // object into the default INI.
    ResetShared("/nowhere/not-this-test.ini");
  }
  void TearDown() override {
    ResetShared("");
    setQVIniName(savedName_.c_str());
    glbSemTiming.sleepMs = savedSleep_;
  }
  static void ResetShared(const char* defaultName) {
    // The names, times and tables below are shared by all objects and may be touched only under
    // this lock.
    tCriticalSectionLock g(critSec_global);
    stIniDefault_Name = defaultName;
    sIniCustom = tString();
    // -1 stands for no version loaded, so the next default object cannot take the empty tables for
    // current ones.
    tIniDef_LastWrite = -1;
    tIniDef_LastWriteCustom = -1;
    taaIniDefault_SecArr.Destroy();
    taaIniDefault_SecArrCustom.Destroy();
  }

  TempDir dir;
  std::string savedName_;
  void (*savedSleep_)(unsigned int) = nullptr;
};

TEST_F(LegacyIni, ParsesLinesIntoSectionsKeysAndComments) {
  const std::string path = dir.file("parse.ini");
  // Covers the irregular lines too: entries ahead of any section, tabs next to spaces, lines
  // without a name or an equals sign, a section that appears twice, and brackets in odd places.
  WriteFile(path,
            "before = 1\n"
            "; comment\n"
            "[ Main ]\n"
            " key one = value one \n"
            "tab\t= x\t\n"
            "=starts\n"
            "plain words\n"
            "only ] here\n"
            "\n"
            "[MAIN]\n"
            "Key One=second\n"
            "new=1\n"
            "x=[word]\n"
            "[ab=c\n"
            "#hash\n"
            "  ;indented\n");
  tIniFile ini;
  ini.Init(path.c_str(), "Main");
  // Entries before the first header go to a section with an empty name. Spaces around names and
  // values are trimmed, tabs are not. [MAIN] continues [Main], and its "Key One" replaces the
  // value of "key one" but keeps the first spelling and place. A bracketed word opens a section
  // even behind "x=", whereas "[ab=c" has no closing bracket and is a key. Lines without a usable
  // name are kept as raw text, so that a rewrite can preserve them.
  EXPECT_EQ(Dump(ini.sections),
            "[]before=1|#; comment|"
            "[Main]key one=second|tab\t=x\t|#=starts|#plain words|#only ] here|#|new=1|"
            "[word][ab=c|##hash|#  ;indented|");
  tString v;
  // A null section means the one given to Init.
  ini.ReadString(nullptr, "KEY ONE", "def", v);
  EXPECT_STREQ(v.c_str(), "second");
  ini.ReadString("word", "[AB", nullptr, v);
  EXPECT_STREQ(v.c_str(), "c");
  // An empty section name is not the same as null: it selects the entries ahead of the first
  // header.
  ini.ReadString("", "before", nullptr, v);
  EXPECT_STREQ(v.c_str(), "1");
  ini.ReadString("Main", "missing", "def", v);
  EXPECT_STREQ(v.c_str(), "def");
  // Without a default, a missing key gives an empty string.
  ini.ReadString("Main", "missing", nullptr, v);
  EXPECT_STREQ(v.c_str(), "");
  tAutoArray<tString> sections;
  ini.ReadSections(sections);
  EXPECT_EQ(Names(sections), ";Main;word;");
}

TEST_F(LegacyIni, KeyListsIntegersAndBooleans) {
  const std::string path = dir.file("keys.ini");
  WriteFile(path, "[s]\na=12abc\n; note\nb=letters\nc=2\nd=-7\n");
  tIniFile ini;
  ini.Init(path.c_str(), nullptr);
  tString v;
  // A null key asks for the names of all keys, each followed by a comma. Comments are left out
  // here, while ReadKeys below returns an empty name for them.
  ini.ReadString("s", nullptr, nullptr, v);
  EXPECT_STREQ(v.c_str(), "a,b,c,d,");
  ini.ReadString("none", nullptr, "def", v);
  EXPECT_STREQ(v.c_str(), "def");
  tAutoArray<tString> keys;
  ini.ReadKeys("S", keys);
  EXPECT_EQ(Names(keys), "a;;b;c;d;");
  EXPECT_EQ(ini.ReadInteger("s", "a", 5), 12);
  // The default applies only to a missing key. A value without leading digits counts as 0, and
  // "12abc" as 12.
  EXPECT_EQ(ini.ReadInteger("s", "b", 5), 0);
  EXPECT_EQ(ini.ReadInteger("s", "d", 5), -7);
  EXPECT_EQ(ini.ReadInteger("s", "zz", 5), 5);
  EXPECT_TRUE(ini.ReadBool("s", "c", 0));
  // The key exists and reads as 0, so the default of 1 is not used.
  EXPECT_FALSE(ini.ReadBool("s", "b", 1));
  EXPECT_TRUE(ini.ReadBool("s", "zz", 1));
}

TEST_F(LegacyIni, ShortAndLongLines) {
  const std::string path = dir.file("lines.ini");
  // A final line of one byte is read; a line of 1,500 bytes comes as 1,023 + 477.
  WriteFile(path, "[s]\nk=" + std::string(1498, 'v') + "\nx");
  tIniFile ini;
  ini.Init(path.c_str(), "s");
  tString v;
  ini.ReadString(nullptr, "k", nullptr, v);
  // The first piece has 1,023 bytes, of which "k=" takes 2.
  EXPECT_EQ(v.Length(), 1021);
  tAutoArray<tString> keys;
  ini.ReadKeys("s", keys);
  // The 477-byte remainder and the final "x" hold no equals sign, so both become nameless entries.
  EXPECT_EQ(Names(keys), "k;;;");
  ASSERT_EQ(ini.sections.Items()[0]->Count(), 3);
  EXPECT_EQ(ini.sections.Items()[0]->Items()[1]->value.Length(), 477);
  EXPECT_STREQ(ini.sections.Items()[0]->Items()[2]->value.c_str(), "x");
}

TEST_F(LegacyIni, WritesWholeFileInLFAndCutsTheRest) {
  const std::string path = dir.file("write.ini");
  // CRLF ends and blanks around the equals sign are there to be normalised: the rewrite gives LF
  // and "old=2", while the header comment and the blank line survive.
  WriteFile(path, "; head\r\n[s]\r\nold = 1\r\nlong=" + std::string(200, 'x') + "\r\n\r\n[t]\r\nz=9\r\n");
  tIniFile ini;
  ini.Init(path.c_str(), nullptr);
  ASSERT_TRUE(ini.WriteString("s", "old", "2"));
  EXPECT_EQ(IniFileText(path), "; head\n[s]\nold=2\nlong=" + std::string(200, 'x') + "\n\n[t]\nz=9\n");
  ASSERT_TRUE(ini.DeleteKey("s", "long"));
  ASSERT_TRUE(ini.WriteInteger("new", "n", -5));
  // Any non-zero value is stored as 1. A new key goes to the end of its section and a new section
  // to the end of the file.
  ASSERT_TRUE(ini.WriteBool("t", "b", 7));
  // Shorter than before: no blanks are left behind.
  EXPECT_EQ(IniFileText(path), "; head\n[s]\nold=2\n\n[t]\nz=9\nb=1\n[new]\nn=-5\n");
  // Erasing finds the section without regard to case and removes its entries with it.
  ASSERT_TRUE(ini.EraseSection("T"));
  EXPECT_EQ(IniFileText(path), "; head\n[s]\nold=2\n\n[new]\nn=-5\n");
  // A reader of the written file sees the same.
  tIniFile other;
  other.Init(path.c_str(), nullptr);
  EXPECT_EQ(Dump(other.sections), Dump(ini.sections));
  // Without a key there is nothing to set or delete, so both calls are refused.
  EXPECT_FALSE(ini.WriteString("s", nullptr, "x"));
  EXPECT_FALSE(ini.DeleteKey("s", nullptr));
}

TEST_F(LegacyIni, NewFileIsCreated) {
  const std::string path = dir.file("fresh.ini");
  tIniFile ini;
  ini.Init(path.c_str(), "main");
  // Init accepts a missing file and starts with no sections; the file comes into being with the
  // first write.
  EXPECT_EQ(ini.sections.Count(), 0);
  // A null value is written as an empty one.
  ASSERT_TRUE(ini.WriteString(nullptr, "k", nullptr));
  EXPECT_EQ(IniFileText(path), "[main]\nk=\n");
}

TEST_F(LegacyIni, ReloadsChangesAndKeepsTablesOfAnEmptyFile) {
  const std::string path = dir.file("reload.ini");
  WriteFile(path, "[s]\nk=1\n");
  tIniFile ini;
  ini.Init(path.c_str(), "s");
  EXPECT_EQ(ini.ReadInteger(nullptr, "k", 0), 1);
  WriteFile(path, "[s]\nk=2\n");
  // No second Init is needed: the read itself notices the new file time and loads again.
  EXPECT_EQ(ini.ReadInteger(nullptr, "k", 0), 2);
  // An empty file does not load: the last tables answer.
  WriteFile(path, "");
  EXPECT_EQ(ini.ReadInteger(nullptr, "k", 0), 2);
  // A missing file neither.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(ini.ReadInteger(nullptr, "k", 0), 2);
}

TEST_F(LegacyIni, StoredNameIsLowered) {
  const std::string path = dir.file("case.ini");
  WriteFile(path, "[s]\nk=1\n");
  // On a case-sensitive file system CASE.INI does not exist, so the value can be read only if Init
  // lowers the name before it opens the file.
  std::string upper = dir.path() + "/CASE.INI";
  tIniFile ini;
  ini.Init(upper.c_str(), "s");
  EXPECT_STREQ(ini.fileName.c_str(), path.c_str());
  EXPECT_EQ(ini.ReadInteger(nullptr, "k", 0), 1);
}

TEST_F(LegacyIni, LockedFileFailsTheWriteAndKeepsTheChangeInMemory) {
  const std::string path = dir.file("locked.ini");
  WriteFile(path, "[s]\nk=1\n");
  tIniFile ini;
  ini.Init(path.c_str(), "s");
  // Another process (here: another descriptor) holds the exclusive lock
  // throughout: a few tries show the refusal as well as ten thousand.
  struct FewTries {
    // Tied to a scope so that the normal number of tries comes back even when an ASSERT leaves the
    // test early.
    FewTries() { tIniFile::setLockAttemptsForTesting(50); }
    ~FewTries() { tIniFile::setLockAttemptsForTesting(10001); }
  } fewTries;
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file description, so a lock taken through this descriptor also
  // blocks other opens in the same process.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(ini.WriteString(nullptr, "k", "2"));
  // The file is unchanged, so nothing triggers a reload and the value that was not written still
  // answers.
  EXPECT_EQ(ini.ReadInteger(nullptr, "k", 0), 2);
  EXPECT_EQ(IniFileText(path), "[s]\nk=1\n");
  flock(fd, LOCK_UN);
  close(fd);
  // An object on its own file rereads it before every write: the change that
  // could not be written is gone.
  ASSERT_TRUE(ini.WriteString(nullptr, "j", "3"));
  // k is 1 again: the reread before the write brought back the file's value, and only j was added.
  EXPECT_EQ(IniFileText(path), "[s]\nk=1\nj=3\n");
}

TEST_F(LegacyIni, FailedFileWriteIsReported) {
  struct stat st;
  // This Linux device can be opened, but each write to it fails for lack of space, which exercises
  // the path after a successful open.
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  tIniFile ini;
  ini.Init("/dev/full", "s");
  EXPECT_FALSE(ini.WriteString(nullptr, "k", "1"));
  EXPECT_FALSE(ini.EraseSection("s"));
}

TEST_F(LegacyIni, CopiesAreDeep) {
  tIniFile source;
  source.sections.Add(new tIniSection);
  source.sections.Items()[0]->name = "sec";
  source.sections.Items()[0]->Add(new tIniKey("k", "v", 0));
  source.sections.Items()[0]->Add(new tIniKey("", "; note", 1));
  int64_t cur = 42;
  int64_t last = 0;
  // Publishing copies the table and sets the caller's last time to the current one, here 42, along
  // with the shared time. The final 0 selects the main tables, 1 the custom ones.
  tIniFile_set_ini_default(source.sections, cur, last, 0);
  EXPECT_EQ(last, 42);
  EXPECT_EQ(tIniDef_LastWrite, 42);
  tIniTable fetched;
  int64_t c = 0;
  int64_t l = 0;
  tIniFile_get_ini_default(fetched, c, l, 0);
  EXPECT_EQ(c, 42);
  EXPECT_EQ(l, 42);
  EXPECT_EQ(Dump(fetched), "[sec]k=v|#; note|");
  EXPECT_NE(fetched.Items()[0], source.sections.Items()[0]);
  // Assigning a tString normally shares its buffer. Different refs show that the text was
  // duplicated too, so no buffer is shared between an object's tables and the process-wide ones.
  EXPECT_NE(fetched.Items()[0]->Items()[0]->value.GetRef(), source.sections.Items()[0]->Items()[0]->value.GetRef());
  EXPECT_NE(taaIniDefault_SecArr.Items()[0]->name.GetRef(), source.sections.Items()[0]->name.GetRef());
  // The custom table is separate.
  tIniFile_get_ini_default(fetched, c, l, 1);
  EXPECT_EQ(fetched.Count(), 0);
  EXPECT_EQ(c, -1);
}

TEST_F(LegacyIni, DefaultIniIsParsedOnceAndShared) {
  // Drops the fixture's placeholder name. With no default recorded, the first object whose file is
  // called as set by setQVIniName becomes the default INI.
  ResetShared("");
  setQVIniName("shared.ini");
  const std::string other = dir.file("other.ini");
  WriteFile(other, "[s]\nk=other\n");
  tIniFile notDefault;
  notDefault.Init(other.c_str(), "s");
  // The file name does not match, so this object stays on tables of its own.
  EXPECT_EQ(notDefault.isDefault, 0);

  const std::string path = dir.file("shared.ini");
  WriteFile(path, "[s]\nk=1\n");
  tIniFile a;
  tIniFile b;
  a.Init(path.c_str(), "s");
  b.Init(path.c_str(), "s");
  EXPECT_EQ(a.isDefault, 1);
  EXPECT_EQ(b.isDefault, 1);
  EXPECT_STREQ(stIniDefault_Name.c_str(), path.c_str());
  EXPECT_EQ(b.ReadInteger(nullptr, "k", 0), 1);
  EXPECT_EQ(Dump(taaIniDefault_SecArr), "[s]k=1|");

  // A new version: the first object to look parses and publishes it...
  WriteFile(path, "[s]\nk=2\n");
  EXPECT_EQ(a.ReadInteger(nullptr, "k", 0), 2);
  EXPECT_EQ(Dump(taaIniDefault_SecArr), "[s]k=2|");
  // ...and the other copies it without opening the file, which another
  // process now holds locked.
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // The new value can only come from the shared tables, since the lock would keep b from loading
  // the file.
  EXPECT_EQ(b.ReadInteger(nullptr, "k", 0), 2);
  EXPECT_EQ(b.lastWrite, a.lastWrite);
  flock(fd, LOCK_UN);
  close(fd);

  // A write publishes the written tables at once.
  ASSERT_TRUE(b.WriteString(nullptr, "w", "x"));
  EXPECT_EQ(Dump(taaIniDefault_SecArr), "[s]k=2|w=x|");
  tString v;
  a.ReadString(nullptr, "w", nullptr, v);
  EXPECT_STREQ(v.c_str(), "x");

  // The object on another file never touched the shared tables.
  EXPECT_EQ(notDefault.ReadInteger(nullptr, "k", 0), 0);
  tString o;
  notDefault.ReadString(nullptr, "k", nullptr, o);
  EXPECT_STREQ(o.c_str(), "other");
}

TEST_F(LegacyIni, CustomFileTakesPrecedence) {
  ResetShared("");
  setQVIniName("main.ini");
  const std::string path = dir.file("main.ini");
  const std::string custom = dir.file("custom.ini");
  WriteFile(path, "[s]\na=main\nb=main\n");
  WriteFile(custom, "[s]\na=custom\n");
  {
    // sIniCustom is shared state like the tables, so it is set under the same lock.
    tCriticalSectionLock g(critSec_global);
    sIniCustom = custom.c_str();
  }
  tIniFile a;
  a.Init(path.c_str(), "s");
  tString v;
  // The custom file is asked first. It has no b, so the next read falls back to the main file.
  a.ReadString(nullptr, "a", nullptr, v);
  EXPECT_STREQ(v.c_str(), "custom");
  a.ReadString(nullptr, "b", nullptr, v);
  EXPECT_STREQ(v.c_str(), "main");
  EXPECT_EQ(Dump(taaIniDefault_SecArrCustom), "[s]a=custom|");

  // A joining object copies both tables when both times match.
  tIniFile b;
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  b.Init(path.c_str(), "s");
  flock(fd, LOCK_UN);
  close(fd);
  // The two files stay in separate tables; precedence is decided at each lookup, not by merging.
  EXPECT_EQ(Dump(b.sections), "[s]a=main|b=main|");
  EXPECT_EQ(Dump(b.customSections), "[s]a=custom|");

  // Writes go to the custom file.
  ASSERT_TRUE(a.WriteString(nullptr, "b", "changed"));
  EXPECT_EQ(IniFileText(custom), "[s]\na=custom\nb=changed\n");
  EXPECT_EQ(IniFileText(path), "[s]\na=main\nb=main\n");
  // The second object sees the write through the shared tables without a new Init.
  b.ReadString(nullptr, "b", nullptr, v);
  EXPECT_STREQ(v.c_str(), "changed");
}

TEST_F(LegacyIni, ObjectsOnManyThreads) {
  ResetShared("");
  setQVIniName("threads.ini");
  const std::string path = dir.file("threads.ini");
  WriteFile(path, "[s]\nk=0\n");
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  // Thread 0 writes 0 to 59 in turn while two others read. A reader may get any of these values,
  // but the default of -1 would mean it met a table without the key.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      tIniFile ini;
      ini.Init(path.c_str(), "s");
      for (int i = 0; i < 60; ++i) {
        if (t == 0) {
          if (!ini.WriteInteger(nullptr, "k", i)) bad = true;
        } else {
          int v = ini.ReadInteger(nullptr, "k", -1);
          if (v < 0 || v >= 60) bad = true;
          tAutoArray<tString> keys;
          // The result does not matter; the call walks the key table while the writer is replacing
          // it.
          ini.ReadKeys(nullptr, keys);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
  tIniFile last;
  last.Init(path.c_str(), "s");
  // The writer's last value must have reached the file, which shows that no write was lost or
  // overtaken by an older table.
  EXPECT_EQ(last.ReadInteger(nullptr, "k", -1), 59);
}

TEST(CorrigePathUnix, Table) {
  // Only a path that begins with drive c, a colon and a backslash is converted: the drive is
  // dropped and the backslashes turned, with result 0. Other forms give -1, and a semicolon or
  // comma gives -2; in both cases the path must stay as it was.
  struct Case {
    const char* in;
    int result;
    const char* out;
  } cases[] = {
      {"c:\\dir\\file.txt", 0, "/dir/file.txt"},
      {"C:\\a", 0, "/a"},
      {"d:\\dir\\file", -1, "d:\\dir\\file"},
      {"c:/dir\\file", -1, "c:/dir\\file"},
      {"c:dir", -1, "c:dir"},
      {"c:\\a;b", -2, "c:\\a;b"},
      {"c:\\a,b", -2, "c:\\a,b"},
      {"", -1, ""},
  };
  for (const Case& c : cases) {
    tString path(c.in);
    EXPECT_EQ(corrige_path_unix(path), c.result) << c.in;
    EXPECT_STREQ(path.c_str(), c.out) << c.in;
  }
}

}  // namespace
