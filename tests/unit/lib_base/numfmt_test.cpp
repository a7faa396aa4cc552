/*
 * Checks number formatting and parsing: pictures filled with digits, text turned into doubles,
 * rounding, remainders, random ranges and fixed-point digit strings. Most cases sit in tables of
 * input and expected result, run through small wrappers that return the text. Doubles are often
 * compared exactly, so a result off by the last bit fails.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "lib_base/numfmt.h"

namespace {

// Returns a std::string so that EXPECT_EQ compares characters and not pointers.
std::string Edt(const char* picture, const char* digits) {
  tString r;
  edt(picture, digits, r);
  return r.c_str();
}

std::string EdtD(const char* picture, double v, char dec = ',', unsigned char integer = 0) {
  tString r;
  edtCharDec(picture, v, dec, r, integer);
  return r.c_str();
}

// A number too wide gives stars over the whole picture: "ZZ.ZZ9" has five digit places, so seven
// digits yield six stars. A separator left of the first digit is blanked too, so 12 in "ZZZ.ZZ9"
// gets five blanks.
TEST(Pictures, DigitsIntoPictures) {
  struct {
    const char *picture, *digits, *expect;
  } cases[] = {{"999999", "123", "000123"},  {"ZZZZZ9", "123", "   123"},
               {"99/99/99", "311226", "31/12/26"}, {"ZZ.ZZ9", "1234567", "******"},
               {"ZZZZ", "7", "   7"},         {"ZZZ.ZZ9", "12", "     12"},
               {"ZZZ.ZZ9", "1234", "  1.234"}, {"9", "", "0"}};
  for (auto& c : cases) EXPECT_EQ(Edt(c.picture, c.digits), c.expect) << c.picture << " " << c.digits;
  tString r;
  edt("ZZ9", 42, r);
  EXPECT_STREQ(r.c_str(), " 42");
}

TEST(Pictures, DecimalsAndSigns) {
  EXPECT_EQ(EdtD("ZZZ.ZZ9,99", 1234.5), "  1.234,50");
  EXPECT_EQ(EdtD("ZZZ.ZZ9,99", -1234.5), " -1.234,50");
  // Five integer digits do not fit the three places before the comma, so all six positions become
  // stars.
  EXPECT_EQ(EdtD("ZZ9,99", 12345), "******");
  EXPECT_EQ(EdtD("ZZZ.ZZ9,99", 0.5), "      0,50");
  EXPECT_EQ(EdtD("ZZZ.ZZ9,99", 0.05), "      0,05");
  EXPECT_EQ(EdtD("ZZZ.ZZ9,99", -0.5), "     -0,50");  // a real negative keeps its sign
  EXPECT_EQ(EdtD("ZZZ.ZZ9,99", -0.001), "      0,00");  // rounds to zero: no sign
  EXPECT_EQ(EdtD("ZZ,ZZ9.99", 1234.5, '.'), " 1,234.50");
  EXPECT_EQ(EdtD("ZZZ9", 12.7, ',', 1), "  13");
  EXPECT_EQ(EdtD("999", -123), "***");  // no room for the sign
  tString r;
  // The assertion arrives as a pointer that must be deleted, so the inner handler frees it and
  // throws an int for the macro to see.
  EXPECT_THROW(
      try { edt(nullptr, "1", r); } catch (tAssertException* e) {
        delete e;
        throw 1;
      },
      int);
}

TEST(Numbers, Msatof) {
  struct {
    const char* text;
    char sep;
    bool ok;
    double value;
    // A leading zero before the separator is not counted: "0.25" has 2 digits and 2 decimals,
    // "1234,56" has 6 and 2.
    int digits, decimals;
  } cases[] = {{"1234,56", ',', true, 1234.56, 6, 2}, {"1.234,56", ',', false, 0, 0, 0},
               {"-12", ',', true, -12, 2, 0},        {"+7", '.', true, 7, 1, 0},
               {"0.25", '.', true, 0.25, 2, 2},      {",5", ',', true, 0.5, 1, 1},
               {".5", ',', false, 0, 0, 0},          {"12a", '.', false, 0, 0, 0},
               {"1,5", '.', true, 1.5, 2, 1},        {"", '.', false, 0, 0, 0}};
  for (auto& c : cases) {
    double v = -99;
    _dblInfo info{};
    bool ok = msatof(c.text, &v, 0, &info, c.sep);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!ok || !c.ok) continue;
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    EXPECT_EQ(info.digits, c.digits) << c.text;
    EXPECT_EQ(info.decimals, c.decimals) << c.text;
  }
  double v = 5;
  // With -1 as third argument the call still succeeds, but v goes from 5 to 0.
  EXPECT_TRUE(msatof("123", &v, -1, nullptr, '.'));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(msatof("1234567890123456789012345678901234567", &v));  // more digits than powers
}

TEST(Numbers, ModuloRoundsToFifteenDigits) {
  EXPECT_EQ(msmod(10, 3), 1);
  EXPECT_EQ(msmod(5.5, 2), 1.5);
  EXPECT_EQ(msmod(-7, 2), -1);
  EXPECT_EQ(msmod(0.3, 0.1), 0);   // 0.3 / 0.1 is 2.9999999999999996 in doubles
  EXPECT_EQ(msmod(1.1, 0.2), 0.1);
  EXPECT_DOUBLE_EQ(RoundSignificant(0.1 + 0.2), 0.3);
  EXPECT_EQ(RoundSignificant(1e-20), 0);
  EXPECT_EQ(RoundHalfUp(2.5, 0), 3);
  EXPECT_EQ(RoundHalfUp(-2.5, 0), -3);
}

TEST(Numbers, InfinityAndRandom) {
  EXPECT_FALSE(msdblinfinite(DBL_MAX));
  EXPECT_TRUE(msdblinfinite(INFINITY));
  EXPECT_TRUE(msdblinfinite(-INFINITY));
  EXPECT_FALSE(msdblinfinite(NAN));
  // The upper bound is exclusive, so the range 5 to 6 can only give 5.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Random(5, 6, 0), 5);
  for (int i = 0; i < 50; ++i) {
    int r = Random(-3, 4, 0);
    EXPECT_GE(r, -3);
    EXPECT_LT(r, 4);
  }
  try {
    Random(5, 5, 0);
    FAIL();
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->message, "Invalid random range");
    delete e;
  }
  Random(0, 10, 0);  // the lock was released on the failing path
}

TEST(Numbers, FixedPointDigits) {
  int decpt, sign;
  char buf[64];
  ASSERT_EQ(msfcvt_r(1234.5, 2, &decpt, &sign, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "123450");
  // The digits carry no point; decpt 4 places it after 1234, giving 1234.50.
  EXPECT_EQ(decpt, 4);
  EXPECT_EQ(msfcvt_r(1.0, 2, &decpt, &sign, nullptr, 10), -1);
  EXPECT_EQ(msfcvt_r(1e20, 2, &decpt, &sign, buf, 5), -1);
  // -3.75 rounds to 3.8 in size; the minus is reported through sign alone.
  EXPECT_STREQ(msfcvt(-3.75, 1, &decpt, &sign), "38");
  EXPECT_EQ(sign, 1);
  FCVT(-0.0, 2, &decpt, &sign, buf, sizeof buf);
  EXPECT_EQ(sign, 0);
  char small[8];
  FCVT(123456789.0, 3, &decpt, &sign, small, sizeof small);  // cut to the buffer
  // Seven digits and the terminator fill the 8 bytes.
  EXPECT_STREQ(small, "1234567");
}

}  // namespace
