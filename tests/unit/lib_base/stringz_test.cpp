/*
 * Checks the reference-counted string: which operations share a buffer, which detach from it, and
 * what lengths and capacities result. The tests read the ref pointer and its count directly, so
 * they pin the sharing itself and not just the text. Refused sizes and indexes must raise an
 * assertion with the exact text given.
 */
#include "lib_base/stringz.h"
#include "expect_assert.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int64_t Count(const tString& s) { return s.ref->count.load(); }

}  // namespace

TEST(tString, EmptyStringsShareNullrefWithoutCounting) {
  tString sized(0, 0);
  tString fromNull(static_cast<const char*>(nullptr));
  tString fromEmpty("");
  tString assigned("x");
  assigned = "";
  for (const tString* s : {&sized, &fromNull, &fromEmpty, &assigned}) EXPECT_EQ(s->ref, &tStrRef::nullref);
  {
    tString a;
    tString b(a);
    tString c;
    c = b;
    tString d(std::move(c));
  }
  // Four empty strings are still alive here, yet the count is 0: nullref stays out of the
  // counting, whether strings are built, copied, assigned or moved.
  EXPECT_EQ(tStrRef::nullref.count.load(), 0);
  EXPECT_EQ(tStrRef::nullref.length, 0);
}

TEST(tString, CopiesShareUntilOneChanges) {
  tString a("hello");
  tString b(a);
  tString c;
  c = a;
  EXPECT_EQ(a.ref, b.ref);
  EXPECT_EQ(a.ref, c.ref);
  EXPECT_EQ(Count(a), 3);

  b.Concat("!");
  EXPECT_STREQ(a.c_str(), "hello");
  EXPECT_STREQ(b.c_str(), "hello!");
  EXPECT_NE(a.ref, b.ref);
  EXPECT_EQ(Count(a), 2);
  EXPECT_EQ(Count(b), 1);

  c = b;  // assignment releases a's buffer
  EXPECT_EQ(Count(a), 1);
  EXPECT_EQ(Count(b), 2);
}

TEST(tString, UnlinkKeepsTextAndTruncatesOnlyShared) {
  tString a("abcdef");
  tString shared(a);
  shared.Unlink(3);
  EXPECT_STREQ(shared.c_str(), "abc");
  EXPECT_EQ(shared.Length(), 3);
  // Three characters plus the terminator.
  EXPECT_EQ(shared.Capacity(), 4);
  EXPECT_STREQ(a.c_str(), "abcdef");

  tStrRef* before = a.ref;
  a.Unlink(3);  // unshared and big enough: kept as is
  EXPECT_EQ(a.ref, before);
  EXPECT_STREQ(a.c_str(), "abcdef");
  a.Unlink(100);  // grows, keeping the text
  EXPECT_STREQ(a.c_str(), "abcdef");
  EXPECT_EQ(a.Capacity(), 101);
}

TEST(tString, SizeLimit) {
  tString s;
  s.Unlink(glbMaxStringSize - 1);
  memset(s.Text(), 'x', size_t(glbMaxStringSize - 1));
  s.SetLength(glbMaxStringSize - 1);
  // One less than glbMaxStringSize, because the terminator takes the last byte; a single further
  // character must be refused and leave the length alone.
  EXPECT_EQ(s.Length(), 52428799);
  ExpectAssert([&] { s.Concat('y'); }, "String size overflow!");
  EXPECT_EQ(s.Length(), 52428799);
  ExpectAssert(
      [] {
        tString t("ab");
        // A negative size is refused for a shared buffer here and for the empty string below.
        tString u(t);
        t.Unlink(-5);
      },
      "String size overflow!");
  ExpectAssert([] { tString t; t.Unlink(-1); }, "String size overflow!");
}

TEST(tString, Constructors) {
  // The bound of 4 includes the terminator, so three characters at most are taken.
  tString bounded6("abcdef", 4, 0);
  EXPECT_STREQ(bounded6.c_str(), "abc");
  tString bounded3("abc", 4, 0);
  EXPECT_STREQ(bounded3.c_str(), "abc");
  tString room(nullptr, 8, 0);
  EXPECT_EQ(room.Capacity(), 9);
  EXPECT_EQ(room.Length(), 0);

  // The 5 includes the terminator as well, which leaves four x.
  tString filled(5, 'x');
  EXPECT_STREQ(filled.c_str(), "xxxx");
  EXPECT_EQ(filled.Capacity(), 8);

  tString counted("abcdef", size_t(2));
  EXPECT_STREQ(counted.c_str(), "ab");
  EXPECT_EQ(counted.Capacity(), 4);
}

TEST(tString, AssignFromOwnText) {
  tString s("hello world");
  // The source lies inside the string's own buffer, so the text must be taken out before that
  // buffer is overwritten or released. The second half repeats this with a shared buffer, whose
  // other owner must keep "abc".
  s = s.c_str() + 6;
  EXPECT_STREQ(s.c_str(), "world");
  tString t("abc");
  tString share(t);
  t = t.c_str() + 1;
  EXPECT_STREQ(t.c_str(), "bc");
  EXPECT_STREQ(share.c_str(), "abc");
}

TEST(tString, Queries) {
  struct Case {
    const char* text;
    bool blank;
    int number;
  } cases[] = {{"", true, 0}, {"   ", true, 0}, {" x ", false, 0}, {"12ab", false, 12}, {"-7", false, -7}};
  for (const Case& c : cases) {
    tString s(c.text);
    EXPECT_EQ(s.IsEmptyString(), c.blank) << c.text;
    EXPECT_EQ(s.atoi(), c.number) << c.text;
  }
  EXPECT_DOUBLE_EQ(tString("2.5e1").atod(), 25.0);
  ExpectAssert([] { tString("ab")[2]; }, "string index out of bounds");
}

TEST(tString, CaseTables) {
  EXPECT_EQ(tString::_toUpperASCII['a'], 'A');
  EXPECT_EQ(tString::_toUpperASCII[0xE9], 0xE9);
  // 0xE9 is a letter in code page 1252 but lies outside ASCII, so only the 1252 table changes it.
  // 0xF7 is the division sign, which has no upper case although it sits among the small letters.
  EXPECT_EQ(tString::_toUpper1252[0xE9], 0xC9);
  EXPECT_EQ(tString::_toUpper1252[0xF7], 0xF7);
  EXPECT_EQ(tString::_toLower1252[0x9F], 0xFF);
  EXPECT_EQ(tString::_toLower1251[0xA3], 0xBC);
  EXPECT_EQ(tString::_toUpper1251[0xFF], 0xDF);
}
