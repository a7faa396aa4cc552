/*
 * Encrypts with RSA-OAEP and AES-256-CBC behind a C interface and a locking C++ facade. A context
 * owns one engine of each kind and the error buffer both write to; the RSA engines of the process
 * share one local key pair, counted by instances and guarded by a global lock. To send data, a
 * caller makes a context, sets the remote public key, generates the AES block, sends it encrypted
 * with asymEncryptSymmKey and then uses symmEncrypt. The C functions do not lock the context, so
 * calls on one context must be serialised, as LibCrypto does with its own lock.
 */
#include "security/libcrypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// A block of k bytes carries at most k - 42 bytes of plain text: 2 * 20 + 2 = 42, so 214 bytes for
// a 2048-bit key.
constexpr long long kOaepOverhead = 42;  // two SHA-1 digests and two bytes
constexpr long long kAesBlock = 16;
constexpr int kLocalBits = 2048;

// The buffer must hold kCryptErrorSize bytes; longer texts are cut and still end in NUL.
void vformat(char* error, const char* fmt, va_list ap) {
  if (error == nullptr) return;
  vsnprintf(error, kCryptErrorSize, fmt, ap);
}

// One OAEP context (SHA-1 and MGF1 with SHA-1) for encryption or decryption.
EVP_PKEY_CTX* oaepContext(EVP_PKEY* key, bool forEncryption) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (c == nullptr) return nullptr;
  // The padding mode comes first because the two digest settings are accepted only for OAEP. Both
  // peers must use the same digests, or decryption fails.
  const bool ok = (forEncryption ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha1()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha1()) == 1;
  if (!ok) {
    EVP_PKEY_CTX_free(c);
    return nullptr;
  }
  return c;
}

// Copies the text, because the bytes belong to the BIO and go with it.
std::string bioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return n > 0 && p != nullptr ? std::string(p, size_t(n)) : std::string();
}

// A public RSA key small enough to work with; others are freed and refused.
bool acceptablePeer(EVP_PKEY* k) {
  // The lower bound keeps size - 42 positive: encryptLength divides by it and encrypt steps by it,
  // so a smaller key would mean a division by zero or a loop that never advances.
  return k != nullptr && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA && EVP_PKEY_get_bits(k) > 0 &&
         EVP_PKEY_get_bits(k) <= tRSAInterface::kMaxModulusBits && EVP_PKEY_get_size(k) > kOaepOverhead;
}

}  // namespace

// ---- lock ----

arvenic_crypto_lock::arvenic_crypto_lock() {
  // Recursive because the RSA constructor holds the lock while it calls generateKeys, which takes
  // it again. A plain mutex would deadlock there.
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &a);
  pthread_mutexattr_destroy(&a);
}
arvenic_crypto_lock::~arvenic_crypto_lock() { pthread_mutex_destroy(&mutex_); }
void arvenic_crypto_lock::lock() { pthread_mutex_lock(&mutex_); }
void arvenic_crypto_lock::unlock() { pthread_mutex_unlock(&mutex_); }

namespace {
// Holds the process-wide lock for a scope, so that the early returns release it too.
class CryptoLockGuard {
 public:
  CryptoLockGuard() { tRSAInterface::cryptoLock().lock(); }
  ~CryptoLockGuard() { tRSAInterface::cryptoLock().unlock(); }
  CryptoLockGuard(const CryptoLockGuard&) = delete;
  CryptoLockGuard& operator=(const CryptoLockGuard&) = delete;
};
}  // namespace

// Overwrites the text of the previous failure. The operations do not clear it on success, so it
// has a meaning only right after a call that failed.
void tCryptInterface_Asymmetric::setError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vformat(error_, fmt, ap);
  va_end(ap);
}

void tCryptInterface_Symmetric::setError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vformat(error_, fmt, ap);
  va_end(ap);
}

// ---- RSA ----

