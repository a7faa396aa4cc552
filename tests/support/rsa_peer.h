// The application server's half of the key exchange in tests, written
// straight on OpenSSL: an RSA key pair made for the test, its public key as
// PEM text, RSA-OAEP (SHA-1) decryption of the returned key block, and
// AES-256-CBC under a 48-byte key block (32 key bytes, then the IV).
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

namespace test_support {

using Bytes = std::vector<unsigned char>;

class RsaPeer {
 public:
  explicit RsaPeer(int bits = 2048) { key_ = EVP_RSA_gen(static_cast<unsigned>(bits)); }
  ~RsaPeer() { EVP_PKEY_free(key_); }
  RsaPeer(const RsaPeer&) = delete;
  RsaPeer& operator=(const RsaPeer&) = delete;

  bool ok() const { return key_ != nullptr; }

  std::string publicPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    std::string out;
    if (b != nullptr && PEM_write_bio_PUBKEY(b, key_) == 1) {
      char* p = nullptr;
      const long n = BIO_get_mem_data(b, &p);
      out.assign(p, static_cast<size_t>(n));
    }
    BIO_free(b);
    return out;
  }

  // Every block of the key's size decrypted in turn; empty on a failure.
  Bytes decrypt(const Bytes& in) const {
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key_));
    Bytes out;
    if (in.empty() || in.size() % k != 0) return out;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key_, nullptr);
    bool good = c != nullptr && EVP_PKEY_decrypt_init(c) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha1()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha1()) == 1;
    for (size_t at = 0; good && at < in.size(); at += k) {
      Bytes part(k);
      size_t n = part.size();
      good = EVP_PKEY_decrypt(c, part.data(), &n, in.data() + at, k) == 1;
      out.insert(out.end(), part.begin(), part.begin() + static_cast<long>(n));
    }
    EVP_PKEY_CTX_free(c);
    ERR_clear_error();
    return good ? out : Bytes();
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// AES-256-CBC with PKCS#7 under a 48-byte block; an empty result and
// ok = false on a failure.
inline Bytes Aes(const Bytes& block, const Bytes& in, bool encrypt, bool* ok = nullptr) {
  Bytes out(in.size() + 32);
  int len = 0;
  int tail = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const bool good = block.size() == 48 && c != nullptr &&
                    EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, block.data(), block.data() + 32, encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(c, out.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(c);
  ERR_clear_error();
  if (ok != nullptr) *ok = good;
  if (!good) return Bytes();
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

}  // namespace test_support
