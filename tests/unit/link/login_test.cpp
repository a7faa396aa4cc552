// The login packet and the parts of the login answer, pinned with literal bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "remote/climanager.h"
#include "wire_util.h"

namespace {
Bytes Packet(unsigned char type, const char* user, const char* computer, const char* build, unsigned char first) {
  Bytes out(login::kPacketSize);
  login::BuildPacket(out.data(), type, user, computer, build, first);
  return out;
}

// Bytes of a field: the text, then zeros up to width.
Bytes Field(const std::string& text, size_t width) {
  Bytes out(text.begin(), text.end());
  out.resize(width, 0);
  return out;
}

// Restores an environment variable at the end of a test.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (had_) value_ = v;
  }
  ~EnvGuard() {
    if (had_) setenv(name_, value_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  std::string value_;
};
}  // namespace

TEST(LoginPacket, ExactBytes) {
  Bytes expected = Hex(
      "2D 2D 4B 4F 52 42 45 4C 4D 55 4E 54 2D 2D"  // "--KORBELMUNT--"
      "00 01"                                       // zero, connection type 1
      "61 6C 69 63 65 00 00 00 00 00 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"  // user "alice"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"  // 34 zero bytes
      "77 73 30 31 00 00 00 00 00 00 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"  // computer "ws01"
      "00"                                               // zero
      "32 30 32 34 30 32 32 33 30 33 33 34 33 30 00 00 00"  // build, NUL-padded to 17
      "05 01");                                             // Linux, first attempt
  ASSERT_EQ(expected.size(), 134u);
  EXPECT_EQ(Packet(1, "alice", "ws01", "20240223033430", 1), expected);
}

TEST(LoginPacket, FieldsAreCutAndDefaulted) {
  const std::string name32(32, 'u');
  Bytes p = Packet(14, (name32 + "xyz").c_str(), name32.c_str(), "0123456789ABCDEFGHIJ", 0);
  EXPECT_EQ(p[15], 14);
  EXPECT_EQ(Bytes(p.begin() + 16, p.begin() + 48), Field(name32, 32));  // cut, no terminator
  EXPECT_EQ(Bytes(p.begin() + 48, p.begin() + 82), Bytes(34, 0));
  EXPECT_EQ(Bytes(p.begin() + 82, p.begin() + 114), Field(name32, 32));
  EXPECT_EQ(Bytes(p.begin() + 115, p.begin() + 132), Field("0123456789ABCDEF", 17));  // 16 and its NUL
  EXPECT_EQ(p[133], 0);

  {
    EnvGuard g("USER");
    unsetenv("USER");
    Bytes q = Packet(1, nullptr, "", "b", 1);
    EXPECT_EQ(Bytes(q.begin() + 16, q.begin() + 48), Bytes(32, 0));
    EXPECT_EQ(Bytes(q.begin() + 82, q.begin() + 114), Bytes(32, 0));  // an empty computer stays empty
    setenv("USER", "envuser", 1);
    Bytes r = Packet(1, nullptr, "c", "b", 1);
    EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 48), Field("envuser", 32));
    Bytes e = Packet(1, "", "c", "b", 1);  // an empty user stays empty
    EXPECT_EQ(Bytes(e.begin() + 16, e.begin() + 48), Bytes(32, 0));
  }

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  Bytes h = Packet(1, "u", nullptr, "b", 1);
  EXPECT_EQ(Bytes(h.begin() + 82, h.begin() + 114), Field(std::string(host).substr(0, 31), 32));
}

TEST(LoginPacket, TypeTwelveSecondPacket) {
  Bytes p(login::kType12ExtraSize);
  login::BuildType12Packet(p.data(), "ab", "cd");
  EXPECT_EQ(p, Cat({Field("ab", 32), Hex("00"), Field("cd", 32), Hex("00")}));
}

TEST(LoginAnswer, FieldsRead) {
  Bytes a(login::kAnswerSize, 0);
  a[17] = 0;
  memcpy(a.data() + 18, " srv ", 5);
  memcpy(a.data() + 273, "1234", 4);
  login::Answer r = login::ParseAnswer(a.data());
  EXPECT_EQ(r.error, 0);
  EXPECT_STREQ(r.host.c_str(), " srv ");  // trimmed only by Open
  EXPECT_EQ(r.port, 1234);
  EXPECT_FALSE(r.tls);

  a[17] = 12;
  a[538] = 1;
  memcpy(a.data() + 273, "x9", 3);
  r = login::ParseAnswer(a.data());
  EXPECT_EQ(r.error, 12);
  EXPECT_EQ(r.port, 0);
  EXPECT_TRUE(r.tls);

  // A host text without a terminator ends at its field.
  memset(a.data() + 18, 'h', 255);
  EXPECT_EQ(login::ParseAnswer(a.data()).host.Length(), 255);
}