EVP_PKEY* tRSAInterface::s_localRsa = nullptr;
// The texts of s_localRsa: generateKeys fills all three together with the key, and the last
// engine's destructor empties them.
std::string tRSAInterface::s_pubPem;
std::vector<unsigned char> tRSAInterface::s_pubDer;
std::string tRSAInterface::s_privPem;
// Counts the living RSA engines. The step from 0 to 1 makes the key pair and the step from 1 to 0
// frees it.
int tRSAInterface::s_instances = 0;

arvenic_crypto_lock& tRSAInterface::cryptoLock() {
  // Made on first use and never destroyed, so that an engine freed during
  // the process's exit still finds it.
  static arvenic_crypto_lock* lock = new arvenic_crypto_lock();
  return *lock;
}

int tRSAInterface::instances() {
  CryptoLockGuard g;
  return s_instances;
}

bool tRSAInterface::hasProcessKey() {
  CryptoLockGuard g;
  return s_localRsa != nullptr;
}

// If generation fails, the engine still counts and s_localRsa stays null; generateKeys may then be
// called again to retry.
tRSAInterface::tRSAInterface(char* errorText) : tCryptInterface_Asymmetric(errorText) {
  CryptoLockGuard g;
  if (s_instances++ == 0) generateKeys();
}

tRSAInterface::~tRSAInterface() {
  CryptoLockGuard g;
  dropPeer();
  // Count and key change under one lock, so a new engine sees either the living key or a count of
  // zero, which makes it generate one.
  if (--s_instances == 0) {
    EVP_PKEY_free(s_localRsa);
    s_localRsa = nullptr;
    s_pubPem.clear();
    s_pubDer.clear();
    // The private key's text is wiped before its storage goes.
    if (!s_privPem.empty()) OPENSSL_cleanse(&s_privPem[0], s_privPem.size());
    s_privPem.clear();
  }
}

void tRSAInterface::dropPeer() {
  EVP_PKEY_free(peer_);
  peer_ = nullptr;
}

// Makes the process key pair once; with a pair in place it returns true and changes nothing. The
// shared fields are assigned only after the key and all its encodings have succeeded, so they
// never describe a half-made pair.
bool tRSAInterface::generateKeys() {
  CryptoLockGuard g;
  if (s_localRsa != nullptr) return true;
  EVP_PKEY* key = nullptr;
  BIGNUM* e = BN_new();
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  bool ok = false;
  if (e == nullptr || BN_set_word(e, RSA_F4) != 1) {
    setError("BIGNUM assignment operation error");
  } else if (kc == nullptr || EVP_PKEY_keygen_init(kc) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(kc, kLocalBits) != 1 ||
             EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kc, e) != 1 || EVP_PKEY_generate(kc, &key) != 1) {
    setError("RSA_generate_key_ex error");
  } else {
    BIO* pub = BIO_new(BIO_s_mem());
    BIO* priv = BIO_new(BIO_s_mem());
    // A null pointer makes i2d_PUBKEY allocate the buffer itself, which is why OPENSSL_free
    // releases it below.
    unsigned char* der = nullptr;
    int derLen = 0;
    if (pub == nullptr || PEM_write_bio_PUBKEY(pub, key) != 1) {
      setError("PEM_write_bio_RSA_PUBKEY error");
    } else if ((derLen = i2d_PUBKEY(key, &der)) <= 0) {
      setError("i2d_RSA_PUBKEY error");
    } else if (priv == nullptr ||
               PEM_write_bio_PrivateKey_traditional(priv, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      setError("PEM_write_bio_RSAPrivateKey error");
    } else {
      s_pubPem = bioText(pub);
      s_pubDer.assign(der, der + derLen);
      s_privPem = bioText(priv);
      s_localRsa = key;
      // Ownership has moved to s_localRsa. The common clean-up frees key, and would otherwise
      // destroy the pair just stored.
      key = nullptr;
      ok = true;
    }
    OPENSSL_free(der);
    BIO_free(pub);
    BIO_free(priv);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(kc);
  BN_free(e);
  ERR_clear_error();
  return ok;
}

// The remote key decides the block size once it is set, otherwise the local one does. With
// neither, 256 stands for the 2048 bits a local key would have.
long long tRSAInterface::modulusBytes() {
  if (peer_ != nullptr) return EVP_PKEY_get_size(peer_);
  CryptoLockGuard g;
  return s_localRsa != nullptr ? EVP_PKEY_get_size(s_localRsa) : 256;
}

// Rounds up to whole chunks and counts k bytes for each. With k = 256, 214 bytes need 256 and 215
// need 512.
long long tRSAInterface::encryptLength(long long n) {
  if (n <= 0) return 0;
  const long long k = modulusBytes();
  const long long c = k - kOaepOverhead;
  return k * ((n + c - 1) / c);
}

long long tRSAInterface::decryptLength(long long n) {
  if (n <= 0) return 0;
  const long long k = modulusBytes();
  // A block that has only begun counts as whole: with k = 256, 512 bytes give 2 * 214 = 428. The
  // result ignores that a last block may carry less.
  return (n + k - 1) / k * (k - kOaepOverhead);
}

bool tRSAInterface::remPubStrKey(const void* key, long long length) {
  // The old key goes before the new one is checked, so after a refused key there is no peer and
  // encrypt fails until a valid one is set.
  dropPeer();
  if (key == nullptr || length <= 0 || length > kMaxKeyText) {
    setError("PEM_read_bio_RSA_PUBKEY error on insert remote PEM key");
    return false;
  }
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) {
    setError("BIO_new error on insert remote PEM key");
    return false;
  }
  EVP_PKEY* k = nullptr;
  // length was held to kMaxKeyText above, before it is narrowed to int here.
  if (BIO_write(b, key, int(length)) == int(length)) k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ERR_clear_error();
  if (!acceptablePeer(k)) {
    EVP_PKEY_free(k);
    setError("PEM_read_bio_RSA_PUBKEY error on insert remote PEM key");
    return false;
  }
  peer_ = k;
  return true;
}

