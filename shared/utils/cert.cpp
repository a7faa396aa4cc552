/*
 * Reads one fixed slice of text out of a certificate's subject alternative names. The decoded name
 * list is owned here, while the pointers followed down to the text are borrowed from it, so the
 * result is copied out before the list is freed. Every failure gives an empty string.
 */
#include "utils/cert.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

namespace utils {
namespace cert {

namespace {

// Holder data of personal certificates: birth date, then the taxpayer number.
constexpr const char* kHolderDataOid = "2.16.76.1.3.1";
constexpr size_t kNumberStart = 8;
constexpr size_t kNumberLength = 11;

struct ObjectFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

}  // namespace

std::string getECPF(X509* certificate) {
  if (certificate == nullptr) return std::string();
  // The 1 accepts only the dotted numeric form, not object names.
  std::unique_ptr<ASN1_OBJECT, ObjectFree> oid(OBJ_txt2obj(kHolderDataOid, 1));
  if (!oid) return std::string();
  // The extension is decoded into a new structure that the caller must free; null also covers an
  // extension that is absent or cannot be decoded.
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return std::string();
  // The last matching name in the certificate counts.
  for (int i = sk_GENERAL_NAME_num(names.get()) - 1; i >= 0; --i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name == nullptr || name->type != GEN_OTHERNAME || name->d.otherName == nullptr) continue;
    const OTHERNAME* other = name->d.otherName;
    if (other->type_id == nullptr || OBJ_cmp(other->type_id, oid.get()) != 0) continue;
    const ASN1_TYPE* value = other->value;
    // Once the identifier matches, this name decides: an unusable value ends the search instead of
    // falling back to an earlier name.
    if (value == nullptr) return std::string();
    // The type must be checked first, because value is a union.
    if (value->type != V_ASN1_IA5STRING && value->type != V_ASN1_UTF8STRING && value->type != V_ASN1_OCTET_STRING)
      return std::string();
    const ASN1_STRING* text = value->value.asn1_string;
    if (text == nullptr) return std::string();
    const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(text));
    const int length = ASN1_STRING_length(text);
    if (bytes == nullptr || length <= 0) return std::string();
    // Up to the first NUL byte, never past the value's end.
    const size_t used = strnlen(bytes, size_t(length));
    // 8 + 11 = 19 bytes are needed; 18 give an empty result.
    if (used < kNumberStart + kNumberLength) return std::string();
    return std::string(bytes + kNumberStart, kNumberLength);
  }
  return std::string();
}

}  // namespace cert
}  // namespace utils
