/*
 * Checks how tagged values, exceptions and variants keep, convert, cut and free their contents.
 * One object often goes through several type changes, so a step starts from what the one before it
 * left. Wrong-type reads throw an object in TValue but a pointer in tVariant, so the two are
 * caught differently.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "lib_base/tvalue.h"

namespace {

// Copies the message out while the exception is still alive. A call that throws nothing reaches
// the last return and fails the comparison with an ERR text.
std::string Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const TRemoteException& e) {
    return e.Message();
  }
  return "";
}

TEST(TValue, TypesAndWrongTypeAccess) {
  TValue v;
  EXPECT_EQ(v.type(), 'U');
  EXPECT_EQ(v.maxLength(), -1);
  EXPECT_EQ(Thrown([&] { v.asNumeric(); }), "ERR0021: Invalid TValue::asNumeric()");
  EXPECT_EQ(Thrown([&] { v.asDate(); }), "ERR0022: Invalid TValue::asDate()");
  EXPECT_EQ(Thrown([&] { v.asBoolean(); }), "ERR0023: Invalid TValue::asBoolean()");
  EXPECT_EQ(Thrown([&] { v.asString(); }), "ERR0024: Invalid TValue::asString()");
  EXPECT_EQ(v.asPointer(), nullptr);
  EXPECT_EQ(v.getSize(), 0);

  v.setString("abc");
  EXPECT_STREQ(v.asString(), "abc");
  EXPECT_EQ(v.getSize(), 3);
  v.setNumeric(2.5);
  EXPECT_EQ(v.type(), 'N');
  EXPECT_EQ(v.asNumeric(), 2.5);
  EXPECT_EQ(v.getSize(), 8);
  EXPECT_EQ(Thrown([&] { v.asString(); }), "ERR0024: Invalid TValue::asString()");
  EXPECT_EQ(*static_cast<const double*>(v.asPointer()), 2.5);
  v.setDate(45000.25L);
  EXPECT_EQ(v.asDate(), 45000.25L);
  EXPECT_EQ(v.getSize(), 16);
  v.setBoolean(1);
  EXPECT_EQ(v.asBoolean(), 1);
  EXPECT_EQ(v.getSize(), 1);
  v.reset();
  EXPECT_EQ(v.type(), 'U');
}

TEST(TValue, StringsAndMaximumLength) {
  TValue v;
  v.setMaxLength(3);
  // The limit cuts on storing: six characters become three, and the returned text is already the
  // cut one.
  EXPECT_STREQ(v.setString("abcdef"), "abc");
  EXPECT_EQ(v.getSize(), 3);
  v.setMaxLength(-1);
  std::string longText(100, 'z');
  v.setString(longText.c_str());
  EXPECT_EQ(v.getSize(), 100);
  EXPECT_EQ(v.setString(nullptr), nullptr);
  EXPECT_EQ(v.type(), 'C');
  EXPECT_EQ(v.asString(), nullptr);
  EXPECT_EQ(v.getSize(), 0);
  v.setString("");
  EXPECT_EQ(v.asString(), nullptr);
  // Its own text (or a part of it) as the source.
  v.setString("hello world");
  // The source points into the buffer being replaced, so the text must be taken over before that
  // buffer is freed or overwritten.
  v.setString(v.asString() + 6);
  EXPECT_STREQ(v.asString(), "world");
}

TEST(TValue, AssignAndCopy) {
  TValue d, target;
  d.setDate(0);
  target.assign(d);
  // A date of 0 arrives as -1, which does not count as valid.
  EXPECT_EQ(target.asDate(), -1);
  EXPECT_FALSE(target.valid());
  TValue u;
  target.assign(u);
  EXPECT_EQ(target.type(), 'D');  // a nil source changes nothing

  TValue c;
  c.setString("copied text");
  TValue limited;
  limited.setMaxLength(6);
  // The target's limit applies: 11 characters are cut to 6.
  limited.assign(c);
  EXPECT_STREQ(limited.asString(), "copied");

  TValue copy(c);
  c.setString("changed");
  EXPECT_STREQ(copy.asString(), "copied text");  // owns its own text
  TValue n;
  n.setNumeric(7);
  copy = n;
  EXPECT_EQ(copy.asNumeric(), 7);
  EXPECT_TRUE(copy.valid());
}

TEST(TRemoteException, Fields) {
  TRemoteException e("msg", "file.cpp", 0);
  EXPECT_STREQ(e.Message(), "msg");
  EXPECT_STREQ(e.File(), "");  // line 0 keeps no file
  std::string longMsg(600, 'm');
  TRemoteException f(longMsg.c_str(), "file.cpp", 12);
  EXPECT_EQ(std::strlen(f.Message()), 511u);
  EXPECT_STREQ(f.File(), "file.cpp");
  EXPECT_EQ(f.Line(), 12);
}

TEST(TVariant, ValueTypesAndOwnership) {
  tVariant v;
  EXPECT_EQ(v.Type(), 'U');
  v.ValueType('I');
  EXPECT_EQ(v.Type(), 'C');
  EXPECT_EQ(v.String().Length(), 0);
  v.String() = "text";
  v.ValueType('N');
  EXPECT_EQ(v.Numeric(), 0);
  v.ValueType('L');
  EXPECT_EQ(v.value.l, 0);
  v.ValueType('D');
  EXPECT_EQ(v.value.d, 0);
  try {
    // The variant is a date here, so the text access must assert. The exception comes as a
    // pointer, which the handler deletes.
    v.String();
    FAIL();
  } catch (tAssertException* e) {
    delete e;
  }

  // A nested structure is freed as a whole (ASan checks the leaks).
  auto* outer = new tVariant();
  outer->ValueType('A');
  tVariant* level = outer;
  // Each round adds a list at index 0 and a text at index 1, then descends into the new list.
  for (int i = 0; i < 5; ++i) {
    auto* inner = new tVariant();
    inner->ValueType('A');
    level->List().Add(inner);
    auto* text = new tVariant();
    text->ValueType('C');
    text->String() = "leaf";
    level->List().Add(text);
    level = inner;
  }
  tVariant copy(*outer);
  // Deleting the original first shows that the copy is deep: shared nodes would be read after
  // their release below.
  delete outer;
  ASSERT_EQ(copy.List().Count(), 2);
  EXPECT_STREQ(copy.List()[1]->String().c_str(), "leaf");
  EXPECT_EQ(copy.List()[0]->List()[0]->Type(), 'A');
  copy.setNil();
  EXPECT_EQ(copy.Type(), 'U');
}

}  // namespace
