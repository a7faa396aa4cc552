/*
 * Checks the operations that edit, cut, format, convert and compare strings. Where a buffer is
 * shared, a second string is kept and compared afterwards to show that the edit did not reach it.
 * Several calls pass the string's own text as their source, which must be read correctly even if
 * the buffer moves. Refused calls are matched by their assertion text.
 */
#include <gtest/gtest.h>

#include "lib_base/stringz.h"
#include "expect_assert.h"

TEST(tStringOps, ConcatAndInsert) {
  tString s("abc");
  s.Concat(tString("de")).Concat("fgh", 2).Concat('x');
  EXPECT_STREQ(s.c_str(), "abcdefgx");
  s.Concat(s);  // its own text
  EXPECT_STREQ(s.c_str(), "abcdefgxabcdefgx");
  tString n("ab");
  // A zero character counts toward the length, although C functions would stop reading at it.
  n.Concat('\0');
  EXPECT_EQ(n.Length(), 3);

  tString t("hello");
  t.Insert(5, "!");
  EXPECT_STREQ(t.c_str(), "hello!");
  // Position 7 lies beyond the end of a string of 6, so nothing is inserted; position 5 above was
  // the end itself and appended.
  t.Insert(7, "?");
  EXPECT_STREQ(t.c_str(), "hello!");
  // The source "o!" is part of the text that has to shift right to make room.
  t.Insert(0, t.c_str() + 4, 2);
  EXPECT_STREQ(t.c_str(), "o!hello!");
}

TEST(tStringOps, Remove) {
  // A count of 0 removes everything from p on, a start at or past the end removes nothing, and a
  // count that is too large is cut at the end.
  struct Case {
    int p, n;
    const char* out;
  } cases[] = {{2, 0, "ab"}, {5, 3, "abcde"}, {6, 1, "abcde"}, {1, 2, "ade"}, {3, 10, "abc"}};
  for (const Case& c : cases) {
    tString s("abcde");
    s.Remove(c.p, c.n);
    EXPECT_STREQ(s.c_str(), c.out) << c.p << "," << c.n;
  }
  ExpectAssert([] { tString("ab").Remove(0, -1); }, "Invalid String Size on tString::Remove()");
}

TEST(tStringOps, Replace) {
  tString s("xaaa");
  // The search goes on behind the inserted text: after "xba" one "a" is left, which is no match.
  // Looking again at the replacement would give "xbba".
  s.Replace("aa", "ba");
  EXPECT_STREQ(s.c_str(), "xbaa");

  tString grow("a.b.c");
  tString other(grow);
  grow.Replace(".", "--");
  EXPECT_STREQ(grow.c_str(), "a--b--c");
  EXPECT_EQ(grow.Capacity(), 8);  // sized once for the result
  EXPECT_STREQ(other.c_str(), "a.b.c");

  tString shrink("one, two, three");
  shrink.Replace(", ", ";");
  EXPECT_STREQ(shrink.c_str(), "one;two;three");
  shrink.Replace(';', ' ');
  EXPECT_STREQ(shrink.c_str(), "one two three");

  tString first("abcabc");
  first.ReplaceFirst(tString("bc"), tString("X"));
  EXPECT_STREQ(first.c_str(), "aXabc");
  // An empty search text replaces the whole string.
  first.ReplaceFirst(tString(), tString("all"));
  EXPECT_STREQ(first.c_str(), "all");
}

TEST(tStringOps, CopyAndSubStr) {
  tString s("hello");
  s.caseKeep = 1;
  EXPECT_STREQ(s.Copy(1, 3).c_str(), "ell");
  EXPECT_STREQ(s.Copy(3).c_str(), "lo");
  // A start equal to the length is still valid and gives an empty string; 6 is the first one
  // refused.
  EXPECT_EQ(s.Copy(5).Length(), 0);
  EXPECT_EQ(s.Copy(2).caseKeep, 1);
  ExpectAssert([&] { s.Copy(6); }, "invalid nb on tString::Copy()");
  ExpectAssert([&] { s.Copy(-1); }, "invalid apos on tString::Copy()");
  ExpectAssert([&] { s.Copy(6, 1); }, "invalid len on tString::Copy()");

  tString sub;
  sub.GetSubStr(s, 1, 100);
  EXPECT_STREQ(sub.c_str(), "ello");
  sub.GetSubStr(sub, 1, 2);
  EXPECT_STREQ(sub.c_str(), "ll");
  ExpectAssert([&] { sub.GetSubStr(s, -1, 1); }, "invalid pos on tString::GetSubStr()");
}