bool tRSAInterface::remPubBinKey(const void* key, long long length) {
  dropPeer();
  if (key == nullptr || length <= 0 || length > kMaxKeyText) {
    setError("d2i_RSA_PUBKEY error on insert remote DER key");
    return false;
  }
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy. The form expected is the one that
  // i2d_PUBKEY writes for pubBinKey.
  const unsigned char* p = static_cast<const unsigned char*>(key);
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, long(length));
  ERR_clear_error();
  if (!acceptablePeer(k)) {
    EVP_PKEY_free(k);
    setError("d2i_RSA_PUBKEY error on insert remote DER key");
    return false;
  }
  peer_ = k;
  return true;
}

// Splits the input into chunks and encrypts each into a block of its own; returns the bytes
// written or -1. An empty input gives 0 even without a peer key. After a failure inside the loop,
// out may already hold finished blocks.
long long tRSAInterface::encrypt(const void* in, long long n, void* out, long long m) {
  if (n < 0 || (n > 0 && in == nullptr)) {
    setError("RSA_public_encrypt error");
    return -1;
  }
  const long long needed = encryptLength(n);
  if (m < needed || (needed > 0 && out == nullptr)) {
    setError("%s: %llu, %s: %llu", "encrypt error, the size of the crypted area is insufficient, necessary",
             static_cast<unsigned long long>(needed), "provided", static_cast<unsigned long long>(m < 0 ? 0 : m));
    return -1;
  }
  if (n == 0) return 0;
  if (peer_ == nullptr) {
    setError("RSA_public_encrypt error");
    return -1;
  }
  EVP_PKEY_CTX* c = oaepContext(peer_, true);
  const long long k = EVP_PKEY_get_size(peer_);
  const long long chunk = k - kOaepOverhead;
  const unsigned char* src = static_cast<const unsigned char*>(in);
  unsigned char* dst = static_cast<unsigned char*>(out);
  long long written = 0;
  bool ok = c != nullptr;
  for (long long at = 0; ok && at < n; at += chunk) {
    // With k = 256 and n = 300 the parts are 214 and 86 bytes, and the result is 512 bytes long.
    const size_t part = size_t(n - at < chunk ? n - at : chunk);
    size_t outLen = size_t(k);
    // Each block must fill exactly k bytes, because decrypt finds the block borders by counting in
    // steps of k.
    ok = EVP_PKEY_encrypt(c, dst + written, &outLen, src + at, part) == 1 && outLen == size_t(k);
    written += k;
  }
  EVP_PKEY_CTX_free(c);
  ERR_clear_error();
  if (!ok) {
    setError("RSA_public_encrypt error");
    return -1;
  }
  return written;
}

