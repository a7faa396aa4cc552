// The file I/O service: local handles (the user directory, on the module's
// disk) and store handles side by side, their answers as the server reads
// them, reads that ask too much, the ZIP messages with hostile names, and
// that every writer replaces its file whole where the web server serves it.
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <climits>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_rig.h"
#include "lib/hooks/file_io.h"
#include "lib_base/diskman.h"
#include "lib_base/list.h"
#include "lib_base/wholefile.h"
#include "support/directory_watch.h"

namespace {

namespace fs = std::filesystem;
using filetest::Bytes;
using filetest::Rig;
using filetest::T;

// Turns each file message into one call: make the message, fill it, run it through the hook and
// hand back its answer. An exec result of 0 means that the request was answered here, so most
// helpers expect it and a test need only look at the returned value.
struct Io : Rig {
  int32_t open(const std::string& name, int mode = 0, unsigned char changeCase = 0) {
    // The rig's open only builds the message, and this method hides it by name, so it has to be
    // called with its qualifier. The unique_ptr takes over the message.
    std::unique_ptr<MESSAGE_MS_FILEOPEN> m(Rig::open(name, mode));
    m->bChangeCase = changeCase;
    EXPECT_EQ(hook.exec(m.get()), 0);
    return m->handle;
  }
  int32_t create(const std::string& name) {
    std::unique_ptr<MESSAGE_MS_FILECREATE> m(make<MESSAGE_MS_FILECREATE>());
    m->cFileName = name.c_str();
    EXPECT_EQ(hook.exec(m.get()), 0);
    return m->handle;
  }
  int32_t write(int32_t handle, const std::string& data) {
    std::unique_ptr<MESSAGE_MS_FILEWRITE> m(make<MESSAGE_MS_FILEWRITE>());
    m->handle = handle;
    // The length is set first, so that the buffer has room for the copy.
    m->buffer.SetLength(static_cast<uint32_t>(data.size()));
    // An empty write skips the copy, since memcpy may not be given a null pointer even for zero
    // bytes.
    if (!data.empty()) std::memcpy(m->buffer.data, data.data(), data.size());
    EXPECT_EQ(hook.exec(m.get()), 0);
    return m->nRet;
  }
  int32_t writeString(int32_t handle, const std::string& text) {
    std::unique_ptr<MESSAGE_MS_FILEWRITESTRING> m(make<MESSAGE_MS_FILEWRITESTRING>());
    m->handle = handle;
    m->cBuffer = text.c_str();
    EXPECT_EQ(hook.exec(m.get()), 0);
    return m->nRet;
  }
  // The answer of one read: nRetSize and the buffer, as the server gets them.
  std::string read(int32_t handle, int32_t size) {
    std::unique_ptr<MESSAGE_MS_FILEREAD> m(make<MESSAGE_MS_FILEREAD>());
    m->handle = handle;
    m->nBuffSize = size;
    EXPECT_EQ(hook.exec(m.get()), 0);
    // The reply is the count of bytes read, then the length of the buffer, then the buffer itself.
    // The two numbers can differ, as they do for store handles.
    return reply(m.get());
  }
  int64_t seek(int32_t handle, int64_t offset, int32_t origin, bool wide = false) {
    if (wide) {
      std::unique_ptr<MESSAGE_MS_FILESEEK64> m(make<MESSAGE_MS_FILESEEK64>());
      m->handle = handle;
      m->nOffset = offset;
      m->nOrigin = origin;
      EXPECT_EQ(hook.exec(m.get()), 0);
      return m->nRet;
    }
    std::unique_ptr<MESSAGE_MS_FILESEEK> m(make<MESSAGE_MS_FILESEEK>());
    m->handle = handle;
    // This message carries a 32-bit offset, so a caller with a larger one has to ask for the wide
    // form.
    m->nOffset = static_cast<int32_t>(offset);
    m->nOrigin = origin;
    EXPECT_EQ(hook.exec(m.get()), 0);
    return m->nRet;
  }
  // exec's result and the size answered.
  std::pair<int, int32_t> size(int32_t handle) {
    std::unique_ptr<MESSAGE_MS_GETFILESIZE> m(make<MESSAGE_MS_GETFILESIZE>());
    m->handle = handle;
    // The result is returned rather than checked, because it differs by handle: 0 for a local
    // file, 1 for a store file.
    const int r = hook.exec(m.get());
    return {r, m->nRet};
  }
  std::string close(int32_t handle) {
    std::unique_ptr<MESSAGE_MS_FILECLOSE> m(make<MESSAGE_MS_FILECLOSE>());
    m->handle = handle;
    EXPECT_EQ(hook.exec(m.get()), 0);
    // The reply is a single byte, 1 when the handle was closed and 0 when it was not known.
    return reply(m.get());
  }
};

TEST(FileIo, ALocalHandleRoundTrip) {
  Io r;
  r.put("data.bin", "");
  const int32_t h = r.open("l:" + r.u + "data.bin");
  // Local handles lie above this base and store handles count up from 1, so the number alone tells
  // which kind a handle is.
  ASSERT_GT(h, TFileIO::kLocalHandleBase);
  EXPECT_TRUE(r.hook.hasFileHandle(h));
  EXPECT_EQ(r.write(h, "wxyz"), 4);
  EXPECT_EQ(r.writeString(h, "!"), 1);
  // The two writes left the position at 5, so without this the read would find nothing.
  EXPECT_EQ(r.seek(h, 0, 0), 0);
  // A local read answers exactly the bytes read.
  EXPECT_EQ(filetest::hex(r.read(h, 10)), filetest::hex(Bytes().i32(5).i32(5).raw("wxyz!")));
  // Origin 2 counts from the end: 5 - 2 = 3, which leaves the two bytes "z!" to read although ten
  // are asked for.
  EXPECT_EQ(r.seek(h, -2, 2), 3);
  EXPECT_EQ(filetest::hex(r.read(h, 10)), filetest::hex(Bytes().i32(2).i32(2).raw("z!")));
  // The offset does not fit in 32 bits, and a local handle must give it back whole. Seeking past
  // the end does not make the file longer, so its size is still 5.
  EXPECT_EQ(r.seek(h, (int64_t{1} << 32) + 1, 0, true), (int64_t{1} << 32) + 1);
  EXPECT_EQ(r.size(h), std::make_pair(0, 5));
  std::unique_ptr<MESSAGE_MS_FILEREADSTRING> rs(r.make<MESSAGE_MS_FILEREADSTRING>());
  // The position is still far past the end. From offset 1 of "wxyz!", three bytes are "xyz".
  r.seek(h, 1, 0);
  rs->handle = h;
  rs->nBytes = 3;
  r.hook.exec(rs.get());
  EXPECT_EQ(T(rs->retStr), "xyz");
  EXPECT_EQ(rs->retNBytes, 3);
  EXPECT_EQ(r.close(h), "\x01");
  EXPECT_FALSE(r.hook.hasFileHandle(h));
  EXPECT_EQ(readAll(r.u + "data.bin"), "wxyz!");
  // The same path without the prefix opens the same file.
  const int32_t again = r.open(r.u + "data.bin");
  EXPECT_GT(again, TFileIO::kLocalHandleBase);
  EXPECT_EQ(filetest::hex(r.read(again, 2)), filetest::hex(Bytes().i32(2).i32(2).raw("wx")));
  EXPECT_EQ(r.close(again), "\x01");
}

TEST(FileIo, AStoreHandleRoundTrip) {
  Io r;
  // Only the last part of the client's path counts: the file lands in the user directory as
  // Out.TXT, with its letter case kept.
  const int32_t h = r.create("C:\\tmp\\Out.TXT");
  EXPECT_EQ(h, 1);
  EXPECT_EQ(r.write(h, "abcd"), 4);
  EXPECT_EQ(r.writeString(h, "ef"), 2);
  EXPECT_EQ(r.close(h), "\x01");
  EXPECT_EQ(readAll(r.u + "Out.TXT"), "abcdef");
  // Reopened by name: the same handle, read only.
  EXPECT_EQ(r.open("Out.TXT"), h);
  // A store read keeps the size asked, zeros after the bytes read.
  EXPECT_EQ(filetest::hex(r.read(h, 4)), filetest::hex(Bytes().i32(4).i32(4).raw("abcd")));
  // The read before this one moved the position to 4, so the file is rewound to read all six
  // bytes.
  r.seek(h, 0, 0);
  // Six bytes were read but the buffer is ten long. The 32-bit zero at the end stands for the four
  // bytes of padding.
  EXPECT_EQ(filetest::hex(r.read(h, 10)), filetest::hex(Bytes().i32(6).i32(10).raw("abcdef").i32(0)));
  EXPECT_EQ(r.close(h), "\x01");
  EXPECT_EQ(r.open("Out.TXT"), h);
  // A store handle keeps only the low 32 bits of the offset, so 2^32 + 5 becomes 5, the position
  // of the last byte, "f". A local handle keeps the full value.
  EXPECT_EQ(r.seek(h, (int64_t{1} << 32) + 5, 0, true), 5);
  EXPECT_EQ(filetest::hex(r.read(h, 1)), filetest::hex(Bytes().i32(1).i32(1).raw("f")));
  // Its size is the browser's to answer.
  EXPECT_EQ(r.size(h).first, 1);
  EXPECT_EQ(r.write(h, "x"), -7);  // read only: -1 - the size before
  EXPECT_EQ(r.close(h), "\x01");
  // Built by count, because the literal "\0" would convert to an empty string and not to one zero
  // byte.
  EXPECT_EQ(r.close(9), std::string(1, '\0'));
  // A name the store does not hold gives 0, which is never a valid handle.
  EXPECT_EQ(r.open("never.txt"), 0);
  EXPECT_EQ(r.write(9, "x"), -1);
}

TEST(FileIo, TheTwoHandleSpacesNeverMeet) {
  Io r;
  r.put("local.txt", "");
  const int32_t store = r.create("store.txt");
  const int32_t local = r.open("l:" + r.u + "local.txt");
  ASSERT_EQ(store, 1);
  // Both kinds count from one, the local ones on top of the base. The writes below alternate
  // between the two, so a mix-up would put text into the wrong file.
  ASSERT_EQ(local, TFileIO::kLocalHandleBase + 1);
  EXPECT_EQ(r.write(local, "to local"), 8);
  EXPECT_EQ(r.write(store, "to store"), 8);
  EXPECT_EQ(r.close(local), "\x01");
  EXPECT_EQ(r.close(store), "\x01");
  EXPECT_EQ(readAll(r.u + "local.txt"), "to local");
  EXPECT_EQ(readAll(r.u + "store.txt"), "to store");
  // A closed local handle is no store handle, and the next store file
  // still counts on.
  EXPECT_EQ(r.write(local, "late"), -1);
  // The store's second file gets 2, so opening and closing the local file used up no store number.
  EXPECT_EQ(r.create("next.txt"), 2);
}

TEST(FileIo, ReadsThatAskTooMuchAreRefusedOrCut) {
  Io r;
  r.put("four.txt", "1234");
  const int32_t store = r.create("s.txt");
  r.write(store, "5678");
  r.close(store);
  // The store file is closed and reopened to be read from its start. Both files hold four bytes,
  // so the same expectations fit both handles in the loop.
  ASSERT_EQ(r.open("s.txt"), store);
  const int32_t local = r.open("l:" + r.u + "four.txt");
  for (int32_t h : {store, local}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(filetest::hex(r.read(h, -1)), filetest::hex(Bytes().i32(-1).i32(0)));
    // INT_MIN is tried as well because negating it overflows, so a check that relied on the sign
    // being flipped would miss it.
    EXPECT_EQ(filetest::hex(r.read(h, INT_MIN)), filetest::hex(Bytes().i32(-1).i32(0)));
    std::unique_ptr<MESSAGE_MS_FILEREAD> big(r.make<MESSAGE_MS_FILEREAD>());
    big->handle = h;
    // The refused reads must not have moved the position, since all four bytes are still read
    // here.
    big->nBuffSize = INT_MAX;
    r.hook.exec(big.get());
    EXPECT_EQ(big->nRetSize, 4);
    // A store read pads its buffer to the size asked for, so without the cap this request would
    // take about 2 GiB.
    EXPECT_LE(big->buffer.length, static_cast<uint32_t>(TFileIO::kMaxRead));
    std::unique_ptr<MESSAGE_MS_FILEREADSTRING> rs(r.make<MESSAGE_MS_FILEREADSTRING>());
    rs->handle = h;
    // Reading a string is a separate message and needs its own check for a negative size.
    rs->nBytes = -5;
    r.hook.exec(rs.get());
    EXPECT_EQ(rs->retNBytes, -1);
    EXPECT_EQ(T(rs->retStr), "");
  }
}

TEST(FileIo, HostileNamesReachNoFileOutside) {
  Io r;
  const std::string out = r.tmp.path() + "/outside/";
  fs::create_directories(out);
  r.tmp.write("outside/secret.txt", "s");
  // The link lies inside the user directory and its target outside. Such a name contains no "..",
  // so it can be refused only by resolving the link.
  fs::create_symlink(out, r.u + "link");
  // The names cover both ways out, by ".." and by the link, with and without the local prefix, and
  // once with backslashes as separators.
  const std::string names[] = {
      "l:" + r.u + "../../outside/secret.txt",
      "l:" + r.u + "link/secret.txt",
      r.u + "link/secret.txt",
      r.u + "..\\..\\outside\\secret.txt",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const int32_t h = r.open(name, FOM_READWRITE);
    EXPECT_EQ(h, 0);
    // The handle is 0 here, and reading from it answers -1 with a single zero byte in the buffer,
    // whereas a negative size on a valid handle gives an empty buffer.
    EXPECT_EQ(filetest::hex(r.read(h, 1)), filetest::hex(Bytes().i32(-1).i32(1).u8(0)));
    const int32_t c = r.create(name);
    // The handle that create returned is not examined. What counts is that the write takes no
    // byte.
    EXPECT_EQ(r.write(c, "x"), 0);
  }
  EXPECT_EQ(readAll(out + "secret.txt"), "s");
  // Only secret.txt may be there, so a file created under any other name would show as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  // The last error of the local files is the disk manager's.
  r.put("closed.txt", "c");
  // This name stays inside the user directory but its folder does not exist. That answers -1,
  // while a refused name answers 0.
  std::unique_ptr<MESSAGE_MS_FILEOPEN> missing(r.Rig::open(r.u + "none/x.txt", 0));
  r.hook.exec(missing.get());
  EXPECT_EQ(missing->handle, -1);
  std::unique_ptr<MESSAGE_MS_FILEERROR> err(r.make<MESSAGE_MS_FILEERROR>());
  r.hook.exec(err.get());
  EXPECT_NE(err->nRet, 0);
}

TEST(FileIo, TheZipFlagAddsTheNextNewName) {
  Io r;
  std::unique_ptr<MESSAGE_MS_SETFLAGFILEZIP> flag(r.make<MESSAGE_MS_SETFLAGFILEZIP>());
  flag->lFileZip = 1;
  EXPECT_EQ(r.hook.exec(flag.get()), 0);
  EXPECT_TRUE(r.hook.resources->get_file_zip());
  // With the flag set, opening a name the store does not hold adds it and gives a handle. Without
  // the flag the same call would answer 0.
  const int32_t added = r.open("C:\\zips\\first.zip");
  EXPECT_EQ(added, 1);
  // Adding a file uses the flag up, so the next unknown name is turned down again.
  EXPECT_FALSE(r.hook.resources->get_file_zip());
  EXPECT_EQ(r.open("second.zip"), 0);
  r.hook.resources->set_file_zip(true);
  // A name the store holds is opened again, and the flag stays.
  r.close(added);
  EXPECT_TRUE(fs::exists(r.u + "first.zip"));
  // This name is already held, so nothing is added and the flag is left for a later new name.
  EXPECT_EQ(r.open("first.zip"), added);
  EXPECT_TRUE(r.hook.resources->get_file_zip());
}

// A ZIP archive written directly, with whatever member names a test needs.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  // Member names are stored exactly as given, including those with "..". The ASSERT macros return
  // only from this helper, which must therefore be void, and the calling test runs on after a
  // failure.
  zipFile z = zipOpen64(path.c_str(), 0);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : members) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6), ZIP_OK);
    zipWriteInFileInZip(z, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(z);
  }
  // Closing writes the archive's central directory, without which it could not be read back.
  zipClose(z, nullptr);
}

