#include <gtest/gtest.h>

#include <string>

#include "lib_base/list.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "utils/exception.h"
#include "utils/string.h"

namespace us = utils::string;

TEST(ValueText, BooleansAndVariantObjects) {
  EXPECT_EQ(us::msboolean_to_string(2), "true");
  EXPECT_EQ(us::msboolean_to_string(0), "false");
  EXPECT_EQ(us::to_string_variant('N', "1.5"), "{\"type\": \"N\", \"value\": 1.5}");
  EXPECT_EQ(us::to_string_variant('C', std::string("\"x\"")), "{\"type\": \"C\", \"value\": \"x\"}");
}

TEST(ValueText, StringsAreEscapedAndConverted) {
  tString text("caf\xE9 \"q\"\n");
  EXPECT_EQ(us::to_string(text, "ISO-8859-1", "UTF-8"), "caf\xC3\xA9 \\\"q\\\"\\n");

  tStringList list;
  EXPECT_EQ(us::to_string(list, "ISO-8859-1", "UTF-8"), "[]");
  list.AddString("a");
  list.AddString("b\"");
  list.AddString("\xE9");
  EXPECT_EQ(us::to_string(list, "ISO-8859-1", "UTF-8"), "[\"a\",\"b\\\"\",\"\xC3\xA9\"]");
}

TEST(ValueText, BinaryBuffersAsSignedBytes) {
  TBinaryBuffer plain;
  EXPECT_EQ(us::to_string(plain), "[]");
  plain.SetLength(3);
  plain.data[0] = 1;
  plain.data[1] = 200;
  plain.data[2] = 3;
  EXPECT_EQ(us::to_string(plain), "[1,-56,3]");

  tBinaryBuffer none;
  EXPECT_EQ(us::to_string(none), "[]");

  tBinaryList list;
  EXPECT_EQ(us::to_string(list), "[]");
  auto* first = new tBinaryBuffer;
  first->resize(2);
  first->data()[0] = 1;
  first->data()[1] = 2;
  auto* second = new tBinaryBuffer;
  second->resize(1);
  second->data()[0] = 3;
  list.Add(first);
  list.Add(second);
  EXPECT_EQ(us::to_string(list), "[[1,2], [3]]");
}

TEST(ValueText, ExceptionCarriesPlaceAndMessage) {
  try {
    throw orvelle_exception("The method or operation is not implemented.", "shared/utils/string.cpp", 585);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "shared/utils/string.cpp:585: The method or operation is not implemented.");
    const auto& own = dynamic_cast<const orvelle_exception&>(e);
    EXPECT_STREQ(own.message(), "The method or operation is not implemented.");
  }
}
