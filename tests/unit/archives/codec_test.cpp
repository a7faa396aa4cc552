/*
 * Feeds whole compressed members, good and damaged, to the gzip module and checks the method,
 * output, messages and outcome of each. Most tests build a member as a byte string, from
 * constants, fixtures or the builders for the legacy formats, and pass it to decodeMember, which
 * runs it on a fresh state through temporary files. The damage test instead drives get_method and
 * work itself and reuses one state, so it has to reset that state before each run. The last two
 * tests call single methods of the state for the checksum, the end of input and a failed write.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "archives_util.h"
#include "legacy_formats.h"
#include "lib_gzip/gzip.h"

namespace {

// `gzip -c hello.txt` of "hello, archive\n" with the time 2024-03-05 10:00 UTC.
const std::string kHelloGz = bytes({0x1f, 0x8b, 0x08, 0x08, 0x20, 0xed, 0xe6, 0x65, 0x00, 0x03, 0x68, 0x65,
                                    0x6c, 0x6c, 0x6f, 0x2e, 0x74, 0x78, 0x74, 0x00, 0xcb, 0x48, 0xcd, 0xc9,
                                    0xc9, 0xd7, 0x51, 0x48, 0x2c, 0x4a, 0xce, 0xc8, 0x2c, 0x4b, 0xe5, 0x02,
                                    0x00, 0x20, 0xd0, 0x2e, 0x51, 0x0f, 0x00, 0x00, 0x00});
const std::string kHello = "hello, archive\n";
// The deflate body and trailer of kHelloGz.
const std::string kHelloBody = kHelloGz.substr(20);

// `compress -c` of "TOBEORNOTTOBEORTOBEORNOT#" and 35 "a" and a newline
// (ncompress 4.2.4): repeats and the KwKwK case.
const std::string kTobeZ = bytes({0x1f, 0x9d, 0x90, 0x54, 0x9e, 0x08, 0x29, 0xf2, 0x44, 0x8a, 0x93,
                                  0x27, 0x54, 0x02, 0x0e, 0x2c, 0xa8, 0x90, 0xa0, 0x41, 0x84, 0x23,
                                  0xc2, 0x48, 0x9c, 0x48, 0xb1, 0xa2, 0xc5, 0x8b, 0x17, 0x15, 0x00});
// 25 characters, 35 and a newline: 61 bytes in all.
const std::string kTobe = "TOBEORNOTTOBEORTOBEORNOT#" + std::string(35, 'a') + "\n";

std::string deflateRaw(const std::string& data) {
  z_stream zs{};
  // Negative window bits leave out the zlib header and checksum, because gzip and PKZIP wrap a
  // bare deflate stream in headers of their own.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // compressBound covers the worst case for the data, so one deflate call with Z_FINISH can reach
  // Z_STREAM_END without a loop.
  std::string out(compressBound(uLong(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

uint32_t crcOf(const std::string& s) {
  // This is zlib's own CRC, so the expected value does not come from the updcrc under test.
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// A PKZIP local header and its data; with descriptor, CRC and sizes follow
// the data (flag bit 3).
std::string pkzip(const std::string& text, int method, bool descriptor = false, int flags = 0,
                  int64_t usizeOverride = -1) {
  // Only method 8 compresses. Any other number goes into the header over plain text, which is
  // enough for a method that is refused from the header alone.
  std::string data = method == 8 ? deflateRaw(text) : text;
  std::string s = bytes({0x50, 0x4b, 0x03, 0x04, 20, 0});
  int f = flags | (descriptor ? 8 : 0);
  s += bytes({f & 0xff, f >> 8, method, 0, 0, 0, 0, 0});
  // With a descriptor the header holds zeros in these three fields, and a reader has to find the
  // end of the data from the deflate stream itself.
  putLE32(s, descriptor ? 0 : crcOf(text));
  putLE32(s, descriptor ? 0 : uint32_t(data.size()));
  // The override makes the header disagree with the data: "stored" with an override of 5 declares
  // 5 bytes over 6 stored ones.
  putLE32(s, descriptor ? 0 : uint32_t(usizeOverride >= 0 ? usizeOverride : int64_t(text.size())));
  // The name length, 5 for "f.txt", and an extra field length of 0, both as 16-bit values.
  s += bytes({5, 0, 0, 0});
  s += "f.txt" + data;
  if (descriptor) {
    // The descriptor has its own signature, then the CRC, the compressed size and the full size,
    // in the order of the header fields it stands in for.
    s += bytes({0x50, 0x4b, 0x07, 0x08});
    putLE32(s, crcOf(text));
    putLE32(s, uint32_t(data.size()));
    putLE32(s, uint32_t(text.size()));
  }
  return s;
}

// method is the value get_method must return: 0 stored, 1 LZW, 2 pack, 3 LZH, 8 deflate.
struct GoodCase {
  const char* name;
  std::string member;
  std::string expected;
  int method;
};

TEST(Decoders, EachFormatDecodesToItsText) {
  std::string acgt40k = acgt(40000);
  std::string oldMagic = kHelloGz;
  // Only the second magic byte differs from kHelloGz, so the rest must decode just as before.
  oldMagic[1] = '\x9e';
  // Extra field and comment before the body.
  std::string extras = bytes({0x1f, 0x8b, 8, 0x14, 0, 0, 0, 0, 0, 3, 3, 0, 'x', 'y', 'z', 'c', 0}) + kHelloBody;
  std::string abText;
  for (int i = 0; i < 20000; ++i) abText += "aab";  // past one 32 KiB window
  const std::vector<GoodCase> cases = {
      {"gzip", kHelloGz, kHello, 8},
      {"gzip old magic", oldMagic, kHello, 8},
      {"gzip extra field and comment", extras, kHello, 8},
      {"PKZIP stored", pkzip("stored text", 0), "stored text", 0},
      {"PKZIP deflated", pkzip(acgt40k, 8), acgt40k, 8},
      {"PKZIP deflated, sizes after the data", pkzip(kHello, 8, true), kHello, 8},
      {"pack", packAB("aab"), "aab", 2},
      {"pack, several windows", packAB(abText), abText, 2},
      {"LZW", kTobeZ, kTobe, 1},
      // `compress -c` and `compress -b12 -c` of acgt(40000): widths grow, tables fill.
      {"LZW 16 bits", fixture("acgt.Z"), acgt40k, 1},
      {"LZW 12 bits", fixture("acgt_b12.Z"), acgt40k, 1},
      {"LZH one symbol", lzhRepeat('A', 5), "AAAAA", 3},
      {"LZH long block", lzhRepeat('z', 60000), std::string(60000, 'z'), 3},
      {"LZH match", lzhMatch(), std::string(11, 'a'), 3},
      {"LZH code tables", lzhTwoSymbols("abbaab"), "abbaab", 3},
  };
  for (const GoodCase& c : cases) {
    Decoded d = decodeMember(c.member);
    EXPECT_EQ(d.outcome, Decoded::kOk) << c.name << "\n" << d.prints << d.errors;
    EXPECT_EQ(d.method, c.method) << c.name;
    // Compared through EXPECT_TRUE so that a failure prints a size and not tens of thousands of
    // bytes.
    EXPECT_TRUE(d.output == c.expected) << c.name << ": " << d.output.size() << " bytes";
  }
}

TEST(Decoders, GzipHeaderGivesNameAndTime) {
  Decoded d = decodeMember(kHelloGz);
  EXPECT_EQ(d.storedName, "hello.txt");
  // Header bytes 4 to 7 are 20 ed e6 65, least significant first.
  EXPECT_EQ(d.timeStamp, 0x65e6ed20);
}

// The two texts arrive by different channels, and a case names the one its message must come
// through. A null leaves that channel unchecked; it does not demand silence.
struct BadCase {
  const char* name;
  std::string member;
  Decoded::Outcome outcome;
  const char* prints;  // expected within the msprintf text, or null
  const char* errors;  // expected within standard error, or null
};

TEST(Decoders, RefusalsAndDataErrorsGiveTheirTexts) {
  // Patches the method byte and the flag byte of a good member, so nothing but the header can be
  // the cause of the refusal. Flags 8 is the plain name flag that kHelloGz already has.
  auto gz = [](int method, int flags) {
    std::string s = kHelloGz;
    s[2] = char(method);
    s[3] = char(flags);
    return s;
  };
  std::string badCrc = kHelloGz;
  // The last eight bytes are the CRC and then the length. This flips a bit in the first CRC byte
  // and leaves the length right.
  badCrc[kHelloGz.size() - 8] ^= 1;
  std::string badLen = kHelloGz;
  // Here the CRC still matches and the length reads 14 instead of 15, so only the length check can
  // object.
  badLen[kHelloGz.size() - 4] ^= 1;
  // The name has its closing zero and a good body follows, so its 1100 characters are the only
  // thing wrong.
  std::string longName = bytes({0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 3}) + std::string(1100, 'n') + '\0' + kHelloBody;
  std::string twoEntries = pkzip("one", 0) + pkzip("two", 0);
  std::string storedMismatch = pkzip("stored", 0, false, 0, 5);
  // Codes are 9 bits wide, low bits first. The three data bytes read as 0x020461: the low 9 bits
  // give 0x61 and the next 9 give 258. At that point 257 is the highest code that may appear, as
  // the entry just being formed.
  std::string lzwCodeBeyond = bytes({0x1f, 0x9d, 0x90, 0x61, 0x04, 0x02});  // 'a', then code 258 before 257 exists

  // Some rows rest on small sums. The 30 bytes of the truncated body are 20 of header and name and
  // 10 of deflate data. The LZW flag byte 0x91 has 17 in its low five bits. The bytes 0x00, 0x03
  // hold 256 as their first 9-bit code, one above the largest byte value. The leaf counts 200 and
  // 56 mean 258 leaves, since the last count is stored less 2.
  const std::vector<BadCase> cases = {
      {"empty", "", Decoded::kAborted, "member: unexpected end of file\n", nullptr},
      {"unknown", "PLAIN TEXT", Decoded::kRefused, nullptr, "\ngzip: member: not in gzip format\n"},
      {"method 7", gz(7, 8), Decoded::kRefused, nullptr, "member: unknown method 7 -- get newer version of gzip\n"},
      {"encrypted", gz(8, 0x20), Decoded::kRefused, nullptr, "member is encrypted -- get newer version of gzip\n"},
      {"multi-part", gz(8, 0x02), Decoded::kRefused, nullptr,
       "member is a a multi-part gzip file -- get newer version of gzip\n"},
      {"reserved flag", gz(8, 0x40), Decoded::kRefused, nullptr,
       "member has flags 0x40 -- get newer version of gzip\n"},
      {"crc", badCrc, Decoded::kAborted, "\ngzip: member: invalid compressed data--crc error\n", nullptr},
      {"length", badLen, Decoded::kAborted, "invalid compressed data--length error", nullptr},
      {"truncated body", kHelloGz.substr(0, 30), Decoded::kAborted, "member: unexpected end of file\n", nullptr},
      {"truncated trailer", kHelloGz.substr(0, kHelloGz.size() - 3), Decoded::kAborted, "unexpected end of file",
       nullptr},
      {"block type 3", bytes({0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}),
       Decoded::kAborted, "invalid compressed data--format violated", nullptr},
      {"name too long", longName, Decoded::kAborted, "corrupted input -- file name too large", nullptr},
      {"PKZIP other method", pkzip("x", 12), Decoded::kRefused, nullptr,
       "member: first entry not deflated or stored -- use unzip\n"},
      {"PKZIP encrypted", pkzip("x", 0, false, 1), Decoded::kRefused, nullptr,
       "member: encrypted file -- use unzip\n"},
      {"PKZIP header cut", pkzip("x", 0).substr(0, 20), Decoded::kRefused, nullptr,
       "member: not a valid zip file\n"},
      {"PKZIP second entry", twoEntries, Decoded::kRefused, nullptr, "member has more than one entry -- unchanged\n"},
      {"PKZIP stored sizes differ", storedMismatch, Decoded::kAborted, "invalid compressed data--length mismatch",
       "len 5, siz 6\n"},
      {"pack code over 25 bits", bytes({0x1f, 0x1e, 0, 0, 0, 1, 26}), Decoded::kAborted,
       "invalid compressed data -- Huffman code > 32 bits", nullptr},
      {"pack too many leaves", bytes({0x1f, 0x1e, 0, 0, 0, 1, 2, 200, 56}), Decoded::kAborted,
       "too many leaves in Huffman tree", nullptr},
      {"pack length", packAB("aab", 5), Decoded::kAborted, "invalid compressed data--length error", nullptr},
      {"pack longer than declared", packAB(std::string(70000, 'a'), 3), Decoded::kAborted,
       "invalid compressed data--length error", nullptr},
      {"pack code outside the tree", bytes({0x1f, 0x1e, 0, 0, 0, 1, 2, 0, 0, 'b', 0x80}), Decoded::kAborted,
       "invalid compressed data--format violated", nullptr},
      {"pack cut", packAB("aab").substr(0, 8), Decoded::kAborted, "unexpected end of file", nullptr},
      {"LZW 17 bits", bytes({0x1f, 0x9d, 0x91, 0}), Decoded::kRefused, nullptr,
       "\ngzip: member: compressed with 17 bits, can only handle 16 bits\n"},
      {"LZW first code not a byte", bytes({0x1f, 0x9d, 0x90, 0x00, 0x03}), Decoded::kAborted,
       "member: corrupt input.\n", nullptr},
      {"LZW code beyond the table", lzwCodeBeyond, Decoded::kAborted,
       "corrupt input. Use zcat to recover some data.", nullptr},
      {"LZH incomplete table", bytes({0x1f, 0xa0, 0x00, 0x01, 0x09, 0, 0, 0}), Decoded::kAborted,
       "member: Bad table\n", nullptr},
      {"LZH match before the start", lzhMatch().substr(0, 2) + [] {
         // A single block whose one symbol is a match of 8 bytes (256 + 8 - 3) at distance 1.
         // Nothing has been decoded yet, so the match points before the start of the output.
         BitWriter w;
         lzhSingleBlock(w, 1, 256 + 5, 0);
         w.put(0, 16);
         return w.finish();
       }(),
       Decoded::kAborted, "invalid compressed data--format violated", nullptr},
  };
  // Messages are searched for as parts of the captured text, so other output around them does not
  // matter.
  for (const BadCase& c : cases) {
    Decoded d = decodeMember(c.member);
    EXPECT_EQ(d.outcome, c.outcome) << c.name << "\n" << d.prints << d.errors;
    if (c.prints != nullptr) {
      EXPECT_NE(d.prints.find(c.prints), std::string::npos) << c.name << ": " << d.prints;
    }
    if (c.errors != nullptr) {
      EXPECT_NE(d.errors.find(c.errors), std::string::npos) << c.name << ": " << d.errors;
    }
  }
}

TEST(Decoders, OutputWrittenBeforeAFailureStays) {
  // The first entry is written, then the second one is reported.
  Decoded d = decodeMember(pkzip("one", 0) + pkzip("two", 0));
  EXPECT_EQ(d.output, "one");
  // LZW writes what it decoded before a code beyond the table.
  d = decodeMember(bytes({0x1f, 0x9d, 0x90, 0x61, 0x04, 0x02}));
  EXPECT_EQ(d.output, "a");
}

TEST(Decoders, UnknownLzwFlagsOnlyWarn) {
  std::string z = kTobeZ;
  // 0xf0 keeps 16 in the low five bits and the 0x80 flag, and adds the two bits 0x60. The codes
  // are read as before, so the text must come out whole.
  z[2] = char(0x90 | 0x60);
  Decoded d = decodeMember(z);
  EXPECT_EQ(d.outcome, Decoded::kOk);
  EXPECT_EQ(d.output, kTobe);
  EXPECT_NE(d.prints.find("\ngzip: member: warning, unknown flags 0x60\n"), std::string::npos) << d.prints;
}

// Whatever the format, an output past the bound ends the member.
TEST(Decoders, OutputIsBounded) {
  // A mebibyte of zeros deflates to a small member, so the bound has to count output and not
  // input.
  std::string zeros(1 << 20, '\0');
  std::string gzip = bytes({0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3}) + deflateRaw(zeros);
  putLE32(gzip, crcOf(zeros));
  putLE32(gzip, uint32_t(zeros.size()));
  const std::vector<std::string> members = {gzip, pkzip(zeros, 8), lzhRepeat('z', 60000)};
  for (const std::string& m : members) {
    // The unbounded run shows that the member itself is good; the abort below can then only come
    // from the limit.
    Decoded whole = decodeMember(m);
    EXPECT_EQ(whole.outcome, Decoded::kOk);
    Decoded bounded = decodeMember(m, 1000);
    EXPECT_EQ(bounded.outcome, Decoded::kAborted);
    EXPECT_NE(bounded.prints.find("invalid compressed data--length error"), std::string::npos) << bounded.prints;
    // Part of the output may have been written before the abort, but no more than the limit.
    EXPECT_LE(bounded.output.size(), 1000u);
  }
}

// Streams cut short and with bytes flipped end with a result, never a fault
// (the sanitizer builds watch the bounds). One state serves every run.
TEST(Decoders, DamagedStreamsEnd) {
  std::string abText;
  for (int i = 0; i < 300; ++i) abText += "aab";
  const std::vector<std::string> members = {kHelloGz,   kTobeZ,   packAB(abText), lzhTwoSymbols("abba"),
                                            lzhMatch(), pkzip(kHello, 8, true), fixture("acgt_b12.Z").substr(0, 600)};
  gz::GzState st;
  int out = ::open("/dev/null", O_WRONLY);
  int runs = 0;
  auto decode = [&](const std::string& m) {
    int in = ::memfd_create("member", 0);
    // ASSERT returns from the lambda only, so a failed write skips this one run and leaves it out
    // of the count.
    ASSERT_EQ(::write(in, m.data(), m.size()), ssize_t(m.size()));
    ::lseek(in, 0, SEEK_SET);
    // The state still holds whatever the last run left, perhaps from the middle of a stream, so it
    // is reset before the new input. The limit is set after that, for each run.
    st.reset();
    st.out_limit = 1 << 20;
    try {
      // The result does not matter here, and a thrown int is an accepted end. An exception of
      // another type would still fail the test.
      if (gz::get_method(st, in) >= 0) st.work(st, in, out);
    } catch (int) {
    }
    ::close(in);
    ++runs;
  };
  testing::internal::CaptureStderr();
  for (const std::string& m : members) {
    // Spreads about 40 positions over a member of any size. The 45 bytes of kHelloGz give a step
    // of 2, so 23 cuts and 23 positions with three kinds of damage each: 92 runs.
    size_t step = 1 + m.size() / 40;
    for (size_t cut = 0; cut < m.size(); cut += step) decode(m.substr(0, cut));
    for (size_t at = 0; at < m.size(); at += step) {
      // The lowest bit, the highest bit and the whole byte inverted.
      for (int bit : {0x01, 0x80, 0xff}) {
        std::string damaged = m;
        damaged[at] = char(damaged[at] ^ bit);
        decode(damaged);
      }
    }
  }
  testing::internal::GetCapturedStderr();
  ::close(out);
  // Shows that the loops really ran, since a decode that stops early is not counted.
  EXPECT_GT(runs, 500);
}

TEST(Codec, CrcAndInput) {
  gz::GzState st;
  // A null buffer starts the running CRC afresh; the next call then gives the CRC-32 of "abc"
  // alone.
  st.updcrc(nullptr, 0);
  EXPECT_EQ(st.updcrc(reinterpret_cast<const unsigned char*>("abc"), 3), 0x352441C2u);

  // fill_inbuf on an exhausted input: -1 when the end is acceptable, else
  // the end-of-file message and the int exception.
  int fds[2];
  // With its writing end closed, an empty pipe reports the end of input on each read.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  st.ifd = fds[0];
  std::snprintf(st.ifname, sizeof st.ifname, "%s", "in");
  // This call comes before the capture below, so the text compared there belongs to the second
  // call alone.
  EXPECT_EQ(st.fill_inbuf(1), -1);
  LogCapture prints;
  EXPECT_THROW(st.fill_inbuf(0), int);
  EXPECT_EQ(prints.str(), "\ngzip: in: unexpected end of file\n");
  ::close(fds[0]);
}

TEST(Codec, WriteToAReadOnlyDescriptorThrows) {
  TempDir tmp;
  std::string path = tmp.write("ro", "x");
  // The open mode makes the write fail, not the file's permissions, so the test also holds when
  // run as root.
  int fd = ::open(path.c_str(), O_RDONLY);
  gz::GzState st;
  testing::internal::CaptureStderr();
  EXPECT_THROW(st.write_buf(fd, "abc", 3), int);
  testing::internal::GetCapturedStderr();
  ::close(fd);
}

}  // namespace