TEST(FileIo, ZipsUnzipsAndListsInsideTheUserDirectory) {
  Io r;
  r.put("docs/a.txt", "first");
  r.put("docs/b.txt", "second file");
  std::unique_ptr<MESSAGE_MS_ZZIP2> zip(r.make<MESSAGE_MS_ZZIP2>());
  zip->sOutputFile = (r.u + "docs.zip").c_str();
  zip->sFileList.AddString((r.u + "docs/a.txt").c_str());
  zip->sFileList.AddString((r.u + "docs/b.txt").c_str());
  // The base directory is cut from the member names: docs/a.txt is stored as a.txt and so comes
  // out as copy/a.txt further down.
  zip->sBaseDir = (r.u + "docs").c_str();
  EXPECT_EQ(r.hook.exec(zip.get()), 0);
  EXPECT_EQ(zip->iErr, 0);

  std::unique_ptr<MESSAGE_MS_ZLIST2> list(r.make<MESSAGE_MS_ZLIST2>());
  list->sFileName = (r.u + "docs.zip").c_str();
  EXPECT_EQ(r.hook.exec(list.get()), 0);
  EXPECT_EQ(list->iErr, 0);
  std::vector<std::string> listed;
  for (int32_t i = 0; i < list->sRetList.GetCount(); ++i) listed.push_back(list->sRetList.GetString(i));
  // The list is flat: the two members give four strings.
  EXPECT_EQ(listed.size(), 4u);

  std::unique_ptr<MESSAGE_MS_ZUNZIP2> unzip(r.make<MESSAGE_MS_ZUNZIP2>());
  unzip->sFileName = (r.u + "docs.zip").c_str();
  // The target folder does not exist yet, so unpacking has to create it.
  unzip->sOutputPath = (r.u + "copy").c_str();
  EXPECT_EQ(r.hook.exec(unzip.get()), 0);
  EXPECT_EQ(unzip->iErr, 0);
  EXPECT_EQ(readAll(r.u + "copy/a.txt"), "first");
  EXPECT_EQ(readAll(r.u + "copy/b.txt"), "second file");
}

