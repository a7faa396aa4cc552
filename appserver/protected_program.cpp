// The stand-in's program "protected": it opens the key exchange with an RSA
// key of its own, takes the AES key block the client wraps under it, sends a
// text entry whose value is encrypted under that block, and decrypts each
// value the client sends back. Written straight on OpenSSL, apart from the
// module's own crypto, so that it checks the client.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <string>

#include "standin.h"

namespace appserver {

namespace {

constexpr uint16_t kExchangeKeys = 0x222F;   // MS_EXCHANGE_CRYPTO_KEYS2
constexpr uint16_t kCreateDialog = 0x0207;   // MS_CREATEDIALOG
constexpr uint16_t kCreateGet = 0x002F;      // MS_CREATEGET
constexpr uint16_t kShow = 0x00F7;           // MS_SHOW
constexpr uint16_t kClientValue = 0x2234;    // MS_UPDATECLIENTVALUE2
constexpr uint16_t kServerValue = 0x2235;    // MS_UPDATESERVERVALUE2
constexpr uint16_t kRemoteStarted = 0x823E;  // MS_REMOTESTARTED
constexpr uint16_t kDialog = 2;

// Two digits a byte with a blank between: 0A and FF give "0A FF". The buffer x holds the blank,
// two digits and the ending zero, exactly four chars.
std::string Hex(const Bytes& b) {
  std::string out;
  char x[4];
  for (unsigned char c : b) {
    snprintf(x, sizeof x, "%s%02X", out.empty() ? "" : " ", c);
    out += x;
  }
  return out;
}

void putBytes(Bytes& b, const Bytes& v) {
  putU32(b, uint32_t(v.size()));
  b.insert(b.end(), v.begin(), v.end());
}

// AES-256-CBC with PKCS#7 under a 48-byte block (key, then IV).
bool Aes(const Bytes& block, const Bytes& in, bool encrypt, Bytes* out) {
  // PKCS#7 adds 1 to 16 bytes, so 10 bytes become 16 and 16 become 32; the extra 32 leave room for
  // that.
  out->assign(in.size() + 32, 0);
  int len = 0;
  int tail = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The size test comes first because the IV is read at offset 32 of the block. Before a key
  // exchange the block is empty and the call fails here.
  const bool ok = block.size() == 48 && c != nullptr &&
                  EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, block.data(), block.data() + 32, encrypt) == 1 &&
                  EVP_CipherUpdate(c, out->data(), &len, in.data(), int(in.size())) == 1 &&
                  EVP_CipherFinal_ex(c, out->data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(c);
  // A failed decryption leaves entries in the thread's OpenSSL error queue. SSL_get_error, which
  // the session's reader calls on the same thread, looks at that queue, so it is emptied here.
  ERR_clear_error();
  out->resize(ok ? size_t(len + tail) : 0);
  return ok;
}

class ProtectedValue : public Program {
 public:
  explicit ProtectedValue(std::function<void(const std::string&)> report) : report_(std::move(report)) {
    key_ = EVP_RSA_gen(2048);
  }
  ~ProtectedValue() override { EVP_PKEY_free(key_); }

  Pack next(const Msg& request) override {
    if (request.code == kRemoteStarted) return start();
    if (request.code == kServerValue && request.handle == kProtectedEntry) valueFromClient(request);
    return {};
  }

  void reply(const Msg& r) override {
    // Step 1 means the key exchange is out and unanswered; a reply at another step has no key
    // block to give and is ignored.
    if (step_ != 1) return;
    // bSuccess (one byte), rAlgorithm (text), bbKey (length and bytes).
    const Bytes& f = r.fields;
    size_t at = 0;
    const bool success = !f.empty() && f[at++] != 0;
    std::string algorithm;
    while (at < f.size() && f[at] != 0) algorithm += char(f[at++]);
    // Steps over the text's ending zero. If the text ran to the end without one, at now lies past
    // the end, the length test below fails and wrapped stays empty.
    ++at;
    Bytes wrapped;
    if (at + 4 <= f.size()) {
      const uint32_t n =
          uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
      at += 4;
      // The length is compared with what is left, not added to at first, so a huge value cannot
      // wrap around and pass.
      if (n <= f.size() - at) wrapped.assign(f.begin() + long(at), f.begin() + long(at + n));
    }
    block_ = unwrap(wrapped);
    report_("key exchange: bSuccess " + std::to_string(success ? 1 : 0) + ", " + algorithm + ", " +
            std::to_string(wrapped.size()) + " bytes wrapped, key block " + std::to_string(block_.size()) + " bytes");
  }

