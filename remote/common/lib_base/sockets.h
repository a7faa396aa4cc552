// TCP sockets of the base library: the socket interface tSocketBase, its
// plain implementation tSocket over BSD sockets (IPv4 and IPv6, connect with
// or without a time-out, poll-based waits, statistics, last error, echo and
// hex dumps to the module log), the forwarding wrapper tSocketAPI and a few
// process-wide helpers. The TLS socket of the application-server link derives
// from tSocket and keeps the order of the virtual operations.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "lib_base/critsec.h"
#include "lib_base/stringz.h"

class X509Parser;

class tSocketBase {
 public:
  tSocketBase() = default;
  virtual ~tSocketBase() = default;
  tSocketBase(const tSocketBase&) = delete;
  tSocketBase& operator=(const tSocketBase&) = delete;

  virtual int Handle() = 0;
  virtual void SetHandle(int handle) = 0;
  virtual int Reset() = 0;
  virtual int GetLastError() = 0;
  virtual int GetLastErrorStr(tString& text) = 0;
  virtual void SetLastError(int code, const char* where) = 0;
  virtual int SetBlocking(unsigned char blocking) = 0;
  virtual int ShutDown(int how) = 0;
  virtual int Close() = 0;
  virtual int Listen(unsigned int backlog) = 0;
  virtual int Bind() = 0;
  virtual int GetName() = 0;
  virtual int Connect() = 0;
  virtual int Connect(int seconds) { return Connect(); }
  virtual int SetSockOpt(int level, int option, const char* value, int length) = 0;
  virtual int GetSockOpt(int level, int option, char* value, int* length) = 0;
  virtual int IOCtlSocket(long request, unsigned int* argument) = 0;
  virtual tSocketBase* Accept() = 0;
  virtual tSocketBase* AcceptWT(int seconds) = 0;
  virtual tSocketBase* AcceptSslWT(int seconds) = 0;
  virtual int HandShakeSslWT(tSocketBase* socket) = 0;
  virtual int IsConnected(unsigned char telnet) = 0;
  virtual int SetBlockingMode(int mode) = 0;
  virtual int GetHostByAddr(int flag) = 0;
  virtual int Send(void* data, unsigned int length, int flags) = 0;
  virtual int Receive(void* buffer, unsigned int size, int flags, int seconds) = 0;
  virtual int ReceiveProt(void* buffer, unsigned int size, int flags, int seconds, long microseconds) = 0;
  virtual int Receive(void* buffer, unsigned int size) { return Receive(buffer, size, 0, 0); }
  virtual int ReceiveLine(char* buffer, int size, int seconds) = 0;
  virtual int ReceiveDataBlock(char* buffer, int length, int seconds) = 0;
  virtual int WaitForReceive(long seconds, long microseconds) = 0;
  virtual int WaitForSend(long seconds, long microseconds) = 0;
  virtual int SendTo(sockaddr_in* to, void* data, unsigned int length) = 0;
  virtual int ReceiveFrom(sockaddr_in* from, void* buffer, unsigned int size) = 0;
  virtual unsigned short GetPort() = 0;
  virtual void GetIPStr(tString& text) = 0;
  virtual void GetIPStrLocal(tString& text) = 0;
  virtual void SetIpAddress(const char* address, unsigned int port) {}
  virtual int GetHostAddress(tString& text) = 0;
  virtual int GetAddressFromName(const char* name, tString& text) = 0;
  virtual int GetType() = 0;
  virtual int Initialize(unsigned char flag) = 0;
  virtual int isConnectionSecure() = 0;
  virtual void ResetMode(int mode) {}
  virtual void SetSync(unsigned char on) {}
  virtual void GetSentStat(unsigned int& calls, unsigned int& bytes, unsigned int& largest);
  virtual void GetRecvStat(unsigned int& calls, unsigned int& bytes, unsigned int& largest);
  virtual void SetVerbose(unsigned char on) { bVerbose = on; }
  virtual unsigned char Verbose() { return bVerbose; }
  virtual void SetErrorVerbose(unsigned char on) { bErrorVerbose = on; }
  virtual unsigned char ErrorVerbose() { return bErrorVerbose; }
  virtual void SetDumpVerbose(unsigned char on) { bDumpVerbose = on; }
  virtual unsigned char DumpVerbose() { return bDumpVerbose; }
  virtual int SetEnableGetPeerCertificate(unsigned char on) { return 0; }
  virtual int IsEnabledGetPeerCertificate() { return 0; }
  virtual int GetPeerCertificateStatusCode() { return 1; }
  virtual X509Parser* GetPeerCertificateParser() { return nullptr; }
  virtual int GetPeerCertificate() { return 1; }

