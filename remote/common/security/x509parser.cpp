/*
 * Turns the fields of one borrowed certificate into member strings, numbers and tables, leaning on
 * static converters that can also be called on their own. Construction runs the nine basic steps
 * through DoParse, each filling its own member; the CA status and the public key are filled only
 * when their own Parse methods are called. The converters copy what they read into std::string, so
 * results do not point into OpenSSL memory. Objects that OpenSSL allocates for the caller are
 * freed here, while those from its get0-style calls still belong to the certificate.
 */
#include "security/x509parser.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Gives an empty string for null or a failed conversion. OpenSSL allocates the digits, so they are
// copied first and then released with OPENSSL_free, which accepts null.
std::string bignumHex(const BIGNUM* bn) {
  if (bn == nullptr) return std::string();
  char* hex = BN_bn2hex(bn);
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  return out;
}

std::string bignumDec(const BIGNUM* bn) {
  if (bn == nullptr) return std::string();
  char* dec = BN_bn2dec(bn);
  std::string out = dec != nullptr ? dec : "";
  OPENSSL_free(dec);
  return out;
}

// A named big-number parameter of a key as hexadecimal (decimal on request).
bool keyPart(const EVP_PKEY* key, const char* name, bool decimal, std::string& out) {
  // Must start as null: OpenSSL then allocates the number itself, and this function has to free
  // it.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return false;
  out = decimal ? bignumDec(bn) : bignumHex(bn);
  BN_free(bn);
  return true;
}

std::string nameLine(const X509_NAME* name) {
  if (name == nullptr) return std::string();
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return std::string();
  std::string out;
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE) >= 0) {
    // Points into the BIO's own buffer, which is not null-terminated, so the text is copied by
    // length before BIO_free.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

}  // namespace

// The pointer is kept without taking a reference, so the certificate must outlive any later Parse
// call. DoParse is virtual, but called from here it runs this class's version, not an override.
// Clearing the error queue keeps leftovers of a failed step from being taken for the error of a
// later OpenSSL call on this thread.
X509Parser::X509Parser(X509* cert) : certificate(cert) {
  parsed = DoParse();
  ERR_clear_error();
}

bool X509Parser::DoParse() {
  if (certificate == nullptr) return false;
  // The chain stops at the first step that fails, so the fields after it keep their defaults.
  return ParseVersion() && ParseSerial() && ParseSignatureAlgorithm() && ParseIssuerLine() && ParseIssuerTable() &&
         ParseNotBefore() && ParseNotAfter() && ParseSubjectLine() && ParseSubjectTable();
}

bool X509Parser::ParseCAStatus() {
  if (certificate == nullptr) return false;
  const int ca = X509_check_ca(certificate);
  // X509_check_ca returns several positive values for different kinds of CA; they all become 1.
  caStatus = ca > 0 ? 1 : 0;
  return true;
}

bool X509Parser::ParseVersion() {
  // The encoded version counts from zero: a stored 2 means version 3.
  version = static_cast<int>(X509_get_version(certificate)) + 1;
  return true;
}

bool X509Parser::ParseSerial() {
  const ASN1_INTEGER* s = X509_get0_serialNumber(certificate);
  if (s == nullptr) return false;
  serial = GetASN1Int(s);
  return !serial.empty();
}

bool X509Parser::ParseSignatureAlgorithm() {
  const int nid = X509_get_signature_nid(certificate);
  if (nid == NID_undef) return false;
  const char* name = OBJ_nid2ln(nid);
  if (name == nullptr) return false;
  signatureAlgorithm = name;
  return true;
}

bool X509Parser::ParseIssuerLine() {
  issuerLine = nameLine(X509_get_issuer_name(certificate));
  // Success depends on the name being present, not on the text, so an empty line can still count
  // as parsed.
  return X509_get_issuer_name(certificate) != nullptr;
}

bool X509Parser::ParseIssuerTable() { return GetDataTable(X509_get_issuer_name(certificate), issuerTable); }

bool X509Parser::ParseNotBefore() { return GetDatetimeParse(X509_get0_notBefore(certificate), notBefore); }

bool X509Parser::ParseNotAfter() { return GetDatetimeParse(X509_get0_notAfter(certificate), notAfter); }

bool X509Parser::ParseSubjectLine() {
  subjectLine = nameLine(X509_get_subject_name(certificate));
  return X509_get_subject_name(certificate) != nullptr;
}

bool X509Parser::ParseSubjectTable() { return GetDataTable(X509_get_subject_name(certificate), subjectTable); }

