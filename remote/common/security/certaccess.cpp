/*
 * Reads certificates, keys and Diffie-Hellman parameters from PEM files named in a string map, and
 * builds such maps from arguments or an INI section. The factory picks the source class by the
 * map's "type"; the reading methods then look up their file name and pass phrase in the map given
 * to each call. ReadCertificate is the one reader that keeps state, an open file between calls.
 * Failures to open or parse come back as null, false or an empty string, not as exceptions.
 */
#include "security/certaccess.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "utils/ini.h"

namespace {

// A missing key and an empty value look the same to the callers, which treat both as "not
// configured".
std::string param(const tCertificateParams& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() ? it->second : std::string();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// OpenSSL takes the pass phrase by its returned length, so no NUL is written. A phrase longer than
// the buffer is cut: with size 1024, at most 1023 bytes are handed over.
int passFromUserdata(char* buffer, int size, int, void* userdata) {
  const char* pass = static_cast<const char*>(userdata);
  if (pass == nullptr || size <= 0) return 0;
  int n = static_cast<int>(strlen(pass));
  if (n > size - 1) n = size - 1;
  memcpy(buffer, pass, static_cast<size_t>(n));
  return n;
}

// ok tells an empty file (true, empty text) from one that could not be opened (false, empty text).
std::string readWhole(const std::string& name, bool& ok) {
  ok = false;
  std::string out;
  FILE* f = name.empty() ? nullptr : fopen(name.c_str(), "rb");
  if (f == nullptr) return out;
  char piece[254];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) out.append(piece, n);
  fclose(f);
  ok = true;
  return out;
}

// Null arguments become empty strings, so all five keys exist in the result. GetStringParam
// therefore prints "Private Key:[]" for a missing key file instead of leaving the entry out.
tCertificateParams compatible(const char* type, const char* certFile, const char* keyFile, const char* passPhrase) {
  tCertificateParams m;
  m["type"] = type;
  m["cert.filename"] = certFile != nullptr ? certFile : "";
  m["key.filename"] = keyFile != nullptr ? keyFile : "";
  m["cert.password"] = passPhrase != nullptr ? passPhrase : "";
  m["key.password"] = passPhrase != nullptr ? passPhrase : "";
  return m;
}

bool allEmpty(const char* a, const char* b, const char* c) {
  auto empty = [](const char* s) { return s == nullptr || *s == '\0'; };
  return empty(a) && empty(b) && empty(c);
}

}  // namespace

// ---- CertificateAccessDefault ----

CertificateAccessDefault::~CertificateAccessDefault() {
  if (certificateFile != nullptr) fclose(certificateFile);
}

bool CertificateAccessDefault::HasPrivateKeyConfigured(const tCertificateParams& params) {
  return !param(params, "key.filename").empty();
}

// Uses the open file as a cursor: with two certificates in it, three calls give the first, the
// second and null, and a fourth gives the first again. The name is used only when the file is
// opened, so one run of calls must stay with one file.
X509* CertificateAccessDefault::ReadCertificate(const tCertificateParams& params) {
  const std::string name = param(params, "cert.filename");
  if (name.empty()) return nullptr;
  if (firstRead || certificateFile == nullptr) {
    if (certificateFile != nullptr) fclose(certificateFile);
    certificateFile = fopen(name.c_str(), "r");
    firstRead = false;
    if (certificateFile == nullptr) return nullptr;
  }
  std::string pass = param(params, "cert.password");
  // pass must outlive the read, since the callback gets a pointer into it.
  X509* cert = PEM_read_X509(certificateFile, nullptr, passFromUserdata, pass.empty() ? nullptr : &pass[0]);
  if (cert == nullptr) {
    // No further certificate: the next call starts the file again.
    ERR_clear_error();
    fclose(certificateFile);
    certificateFile = nullptr;
    firstRead = true;
  }
  return cert;
}