  unsigned char bVerbose = 0;
  unsigned char bErrorVerbose = 1;
  unsigned char bDumpVerbose = 0;
  unsigned char bSync = 0;  // check that sends and receives alternate
  tCriticalSection crSocket;  // guards nWaiters
  unsigned int nBytesSent = 0;
  unsigned int nBytesRecv = 0;
  unsigned int nMaxSent = 0;
  unsigned int nMaxRecv = 0;
  unsigned int nSendCalls = 0;
  unsigned int nRecvCalls = 0;
  int32_t nWaiters = 0;      // threads inside AcceptWT
  int32_t bStopAccept = 0;   // AcceptWT drops what it accepted when set
};

class tSocket : public tSocketBase {
 public:
  // Resolves host and port (IPv6 when the host holds ":") and creates the
  // descriptor; does not connect. type 1 is a stream socket.
  tSocket(const char* host, unsigned short port, int type);
  // The IPv4 address in host order (0: any interface).
  tSocket(unsigned int address, unsigned short port, int type);
  // Unconnected stream socket without a descriptor (accepted connections).
  tSocket();
  ~tSocket() override;

  void setup(const char* host, unsigned short port, int type);

  int Handle() override;
  void SetHandle(int handle) override { hSocket.store(handle); }
  int Reset() override;
  int GetLastError() override { return nLastError.load(); }
  int GetLastErrorStr(tString& text) override;
  void SetLastError(int code, const char* where) override;
  int SetBlocking(unsigned char blocking) override;
  int ShutDown(int how) override;
  int Close() override;
  int Listen(unsigned int backlog) override;
  int Bind() override;
  int GetName() override;
  int Connect() override;
  int Connect(int seconds) override;
  int SetSockOpt(int level, int option, const char* value, int length) override;
  int GetSockOpt(int level, int option, char* value, int* length) override;
  int IOCtlSocket(long request, unsigned int* argument) override;
  tSocketBase* Accept() override;
  tSocketBase* AcceptWT(int seconds) override;
  tSocketBase* AcceptSslWT(int seconds) override { return nullptr; }
  int HandShakeSslWT(tSocketBase* socket) override { return 0; }
  int IsConnected(unsigned char telnet) override;
  int SetBlockingMode(int mode) override;
  int GetHostByAddr(int flag) override { return 0; }
  int Send(void* data, unsigned int length, int flags) override;
  int Receive(void* buffer, unsigned int size, int flags, int seconds) override;
  int ReceiveProt(void* buffer, unsigned int size, int flags, int seconds, long microseconds) override;
  using tSocketBase::Receive;
  int ReceiveLine(char* buffer, int size, int seconds) override;
  int ReceiveDataBlock(char* buffer, int length, int seconds) override;
  int WaitForReceive(long seconds, long microseconds) override;
  int WaitForSend(long seconds, long microseconds) override;
  int SendTo(sockaddr_in* to, void* data, unsigned int length) override;
  int ReceiveFrom(sockaddr_in* from, void* buffer, unsigned int size) override;
  unsigned short GetPort() override;
  void GetIPStr(tString& text) override;
  void GetIPStrLocal(tString& text) override;
  void SetIpAddress(const char* address, unsigned int port) override;
  int GetHostAddress(tString& text) override;
  int GetAddressFromName(const char* name, tString& text) override;
  int GetType() override { return nType; }
  int Initialize(unsigned char flag) override { return 1; }
  int isConnectionSecure() override { return 0; }
  void ResetMode(int mode) override { eSRMode.store(mode); }

  // Prints "[date.usec][Thread id][SOCKET] Mode m text" to the module log.
  virtual void SocketEcho(const char* text);

  // Sets nMaxFiles and nFDSize once per process.
  static void initStruct();
  // Byte size of a descriptor bitmap covering every descriptor the waits accept.
  static int getFDSize();

