/*
 * Runs the memory and the file data source through the operations they share: opening, seeking,
 * reading, line handling, searching and copying. Both keep a current position, which Open sets
 * according to the mode and which reads, writes and copies start from or reset. Calls that take a
 * position use -1 for the current one. Memory contents are checked through the payload, and files
 * are read back with a standard stream, so the results do not rest on the Read under test. The
 * file tests work in a temporary directory and depend on closing one source before the next may
 * create the same file.
 */
#include "lib_base/datasource.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "expect_assert.h"
#include "support/temp_dir.h"

namespace {

// The explicit length keeps zero bytes in the string, which the gap checks need.
std::string Contents(tMemDatasource& src) {
  return std::string(reinterpret_cast<const char*>(src.Payload()), src.PayloadSize());
}

// Binary mode keeps CR LF as written. A file that cannot be opened gives an empty string.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MemDatasource, MadeOpenedAndEmptied) {
  char word[] = "hello";
  tMemDatasource src(word, 5, "greeting");
  EXPECT_EQ(src.Size(), 5u);
  // Construction leaves the position behind the data, as after a write. That is why later tests
  // open for reading or set the position before they read from the start.
  EXPECT_EQ(src.Position(), 5u);
  EXPECT_STREQ(src.Name(), "greeting");
  EXPECT_EQ(src.Open(OMT_READ), 0);
  EXPECT_EQ(src.Position(), 0u);
  EXPECT_EQ(Contents(src), "hello");
  EXPECT_EQ(src.Open(OMT_APPEND), 0);
  EXPECT_EQ(src.Position(), 5u);
  EXPECT_EQ(src.Open(OMT_CREATE), 0);
  EXPECT_EQ(src.Size(), 0u);
  EXPECT_EQ(src.openMode, OMT_CREATE);
  src.Close();
  EXPECT_EQ(src.openMode, 0);

  // A name longer than the field is cut, not overrun.
  std::string longName(40000, 'n');
  tMemDatasource named(nullptr, 0, longName.c_str());
  // The last byte of the field is kept for the terminator.
  EXPECT_EQ(std::strlen(named.Name()), tMemDatasource::kNameRoom - 1);
}

// Two kinds of seek are compared. The SeekFrom calls and Position pull a target outside the data
// back to the nearest end, while ValidSeek answers -1 and leaves the position alone. From 4, a
// move of -5 is refused; -3 from the end then gives 7, and 2 more gives 9.
TEST(MemDatasource, SeeksStayInsideTheData) {
  char ten[] = "0123456789";
  tMemDatasource src(ten, 10, nullptr);
  EXPECT_EQ(src.SeekFromEnd(-3), 7);
  EXPECT_EQ(src.Position(), 7u);
  // Before the start is the start, past the end the end.
  EXPECT_EQ(src.SeekFromCurrent(-20), 0);
  EXPECT_EQ(src.SeekFromBeginning(25), 10);
  EXPECT_EQ(src.SeekFromEnd(4), 10);
  EXPECT_EQ(src.SeekFromBeginning(-1), 0);
  src.Position(4);
  EXPECT_EQ(src.ValidSeek(11, SO_BEGIN), -1);
  EXPECT_EQ(src.Position(), 4u);
  EXPECT_EQ(src.ValidSeek(-5, SO_CURRENT), -1);
  EXPECT_EQ(src.ValidSeek(-3, SO_END), 7);
  EXPECT_EQ(src.ValidSeek(2, SO_CURRENT), 9);
  EXPECT_EQ(src.ValidSeek(0, seek_offset(7)), -1);
  EXPECT_EQ(src.Position(), 9u);
  EXPECT_EQ(src.Position64(-4), 0);
  EXPECT_EQ(src.Position64(99), 10);
  src.Position(200);
  EXPECT_EQ(src.Position(), 10u);
}

