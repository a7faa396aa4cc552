// A self-signed certificate for "localhost" and its key, made with the
// openssl command line for a test's TLS listener.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Writes cert.pem and key.pem into dir; false when openssl failed.
inline bool makeSelfSigned(const std::filesystem::path& dir) {
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                           (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  return std::system(make.c_str()) == 0;
}
