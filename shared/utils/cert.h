// Fields read from X.509 client certificates.
#pragma once

#include <string>

typedef struct x509_st X509;

namespace utils {
namespace cert {

// The 11-character taxpayer number of a personal certificate: characters 9
// to 19 of the otherName 2.16.76.1.3.1 among the subject alternative names
// (the last such name when there are several), read as IA5String,
// UTF8String or OCTET STRING. Empty when the certificate has none, the value
// has another type or holds 18 characters or fewer. The certificate is
// borrowed.
std::string getECPF(X509* certificate);

}  // namespace cert
}  // namespace utils