// Reverses encrypt with the local private key, block by block. The global lock is held throughout
// because the key is shared by all engines.
long long tRSAInterface::decrypt(const void* in, long long n, void* out, long long m) {
  CryptoLockGuard g;
  if (s_localRsa == nullptr || n < 0 || (n > 0 && in == nullptr)) {
    setError("RSA_private_decrypt error");
    return -1;
  }
  const long long k = EVP_PKEY_get_size(s_localRsa);
  // Input that is not whole blocks cannot come from encrypt with this key. Zero bytes pass and
  // give 0.
  if (n % k != 0) {
    setError("RSA_private_decrypt error");
    return -1;
  }
  EVP_PKEY_CTX* c = oaepContext(s_localRsa, false);
  // The plain length of a block is known only after decryption, so each block lands here first and
  // is copied once it is known to fit.
  std::vector<unsigned char> plain(static_cast<size_t>(k));
  const unsigned char* src = static_cast<const unsigned char*>(in);
  unsigned char* dst = static_cast<unsigned char*>(out);
  long long written = 0;
  bool ok = c != nullptr;
  for (long long at = 0; ok && at < n; at += k) {
    // Goes in as the room available and comes back as the length produced, so it is set again for
    // each block.
    size_t outLen = plain.size();
    ok = EVP_PKEY_decrypt(c, plain.data(), &outLen, src + at, size_t(k)) == 1;
    if (ok && (out == nullptr || written + static_cast<long long>(outLen) > m)) {
      // The size reported covers the blocks up to the one that did not fit. With m = 300 and three
      // full blocks of 214 bytes it says 428, not 642.
      setError("%s: %llu, %s: %llu", "decrypt error, the size of the decrypted area is insufficient, necessary",
               static_cast<unsigned long long>(written + outLen), "provided",
               static_cast<unsigned long long>(m < 0 ? 0 : m));
      EVP_PKEY_CTX_free(c);
      OPENSSL_cleanse(plain.data(), plain.size());
      return -1;
    }
    if (ok) {
      memcpy(dst + written, plain.data(), outLen);
      written += static_cast<long long>(outLen);
    }
  }
  // Wipes the last block's plain text before the vector gives its memory back.
  OPENSSL_cleanse(plain.data(), plain.size());
  EVP_PKEY_CTX_free(c);
  ERR_clear_error();
  if (!ok) {
    setError("RSA_private_decrypt error");
    return -1;
  }
  return written;
}

// The pointer is used after the lock is released. It stays valid while an RSA engine lives, since
// the text is not changed as long as the key exists.
const char* tRSAInterface::pubStrKey() {
  CryptoLockGuard g;
  return s_pubPem.c_str();
}
long long tRSAInterface::pubStrKeyLen() {
  CryptoLockGuard g;
  return static_cast<long long>(s_pubPem.size());
}
const unsigned char* tRSAInterface::pubBinKey() {
  CryptoLockGuard g;
  // Null before a key exists, whereas pubStrKey gives an empty string.
  return s_pubDer.empty() ? nullptr : s_pubDer.data();
}
long long tRSAInterface::pubBinKeyLen() {
  CryptoLockGuard g;
  return static_cast<long long>(s_pubDer.size());
}

// ---- AES ----

tAESInterface::tAESInterface(char* errorText) : tCryptInterface_Symmetric(errorText), ctx_(EVP_CIPHER_CTX_new()) {
  // block_ holds the 32-byte key followed by the 16-byte initialisation vector; encrypt and
  // decrypt split it at offset 32.
  memset(block_, 0, sizeof block_);
}

