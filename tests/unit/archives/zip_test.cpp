/*
 * These tests drive tFileCompress, and the static helpers of tZip, against real files in a fresh
 * TempDir for each test. The helper compress() packs source paths into an archive, and
 * entryNames() lists it again so that stored names can be compared. Other checks unpack the
 * archive and compare the contents, or open it with minizip directly to look at the entry header.
 * Failure tests pin exact return codes and printed messages, so changing either in the library
 * breaks them.
 */
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archives_util.h"
#include "lib_base/filecompress.h"
#include "lib_base/list.h"

namespace {

std::vector<std::string> entryNames(const std::string& archive) {
  std::vector<std::string> names;
  tFileCompress zip(nullptr);
  tStringList list;
  EXPECT_EQ(zip.ListFiles(archive.c_str(), list, nullptr), 0);
  // The listing alternates name and size, two strings per entry, so the even positions are the
  // names.
  for (int32_t i = 0; i < list.GetCount(); i += 2) names.push_back(list.GetString(i));
  return names;
}

int compress(const std::string& archive, const std::vector<std::string>& files, const char* base = nullptr,
             const char* password = nullptr) {
  tStringList list;
  for (const std::string& f : files) list.AddString(f.c_str());
  tFileCompress zip(nullptr);
  return zip.Compress(archive.c_str(), list, base, password);
}

TEST(Zip, ArchiveNames) {
  TempDir tmp;
  std::string src = tmp.write("a.txt", "a");
  // The archive names below are relative, so they resolve against the working directory. That
  // directory belongs to the whole process, hence the return to "/" at the end.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // "out" has no dot and gains ".zip"; "./plain" and "out.arc" each contain one and are used as
  // they stand.
  EXPECT_EQ(compress("out", {src}), 0);
  EXPECT_TRUE(exists(tmp / "out.zip"));
  EXPECT_EQ(compress("./plain", {src}), 0);
  EXPECT_TRUE(exists(tmp / "plain"));
  EXPECT_EQ(compress("out.arc", {src}), 0);
  EXPECT_TRUE(exists(tmp / "out.arc"));
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(Zip, StoredNames) {
  TempDir tmp;
  std::string a = tmp.write("home/u/data/a.txt", "a");
  std::string b = tmp.write("C:/dir/f.txt", "f");
  std::string archive = tmp / "n.zip";
  // The base path goes wherever it stands; then all up to a colon; then leading separators.
  EXPECT_EQ(compress(archive, {a}, (tmp / "home/u/").c_str()), 0);
  EXPECT_EQ(entryNames(archive), std::vector<std::string>{"data/a.txt"});
  // With no base the path ends in "/C:/dir/f.txt": cutting through the colon leaves "/dir/f.txt",
  // then the leading slash goes. Packing into the same archive replaces it, so data/a.txt is no
  // longer listed.
  EXPECT_EQ(compress(archive, {b}), 0);
  EXPECT_EQ(entryNames(archive), std::vector<std::string>{"dir/f.txt"});
}

TEST(Zip, RoundTripsWithAndWithoutPassword) {
  TempDir tmp;
  // The sizes run from nothing to 1 MiB, and binary.bin starts with a zero byte, which would end
  // the content early if it were handled as a C string.
  std::vector<std::pair<std::string, std::string>> files = {
      {"empty.txt", ""},
      {"one.bin", "1"},
      {"mib.bin", noise(1 << 20, 11)},
      {"d/e/text.txt", acgt(200000)},
      {"binary.bin", bytes({0, 0xff, 0x50, 0x4b, 3, 4}) + noise(5000, 5)},
  };
  std::vector<std::string> paths;
  for (auto& f : files) paths.push_back(tmp.write("src/" + f.first, f.second));
  // The cast gives both elements the type const char*; a bare nullptr beside a string literal
  // would not form a list.
  for (const char* password : {static_cast<const char*>(nullptr), "pa55word"}) {
    std::string archive = tmp / (password ? "secret.zip" : "plain.zip");
    ASSERT_EQ(compress(archive, paths, (tmp / "src/").c_str(), password), 0);
    tFileCompress zip(nullptr);
    std::string out = tmp / (password ? "out_secret" : "out_plain");
    ASSERT_EQ(zip.UnCompress(archive.c_str(), out.c_str(), password), 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 1 MiB of content; the
    // entry name is printed instead.
    for (auto& f : files) EXPECT_TRUE(readAll(out + "/" + f.first) == f.second) << f.first;

    tStringList list;
    ASSERT_EQ(zip.ListFiles(archive.c_str(), list, nullptr), 0);
    // Five files give ten strings in packing order, so the third file has its name at 4 and its
    // size, 1 << 20, at 5.
    ASSERT_EQ(list.GetCount(), 10);
    EXPECT_STREQ(list.GetString(4), "mib.bin");
    EXPECT_STREQ(list.GetString(5), "1048576");
  }
  // The wrong password, or none, writes nothing of the content.
  tFileCompress zip(nullptr);
  EXPECT_NE(zip.UnCompress((tmp / "secret.zip").c_str(), (tmp / "wrong").c_str(), "nope"), 0);
  // A wrong password may leave a file behind as long as it does not hold the original byte; with
  // no password the file must not exist at all.
  EXPECT_NE(readAll(tmp / "wrong/one.bin"), "1");
  EXPECT_NE(zip.UnCompress((tmp / "secret.zip").c_str(), (tmp / "none").c_str(), nullptr), 0);
  EXPECT_FALSE(exists(tmp / "none/one.bin"));
}

TEST(Zip, EncryptedEntriesAreFlaggedAndCiphered) {
  TempDir tmp;
  std::string text = "a text that must not be readable in the archive";
  std::string src = tmp.write("s.txt", text);
  std::string archive = tmp / "s.zip";
  ASSERT_EQ(compress(archive, {src}, tmp.path().c_str(), "pw"), 0);
  std::string raw = readAll(archive);
  EXPECT_EQ(raw.find("readable"), std::string::npos);
  // Reading the header through minizip keeps these checks independent of tFileCompress.
  // Compression alone could also hide the word, so bit 0 of the flag is what shows encryption;
  // method 8 is deflate.
  unzFile uf = unzOpen64(archive.c_str());
  ASSERT_NE(uf, nullptr);
  ASSERT_EQ(unzGoToFirstFile(uf), UNZ_OK);
  unz_file_info64 info;
  ASSERT_EQ(unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
  EXPECT_EQ(info.flag & 1, 1u);
  EXPECT_EQ(info.compression_method, 8u);
  EXPECT_EQ(info.uncompressed_size, text.size());
  unzClose(uf);
}

TEST(Zip, MissingFileLeavesTheEarlierOnes) {
  TempDir tmp;
  std::string a = tmp.write("a.txt", "first");
  std::string archive = tmp / "m.zip";
  LogCapture prints;
  EXPECT_EQ(compress(archive, {a, tmp / "missing.txt", tmp.write("c.txt", "after")}, tmp.path().c_str()), -1);
  EXPECT_NE(prints.str().find("error in opening " + tmp / "missing.txt" + " for reading errno: 2\n"),
            std::string::npos)
      << prints.str();
  // The entry is opened before its source file, so missing.txt stays in the archive as an empty
  // entry. Packing stops there and c.txt is not added, yet the archive is closed well enough to
  // unpack.
  EXPECT_EQ(entryNames(archive), (std::vector<std::string>{"a.txt", "missing.txt"}));
  tFileCompress zip(nullptr);
  EXPECT_EQ(zip.UnCompress(archive.c_str(), (tmp / "out").c_str(), nullptr), 0);
  EXPECT_EQ(readAll(tmp / "out/a.txt"), "first");
  EXPECT_EQ(readAll(tmp / "out/missing.txt"), "");
}

TEST(Zip, FailuresAndTheirCodes) {
  TempDir tmp;
  tFileCompress zip(nullptr);
  tStringList list;
  EXPECT_EQ(zip.UnCompress((tmp / "missing.zip").c_str(), (tmp / "o").c_str(), nullptr), -102);
  EXPECT_EQ(zip.ListFiles((tmp / "missing.zip").c_str(), list, nullptr), -1);
  LogCapture prints;
  EXPECT_EQ(compress(tmp / "no/such/dir/x.zip", {tmp.write("x", "x")}), -1);
  EXPECT_NE(prints.str().find("error opening " + tmp / "no/such/dir/x.zip errno: "), std::string::npos);
  EXPECT_EQ(tFileCompress::CompressMethod("any"), 0);
}

TEST(Zip, UnpackingCreatesDirectoriesBelowTheDestination) {
  TempDir tmp;
  std::string f = tmp.write("src/d/e/f.txt", "deep");
  std::string archive = tmp / "d.zip";
  // This base has no trailing slash, so "/d/e/f.txt" remains and the separator is stripped to give
  // "d/e/f.txt".
  ASSERT_EQ(compress(archive, {f}, (tmp / "src").c_str()), 0);
  tFileCompress zip(nullptr);
  ASSERT_EQ(zip.UnCompress(archive.c_str(), (tmp / "out").c_str(), ""), 0);
  EXPECT_EQ(readAll(tmp / "out/d/e/f.txt"), "deep");

  // A directory below the destination that links elsewhere is not followed.
  std::filesystem::create_directories(tmp / "elsewhere");
  // The entry d/e/f.txt would pass through l/d, a link to elsewhere. Unpacking has to fail before
  // it creates "e" behind that link.
  std::filesystem::create_directories(tmp / "l");
  ::symlink((tmp / "elsewhere").c_str(), (tmp / "l/d").c_str());
  EXPECT_NE(zip.UnCompress(archive.c_str(), (tmp / "l").c_str(), nullptr), 0);
  EXPECT_FALSE(exists(tmp / "elsewhere/e"));
}

TEST(Zip, MakeDir) {
  TempDir tmp;
  EXPECT_EQ(tZip::makedir(""), 0);
  EXPECT_EQ(tZip::makedir((tmp / "a/b/c/").c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/c"));
  // A start value other than zero shows that the result does not build on what the caller left
  // there. After the missing file, the zero likewise proves that the earlier checksum was cleared.
  unsigned long crc = 1;
  char buf[16];
  EXPECT_EQ(tZip::getFileCrc(tmp.write("crc", "abc").c_str(), buf, sizeof buf, &crc), 0);
  EXPECT_EQ(crc, 0x352441C2ul);
  EXPECT_EQ(tZip::getFileCrc((tmp / "none").c_str(), buf, sizeof buf, &crc), -1);
  EXPECT_EQ(crc, 0ul);
}

}  // namespace