 private:
  // The session comes here once per pack. Step 0 sends the public key and waits, reply stores the
  // block, and step 1 sends the dialog, whose kReturn ends the answer. Later start messages get an
  // empty pack.
  Pack start() {
    if (step_ == 0) {
      step_ = 1;
      BIO* b = BIO_new(BIO_s_mem());
      Bytes pem;
      char* p = nullptr;
      if (key_ != nullptr && b != nullptr && PEM_write_bio_PUBKEY(b, key_) == 1) {
        const long n = BIO_get_mem_data(b, &p);
        // The memory BIO owns the bytes p points at, so they are copied before BIO_free.
        pem.assign(p, p + n);
      }
      BIO_free(b);
      Msg exchange{1, kExchangeKeys, {}};
      putText(exchange.fields, "RSA_256");
      putBytes(exchange.fields, pem);
      return {exchange};  // awaits the client's reply
    }
    if (step_ != 1) return {};
    step_ = 2;
    Bytes cipher;
    const std::string value = kProtectedValue;
    // Without a 48-byte block no dialog goes out: the empty pack makes the session end the answer
    // with a bare return. step_ has moved on by then, so the exchange is not tried again.
    if (block_.size() != 48 || !Aes(block_, Bytes(value.begin(), value.end()), true, &cipher)) return {};
    report_("protected value to the client: cipher [" + Hex(cipher) + "]");
    Msg protectedValue{kProtectedEntry, kClientValue, {}};
    putBytes(protectedValue.fields, cipher);
    return {CreateMsg(kCreateDialog, kDialog, 1),
            TextMsg(kDialog, kProtectedTitle),
            CreateMsg(kCreateGet, kProtectedEntry, kDialog),
            protectedValue,
            Msg{kDialog, kShow, {}},
            Msg{1, kReturn, {}}};
  }

  void valueFromClient(const Msg& m) {
    const Bytes& f = m.fields;
    Bytes cipher;
    if (f.size() >= 4) {
      const uint32_t n = uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24;
      // A length beyond the fields leaves cipher empty. An empty text has no padding block, so it
      // is reported below as not decrypting.
      if (n <= f.size() - 4) cipher.assign(f.begin() + 4, f.begin() + 4 + long(n));
    }
    Bytes plain;
    if (Aes(block_, cipher, false, &plain)) {
      // The grid program cuts the typed value out of this line by its wording, taking what stands
      // after the plain mark up to the closing quote. Changing the text here breaks it there.
      report_("protected value from the client: cipher [" + Hex(cipher) + "] plain \"" +
              std::string(plain.begin(), plain.end()) + "\"");
    } else {
      report_("protected value from the client does not decrypt: [" + Hex(cipher) + "]");
    }
  }

  // RSA-OAEP (SHA-1) blocks of the key's size; empty on a failure.
  Bytes unwrap(const Bytes& wrapped) {
    Bytes out;
    const size_t k = key_ != nullptr ? size_t(EVP_PKEY_get_size(key_)) : 0;
    // A 2048-bit key gives blocks of 256 bytes, so 512 wrapped bytes are two blocks and 300 are
    // refused.
    if (k == 0 || wrapped.empty() || wrapped.size() % k != 0) return out;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key_, nullptr);
    bool ok = c != nullptr && EVP_PKEY_decrypt_init(c) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha1()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha1()) == 1;
    for (size_t at = 0; ok && at < wrapped.size(); at += k) {
      Bytes part(k);
      // Goes in as the room in part and comes back as the length of the plain text, which OAEP
      // makes shorter than the block.
      size_t n = k;
      ok = EVP_PKEY_decrypt(c, part.data(), &n, wrapped.data() + at, k) == 1;
      out.insert(out.end(), part.begin(), part.begin() + long(n));
    }
    EVP_PKEY_CTX_free(c);
    ERR_clear_error();
    // One bad block discards those before it too, so the caller gets the whole key block or
    // nothing.
    if (!ok) out.clear();
    return out;
  }

  std::function<void(const std::string&)> report_;
  EVP_PKEY* key_ = nullptr;
  // The AES key is the first 32 bytes and the IV the last 16. It is filled by reply and used for
  // the value sent as well as those received.
  Bytes block_;
  int step_ = 0;
};

}  // namespace

std::unique_ptr<Program> ProtectedValueProgram(std::function<void(const std::string&)> report) {
  return std::unique_ptr<Program>(new ProtectedValue(std::move(report)));
}

}  // namespace appserver