// Key types other than RSA and DSA still return true, with type, sizes and bit string set but no
// entries in publicKeyParts. The key is borrowed from the certificate and must not be freed here.
bool X509Parser::ParsePublicKey() {
  if (certificate == nullptr) return false;
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) return false;
  publicKeyType = EVP_PKEY_get_base_id(key);
  const char* name = OBJ_nid2ln(publicKeyType);
  publicKeyLongName = name != nullptr ? name : "";
  publicKeyMaxSize = EVP_PKEY_get_size(key);
  publicKeyBits = EVP_PKEY_get_bits(key);
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(certificate);
  const unsigned char* keyBytes = nullptr;
  int keyLength = 0;
  if (pub != nullptr && X509_PUBKEY_get0_param(nullptr, &keyBytes, &keyLength, nullptr, pub) == 1)
    publicKeyBitString = GetHexString(keyBytes, static_cast<size_t>(keyLength));
  publicKeyParts.clear();
  std::string part;
  if (publicKeyType == EVP_PKEY_RSA) {
    if (keyPart(key, OSSL_PKEY_PARAM_RSA_N, false, part)) publicKeyParts[pkRsaModulus] = part;
    // The exponent is stored in decimal, so a common one reads 65537 rather than 010001.
    if (keyPart(key, OSSL_PKEY_PARAM_RSA_E, true, part)) publicKeyParts[pkRsaExponent] = part;
  } else if (publicKeyType == EVP_PKEY_DSA) {
    if (keyPart(key, OSSL_PKEY_PARAM_FFC_P, false, part)) publicKeyParts[pkDsaP] = part;
    if (keyPart(key, OSSL_PKEY_PARAM_FFC_Q, false, part)) publicKeyParts[pkDsaQ] = part;
    if (keyPart(key, OSSL_PKEY_PARAM_FFC_G, false, part)) publicKeyParts[pkDsaG] = part;
    if (keyPart(key, OSSL_PKEY_PARAM_PUB_KEY, false, part)) publicKeyParts[pkDsaPublic] = part;
  }
  ERR_clear_error();
  return true;
}

std::string X509Parser::GetHexString(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // High half first: the byte 0xAF gives "AF".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string X509Parser::GetASN1Int(const ASN1_INTEGER* value) {
  if (value == nullptr) return std::string();
  BIGNUM* bn = ASN1_INTEGER_to_BN(value, nullptr);
  std::string out = bignumHex(bn);
  BN_free(bn);
  return out;
}

std::string X509Parser::GetASN1BitString(const ASN1_BIT_STRING* value) {
  if (value == nullptr) return std::string();
  return GetHexString(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
}

std::string X509Parser::GetASN1String(const ASN1_STRING* value) {
  if (value == nullptr) return std::string();
  // UTF-8 text is copied as it is; other string types go through OpenSSL's conversion, whose
  // buffer must be freed.
  if (ASN1_STRING_type(value) == V_ASN1_UTF8STRING)
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return std::string();
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

bool X509Parser::GetDataTable(const X509_NAME* name, Table& table) {
  if (name == nullptr) return false;
  table.clear();
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    const char* shortName = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    // Attributes without a registered identifier are left out. A repeated attribute overwrites the
    // earlier one, so of two OU entries only the last remains.
    if (shortName == nullptr) continue;
    table[shortName] = GetASN1String(X509_NAME_ENTRY_get_data(e));
  }
  return true;
}

bool X509Parser::GetDatetimeLine(const ASN1_TIME* time, std::string& text) {
  if (time == nullptr) return false;
  text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)), static_cast<size_t>(ASN1_STRING_length(time)));
  return true;
}

// Writes text only on success. As an example, the UTCTime "250102030405Z" becomes
// "20250102030405".
bool X509Parser::GetDatetimeParse(const ASN1_TIME* time, std::string& text) {
  std::string raw;
  if (!GetDatetimeLine(time, raw)) return false;
  int year, month, day, hour, minute, second = 0;
  const bool utc = ASN1_STRING_type(time) == V_ASN1_UTCTIME;
  // Counts the digits up to the minutes, with a two-digit year for UTCTime and four digits
  // otherwise. Checking them first means std::stoi below sees only digits and cannot throw.
  const size_t digits = utc ? 10 : 12;
  if (raw.size() < digits) return false;
  for (size_t i = 0; i < digits; ++i)
    if (raw[i] < '0' || raw[i] > '9') return false;
  auto num = [&raw](size_t at, size_t n) { return std::stoi(raw.substr(at, n)); };
  size_t at = 0;
  if (utc) {
    year = num(0, 2);
    year += year < 70 ? 2000 : 1900;
    at = 2;
  } else {
    year = num(0, 4);
    at = 4;
  }
  month = num(at, 2);
  day = num(at + 2, 2);
  hour = num(at + 4, 2);
  minute = num(at + 6, 2);
  // Seconds are optional and stay 0 when absent: the UTCTime "2501020304Z" has 11 characters,
  // fewer than the 12 needed, and gives "20250102030400".
  if (raw.size() >= at + 10 && raw[at + 8] >= '0' && raw[at + 8] <= '9' && raw[at + 9] >= '0' && raw[at + 9] <= '9')
    second = num(at + 8, 2);
  char out[32];
  snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute, second);
  text = out;
  return true;
}
