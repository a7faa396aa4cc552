// Header fields, cookies and URL coding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tsk/http_fields.h"
#include "tsk/url_coding.h"

using namespace Tessaro;

// Puts header fields, cookies and URL escapes through their conversions. Fields collect in a list
// that merges repeated names and is walked with a cursor; cookies go from header text to records
// through parse and back to text through valueStr. The URL tests mostly use two helpers that size
// the output and keep just the returned length, so a refusal, which returns 0, reads as an empty
// string.
TEST(HttpFields, NamesMergeWithoutRegardToCase) {
  HTTP_Fields_s fields;
  EXPECT_EQ(fields.find("x"), nullptr);
  EXPECT_EQ(fields.find(nullptr), nullptr);
  fields.add("X-Test", "1");
  HTTP_Current_Field_s current;
  current.name = "x-test";
  current.value = "2";
  fields.add(current);
  fields.add("B", "b");
  fields.add("Content-Type", "");
  ASSERT_EQ(fields.size(), 3u);
  HTTP_Field_s* f = fields.find("X-TEST");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->key, "x-test");
  EXPECT_EQ(f->name, "X-Test");
  EXPECT_EQ(f->values, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(fields.first(), f);
  EXPECT_EQ(fields.next()->name, "B");
  // A find between two next calls leaves the cursor alone: the following next still moves from B
  // to Content-Type. An empty value is kept as one empty string.
  EXPECT_EQ(fields.find("content-type")->values, (std::vector<std::string>{""}));
  EXPECT_EQ(fields.next()->name, "Content-Type");
  EXPECT_EQ(fields.next(), nullptr);
  fields.clear();
  EXPECT_TRUE(fields.empty());
}

TEST(HttpFields, ValuesStrJoinsWithSemicolons) {
  struct Case {
    std::vector<std::string> values;
    std::string joined;
  };
  // A semicolon is added only after text that does not already end in one, so "a=1;" and "b=2"
  // give "a=1;b=2" and an empty first value leaves no mark.
  const std::vector<Case> cases = {{{"single"}, "single"},
                                   {{"a=1", "b=2"}, "a=1;b=2"},
                                   {{"a=1;", "b=2"}, "a=1;b=2"},
                                   {{"", "b"}, "b"}};
  for (const Case& c : cases) {
    HTTP_Field_s f("k", "K");
    for (const std::string& v : c.values) f.values.push_back(v);
    EXPECT_EQ(f.valuesStr(), c.joined);
  }
}

TEST(Cookies, ParseAttributesAndCookies) {
  HTTP_Cookies_s cookies;
  // Max-Age stands after b but lands on the first cookie of the text: a gets 10, b keeps 0.
  EXPECT_EQ(cookies.parse({"a=1; b=2; Max-Age=10"}), "");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies.get(0).name, "a");
  EXPECT_EQ(cookies.get(0).maxAge, 10);
  EXPECT_EQ(cookies.get(1).name, "b");
  EXPECT_EQ(cookies.get(1).value, "2");
  EXPECT_EQ(cookies.get(1).maxAge, 0);
  cookies.clear();

  EXPECT_EQ(cookies.parse({" a = 1 ; Path=/x; Secure;httponly ; SameSite=STRICT"}), "");
  ASSERT_EQ(cookies.size(), 1u);
  HTTP_Cookie_s c = cookies.get(0);
  EXPECT_EQ(c.value, "1");
  EXPECT_EQ(c.path, "/x");
  EXPECT_TRUE(c.secure);
  EXPECT_TRUE(c.httpOnly);
  EXPECT_EQ(c.sameSite, 1);
  cookies.clear();

  EXPECT_EQ(cookies.parse({"a=1", "b=2"}), "");
  EXPECT_EQ(cookies.size(), 2u);
}

TEST(Cookies, BadDirectivesEndTheParse) {
  // An empty message means success. A minus sign fails the numeric check, an empty Max-Age gets as
  // far as the check for greater than zero, and a number too large for int returns the text of the
  // exception that stoi throws.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=1; foo", "invalid cookie directive : foo"},
      {"a=1; Max-Age=-5", "invalid cookie directive, Max-Age, the value must be numeric integer: -5"},
      {"a=1; Max-Age=0", "invalid cookie directive, Max-Age, the value must be numeric integer greater zero: 0"},
      {"a=1; Max-Age=", "invalid cookie directive, Max-Age, the value must be numeric integer greater zero: "},
      {"a=1; SameSite=Off", "invalid cookie directive, SameSite, value: Off"},
      {"a=1; Max-Age=99999999999", "Exception occurred: stoi"},
      {"a=1; SameSite=lax; SameSite=None", ""},
  };
  for (const auto& c : cases) {
    HTTP_Cookies_s cookies;
    EXPECT_EQ(cookies.parse({c.first}), c.second) << c.first;
    EXPECT_GE(cookies.size(), 1u);  // cookies made before the error stay
  }
}