tAESInterface::~tAESInterface() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(block_, sizeof block_);
}

// Takes a whole key block from outside; another length is refused, and the current block stays as
// it was. No error text is written.
bool tAESInterface::key(const void* block, long long length) {
  if (block == nullptr || length != kKeyBlock) return false;
  memcpy(block_, block, sizeof block_);
  return true;
}

int tAESInterface::generateKeys() {
  memset(block_, 0, sizeof block_);
  // OpenSSL's generator seeds itself from the system; nothing is mixed in.
  if (RAND_bytes(block_, 32) != 1 || RAND_bytes(block_ + 32, 16) != 1) {
    // A failure of the second call would leave a new key without its vector, so the whole block is
    // wiped.
    OPENSSL_cleanse(block_, sizeof block_);
    ERR_clear_error();
    setError("RAND_bytes error");
    return 0;
  }
  return 1;
}

// The padding adds 1 to 16 bytes, and a full block when the input is already whole: 0 gives 16, 15
// gives 16 and 16 gives 32.
long long tAESInterface::encryptLength(long long n) { return n < 0 ? kAesBlock : n / kAesBlock * kAesBlock + kAesBlock; }

// An upper bound for sizing the area; the real plain text is shorter by the padding.
long long tAESInterface::decryptLength(long long n) { return n < 0 ? 0 : n; }

// Returns the cipher length or -1. out is required even for an empty input, which still produces
// one block of padding. Each call starts again from block_, so messages do not depend on one
// another's order.
long long tAESInterface::encrypt(const void* in, long long n, void* out, long long m) {
  if (ctx_ == nullptr) {
    setError("encryption error EVP_CIPHER_CTX is NULL");
    return -1;
  }
  // For the error texts only: negative sizes are shown as 0 instead of as huge unsigned numbers.
  const auto un = static_cast<unsigned long long>(n < 0 ? 0 : n);
  const auto um = static_cast<unsigned long long>(m < 0 ? 0 : m);
  // The cipher text takes encryptLength(n) bytes; a smaller area is refused
  // before anything is written.
  if (n < 0 || n > INT_MAX - kAesBlock || (n > 0 && in == nullptr) || out == nullptr || m < encryptLength(n)) {
    setError("%s: %llu, %s: %llu", "EVP_EncryptInit_ex error, data size", un, "cripted size", um);
    return -1;
  }
  unsigned char* dst = static_cast<unsigned char*>(out);
  if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, block_, block_ + 32) != 1) {
    ERR_clear_error();
    setError("%s: %llu, %s: %llu", "EVP_EncryptInit_ex error, data size", un, "cripted size", um);
    return -1;
  }
  int len = 0;
  // OpenSSL counts in int. The limit of INT_MAX - 16 above keeps this cast and the padded length
  // in range.
  if (EVP_EncryptUpdate(ctx_, dst, &len, static_cast<const unsigned char*>(in), int(n)) != 1) {
    ERR_clear_error();
    setError("%s: %llu, %s: %llu", "EVP_EncryptUpdate error, data size", un, "cripted size", um);
    return -1;
  }
  int tail = 0;
  // Writes the last, padded block behind the whole ones: for n = 20 the update gives 16 bytes and
  // this step another 16.
  if (EVP_EncryptFinal_ex(ctx_, dst + len, &tail) != 1) {
    ERR_clear_error();
    setError("%s: %llu, %s: %llu", "EVP_EncryptFinal_ex error, data size", un, "cripted size", um);
    return -1;
  }
  return static_cast<long long>(len) + tail;
}

