// The registry of client-protocol connections to the application server and
// the login handshake that opens one.
//
// Login packet (134 bytes, client to server; unlisted bytes 0):
//   0  14  "--KORBELMUNT--"         15 1  connection type (low byte, TLS bit removed)
//   16 32  user name, zero-padded   82 32 computer name, zero-padded
//   115 17 client build with its NUL  132 1 operating-system code (5)
//   133 1  1 on the first attempt of an Open, 0 after a redirection
// Login answer (539 bytes): 17 error code (0 accepts); 18..272 host text;
// 273..537 port text (decimal); 538 1 = reconnect over TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "lib_base/array.h"
#include "lib_base/stringz.h"
#include "lib_comm/msgmanager.h"

class tSocketBase;

// Makes an unconnected TLS client socket for host and port; the TLS client
// of the security library unless replaced. Without one (null) a TLS attempt
// fails like a refused connection.
using tTlsClientFactory = tSocketBase* (*)(const char* host, unsigned short port);
void SetTlsClientFactory(tTlsClientFactory factory);
tTlsClientFactory GetTlsClientFactory();

namespace login {
constexpr size_t kPacketSize = 134;
constexpr size_t kAnswerSize = 539;
constexpr size_t kType12ExtraSize = 66;
constexpr int kTlsBit = 0x1000;
// The whole login answer must arrive within this; a server that accepts the
// connection and then says nothing fails the login (code 10, or 17 after
// part of the answer).
constexpr int kAnswerWaitSeconds = 120;
// The wait the next logins use: kAnswerWaitSeconds unless changed (tests
// shorten it). Process-wide.
void SetAnswerWait(std::chrono::milliseconds wait);
std::chrono::milliseconds AnswerWait();
// Redirections and TLS upgrades followed in one Open; a server that keeps
// sending more is treated as a failed connection (code 10).
constexpr int kMaxAttempts = 16;
// Room Open assumes in the caller's local-address buffer, NUL included.
constexpr size_t kLocalAddressRoom = 64;

// user / computer: null takes the defaults ($USER or empty; the host name).
void BuildPacket(unsigned char out[kPacketSize], unsigned char type, const char* user, const char* computer,
                 const char* build, unsigned char first);
// The second packet of connection type 12.
void BuildType12Packet(unsigned char out[kType12ExtraSize], const char* user, const char* computer);

struct Answer {
  unsigned char error = 0;
  tString host;  // as sent, not trimmed
  int port = 0;  // 0 when the text holds no number
  bool tls = false;
};
Answer ParseAnswer(const unsigned char in[kAnswerSize]);
}  // namespace login

class tCliConnManager {
 public:
  tCliConnManager();
  virtual uint16_t NextConnID();
  virtual ~tCliConnManager();
  virtual tMsgManCli* FindConnection(uint16_t id);
  virtual tMsgManCli* GetNewMsgManCli(uint16_t id, tSocketBase* socket, tMsgManCli::MessageCallback callback,
                                      const char* host, int port);

  tCliConnManager(const tCliConnManager&) = delete;
  tCliConnManager& operator=(const tCliConnManager&) = delete;

  // Logs in; the connection id, or 0 with error = 0 (no connection) or the
  // failure code (10 no answer, 17 short answer, each within the answer
  // wait, or the server's code).
  // localAddr, when given, receives the local address (kLocalAddressRoom bytes).
  int Open(int type, const char* host, int port, tMsgManCli::MessageCallback callback, unsigned char* error,
           const char* user, const char* computer, const char* build, char* localAddr);
  // Sends [handle][code][payload]; the payload length of the message left in
  // the received-message stream, -1 on an unknown id or a failed connection.
  int Send(uint16_t id, uint16_t handle, uint16_t code, const void* payload, int length, unsigned char commit);
  int ConnLastError(uint16_t id);
  int Close(uint16_t id);
  int Read(uint16_t id, void* buffer, int length, unsigned char rewind);
  int DataSize(uint16_t id);
  int ConnStatus(uint16_t id);
  int ConnOnTimeOut(uint16_t id, tMsgManCli::TimeOutCallback callback);
  int ConnTerminate(uint16_t id);
  // From any thread: an Open in flight gives up at once (its socket is shut
  // down, which ends a connect, a TLS handshake or the wait for the login
  // answer), with error 0 as an unreachable server; later Opens fail at
  // once. Nothing of the login is written after it.
  void Abandon();

  const tString& Host() const { return host; }
  int Port() const { return port; }
  int32_t Count() const { return connections.Count(); }

 protected:
  uint16_t nextId = 1;
  TMsgPack scratch;
  tAutoArray<tMsgManCli> connections;
  tString host;
  int port = 0;

 private:
  // The socket an Open works on, for Abandon; false once abandoned.
  bool watchOpening(tSocketBase* socket);
  std::mutex openingLock_;
  tSocketBase* opening_ = nullptr;
  bool abandoned_ = false;
};