  sockaddr_storage addr;
  int32_t nAddrLen = 0;
  std::atomic<unsigned int> nBusyThread{0};  // kernel id of the thread transferring
  int32_t nType = 1;
  std::atomic<int32_t> nLastError{0};
  std::atomic<int32_t> hSocket{-1};
  // Last transfer step: 0 new, 1 in Send, 2 sent, 3 in Receive, 4 received,
  // 5 receive timed out, 6 left to subclasses (a repeated send).
  std::atomic<int32_t> eSRMode{0};

 private:
  void Echo(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Marks the socket busy for the calling thread (an assertion when another
  // call is inside) and checks the send/receive alternation when bSync is set.
  void EnterTransfer(bool send, bool prot);
  int ReceiveCommon(void* buffer, unsigned int size, int flags, long seconds, long microseconds, bool prot);
  // poll on the descriptor; -1 failed (errno), 0 time-out, else the events.
  int PollHandle(short events, long long timeoutMs);
  int WaitFor(short events, long seconds, long microseconds, const char* where);
  // Checks nAddrLen, as Connect and Bind need a resolved address.
  bool CheckAddress(unsigned int line);
  tSocket* AcceptInto(const char* where);
};

// Process-wide limits of the waits (set by tSocket::initStruct).
extern std::atomic<int32_t> nMaxFiles;
extern std::atomic<int32_t> nFDSize;

// Prints bytes in lines of 16 (hex, then the characters) to the module log.
void DumpBuffer(const unsigned char* bytes, int length);

// IPv6 default of the address constructor (address 0 becomes "0::0").
extern unsigned char glbIPV6Default;
void SteSocketIPV6Default(unsigned char on);
unsigned char GetocketIPV6Default();

// Forwards every socket operation to another socket.
class tSocketAPI : public tSocketBase {
 public:
  tSocketAPI(tSocketBase* sock, unsigned char delSock) : pSock(sock), bDelSock(delSock) {}
  ~tSocketAPI() override;

  int Handle() override { return pSock->Handle(); }
  void SetHandle(int handle) override { pSock->SetHandle(handle); }
  int Reset() override { return pSock->Reset(); }
  int GetLastError() override { return pSock->GetLastError(); }
  int GetLastErrorStr(tString& text) override { return pSock->GetLastErrorStr(text); }
  void SetLastError(int code, const char* where) override { pSock->SetLastError(code, where); }
  int SetBlocking(unsigned char blocking) override { return pSock->SetBlocking(blocking); }
  int ShutDown(int how) override { return pSock->ShutDown(how); }
  int Close() override { return pSock->Close(); }
  int Listen(unsigned int backlog) override { return pSock->Listen(backlog); }
  int Bind() override { return pSock->Bind(); }
  int GetName() override { return pSock->GetName(); }
  int Connect() override { return pSock->Connect(); }
  int Connect(int seconds) override { return pSock->Connect(seconds); }
  int SetSockOpt(int level, int option, const char* value, int length) override {
    return pSock->SetSockOpt(level, option, value, length);
  }
  int GetSockOpt(int level, int option, char* value, int* length) override {
    return pSock->GetSockOpt(level, option, value, length);
  }
  int IOCtlSocket(long request, unsigned int* argument) override { return pSock->IOCtlSocket(request, argument); }
  tSocketBase* Accept() override { return pSock->Accept(); }
  tSocketBase* AcceptWT(int seconds) override { return pSock->AcceptWT(seconds); }
  tSocketBase* AcceptSslWT(int seconds) override { return pSock->AcceptSslWT(seconds); }
  int HandShakeSslWT(tSocketBase* socket) override { return pSock->HandShakeSslWT(socket); }
  int IsConnected(unsigned char telnet) override { return pSock->IsConnected(0); }
  int SetBlockingMode(int mode) override { return pSock->SetBlockingMode(mode); }
  int GetHostByAddr(int flag) override { return pSock->GetHostByAddr(flag); }
  int Send(void* data, unsigned int length, int flags) override { return pSock->Send(data, length, flags); }
  int Receive(void* buffer, unsigned int size, int flags, int seconds) override {
    return pSock->Receive(buffer, size, flags, seconds);
  }
  int ReceiveProt(void* buffer, unsigned int size, int flags, int seconds, long microseconds) override {
    return pSock->ReceiveProt(buffer, size, flags, seconds, microseconds);
  }
  int Receive(void* buffer, unsigned int size) override { return pSock->Receive(buffer, size); }
  // The wrapper's own line reader (a lone line feed is an ordinary character).
  int ReceiveLine(char* buffer, int size, int seconds) override;
  int ReceiveDataBlock(char* buffer, int length, int seconds) override {
    return pSock->ReceiveDataBlock(buffer, length, seconds);
  }
  int WaitForReceive(long seconds, long microseconds) override { return pSock->WaitForReceive(seconds, microseconds); }
  int WaitForSend(long seconds, long microseconds) override { return pSock->WaitForSend(seconds, microseconds); }
  int SendTo(sockaddr_in* to, void* data, unsigned int length) override { return pSock->SendTo(to, data, length); }
  int ReceiveFrom(sockaddr_in* from, void* buffer, unsigned int size) override {
    return pSock->ReceiveFrom(from, buffer, size);
  }
  unsigned short GetPort() override { return pSock->GetPort(); }
  void GetIPStr(tString& text) override { pSock->GetIPStr(text); }
  void GetIPStrLocal(tString& text) override { pSock->GetIPStrLocal(text); }
  int GetHostAddress(tString& text) override { return pSock->GetHostAddress(text); }
  int GetAddressFromName(const char* name, tString& text) override { return pSock->GetAddressFromName(name, text); }
  int GetType() override { return pSock->GetType(); }
  int Initialize(unsigned char flag) override { return pSock->Initialize(flag); }
  int isConnectionSecure() override { return pSock != nullptr ? pSock->isConnectionSecure() : 0; }
  int SetEnableGetPeerCertificate(unsigned char on) override { return pSock->SetEnableGetPeerCertificate(on); }
  int IsEnabledGetPeerCertificate() override { return pSock->IsEnabledGetPeerCertificate(); }
  int GetPeerCertificateStatusCode() override { return pSock->GetPeerCertificateStatusCode(); }
  X509Parser* GetPeerCertificateParser() override { return pSock->GetPeerCertificateParser(); }
  int GetPeerCertificate() override { return pSock->GetPeerCertificate(); }

  // Line readers waiting through ReceiveProt (milliseconds) and with the
  // 10,240-byte limit of a command line.
  virtual int ReceiveLineFTP(char* buffer, int size, int seconds);
  virtual int ReceiveLineProt(char* buffer, int size, int milliseconds);
  virtual unsigned char DelSock() { return bDelSock; }
  virtual unsigned int GetBytesSend();
  virtual unsigned int GetBytesRecv();
  virtual unsigned int GetMaxBytesSend();
  virtual unsigned int GetMaxBytesRecv();
  virtual unsigned int GetIOSend();
  virtual unsigned int GetIORecv();

  tSocketBase* pSock;
  unsigned char bDelSock;

 private:
  // Reads one line; read(buf, 1, first) gets one byte, waiting when first is
  // set; limit > 0 makes a byte at that position end the read with 0.
  template <typename ReadFn>
  int ReadLine(char* buffer, int size, ReadFn read, int limit);
};

// Keeps the host database open while look-ups run, shared by all users.
class tAutoSetHostEnt {
 public:
  tAutoSetHostEnt();
  ~tAutoSetHostEnt();
  tAutoSetHostEnt(const tAutoSetHostEnt&) = delete;
  tAutoSetHostEnt& operator=(const tAutoSetHostEnt&) = delete;

  static int32_t iHostEntUsed;
  static tCriticalSection crSetHostEnt;
};

// Process-wide record of four kinds of ports with their flags.
class tSocketPorts {
 public:
  enum PortType { ptKind1 = 1, ptKind2 = 2, ptKind3 = 3, ptKind4 = 4 };

  static tSocketPorts* instance();
  void setPort(PortType kind, int32_t port, unsigned char flagA, unsigned char flagB);
  int32_t getPort(PortType kind, unsigned char& flagA, unsigned char& flagB);

  int32_t nPort[4] = {-1, -1, -1, -1};
  unsigned char bFlagB1 = 0;
  unsigned char bFlagA[4] = {0, 0, 0, 0};

  static tCriticalSection spMutex;

 private:
  tSocketPorts() = default;
};

// Descriptor-set helpers over the first 1024 descriptors.
int Set_Fd_Zero(fd_set* set);
void Set_Fd_Sock(tSocketAPI* socket, fd_set* set);
