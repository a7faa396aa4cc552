// Shared by the base-library tests: runs f and expects DoAssert's exception
// with the given message.
#pragma once

#include <gtest/gtest.h>

#include "lib_base/msassert.h"

template <class F>
void ExpectAssert(F f, const char* text) {
  try {
    f();
    ADD_FAILURE() << "no assertion, expected: " << text;
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->message, text);
    delete e;
  }
}
