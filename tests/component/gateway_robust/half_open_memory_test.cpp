// Connections that end halfway (a TLS handshake cut after part of its first
// message, a WebSocket cut inside a frame), opened and dropped in bursts: what
// they held goes back, so the process does not grow with each burst.
#include <gtest/gtest.h>

#include <stdlib.h>
#if defined(__GLIBC__)
#endif

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../gateway/client.h"
#include "lib/entry.h"
#include "support/eventually.h"
#include "support/proc_entries.h"
#include "support/self_signed.h"
#include "support/temp_dir.h"
#include "tsk/heap_release.h"

namespace gateway {
namespace {

constexpr int kConnections = 300;  // per burst
constexpr int kBursts = 6;

int silentPrint(const char*, ...) { return 0; }

int descriptorsOpen() { return countEntries("/proc/self/fd") - 1; }

// The first half of a client's first handshake message.
std::string partialClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n > 0 ? n / 2 : 0));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

struct HalfOpen {
  const char* name;
  bool tls;
};
void PrintTo(const HalfOpen& h, std::ostream* os) { *os << h.name; }

class HalfOpenConnections : public ::testing::TestWithParam<HalfOpen> {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    Stop();
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  uint16_t start(const std::string& settings) {
    std::filesystem::create_directories(dir_ / "web");
    std::ofstream(dir_ / "tessaro.ini") << "[TESSARO]\nroot_dir=" << (dir_ / "web") << "/\nPort=-1\n" << settings;
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(5050, (dir_ / "tessaro.ini").c_str(), &silentPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    return port;
  }
  std::string tlsSettings() {
    const std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    EXPECT_TRUE(makeSelfSigned(dir_.path()));
    return "SSLMethod=TLSv1.2\nSSLCertificate=" + cert + "\nSSLKey=" + key + "\n";
  }

  TempDir dir_;
  std::filesystem::path previous_;
};

TEST_P(HalfOpenConnections, GiveBackWhatTheyHeldOnceABurstEnds) {
  const bool tls = GetParam().tls;
  const uint16_t port = start(tls ? tlsSettings() : "");
  const std::string hello = partialClientHello();
  ASSERT_GT(hello.size(), 5u);
  const int descriptors = descriptorsOpen();

  std::vector<size_t> resident, inUse;
  for (int burst = 0; burst < kBursts; ++burst) {
    const uint64_t releases = Tessaro::tsk::heapReleaseCount();
    {
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < kConnections; ++i) {
        auto c = std::make_unique<Client>(port);
        ASSERT_TRUE(c->connected()) << i;
        if (tls) {
          ASSERT_TRUE(c->send(hello));
        } else {
          ASSERT_TRUE(c->upgrade("/ws")) << i;
          ASSERT_TRUE(c->send(std::string("\x82\x85\x0b", 3)));  // a masked binary frame's first bytes
        }
        clients.push_back(std::move(c));
      }
      // Every connection is open on the server before the burst ends.
      ASSERT_TRUE(support::eventually([&] { return descriptorsOpen() >= descriptors + 2 * kConnections; }));
    }
    ASSERT_TRUE(support::eventually([&] { return descriptorsOpen() <= descriptors; })) << descriptorsOpen();
    // The end of the burst gives the free heap back, on the worker pool, once
    // the last handles (closed just after their sockets) are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(support::eventually([&] {
      return Tessaro::tsk::heapReleaseCount() > releases && !Tessaro::tsk::heapReleasePending();
    })) << "burst " << burst;
    resident.push_back(residentBytes());
    inUse.push_back(heapInUse());
  }
  std::string figures;
  for (size_t i = 0; i < resident.size(); ++i)
    figures += std::to_string(resident[i] >> 10) + " KiB (" + std::to_string(inUse[i] >> 10) + " KiB in use); ";
  std::cout << figures << std::endl;
  if (!kPlainAllocator) return;
  // From the second burst on, nothing a connection held stays referenced
  // (a few KiB per connection would add megabytes) and the pages come back.
  EXPECT_LT(inUse.back(), inUse[1] + (1u << 20)) << figures;
  EXPECT_LT(resident.back(), resident[1] + resident[1] / 10) << figures;
}

INSTANTIATE_TEST_SUITE_P(Cut, HalfOpenConnections,
                         ::testing::Values(HalfOpen{"TlsHandshake", true}, HalfOpen{"WebSocketFrame", false}),
                         [](const ::testing::TestParamInfo<HalfOpen>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace gateway
