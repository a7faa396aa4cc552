// Number routines of the base library: fixed-point digit conversion, decimal
// texts with a chosen separator, the rounding modulo, bounded random numbers
// and picture formatting (a picture such as ZZZ.ZZ9,99 says where digits,
// separators and blanks go).
#pragma once

#include <cstddef>

#include "lib_base/stringz.h"

class tCriticalSection;

// Powers of ten 10^0 .. 10^33, indexed by the exponent.
extern const double precArr[34];
// Selects the 15-significant-digit rounding of msmod and the number texts; 1.
extern unsigned char bNewArithmetic;
// Scale of the old rounding: twelve decimals.
extern const double DOUBLE_PREC;

// Process-wide locks around the C library's fcvt, rand and gethostbyname.
tCriticalSection& fcvtCrSec();
tCriticalSection& rndCrSec();
tCriticalSection& crgethostbyname();

// Second result of msatof.
struct _dblInfo {
  int digits;    // significant digits read (only the decimals for values below 1)
  int decimals;  // digits after the separator
};

// |v| rounded half up at `decimals` places, v's sign kept. A value already
// exact at that many places is returned unchanged.
double RoundHalfUp(double v, int decimals);
// v rounded to 15 significant digits, half up (the rounding of the new
// arithmetic): integral values stay, integer parts beyond 14 digits drop the
// fraction, and a pure fraction of at most 9e-14 becomes 0 with v's sign.
double RoundSignificant(double v);

// The C library's fcvt_r contract: 0, or -1 for a null or too small buffer.
int msfcvt_r(double value, int ndigit, int* decpt, int* sign, char* buf, size_t len);
// fcvt: the digits in a process-wide buffer (not safe for concurrent use).
char* msfcvt(double value, int ndigit, int* decpt, int* sign);
// fcvt's digits copied into buf (at most 30 characters and size - 1), under fcvtCrSec.
char* FCVT(double value, int ndigit, int* decpt, int* sign, char* buf, size_t size);

// Reads a decimal number whose separator is sep ("." or ","; the other one is
// accepted once as well). len 0: strlen(text). False for text that is not a number.
bool msatof(const char* text, double* out, int len = 0, _dblInfo* info = nullptr, char sep = '.');
// Remainder of a / b, rounded to 15 significant digits.
double msmod(double a, double b);
// True for an infinity; false for NaN and finite values.
bool msdblinfinite(double v);
// A number from low to high - 1; a non-zero seed reseeds first.
// low >= high: DoAssert "Invalid random range".
int Random(int low, int high, unsigned int seed);

// Places digits into a picture: "9" and "Z" are digit positions, every other
// character is copied; leading "Z" positions become blanks, leading "9"
// positions zeros. Too many digits make the whole result "*".
tString& edt(const char* picture, const char* digits, tString& result);
tString& edt(const char* picture, int value, tString& result);
tString& edt(const char* picture, double value, tString& result);
// The value with the picture's decimals after the decimal character dec ("," or "."),
// none when integer is set; a negative value shows "-" left of its digits.
void edtCharDec(const char* picture, double value, char dec, tString& result,
                unsigned char integer);
