/*
 * Exercises a linked list of strings and a set of static helpers that split, trim and convert C
 * strings. The list tests cover searching, deletion, copying and filling from two threads. Most
 * helpers work in a buffer the caller owns, so their tests use small buffers and check the text
 * left there along with the result. The UTF-8 conversion differs: it returns a new array for the
 * caller to free and sends its warnings to the message sink.
 */
#include "lib_base/list.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lib_base/services.h"

TEST(tStringList, AddFindDelete) {
  tStringList l;
  EXPECT_FALSE(l.AddString(nullptr));
  // Duplicates are accepted, so "abc" is stored twice and Find returns the first of them.
  for (const char* s : {"abc", "x", "abc"}) EXPECT_TRUE(l.AddString(s));
  EXPECT_EQ(l.GetCount(), 3);
  EXPECT_EQ(l.Find("abc"), 0);
  EXPECT_EQ(l.Find("nope"), -1);
  EXPECT_FALSE(l.Exists(nullptr));
  EXPECT_TRUE(l.Exists("x"));
  int32_t pos = -1;
  // This overload searches inside the stored texts: "b" occurs in "abc", and pos receives its
  // offset there, not the list index.
  EXPECT_STREQ(l.GetString("b", &pos), "abc");
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(l.GetString(3), nullptr);
  EXPECT_FALSE(l.DeleteString(3));
  EXPECT_TRUE(l.DeleteString(1));
  EXPECT_STREQ(l.GetString(1), "abc");
  // Deleting a middle node must repair the back link of its successor as well as the forward link.
  EXPECT_EQ(l.head->next->previous, l.head);

  tStringList one;
  one.AddString("only");
  EXPECT_TRUE(one.DeleteString(0));
  EXPECT_EQ(one.head, nullptr);
  EXPECT_EQ(one.GetCount(), 0);
}

TEST(tStringList, CopiesAreIndependent) {
  tStringList a;
  a.AddString("one");
  a.AddString("two");
  tStringList b(a);
  tStringList c;
  c.AddString("old");
  c = a;
  // GetString gives writable access to the stored text, so this edit would show up in b and c if
  // they shared it.
  a.GetString(0)[0] = 'O';
  EXPECT_STREQ(b.GetString(0), "one");
  EXPECT_STREQ(c.GetString(0), "one");
  EXPECT_EQ(c.GetCount(), 2);
  // Assigning a list to itself must not free its nodes before they are copied.
  c = c;
  EXPECT_EQ(c.GetCount(), 2);
}

TEST(tStringList, FilledFromTwoThreads) {
  tStringList l;
  auto fill = [&l](char c) {
    // Both threads append to one list without a lock here, so AddString has to do the locking; a
    // lost update would leave fewer than 400.
    for (int i = 0; i < 200; ++i) l.AddString(std::string(1, c).c_str());
  };
  std::thread t(fill, 'a');
  fill('b');
  t.join();
  EXPECT_EQ(l.GetCount(), 400);
}

