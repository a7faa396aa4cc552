/*
 * Numbers are rounded, parsed and laid out as text, with powers of ten taken from one table.
 * Picture formatting runs in stages: edtCharDec counts the picture's decimals, FCVT produces the
 * bare digits and Place sets them into the picture from right to left. Integer and text values
 * skip the first two stages. Calls into the C library's fcvt and rand that share hidden state are
 * made under process-wide locks created at load.
 */
#include "lib_base/numfmt.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib_base/critsec.h"

const double precArr[34] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23,
                            1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33};
unsigned char bNewArithmetic = 1;
const double DOUBLE_PREC = 1e12;

// Made at load, alive until unload (other statics may use them while unloading).
tCriticalSection& fcvtCrSec() {
  static tCriticalSection* cs = new tCriticalSection();
  return *cs;
}
tCriticalSection& rndCrSec() {
  static tCriticalSection* cs = new tCriticalSection();
  return *cs;
}
tCriticalSection& crgethostbyname() {
  static tCriticalSection* cs = new tCriticalSection();
  return *cs;
}
namespace {
struct MakeLocksAtLoad {
  MakeLocksAtLoad() {
    fcvtCrSec();
    rndCrSec();
    crgethostbyname();
  }
} makeLocksAtLoad;

// Counts the table entries not above w: 0.5 gives 0, 7 gives 1 and 1000 gives 4, with 33 as the
// upper limit.
int IntegerDigits(double w) {
  int d = 0;
  while (d < 33 && w >= precArr[d]) ++d;
  return d;
}
}  // namespace

// Works on the scaled absolute value, so halves move away from zero: 2.625 at 2 places becomes
// 262.5, then 263, then 2.63, and -2.625 becomes -2.63. Clamping the places to 0..33 keeps the
// table index valid.
double RoundHalfUp(double v, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 33) decimals = 33;
  double scale = precArr[decimals];
  double ip;
  double frac = std::modf(std::fabs(v) * scale, &ip);
  if (frac == 0.0) return v;
  if (frac >= 0.5) ip += 1;
  double r = ip / scale;
  return v < 0 ? -r : r;
}

double RoundSignificant(double v) {
  double w;
  double f = std::modf(std::fabs(v), &w);
  if (f == 0.0) return v;
  if (w > 99999999999999.0) return v < 0 ? -w : w;
  if (w == 0.0 && f <= 9e-14) return v < 0 ? -0.0 : 0.0;
  // The integer part uses up some of the 15 digits and the rest become decimals: 12.3 is rounded
  // at 13 places, 0.3 at 15.
  return RoundHalfUp(v, 15 - IntegerDigits(w));
}

int msfcvt_r(double value, int ndigit, int* decpt, int* sign, char* buf, size_t len) {
  if (buf == nullptr || decpt == nullptr || sign == nullptr) return -1;
  return ::fcvt_r(value, ndigit, decpt, sign, buf, len);
}

// The small static buffer serves until a result does not fit; from then on the 328-byte block is
// used for every call and kept. The next call overwrites the returned text.
char* msfcvt(double value, int ndigit, int* decpt, int* sign) {
  static char small[20];
  static char* big = nullptr;
  if (big == nullptr && msfcvt_r(value, ndigit, decpt, sign, small, sizeof small) == 0) return small;
  if (big == nullptr) big = static_cast<char*>(std::malloc(328));
  if (big == nullptr || msfcvt_r(value, ndigit, decpt, sign, big, 328) != 0) return nullptr;
  return big;
}

char* FCVT(double value, int ndigit, int* decpt, int* sign, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  std::memset(buf, 0, size);
  if (value == 0.0) value = 0.0;  // -0 prints as +0
  // fcvt returns a pointer into storage shared by the process, so the lock must be held until the
  // digits are copied.
  tCriticalSectionLock lock(fcvtCrSec());
  const char* digits = ::fcvt(value, ndigit, decpt, sign);
  size_t keep = size - 1 < 30 ? size - 1 : 30;
  if (digits != nullptr) std::strncpy(buf, digits, keep);
  buf[keep] = 0;
  return buf;
}

// Reads from right to left, weighting each digit by its place in the current run. In "12,34" the
// run 34 is divided by 100 when the comma is met, and the next run adds 12. At index 0 only a
// digit, a sign or sep itself is accepted. On false, out is left untouched; a negative len yields
// 0 and true.
bool msatof(const char* text, double* out, int len, _dblInfo* info, char sep) {
  if (info != nullptr) *info = {0, 0};
  if (text == nullptr) return false;
  if (len == 0) {
    len = static_cast<int>(std::strlen(text));
    if (len == 0) return false;
  }
  if (len <= 0) {
    if (out != nullptr) *out = 0;
    return true;
  }
  double run = 0;       // digits of the current run
  int runDigits = 0;    // their count
  double decimals = 0;  // the run after the separator, once met
  int decCount = 0;
  bool separatorMet = false;
  bool negative = false;
  for (int i = len - 1; i >= 0; --i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      if (runDigits >= 34) return false;
      run += (c - '0') * precArr[runDigits++];
      continue;
    }
    bool isSep = c == '.' || c == ',';
    if (i > 0) {
      if (!isSep || separatorMet) return false;
    } else if (c == '-') {
      negative = true;
      break;
    } else if (c == '+') {
      break;
    } else if (c != sep || separatorMet) {
      return false;
    }
    separatorMet = true;
    decimals = run / precArr[runDigits];
    decCount = runDigits;
    run = 0;
    runDigits = 0;
  }
  double value = run + decimals;
  if (negative) value = -value;
  if (out != nullptr) *out = value;
  if (info != nullptr) {
    info->decimals = decCount;
    bool intZero = run == 0;
    info->digits = intZero ? decCount : runDigits + decCount;
  }
  return true;
}

