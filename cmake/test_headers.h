// The test programs' precompiled header, shared by all of them: test code is
// mostly framework macros over the standard library.
#include "std_headers.h"

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
