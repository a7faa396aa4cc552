// Tagged values of the application server's typed data.
// Type letters: 'U' nil, 'C' text, 'N' number (double), 'D' date (day number,
// datetime.h), 'L' logical (one byte), and for tVariant 'A' array. On the wire
// a text holding a zero byte travels as 'I'; in memory it is a 'C' value.
#pragma once

#include <cstdint>

#include "lib_base/datetime.h"
#include "lib_base/array.h"
#include "lib_base/stringz.h"

// Thrown by value by a wrong-type TValue access.
class TRemoteException {
 public:
  // Keeps up to 511 characters of message; the file (up to 32,767
  // characters) only when line is not 0.
  TRemoteException(const char* message, const char* file, int line);

  const char* Message() const { return message; }
  const char* File() const { return file; }
  int Line() const { return line; }

  char message[512];
  char file[32768];
  int line;
};

// One typed field value with an optional maximum text length.
class TValue {
 public:
  TValue();
  TValue(const TValue& src);
  TValue& operator=(const TValue& src);
  ~TValue();

  // Type 'U'; the text storage keeps its buffer.
  void reset();

  double asNumeric() const;       // 'N', else TRemoteException "ERR0021: ..."
  long double asDate() const;     // 'D', else "ERR0022: ..."
  unsigned char asBoolean() const;  // 'L', else "ERR0023: ..."
  const char* asString() const;   // 'C' (null for an empty text), else "ERR0024: ..."
  // 'C': the text; 'D', 'L', 'N': the address of the value; otherwise null.
  const void* asPointer() const;

  // Keeps at most maxLength characters when that is above 0; an empty or
  // null text gives 'C' with a null pointer. Returns the stored text.
  const char* setString(const char* text);
  void setNumeric(double v);
  void setDate(long double v);
  void setBoolean(unsigned char v);

  // Takes source's value by its type: 'C' through setString (this value's
  // maximum length applies); a 'D' of exactly 0 is stored as -1; 'I' gives an
  // empty 'C'; 'U' and other letters leave this value as it is.
  void assign(const TValue& source);

  // 'C' the text length up to its first zero byte, 'D' 16, 'L' 1, 'N' 8, else 0.
  int getSize() const;
  // False only for a 'D' value whose day number is negative.
  bool valid() const;

  char type() const { return type_; }
  int32_t maxLength() const { return maxLength_; }
  void setMaxLength(int32_t n) { maxLength_ = n; }

 private:
  int32_t maxLength_;
  union {
    const char* s;
    double n;
    long double d;
    unsigned char l;
  } value_;
  char type_;
  tString text_;
};

class tVariantList;

// A tagged value that may also be an array of variants.
class tVariant {
 public:
  tVariant();
  tVariant(const tVariant& src);
  tVariant& operator=(const tVariant& src);
  virtual ~tVariant();
  // ValueType('U').
  virtual void setNil();

  // Drops the old payload (an owned text or list) and makes an empty one for
  // t: 'A' an empty list, 'C' (and 'I', stored as 'C') an empty text, 'D', 'L',
  // 'N' zero; other letters only replace the letter.
  void ValueType(char t);
  char Type() const { return type; }

  // Payload accessors; a wrong type is a DoAssert.
  tString& String();
  const tString& String() const;
  tVariantList& List();
  // The number as a double: 'N' itself, 'L' and 'D' converted, else 0.
  double Numeric() const;

  char type;
  union {
    tString* s;
    tVariantList* a;
    long double d;
    unsigned char l;
    double n;
  } value;
};

// Owning list of variants: deleting it deletes its variants (and their lists).
class tVariantList : public tAutoArray<tVariant> {
 public:
  tVariantList() = default;
  // Deep copy.
  tVariantList(const tVariantList& src);
  tVariantList& operator=(const tVariantList& src);
  ~tVariantList() override = default;
};