TEST(Cookies, ValueStrWritesEveryAttribute) {
  HTTP_Cookie_s c;
  c.name = "a";
  c.value = "1";
  c.domain = "d";
  c.path = "/";
  c.maxAge = 60;
  c.sameSite = 1;
  c.secure = true;
  c.httpOnly = true;
  // valueStr sets the order, not the assignments above. Unset attributes are left out, as the
  // plain cookie shows.
  EXPECT_EQ(c.valueStr(), "a=1;Domain=d;Secure;Path=/;Max-Age=60;SameSite=Strict;HttpOnly");
  HTTP_Cookie_s plain;
  plain.name = "n";
  plain.expires = "Wed";
  plain.sameSite = 2;
  EXPECT_EQ(plain.valueStr(), "n=;Expires=Wed;SameSite=None");
}

namespace {

std::string decode(const std::string& in, bool slash, size_t extra = 1) {
  std::vector<char> out(in.size() + extra + 1, 'X');
  const size_t n = UrlDecode(in.data(), in.size(), out.data(), in.size() + extra, slash);
  return std::string(out.data(), n);
}

std::string encode(const std::string& in) {
  // One byte becomes at most three characters, as in "%c3", so this size has room for any input.
  std::vector<char> out(in.size() * 3 + 1);
  const size_t n = UrlEncode(in.data(), in.size(), out.data(), out.size());
  return std::string(out.data(), n);
}

}  // namespace

TEST(UrlCoding, DecodeCases) {
  struct Case {
    std::string in;
    bool slash;
    std::string out;
  };
  // With slash false "%2F" stays escaped, whatever the case of its digit, while a plus becomes a
  // space either way. The last case needs an explicit length, or the string would end before its
  // NUL.
  const std::vector<Case> cases = {
      {"a/b%2Fc+d", false, "a/b%2Fc d"},
      {"a/b%2fc+d", false, "a/b%2fc d"},
      {"a/b%2Fc+d", true, "a/b/c d"},
      {"%41%62", true, "Ab"},
      {"%zz", true, "\x33"},
      {"%(a", true, "\x1a"},  // digits outside 0-9a-f still give a byte
      {"abc%", true, "abc%"},    // an escape cut short stays as it is
      {"abc%4", false, "abc%4"},
      {"%", true, "%"},
      {"q=%00", true, std::string("q=\0", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.in, c.slash), c.out) << c.in;
}

TEST(UrlCoding, DecodeRefusals) {
  char out[16];
  EXPECT_EQ(UrlDecode("", 0, out, sizeof(out), true), 0u);
  EXPECT_EQ(UrlDecode("abc", 3, out, 3, true), 0u);  // no room left for the NUL
  EXPECT_EQ(decode("/a%00.png", false), "");         // a NUL in a path is refused
  // The fill makes the check of out[2] prove that the decoder wrote the NUL itself.
  std::memset(out, 'X', sizeof(out));
  EXPECT_EQ(UrlDecode("ab", 2, out, 3, true), 2u);
  EXPECT_EQ(out[2], '\0');
}

TEST(UrlCoding, EncodeCases) {
  EXPECT_EQ(encode("a b&c/d"), "a+b&c/d");
  EXPECT_EQ(encode("a%b"), "a%25b");
  EXPECT_EQ(encode("\xC3"), "%c3");
  EXPECT_EQ(encode(std::string("\0;<@", 4)), "%00%3b%3c%40");
  EXPECT_EQ(encode("()+,-.:=?[]_{}~"), "()+,-.:=?[]_{}~");
  char out[4];
  // The "a" takes one of three bytes and the escape needs three more, so the whole call returns 0,
  // not the part that fitted.
  EXPECT_EQ(UrlEncode("a\xff", 2, out, 3), 0u);  // no room for the escape
  EXPECT_EQ(UrlEncode("ab", 2, out, 0), 0u);
  EXPECT_EQ(UrlEncode("abc", 3, out, 3), 3u);  // fits, without the NUL
}
