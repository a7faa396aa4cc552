#include "lib_base/msassert.h"

#include <gtest/gtest.h>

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