// Returns the plain length or -1. Unlike encrypt it accepts a null out when m is 0, which succeeds
// only if the plain text turns out empty.
long long tAESInterface::decrypt(const void* in, long long n, void* out, long long m) {
  if (ctx_ == nullptr) {
    setError("decryption error EVP_CIPHER_CTX is NULL");
    return -1;
  }
  const auto un = static_cast<unsigned long long>(n < 0 ? 0 : n);
  const auto um = static_cast<unsigned long long>(m < 0 ? 0 : m);
  if (n < 0 || n > INT_MAX - kAesBlock || (n > 0 && in == nullptr) || (m > 0 && out == nullptr) ||
      EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, block_, block_ + 32) != 1) {
    ERR_clear_error();
    // The sizes swap places against encrypt: here the "data size" is the caller's area and the
    // "cripted size" is the input.
    setError("%s: %llu, %s: %llu", "EVP_DecryptInit_ex error, data size", um, "cripted size", un);
    return -1;
  }
  // The cipher may write a block more than it is given before the final
  // step takes the padding off: it works in a scratch area of its own, and
  // only a plain text that fits the caller's area is copied out.
  std::vector<unsigned char> plain(size_t(n) + kAesBlock);
  int len = 0;
  long long result = -1;
  if (EVP_DecryptUpdate(ctx_, plain.data(), &len, static_cast<const unsigned char*>(in), int(n)) != 1) {
    setError("EVP_DecryptUpdate %s: %llu, %s: %llu", "error, data size", um, "cripted size", un);
  } else {
    int tail = 0;
    // The update holds the last block back until this step has checked its padding. Input that is
    // not a multiple of 16 bytes, or padding that does not fit, fails here.
    if (EVP_DecryptFinal_ex(ctx_, plain.data() + len, &tail) != 1) {
      setError("EVP_DecryptFinal_ex %s: %llu, %s: %llu", "error, data size", um, "cripted size", un);
    } else if (static_cast<long long>(len) + tail > m) {
      // The text was decrypted correctly but is longer than the caller's area. That can be told
      // only now, when the padding is off.
      setError("EVP_DecryptFinal_ex %s: %llu, %s: %llu", "error, data size", um, "cripted size", un);
    } else {
      result = static_cast<long long>(len) + tail;
      // out may be null when the result is empty, so memcpy is skipped then.
      if (result > 0) memcpy(out, plain.data(), size_t(result));
    }
  }
  ERR_clear_error();
  // Reached by the failures of the update and the final step as well, so partly decrypted text is
  // wiped too.
  OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

// ---- context ----

tCryptInterface::~tCryptInterface() {
  // Deleting the last RSA engine of the process also frees the shared key pair.
  delete asym;
  delete symm;
}

// Makes the engines chosen; kNone leaves the pointer as it is. If the symmetric choice is invalid,
// the RSA engine already made stays and is deleted with the context.
int tCryptInterface::initialize(int asymmetric, int symmetric) {
  if (asymmetric == lib_crypto::kRsa) {
    asym = new tRSAInterface(error_);
  } else if (asymmetric != lib_crypto::kNone) {
    snprintf(error_, kCryptErrorSize, "%s", "invalid asymmetric algorithm");
    return 0;
  }
  if (symmetric == lib_crypto::kAes) {
    symm = new tAESInterface(error_);
  } else if (symmetric != lib_crypto::kNone) {
    snprintf(error_, kCryptErrorSize, "%s", "invalid symmetric algorithm");
    return 0;
  }
  return 1;
}

namespace lib_crypto {
// The count of 3 that algorithms() reports must change together with this table.
const char* const s_algorithms[3] = {"NONE", "RSA_256", "AES_256"};
}  // namespace lib_crypto

namespace {
// Gives null for a missing context as well as for one without this engine, so the C functions
// below need a single check.
tCryptInterface_Asymmetric* asymOf(void* context) {
  auto* c = static_cast<tCryptContext*>(context);
  return c != nullptr && c->crypt != nullptr ? c->crypt->asym : nullptr;
}
tCryptInterface_Symmetric* symmOf(void* context) {
  auto* c = static_cast<tCryptContext*>(context);
  return c != nullptr && c->crypt != nullptr ? c->crypt->symm : nullptr;
}
}  // namespace