TEST(MemDatasource, ReadsAndWritesStayInsideTheData) {
  char ten[] = "0123456789";
  tMemDatasource src(ten, 10, nullptr);
  char buf[32] = {};
  // Two bytes lie behind position 8, so a request for 5 is answered with 2.
  EXPECT_EQ(src.Read(buf, 5, 8), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(src.Read(buf, 5, 10), 0u);
  EXPECT_EQ(src.Read(buf, 5, 99), 0u);
  EXPECT_EQ(src.Read(buf, 5, -7), 0u);
  // If the offset were cut to 32 bits it would become 0 and the read would return data.
  EXPECT_EQ(src.Read64(buf, 5, int64_t(1) << 40), 0u);
  EXPECT_EQ(src.Write("ab", 2, -3), kDatasourceWriteFailed);
  EXPECT_EQ(src.Write("ab", 2, 10), 2u);
  EXPECT_EQ(src.Write("XY", 2, 0), 2u);
  EXPECT_EQ(Contents(src), "XY23456789ab");
  // Past the end, as the stream allows: the gap holds zero bytes.
  TMemoryStream& stream = src;
  src.Position(3);
  // A write at a given position does not move the current one, so it is still 3 afterwards. The
  // data was 12 bytes long, so the gap is 300 - 12 = 288 and the new size 302.
  EXPECT_EQ(src.Write("cd", 2, 300), 2u);
  EXPECT_EQ(src.Position(), 3u);
  EXPECT_EQ(src.Size(), 302u);
  EXPECT_EQ(Contents(src), "XY23456789ab" + std::string(288, '\0') + "cd");
  stream.WriteMSInt(7, 400);
  // Four bytes at 400 end at 404, and the new gap is 400 - 302 = 98 bytes.
  EXPECT_EQ(src.Size(), 404u);
  EXPECT_EQ(Contents(src).substr(302, 98), std::string(98, '\0'));
  EXPECT_EQ(src.Read(buf, 4, 400), 4u);
  // The low byte of the integer is stored first.
  EXPECT_EQ(buf[0], 7);
  // Emptied and refilled for the reservation check.
  src.Open(OMT_CREATE);
  src.Write("XY23456789ab", 12, -1);
  // Reserving room changes neither size nor contents.
  src.Size(5000);
  // This overload of Size takes a capacity, so the stored length stays 12 after asking for 5000.
  EXPECT_EQ(src.Size(), 12u);
  EXPECT_GE(src.Capacity(), 5000u);
  EXPECT_EQ(Contents(src), "XY23456789ab");
}

TEST(MemDatasource, ReadLineTable) {
  struct Case {
    std::string data;
    unsigned char strip;
    uint32_t size;
    // The count is the number of bytes consumed, so with stripping it is larger than the text:
    // "two" and its CR LF give 5.
    std::vector<std::pair<std::string, int32_t>> lines;  // text, count
  };
  const Case cases[] = {
      // LF, CR LF and no end; the count includes the line end.
      {"one\ntwo\r\nthree", 1, 64, {{"one", 4}, {"two", 5}, {"three", 5}}},
      {"one\ntwo\r\nthree", 0, 64, {{"one\n", 4}, {"two\r\n", 5}, {"three", 5}}},
      // A CR before the LF without forming a pair stays in the line.
      {"a\rb\n", 1, 64, {{"a\rb", 4}}},
      // A lone CR ends the line when no LF comes before it.
      {"a\rb\r\nc", 1, 64, {{"a", 2}, {"b", 3}, {"c", 1}}},
      {"x\r", 1, 64, {{"x", 2}}},
      {"\n\n", 1, 64, {{"", 1}, {"", 1}}},
      // A line longer than the buffer comes in pieces of size - 1.
      {"abcdefghij\n", 1, 5, {{"abcd", 4}, {"efgh", 4}, {"ij", 3}}},
      // A one-byte final line is a line.
      {"ab\nc", 1, 64, {{"ab", 3}, {"c", 1}}},
  };
  for (const Case& c : cases) {
    // The constructor takes a plain char pointer, hence the cast on the constant table data.
    tMemDatasource src(const_cast<char*>(c.data.data()), uint32_t(c.data.size()), nullptr);
    src.Open(OMT_READ);
    std::vector<char> buf(c.size);
    for (const auto& want : c.lines) {
      EXPECT_EQ(src.ReadLine(buf.data(), c.size, c.strip), want.second) << c.data;
      EXPECT_EQ(std::string(buf.data()), want.first) << c.data;
    }
    // At the end of the data the answer is 0, which an empty line cannot give because its line end
    // counts. Bad arguments give -1 instead.
    EXPECT_EQ(src.ReadLine(buf.data(), c.size, c.strip), 0) << c.data;
  }
  tMemDatasource src(nullptr, 0, nullptr);
  char one[1];
  EXPECT_EQ(src.ReadLine(nullptr, 10, 1), -1);
  EXPECT_EQ(src.ReadLine(one, 0, 1), -1);
  EXPECT_EQ(src.ReadLine64(nullptr, 10, 1), -1);
}

TEST(MemDatasource, ReadLine64FollowsTheSameRules) {
  std::string data = "alpha\r\nbeta\n";
  tMemDatasource src(data.data(), uint32_t(data.size()), nullptr);
  src.Open(OMT_READ);
  char buf[16];
  EXPECT_EQ(src.ReadLine64(buf, sizeof buf, 1), 7);
  EXPECT_STREQ(buf, "alpha");
  EXPECT_EQ(src.ReadLine64(buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "beta\n");
  EXPECT_EQ(src.ReadLine64(buf, sizeof buf, 0), 0);
}

// CR LF is added unless the text already ends in LF. The result is 0 when the line was appended
// and -1 for a null text, so a positive result is no failure.
TEST(MemDatasource, WriteLine) {
  tMemDatasource src(nullptr, 0, nullptr);
  EXPECT_EQ(src.WriteLine(""), 0);
  EXPECT_EQ(Contents(src), "\r\n");
  EXPECT_EQ(src.WriteLine("abc\n"), 0);
  EXPECT_EQ(Contents(src), "\r\nabc\n");
  EXPECT_EQ(src.WriteLine("xy"), 0);
  EXPECT_EQ(Contents(src), "\r\nabc\nxy\r\n");
  // Over existing bytes: the count is what lay after the position.
  src.Position(0);
  // The count is capped at the length of the text and leaves out the added CR LF. Ten bytes follow
  // position 0, which gives 5 for "12345"; at position 9 one byte is left, which gives 1.
  EXPECT_EQ(src.WriteLine("12345"), 5);
  src.Position(9);
  EXPECT_EQ(src.WriteLine("abcdef"), 1);
  EXPECT_EQ(src.WriteLine(nullptr), -1);
}

// The arguments after the pattern are the start, 1 to respect case or 0 to ignore it, and the
// maximum length, where 0 sets no limit. "mark" covers 4093 to 4096 and so straddles the border at
// 4096, where a search that forgot the previous chunk's tail would miss it.
TEST(MemDatasource, FindAcrossChunksCaseAndLimits) {
  std::string data(10000, '.');
  data.replace(9997, 3, "END");
  data.replace(4093, 4, "mark");  // across the first chunk border
  tMemDatasource src(data.data(), uint32_t(data.size()), nullptr);
  EXPECT_EQ(src.Find("END", 0, 1, 0), 9997);
  EXPECT_EQ(src.Find("end", 0, 0, 0), 9997);
  EXPECT_EQ(src.Find("end", 0, 1, 0), -1);
  EXPECT_EQ(src.Find("MARK", 0, 0, 0), 4093);
  EXPECT_EQ(src.Find("mark", 4094, 1, 0), -1);
  EXPECT_EQ(src.Find64("END", 0, 1, 0), 9997);
  EXPECT_EQ(src.Find64("mark", 4000, 0, 0), 4093);
  // The match has to end within maxLen bytes after pos.
  EXPECT_EQ(src.Find("END", 9995, 1, 5), 9997);
  EXPECT_EQ(src.Find("END", 9994, 1, 5), -1);
  EXPECT_EQ(src.Find64("END", 9995, 1, 5), 9997);
  EXPECT_EQ(src.Find64("END", 9994, 1, 5), -1);
  EXPECT_EQ(src.Find("END", 0, 1, 100), -1);
  // Patterns that cannot be searched, and a start outside the data.
  EXPECT_EQ(src.Find(nullptr, 0, 1, 0), -1);
  EXPECT_EQ(src.Find("", 0, 1, 0), -1);
  EXPECT_EQ(src.Find("toolong", 0, 1, 3), -1);
  EXPECT_EQ(src.Find(std::string(4096, '.').c_str(), 0, 1, 0), -1);
  EXPECT_EQ(src.Find(".", 10001, 1, 0), -1);
  EXPECT_EQ(src.Find64("END", -1, 1, 0), -1);
  // A negative maximum is answered with -1 by the 64-bit form but raises an assertion in Find.
  EXPECT_EQ(src.Find64("END", 0, 1, -1), -1);
  ExpectAssert([&] { src.Find("END", 0, 1, -1); }, "Find: negative maximum length");
  // NUL bytes in the data: a match is still found after them.
  std::string binary("ab\0\0cdXYef", 10);
  tMemDatasource bin(binary.data(), uint32_t(binary.size()), nullptr);
  EXPECT_EQ(bin.Find("xy", 0, 0, 0), 6);
  // The pattern is a C string and ends at its first zero byte, so this looks for "b" alone.
  EXPECT_EQ(bin.Find("b\0", 0, 1, 0), 1);
}

TEST(MemDatasource, FindMIMEField) {
  std::string header = "Host: example\r\ncontent-TYPE: text/plain\r\nX-A: 1\r\n\r\nbody";
  tMemDatasource src(header.data(), uint32_t(header.size()), nullptr);
  // The result is the offset of the field's name, whatever its case. The first line takes 13
  // characters and CR LF, which puts the second at 15; that one takes 26, so "X-A" stands at 41.
  EXPECT_EQ(src.FindMIMEField("Content-Type", 0, 0), 15);
  EXPECT_EQ(src.FindMIMEField("host", 0, 0), 0);
  EXPECT_EQ(src.FindMIMEField("X-A", 0, 0), 41);
  EXPECT_EQ(src.FindMIMEField("Accept", 0, 0), -1);
  // "type:" inside a line is not a field.
  EXPECT_EQ(src.FindMIMEField("TYPE", 0, 0), -1);
}

TEST(MemDatasource, CopiesAndClones) {
  std::string text = "some bytes\nmore";
  tMemDatasource src(text.data(), uint32_t(text.size()), "origin");
  tMemDatasource copy(src);
  EXPECT_EQ(Contents(copy), text);
  EXPECT_EQ(copy.Position(), 0u);
  EXPECT_STREQ(copy.Name(), "origin");

  src.Position(0);
  std::unique_ptr<tDatasourceAbs> clone(src.clone("ignored"));
  auto* memClone = dynamic_cast<tMemDatasource*>(clone.get());
  ASSERT_NE(memClone, nullptr);
  EXPECT_EQ(Contents(*memClone), text);
  EXPECT_STREQ(memClone->Name(), "origin");
  // Cloning a memory source reads it through and leaves it at its end, whereas a cloned file
  // source goes back to 0.
  EXPECT_EQ(src.Position(), src.Size());
  // The clone is a copy: changing it leaves the original alone.
  memClone->Write("S", 1, 0);
  EXPECT_EQ(Contents(src), text);

  // The stream form replaces the contents.
  TMemoryStream stream;
  std::string big(3000, 'z');
  stream.Write(big.data(), uint32_t(big.size()));
  tMemDatasource target(text.data(), uint32_t(text.size()), nullptr);
  target.CopyData(stream);
  EXPECT_EQ(Contents(target), big);
  EXPECT_EQ(target.Position(), 0u);

  // The data-source form appends at the position, in 1,024-byte blocks.
  tMemDatasource other(big.data(), uint32_t(big.size()), nullptr);
  tMemDatasource appended(text.data(), uint32_t(text.size()), nullptr);
  // A tMemDatasource is also a TMemoryStream, so the cast selects the appending overload. The 3000
  // bytes need two full blocks and a last one of 952, which tests the short final block too.
  appended.CopyData(static_cast<tDatasourceAbs&>(other));
  EXPECT_EQ(Contents(appended), text + big);
  EXPECT_EQ(appended.Position(), 0u);
  EXPECT_EQ(other.Position(), 0u);

  // The base's stream form appends too.
  tMemDatasource viaBase(text.data(), uint32_t(text.size()), nullptr);
  // The qualified call bypasses the replacing version that tMemDatasource has for streams.
  viaBase.tDatasourceAbs::CopyData(stream);
  EXPECT_EQ(Contents(viaBase), text + big);
  EXPECT_EQ(stream.Position(), 0u);

  // A copy from itself changes nothing.
  viaBase.CopyData(static_cast<tDatasourceAbs&>(viaBase));
  EXPECT_EQ(Contents(viaBase), text + big);
}

TEST(FileDatasource, OpenModes) {
  TempDir dir;
  const std::string path = dir.file("data.txt");
  tFileDatasource missing(path.c_str(), nullptr);
  // Open answers 1 on failure and 0 on success, and a failed one leaves openMode at 0.
  EXPECT_EQ(missing.Open(OMT_READ), 1);
  EXPECT_EQ(missing.openMode, 0);
  EXPECT_EQ(missing.Open(OpenMsgType(9)), 1);
  // Without an open file nothing reaches the disk manager.
  char buf[8];
  EXPECT_EQ(missing.Read(buf, 8, -1), 0u);
  EXPECT_EQ(missing.Write("x", 1, -1), kDatasourceWriteFailed);
  EXPECT_EQ(missing.Size(), 0u);
  EXPECT_EQ(missing.ValidSeek(0, SO_BEGIN), -1);

  {
    tFileDatasource created(path.c_str(), nullptr);
    ASSERT_EQ(created.Open(OMT_CREATE), 0);
    EXPECT_EQ(created.openMode, OMT_CREATE);
    EXPECT_EQ(created.Size(), 0u);
    EXPECT_EQ(created.WriteLine("first"), 0);
    EXPECT_EQ(created.WriteLine("second\n"), 0);
  }  // closed by its destructor
  EXPECT_EQ(FileText(path), "first\r\nsecond\n");

  tFileDatasource append(path.c_str(), nullptr);
  ASSERT_EQ(append.Open(OMT_APPEND), 0);
  // Both lines take 7 bytes, "first" with CR LF and "second" with its own LF, so appending starts
  // at 14.
  EXPECT_EQ(append.Position(), 14u);
  EXPECT_EQ(append.Write("tail", 4, -1), 4u);
  append.Close();
  EXPECT_EQ(append.openMode, 0);
  EXPECT_EQ(FileText(path), "first\r\nsecond\ntail");

  tFileDatasource reader(path.c_str(), nullptr);
  reader.readOnly = 1;
  ASSERT_EQ(reader.Open(OMT_READ), 0);
  char line[64];
  EXPECT_EQ(reader.ReadLine(line, sizeof line, 1), 7);
  EXPECT_STREQ(line, "first");
  EXPECT_EQ(reader.ReadLine(line, sizeof line, 1), 7);
  EXPECT_STREQ(line, "second");
  EXPECT_EQ(reader.ReadLine(line, sizeof line, 1), 4);
  EXPECT_STREQ(line, "tail");
  EXPECT_EQ(reader.ReadLine(line, sizeof line, 1), 0);
  // While the reader holds its shared lock nobody may create the file.
  tFileDatasource again(path.c_str(), nullptr);
  // Cleared so that the EAGAIN checked below has to come from this Open.
  errno = 0;
  EXPECT_EQ(again.Open(OMT_CREATE), 1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(again.openMode, 0);
  // Creating an existing file empties it.
  reader.Close();
  ASSERT_EQ(again.Open(OMT_CREATE), 0);
  EXPECT_EQ(again.Size(), 0u);
}

TEST(FileDatasource, SeeksReadsAndSearchesStayInsideTheFile) {
  TempDir dir;
  const std::string path = dir.file("seek.txt");
  std::string data(6000, '-');
  data.replace(5000, 6, "Needle");
  // The stream is a temporary that closes at the end of the statement, so the data is in the file
  // before the source opens it.
  std::ofstream(path, std::ios::binary) << data;
  tFileDatasource src(path.c_str(), nullptr);
  ASSERT_EQ(src.Open(OMT_READ), 0);
  EXPECT_EQ(src.Size(), 6000u);
  EXPECT_EQ(src.Size64(), 6000u);
  // The move operations answer the old position.
  EXPECT_EQ(src.SeekFromEnd(-10), 0);
  EXPECT_EQ(src.Position(), 5990u);
  EXPECT_EQ(src.SeekFromCurrent(-7000), 5990);
  EXPECT_EQ(src.Position(), 0u);
  EXPECT_EQ(src.SeekFromBeginning(9000), 0);
  EXPECT_EQ(src.Position(), 6000u);
  EXPECT_EQ(src.ValidSeek(6001, SO_BEGIN), -1);
  EXPECT_EQ(src.Position(), 6000u);
  // Unlike the moves above, ValidSeek answers the new position.
  EXPECT_EQ(src.ValidSeek(-1, SO_END), 5999);
  EXPECT_EQ(src.ValidSeek(0, seek_offset(5)), -1);
  char buf[16];
  EXPECT_EQ(src.Read(buf, 16, 7000), 0u);
  EXPECT_EQ(src.Read(buf, 6, 5000), 6u);
  EXPECT_EQ(std::string(buf, 6), "Needle");
  EXPECT_EQ(src.Find("needle", 0, 0, 0), 5000);
  EXPECT_EQ(src.Find("needle", 0, 1, 0), -1);
  EXPECT_EQ(src.Find64("NEEDLE", 100, 0, 0), 5000);
  // "Needle" ends at 5006. From 4996 a limit of 9 reaches 5005 and misses it, while 10 is just
  // enough.
  EXPECT_EQ(src.Find("Needle", 4996, 1, 9), -1);
  EXPECT_EQ(src.Find("Needle", 4996, 1, 10), 5000);
}

TEST(FileDatasource, CloneAndCopies) {
  TempDir dir;
  const std::string path = dir.file("orig.txt");
  std::string data;
  // The text comes to 2,590 bytes, more than two blocks of 1,024, so the copies have to loop.
  for (int i = 0; i < 300; ++i) data += "line " + std::to_string(i) + "\n";
  std::ofstream(path, std::ios::binary) << data;
  tFileDatasource src(path.c_str(), nullptr);
  ASSERT_EQ(src.Open(OMT_READ), 0);
  // Moved off the start to show that the clone holds the whole file, not just what follows the
  // position.
  src.Position(50);

  const std::string target = dir.file("copy.txt");
  std::unique_ptr<tDatasourceAbs> named(src.clone(target.c_str()));
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->openMode, 0);
  EXPECT_EQ(FileText(target), data);
  EXPECT_EQ(src.Position(), 0u);

  // Without a name: a new temporary file in the temporary directory.
  const char* oldTmp = getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer getenv returned; after that,
  // oldTmp is only compared with null.
  std::string keep = oldTmp != nullptr ? oldTmp : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  src.Position(10);
  std::unique_ptr<tDatasourceAbs> temp(src.clone(nullptr));
  // Restored before the assertions, since a failing ASSERT leaves the test and would let the
  // changed variable reach later ones.
  if (oldTmp != nullptr) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_NE(temp, nullptr);
  auto* tempFile = dynamic_cast<tFileDatasource*>(temp.get());
  ASSERT_NE(tempFile, nullptr);
  const std::string tempName = tempFile->Name();
  EXPECT_EQ(tempName.rfind(dir.path() + "/", 0), 0u) << tempName;
  EXPECT_EQ(FileText(tempName), data);
  EXPECT_EQ(src.Position(), 0u);

  // A file source from a memory source and back.
  tMemDatasource mem(data.data(), uint32_t(data.size()), nullptr);
  const std::string third = dir.file("third.txt");
  tFileDatasource out(third.c_str(), nullptr);
  ASSERT_EQ(out.Open(OMT_CREATE), 0);
  out.CopyData(static_cast<tDatasourceAbs&>(mem));
  EXPECT_EQ(out.Position(), 0u);
  // Closed so that the file can be read back and then opened again for reading.
  out.Close();
  EXPECT_EQ(FileText(third), data);
  ASSERT_EQ(out.Open(OMT_READ), 0);
  tMemDatasource back(nullptr, 0, nullptr);
  // The target starts empty, so appending to it yields exactly the file's contents.
  back.CopyData(static_cast<tDatasourceAbs&>(out));
  EXPECT_EQ(Contents(back), data);
}

}  // namespace
