// The payload crypto of the key exchange: the length formulas, the key block
// wrapped under a server key made here and unwrapped with its private half,
// AES values both ways against OpenSSL itself, the failure texts, the engine
// set-up by algorithm number, the shared process key pair, and one context
// used from two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "security/libcrypto.h"
#include "support/rsa_peer.h"

using test_support::Aes;
using test_support::Bytes;
using test_support::RsaPeer;

namespace {

RsaPeer& Server2048() {
  static RsaPeer peer(2048);
  return peer;
}

// A facade that has exchanged keys with the given server key.
void Exchange(LibCrypto& c, const RsaPeer& server) {
  const std::string pem = server.publicPem();
  ASSERT_TRUE(c.createContext());
  ASSERT_TRUE(c.setRemotePublicKey(pem.data(), static_cast<long long>(pem.size())));
  ASSERT_EQ(c.generateSymmetricKey(), 1);
}

Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(PayloadCrypto, LengthFormulasFollowTheKeySizeAndTheAesBlock) {
  LibCrypto c;
  Exchange(c, Server2048());
  struct Case {
    long long n, asym, symm;
  } cases[] = {{0, 0, 16},      {1, 256, 16},    {15, 256, 16},   {16, 256, 32},  {48, 256, 64},
               {214, 256, 224}, {215, 512, 224}, {428, 512, 432}, {429, 768, 432}};
  for (const Case& k : cases) {
    EXPECT_EQ(c.asymEncryptLength(k.n), k.asym) << k.n;
    EXPECT_EQ(c.symmEncryptLength(k.n), k.symm) << k.n;
    EXPECT_EQ(c.symmDecryptLength(k.n), k.n) << k.n;
  }
  EXPECT_EQ(c.symmKeyLen(), 48);

  // A 1024-bit server key: 128-byte blocks of 86 bytes each.
  RsaPeer small(1024);
  LibCrypto d;
  Exchange(d, small);
  EXPECT_EQ(d.asymEncryptLength(48), 128);
  EXPECT_EQ(d.asymEncryptLength(86), 128);
  EXPECT_EQ(d.asymEncryptLength(87), 256);
}

TEST(PayloadCrypto, TheKeyBlockUnwrapsWithTheServersPrivateKeyAndItsValuesMatchOpenSsl) {
  LibCrypto c;
  Exchange(c, Server2048());
  const Bytes block = c.symmKey();
  ASSERT_EQ(block.size(), 48u);
  EXPECT_NE(block, Bytes(48, 0)) << "a fresh random block";

  Bytes wrapped(static_cast<size_t>(c.asymEncryptLength(48)));
  ASSERT_EQ(wrapped.size(), 256u);
  EXPECT_EQ(c.asymEncryptSymmKey(wrapped.data(), static_cast<long long>(wrapped.size())), 256);
  EXPECT_EQ(Server2048().decrypt(wrapped), block) << "32 key bytes, then 16 IV bytes";

  // Input longer than one OAEP block is cut into 214-byte chunks.
  Bytes long_input(300);
  for (size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<unsigned char>(i * 7);
  Bytes two(512);
  EXPECT_EQ(c.asymEncrypt(long_input.data(), 300, two.data(), 512), 512);
  EXPECT_EQ(Server2048().decrypt(two), long_input);
  EXPECT_EQ(c.asymEncrypt(nullptr, 0, nullptr, 0), 0);

  // Values: each side reads what the other wrote; equal values give equal
  // cipher texts while the block lives.
  for (const std::string& plain : {std::string(), std::string("s3cret"), std::string(16, 'x'), std::string(40, 'q')}) {
    Bytes out(static_cast<size_t>(c.symmEncryptLength(static_cast<long long>(plain.size()))));
    const long long n = c.symmEncrypt(plain.data(), static_cast<long long>(plain.size()), out.data(),
                                      static_cast<long long>(out.size()));
    ASSERT_EQ(n, static_cast<long long>(out.size())) << plain;
    EXPECT_EQ(out, Aes(block, BytesOf(plain), true)) << plain;
    Bytes again(out.size());
    c.symmEncrypt(plain.data(), static_cast<long long>(plain.size()), again.data(),
                  static_cast<long long>(again.size()));
    EXPECT_EQ(again, out);

    const Bytes fromServer = Aes(block, BytesOf(plain), true);
    Bytes back(static_cast<size_t>(c.symmDecryptLength(static_cast<long long>(fromServer.size()))));
    const long long m = c.symmDecrypt(fromServer.data(), static_cast<long long>(fromServer.size()), back.data(),
                                      static_cast<long long>(back.size()));
    ASSERT_EQ(m, static_cast<long long>(plain.size()));
    EXPECT_EQ(std::string(back.begin(), back.begin() + m), plain);
  }
}

TEST(PayloadCrypto, FailuresAnswerMinusOneAndLeaveTheirTexts) {
  LibCrypto c;
  Exchange(c, Server2048());
  const Bytes block = c.symmKey();

  // One byte short of the wrapped size: nothing is written.
  Bytes area(255, 0xAA);
  EXPECT_EQ(c.asymEncryptSymmKey(area.data(), 255), -1);
  EXPECT_EQ(area, Bytes(255, 0xAA));
  EXPECT_EQ(c.errorText(),
            "encrypt error, the size of the crypted area is insufficient, necessary: 256, provided: 255");

  // A cipher text whose padding does not come out under this block. The bit
  // is flipped in the block before the padding, which flips the padding's
  // last byte from 16 to 17 whatever the key (a bit of the last block itself
  // would scramble it, and once in a few hundred keys into valid padding).
  Bytes cipher = Aes(block, BytesOf("sixteen bytes!!!"), true);
  ASSERT_EQ(cipher.size(), 32u);
  cipher[15] ^= 0x01;
  Bytes out(32);
  EXPECT_EQ(c.symmDecrypt(cipher.data(), 32, out.data(), 32), -1);
  EXPECT_EQ(c.errorText(), "EVP_DecryptFinal_ex error, data size: 32, cripted size: 32");

  // Not a whole number of blocks.
  EXPECT_EQ(c.symmDecrypt(cipher.data(), 20, out.data(), 32), -1);

  // An output area smaller than the cipher text needs.
  Bytes small(15);
  EXPECT_EQ(c.symmEncrypt("abc", 3, small.data(), 15), -1);
  EXPECT_EQ(c.errorText(), "EVP_EncryptInit_ex error, data size: 3, cripted size: 15");
}

TEST(PayloadCrypto, AValueFromAnotherKeyBlockFailsAtTheFinalStep) {
  // Two key blocks made here, fixed so that the outcome does not depend on
  // chance: under the second, the first's cipher text has no valid padding.
  Bytes first(48), second(48);
  for (int i = 0; i < 48; ++i) {
    first[size_t(i)] = static_cast<unsigned char>(i + 1);
    second[size_t(i)] = static_cast<unsigned char>(0xF0 - i);
  }
  const Bytes cipher = Aes(first, BytesOf("protected value"), true);
  bool opened = true;
  Aes(second, cipher, false, &opened);
  ASSERT_FALSE(opened) << "the fixture's blocks must disagree on the padding";

  void* ctx = nullptr;
  ASSERT_EQ(createContext(&ctx, lib_crypto::kNone, lib_crypto::kAes), 1);
  ASSERT_EQ(setSymmKey(ctx, second.data(), 48), 1);
  EXPECT_EQ(setSymmKey(ctx, second.data(), 47), 0) << "exactly 48 bytes";
  Bytes out(cipher.size());
  EXPECT_EQ(symmDecrypt(ctx, cipher.data(), static_cast<long long>(cipher.size()), out.data(),
                        static_cast<long long>(out.size())),
            -1);
  EXPECT_STREQ(message(ctx), "EVP_DecryptFinal_ex error, data size: 16, cripted size: 16");
  // The right block opens it.
  ASSERT_EQ(setSymmKey(ctx, first.data(), 48), 1);
  EXPECT_EQ(symmDecrypt(ctx, cipher.data(), 16, out.data(), 16), 15);
  freeContext(&ctx);
  EXPECT_EQ(ctx, nullptr);
  freeContext(&ctx);  // an empty slot: nothing
}

TEST(PayloadCrypto, KeyTextsThatHoldNoUsableRsaPublicKeyAreRefused) {
  // An EC public key, a truncated PEM text and texts of no key at all.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, ec);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  const std::string ecText(p, size_t(n));
  BIO_free(b);
  EVP_PKEY_free(ec);
  const std::string good = Server2048().publicPem();

  const std::string cases[] = {"",
                               "not a key",
                               ecText,
                               good.substr(0, good.size() / 2),
                               "-----BEGIN PUBLIC KEY-----\n@@@@\n-----END PUBLIC KEY-----\n",
                               good + std::string(size_t(tRSAInterface::kMaxKeyText), '\n')};
  for (const std::string& text : cases) {
    LibCrypto c;
    ASSERT_TRUE(c.createContext());
    EXPECT_FALSE(c.setRemotePublicKey(text.data(), static_cast<long long>(text.size()))) << text.size();
    EXPECT_EQ(c.errorText(), "PEM_read_bio_RSA_PUBKEY error on insert remote PEM key");
    // Without a peer key nothing is wrapped.
    ASSERT_EQ(c.generateSymmetricKey(), 1);
    Bytes out(256);
    EXPECT_EQ(c.asymEncryptSymmKey(out.data(), 256), -1);
  }
  LibCrypto c;
  ASSERT_TRUE(c.createContext());
  EXPECT_FALSE(c.setRemotePublicKey(good.data(), -5));
  EXPECT_TRUE(c.setRemotePublicKey(good.data(), static_cast<long long>(good.size())));
  // A failed read leaves no peer key behind.
  EXPECT_FALSE(c.setRemotePublicKey("x", 1));
  Bytes out(256);
  EXPECT_EQ(c.asymEncrypt("k", 1, out.data(), 256), -1);
  EXPECT_EQ(c.errorText(), "RSA_public_encrypt error");
}

TEST(PayloadCrypto, TheEnginesAreChosenByNumber) {
  struct Case {
    int asym, symm, result;
    bool hasAsym, hasSymm;
    const char* error;
  } cases[] = {
      {1, 2, 1, true, true, ""},
      {0, 0, 1, false, false, ""},
      {1, 3, 0, true, false, "invalid symmetric algorithm"},
      {1, 1, 0, true, false, "invalid symmetric algorithm"},
      {2, 2, 0, false, false, "invalid asymmetric algorithm"},
      {-1, 2, 0, false, false, "invalid asymmetric algorithm"},
  };
  for (const Case& k : cases) {
    void* slot = nullptr;
    EXPECT_EQ(createContext(&slot, k.asym, k.symm), k.result) << k.asym << "," << k.symm;
    ASSERT_NE(slot, nullptr);
    auto* record = static_cast<tCryptContext*>(slot);
    EXPECT_EQ(record->crypt->asym != nullptr, k.hasAsym) << k.asym << "," << k.symm;
    EXPECT_EQ(record->crypt->symm != nullptr, k.hasSymm) << k.asym << "," << k.symm;
    EXPECT_STREQ(message(slot), k.error);
    freeContext(&slot);
  }
  int count = 0;
  const char* const* names = nullptr;
  algorithms(&count, &names);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(names[0], "NONE");
  EXPECT_STREQ(names[1], "RSA_256");
  EXPECT_STREQ(names[2], "AES_256");
  EXPECT_EQ(symmEncrypt(nullptr, "a", 1, nullptr, 0), -1) << "no context";
}

TEST(PayloadCrypto, EveryRsaEngineSharesOneProcessKeyPairWhileAnyLives) {
  ASSERT_EQ(tRSAInterface::instances(), 0);
  EXPECT_FALSE(tRSAInterface::hasProcessKey());
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(createContext(&a, 1, 0), 1);
  const std::string pem = getAsymPubStrKey(a);
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  EXPECT_EQ(getAsymPubStrKeyLen(a), static_cast<long long>(pem.size()));
  EXPECT_GT(getAsymPubBinKeyLen(a), 256);
  ASSERT_EQ(createContext(&b, 1, 0), 1);
  EXPECT_EQ(tRSAInterface::instances(), 2);
  EXPECT_EQ(std::string(getAsymPubStrKey(b)), pem) << "made once";

  // What one engine wraps for the process key, another unwraps.
  ASSERT_EQ(setRemPubStrKey(a, pem.data(), static_cast<long long>(pem.size())), 1);
  Bytes wrapped(256);
  ASSERT_EQ(asymEncrypt(a, "hello", 5, wrapped.data(), 256), 256);
  Bytes plain(static_cast<size_t>(asymDecryptLength(b, 256)));
  ASSERT_EQ(asymDecrypt(b, wrapped.data(), 256, plain.data(), static_cast<long long>(plain.size())), 5);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 5), "hello");