// Returns a length of zero. Without a callback OpenSSL would ask for the pass phrase on the
// terminal and block the process.
int CertificateAccessDefault::password_cb(char*, int, int, void*) { return 0; }

EVP_PKEY* CertificateAccessDefault::ReadPrivateKey(const tCertificateParams& params) {
  const std::string name = param(params, "key.filename");
  FILE* f = name.empty() ? nullptr : fopen(name.c_str(), "r");
  if (f == nullptr) return nullptr;
  std::string pass = param(params, "key.password");
  EVP_PKEY* key = pass.empty() ? PEM_read_PrivateKey(f, nullptr, password_cb, nullptr)
                               : PEM_read_PrivateKey(f, nullptr, passFromUserdata, &pass[0]);
  fclose(f);
  if (key == nullptr) ERR_clear_error();
  return key;
}

std::string CertificateAccessDefault::ReadPublicCertificate(const tCertificateParams& params) {
  bool ok;
  return readWhole(param(params, "cert.filename"), ok);
}

// Cuts the text into BEGIN/END blocks and parses each by itself, so one damaged block is skipped
// and the later ones are still read. Other text between the blocks is ignored. True means that the
// file could be read, even when nothing was appended.
bool CertificateAccessDefault::ReadCACertificate(const tCertificateParams& params, std::vector<X509*>& list, bool) {
  bool ok;
  const std::string text = readWhole(param(params, "cert.filename"), ok);
  if (!ok) return false;
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  size_t at = 0;
  for (;;) {
    const size_t b = text.find(kBegin, at);
    if (b == std::string::npos) break;
    const size_t e = text.find(kEnd, b);
    if (e == std::string::npos) break;
    // sizeof counts the closing NUL, hence the - 1: the marker has 25 characters, so with e = 1000
    // the next search starts at 1025.
    const size_t stop = e + sizeof kEnd - 1;
    const std::string pem = text.substr(b, stop - b) + "\n";
    // The BIO reads pem's own storage without copying it, so pem must live until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio != nullptr) {
      if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) list.push_back(cert);
      BIO_free(bio);
    }
    at = stop;
  }
  // Blocks that failed to parse leave entries in the thread's OpenSSL error queue, which a later
  // TLS call could take for its own.
  ERR_clear_error();
  return true;
}