extern "C" {

// The slot is filled even when initialize fails, so that the caller can read the reason with
// message(). The context must then still be freed. A context already in the slot is overwritten,
// not freed.
int createContext(void** slot, int asymmetric, int symmetric) {
  if (slot == nullptr) return 0;
  auto* c = new (std::nothrow) tCryptContext{nullptr, {0}};
  if (c == nullptr) return 0;
  // The engines write their errors into c->error, so c must outlive crypt; freeContext deletes
  // them in that order.
  c->crypt = new (std::nothrow) tCryptInterface(c->error);
  if (c->crypt == nullptr) {
    delete c;
    return 0;
  }
  *slot = c;
  return c->crypt->initialize(asymmetric, symmetric);
}

void freeContext(void** slot) {
  // The slot is set to null at the end, so a second call ends here.
  if (slot == nullptr || *slot == nullptr) return;
  auto* c = static_cast<tCryptContext*>(*slot);
  delete c->crypt;
  delete c;
  *slot = nullptr;
}

void initialize() {}
void finalize() {}

void algorithms(int* count, const char* const** names) {
  if (count != nullptr) *count = 3;
  if (names != nullptr) *names = lib_crypto::s_algorithms;
}

// The pointer leads into the context and dies with it; a later failure overwrites the text.
const char* message(void* context) {
  auto* c = static_cast<tCryptContext*>(context);
  return c != nullptr ? c->error : "";
}

// Creating the engine has normally made the pair already, so this reports 1 without a new key. It
// does work only when that generation failed.
int asymGenerateKeys(void* context) {
  auto* a = asymOf(context);
  return a != nullptr && a->generateKeys() ? 1 : 0;
}
const char* getAsymPubStrKey(void* context) {
  auto* a = asymOf(context);
  return a != nullptr ? a->pubStrKey() : nullptr;
}
long long getAsymPubStrKeyLen(void* context) {
  auto* a = asymOf(context);
  return a != nullptr ? a->pubStrKeyLen() : 0;
}
const unsigned char* getAsymPubBinKey(void* context) {
  auto* a = asymOf(context);
  return a != nullptr ? a->pubBinKey() : nullptr;
}
long long getAsymPubBinKeyLen(void* context) {
  auto* a = asymOf(context);
  return a != nullptr ? a->pubBinKeyLen() : 0;
}
int setRemPubStrKey(void* context, const void* key, long long length) {
  auto* a = asymOf(context);
  return a != nullptr && a->remPubStrKey(key, length) ? 1 : 0;
}
int setRemPubBinKey(void* context, const void* key, long long length) {
  auto* a = asymOf(context);
  return a != nullptr && a->remPubBinKey(key, length) ? 1 : 0;
}
long long asymEncrypt(void* context, const void* in, long long n, void* out, long long m) {
  auto* a = asymOf(context);
  return a != nullptr ? a->encrypt(in, n, out, m) : -1;
}
long long asymDecrypt(void* context, const void* in, long long n, void* out, long long m) {
  auto* a = asymOf(context);
  return a != nullptr ? a->decrypt(in, n, out, m) : -1;
}
long long asymEncryptLength(void* context, long long n) {
  auto* a = asymOf(context);
  // -1 means that there is no engine, while 0 is the valid answer for an empty input.
  return a != nullptr ? a->encryptLength(n) : -1;
}
long long asymDecryptLength(void* context, long long n) {
  auto* a = asymOf(context);
  return a != nullptr ? a->decryptLength(n) : -1;
}
int symmGenerateKeys(void* context) {
  auto* s = symmOf(context);
  return s != nullptr ? s->generateKeys() : 0;
}
// Points into the engine, so its bytes change with symmGenerateKeys or setSymmKey and it is
// invalid once the context is freed.
const unsigned char* getSymmKey(void* context) {
  auto* s = symmOf(context);
  return s != nullptr ? s->key() : nullptr;
}
long long getSymmKeyLen(void* context) {
  auto* s = symmOf(context);
  return s != nullptr ? s->keyLen() : 0;
}
int setSymmKey(void* context, const void* block, long long length) {
  auto* s = symmOf(context);
  return s != nullptr && s->key(block, length) ? 1 : 0;
}
long long symmEncrypt(void* context, const void* in, long long n, void* out, long long m) {
  auto* s = symmOf(context);
  return s != nullptr ? s->encrypt(in, n, out, m) : -1;
}
long long symmDecrypt(void* context, const void* in, long long n, void* out, long long m) {
  auto* s = symmOf(context);
  return s != nullptr ? s->decrypt(in, n, out, m) : -1;
}
long long symmEncryptLength(void* context, long long n) {
  auto* s = symmOf(context);
  return s != nullptr ? s->encryptLength(n) : -1;
}
long long symmDecryptLength(void* context, long long n) {
  auto* s = symmOf(context);
  return s != nullptr ? s->decryptLength(n) : -1;
}

}  // extern "C"

