/*
 * Checks the archive class tMSZip from both sides: archives it writes are taken apart byte by
 * byte, and archives put together by handArchive are given to it to read. An archive is an 8-byte
 * head, the members, a trailer with password and member table, and last the trailer's length T, so
 * the tests find the trailer at size - 4 - T. The helpers pack and unpack each use a new tMSZip,
 * which reads the file in its constructor; packing onto an existing archive therefore appends.
 * Failures show in three ways: badFile after construction, a false result, or a thrown int when a
 * member's data breaks off or does not check out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "archives_util.h"
#include "legacy_formats.h"
#include "lib_base/msassert.h"
#include "lib_gzip/tmszip.h"

namespace {

// stored is the path written beside the name; the older signature has no field for it, so it is
// dropped there.
struct HandMember {
  std::string name;
  std::string stored;
  std::string data;
  uint32_t origSize;
};

// An archive written from the layout, for the older signature, members of
// other formats and damaged tables.
std::string handArchive(uint32_t signature, const std::vector<HandMember>& members, const std::string& password = "") {
  std::string s;
  putLE32(s, signature);
  // The second word of the head must be zero; another value is reported as an invalid signature
  // too.
  putLE32(s, 0);
  std::vector<std::pair<uint32_t, uint32_t>> pos;
  for (const HandMember& m : members) {
    uint32_t start = uint32_t(s.size());
    s += m.data;
    // The end is the offset just past the member's last byte, which here is also the start of the
    // next member.
    pos.emplace_back(start, uint32_t(s.size()));
  }
  std::string t;
  // The length leaves out the closing zero. For an empty password the 0 stands alone, with neither
  // text nor closing zero after it.
  putLE32(t, uint32_t(password.size()));
  if (!password.empty()) {
    std::string p = password;
    // Every eighth character stays as it is, and the key starts again after it: index 7 is stored
    // plain and index 8 uses key byte 0.
    for (size_t i = 0; i < p.size(); ++i)
      if (i % 8 < 7) p[i] = char(p[i] ^ cZipKey[i % 8]);
    t += p + '\0';
  }
  putLE32(t, uint32_t(members.size()));
  for (size_t i = 0; i < members.size(); ++i) {
    // Unlike the password length, the name lengths count the closing zero.
    putLE32(t, uint32_t(members[i].name.size() + 1));
    t += members[i].name + '\0';
    if (signature == tMSZip::kSignature) {
      putLE32(t, uint32_t(members[i].stored.size() + 1));
      t += members[i].stored + '\0';
    }
    putLE32(t, pos[i].first);
    putLE32(t, pos[i].second);
    putLE32(t, members[i].origSize);
  }
  // The size is taken before this word is added, so T does not count its own four bytes.
  putLE32(t, uint32_t(t.size()));
  return s + t;
}

std::string gunzip(const std::string& member) {
  z_stream zs{};
  // 31 is the largest window, 15, plus 16 for a gzip wrapper. zlib then checks the CRC and length
  // as well, so Z_STREAM_END vouches for the trailer.
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  // The buffer is fixed at 4 MiB; a larger member would not reach Z_STREAM_END in the single call.
  std::string out(4 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  zs.avail_in = uInt(member.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

bool pack(const std::string& archive, const std::vector<std::string>& files, const char* password = "") {
  // An existing archive at this path is read here, and the files added below go in after its
  // members. A refused file ends the call before anything is compressed.
  tMSZip zip(tString(archive.c_str()), password, 1);
  for (const std::string& f : files)
    if (!zip.ZipAdd(tString(), tString(f.c_str()), 0, 1)) return false;
  return zip.DoCompress();
}

bool unpack(const std::string& archive, const std::string& dir, const char* password = "") {
  tMSZip zip(tString(archive.c_str()), password, 1);
  // False means a bad archive or a refused member. A member whose data is broken throws an int
  // through this call instead.
  return zip.Extract(tString(dir.c_str()));
}

TEST(MSZip, NewArchiveLayoutIsExact) {
  TempDir tmp;
  std::string src = tmp.write("data.txt", "some data");
  // A fixed time with four different bytes shows the byte order in the header: 78 56 34 12.
  struct timespec times[2] = {{0x12345678, 0}, {0x12345678, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  std::string archive = tmp / "a.msz";
  ASSERT_TRUE(pack(archive, {src}, "secret"));
  std::string a = readAll(archive);

  ASSERT_EQ(a.substr(0, 8), bytes({0x44, 0x42, 0x41, 0x40, 0, 0, 0, 0}));
  // The gzip member: magic, deflate, name flag, the source's time, extra
  // flags 0, OS 3, the base name.
  EXPECT_EQ(a.substr(8, 10), bytes({0x1f, 0x8b, 8, 8, 0x78, 0x56, 0x34, 0x12, 0, 3}));
  EXPECT_EQ(a.substr(18, 9), std::string("data.txt\0", 9));
  uint32_t t = getLE32(a, a.size() - 4);
  // Everything between offset 8 and this one is member data.
  size_t trailer = a.size() - 4 - t;
  std::string expected;
  putLE32(expected, 6);
  std::string scrambled = "secret";
  // Six characters do not reach the plain eighth one, so each is changed by its own key byte.
  for (int i = 0; i < 6; ++i) scrambled[i] = char(scrambled[i] ^ cZipKey[i]);
  expected += scrambled + '\0';
  putLE32(expected, 1);
  putLE32(expected, 9);
  expected += std::string("data.txt\0", 9);
  putLE32(expected, 9);
  expected += std::string("data.txt\0", 9);
  // The member starts right after the 8-byte head and ends where the trailer begins; the last word
  // is the 9 bytes of "some data". The whole trailer comes to 53 bytes: 11 for the password, 4 for
  // the count, 13 for each of the two names and 12 for these three words.
  putLE32(expected, 8);
  putLE32(expected, uint32_t(trailer));
  putLE32(expected, 9);
  EXPECT_EQ(a.substr(trailer, t), expected);
  EXPECT_EQ(t, expected.size());
  // Any reader of RFC 1952 takes the member.
  EXPECT_EQ(gunzip(a.substr(8, trailer - 8)), "some data");
}

TEST(MSZip, EmptyFileMemberIsTheSmallestStream) {
  TempDir tmp;
  std::string src = tmp.write("dir/empty", "");
  std::string archive = tmp / "e.msz";
  ASSERT_TRUE(pack(archive, {src}));
  std::string a = readAll(archive);
  size_t trailer = a.size() - 4 - getLE32(a, a.size() - 4);
  std::string member = a.substr(8, trailer - 8);
  EXPECT_EQ(member.substr(10, 6), std::string("empty\0", 6));  // the base name only
  // The CRC and the length of no data are both zero.
  EXPECT_EQ(member.substr(member.size() - 8), std::string(8, '\0'));
  EXPECT_EQ(gunzip(member), "");
}

TEST(MSZip, SeveralMembersRoundTrip) {
  TempDir tmp;
  // The sizes and contents cover an empty file, a single byte, a mebibyte that does not shrink, a
  // long text that does, and data with zero bytes and the gzip magic inside, which must not be
  // taken for a string's end or a new member.
  std::vector<std::pair<std::string, std::string>> files = {
      {"empty.txt", ""},
      {"one.bin", "x"},
      {"mib.bin", noise(1 << 20, 7)},
      {"text.txt", acgt(300000)},
      {"binary.bin", bytes({0, 1, 2, 0xff, 0xfe, 0, 0x1f, 0x8b}) + noise(1000, 3)},
  };
  std::vector<std::string> paths;
  // The sources lie under src/ but come out directly under out/, since only the base name is
  // stored.
  for (auto& f : files) paths.push_back(tmp.write("src/" + f.first, f.second));
  std::string archive = tmp / "many.msz";
  ASSERT_TRUE(pack(archive, paths, "pw"));
  ASSERT_TRUE(unpack(archive, tmp / "out", "pw"));
  for (auto& f : files) EXPECT_TRUE(readAll(tmp / ("out/" + f.first)) == f.second) << f.first;
}

TEST(MSZip, Passwords) {
  TempDir tmp;
  std::string src = tmp.write("p.txt", "protected");
  std::string archive = tmp / "p.msz";
  // Nine characters: 0 to 6 and 8 scrambled, 7 stored as it is.
  ASSERT_TRUE(pack(archive, {src}, "abcdefghi"));
  std::string a = readAll(archive);
  size_t trailer = a.size() - 4 - getLE32(a, a.size() - 4);
  EXPECT_EQ(getLE32(a, trailer), 9u);
  // Skips the length word and takes the nine characters with their closing zero.
  std::string stored = a.substr(trailer + 4, 10);
  EXPECT_EQ(stored[7], 'h');
  EXPECT_EQ(stored[8], char('i' ^ cZipKey[0]));
  EXPECT_EQ(stored[0], char('a' ^ cZipKey[0]));
  EXPECT_EQ(stored[9], '\0');

  {
    LogCapture prints;
    // The wrong password is the right one without its last character, so a check that stopped at
    // the shorter length would let it through.
    tMSZip wrong(tString(archive.c_str()), "abcdefgh", 1);
    // A wrong password does not throw. The constructor marks the object and prints the same text
    // it keeps in errorText, and Extract then returns false without creating a file.
    EXPECT_TRUE(wrong.badFile);
    std::string text = "Invalid password on file " + archive + ".";
    EXPECT_EQ(wrong.errorText.c_str(), text);
    EXPECT_EQ(prints.str(), "\n" + text + "\n");
    EXPECT_FALSE(wrong.Extract(tString((tmp / "out").c_str())));
    EXPECT_FALSE(exists(tmp / "out/p.txt"));
    // Writing into it fails on the read-only archive and changes nothing.
    std::string other = tmp.write("other.txt", "other");
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
          if (wrong.ZipAdd(tString(), tString(other.c_str()), 0, 1)) wrong.DoCompress();
        },
        int);
    testing::internal::GetCapturedStderr();
    // The archive must still be the same byte for byte, and the right password must still open it
    // below.
    EXPECT_EQ(readAll(archive), a);
  }
  EXPECT_TRUE(unpack(archive, tmp / "out", "abcdefghi"));
  EXPECT_EQ(readAll(tmp / "out/p.txt"), "protected");

  // No password: L = 0, and any password is then wrong.
  std::string open = tmp / "open.msz";
  ASSERT_TRUE(pack(open, {src}));
  std::string o = readAll(open);
  EXPECT_EQ(getLE32(o, o.size() - 4 - getLE32(o, o.size() - 4)), 0u);
  // An archive without a password does not ignore one that is given.
  tMSZip withPassword(tString(open.c_str()), "x", 1);
  EXPECT_TRUE(withPassword.badFile);
}

TEST(MSZip, AppendingAddsAfterTheOldMembers) {
  TempDir tmp;
  std::string first = tmp.write("first.txt", acgt(5000));
  std::string second = tmp.write("second.txt", "second");
  std::string archive = tmp / "app.msz";
  ASSERT_TRUE(pack(archive, {first}));
  // A second object opens the finished archive, so the first member's place must survive through
  // the table alone.
  ASSERT_TRUE(pack(archive, {second}));
  tMSZip zip(tString(archive.c_str()), "", 1);
  ASSERT_TRUE(zip.headerRead);
  ASSERT_EQ(zip.files.Count(), 2);
  // The appended member starts one byte beyond the recorded end of the one before. That end is
  // itself already past the last byte, so a byte lies between the two, and a reader has to go by
  // the table and not expect members to touch.
  EXPECT_EQ(zip.files[1]->startPos, zip.files[0]->endPos + 1);
  std::string a = readAll(archive);
  // The trailer follows the last member directly, as in a new archive.
  EXPECT_EQ(uint32_t(zip.files[1]->endPos), a.size() - 4 - getLE32(a, a.size() - 4));
  ASSERT_TRUE(zip.Extract(tString((tmp / "out").c_str())));
  EXPECT_EQ(readAll(tmp / "out/first.txt"), acgt(5000));
  EXPECT_EQ(readAll(tmp / "out/second.txt"), "second");
}

TEST(MSZip, OlderLayoutExtractsAndIsRewrittenOnAppend) {
  TempDir tmp;
  // The member is one the module's own writer made.
  std::string src = tmp.write("src/old.txt", "old member");
  ASSERT_TRUE(pack(tmp / "tmp.msz", {src}));
  std::string fresh = readAll(tmp / "tmp.msz");
  size_t trailer = fresh.size() - 4 - getLE32(fresh, fresh.size() - 4);
  std::string member = fresh.substr(8, trailer - 8);

  // With the older signature the empty stored name is not written at all, so each table entry has
  // one field less.
  std::string archive = tmp.write("old.msz", handArchive(tMSZip::kOldSignature, {{"old.txt", "", member, 10}}));
  ASSERT_TRUE(unpack(archive, tmp / "out"));
  EXPECT_EQ(readAll(tmp / "out/old.txt"), "old member");

  std::string added = tmp.write("src/new.txt", "new member");
  ASSERT_TRUE(pack(archive, {added}));
  std::string a = readAll(archive);
  // The append writes the newer signature, and the whole table then has to be in the newer layout,
  // including the entry of the old member.
  EXPECT_EQ(getLE32(a, 0), tMSZip::kSignature);
  tMSZip zip(tString(archive.c_str()), "", 1);
  ASSERT_EQ(zip.files.Count(), 2);
  // The old member had no stored name to carry over, so it stays empty and extraction falls back
  // on the plain name.
  EXPECT_TRUE(zip.files[0]->storedName.IsEmpty());
  EXPECT_STREQ(zip.files[1]->storedName.c_str(), "new.txt");
  // A destination may end in a slash or not; the other tests mostly leave it out.
  ASSERT_TRUE(zip.Extract(tString((tmp / "out2/").c_str())));
  EXPECT_EQ(readAll(tmp / "out2/old.txt"), "old member");
  EXPECT_EQ(readAll(tmp / "out2/new.txt"), "new member");
}

TEST(MSZip, LegacyMembersExtract) {
  TempDir tmp;
  std::string text = acgt(40000);
  // Each member is in a different format, LZW, pack and LZH, so the decoder must be chosen per
  // member. The first entry also shows that a stored path wins over the name; the empty ones leave
  // the name in use.
  std::string archive = tmp.write(
      "legacy.msz", handArchive(tMSZip::kSignature, {{"a.txt", "z/a.txt", fixture("acgt.Z"), uint32_t(text.size())},
                                                     {"b.txt", "", packAB("aab"), 3},
                                                     {"c.txt", "", lzhMatch(), 11}}));
  ASSERT_TRUE(unpack(archive, tmp / "out"));
  EXPECT_TRUE(readAll(tmp / "out/z/a.txt") == text);
  EXPECT_EQ(readAll(tmp / "out/b.txt"), "aab");
  EXPECT_EQ(readAll(tmp / "out/c.txt"), std::string(11, 'a'));
}

TEST(MSZip, AddingRefusals) {
  TempDir tmp;
  std::string src = tmp.write("dup.txt", "x");
  tMSZip zip(tString((tmp / "r.msz").c_str()), "", 1);
  EXPECT_TRUE(zip.ZipAdd(tString(), tString(src.c_str()), 0, 0));
  // The first add has only queued the file, so the duplicate is found among the waiting entries
  // and not in an archive on disk.
  EXPECT_FALSE(zip.ZipAdd(tString(), tString(src.c_str()), 0, 0));  // same stored name
  // A directory is refused, and so is a missing file on the next line; both show at ZipAdd, before
  // any compression.
  EXPECT_FALSE(zip.ZipAdd(tString(), tString(tmp.path().c_str()), 0, 1));
  EXPECT_FALSE(zip.ZipAdd(tString(), tString((tmp / "missing").c_str()), 0, 1));
  tMSZip none(tString((tmp / "none.msz").c_str()), "", 1);
  // With nothing added there is nothing to write, and that counts as a failure.
  EXPECT_FALSE(none.DoCompress());
}

TEST(MSZip, ExtractionPaths) {
  TempDir tmp;
  std::string gzMember;
  {
    std::string src = tmp.write("s/c.txt", "deep");
    ASSERT_TRUE(pack(tmp / "g.msz", {src}));
    std::string a = readAll(tmp / "g.msz");
    // Drops the 8-byte head and the trailer, which leaves the bare gzip member for use in
    // hand-written archives.
    gzMember = a.substr(8, a.size() - 4 - getLE32(a, a.size() - 4) - 8);
  }
  std::string archive = tmp.write("p.msz", handArchive(tMSZip::kSignature, {{"c.txt", "a/b/c.txt", gzMember, 4}}));
  ASSERT_TRUE(unpack(archive, tmp / "out"));
  EXPECT_EQ(readAll(tmp / "out/a/b/c.txt"), "deep");
  // The file already there is longer than "deep", so any leftover of it would show in the
  // comparison.
  tmp.write("out2/a/b/c.txt", "an older and longer file");
  ASSERT_TRUE(unpack(archive, tmp / "out2/"));
  EXPECT_EQ(readAll(tmp / "out2/a/b/c.txt"), "deep");

  // Names that would leave the target, and links on the way, are refused.
  for (const char* name : {"../evil.txt", "a/../../evil.txt", "..\\evil.txt"}) {
    std::string bad = tmp.write("bad.msz", handArchive(tMSZip::kSignature, {{"c.txt", name, gzMember, 4}}));
    // The target lies two levels down, so an escape by one level would land in t/evil.txt and one
    // by two levels in evil.txt, both inside the temporary directory where they can be looked for.
    // The last name shows that a backslash counts as a separator.
    EXPECT_FALSE(unpack(bad, tmp / "t/out")) << name;
    EXPECT_FALSE(exists(tmp / "t/evil.txt")) << name;
    EXPECT_FALSE(exists(tmp / "evil.txt")) << name;
  }
  std::string rooted = tmp.write("rooted.msz", handArchive(tMSZip::kSignature, {{"c.txt", "/r.txt", gzMember, 4}}));
  // A leading slash is not refused: the path is taken below the destination.
  ASSERT_TRUE(unpack(rooted, tmp / "rt"));
  EXPECT_EQ(readAll(tmp / "rt/r.txt"), "deep");

  std::filesystem::create_directories(tmp / "elsewhere");
  std::filesystem::create_directories(tmp / "l");
  ::symlink((tmp / "elsewhere").c_str(), (tmp / "l/a").c_str());
  // The stored path begins with a/, which is a link here. Following it would create b inside
  // elsewhere, so extraction must stop before making directories.
  EXPECT_FALSE(unpack(archive, tmp / "l"));
  EXPECT_FALSE(exists(tmp / "elsewhere/b"));
  // A link where the file goes is replaced, not followed.
  tmp.write("outside.txt", "keep");
  std::filesystem::create_directories(tmp / "k/a/b");
  ::symlink((tmp / "outside.txt").c_str(), (tmp / "k/a/b/c.txt").c_str());
  ASSERT_TRUE(unpack(archive, tmp / "k"));
  EXPECT_EQ(readAll(tmp / "outside.txt"), "keep");
  EXPECT_EQ(readAll(tmp / "k/a/b/c.txt"), "deep");

  // An empty destination is the string assertion.
  tMSZip zip(tString(archive.c_str()), "", 1);
  tString empty;
  try {
    // The assertion is thrown as a pointer, so the handler catches a pointer and has to delete it.
    zip.ExtractFile(empty, 0);
    ADD_FAILURE() << "no assertion";
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->message, "string index out of bounds");
    delete e;
  }
}

TEST(MSZip, BadMembersFailTheExtraction) {
  TempDir tmp;
  std::string src = tmp.write("s/m.txt", acgt(1000));
  ASSERT_TRUE(pack(tmp / "g.msz", {src}));
  std::string a = readAll(tmp / "g.msz");
  std::string member = a.substr(8, a.size() - 4 - getLE32(a, a.size() - 4) - 8);

  {
    std::string archive = tmp.write("u.msz", handArchive(tMSZip::kSignature, {{"m.txt", "", "NOT A MEMBER", 12}}));
    testing::internal::CaptureStderr();
    // A member in no known format is refused, so extraction returns false; the damaged ones below
    // throw an int.
    EXPECT_FALSE(unpack(archive, tmp / "o1"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(": not in gzip format\n"), std::string::npos);
  }
  {
    std::string bad = member;
    // The first byte of the member's CRC. The deflate data stays good, so the whole text is
    // written before the check fails.
    bad[bad.size() - 8] ^= 1;
    std::string archive = tmp.write("c.msz", handArchive(tMSZip::kSignature, {{"m.txt", "", bad, 1000}}));
    LogCapture prints;
    EXPECT_THROW(unpack(archive, tmp / "o2"), int);
    EXPECT_NE(prints.str().find("invalid compressed data--crc error"), std::string::npos);
    EXPECT_EQ(readAll(tmp / "o2/m.txt"), acgt(1000));  // what was written stays
  }
  {
    // The table says 10 bytes; the member holds 1000.
    std::string archive = tmp.write("b.msz", handArchive(tMSZip::kSignature, {{"m.txt", "", member, 10}}));
    LogCapture prints;
    EXPECT_THROW(unpack(archive, tmp / "o3"), int);
    EXPECT_NE(prints.str().find("invalid compressed data--length error"), std::string::npos);
  }
  {
    // A member cut short by its table ends at its end, not in the next one.
    std::string both = handArchive(tMSZip::kSignature, {{"m.txt", "", member, 1000}, {"n.txt", "", member, 1000}});
    uint32_t t = getLE32(both, both.size() - 4);
    // The steps are 8 for the password length and the count, 4 for the name length, 6 for "m.txt"
    // with its zero, 4 for the stored length and 1 for the empty stored name. The end position
    // follows four bytes later.
    size_t entry = both.size() - 4 - t + 8 + 4 + 6 + 4 + 1;  // startPos of the first entry
    std::string cut = both;
    std::string end;
    // Five bytes less cuts into the 8-byte gzip trailer, so the text decodes in full and only the
    // CRC and length run short. The next member begins in the file at the old end, so reading on
    // would find bytes instead of an end.
    putLE32(end, getLE32(both, entry + 4) - 5);
    cut.replace(entry + 4, 4, end);
    std::string archive = tmp.write("t.msz", cut);
    LogCapture prints;
    EXPECT_THROW(unpack(archive, tmp / "o4"), int);
    EXPECT_NE(prints.str().find("unexpected end of file"), std::string::npos) << prints.str();
  }
}

TEST(MSZip, DamagedHeadsAndTables) {
  TempDir tmp;
  LogCapture prints;
  // The 20 zero bytes make the file long enough to be judged by its signature and not as too
  // short.
  std::string bad1 = tmp.write("sig1.msz", bytes({1, 2, 3, 4, 0, 0, 0, 0}) + std::string(20, '\0'));
  tMSZip z1(tString(bad1.c_str()), "", 1);
  EXPECT_TRUE(z1.badFile);
  EXPECT_EQ(std::string(z1.errorText.c_str()), "Signature invalid(1) on file " + bad1 + ".");
  EXPECT_NE(prints.str().find("\nInvalid file signature - " + bad1 + "\n"), std::string::npos);
  // The first word is right and the second is 1, which gives the message its number 2.
  std::string bad2 = tmp.write("sig2.msz", bytes({0x44, 0x42, 0x41, 0x40, 1, 0, 0, 0}) + std::string(20, '\0'));
  tMSZip z2(tString(bad2.c_str()), "", 1);
  EXPECT_EQ(std::string(z2.errorText.c_str()), "Signature invalid(2) on file " + bad2 + ".");

  // Missing or too short: a fresh archive, nothing marked.
  tMSZip fresh(tString((tmp / "missing.msz").c_str()), "", 1);
  EXPECT_FALSE(fresh.badFile);
  // Two bytes cannot hold a head, and such a file is treated like a missing one, not as a damaged
  // archive.
  tMSZip shortFile(tString(tmp.write("short.msz", "DB").c_str()), "", 1);
  EXPECT_FALSE(shortFile.badFile);

  std::string good = handArchive(tMSZip::kSignature, {{"m.txt", "m.txt", "member bytes", 12}});
  size_t trailer = good.size() - 4 - getLE32(good, good.size() - 4);
  // Overwrites one 32-bit field of the good archive, so each case below has a single fault.
  auto patched = [&](size_t at, uint32_t v) {
    std::string s = good;
    std::string w;
    putLE32(w, v);
    s.replace(at, 4, w);
    return s;
  };
  // Counted from the trailer, the password length is at 0, the count at 4, the name length at 8,
  // the start position at 28 and the end position at 32. A start of 2 would lie inside the 8-byte
  // head. A name length of 900 fits the name buffer but runs past the trailer.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"T past the start", patched(good.size() - 4, 0x7fffffff)},
      {"T too small", patched(good.size() - 4, 3)},
      {"password longer than the trailer", patched(trailer, 0xfffffff0)},
      {"count beyond the trailer", patched(trailer + 4, 0x10000000)},
      {"member past the trailer", patched(trailer + 8 + 4 + 6 + 4 + 6 + 4, uint32_t(trailer + 100))},
      {"member before the head", patched(trailer + 8 + 4 + 6 + 4 + 6, 2)},
      {"name length past the trailer", patched(trailer + 8, 900)},
  };
  for (auto& d : damaged) {
    std::string path = tmp.write("d.msz", d.second);
    tMSZip z(tString(path.c_str()), "", 1);
    EXPECT_TRUE(z.badFile) << d.first;
    // One bad field discards the whole table, so no entry of a damaged archive can be extracted.
    EXPECT_EQ(z.files.Count(), 0) << d.first;
    EXPECT_EQ(std::string(z.errorText.c_str()), "Damaged member table on file " + path + ".") << d.first;
    EXPECT_FALSE(z.Extract(tString((tmp / "o").c_str())));
  }
  // A name length above the 1024-byte buffer is the overrun assertion.
  std::string path = tmp.write("n.msz", patched(trailer + 8, 1025));
  // 1025 is one more than the buffer holds. This is caught before the damage check above can mark
  // the file, and it leaves the constructor as an exception.
  try {
    tMSZip z(tString(path.c_str()), "", 1);
    ADD_FAILURE() << "no assertion";
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->message, "tAutoChar::CheckBuffer() ERROR - *** BUFFER OVERRUN ***");
    delete e;
  }
}

TEST(MSZip, WritingOverALongerFile) {
  TempDir tmp;
  std::string archive = tmp.write("w.msz", std::string(100000, 'q'));
  std::string src = tmp.write("w.txt", "short");
  tMSZip zip(tString(archive.c_str()), "", 1);
  EXPECT_TRUE(zip.badFile);  // not an archive: written afresh
  ASSERT_TRUE(zip.ZipAdd(tString(), tString(src.c_str()), 0, 1));
  ASSERT_TRUE(zip.DoCompress());
  std::string a = readAll(archive);
  // The new archive is far shorter than the 100000 bytes it replaces, so the old tail has to be
  // cut off. Left in place, it would also hide the trailer length, which is read from the end of
  // the file.
  EXPECT_LT(a.size(), 200u);
  EXPECT_EQ(a.find("qqqq"), std::string::npos);  // nothing of the old content
  EXPECT_TRUE(unpack(archive, tmp / "out"));
  EXPECT_EQ(readAll(tmp / "out/w.txt"), "short");
}

TEST(MSZip, DeleteAfterRemovesTheSourceOnly) {
  TempDir tmp;
  std::string src = tmp.write("src/gone.txt", "gone");
  // A file of the same name in the working directory is no source.
  std::string twin = tmp.write("cwd/gone.txt", "stays");
  // The working directory belongs to the whole process, so it is changed back before the later
  // checks.
  ASSERT_EQ(::chdir((tmp / "cwd").c_str()), 0);
  tMSZip zip(tString((tmp / "d.msz").c_str()), "", 1);
  // The third argument asks for the source to be deleted once it is archived. The deletion has to
  // go by the full path: by base name alone it would hit the twin here.
  ASSERT_TRUE(zip.ZipAdd(tString(), tString(src.c_str()), 1, 1));
  ASSERT_TRUE(zip.DoCompress());
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(readAll(twin), "stays");
  // The file is there and its name is new, so the refusal comes from the object: after DoCompress
  // it takes no more files.
  EXPECT_FALSE(zip.ZipAdd(tString(), tString(tmp.write("late.txt", "x").c_str()), 0, 1));
  EXPECT_TRUE(unpack(tmp / "d.msz", tmp / "out"));
  EXPECT_EQ(readAll(tmp / "out/gone.txt"), "gone");
}

// Archive requests of two terminals at once: each packs and unpacks its own
// archives side by side with the other.
TEST(MSZip, TwoRequestsAtOnce) {
  TempDir tmp;
  auto worker = [&](int id, bool* ok) {
    *ok = true;
    for (int round = 0; round < 4 && *ok; ++round) {
      // The tag keeps sources, archives and output directories apart, so the threads share only
      // the module itself.
      std::string tag = std::to_string(id) + "_" + std::to_string(round);
      // Length and ending differ for each thread and round (21000 letters for the first, 22000 for
      // the second in round 0), so data mixed between the two would not compare equal.
      std::string content = acgt(20000 + id * 1000 + round) + tag;
      std::string src = tmp.write("src" + tag + "/f.txt", content);
      std::string archive = tmp / ("a" + tag + ".msz");
      *ok = pack(archive, {src}, "pw") && unpack(archive, tmp / ("out" + tag), "pw") &&
            readAll(tmp / ("out" + tag + "/f.txt")) == content;
    }
  };
  bool ok1 = false, ok2 = false;
  std::thread t1(worker, 1, &ok1);
  std::thread t2(worker, 2, &ok2);
  // Both threads write through pointers to ok1 and ok2, so they must have ended before the flags
  // are read.
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

}  // namespace
