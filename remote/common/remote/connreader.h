// The typed reads and writes of message fields on the application-server
// stream: the incoming message whose content is the field bytes being read,
// and the outgoing message whose content becomes the field bytes being sent.
//
// Reads take the member, the position (-1: the current one, which advances)
// and the required flag: with it, data that is missing is a DoAssert
// (tAssertException) naming the primitive; without it the field reads as zero
// or empty. Every length and count is bounded by the bytes present. Writes
// append (position -1) in the stream's byte order and never fail.
#pragma once

#include <cstdint>

#include "lib_base/datetime.h"

class TMemoryStream;
class tString;
class tStringList;
struct TBinaryBuffer;
class tBinaryList;
class tVariant;
class tVariantList;
class TValue;

class TConnectionReader {
 public:
  virtual ~TConnectionReader() = default;

  virtual void read_mshandleC(uint16_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_mshandleC(uint16_t v, int pos = -1) = 0;
  virtual void read_mshandleF(int32_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_mshandleF(int32_t v, int pos = -1) = 0;
  virtual void read_mshandleT(uint32_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_mshandleT(uint32_t v, int pos = -1) = 0;
  virtual void read_mshandleW(uint32_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_mshandleW(uint32_t v, int pos = -1) = 0;
  virtual void read_msmsg(uint16_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msmsg(uint16_t v, int pos = -1) = 0;
  virtual void read_msint(int32_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msint(int32_t v, int pos = -1) = 0;
  virtual void read_msuint(uint32_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msuint(uint32_t v, int pos = -1) = 0;
  virtual void read_msint64(int64_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msint64(int64_t v, int pos = -1) = 0;
  virtual void read_msuint64(uint64_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msuint64(uint64_t v, int pos = -1) = 0;
  virtual void read_msuint16(uint16_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msuint16(uint16_t v, int pos = -1) = 0;
  virtual void read_mscolor(int32_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_mscolor(int32_t v, int pos = -1) = 0;
  virtual void read_mschar(char& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_mschar(char v, int pos = -1) = 0;
  virtual void read_msboolean(unsigned char& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msboolean(unsigned char v, int pos = -1) = 0;
  // An IEEE double on the wire, widened when read and rounded when written.
  virtual void read_msdatetime(msdatetime& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msdatetime(msdatetime v, int pos = -1) = 0;
  virtual void read_msdouble(double& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msdouble(double v, int pos = -1) = 0;
  virtual void read_msdbgact(char& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msdbgact(char v, int pos = -1) = 0;
  virtual void read_msdbgenv(char& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msdbgenv(char v, int pos = -1) = 0;
  virtual void read_mscoords(int16_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_mscoords(int16_t v, int pos = -1) = 0;
  virtual void read_msbyte(unsigned char& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msbyte(unsigned char v, int pos = -1) = 0;
  virtual void read_mskeycode(int16_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_mskeycode(int16_t v, int pos = -1) = 0;
  virtual void read_msword(uint16_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_msword(uint16_t v, int pos = -1) = 0;
  virtual void read_MSFILETIME(int64_t& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_MSFILETIME(int64_t v, int pos = -1) = 0;
  // The 32-bit length of the bin at pos, not consumed.
  virtual uint32_t read_BinSize(int pos = -1, unsigned char required = 1) = 0;
  // [length][bytes] into dst, which holds room bytes; the count copied.
  virtual uint32_t read_Bin(void* dst, uint32_t room, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_bin(const void* data, int n, int pos = -1) = 0;
  // The bytes up to the next zero byte, and past it. No byte left fails
  // (required) or gives an empty text; with no zero byte in the rest the text
  // is empty and nothing is consumed.
  virtual void read_tString(tString& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_tString(const tString& v, int pos = -1) = 0;
  virtual void write_tString(const char* v, int pos = -1) = 0;
  virtual void write_tStringList(tStringList& v) = 0;
  // Appends to the list without emptying it.
  virtual void read_tStringList(tStringList& v, unsigned char required = 1) = 0;
  virtual void read_TValue(TValue& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_TValue(TValue& v, int pos = -1) = 0;
  virtual void read_TBinaryBuffer(TBinaryBuffer& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_TBinaryBuffer(const TBinaryBuffer& v, int pos = -1) = 0;
  // Never possible: always fails with "cannot read TMemoryStream".
  virtual void read_TMemoryStream(TMemoryStream& v, int pos = -1, unsigned char required = 1) = 0;
  // The stream's content, with no length before it.
  virtual void write_TMemoryStream(const TMemoryStream& v, int pos = -1) = 0;
  virtual void read_tBinaryList(tBinaryList& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_tBinaryList(tBinaryList& v, int pos = -1) = 0;
  virtual void read_tVariant(tVariant& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_tVariant(tVariant& v, int pos = -1) = 0;
  virtual void read_tVariantList(tVariantList& v, int pos = -1, unsigned char required = 1) = 0;
  virtual void write_tVariantList(tVariantList& v, int pos = -1) = 0;
};

// The primitives over two byte streams held elsewhere (the connection's
// incoming and outgoing messages); either may be null when only one
// direction is used.
class TMemoryConnectionReader : public TConnectionReader {
 public:
  TMemoryConnectionReader(TMemoryStream* incoming, TMemoryStream* outgoing) : in_(incoming), out_(outgoing) {}

  TMemoryStream* incoming() const { return in_; }
  TMemoryStream* outgoing() const { return out_; }
  void setIncoming(TMemoryStream* s) { in_ = s; }
  void setOutgoing(TMemoryStream* s) { out_ = s; }

  void read_mshandleC(uint16_t& v, int pos, unsigned char required) override;
  void write_mshandleC(uint16_t v, int pos) override;
  void read_mshandleF(int32_t& v, int pos, unsigned char required) override;
  void write_mshandleF(int32_t v, int pos) override;
  void read_mshandleT(uint32_t& v, int pos, unsigned char required) override;
  void write_mshandleT(uint32_t v, int pos) override;
  void read_mshandleW(uint32_t& v, int pos, unsigned char required) override;
  void write_mshandleW(uint32_t v, int pos) override;
  void read_msmsg(uint16_t& v, int pos, unsigned char required) override;
  void write_msmsg(uint16_t v, int pos) override;
  void read_msint(int32_t& v, int pos, unsigned char required) override;
  void write_msint(int32_t v, int pos) override;
  void read_msuint(uint32_t& v, int pos, unsigned char required) override;
  void write_msuint(uint32_t v, int pos) override;
  void read_msint64(int64_t& v, int pos, unsigned char required) override;
  void write_msint64(int64_t v, int pos) override;
  void read_msuint64(uint64_t& v, int pos, unsigned char required) override;
  void write_msuint64(uint64_t v, int pos) override;
  void read_msuint16(uint16_t& v, int pos, unsigned char required) override;
  void write_msuint16(uint16_t v, int pos) override;
  void read_mscolor(int32_t& v, int pos, unsigned char required) override;
  void write_mscolor(int32_t v, int pos) override;
  void read_mschar(char& v, int pos, unsigned char required) override;
  void write_mschar(char v, int pos) override;
  void read_msboolean(unsigned char& v, int pos, unsigned char required) override;
  void write_msboolean(unsigned char v, int pos) override;
  void read_msdatetime(msdatetime& v, int pos, unsigned char required) override;
  void write_msdatetime(msdatetime v, int pos) override;
  void read_msdouble(double& v, int pos, unsigned char required) override;
  void write_msdouble(double v, int pos) override;
  void read_msdbgact(char& v, int pos, unsigned char required) override;
  void write_msdbgact(char v, int pos) override;
  void read_msdbgenv(char& v, int pos, unsigned char required) override;
  void write_msdbgenv(char v, int pos) override;
  void read_mscoords(int16_t& v, int pos, unsigned char required) override;
  void write_mscoords(int16_t v, int pos) override;
  void read_msbyte(unsigned char& v, int pos, unsigned char required) override;
  void write_msbyte(unsigned char v, int pos) override;
  void read_mskeycode(int16_t& v, int pos, unsigned char required) override;
  void write_mskeycode(int16_t v, int pos) override;
  void read_msword(uint16_t& v, int pos, unsigned char required) override;
  void write_msword(uint16_t v, int pos) override;
  void read_MSFILETIME(int64_t& v, int pos, unsigned char required) override;
  void write_MSFILETIME(int64_t v, int pos) override;
  uint32_t read_BinSize(int pos, unsigned char required) override;
  uint32_t read_Bin(void* dst, uint32_t room, int pos, unsigned char required) override;
  void write_bin(const void* data, int n, int pos) override;
  void read_tString(tString& v, int pos, unsigned char required) override;
  void write_tString(const tString& v, int pos) override;
  void write_tString(const char* v, int pos) override;
  void write_tStringList(tStringList& v) override;
  void read_tStringList(tStringList& v, unsigned char required) override;
  void read_TValue(TValue& v, int pos, unsigned char required) override;
  void write_TValue(TValue& v, int pos) override;
  void read_TBinaryBuffer(TBinaryBuffer& v, int pos, unsigned char required) override;
  void write_TBinaryBuffer(const TBinaryBuffer& v, int pos) override;
  void read_TMemoryStream(TMemoryStream& v, int pos, unsigned char required) override;
  void write_TMemoryStream(const TMemoryStream& v, int pos) override;
  void read_tBinaryList(tBinaryList& v, int pos, unsigned char required) override;
  void write_tBinaryList(tBinaryList& v, int pos) override;
  void read_tVariant(tVariant& v, int pos, unsigned char required) override;
  void write_tVariant(tVariant& v, int pos) override;
  void read_tVariantList(tVariantList& v, int pos, unsigned char required) override;
  void write_tVariantList(tVariantList& v, int pos) override;

 private:
  TMemoryStream* in_;
  TMemoryStream* out_;
};
