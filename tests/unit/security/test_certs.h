// Keys and certificates made at test time and written as PEM files into a
// scratch folder that is removed afterwards.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace certs {

// Key owns its EVP_PKEY and frees it on destruction, so copying is deleted: two copies would free
// the same pointer twice.
struct Key {
  EVP_PKEY* pkey;
  // The flag picks the algorithm: a 2048-bit RSA key when true, an EC key on P-256 by default.
  explicit Key(bool rsa = false) : pkey(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256")) {}
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// A Cert starts as an empty X509 that it owns; Make fills and signs it, so it must run before the
// certificate is written out.
struct Cert {
  X509* x509 = X509_new();
  ~Cert() { X509_free(x509); }
  Cert() = default;
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
};

// A certificate for cn signed by signer (itself when null), valid from
// fromDays to toDays around now.
inline void Make(Cert& c, const Key& key, const char* cn, long serial, const Key* signer = nullptr,
                 const char* issuerCn = nullptr, long fromDays = -1, long toDays = 30) {
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(c.x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.x509), serial);
  // Days become seconds relative to now: the default -1 gives -86400, a start one day ago. A
  // negative toDays makes a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(c.x509), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.x509), toDays * 86400);
  X509_NAME* subject = X509_get_subject_name(c.x509);
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("PT"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Cl\xc3\xa9 Lda"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuerCn != nullptr ? issuerCn : cn), -1, -1, 0);
  // A self-signed certificate takes the whole subject as its issuer, while a signed one gets a
  // name with just a CN. The setter copies the name, so issuer is freed right after.
  X509_set_issuer_name(c.x509, signer != nullptr ? issuer : subject);
  X509_NAME_free(issuer);
  X509_set_pubkey(c.x509, key.pkey);
  // Signing comes last because the signature covers every field set above.
  X509_sign(c.x509, (signer != nullptr ? signer : &key)->pkey, EVP_sha256());
}

class Folder {
 public:
  Folder() {
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/tessaro-certs-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  }
  ~Folder() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string writeCerts(const std::string& name, std::initializer_list<const Cert*> list) {
    const std::string p = path(name);
    FILE* f = fopen(p.c_str(), "w");
    // The list order is the order in the file, which matters where a chain is read leaf first.
    for (const Cert* c : list) PEM_write_X509(f, c->x509);
    fclose(f);
    return p;
  }
  std::string writeKey(const std::string& name, const Key& key, const char* pass = nullptr) {
    const std::string p = path(name);
    FILE* f = fopen(p.c_str(), "w");
    if (pass != nullptr)
      PEM_write_PrivateKey(f, key.pkey, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(pass),
                           static_cast<int>(strlen(pass)), nullptr, nullptr);
    else
      PEM_write_PrivateKey(f, key.pkey, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    return p;
  }
  std::string writeText(const std::string& name, const std::string& text) {
    const std::string p = path(name);
    FILE* f = fopen(p.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return p;
  }

 private:
  std::string dir_;
};

}  // namespace certs
