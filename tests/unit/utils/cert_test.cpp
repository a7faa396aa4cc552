/*
 * Builds signed certificates in memory with chosen alternative names and checks what
 * utils::cert::getECPF extracts from them. The expected results show the rule: in an other-name
 * entry with identifier kOid, skip 8 characters and return the next 11, or an empty string when
 * there is no usable entry. MakeCert turns each Name into an OpenSSL entry through MakeName and
 * signs with the one shared Key.
 */
#include "utils/cert.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kOid = "2.16.76.1.3.1";

// oid and type matter only for kOther; the DNS and e-mail cases leave them empty and 0.
struct Name {
  enum Kind { kOther, kDns, kEmail } kind;
  std::string oid;
  int type;
  std::string value;
};

// The returned name owns everything built here: ASN1_TYPE_set and the set0 calls take over their
// arguments, so only the name itself is to be freed.
GENERAL_NAME* MakeName(const Name& n) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (n.kind == Name::kOther) {
    ASN1_STRING* s = ASN1_STRING_type_new(n.type);
    ASN1_STRING_set(s, n.value.data(), int(n.value.size()));
    ASN1_TYPE* v = ASN1_TYPE_new();
    ASN1_TYPE_set(v, n.type, s);
    GENERAL_NAME_set0_othername(gn, OBJ_txt2obj(n.oid.c_str(), 1), v);
  } else {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, n.value.data(), int(n.value.size()));
    GENERAL_NAME_set0_value(gn, n.kind == Name::kDns ? GEN_DNS : GEN_EMAIL, s);
  }
  return gn;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

EVP_PKEY* Key() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

// A signed certificate with the given subject alternative names (none: no
// extension), passed through its DER form as a peer's certificate would be.
Cert MakeCert(const std::vector<Name>& names) {
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("holder"), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, Key());
  if (!names.empty()) {
    GENERAL_NAMES* list = sk_GENERAL_NAME_new_null();
    for (const Name& n : names) sk_GENERAL_NAME_push(list, MakeName(n));
    // Encodes a copy into the certificate, so the list and the names in it still have to be freed
    // here.
    X509_add1_ext_i2d(x, NID_subject_alt_name, list, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(list);
  }
  // Signing comes last because the signature covers the fields set above.
  X509_sign(x, Key(), EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  X509_free(x);
  // d2i_X509 advances the pointer it is given, so der keeps the start of the block for
  // OPENSSL_free.
  const unsigned char* p = der;
  X509* decoded = d2i_X509(nullptr, &p, len);
  OPENSSL_free(der);
  return Cert(decoded);
}

// Birth date, the number, then further holder data.
const std::string kNumber = "12345678901";
const std::string kValue = "01021980" + kNumber + std::string(28, '0');

TEST(Cert, TaxpayerNumberFromAlternativeNames) {
  struct Case {
    const char* what;
    std::vector<Name> names;
    std::string expected;
  };
  // Nineteen characters, 8 + 11, is the shortest value that yields a number. The literal with the
  // NUL is split because \0 followed by 7 would read as the octal escape \07, and its explicit
  // length of 21 keeps the text after the NUL.
  const Case cases[] = {
      {"IA5String", {{Name::kOther, kOid, V_ASN1_IA5STRING, kValue}}, kNumber},
      {"UTF8String", {{Name::kOther, kOid, V_ASN1_UTF8STRING, kValue}}, kNumber},
      {"OCTET STRING", {{Name::kOther, kOid, V_ASN1_OCTET_STRING, kValue}}, kNumber},
      {"PrintableString", {{Name::kOther, kOid, V_ASN1_PRINTABLESTRING, kValue}}, ""},
      {"19 characters", {{Name::kOther, kOid, V_ASN1_IA5STRING, "ABCDEFGH12345678901"}}, "12345678901"},
      {"18 characters", {{Name::kOther, kOid, V_ASN1_IA5STRING, "ABCDEFGH1234567890"}}, ""},
      {"NUL inside the number", {{Name::kOther, kOid, V_ASN1_OCTET_STRING, std::string("ABCDEFGH12345\0" "78901xx", 21)}}, ""},
      {"the last matching name counts",
       {{Name::kOther, kOid, V_ASN1_IA5STRING, "ABCDEFGH11111111111"},
        {Name::kDns, "", 0, "example.test"},
        {Name::kOther, kOid, V_ASN1_IA5STRING, "ABCDEFGH22222222222"},
        {Name::kOther, "2.16.76.1.3.6", V_ASN1_IA5STRING, "ABCDEFGH33333333333"}},
       "22222222222"},
      {"other identifier only", {{Name::kOther, "2.16.76.1.3.5", V_ASN1_IA5STRING, kValue}}, ""},
      {"DNS and e-mail names only",
       {{Name::kDns, "", 0, "host.example.test"}, {Name::kEmail, "", 0, "a@example.test"}},
       ""},
      {"no extension", {}, ""},
  };
  for (const Case& c : cases) {
    Cert cert = MakeCert(c.names);
    ASSERT_NE(cert, nullptr) << c.what;
    EXPECT_EQ(utils::cert::getECPF(cert.get()), c.expected) << c.what;
  }
  EXPECT_EQ(utils::cert::getECPF(nullptr), "");
}

TEST(Cert, ManyCallsOnOneCertificate) {
  // Run under the leak checker: every call frees what it decoded.
  Cert cert = MakeCert({{Name::kOther, kOid, V_ASN1_IA5STRING, kValue}, {Name::kDns, "", 0, "x.test"}});
  // The same certificate goes in each time, so the call must neither free nor change it.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(utils::cert::getECPF(cert.get()), kNumber);
}

}  // namespace
