/*
 * Checks how library values are turned into text: booleans, strings, binary buffers, dates, tagged
 * values, variants and lists of them. Strings are converted from ISO-8859-1 to UTF-8 and escaped,
 * and typed values are wrapped as an object with a type letter and a value. Kinds without a text
 * form must throw orvelle_exception, which thrown_line turns into a comparable number.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib_base/datetime.h"
#include "lib_base/list.h"
#include "lib_base/memstream.h"
#include "lib_base/stringz.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "utils/exception.h"
#include "utils/string.h"

namespace us = utils::string;

TEST(ValueText, BooleansAndVariantObjects) {
  // Any nonzero boolean counts as true, not just 1.
  EXPECT_EQ(us::msboolean_to_string(2), "true");
  EXPECT_EQ(us::msboolean_to_string(0), "false");
  // The value is inserted as given: quotes appear only when the caller's text already has them.
  EXPECT_EQ(us::to_string_variant('N', "1.5"), "{\"type\": \"N\", \"value\": 1.5}");
  EXPECT_EQ(us::to_string_variant('C', std::string("\"x\"")), "{\"type\": \"C\", \"value\": \"x\"}");
}

TEST(ValueText, StringsAreEscapedAndConverted) {
  tString text("caf\xE9 \"q\"\n");
  // The single Latin-1 byte E9 becomes the two UTF-8 bytes C3 A9, while quotes and the newline
  // gain backslashes.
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
  // Bytes are printed as signed numbers, so 200 appears as 200 - 256 = -56.
  EXPECT_EQ(us::to_string(plain), "[1,-56,3]");

  // A different type from TBinaryBuffer above, despite names that differ only in case; each has
  // its own to_string form.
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
  // Inner lists are separated by a comma and a blank, the numbers inside them by a comma alone.
  EXPECT_EQ(us::to_string(list), "[[1,2], [3]]");
}

TEST(ValueText, ExceptionCarriesPlaceAndMessage) {
  try {
    throw orvelle_exception("The method or operation is not implemented.", "shared/utils/string.cpp", 585);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "shared/utils/string.cpp:585: The method or operation is not implemented.");
    // A cast to a reference throws if the type does not match, so this also proves that the
    // derived type was thrown.
    const auto& own = dynamic_cast<const orvelle_exception&>(e);
    EXPECT_STREQ(own.message(), "The method or operation is not implemented.");
  }
}

namespace {

// Runs the call and gives the line of the orvelle_exception it throws, or -1.
template <typename F>
int thrown_line(F call) {
  try {
    call();
  } catch (const orvelle_exception& e) {
    EXPECT_STREQ(e.message(), "The method or operation is not implemented.");
    std::string what = e.what();
    // Takes the number after the first colon of what(), which works as long as the path has none.
    // For "shared/utils/string.cpp:539: The..." stoi stops at the second colon and gives 539.
    size_t colon = what.find(':');
    return std::stoi(what.substr(colon + 1));
  }
  return -1;
}

}  // namespace

TEST(ValueText, Dates) {
  EXPECT_EQ(us::msdatetime_to_string(EncodeDate(2024, 3, 7), false), "07/03/2024");
  EXPECT_EQ(us::msdatetime_to_string(0, false), "00/00/0000");
  // The flag moves the day-number origin by one day.
  EXPECT_EQ(us::msdatetime_to_string(EncodeDate(2024, 3, 7, 0, 1), true), "07/03/2024");
  // The same date without the extra arguments comes out one day later when the flag is set.
  EXPECT_EQ(us::msdatetime_to_string(EncodeDate(2024, 3, 7), true), "08/03/2024");
}

TEST(ValueText, TaggedValues) {
  TValue v;
  // A value that was never set has type U and the text null.
  EXPECT_EQ(us::to_string(v, "ISO-8859-1", "UTF-8", false), "{\"type\": \"U\", \"value\": null}");
  v.setBoolean(1);
  EXPECT_EQ(us::to_string(v, "ISO-8859-1", "UTF-8", false), "{\"type\": \"L\", \"value\": true}");
  v.setNumeric(0.1 + 0.2);
  EXPECT_EQ(us::to_string(v, "ISO-8859-1", "UTF-8", false), "{\"type\": \"N\", \"value\": 0.3}");
  v.setString("d\xE9j\xE0 \"vu\"");
  EXPECT_EQ(us::to_string(v, "ISO-8859-1", "UTF-8", false),
            "{\"type\": \"C\", \"value\": \"d\xC3\xA9j\xC3\xA0 \\\"vu\\\"\"}");
  v.setString("");
  EXPECT_EQ(us::to_string(v, "ISO-8859-1", "UTF-8", false), "{\"type\": \"C\", \"value\": \"\"}");
  v.setDate(EncodeDate(1999, 12, 31));
  // Dates are written bare, without the quotes that strings get.
  EXPECT_EQ(us::to_string(v, "ISO-8859-1", "UTF-8", false), "{\"type\": \"D\", \"value\": 31/12/1999}");
}

TEST(ValueText, VariantsAndLists) {
  tVariantList list;
  EXPECT_EQ(us::to_string(list, "ISO-8859-1", "UTF-8", false), "[]");
  auto* n = new tVariant;
  // The type letter is set before the value, since it tells to_string which member to read.
  n->ValueType('N');
  n->value.n = -2.5;
  auto* c = new tVariant;
  c->ValueType('C');
  c->String() = "x\\y";
  auto* l = new tVariant;
  l->ValueType('L');
  l->value.l = 0;
  list.Add(n);
  list.Add(c);
  list.Add(l);
  EXPECT_EQ(us::to_string(list, "ISO-8859-1", "UTF-8", false),
            "[{\"type\": \"N\", \"value\": -2.5},{\"type\": \"C\", \"value\": \"x\\\\y\"},"
            "{\"type\": \"L\", \"value\": false}]");

  tVariant nil;
  // The expected numbers are positions inside string.cpp, so moving the throwing statements there
  // means updating them here.
  EXPECT_EQ(thrown_line([&] { us::to_string(nil, "ISO-8859-1", "UTF-8", false); }), 539);
  // One untyped element is enough to make the conversion of the whole list throw, even after three
  // valid ones.
  list.Add(new tVariant);
  EXPECT_EQ(thrown_line([&] { us::to_string(list, "ISO-8859-1", "UTF-8", false); }), 539);
  TMemoryStream stream;
  EXPECT_EQ(thrown_line([&] { us::to_string(stream); }), 585);
}