  freeContext(&a);
  EXPECT_TRUE(tRSAInterface::hasProcessKey());
  freeContext(&b);
  EXPECT_EQ(tRSAInterface::instances(), 0);
  EXPECT_FALSE(tRSAInterface::hasProcessKey());

  // A later exchange replaces its context without dropping the pair meanwhile.
  LibCrypto c;
  ASSERT_TRUE(c.createContext());
  ASSERT_TRUE(c.createContext());
  EXPECT_EQ(tRSAInterface::instances(), 1);
  c.freeContext();
  EXPECT_FALSE(c.hasContext());
  EXPECT_EQ(c.symmEncrypt("a", 1, nullptr, 0), -1) << "no context";
}

TEST(PayloadCrypto, OneContextServesTwoThreadsAtOnce) {
  LibCrypto c;
  Exchange(c, Server2048());
  const Bytes block = c.symmKey();
  std::atomic<int> bad{0};
  auto work = [&](char letter) {
    for (int i = 0; i < 300; ++i) {
      const std::string plain(size_t(i % 40), letter);
      Bytes out(static_cast<size_t>(c.symmEncryptLength(static_cast<long long>(plain.size()))));
      const long long n = c.symmEncrypt(plain.data(), static_cast<long long>(plain.size()), out.data(),
                                        static_cast<long long>(out.size()));
      Bytes back(out.size());
      const long long m = c.symmDecrypt(out.data(), n, back.data(), static_cast<long long>(back.size()));
      if (n < 0 || m != static_cast<long long>(plain.size()) ||
          std::string(back.begin(), back.begin() + (m < 0 ? 0 : m)) != plain || out != Aes(block, BytesOf(plain), true))
        ++bad;
    }
  };
  std::thread a(work, 'a');
  std::thread b(work, 'b');
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
}
