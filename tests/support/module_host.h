// The running module for a test over real sockets: a temporary folder with
// its web root and INI file (the working folder while it lives, as the
// module finds its files beside it), plain or TLS with a self-signed
// certificate, started on a port of its own and stopped at the end.
#pragma once

#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "lib/entry.h"

#include "support/self_signed.h"

namespace support {

class ModuleHost {
 public:
  // name: the folder's prefix in the temporary folder.
  explicit ModuleHost(const std::string& name) {
    // A write to a connection the host reset would end the process.
    signal(SIGPIPE, SIG_IGN);
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directories(dir_ / "web");
  }
  ~ModuleHost() {
    if (started_) Stop();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Whether its folder was made.
  bool ready() const { return !dir_.empty(); }
  const std::filesystem::path& dir() const { return dir_; }
  // The client side's TLS context once started with TLS.
  SSL_CTX* clientContext() const { return ctx_; }

  // A file of the web folder whose every byte tells its place; its content.
  std::string writeFile(const std::string& name, size_t size) const {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('!' + (i * 131 + i / 251) % 90);
    std::ofstream(dir_ / "web" / name, std::ios::binary) << content;
    return content;
  }

  // Starts the module with these settings beside its root (INI lines), on
  // TLS when tls; the application server's port is appPort. The port it
  // listens on, 0 when it did not start.
  uint16_t start(const std::string& more, bool tls, uint16_t appPort = 1) {
    std::string settings = "[TESSARO]\nroot_dir=" + (dir_ / "web").string() + "/\nPort=-1\n" + more + "\n";
    if (tls) {
      if (!makeSelfSigned(dir_)) return 0;
      settings += "SSLMethod=TLSv1.2\nSSLCertificate=" + (dir_ / "cert.pem").string() +
                  "\nSSLKey=" + (dir_ / "key.pem").string() + "\n";
      ctx_ = SSL_CTX_new(TLS_client_method());
    }
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << settings;
    uint16_t port = 0;
    // The host's application-server port replaces the file's.
    if (Initialize_v2(appPort, ini.string().c_str(), &printNothing) != 1) return 0;
    started_ = true;
    if (Start_v2(&port) != 1) return 0;
    return port;
  }

 private:
  static int printNothing(const char*, ...) { return 0; }

  std::filesystem::path dir_, previous_;
  bool started_ = false;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace support
