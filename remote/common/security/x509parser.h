// Reads the fields of an X.509 certificate into texts and tables: version,
// serial, signature algorithm, issuer and subject (one-line form and a table
// by short attribute name), validity times as "YYYYMMDDhhmmss", and on
// request the CA status and the public key. The certificate stays the
// caller's.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <map>
#include <string>

enum EEPublicKeyPartsID { pkRsaModulus = 0, pkRsaExponent = 1, pkDsaP = 2, pkDsaQ = 3, pkDsaG = 4, pkDsaPublic = 5 };

class X509Parser {
 public:
  using Table = std::map<std::string, std::string>;

  // Parses the nine common fields at once; IsParsed tells whether all of
  // them could be read.
  explicit X509Parser(X509* certificate);
  virtual ~X509Parser() = default;
  X509Parser(const X509Parser&) = delete;
  X509Parser& operator=(const X509Parser&) = delete;

  virtual void PrintCertificate() {}
  virtual int GetCAStatus() { return caStatus; }
  virtual int GetVersion() { return version; }
  virtual std::string GetSerial() { return serial; }
  virtual std::string GetSignatureAlgorithm() { return signatureAlgorithm; }
  virtual std::string GetIssuerLine() { return issuerLine; }
  virtual const Table& GetIssuerTable() { return issuerTable; }
  virtual std::string GetNotBefore() { return notBefore; }
  virtual std::string GetNotAfter() { return notAfter; }
  virtual std::string GetSubjectLine() { return subjectLine; }
  virtual const Table& GetSubjectTable() { return subjectTable; }
  virtual int GetPublicKeyType() { return publicKeyType; }
  virtual std::string GetPublicKeyLongName() { return publicKeyLongName; }
  virtual int GetPublicKeyMaximumSize() { return publicKeyMaxSize; }
  virtual int GetPublicKeySignificantBits() { return publicKeyBits; }
  virtual std::string GetPublicKeyBitString() { return publicKeyBitString; }
  virtual const std::map<int, std::string>& GetPublicKeyDataTable() { return publicKeyParts; }

  virtual bool DoParse();
  // 1 a CA, 0 not a CA; -1 unknown.
  virtual bool ParseCAStatus();
  virtual bool ParseVersion();
  virtual bool ParseSerial();
  virtual bool ParseSignatureAlgorithm();
  virtual bool ParseIssuerLine();
  virtual bool ParseIssuerTable();
  virtual bool ParseNotBefore();
  virtual bool ParseNotAfter();
  virtual bool ParseSubjectLine();
  virtual bool ParseSubjectTable();
  virtual bool ParsePublicKey();

  // Upper-case hexadecimal without separators.
  static std::string GetHexString(const unsigned char* bytes, size_t length);
  static std::string GetASN1Int(const ASN1_INTEGER* value);
  static std::string GetASN1BitString(const ASN1_BIT_STRING* value);
  static std::string GetASN1String(const ASN1_STRING* value);
  static bool GetDataTable(const X509_NAME* name, Table& table);
  static bool GetDatetimeLine(const ASN1_TIME* time, std::string& text);
  // "YYYYMMDDhhmmss" of a UTCTime or GeneralizedTime text.
  static bool GetDatetimeParse(const ASN1_TIME* time, std::string& text);

  bool IsParsed() const { return parsed; }

  X509* certificate;
  bool parsed = false;
  int caStatus = -1;
  int version = -1;
  std::string serial;
  std::string signatureAlgorithm;
  std::string issuerLine;
  Table issuerTable;
  std::string notBefore;
  std::string notAfter;
  std::string subjectLine;
  Table subjectTable;
  int publicKeyType = -1;
  std::string publicKeyLongName;
  int publicKeyMaxSize = -1;
  int publicKeyBits = -1;
  std::string publicKeyBitString;
  std::map<int, std::string> publicKeyParts;
};
