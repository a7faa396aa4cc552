/*
 * Builds ZIP archives on the fly and checks what utils::compress::unzip writes below a target
 * directory and which minizip code it returns. Plain archives come from makeZip, enciphered ones
 * from addEncrypted, and some are then changed byte by byte. Extraction runs in archive order and
 * ends at the first entry that fails, so the tests look both at files written before that entry
 * and at files that must not appear after it.
 */
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wregister"
#include <minizip/crypt.h>
#pragma GCC diagnostic pop

#include "support/temp_dir.h"
#include "utils/compress.h"
#include "utils/fs.h"

namespace {

namespace uc = utils::compress;

struct Entry {
  std::string name;
  std::string data;
  // Null leaves the entry unenciphered.
  const char* password = nullptr;
  // Method 0 stores the data as it is, so its bytes can be found again in the archive.
  int method = Z_DEFLATED;
};

// Builds an archive with minizip's own writer.
void makeZip(const std::string& path, const std::vector<Entry>& entries) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  // A failed ASSERT returns from this helper only, and the calling test carries on; the helpers
  // return void because the macro demands it.
  ASSERT_NE(zf, nullptr);
  for (const Entry& e : entries) {
    zip_fileinfo info{};
    // The writer takes the CRC up front for use in enciphering, so it is computed over the whole
    // data before the entry is opened.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    int level = e.method == 0 ? 0 : Z_DEFAULT_COMPRESSION;
    // The negative window size selects raw deflate without a zlib header, which is the form ZIP
    // entries hold.
    ASSERT_EQ(zipOpenNewFileInZip3_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, e.method,
                                      level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, e.password,
                                      crc, 0),
              ZIP_OK);
    // Directory entries such as "dir/" have no data, so nothing is written between open and close.
    if (!e.data.empty()) {
      ASSERT_EQ(zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())), ZIP_OK);
    }
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// Adds an entry enciphered with the traditional ZIP cipher. The packaged
// minizip writer enciphers with a mis-sized CRC table, so the entry is built
// here (deflate, cipher header, cipher) and stored raw.
void addEncrypted(zipFile zf, const std::string& name, const std::string& text, const char* password) {
  // Taken over the plain text, since that is what a reader compares after deciphering and
  // inflating.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  // Room for the whole output lets a single deflate call with Z_FINISH end the stream; with less
  // it would return Z_OK and fail the check below.
  std::string packed(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(&packed[0]);
  zs.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused rest of the buffer, which would otherwise be enciphered and stored as part
  // of the entry.
  packed.resize(zs.total_out);
  deflateEnd(&zs);

  unsigned long table[256];
  // The copy gives the cipher macros a table of unsigned long, whatever width zlib's own entries
  // have.
  for (int i = 0; i < 256; ++i) table[i] = get_crc_table()[i];
  unsigned long keys[3];
  init_keys(password, keys, table);
  // The cipher header is 12 bytes: ten filler bytes, then bits 16 to 23 and 24 to 31 of the CRC. A
  // CRC of 0x12345678 would append 0x34 and then 0x12.
  std::string plain = std::string("0123456789") + static_cast<char>((crc >> 16) & 0xff) +
                      static_cast<char>((crc >> 24) & 0xff) + packed;
  std::string cipher(plain.size(), '\0');
  for (size_t i = 0; i < plain.size(); ++i) {
    int t;
    // Each byte also advances the keys, so header and data must go through in one unbroken
    // sequence. The macro needs t as scratch space.
    cipher[i] = static_cast<char>(zencode(keys, table, static_cast<unsigned char>(plain[i]), t));
  }
  zip_fileinfo info{};
  // Raw mode stores the bytes as given, the null password keeps minizip from enciphering them
  // again, and flag bit 0 marks the entry as encrypted for readers.
  ASSERT_EQ(zipOpenNewFileInZip4_64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9,
                                    1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 1, 0),
            ZIP_OK);
  ASSERT_EQ(zipWriteInFileInZip(zf, cipher.data(), static_cast<unsigned>(cipher.size())), ZIP_OK);
  // In raw mode the writer has seen only enciphered bytes, so the plain size and CRC have to be
  // supplied here.
  ASSERT_EQ(zipCloseFileInZipRaw64(zf, text.size(), crc), ZIP_OK);
}