TEST(tStringOps, FillAndMove) {
  tString s(5, 'x');  // capacity 8
  // A count of 0 means the whole capacity less the terminator: 8 - 1 = 7 characters.
  s.FillChar('a', 0);
  EXPECT_STREQ(s.c_str(), "aaaaaaa");
  tString t("ab");  // capacity 4: 4 characters need more room
  t.FillChar('z', 4);
  EXPECT_STREQ(t.c_str(), "zzzz");
  t.FillWith_S('y', 2);
  EXPECT_STREQ(t.c_str(), "zzzzyy");
  // Move overwrites in place and leaves the length at 6.
  t.Move(1, "AB");
  EXPECT_STREQ(t.c_str(), "zABzyy");
  t.FillChar(0, 2);
  EXPECT_EQ(t.Length(), 0);
}

TEST(tStringOps, Sprintf) {
  tString s("old");
  tString keep(s);
  // The old text is an argument of its own replacement, so it must stay intact until formatting
  // has ended.
  s.sprintf("%s-%d", s.c_str(), 7);
  EXPECT_STREQ(s.c_str(), "old-7");
  EXPECT_STREQ(keep.c_str(), "old");
  // 10239 characters are the longest result accepted; one more raises the assertion and leaves the
  // previous text in place.
  std::string big(10239, 'q');
  s.sprintf("%s", big.c_str());
  EXPECT_EQ(s.Length(), 10239);
  ExpectAssert([&] { s.sprintf("%s!", big.c_str()); }, "Insufficient Buffer on tString::sprintf()");
  EXPECT_EQ(s.Length(), 10239);
  s.sprintf("%s", "");
  EXPECT_EQ(s.ref, &tStrRef::nullref);
}

TEST(tStringOps, NumbersAndComparisons) {
  // The smallest int is written as a subtraction because the literal 2147483648 does not fit in an
  // int.
  EXPECT_STREQ(tString::itostrz(-2147483647 - 1).c_str(), "-2147483648");
  EXPECT_STREQ(tString::uitostrz(4294967295u).c_str(), "4294967295");
  EXPECT_STREQ(tString::itostrz64(-5).c_str(), "-5");
  EXPECT_STREQ(tString::uitostrz64(18446744073709551615ull).c_str(), "18446744073709551615");
  tString v;
  EXPECT_STREQ(v.assign(-42).c_str(), "-42");
  EXPECT_STREQ(v.assign(0.5).c_str(), "0.5");

  // An additional third part makes the longer string greater, while a difference in the fifth part
  // is ignored.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"7.00.1", "7.00", 1},
               {"7.00.240223", "7.00.240223", 0},
               {"6.9", "7", -1},
               {"1.2.3.4.5", "1.2.3.4.9", 0}};
  for (const Case& c : cases) EXPECT_EQ(tString(c.a).CompareBuildString(c.b), c.want) << c.a << " " << c.b;

  EXPECT_EQ(_stricmp("Hello", "HELLO"), 0);
  EXPECT_LT(_stricmp("a", "b"), 0);
}

TEST(tStringOps, TrimAndCase) {
  tString s("  Ab c  ");
  tString keep(s);
  s.TrimRight();
  EXPECT_STREQ(s.c_str(), "  Ab c");
  s.TrimLeft();
  EXPECT_STREQ(s.c_str(), "Ab c");
  s.ToUpper();
  EXPECT_STREQ(s.c_str(), "AB C");
  s.ToLower();
  EXPECT_STREQ(s.c_str(), "ab c");
  EXPECT_STREQ(keep.c_str(), "  Ab c  ");
  tString blanks("   ");
  blanks.TrimRight();
  EXPECT_EQ(blanks.Length(), 0);
}
