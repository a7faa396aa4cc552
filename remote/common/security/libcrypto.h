// Payload crypto of the key exchange: the server's RSA public key wraps a
// fresh AES-256 key block, and protected values then travel AES-256-CBC
// (PKCS#7) under that block. LibCrypto is the facade one terminal holds; below
// it a crypto context carries one asymmetric and one symmetric engine, reached
// through a small exported C interface.
//
// The engines answer false, 0 or -1 on failure and leave an English message in
// their context's 256-byte error text; nothing is thrown or logged here.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lib_base/services.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// Size of a context's error text, the terminating zero included.
constexpr size_t kCryptErrorSize = 256;

// A recursive mutex: the RSA engine's constructor holds it while it makes the
// process key pair, the destructor while it releases it.
class arvenic_crypto_lock {
 public:
  arvenic_crypto_lock();
  ~arvenic_crypto_lock();
  arvenic_crypto_lock(const arvenic_crypto_lock&) = delete;
  arvenic_crypto_lock& operator=(const arvenic_crypto_lock&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

class tCryptInterface_Asymmetric {
 public:
  explicit tCryptInterface_Asymmetric(char* errorText) : error_(errorText) {}
  virtual ~tCryptInterface_Asymmetric() = default;
  tCryptInterface_Asymmetric(const tCryptInterface_Asymmetric&) = delete;
  tCryptInterface_Asymmetric& operator=(const tCryptInterface_Asymmetric&) = delete;

  virtual bool remPubBinKey(const void* key, long long length) = 0;
  virtual bool remPubStrKey(const void* key, long long length) = 0;
  virtual long long encrypt(const void* in, long long n, void* out, long long m) = 0;
  virtual long long decrypt(const void* in, long long n, void* out, long long m) = 0;
  virtual const char* pubStrKey() = 0;
  virtual long long pubStrKeyLen() = 0;
  virtual const unsigned char* pubBinKey() = 0;
  virtual long long pubBinKeyLen() = 0;
  virtual bool generateKeys() = 0;
  virtual long long encryptLength(long long n) = 0;
  virtual long long decryptLength(long long n) = 0;

 protected:
  void setError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  char* error_;
};

class tCryptInterface_Symmetric {
 public:
  explicit tCryptInterface_Symmetric(char* errorText) : error_(errorText) {}
  virtual ~tCryptInterface_Symmetric() = default;
  tCryptInterface_Symmetric(const tCryptInterface_Symmetric&) = delete;
  tCryptInterface_Symmetric& operator=(const tCryptInterface_Symmetric&) = delete;

  virtual const unsigned char* key() = 0;
  virtual bool key(const void* block, long long length) = 0;
  virtual long long keyLen() = 0;
  virtual int generateKeys() = 0;
  virtual long long encrypt(const void* in, long long n, void* out, long long m) = 0;
  virtual long long decrypt(const void* in, long long n, void* out, long long m) = 0;
  virtual long long encryptLength(long long n) = 0;
  virtual long long decryptLength(long long n) = 0;

 protected:
  void setError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  char* error_;
};

// RSA with OAEP (SHA-1, MGF1 with SHA-1). The process key pair (RSA-2048,
// exponent 65537) is shared by every engine of the process and lives while
// at least one engine does; the peer key belongs to one engine.
class tRSAInterface : public tCryptInterface_Asymmetric {
 public:
  explicit tRSAInterface(char* errorText);
  ~tRSAInterface() override;

  bool remPubBinKey(const void* key, long long length) override;
  bool remPubStrKey(const void* key, long long length) override;
  long long encrypt(const void* in, long long n, void* out, long long m) override;
  long long decrypt(const void* in, long long n, void* out, long long m) override;
  const char* pubStrKey() override;
  long long pubStrKeyLen() override;
  const unsigned char* pubBinKey() override;
  long long pubBinKeyLen() override;
  bool generateKeys() override;
  long long encryptLength(long long n) override;
  long long decryptLength(long long n) override;

  // Largest peer key text and modulus taken: anything larger is refused
  // rather than worked on.
  static constexpr long long kMaxKeyText = 64 * 1024;
  static constexpr int kMaxModulusBits = 16384;

  // Engines alive in the process, and whether the process pair exists (tests).
  static int instances();
  static bool hasProcessKey();
  static arvenic_crypto_lock& cryptoLock();

 private:
  void dropPeer();
  // Modulus size in bytes of the peer key, else of the process key, else 256.
  long long modulusBytes();

  EVP_PKEY* peer_ = nullptr;

  static EVP_PKEY* s_localRsa;
  static std::string s_pubPem;
  static std::vector<unsigned char> s_pubDer;
  static std::string s_privPem;
  static int s_instances;
};

// AES-256-CBC with PKCS#7 padding under a 48-byte key block (32 key bytes,
// then 16 IV bytes). Every operation starts the cipher afresh with the same
// key and IV, so each value is encrypted on its own.
class tAESInterface : public tCryptInterface_Symmetric {
 public:
  explicit tAESInterface(char* errorText);
  ~tAESInterface() override;

  static constexpr long long kKeyBlock = 48;

  const unsigned char* key() override { return block_; }
  bool key(const void* block, long long length) override;
  long long keyLen() override { return kKeyBlock; }
  int generateKeys() override;
  long long encrypt(const void* in, long long n, void* out, long long m) override;
  long long decrypt(const void* in, long long n, void* out, long long m) override;
  long long encryptLength(long long n) override;
  long long decryptLength(long long n) override;

 private:
  EVP_CIPHER_CTX* ctx_;
  unsigned char block_[kKeyBlock];
};

// The engines of one context.
class tCryptInterface {
 public:
  explicit tCryptInterface(char* errorText) : error_(errorText) {}
  ~tCryptInterface();
  tCryptInterface(const tCryptInterface&) = delete;
  tCryptInterface& operator=(const tCryptInterface&) = delete;

  // Asymmetric 0 (none) or 1 (RSA), symmetric 0 (none) or 2 (AES); 1 when
  // both numbers are known, else 0 with the reason in the error text.
  int initialize(int asymmetric, int symmetric);

  char* error_;
  tCryptInterface_Asymmetric* asym = nullptr;
  tCryptInterface_Symmetric* symm = nullptr;
};

// The record createContext makes: the engines and the error text they write.
struct tCryptContext {
  tCryptInterface* crypt;
  char error[kCryptErrorSize];
};

namespace lib_crypto {
// Algorithm names by number.
extern const char* const s_algorithms[3];
constexpr int kNone = 0;
constexpr int kRsa = 1;
constexpr int kAes = 2;
}  // namespace lib_crypto

// The exported C interface; the first argument of each forwarder is a context
// made by createContext.
extern "C" {
TESSARO_EXPORT int createContext(void** slot, int asymmetric, int symmetric);
TESSARO_EXPORT void freeContext(void** slot);
TESSARO_EXPORT void initialize();
TESSARO_EXPORT void finalize();
TESSARO_EXPORT void algorithms(int* count, const char* const** names);
TESSARO_EXPORT const char* message(void* context);
TESSARO_EXPORT int asymGenerateKeys(void* context);
TESSARO_EXPORT const char* getAsymPubStrKey(void* context);
TESSARO_EXPORT long long getAsymPubStrKeyLen(void* context);
TESSARO_EXPORT const unsigned char* getAsymPubBinKey(void* context);
TESSARO_EXPORT long long getAsymPubBinKeyLen(void* context);
TESSARO_EXPORT int setRemPubStrKey(void* context, const void* key, long long length);
TESSARO_EXPORT int setRemPubBinKey(void* context, const void* key, long long length);
TESSARO_EXPORT long long asymEncrypt(void* context, const void* in, long long n, void* out, long long m);
TESSARO_EXPORT long long asymDecrypt(void* context, const void* in, long long n, void* out, long long m);
TESSARO_EXPORT long long asymEncryptLength(void* context, long long n);
TESSARO_EXPORT long long asymDecryptLength(void* context, long long n);
TESSARO_EXPORT int symmGenerateKeys(void* context);
TESSARO_EXPORT const unsigned char* getSymmKey(void* context);
TESSARO_EXPORT long long getSymmKeyLen(void* context);
TESSARO_EXPORT int setSymmKey(void* context, const void* block, long long length);
TESSARO_EXPORT long long symmEncrypt(void* context, const void* in, long long n, void* out, long long m);
TESSARO_EXPORT long long symmDecrypt(void* context, const void* in, long long n, void* out, long long m);
TESSARO_EXPORT long long symmEncryptLength(void* context, long long n);
TESSARO_EXPORT long long symmDecryptLength(void* context, long long n);
}

// One terminal's payload crypto. Every operation runs under the facade's own
// lock: the terminal thread decrypts the server's values while the browser's
// thread encrypts the browser's, and one context must never serve both at once.
class LibCrypto {
 public:
  LibCrypto() = default;
  ~LibCrypto();
  LibCrypto(const LibCrypto&) = delete;
  LibCrypto& operator=(const LibCrypto&) = delete;

  // A new context with RSA and AES; the one held before goes once the new one
  // exists. True when both engines were made.
  bool createContext();
  bool setRemotePublicKey(const void* key, long long length);
  int generateSymmetricKey();
  long long symmKeyLen();
  // A copy of the key block (empty without a context).
  std::vector<unsigned char> symmKey();
  long long asymEncryptLength(long long n);
  long long asymEncrypt(const void* in, long long n, void* out, long long m);
  // Encrypts the context's own key block with the peer key: what the key
  // exchange sends back. -1 on failure.
  long long asymEncryptSymmKey(void* out, long long m);
  long long symmEncryptLength(long long n);
  long long symmEncrypt(const void* in, long long n, void* out, long long m);
  long long symmDecryptLength(long long n);
  long long symmDecrypt(const void* in, long long n, void* out, long long m);
  void freeContext();
  // The context's error text ("" without a context).
  std::string errorText();
  bool hasContext();

 private:
  tCryptContext* ctx() const { return static_cast<tCryptContext*>(context_); }

  std::recursive_mutex lock_;
  void* context_ = nullptr;
};
