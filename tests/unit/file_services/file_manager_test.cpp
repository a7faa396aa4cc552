// The file manager service: each operation's answer as the server reads it,
// names confined to the user directory, the directory list, showing a file to
// the user, MSZip archives, and which messages the web agent may take.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "file_rig.h"
#include "lib/hooks/file_io.h"
#include "lib/hooks/file_manager_hook.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using filetest::Bytes;
using filetest::Rig;
using filetest::T;

// Sends file messages through a root hook and compares the exec result and the serialized answer,
// or the message's own fields, with fixed expectations, then looks at the disk for side effects.
// Each test builds its own Rig, so its user directory starts fresh, while the rows of one table
// share that directory and run top to bottom. A message has to pass through exec before its reply
// is read, because exec fills in the answer. The last test asks agentExec instead, whose answer
// tells whether a message may go to the web agent.
TEST(FileManager, AnswersEachOperationInsideTheUserDirectory) {
  Rig r;
  const std::string u = r.u;
  // This directory sits beside the web root under the same temporary directory, so it really
  // exists and a refusal cannot be put down to a missing target.
  const std::string out = r.tmp.path() + "/outside/";
  fs::create_directories(out);
  r.tmp.write("outside/secret.txt", "s");
  r.put("a.txt", "alpha");
  r.put("empty/", "");
  // Rows depend on earlier ones: "makedir new" leaves the directory that "makedir existing" must
  // fail on, "filecopy" creates b.txt, "rename" moves it to made/b2.txt, and "chmod" then works on
  // that name. "rename to outside" needs a.txt still present for its refusal to mean anything, so
  // "delete" has to come later.
  const struct {
    const char* what;
    std::function<TReceiveMessage*()> make;
    int result;
    std::string reply;
  } cases[] = {
      {"makedir new", [&] { return r.makedir(u + "made"); }, 0, Bytes().i32(0)},
      {"makedir existing", [&] { return r.makedir(u + "made"); }, 0, Bytes().i32(-1)},
      {"makedir outside", [&] { return r.makedir(out + "made"); }, 0, Bytes().i32(-1)},
      {"makedir by ..", [&] { return r.makedir(u + "../made"); }, 0, Bytes().i32(-1)},
      {"removedir empty", [&] { return r.removedir(u + "empty"); }, 0, Bytes().i32(0)},
      {"removedir user dir", [&] { return r.removedir(u); }, 0, Bytes().i32(-1)},
      {"removedir outside", [&] { return r.removedir(out); }, 0, Bytes().i32(-1)},
      {"filecopy", [&] { return r.copy(u + "a.txt", u + "b.txt"); }, 0, Bytes().u8(0x00)},
      {"filecopy missing", [&] { return r.copy(u + "none.txt", u + "c.txt"); }, 0, Bytes().u8(0xFF)},
      {"filecopy out", [&] { return r.copy(u + "a.txt", out + "c.txt"); }, 0, Bytes().u8(0xFF)},
      {"filecopy in", [&] { return r.copy(out + "secret.txt", u + "c.txt"); }, 0, Bytes().u8(0xFF)},
      {"existdir", [&] { return r.existdir(u + "made"); }, 0, Bytes().u8(1)},
      {"existdir file", [&] { return r.existdir(u + "a.txt"); }, 0, Bytes().u8(0)},
      {"existdir outside", [&] { return r.existdir(out); }, 0, Bytes().u8(0)},
      {"fileexists", [&] { return r.exists(u + "b.txt"); }, 0, Bytes().u8(1)},
      {"fileexists dir", [&] { return r.exists(u + "made"); }, 0, Bytes().u8(0)},
      {"fileexists outside", [&] { return r.exists(out + "secret.txt"); }, 0, Bytes().u8(0)},
      {"rename", [&] { return r.rename(u + "b.txt", u + "made/b2.txt"); }, 0, Bytes().u8(1)},
      {"rename to outside", [&] { return r.rename(u + "a.txt", out + "a.txt"); }, 0, Bytes().u8(0)},
      {"rename from outside", [&] { return r.rename(out + "secret.txt", u + "s.txt"); }, 0, Bytes().u8(0)},
      {"rename missing", [&] { return r.rename(u + "none.txt", u + "n2.txt"); }, 0, Bytes().u8(0)},
      {"delete", [&] { return r.del("C:\\docs\\A.TXT", 1); }, 0, Bytes().i32(0)},
      {"delete missing", [&] { return r.del("a.txt", 0); }, 0, Bytes().i32(-1)},
      {"delete outside", [&] { return r.del(u + "../../outside/secret.txt", 0); }, 0, Bytes().i32(-1)},
      {"chmod", [&] { return r.chmod(u + "made/b2.txt", 0600); }, 0, Bytes().u8(1)},
      {"chmod outside", [&] { return r.chmod(out + "secret.txt", 0600); }, 0, Bytes().u8(0)},
      {"disk space", [&] { return r.diskspace(3); }, 0, Bytes().dbl(-1.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The maker hands over a raw pointer; the unique_ptr frees the message when the row ends.
    std::unique_ptr<TReceiveMessage> m(c.make());
    EXPECT_EQ(r.hook.exec(m.get()), c.result);
    // Answers contain zero bytes, i32(0) being four of them, so both sides are compared as hex to
    // stay readable in a failure.
    EXPECT_EQ(filetest::hex(r.reply(m.get())), filetest::hex(c.reply));
  }
  // The text has travelled from a.txt through the copy b.txt to the renamed made/b2.txt.
  EXPECT_EQ(readAll(u + "made/b2.txt"), "alpha");
  // The delete row named C:\docs\A.TXT with bChangeCase 1, so a missing a.txt shows that the
  // folder part was dropped and the name lowered.
  EXPECT_FALSE(fs::exists(u + "a.txt"));
  // Mode 0600 is read and write for the owner; masking with perms::all leaves out the set-id and
  // sticky bits.
  EXPECT_EQ((fs::status(u + "made/b2.txt").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  // Nothing outside changed.
  EXPECT_EQ(readAll(out + "secret.txt"), "s");
  // Counting entries also catches a stray file under a name that the checks below do not list,
  // such as c.txt.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(out + "made"));
  EXPECT_FALSE(fs::exists(out + "a.txt"));
  // The ".." row would have created its directory here, one level above the user directory.
  EXPECT_FALSE(fs::exists(r.root + "user/made"));
  EXPECT_TRUE(fs::is_directory(u));
}

TEST(FileManager, ACopyReplacesItsTargetWholeAndLeavesReadersTheFormerFile) {
  Rig r;
  r.put("new.txt", "the new report");
  r.put("served.txt", "the former report");
  // A download of the target in progress.
  std::ifstream reader(r.u + "served.txt", std::ios::binary);
  // The reader has to be open before the copy: a file replaced by renaming another over it stays
  // readable through this handle, while one truncated and rewritten in place would show the new
  // text.
  ASSERT_TRUE(reader.is_open());
  // The order matters: the first row puts the new text into served.txt, and the second must refuse
  // to copy the file onto itself without emptying it.
  const struct {
    const char* what;
    std::string from;
    unsigned char answer;
  } cases[] = {
      {"onto the served file", r.u + "new.txt", 0x00},
      {"onto itself", r.u + "served.txt", 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TReceiveMessage> m(r.copy(c.from, r.u + "served.txt"));
    EXPECT_EQ(r.hook.exec(m.get()), 0);
    EXPECT_EQ(filetest::hex(r.reply(m.get())), filetest::hex(Bytes().u8(c.answer)));
    // One expectation serves both rows, since the refused second copy must leave what the first
    // one wrote.
    EXPECT_EQ(readAll(r.u + "served.txt"), "the new report");
  }
  // Nothing is read from the stream until both copies are done, so the former text can come only
  // from the replaced file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()),
            "the former report");
  // Nothing written on the way is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(r.u), fs::directory_iterator()), 2);
}

TEST(FileManager, LeavesTimesAndChecksumsToTheBrowser) {
  Rig r;
  for (uint16_t code : {MS_FILESETTIME, MS_CHKSUM32}) {
    SCOPED_TRACE(code);
    std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(1, code));
    // Result 1 marks a message that the hook passes on, where the operations it answers itself
    // give 0.
    EXPECT_EQ(r.hook.exec(m.get()), 1);
  }
}

TEST(FileManager, ListsADirectoryAsRecordsEndingWithAnEmptyName) {
  Rig r;
  r.put("one.txt", "12345");
  r.put("sub/", "");
  // The times come from the file system before the listing, as a record carries the modification
  // time as decimal text.
  struct stat st;
  ASSERT_EQ(::stat((r.u + "one.txt").c_str(), &st), 0);
  const std::string time = std::to_string(static_cast<long>(st.st_mtime));
  ASSERT_EQ(::stat((r.u + "sub").c_str(), &st), 0);
  const std::string subTime = std::to_string(static_cast<long>(st.st_mtime));

  // The mask keeps "sub" out even though "D" is given, so a single record is expected: name, size
  // 5 for "12345", time and 0x20, then the empty name that ends the list.
  std::unique_ptr<MESSAGE_MS_FILEDIR> m(r.dir(r.u + "one.*", "D"));
  EXPECT_EQ(r.hook.exec(m.get()), 0);
  EXPECT_EQ(filetest::hex(r.reply(m.get())),
            filetest::hex(Bytes().z("one.txt").i32(5).z(time).i32(0x20).z("")));
  // Without a wildcard the mask names the directory itself, and the answer is a record for "sub",
  // not its contents.
  m.reset(r.dir(r.u + "sub", "D"));
  r.hook.exec(m.get());
  const std::string listed = r.reply(m.get());
  // Four bytes cover the three letters and their terminating zero.
  EXPECT_EQ(filetest::hex(listed.substr(0, 4)), filetest::hex(Bytes().z("sub")));
  // The tail is the time text, its zero, four bytes of 0x10 and the one zero of the empty name: 10
  // digits make 16 bytes. The size in between is skipped, because a directory's size varies with
  // the file system.
  EXPECT_EQ(filetest::hex(listed.substr(listed.size() - 5 - subTime.size() - 1)),
            filetest::hex(Bytes().z(subTime).i32(0x10).z("")));
  // A mask without a match and masks leading outside give the same answer, a lone zero byte, so
  // the caller cannot tell them apart.
  for (const std::string& mask : {r.u + "none*.txt", r.tmp.path() + "/*", r.u + "../*"}) {
    SCOPED_TRACE(mask);
    m.reset(r.dir(mask, ""));
    r.hook.exec(m.get());
    EXPECT_EQ(filetest::hex(r.reply(m.get())), filetest::hex(Bytes().z("")));
  }
}

TEST(FileManager, ShowsANonEmptyFileByItsUrl) {
  Rig r;
  r.put("Report.PDF", "%PDF");
  r.put("docs/guide.txt", "g");
  r.put("empty.txt", "");
  // Capturing starts before the first exec, so the warnings of the later rows are recorded.
  LogCapture log;
  const struct {
    const char* name;
    int result;
    std::string remote;
    unsigned char bRet;
    const char* warning;
  } cases[] = {
      {"C:\\out\\Report.PDF", 1, r.hook.resources->user_url + "Report.PDF", 1, nullptr},
      {"docs\\guide.txt", 1, r.hook.resources->user_url + "docs/guide.txt", 1, nullptr},
      {"empty.txt", 0, "empty.txt", 0, "[WARN] File empty (empty.txt) at MS_SENDFILETOREMOTEHTML.\n"},
      {"none.txt", 0, "none.txt", 0, "[WARN] File not found (none.txt) at MS_SENDFILETOREMOTEHTML.\n"},
      {"../../../etc/hostname", 0, "../../../etc/hostname", 0,
       "[WARN] File not found (../../../etc/hostname) at MS_SENDFILETOREMOTEHTML.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MESSAGE_MS_SENDFILETOREMOTEHTML> m(r.make<MESSAGE_MS_SENDFILETOREMOTEHTML>());
    m->cRemoteFileName = c.name;
    EXPECT_EQ(r.hook.exec(m.get()), c.result);
    // The field is both input and output: success replaces the name with the URL, failure leaves
    // it as it was sent.
    EXPECT_EQ(T(m->cRemoteFileName), c.remote);
    EXPECT_EQ(m->bRet, c.bRet);
    // Rows without a warning are not checked against the log. It gathers text across rows, but
    // each expected warning contains its own file name.
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.contains(c.warning)) << log.str();
    }
  }
}

TEST(FileManager, PacksAndUnpacksItsOwnArchives) {
  Rig r;
  r.put("member.txt", "packed text");
  std::unique_ptr<MESSAGE_MS_ZIPFILE> zip(r.make<MESSAGE_MS_ZIPFILE>());
  // Despite the field names, cSourceFile takes the archive to be written and cOutputFile the
  // member that goes into it.
  zip->cSourceFile = (r.u + "pack.msz").c_str();
  zip->cOutputFile = (r.u + "member.txt").c_str();
  EXPECT_EQ(r.hook.exec(zip.get()), 0);
  EXPECT_EQ(zip->bRet, 1);
  // Packing also leaves a mark outside the message: the resource store's zip flag reads true
  // afterwards.
  EXPECT_TRUE(r.hook.resources->get_file_zip());
  std::unique_ptr<MESSAGE_MS_UNZIPFILE> unzip(r.make<MESSAGE_MS_UNZIPFILE>());
  unzip->cPackedFile = (r.u + "pack.msz").c_str();
  unzip->cOutDir = (r.u + "unpacked").c_str();
  fs::create_directories(r.u + "unpacked");
  EXPECT_EQ(r.hook.exec(unzip.get()), 0);
  EXPECT_EQ(unzip->bRet, 1);
  EXPECT_EQ(readAll(r.u + "unpacked/member.txt"), "packed text");

  const std::string out = r.tmp.path() + "/outside";
  fs::create_directories(out);
  r.tmp.write("outside/foreign.txt", "f");
  // A row with an empty outDir is a pack request; the others unpack, and their archive and member
  // stay unused.
  const struct {
    std::string archive, member, outDir;
  } refused[] = {
      {out + "/pack.msz", r.u + "member.txt", ""},
      {r.u + "p2.msz", out + "/foreign.txt", ""},
      {r.u + "../p3.msz", r.u + "member.txt", ""},
      {"", "", out},
      {"", "", r.u + "../.."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.archive + c.member + c.outDir);
    if (c.outDir.empty()) {
      zip.reset(r.make<MESSAGE_MS_ZIPFILE>());
      zip->cSourceFile = c.archive.c_str();
      zip->cOutputFile = c.member.c_str();
      EXPECT_EQ(r.hook.exec(zip.get()), 0);
      EXPECT_EQ(filetest::hex(r.reply(zip.get())), "00");
    } else {
      unzip.reset(r.make<MESSAGE_MS_UNZIPFILE>());
      // The archive packed above is valid, so the output directory alone can be the reason for a
      // refusal.
      unzip->cPackedFile = (r.u + "pack.msz").c_str();
      unzip->cOutDir = c.outDir.c_str();
      EXPECT_EQ(r.hook.exec(unzip.get()), 0);
      EXPECT_EQ(filetest::hex(r.reply(unzip.get())), "00");
    }
  }
  // foreign.txt is the one entry allowed: neither an archive nor an unpacked member may have
  // arrived.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(r.root + "user/p3.msz"));
  // Unpacking to "../.." from the user directory would have put the member here.
  EXPECT_FALSE(fs::exists(r.root + "member.txt"));
}

TEST(FileManager, KeepsTheTerminalsOwnFilesFromTheWebAgent) {
  Rig r;
  r.put("mine.txt", "m");
  TFileManagerHook& fm = *r.hook.fileManager;
  // The name decides for some messages: mine.txt in the user directory stays with the terminal, as
  // does an open with the "l:" prefix, but c:\data\mine.txt may go to the agent although the last
  // part is the same.
  const struct {
    std::function<TReceiveMessage*()> make;
    bool agent;
  } cases[] = {
      {[&] { return r.makedir(r.u + "x"); }, true},
      {[&] { return r.make<MESSAGE_MS_FILEDIR>(); }, true},
      {[&] { return r.make<MESSAGE_MS_SENDFILETOREMOTEHTML>(); }, false},
      {[&] { return r.make<MESSAGE_MS_SETFLAGCHANGETOWEB>(); }, false},
      {[&] { return r.make<MESSAGE_MS_SETFLAGFILEZIP>(); }, false},
      {[&] { return r.make<MESSAGE_MS_FILECREATE>(); }, true},
      {[&] { return r.exists("C:\\elsewhere\\x.txt"); }, true},
      {[&] { return r.exists(r.u + "mine.txt"); }, false},
      {[&] { return r.open("l:" + r.u + "mine.txt", 0); }, false},
      {[&] { return r.open("c:\\data\\mine.txt", 0); }, true},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<TReceiveMessage> m(cases[i].make());
    EXPECT_EQ(fm.agentExec(m.get()), cases[i].agent);
    // The root hook must give the same answer as the file manager it holds.
    EXPECT_EQ(r.hook.agentExec(m.get()), cases[i].agent);
  }
  // A write on a handle the terminal opened itself stays here.
  std::unique_ptr<MESSAGE_MS_FILEOPEN> open(r.open("l:" + r.u + "mine.txt", 0));
  // The handle is valid only after exec has opened the file.
  r.hook.exec(open.get());
  std::unique_ptr<MESSAGE_MS_FILEWRITE> write(r.make<MESSAGE_MS_FILEWRITE>());
  write->handle = open->handle;
  EXPECT_FALSE(fm.agentExec(write.get()));
  // The same message with a handle that this open did not return is left to the agent.
  write->handle = 1;
  EXPECT_TRUE(fm.agentExec(write.get()));
  // Switched to the web, nothing goes to the agent.
  std::unique_ptr<MESSAGE_MS_SETFLAGCHANGETOWEB> web(r.make<MESSAGE_MS_SETFLAGCHANGETOWEB>());
  web->lChange = 1;
  EXPECT_EQ(r.hook.exec(web.get()), 0);
  // The makers build fresh messages, and rows that were true before must now be false too.
  for (const auto& c : cases) {
    std::unique_ptr<TReceiveMessage> m(c.make());
    EXPECT_FALSE(fm.agentExec(m.get()));
  }
}

}  // namespace