TEST(Unzip, NestedDirectoriesAndArchives) {
  TempDir tmp;
  std::string inner = tmp / "inner.zip";
  makeZip(inner, {{"in.txt", "inside"}});
  std::string innerBytes = readAll(inner);
  std::string outer = tmp / "outer.zip";
  // Only "dir/" has an entry of its own; the parents of the other files must be created from their
  // names.
  makeZip(outer, {{"dir/", ""},
                  {"dir/x.txt", "first"},
                  {"sub/y.txt", std::string(50000, 'y')},
                  {"deep/a/b/c.txt", "c"},
                  {"/abs.txt", "rooted names stay below the target"},
                  {"nested/inner.zip", innerBytes}});
  std::string dest = tmp / "d";
  ASSERT_EQ(uc::unzip(outer, dest), UNZ_OK);
  EXPECT_TRUE(utils::fs::isDirectory(dest + "/dir"));
  EXPECT_EQ(readAll(dest + "/dir/x.txt"), "first");
  EXPECT_EQ(readAll(dest + "/sub/y.txt"), std::string(50000, 'y'));
  EXPECT_EQ(readAll(dest + "/deep/a/b/c.txt"), "c");
  EXPECT_EQ(readAll(dest + "/abs.txt"), "rooted names stay below the target");
  // An archive inside is a file like any other: extracted as it is.
  EXPECT_EQ(readAll(dest + "/nested/inner.zip"), innerBytes);
  ASSERT_EQ(uc::unzip(dest + "/nested/inner.zip", dest + "/unpacked"), UNZ_OK);
  EXPECT_EQ(readAll(dest + "/unpacked/in.txt"), "inside");

  // A second run overwrites.
  std::filesystem::remove(dest + "/sub/y.txt");
  // Longer than the archived "first", so overwriting without truncation would leave a tail.
  tmp.write("d/dir/x.txt", "changed locally, and longer than before");
  ASSERT_EQ(uc::unzip(outer, dest), UNZ_OK);
  EXPECT_EQ(readAll(dest + "/dir/x.txt"), "first");
  EXPECT_EQ(readAll(dest + "/sub/y.txt"), std::string(50000, 'y'));
}

TEST(Unzip, BrokenCrcIsReported) {
  TempDir tmp;
  std::string zip = tmp / "crc.zip";
  const std::string content = "CONTENT-WHOSE-CRC-IS-CHECKED";
  // The damaged entry is stored, not deflated: its text can be found in the archive, and a changed
  // letter reaches the CRC check instead of upsetting the inflater.
  makeZip(zip, {{"ok.txt", "fine"}, {"bad.txt", content, nullptr, 0}});
  std::string bytes = readAll(zip);
  size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(uc::unzip(zip, tmp / "d"), UNZ_CRCERROR);
  EXPECT_EQ(readAll(tmp / "d/ok.txt"), "fine");  // what came before stays
}

