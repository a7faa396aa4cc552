/*
 * These tests pin the base library's failure and accounting helpers: assertions thrown as heap
 * pointers, a buffer with guards, stack frame text and per-thread memory counters. Whoever catches
 * an assertion owns it, so each handler deletes it after reading its fields. The memory tests read
 * shared state through the print sink and the counters, which is why they take the sink out again
 * and pair the start calls with stop calls.
 */
#include "lib_base/msassert.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_base/memhooks.h"
#include "lib_base/stringz.h"

TEST(DoAssert, ThrowsPointerWithCopiedFields) {
  try {
    DoAssert(nullptr, 7, nullptr, 1);
    FAIL();
  } catch (tAssertException* e) {
    EXPECT_EQ(e->file, nullptr);
    EXPECT_EQ(e->message, nullptr);
    EXPECT_EQ(e->line, 7u);
    EXPECT_EQ(e->quiet, 1);
    delete e;
  }
  char text[] = "boom";
  try {
    DoAssert("f.cpp", 3, text, 0);
  } catch (tAssertException* e) {
    // Changing the caller's array after the throw shows that the message was copied: it still
    // reads "boom".
    text[0] = 'X';
    EXPECT_STREQ(e->message, "boom");
    EXPECT_STREQ(e->file, "f.cpp");
    delete e;
  }
  try {
    throwexit(1);
  } catch (int code) {
    EXPECT_EQ(code, 1);
  }
}

TEST(tAutoChar, GuardsDetectOverrun) {
  {
    tAutoChar exact(8, "here", 1);
    EXPECT_EQ(exact.Data()[0], 0);
    memset(exact.Data(), 'x', 8);
    exact.Clear();  // exactly size bytes: fine
  }
  tAutoChar over(8, "here", 2);
  memset(over.Data(), 'x', 9);
  // Clear() sets the member to null even when it throws, so the address is kept here for the
  // delete[] below.
  char* damaged = over.block;  // left unreleased by Clear()
  try {
    over.Clear();
    FAIL();
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->message, "tAutoChar::CheckBuffer() ERROR - *** BUFFER OVERRUN ***");
    EXPECT_STREQ(e->file, "here");
    EXPECT_EQ(e->line, 2u);
    delete e;
  }
  EXPECT_EQ(over.block, nullptr);
  delete[] damaged;
  free(nullptr);
  _msfree(nullptr, MEMTYPE_STRREF, __FILE__, __LINE__);
}

TEST(StackTrace, LeavesOutItsOwnFrame) {
  tString trace = GetStackTraceCpp();
  EXPECT_EQ(strstr(trace.c_str(), "[0]"), nullptr);
  EXPECT_NE(strstr(trace.c_str(), "  [1] "), nullptr);
}

TEST(StackTrace, FrameLines) {
  struct Case {
    const char* symbol;
    const char* line;
  } cases[] = {
      {"./prog(_Z3fooi+0x1a) [0x401]", "  [3] ./prog : foo(int)+0x1a\n"},
      {"./prog(not_mangled+0x2) [0x402]", "  [3] ./prog : not_mangled()+0x2\n"},
      {"./prog [0x403]", "  [3] ./prog [0x403]\n"},
      {"./prog(+0x10) [0x404]", "  [3] ./prog : ()+0x10\n"},
      {"x+1)(y", "  [3] x+1)(y\n"},
  };
  size_t size = 8;
  char* buffer = static_cast<char*>(malloc(size));
  // The returned pointer replaces the old one on each pass, because the formatter may reallocate
  // the 8 starting bytes; hence malloc, and one free after the loop.
  for (const Case& c : cases) {
    std::string text = c.symbol;
    tString line;
    buffer = FormatStackFrame(line, 3, text.data(), buffer, &size);
    EXPECT_STREQ(line.c_str(), c.line) << c.symbol;
    EXPECT_EQ(text, c.symbol);  // restored
  }
  free(buffer);
}

TEST(MemoryAccounting, NegativeSizeReported) {
  // Static because a lambda without captures, as the sink needs, cannot reach an automatic
  // variable.
  static std::string printed;
  printed.clear();
  msprintf_set_sink([](const char* text) { printed += text; });
  MSCheckMemSize(0, "f", "file.cpp", 1);
  EXPECT_EQ(printed, "");
  MSCheckMemSize(-1, "f", "file.cpp", 2);
  msprintf_set_sink(nullptr);
  EXPECT_EQ(printed, "* MSCheckMemSize: negative memsize -1 at func [f] in source [file.cpp] at line 2\n");
}

TEST(MemoryAccounting, OffByDefault) {
  void* block = malloc(64);
  MSAddMemPtr(block);
  MSFreeMemPtrGen(block);
  EXPECT_EQ(msgetusedmem(), 0);
  EXPECT_EQ(tmi::thread::getControlMemory(), 0);
  free(block);
  EXPECT_STREQ(msgetmemtypestr(MEMTYPE_UNKNOWN), "UNKNOW");
  EXPECT_STREQ(msgetmemtypestr(static_cast<eMemTypeList>(14)), "UNKNOW");
  EXPECT_STREQ(msgetmemtypestr(MEMTYPE_STRREF), "STRREF");
}

TEST(MemoryAccounting, CountsOnlyWhileSwitchedOnForTheThread) {
  tmi::thread::startCountingMemory();  // before initFromMain: refused
  EXPECT_EQ(tmi::thread::isCountingMemory(), 0);
  tmi::initFromMain();
  tmi::thread::startCountingMemory();
  EXPECT_EQ(tmi::thread::addMemory(100, nullptr), 100);
  EXPECT_EQ(tmi::thread::removeMemory(30, nullptr), 70);
  // Both ways of adding feed one total: 100 - 30 = 70, then 70 + 5 = 75.
  EXPECT_EQ(MSAddMemTmplSize(5), 5);  // control counter
  EXPECT_EQ(tmi::thread::getMemory(), 75);
  tmi::thread::stopCountingMemory();
  EXPECT_EQ(tmi::thread::getMemory(), 0);
  tmi::exitFromMain();
  EXPECT_EQ(tmi::isInMain(), 0);
}