// The parameter file is named by "cert.filename", like a certificate.
EVP_PKEY* CertificateAccessDefault::ReadDHParams(const tCertificateParams& params) {
  const std::string name = param(params, "cert.filename");
  BIO* f = name.empty() ? nullptr : BIO_new_file(name.c_str(), "r");
  if (f == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  EVP_PKEY* dh = PEM_read_bio_Parameters(f, nullptr);
  BIO_free(f);
  // The PEM reader accepts parameters of other key types too, such as EC; those are freed and
  // reported as null.
  if (dh != nullptr && EVP_PKEY_get_base_id(dh) != EVP_PKEY_DH) {
    EVP_PKEY_free(dh);
    dh = nullptr;
  }
  ERR_clear_error();
  return dh;
}

// Describes the map as text for display; the two password entries are left out.
std::string CertificateAccessDefault::GetStringParam(const tCertificateParams& params) {
  std::string out;
  if (param(params, "fromParam") == "1") out += "Type:[Parameter] ";
  if (params.count("type")) out += "Type:[" + param(params, "type") + "] ";
  if (params.count("cert.filename")) out += "Certificate:[" + param(params, "cert.filename") + "] ";
  if (params.count("key.filename")) out += "Private Key:[" + param(params, "key.filename") + "] ";
  return out;
}

// ---- factory and configurations ----

CertificateAccess* CertificateAccessFactory::Create(const tCertificateParams* params, bool) {
  if (params == nullptr) return nullptr;
  auto it = params->find("type");
  if (it == params->end()) return nullptr;
  // The TYPE constants are upper case, so "default" in the map must be raised before it is
  // compared.
  const std::string type = upper(it->second);
  std::unique_ptr<CertificateAccess> source;
  if (type == CertificateAccessParameter::TYPE)
    source.reset(new CertificateAccessParameter());
  else if (type == CertificateAccessDefault::TYPE)
    source.reset(new CertificateAccessDefault());
  else
    return nullptr;
  // A source that refuses its configuration is deleted by the unique_ptr.
  if (!source->SetConfiguration(*params)) return nullptr;
  return source.release();
}

tCertificateParams* CertificateAccessDefaultConfig::CreateCompatibleConfig(const char* certFile, const char* keyFile,
                                                                          const char* passPhrase) {
  // A pass phrase alone is enough for a map here, unlike in LoadConfiguration.
  if (allEmpty(certFile, keyFile, passPhrase)) return nullptr;
  return new tCertificateParams(compatible("DEFAULT", certFile, keyFile, passPhrase));
}

tCertificateParams* CertificateAccessParamConfig::CreateCompatibleConfig(const char* certFile, const char* keyFile,
                                                                        const char* passPhrase) {
  if (allEmpty(certFile, keyFile, passPhrase)) return nullptr;
  return new tCertificateParams(compatible("PARAMETER", certFile, keyFile, passPhrase));
}

tCertificateParams* CertificateAccessFactory::CreateCompatibleConfig(const char* certFile, const char* keyFile,
                                                                    const char* passPhrase) {
  // The result has type "PARAMETER", so Create makes a source of it whose GetShouldUseIniConfig is
  // false.
  return CertificateAccessParamConfig::CreateCompatibleConfig(certFile, keyFile, passPhrase);
}

CertificateAccessConfig* CertificateAccessFactory::LoadConfig(const std::string& iniFile) {
  utils::ini::IniFile ini(iniFile);
  const std::string type = ini.getStringValue("SSLConfigure", "AccessType", "Default");
  if (upper(type) != "DEFAULT") return nullptr;
  return CertificateAccessDefaultConfig::LoadConfiguration(iniFile);
}

// Copies the section's keys into factoryParams and fills one map for each of four certificate and
// key pairs. A pair with neither file named leaves its map untouched. The caller owns the record.
CertificateAccessConfig* CertificateAccessDefaultConfig::LoadConfiguration(const std::string& iniFile) {
  utils::ini::IniFile ini(iniFile);
  const char* section = "SSLConfigure";
  auto config = new CertificateAccessConfig();
  for (const std::string& key : ini.getKeys(section, false)) {
    if (key.empty() || key[0] == ';' || key[0] == '#') continue;
    config->factoryParams[key] = ini.getValue(section, key);
  }
  // Set after the copy, so that a "type" key in the section cannot replace it.
  config->factoryParams["type"] = "DEFAULT";
  auto fill = [&](tCertificateParams& m, const char* cert, const char* key, const char* pass) {
    const std::string c = ini.getValue(section, cert);
    const std::string k = ini.getValue(section, key);
    const std::string p = ini.getValue(section, pass);
    if (c.empty() && k.empty()) return;  // a pass phrase alone names no certificate
    // Only values that are present are stored, so HasPrivateKeyConfigured answers false when the
    // pair names no key file.
    if (!c.empty()) m["cert.filename"] = c;
    if (!k.empty()) m["key.filename"] = k;
    if (!p.empty()) {
      m["cert.password"] = p;
      m["key.password"] = p;
    }
  };
  fill(config->serverCert, "CertificateServer", "KeyServer", "PassPhrase");
  fill(config->secondServerCert, "SecondCertificateServer", "SecondKeyServer", "SecondPassPhrase");
  fill(config->clientCert, "CertificateClient", "KeyClient", "PassPhrase");
  fill(config->secondClientCert, "SecondCertificateClient", "SecondKeyClient", "PassPhrase");
  return config;
}