TEST(FileIo, RefusesArchivesAndEntriesThatLeave) {
  Io r;
  const std::string out = r.tmp.path() + "/outside/";
  fs::create_directories(out);
  r.tmp.write("outside/foreign.txt", "f");
  r.put("mine.txt", "m");
  // One entry is harmless and two climb out. Unpacked into x, the first climbs two levels. The
  // second goes up one, back into x and up three, which ends three levels above x.
  WriteZip(r.u + "slip.zip", {{"ok.txt", "fine"}, {"../../escaped.txt", "bad"}, {"../x/../../../up.txt", "bad"}});
  // The module makes the cache root when it starts.
  fs::create_directories(r.root + "cache");
  WriteZip(r.root + "cache/in-cache.zip", {{"c.txt", "c"}});
  WriteZip(out + "foreign.zip", {{"f.txt", "f"}});
  // Each case builds its message when the loop reaches it, and the loop then owns it. The answer
  // function casts to the concrete type because iErr is read from there. A request refused for its
  // paths must answer exactly -1, while one that fails during unpacking may answer any value but
  // 0.
  const struct {
    const char* what;
    std::function<TReceiveMessage*()> make;
    std::function<int32_t(TReceiveMessage*)> answer;
    bool refusedByName;
  } cases[] = {
      {"zip lists a file outside",
       [&] {
         auto* m = r.make<MESSAGE_MS_ZZIP>();
         m->sOutputFile = (r.u + "z1.zip").c_str();
         m->sFileList.AddString((r.u + "mine.txt").c_str());
         // One allowed file and one outside: the whole request is refused, and the check below
         // confirms that no archive was made for the allowed one.
         m->sFileList.AddString((out + "foreign.txt").c_str());
         return m;
       },
       [](TReceiveMessage* m) { return static_cast<MESSAGE_MS_ZZIP*>(m)->iErr; }, true},
      {"zip written outside",
       [&] {
         auto* m = r.make<MESSAGE_MS_ZZIP>();
         m->sOutputFile = (r.u + "../../outside/z2.zip").c_str();
         m->sFileList.AddString((r.u + "mine.txt").c_str());
         return m;
       },
       [](TReceiveMessage* m) { return static_cast<MESSAGE_MS_ZZIP*>(m)->iErr; }, true},
      {"unzip from the cache into the user directory",
       [&] {
         auto* m = r.make<MESSAGE_MS_ZUNZIP>();
         // Both folders belong to the module, yet an archive from the cache may not be unpacked
         // into the user directory. Unpacking within the cache is accepted, as a later test shows.
         m->sFileName = (r.root + "cache/in-cache.zip").c_str();
         m->sOutputPath = (r.u + "c").c_str();
         return m;
       },
       [](TReceiveMessage* m) { return static_cast<MESSAGE_MS_ZUNZIP*>(m)->iErr; }, true},
      {"unzip outside",
       [&] {
         auto* m = r.make<MESSAGE_MS_ZUNZIP>();
         m->sFileName = (r.u + "slip.zip").c_str();
         // Here the archive may be read and the target is what is refused. The next case is the
         // reverse.
         m->sOutputPath = out.c_str();
         return m;
       },
       [](TReceiveMessage* m) { return static_cast<MESSAGE_MS_ZUNZIP*>(m)->iErr; }, true},
      {"unzip a foreign archive",
       [&] {
         auto* m = r.make<MESSAGE_MS_ZUNZIP>();
         m->sFileName = (out + "foreign.zip").c_str();
         m->sOutputPath = (r.u + "f").c_str();
         return m;
       },
       [](TReceiveMessage* m) { return static_cast<MESSAGE_MS_ZUNZIP*>(m)->iErr; }, true},
      {"list a foreign archive",
       [&] {
         auto* m = r.make<MESSAGE_MS_ZLIST>();
         m->sFileName = (out + "foreign.zip").c_str();
         return m;
       },
       [](TReceiveMessage* m) { return static_cast<MESSAGE_MS_ZLIST*>(m)->iErr; }, true},
      {"entries that slip out",
       [&] {
         auto* m = r.make<MESSAGE_MS_ZUNZIP>();
         m->sFileName = (r.u + "slip.zip").c_str();
         // Both paths of this request are allowed, so the refusal has to come from the entry names
         // while unpacking. Whether ok.txt was written is not checked.
         m->sOutputPath = (r.u + "x").c_str();
         return m;
       },
       [](TReceiveMessage* m) { return static_cast<MESSAGE_MS_ZUNZIP*>(m)->iErr; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TReceiveMessage> m(c.make());
    EXPECT_EQ(r.hook.exec(m.get()), 0);
    if (c.refusedByName) {
      EXPECT_EQ(c.answer(m.get()), -1);
    } else {
      EXPECT_NE(c.answer(m.get()), 0);
    }
  }
  EXPECT_FALSE(fs::exists(r.u + "z1.zip"));
  EXPECT_FALSE(fs::exists(out + "z2.zip"));
  // The refused request must not even have created its target folder.
  EXPECT_FALSE(fs::exists(r.u + "c"));
  // This and the next three lines look in the places where the climbing entries could have landed.
  EXPECT_FALSE(fs::exists(r.u + "escaped.txt"));
  EXPECT_FALSE(fs::exists(r.root + "user/escaped.txt"));
  EXPECT_FALSE(fs::exists(r.root + "up.txt"));
  EXPECT_FALSE(fs::exists(r.tmp.path() + "/up.txt"));
  // The two are foreign.txt and foreign.zip, both put there by the test itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

TEST(FileIo, CopiesTenMebibytesIntact) {
  Io r;
  // Ten times the size of the reads below, so the copy is read back in several pieces.
  std::string data(10 * 1024 * 1024, '\0');
  uint32_t x = 12345;
  for (char& ch : data) {
    // A fixed seed and wrapping unsigned arithmetic give the same bytes on each run. The top byte
    // is taken because the low bits of such a generator repeat after a short period, which could
    // hide a lost or swapped block.
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  r.put("big.bin", data);
  std::unique_ptr<MESSAGE_MS_FILECOPY> copy(r.copy(r.u + "big.bin", r.u + "big2.bin"));
  EXPECT_EQ(r.hook.exec(copy.get()), 0);
  // For a copy 0 means success, unlike the module's own archive messages, which answer 1.
  EXPECT_EQ(copy->bRet, 0x00);
  // Read back through a local handle, a mebibyte at a time.
  const int32_t h = r.open("l:" + r.u + "big2.bin");
  std::string back;
  for (;;) {
    std::unique_ptr<MESSAGE_MS_FILEREAD> m(r.make<MESSAGE_MS_FILEREAD>());
    m->handle = h;
    m->nBuffSize = 1024 * 1024;
    r.hook.exec(m.get());
    // At the end of the file a read answers 0, and a refused one answers -1. Both end the loop, so
    // an error cannot make it run forever.
    if (m->nRetSize <= 0) break;
    back.append(reinterpret_cast<const char*>(m->buffer.data), static_cast<size_t>(m->nRetSize));
  }
  EXPECT_EQ(r.size(h), std::make_pair(0, static_cast<int32_t>(data.size())));
  r.close(h);
  EXPECT_EQ(back.size(), data.size());
  // Compared as a plain condition, so that a failure does not print both ten-mebibyte strings.
  EXPECT_TRUE(back == data);
}

}  // namespace

// Every writer of the file services into the folders the web server serves
// (the user directory, the cache root) replaces its file whole: a watch of
// the folder sees the file moved there once and never written in place, a
// download begun before still gets the former bytes, and nothing written on
// the way is left behind.
TEST(FileIo, WritersIntoServedFoldersMoveTheirFilesThereWhole) {
  Io r;
  r.put("docs/a.txt", "first");
  r.put("member.txt", "packed text");
  fs::create_directories(r.root + "cache");
  WriteZip(r.u + "fresh.zip", {{"a.txt", "fresh"}});
  WriteZip(r.root + "cache/pics.zip", {{"p.txt", "fresh"}});
  // An archive of the module's own, then appended to below.
  std::unique_ptr<MESSAGE_MS_ZIPFILE> pack(r.make<MESSAGE_MS_ZIPFILE>());
  // In this message cSourceFile is the archive and cOutputFile the file packed into it.
  pack->cSourceFile = (r.u + "pack.msz").c_str();
  pack->cOutputFile = (r.u + "member.txt").c_str();
  ASSERT_EQ(r.hook.exec(pack.get()), 0);
  ASSERT_EQ(pack->bRet, 1);
  // Kept so that the appending case can compare the grown archive with its earlier state.
  const std::string packed = readAll(r.u + "pack.msz");
  r.put("more.txt", "appended");
  // From here on each target gets former content, since the test is about replacing a file that
  // someone may be reading.
  r.put("copy/a.txt", "former");
  r.put("unpacked/member.txt", "former");
  r.put("docs.zip", "former archive");
  r.put("created.txt", "former");
  r.put("opened.txt", "former");
  // This helper takes a path relative to the temporary directory, so that prefix and its slash are
  // cut from the root.
  r.tmp.write(r.root.substr(r.tmp.path().size() + 1) + "cache/pics/p.txt", "former");

  // Each writes one file of a folder; true when its answer is a success.
  const struct {
    const char* what;
    std::string folder, name;
    std::function<bool()> run;
    std::function<bool(const std::string&)> isNew;
  } writers[] = {
      {"a zip archive made again", r.u, "docs.zip",
       [&] {
         // The former docs.zip is plain text, so finding the ZIP signature at its start proves
         // that the file was replaced.
         std::unique_ptr<MESSAGE_MS_ZZIP2> m(r.make<MESSAGE_MS_ZZIP2>());
         m->sOutputFile = (r.u + "docs.zip").c_str();
         m->sFileList.AddString((r.u + "docs/a.txt").c_str());
         m->sBaseDir = (r.u + "docs").c_str();
         return r.hook.exec(m.get()) == 0 && m->iErr == 0;
       },
       [](const std::string& s) { return s.compare(0, 4, "PK\x03\x04") == 0; }},
      {"a zip archive unpacked over a file", r.u + "copy/", "a.txt",
       [&] {
         std::unique_ptr<MESSAGE_MS_ZUNZIP2> m(r.make<MESSAGE_MS_ZUNZIP2>());
         m->sFileName = (r.u + "fresh.zip").c_str();
         m->sOutputPath = (r.u + "copy").c_str();
         return r.hook.exec(m.get()) == 0 && m->iErr == 0;
       },
       [](const std::string& s) { return s == "fresh"; }},
      {"a zip archive unpacked in the cache root", r.root + "cache/pics/", "p.txt",
       [&] {
         std::unique_ptr<MESSAGE_MS_ZUNZIP> m(r.make<MESSAGE_MS_ZUNZIP>());
         m->sFileName = (r.root + "cache/pics.zip").c_str();
         m->sOutputPath = (r.root + "cache/pics").c_str();
         return r.hook.exec(m.get()) == 0 && m->iErr == 0;
       },
       [](const std::string& s) { return s == "fresh"; }},
      {"the module's own archive appended to", r.u, "pack.msz",
       [&] {
         // The same message that created the archive adds to it when it already exists. The result
         // must be longer and begin with the same eight bytes.
         std::unique_ptr<MESSAGE_MS_ZIPFILE> m(r.make<MESSAGE_MS_ZIPFILE>());
         m->cSourceFile = (r.u + "pack.msz").c_str();
         m->cOutputFile = (r.u + "more.txt").c_str();
         return r.hook.exec(m.get()) == 0 && m->bRet == 1;
       },
       [&](const std::string& s) { return s.size() > packed.size() && s.compare(0, 8, packed, 0, 8) == 0; }},
      {"the module's own archive unpacked over a file", r.u + "unpacked/", "member.txt",
       [&] {
         // The case before this one has already added more.txt, so the archive now holds two
         // members. Only member.txt is looked at.
         std::unique_ptr<MESSAGE_MS_UNZIPFILE> m(r.make<MESSAGE_MS_UNZIPFILE>());
         m->cPackedFile = (r.u + "pack.msz").c_str();
         m->cOutDir = (r.u + "unpacked").c_str();
         return r.hook.exec(m.get()) == 0 && m->bRet == 1;
       },
       [](const std::string& s) { return s == "packed text"; }},
      {"a local handle creating the file again", r.u, "created.txt",
       [&] {
         // Opened with this mode the file ends up holding only "fresh". The next case uses mode 0
         // and keeps the former text.
         const int32_t h = r.open("l:" + r.u + "created.txt", 0x08);
         const bool wrote = r.write(h, "fresh") == 5;
         // Until the close the path holds the former file.
         EXPECT_EQ(readAll(r.u + "created.txt"), "former");
         return wrote && r.close(h) == "\x01";
       },
       [](const std::string& s) { return s == "fresh"; }},
      {"a local handle writing on at the end", r.u, "opened.txt",
       [&] {
         const int32_t h = r.open("l:" + r.u + "opened.txt");
         // Origin 2 with offset 0 gives the length of "former", 6, and the nine bytes of " and
         // more" follow it.
         const bool wrote = r.seek(h, 0, 2) == 6 && r.write(h, " and more") == 9;
         EXPECT_EQ(readAll(r.u + "opened.txt"), "former");
         return wrote && r.close(h) == "\x01";
       },
       [](const std::string& s) { return s == "former and more"; }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    const std::string path = w.folder + w.name;
    const std::string former = readAll(path);
    // An empty former file would leave nothing to tell the old content from the new.
    ASSERT_FALSE(former.empty());
    // Opened before the writer runs and read only afterwards. A file moved into place leaves this
    // stream on the old one, while writing in place would change what it reads.
    std::ifstream download(path, std::ios::binary);
    // Started after the preparations and just before the run, so that only the writer's own
    // changes are counted.
    DirectoryWatch watch(w.folder);
    ASSERT_TRUE(watch.ok());
    EXPECT_TRUE(w.run());
    // The events have to be gathered before the counts are read.
    watch.collect();
    EXPECT_EQ(watch.writtenInPlace[w.name], 0);
    // Exactly one move: none would mean that the file was not replaced, and a second that readers
    // could have met an intermediate state.
    EXPECT_EQ(watch.movedThere[w.name], 1);
    EXPECT_TRUE(w.isNew(readAll(path)));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(download), std::istreambuf_iterator<char>()), former);
    for (const auto& e : fs::directory_iterator(w.folder))
      EXPECT_FALSE(wholefile::isTemporary(e.path().string())) << e.path();
  }
}

// Every writer that replaces a file whole takes any name its folder takes, up
// to the file system's 255 bytes, and the file it replaces keeps the mode the
// server gave it; a new file gets the mode any new file gets.
TEST(FileIo, WholeWritersTakeEveryNameAndKeepTheFormerMode) {
  Io r;
  fs::create_directories(r.u + "zip");
  fs::create_directories(r.u + "msz");
  // Each writes content under name (made of its own letter) and answers the
  // path it wrote, or "" when it failed.
  const struct {
    char letter;
    const char* what;
    std::function<std::string(const std::string& name, const std::string& content)> write;
  } writers[] = {
      {'s', "a store handle", [&](const std::string& name, const std::string& content) {
         const int32_t h = r.create(name);
         // The write has to take the whole content. A shorter count makes the writer report
         // failure.
         const bool ok = h > 0 && r.write(h, content) == static_cast<int32_t>(content.size());
         return ok && r.close(h) == "\x01" ? r.u + name : "";
       }},
      {'l', "a local handle", [&](const std::string& name, const std::string& content) {
         const int32_t h = r.open("l:" + r.u + name, 0x08);
         const bool ok = h > 0 && r.write(h, content) == static_cast<int32_t>(content.size());
         return ok && r.close(h) == "\x01" ? r.u + name : "";
       }},
      {'c', "a file copy", [&](const std::string& name, const std::string& content) {
         r.put("source.txt", content);
         std::unique_ptr<MESSAGE_MS_FILECOPY> m(r.copy(r.u + "source.txt", r.u + name));
         return r.hook.exec(m.get()) == 0 && m->bRet == 0 ? r.u + name : "";
       }},
      {'z', "a zip archive unpacked", [&](const std::string& name, const std::string& content) {
         // The archive is written anew for each call, with the name under test as its single
         // member.
         WriteZip(r.u + "in.zip", {{name, content}});
         std::unique_ptr<MESSAGE_MS_ZUNZIP2> m(r.make<MESSAGE_MS_ZUNZIP2>());
         m->sFileName = (r.u + "in.zip").c_str();
         m->sOutputPath = (r.u + "zip").c_str();
         return r.hook.exec(m.get()) == 0 && m->iErr == 0 ? r.u + "zip/" + name : "";
       }},
      {'m', "the module's own archive unpacked", [&](const std::string& name, const std::string& content) {
         // The source lies in the user directory and is unpacked into msz, so the file that comes
         // out is not the one that went in.
         r.put(name, content);
         // Packing into an existing archive appends to it, so the old one is removed to leave just
         // the current content.
         fs::remove(r.u + "in.msz");
         std::unique_ptr<MESSAGE_MS_ZIPFILE> pack(r.make<MESSAGE_MS_ZIPFILE>());
         pack->cSourceFile = (r.u + "in.msz").c_str();
         pack->cOutputFile = (r.u + name).c_str();
         if (r.hook.exec(pack.get()) != 0 || pack->bRet != 1) return std::string();
         std::unique_ptr<MESSAGE_MS_UNZIPFILE> m(r.make<MESSAGE_MS_UNZIPFILE>());
         m->cPackedFile = (r.u + "in.msz").c_str();
         m->cOutDir = (r.u + "msz").c_str();
         return r.hook.exec(m.get()) == 0 && m->bRet == 1 ? r.u + "msz/" + name : "";
       }},
      {'i', "an image stored in the cache", [&](const std::string& name, const std::string& content) {
         // The call answers a URL, which is empty on failure. The path on disk is put together
         // from the cache directory and the name.
         const std::string url = r.hook.resources->write_cache(
             reinterpret_cast<const unsigned char*>(content.data()), content.size(), name);
         return url.empty() ? std::string() : r.hook.resources->cache_dir + name;
       }},
  };
  // The mask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const auto modeOf = [](const std::string& path) { return static_cast<int>(fs::status(path).permissions()); };
  for (const auto& w : writers) {
    // The lengths crowd towards 255, where a temporary name built by adding to the final one would
    // no longer fit.
    for (const size_t length : {100, 200, 241, 245, 250, 255}) {
      SCOPED_TRACE(std::string(w.what) + ", a name of " + std::to_string(length) + " bytes");
      // One letter, length - 5 fillers and the four bytes of ".txt" add up to length: for 100 that
      // is 1 + 95 + 4. The letter keeps the writers' files apart.
      const std::string name = std::string(1, w.letter) + std::string(length - 5, 'n') + ".txt";
      const std::string made = w.write(name, "first");
      // Records the failure and goes on, so the remaining lengths and writers are still tried.
      if (made.empty()) {
        ADD_FAILURE() << "not written";
        continue;
      }
      EXPECT_EQ(readAll(made), "first");
      // With a mask of 022, for example, a new file has mode 0644.
      EXPECT_EQ(modeOf(made), 0666 & ~static_cast<int>(mask));
      // The mode the server sets, in the user directory through its message.
      if (made.compare(0, r.u.size(), r.u) == 0) {
        std::unique_ptr<MESSAGE_MS_FILECHMOD> chmod(r.chmod(made, 0604));
        EXPECT_EQ(r.hook.exec(chmod.get()), 0);
        EXPECT_EQ(chmod->bOk, 1);
      } else {
        fs::permissions(made, static_cast<fs::perms>(0604));
      }
      // Moving a new file into place would bring that file's own mode along, so the writer has to
      // carry 0604 over. Under a mask such as 022, losing it would show as 0644.
      EXPECT_EQ(w.write(name, "second"), made);
      EXPECT_EQ(readAll(made), "second");
      EXPECT_EQ(modeOf(made), 0604);
      // The folder is taken from the path actually written, because the writers use different
      // ones.
      const std::string folder = made.substr(0, made.rfind('/'));
      for (const auto& e : fs::directory_iterator(folder))
        EXPECT_FALSE(wholefile::isTemporary(e.path().string())) << e.path();
    }
  }
}
