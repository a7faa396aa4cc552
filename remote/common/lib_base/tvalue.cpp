#include "lib_base/tvalue.h"

#include <cstring>

// ---------------------------------------------------------------- TRemoteException

TRemoteException::TRemoteException(const char* msg, const char* src, int ln) : line(ln) {
  std::memset(message, 0, sizeof message);
  std::memset(file, 0, sizeof file);
  if (msg != nullptr) std::strncpy(message, msg, sizeof message - 1);
  if (ln != 0 && src != nullptr) std::strncpy(file, src, sizeof file - 1);
}

// ---------------------------------------------------------------- TValue

namespace {
const char kSource[] = "lib_base/tvalue";
}

TValue::TValue() : maxLength_(-1), type_('U'), text_(33, ' ') { std::memset(&value_, 0, sizeof value_); }

TValue::TValue(const TValue& src) : TValue() { *this = src; }

TValue& TValue::operator=(const TValue& src) {
  if (&src == this) return *this;
  maxLength_ = src.maxLength_;
  switch (src.type_) {
    case 'C':
      setString(src.value_.s);
      break;
    case 'D':
      setDate(src.value_.d);
      break;
    case 'L':
      setBoolean(src.value_.l);
      break;
    case 'N':
      setNumeric(src.value_.n);
      break;
    default:
      reset();
      break;
  }
  return *this;
}

TValue::~TValue() { reset(); }

void TValue::reset() {
  type_ = 'U';
  value_.s = nullptr;
}

double TValue::asNumeric() const {
  if (type_ != 'N') throw TRemoteException("ERR0021: Invalid TValue::asNumeric()", kSource, __LINE__);
  return value_.n;
}

long double TValue::asDate() const {
  if (type_ != 'D') throw TRemoteException("ERR0022: Invalid TValue::asDate()", kSource, __LINE__);
  return value_.d;
}

unsigned char TValue::asBoolean() const {
  if (type_ != 'L') throw TRemoteException("ERR0023: Invalid TValue::asBoolean()", kSource, __LINE__);
  return value_.l;
}

const char* TValue::asString() const {
  if (type_ != 'C') throw TRemoteException("ERR0024: Invalid TValue::asString()", kSource, __LINE__);
  return value_.s;
}

const void* TValue::asPointer() const {
  switch (type_) {
    case 'C':
      return value_.s;
    case 'D':
      return &value_.d;
    case 'L':
      return &value_.l;
    case 'N':
      return &value_.n;
    default:
      return nullptr;
  }
}

const char* TValue::setString(const char* text) {
  size_t n = text != nullptr ? std::strlen(text) : 0;
  if (maxLength_ > 0 && n > size_t(maxLength_)) n = size_t(maxLength_);
  if (n == 0) {
    reset();
    type_ = 'C';
    return nullptr;
  }
  if (type_ != 'C') {
    reset();
    type_ = 'C';
  }
  // text may point into text_ itself (a copy of this value's own text).
  if (text >= text_.c_str() && text < text_.c_str() + text_.Capacity()) {
    std::memmove(text_.Text(), text, n);
  } else {
    text_.Unlink(int32_t(n));
    std::memcpy(text_.Text(), text, n);
  }
  text_.SetLength(int32_t(n));
  value_.s = text_.c_str();
  return value_.s;
}

void TValue::setNumeric(double v) {
  if (type_ != 'N') reset();
  type_ = 'N';
  value_.n = v;
}

void TValue::setDate(long double v) {
  if (type_ != 'D') reset();
  type_ = 'D';
  value_.d = v;
}

void TValue::setBoolean(unsigned char v) {
  if (type_ != 'L') reset();
  type_ = 'L';
  value_.l = v;
}

void TValue::assign(const TValue& source) {
  switch (source.type_) {
    case 'C':
      setString(source.value_.s);
      break;
    case 'D':
      setDate(source.value_.d == 0 ? -1 : source.value_.d);
      break;
    case 'L':
      setBoolean(source.value_.l);
      break;
    case 'N':
      setNumeric(source.value_.n);
      break;
    case 'I':
      setString(nullptr);
      break;
    default:
      break;
  }
}

int TValue::getSize() const {
  switch (type_) {
    case 'C':
      return value_.s != nullptr ? int(std::strlen(value_.s)) : 0;
    case 'D':
      return 16;
    case 'L':
      return 1;
    case 'N':
      return 8;
    default:
      return 0;
  }
}

bool TValue::valid() const { return !(type_ == 'D' && value_.d < 0); }

// ---------------------------------------------------------------- tVariant

tVariant::tVariant() : type('U') { std::memset(&value, 0, sizeof value); }

tVariant::tVariant(const tVariant& src) : tVariant() { *this = src; }

tVariant& tVariant::operator=(const tVariant& src) {
  if (&src == this) return *this;
  ValueType(src.type);
  switch (src.type) {
    case 'C':
      if (src.value.s != nullptr) *value.s = *src.value.s;
      break;
    case 'A':
      if (src.value.a != nullptr) *value.a = *src.value.a;
      break;
    default:
      std::memcpy(&value, &src.value, sizeof value);
      break;
  }
  return *this;
}

tVariant::~tVariant() { ValueType('U'); }

void tVariant::setNil() { ValueType('U'); }

void tVariant::ValueType(char t) {
  if (type == 'C') {
    delete value.s;
    value.s = nullptr;
  } else if (type == 'A') {
    delete value.a;
    value.a = nullptr;
  }
  type = t == 'I' ? 'C' : t;
  switch (type) {
    case 'A':
      value.a = new tVariantList();
      break;
    case 'C':
      value.s = new tString();
      break;
    case 'D':
      value.d = 0;
      break;
    case 'L':
      value.l = 0;
      break;
    case 'N':
      value.n = 0;
      break;
    default:
      break;
  }
}

tString& tVariant::String() {
  if (type != 'C' || value.s == nullptr) DoAssert(__FILE__, __LINE__, "Invalid tVariant::String()", 0);
  return *value.s;
}

const tString& tVariant::String() const { return const_cast<tVariant*>(this)->String(); }

tVariantList& tVariant::List() {
  if (type != 'A' || value.a == nullptr) DoAssert(__FILE__, __LINE__, "Invalid tVariant::List()", 0);
  return *value.a;
}

double tVariant::Numeric() const {
  switch (type) {
    case 'N':
      return value.n;
    case 'L':
      return value.l;
    case 'D':
      return double(value.d);
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- tVariantList

tVariantList::tVariantList(const tVariantList& src) : tAutoArray<tVariant>() { *this = src; }

tVariantList& tVariantList::operator=(const tVariantList& src) {
  if (&src == this) return *this;
  Destroy();
  int32_t count = src.Count();
  if (count > 0) SetCapacity(count);
  for (int32_t i = 0; i < count; ++i) Add(new tVariant(*src[i]));
  return *this;
}