// ---- facade ----

LibCrypto::~LibCrypto() { freeContext(); }

// Replaces the context, so the remote key and the AES block have to be set again afterwards. The
// leading :: selects the C function instead of this method.
bool LibCrypto::createContext() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  void* fresh = nullptr;
  const int r = ::createContext(&fresh, lib_crypto::kRsa, lib_crypto::kAes);
  // The old context goes only now, so that the process key pair, which its
  // RSA engine keeps alive, is not made again.
  ::freeContext(&context_);
  // Stored even after a failure, so that errorText can tell the reason.
  context_ = fresh;
  return r == 1 && ctx() != nullptr && ctx()->crypt->asym != nullptr && ctx()->crypt->symm != nullptr;
}

bool LibCrypto::setRemotePublicKey(const void* key, long long length) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return ::setRemPubStrKey(context_, key, length) == 1;
}

int LibCrypto::generateSymmetricKey() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return ::symmGenerateKeys(context_);
}

long long LibCrypto::symmKeyLen() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return ::getSymmKeyLen(context_);
}

// Returns a copy, which stays valid when the context is replaced. One lock spans both reads, so
// pointer and length belong to the same context.
std::vector<unsigned char> LibCrypto::symmKey() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const unsigned char* k = ::getSymmKey(context_);
  const long long n = ::getSymmKeyLen(context_);
  return k != nullptr && n > 0 ? std::vector<unsigned char>(k, k + n) : std::vector<unsigned char>();
}

long long LibCrypto::asymEncryptLength(long long n) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return ::asymEncryptLength(context_, n);
}

long long LibCrypto::asymEncrypt(const void* in, long long n, void* out, long long m) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return ::asymEncrypt(context_, in, n, out, m);
}

// Encrypts the AES key and vector for the peer; the remote key must be set first. The 48 bytes fit
// one chunk of a 2048-bit key, so out then needs 256 bytes.
long long LibCrypto::asymEncryptSymmKey(void* out, long long m) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const unsigned char* k = ::getSymmKey(context_);
  if (k == nullptr) return -1;
  return ::asymEncrypt(context_, k, ::getSymmKeyLen(context_), out, m);
}

long long LibCrypto::symmEncryptLength(long long n) {
  // The same formula as the engine's, so that a caller can size its area
  // before the first key exchange too.
  return n < 0 ? kAesBlock : n / kAesBlock * kAesBlock + kAesBlock;
}

long long LibCrypto::symmEncrypt(const void* in, long long n, void* out, long long m) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return ::symmEncrypt(context_, in, n, out, m);
}

// Takes no lock because it reads no member.
long long LibCrypto::symmDecryptLength(long long n) { return n < 0 ? 0 : n; }

long long LibCrypto::symmDecrypt(const void* in, long long n, void* out, long long m) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return ::symmDecrypt(context_, in, n, out, m);
}

// Calls that need a context afterwards report failure until createContext makes a new one.
void LibCrypto::freeContext() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  ::freeContext(&context_);
}

std::string LibCrypto::errorText() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Copied under the lock, since the buffer goes away with the context.
  return ctx() != nullptr ? std::string(ctx()->error) : std::string();
}

bool LibCrypto::hasContext() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return context_ != nullptr;
}