TEST(tStrFuncs, ParseString) {
  char dst[8];
  struct Case {
    int index;
    int result;
    const char* token;
  } cases[] = {{0, 0, "a"}, {1, 0, "b"}, {2, 0, "c"}, {3, 1, ""}};
  // Adjacent separators count as one, so index 1 of "a,,b;c" is "b". An index past the last token
  // returns 1 and empties the buffer.
  for (const Case& c : cases) {
    EXPECT_EQ(tStrFuncs::ParseString("a,,b;c", ",;", c.index, dst, sizeof dst), c.result) << c.index;
    EXPECT_STREQ(dst, c.token);
  }
  // The size includes the terminator: seven characters fit into 8 bytes, eight do not.
  EXPECT_EQ(tStrFuncs::ParseString("1234567", ",", 0, dst, 8), 0);
  EXPECT_EQ(tStrFuncs::ParseString("12345678", ",", 0, dst, 8), 1);
  EXPECT_EQ(tStrFuncs::ParseString("abc", "", 0, dst, 8), 1);
  int32_t n = 0;
  EXPECT_EQ(tStrFuncs::ParseString("x 42", " ", 1, &n), 0);
  EXPECT_EQ(n, 42);

  EXPECT_EQ(tStrFuncs::GetParseStringPieces(",,;", ",;"), 0);
  EXPECT_EQ(tStrFuncs::GetParseStringPieces(" a b ", " "), 2);
  EXPECT_EQ(tStrFuncs::GetParseStringPieces("ab", ""), 1);

  char full[16];
  EXPECT_EQ(tStrFuncs::ParseStringFull("cmd a b c", " ", 1, full, sizeof full), 0);
  EXPECT_STREQ(full, "a b c");
  EXPECT_EQ(tStrFuncs::ParseStringFull("cmd", " ", 1, full, sizeof full), 1);
  char tiny[4];
  // Three characters would fit, but they would be "ab " with the separator at the end; the cut
  // text must end at "ab".
  tStrFuncs::ParseStringFull("cmd ab cd", " ", 1, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "ab");  // cut rather than overrun
}

TEST(tStrFuncs, LineEndsSpacesAndSeparators) {
  char crlf[] = "line\r\n";
  tStrFuncs::RemoveCRLF(crlf);
  EXPECT_STREQ(crlf, "line");
  EXPECT_TRUE(tStrFuncs::IsWithCRLF("a\n"));
  EXPECT_FALSE(tStrFuncs::IsWithCRLF(""));
  char spaces[] = "  a b  ";
  tStrFuncs::RemoveSpaces(spaces);
  EXPECT_STREQ(spaces, "a b");
  char blanks[] = "   ";
  tStrFuncs::RemoveSpaces(blanks);
  EXPECT_STREQ(blanks, "");

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/usr/lib", "/usr/lib/"}, {"c:\\a/b\\dir", "c:\\a/b\\dir\\"}, {"/a/file.txt", "/a/file.txt"},
               {"/a/", "/a/"}, {"plain", "plain"}};
  for (const Case& c : cases) {
    char path[32];
    strcpy(path, c.in);
    EXPECT_EQ(tStrFuncs::InsertDirectorySeparator(path, sizeof path), int32_t(strlen(c.out)));
    EXPECT_STREQ(path, c.out);
  }
  char full[] = "/ab";  // room 4: no place for one more
  EXPECT_EQ(tStrFuncs::InsertDirectorySeparator(full, 4), 3);

  char accents[] = "\xC3\xE7\xED-\xE9";
  tStrFuncs::RemoveAccent(accents);
  EXPECT_STREQ(accents, "Aci-\xE9");
}

namespace {
std::string g_printed;
void CapturePrinted(const char* text) { g_printed += text; }
}  // namespace

TEST(tStrFuncs, ConvertUTF8) {
  int16_t status = 9;
  // Null with status 0 means the text needs no conversion and the caller can go on using its
  // input; null with status -1 is a failure.
  EXPECT_EQ(tStrFuncs::ConvertUTF8("plain", status), nullptr);
  EXPECT_EQ(status, 0);
  // In cp1252, E9 becomes two bytes, 80 is the euro sign and becomes three, and A9 becomes two, so
  // three bytes grow to seven.
  char* out = tStrFuncs::ConvertUTF8("\xE9\x80\xA9", status);
  EXPECT_EQ(status, 1);
  EXPECT_STREQ(out, "\xC3\xA9\xE2\x82\xAC\xC2\xA9");
  delete[] out;

  msprintf_set_sink(CapturePrinted);
  g_printed.clear();
  // Byte 0x81, decimal 129, has no character in cp1252. One warning names the byte and a second
  // reports the whole conversion as failed.
  EXPECT_EQ(tStrFuncs::ConvertUTF8("a\x81", status), nullptr);
  msprintf_set_sink(nullptr);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(g_printed,
            "*** Warning - ASCII 129 - Invalid conversion from cp1252 to utf-8\n"
            "*** Warning - Invalid conversion from cp1252 to utf-8\n");
}
