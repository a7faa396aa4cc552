// Certificate sources of the TLS sockets: a source reads a certificate, a
// private key, CA certificates or Diffie-Hellman parameters from the PEM
// files its parameter map names; the factory makes one by the map's "type",
// and a configuration record can be read from the [SSLConfigure] section of
// an INI file. The module's own connections present no certificate, so
// nothing in it asks for a source.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "security/ssloptions.h"

class CertificateAccess {
 public:
  CertificateAccess() = default;
  virtual ~CertificateAccess() = default;
  CertificateAccess(const CertificateAccess&) = delete;
  CertificateAccess& operator=(const CertificateAccess&) = delete;

  virtual bool GetShouldUseIniConfig() { return true; }
  virtual int SetPublicEnv(void*) { return 0; }
  virtual bool SetConfiguration(const tCertificateParams&) { return true; }
  virtual const tCertificateParams* GetConfiguration() { return nullptr; }
  virtual bool HasPrivateKeyConfigured(const tCertificateParams&) { return true; }
  // Each result is the caller's to free.
  virtual X509* ReadCertificate(const tCertificateParams& params) = 0;
  virtual EVP_PKEY* ReadPrivateKey(const tCertificateParams& params) = 0;
  virtual std::string ReadPublicCertificate(const tCertificateParams& params) = 0;
  // Appends the certificates read to list (the caller frees them); true when
  // the file was read.
  virtual bool ReadCACertificate(const tCertificateParams& params, std::vector<X509*>& list, bool verbose) = 0;
  virtual EVP_PKEY* ReadDHParams(const tCertificateParams& params) = 0;
  virtual std::string GetStringParam(const tCertificateParams& params) = 0;

  std::set<std::string> registeredCAFiles;
  bool secondCertificate = false;
};

class CertificateAccessDefault : public CertificateAccess {
 public:
  static constexpr const char* TYPE = "DEFAULT";
  ~CertificateAccessDefault() override;

  bool HasPrivateKeyConfigured(const tCertificateParams& params) override;
  // Successive calls step through the certificates of one file.
  X509* ReadCertificate(const tCertificateParams& params) override;
  EVP_PKEY* ReadPrivateKey(const tCertificateParams& params) override;
  std::string ReadPublicCertificate(const tCertificateParams& params) override;
  bool ReadCACertificate(const tCertificateParams& params, std::vector<X509*>& list, bool verbose) override;
  EVP_PKEY* ReadDHParams(const tCertificateParams& params) override;
  std::string GetStringParam(const tCertificateParams& params) override;

  // Pass-phrase callback without a pass phrase.
  static int password_cb(char* buffer, int size, int rwflag, void* userdata);

  bool firstRead = true;
  FILE* certificateFile = nullptr;
};

class CertificateAccessParameter : public CertificateAccessDefault {
 public:
  static constexpr const char* TYPE = "PARAMETER";
  bool GetShouldUseIniConfig() override { return false; }
};

class CertificateAccessFactory {
 public:
  // A source of the map's "type" (DEFAULT or PARAMETER, any case), or null;
  // the caller owns it.
  static CertificateAccess* Create(const tCertificateParams* params, bool flag);
  static tCertificateParams* CreateCompatibleConfig(const char* certFile, const char* keyFile, const char* passPhrase);
  // The [SSLConfigure] section of an INI file as a configuration record (the
  // caller owns it), or null for an access type other than "Default".
  static CertificateAccessConfig* LoadConfig(const std::string& iniFile);
};

class CertificateAccessDefaultConfig {
 public:
  static tCertificateParams* CreateCompatibleConfig(const char* certFile, const char* keyFile, const char* passPhrase);
  static CertificateAccessConfig* LoadConfiguration(const std::string& iniFile);
};

class CertificateAccessParamConfig {
 public:
  static tCertificateParams* CreateCompatibleConfig(const char* certFile, const char* keyFile, const char* passPhrase);
};
