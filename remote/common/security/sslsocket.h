// The TLS socket of the application-server link: OpenSSL over a socket BIO
// on the socket's own descriptor, behind the base library's socket
// interface. tSSLSocketAPI holds the session, the option record and what a
// client and a server share (the server half accepts TLS connections, which
// the module itself never does); tSSLSocketClientAPI builds the client
// context. Only TLS 1.2 and 1.3 are negotiated unless the options allow
// more, without session tickets. The client does not check the server's
// certificate unless a certificate source is given, which the module never
// does.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <string>

#include "lib_base/sockets.h"
#include "security/ssloptions.h"

class CertificateAccess;
class X509Parser;

class tSSLSocketAPI : public tSocket {
 public:
  tSSLSocketAPI(const char* host, unsigned short port, int type);
  tSSLSocketAPI(unsigned int address, unsigned short port, int type);
  tSSLSocketAPI();
  ~tSSLSocketAPI() override;

  // tSocketBase operations over TLS.
  int ShutDown(int how) override;
  int Close() override;
  int Connect() override;
  // Negative seconds: no time-out for the TCP connect. The handshake is
  // bounded by HandshakeSeconds() either way.
  int Connect(int seconds) override;
  tSocketBase* AcceptWT(int seconds) override;
  tSocketBase* AcceptSslWT(int seconds) override;
  int HandShakeSslWT(tSocketBase* socket) override;
  int Send(void* data, unsigned int length, int flags) override;
  int Receive(void* buffer, unsigned int size, int flags, int seconds) override;
  int ReceiveProt(void* buffer, unsigned int size, int flags, int seconds, long microseconds) override;
  using tSocket::Receive;
  int ReceiveLine(char* buffer, int size, int seconds) override;
  int WaitForReceive(long seconds, long microseconds) override;
  int WaitForSend(long seconds, long microseconds) override;
  int SendTo(sockaddr_in* to, void* data, unsigned int length) override;
  int ReceiveFrom(sockaddr_in* from, void* buffer, unsigned int size) override;
  // The server context (a certificate is required); the client class
  // replaces it.
  int Initialize(unsigned char initVars) override;
  int isConnectionSecure() override { return 1; }
  int SetEnableGetPeerCertificate(unsigned char on) override;
  int IsEnabledGetPeerCertificate() override { return enableGetPeerCertificate; }
  int GetPeerCertificateStatusCode() override { return static_cast<int>(peerCertificateStatusCode); }
  X509Parser* GetPeerCertificateParser() override { return peerCertificateParser; }
  int GetPeerCertificate() override;

  virtual int chkSSL(int code, SSL* session, BIO* bio);
  virtual void cleanSSL();
  virtual void freeSSL();
  virtual bool RegisterCertificateToUse(CertificateAccess* source, const tCertificateParams* params);
  virtual bool RegisterCertificateCA(CertificateAccess* source, const tCertificateParams* params);
  virtual bool RegisterDHParameters();
  virtual void InitializeVars();
  virtual const SSL_METHOD* InitializeMethod();
  // code, then the code's arguments (see SSLOptionCode); nothing once the
  // context exists.
  virtual int SetOption(SSLOptionCode code, ...);
  virtual void SetCliCertVerify(enClientCertVerify level) { cliCertVerify = level; }
  virtual enClientCertVerify GetCliCertVerify() { return cliCertVerify; }
  // Takes over the other socket's descriptor and runs the client handshake.
  virtual int Connect(tSocketBase* other);
  virtual int SetCertificateFiles(const char* certificate, const char* key);
  virtual int SetCertificates(int index);
  virtual void SetCertificateAccess(CertificateAccess* source, const tCertificateParams& params);
  virtual bool LoadDHParameters(const char* file);
  virtual EVP_PKEY* get_dh512();
  virtual EVP_PKEY* get_dh2048();
  virtual void GetInfoState(std::string& text);
  virtual void setProtocol(const SSLOptions& from);
  virtual int resetSSLConn();
  virtual int IsOnError() { return onError; }
  virtual int HasSocket() { return hasSocket; }

  // Seconds a handshake may take before the attempt fails (the peer may
  // accept and never answer).
  static int HandshakeSeconds();
  static void SetHandshakeSeconds(int seconds);
  void SetSocketTimeOut(int milliseconds);
  std::string GetAvailableCipherList();
  SSL* Session() const { return ssl; }

  const SSL_METHOD* sslMethod = nullptr;
  SSL_CTX* sslCtx = nullptr;
  SSL* ssl = nullptr;
  BIO* sslBio = nullptr;
  EVP_PKEY* dhParams = nullptr;
  unsigned char timedOut = 0;
  CertificateAccess* certificateAccess = nullptr;
  tCertificateParams certificateParams;
  enClientCertVerify cliCertVerify = ccvNone;
  tString srvName;
  tString hostName;
  unsigned short port = 0;
  SSLOptions options;
  int32_t initVar = 0;
  int32_t sessionIdContext = 0;
  unsigned char optionsCopied = 0;
  unsigned char onError = 0;
  unsigned char hasSocket = 0;
  unsigned char enableGetPeerCertificate = 0;
  uint32_t peerCertificateStatusCode = 1;
  X509* peerCertificate = nullptr;
  X509Parser* peerCertificateParser = nullptr;

 protected:
  void constructCommon();
  // Context settings shared by the client and the server: quiet shutdown,
  // cipher list and TLS 1.3 suites, SSL_OP_ALL, auto-retry, protocol
  // options, info callback.
  void applyContextOptions();
  // Method, library init, context and its options; false (error set) on failure.
  bool createContext();
  // Session over the descriptor, server name, trace callback.
  bool makeSession();
  // Runs SSL_connect or SSL_accept on the blocking descriptor, bounded by
  // HandshakeSeconds(); 1 on success.
  int runHandshake(bool client);
  // On a connected descriptor: the context and session, then the client's
  // handshake; 1 on success, else 0 with the error flag set.
  int connectSession();
  // The options of another socket, every code but 11, 17 and 23.
  void SetOptions(const SSLOptions& from);
  tSSLSocketAPI* acceptOne(const char* where);
};

class tSSLSocketClientAPI : public tSSLSocketAPI {
 public:
  tSSLSocketClientAPI(const char* host, unsigned short port, int type);
  ~tSSLSocketClientAPI() override;

  int Initialize(unsigned char initVars) override;
  const SSL_METHOD* InitializeMethod() override;
  int SetCertificates(int index) override;
  void SetCertificateAccess(CertificateAccess* source, const tCertificateParams& params) override;

  virtual EVP_PKEY* load_key(const char* file, const char* passPhrase);
  virtual X509* load_cert(const char* file, const char* passPhrase);
  virtual void SetClientCertificates(const char* certificate, const char* key, const char* passPhrase);

  tString clientCertificate;
  tString clientKey;
  tString clientPassPhrase;
  CertificateAccess* clientCertificateAccess = nullptr;
  tCertificateParams clientCertificateParams;

 private:
  bool certificateSourceSteps(bool beforeOptions);
};

// The TLS client socket the login handshake uses (the registry's factory).
tSocketBase* NewTlsClientSocket(const char* host, unsigned short port);

// Message digest and object identifier by a number from 1 to 7 (MD5, SHA-1,
// SHA-224, SHA-256, SHA-384, SHA-512, RIPEMD-160); null or NID_undef else.
const EVP_MD* digestType(int number);
int nidType(int number);
