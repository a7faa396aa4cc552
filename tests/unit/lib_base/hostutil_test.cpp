/*
 * Checks the host helpers: path rewriting in both separator directions, full-path detection,
 * machine and address lookups, the OS and errno texts, name interning in a symbol table, and the
 * call timer's log lines. Most tests stand alone. The server identity keeps its state between
 * calls, so the steps of its test depend on their order. The timer test captures output through a
 * global pointer to a local vector and detaches both before the checks.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_base/hostutil.h"
#include "lib_base/services.h"
#include "lib_base/symtab.h"

namespace {

TEST(HostFileNames, AdjFileName) {
  // C7 and C9 are accented capitals in a single-byte Latin code page; lower-casing adds 0x20,
  // giving E7 and E9.
  char path[] = "C:\\Dir\\Fi\xC7\xC9ro.TXT";
  adjFileName(path, 1);
  EXPECT_STREQ(path, "c:/dir/fi\xE7\xE9ro.txt");
  char keep[] = "A\\B\\C";
  adjFileName(keep, 0);
  EXPECT_STREQ(keep, "A/B/C");

  tString a("Dir\\SUB\\\xD1.DAT");
  tString shared(a);
  adjFileName(a, 1);
  EXPECT_STREQ(a.c_str(), "dir/sub/\xF1.dat");
  EXPECT_STREQ(shared.c_str(), "Dir\\SUB\\\xD1.DAT");  // the other holder is untouched

  tString kept("Mixed\\Case");
  // caseKeep on the string overrides the request to fold case, but the separators are still
  // converted.
  kept.caseKeep = 1;
  adjFileName(kept, 1);
  EXPECT_STREQ(kept.c_str(), "Mixed/Case");

  char win[] = "a/b";
  // In this direction the flag folds to upper case, not lower.
  adjFileName2Win(win, 1);
  EXPECT_STREQ(win, "A\\B");
  tString w("x/y");
  adjFileName2Win(w, 0);
  EXPECT_STREQ(w.c_str(), "x\\y");
}

TEST(HostFileNames, IsFullPath) {
  for (const char* p : {"C:x", "lpt1", "com4x", "LPT2"}) EXPECT_TRUE(IsFullPath(p)) << p;
  // A device name must start the text and end in an accepted digit, so "serverlpt1", "lpt" and
  // "lpt5" fail. A leading slash does not count as a full path either.
  for (const char* p : {"lpt5", "com", "serverlpt1", "/tmp/x", "", "lpt", "servercom3"})
    EXPECT_FALSE(IsFullPath(p)) << p;
  EXPECT_FALSE(IsFullPath(nullptr));
}

TEST(HostHelpers, BinPathAndHostNames) {
  tString dir;
  ASSERT_EQ(getBinPath(&dir), 0);
  ASSERT_GT(dir.Length(), 0);
  // The directory comes back without a trailing slash, so callers must add their own before a file
  // name.
  EXPECT_EQ(dir.c_str()[dir.Length() - 1] == '/', false);

  char name[64];
  uint32_t size = sizeof name;
  MSGetComputerName(name, &size);
  EXPECT_GT(std::strlen(name), 0u);
  // A buffer of one byte has room for the terminator only, so the 'x' must be replaced by zero.
  char one[1] = {'x'};
  size = 1;
  MSGetComputerName(one, &size);
  EXPECT_EQ(one[0], 0);

  tString ip;
  msinet_ntoa(inet_addr("192.168.0.1"), ip);
  EXPECT_STREQ(ip.c_str(), "192.168.0.1");
  tString local;
  EXPECT_TRUE(msgethostipv4byname("127.0.0.1", local));
  EXPECT_STREQ(local.c_str(), "127.0.0.1");
}

TEST(HostHelpers, SystemAndErrorTexts) {
  EXPECT_EQ(OsType(), 5);
  EXPECT_STREQ(OsName(), "Linux");
  EXPECT_STREQ(OsName(31), "Windows Server 2022");
  EXPECT_STREQ(OsName(32), "Undefined");
  // Linux assigns no error to 41 and 58, so these gaps inside the table must give the same text as
  // numbers outside it, such as -1 and 123.
  EXPECT_STREQ(GetOSerrnoStr(41), "UNKNOW ERROR (UNIX)");
  EXPECT_STREQ(GetOSerrnoStr(58), "UNKNOW ERROR (UNIX)");
  EXPECT_STREQ(GetOSerrnoStr(-1), "UNKNOW ERROR (UNIX)");
  EXPECT_STREQ(GetOSerrnoStr(110), "Connection timed out");
  EXPECT_STREQ(GetOSerrnoStr(0), "Success");
  EXPECT_STREQ(GetOSerrnoStr(122), "Quota exceeded");
  EXPECT_STREQ(GetOSerrnoStr(123), "UNKNOW ERROR (UNIX)");
}

TEST(HostHelpers, ServerIdentityIsSetOnce) {
  EXPECT_STREQ(getDefaultServerTitle(), "Application Server");
  EXPECT_EQ(std::strlen(getQVPrefix()), 3u);
  // The first call wins and its letter is folded to upper case. The ini name, in contrast, can
  // still be replaced afterwards.
  setQVversion('t');
  EXPECT_EQ(getQVversion(), 'T');
  EXPECT_STREQ(getQVIniName(), "varorerarurozadu.ini");
  EXPECT_STREQ(getDisplayPrefix(), "ARVENIC");
  setQVversion('P');  // ignored: already set
  EXPECT_EQ(getQVversion(), 'T');
  setQVIniName("other.ini");
  EXPECT_STREQ(getQVIniName(), "other.ini");
}

TEST(SymbolTable, InternsNamesOnce) {
  tSymTab table;
  const char* a = table._getSymTabRef("alpha", 1, 0);
  const char* b = table._getSymTabRef("beta", 1, 0);
  EXPECT_EQ(table._getSymTabRef("alpha", 1, 0), a);
  EXPECT_NE(a, b);
  // With the last argument 1 the name is upper-cased before the lookup, so "MiXed" and "mixed"
  // share one entry. That leaves three entries: alpha, beta and MIXED.
  const char* up = table._getSymTabRef("MiXed", 1, 1);
  EXPECT_STREQ(up, "MIXED");
  EXPECT_EQ(table._getSymTabRef("mixed", 1, 1), up);
  EXPECT_EQ(table._getSymTabRef(nullptr, 1, 0), nullptr);
  EXPECT_EQ(table.Count(), 3);
  // Many names keep the sorted order and stable pointers.
  std::vector<const char*> refs;
  // 7919 and 1000 share no factor, so the 500 names all differ and arrive unsorted: 0, 919, 838,
  // 757 and so on.
  for (int i = 0; i < 500; ++i) refs.push_back(table._getSymTabRef(std::to_string(i * 7919 % 1000).c_str(), 1, 0));
  for (int i = 0; i < 500; ++i) EXPECT_EQ(table._getSymTabRef(std::to_string(i * 7919 % 1000).c_str(), 1, 0), refs[i]);
  // A name larger than a page gets a page of its own.
  std::string big(tSymTab::kPageSize + 10, 'x');
  const char* huge = table._getSymTabRef(big.c_str(), 1, 0);
  EXPECT_EQ(std::strlen(huge), big.size());
  EXPECT_EQ(table._getSymTabRef("after", 1, 0)[0], 'a');
}

}  // namespace

namespace {

// The sink is a plain function without a context argument, so its target has to be global and set
// before the sink is installed.
std::vector<std::string>* g_lines = nullptr;
void CaptureHostLine(const char* text) { g_lines->push_back(text); }

TEST(HostHelpers, CallTimerLogsBeginRunAndEnd) {
  std::vector<std::string> lines;
  g_lines = &lines;
  msprintf_set_sink(&CaptureHostLine);
  {
    // The inner scope destroys the timer, which writes the END line before the lines are counted.
    tCallTimer timer("load", "file.cpp", 12);
    // Run reports the file and line passed here but keeps the constructor's name, hence "(load)"
    // and not "ignored".
    timer.Run("ignored", "other.cpp", 40);
  }
  msprintf_set_sink(nullptr);
  g_lines = nullptr;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("] BEGIN (load)             (file.cpp:12)\n"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].rfind("[Thread ", 0), 0u);
  EXPECT_NE(lines[1].find("] RUN   (load)    "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" (other.cpp:40)\n"), std::string::npos);
  EXPECT_NE(lines[2].find("] END   (load) in "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" (file.cpp:12)\n"), std::string::npos);
  double s = tCallTimer::seconds();
  EXPECT_GE(s, 0);
  EXPECT_LT(s, 86401);
}

}  // namespace