// The quotient is rounded before it is truncated, so binary noise cannot lose a whole step: 0.3 /
// 0.1 gives 2.9999999999999996, which counts as 3, and the tiny remainder left over is rounded to
// zero. The older branch rounds every step to six decimals instead. A zero b yields NaN.
double msmod(double a, double b) {
  if (!bNewArithmetic) {
    a = RoundHalfUp(a, 6);
    b = RoundHalfUp(b, 6);
    double q = std::trunc(RoundHalfUp(a / b, 6));
    double p = RoundHalfUp(q * b, 6);
    return RoundHalfUp(a - p, 6);
  }
  double q = a / b;
  double ip;
  if (std::modf(q, &ip) != 0.0) q = std::trunc(RoundSignificant(q));
  double r = a - q * b;
  return RoundSignificant(r);
}

bool msdblinfinite(double v) { return std::fabs(v) > DBL_MAX; }

int Random(int low, int high, unsigned int seed) {
  tCriticalSectionLock lock(rndCrSec());
  if (seed != 0) std::srand(seed);
  if (low >= high) DoAssert(__FILE__, __LINE__, "Invalid random range", 0);
  // The span is taken in 64 bits because high - low can exceed an int. For 5 and 8 it is 3, so the
  // results are 5, 6 and 7.
  int64_t span = int64_t{high} - low;
  return static_cast<int>(low + static_cast<int64_t>(std::rand()) % span);
}

namespace {

bool IsDigitPos(char c) { return c == '9' || c == 'Z'; }

// Places `digits` into the picture as edt and edtCharDec do; `negative`
// adds the "-" left of the number.
void Place(const char* picture, const std::string& digits, bool negative, tString& result) {
  // With picture "ZZ9,99" and digits "1234" the walk sets 4, 3, the comma, 2 and 1, giving "
  // 12,34"; a negative value puts its minus in the blank, "-12,34".
  std::string pic(picture);
  std::string out(pic.size(), ' ');
  int positions = 0;
  int firstNine = -1;
  for (size_t i = 0; i < pic.size(); ++i) {
    if (IsDigitPos(pic[i])) ++positions;
    if (pic[i] == '9' && firstNine < 0) firstNine = static_cast<int>(i);
  }
  int n = static_cast<int>(digits.size());
  // A negative number that fills all digit positions leaves no place for its sign, so -12 in "99"
  // becomes "**".
  if (n > positions || (negative && n == positions && n > 0)) {
    result = std::string(pic.size(), '*').c_str();
    return;
  }
  int i = static_cast<int>(pic.size()) - 1;
  int next = n - 1;   // next digit to place, from the right
  int leftmost = static_cast<int>(pic.size());
  for (; i >= 0 && next >= 0; --i) {
    if (IsDigitPos(pic[i])) {
      out[i] = digits[next--];
      leftmost = i;
    } else {
      out[i] = pic[i];
    }
  }
  // A literal between the last digit position and the end (no digits placed)
  // is still copied by the walk when there was nothing to place.
  if (n == 0) leftmost = static_cast<int>(pic.size());
  bool minusPending = negative;
  int pos = leftmost - 1;
  // Digits "5" in "ZZ9,99" reach only the last position; this fill adds "0,0" before it, giving "
  // 0,05".
  if (firstNine >= 0 && firstNine < leftmost) {
    // Zero fill down to the first "9": digit positions show 0, literals stay.
    for (; pos >= firstNine; --pos) {
      if (IsDigitPos(pic[pos])) {
        out[pos] = '0';
      } else if (minusPending && pic[pos] == ' ') {
        out[pos] = '-';
        minusPending = false;
      } else {
        out[pos] = pic[pos];
      }
    }
  }
  for (; pos >= 0; --pos) {
    out[pos] = ' ';
    if (minusPending) {
      out[pos] = '-';
      minusPending = false;
    }
  }
  result = out.c_str();
}

}  // namespace

tString& edt(const char* picture, const char* digits, tString& result) {
  if (picture == nullptr) DoAssert(__FILE__, __LINE__, nullptr, 0);
  Place(picture, digits ? digits : "", false, result);
  return result;
}

// The minus is part of the text here and takes a digit position: -5 in "ZZ9" gives " -5".
tString& edt(const char* picture, int value, tString& result) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", value);
  return edt(picture, digits, result);
}

tString& edt(const char* picture, double value, tString& result) {
  edtCharDec(picture, value, ',', result, 0);
  return result;
}

void edtCharDec(const char* picture, double value, char dec, tString& result,
                unsigned char integer) {
  if (picture == nullptr) DoAssert(__FILE__, __LINE__, nullptr, 0);
  int decimals = 0;
  bool afterDec = false;
  for (size_t i = 0; picture[i] != 0; ++i) {
    if (afterDec && IsDigitPos(picture[i])) ++decimals;
    if (i > 0 && picture[i] == dec && (dec == ',' || dec == '.')) afterDec = true;
  }
  if (decimals > 8) decimals = 8;
  // Without decimals the whole number fills the picture from the right, across the separator: 1234
  // in "ZZ9,99" reads " 12,34".
  if (integer) decimals = 0;
  int decpt = 0, sign = 0;
  char buf[64];
  FCVT(value, decimals, &decpt, &sign, buf, sizeof buf);
  std::string digits(buf);
  // A value that rounds to zero shows no sign ("-0,00" would read as zero).
  bool zero = digits.find_first_not_of('0') == std::string::npos;
  Place(picture, digits, sign != 0 && !zero, result);
}