TEST(Unzip, PasswordProtectedEntries) {
  TempDir tmp;
  std::string zip = tmp / "secret.zip";
  const std::string text = "the secret text, long enough to be compressed: " + std::string(300, 's');
  zipFile zf = zipOpen64(zip.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  addEncrypted(zf, "secret.txt", text, "pa55");
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

  EXPECT_EQ(uc::unzip(zip, tmp / "ok", "pa55"), UNZ_OK);
  EXPECT_EQ(readAll(tmp / "ok/secret.txt"), text);
  // The exact code is left open, because data deciphered with the wrong keys may fail while
  // inflating or only at the CRC.
  EXPECT_NE(uc::unzip(zip, tmp / "wrong", "nope"), UNZ_OK);
  EXPECT_NE(readAll(tmp / "wrong/secret.txt"), text);
  // Without a password nothing ciphered is written out.
  EXPECT_EQ(uc::unzip(zip, tmp / "none"), UNZ_PARAMERROR);
  EXPECT_FALSE(utils::fs::exists(tmp / "none/secret.txt"));

  // A damaged ciphered entry fails its CRC instead of passing as good.
  std::string bytes = readAll(zip);
  // The first match is the name in the local header. Skipping its 10 characters and the 12-byte
  // cipher header leads to the deflated data, and 5 more bytes go inside it.
  size_t at = bytes.find("secret.txt") + 10 + 12 + 5;  // well inside the ciphered data
  // Flipping one bit guarantees a different byte, whatever stood there.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_NE(uc::unzip(zip, tmp / "damaged", "pa55"), UNZ_OK);
}

// Entries that would land outside the target are refused (zip-slip).
TEST(Unzip, HostileNamesCannotLeaveTheTarget) {
  // The names climb directly, after going down one or two levels, with a backslash, and as a bare
  // directory entry.
  const char* hostile[] = {"../evil.txt", "a/../../evil.txt", "..\\evil.txt", "a/b/../../../evil.txt",
                           "../"};
  for (const char* name : hostile) {
    TempDir tmp;
    std::string zip = tmp / "hostile.zip";
    makeZip(zip, {{"good.txt", "good"}, {name, "evil"}, {"after.txt", "after"}});
    // The target lies two levels down, so a file that climbed one or two levels would still land
    // in the temporary directory, where the checks below look for it.
    std::string dest = tmp / "out/d";
    EXPECT_EQ(uc::unzip(zip, dest), UNZ_BADZIPFILE) << name;
    // The refused entry ends the run: the file before it stays and the one after it is not
    // written.
    EXPECT_EQ(readAll(dest + "/good.txt"), "good") << name;
    EXPECT_FALSE(utils::fs::exists(tmp / "out/evil.txt")) << name;
    EXPECT_FALSE(utils::fs::exists(tmp / "evil.txt")) << name;
    EXPECT_FALSE(utils::fs::exists(dest + "/after.txt")) << name;
  }
}

TEST(Unzip, ExistingLinksAtTheTargetAreNotFollowed) {
  TempDir tmp;
  std::string outside = tmp.write("outside.txt", "keep");
  std::filesystem::create_directories(tmp / "d");
  ::symlink(outside.c_str(), (tmp / "d/x.txt").c_str());
  std::string zip = tmp / "a.zip";
  makeZip(zip, {{"x.txt", "overwrite?"}});
  // The name already exists in the target as a link to a file outside; writing through it would
  // change that file, so the entry has to fail.
  EXPECT_EQ(uc::unzip(zip, tmp / "d"), UNZ_ERRNO);
  EXPECT_EQ(readAll(outside), "keep");
}

TEST(Unzip, MissingOrUnwritable) {
  TempDir tmp;
  EXPECT_EQ(uc::unzip(tmp / "missing.zip", tmp / "d"), UNZ_PARAMERROR);
  // The archive is opened before anything is created, so a missing one leaves no empty target
  // behind.
  EXPECT_FALSE(utils::fs::exists(tmp / "d"));
  std::string notZip = tmp.write("not.zip", "this is not an archive");
  EXPECT_NE(uc::unzip(notZip, tmp / "d"), UNZ_OK);

  // A target that cannot be written is a failure, not a skipped entry.
  std::string zip = tmp / "a.zip";
  makeZip(zip, {{"blocked/x.txt", "x"}});
  tmp.write("d2/blocked", "a file where a directory should be");
  EXPECT_EQ(uc::unzip(zip, tmp / "d2"), UNZ_ERRNO);
}

}  // namespace
