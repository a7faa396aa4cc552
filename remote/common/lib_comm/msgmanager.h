// The traffic of one application-server connection after the login.
//
// Outgoing messages collect in a data pack; a message that needs the
// server's attention sends the pack as one frame, and the manager then reads
// the server's packs and hands every message to ExecMsg until one carries
// BIT_END: that message stays in the received-message stream as the answer.
//
// Wire forms (little-endian):
//   message  [u16 handle][u16 code][fields]
//   pack     [u16 0xAB21][u32 pack length, these 6 bytes included]
//            then per message [u32 message length][message]
//   frame    plain:      [u32 n][n pack bytes]
//            compressed: [u32 0x80000000 | (c + 4)][u32 n][c zlib bytes]
// A frame goes out compressed when n + 4 > 128 and zlib succeeds.
//
// Any transport or format fault ends the connection for good (GenError):
// the socket is closed, the status becomes 6 and a tConnnErrorException* is
// thrown; later operations then fail quietly. Malformed data inside a well
// framed pack is a DoAssert and leaves the status alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "lib_base/stringz.h"
#include "lib_comm/connerror.h"
#include "lib_comm/msgpack.h"

class tSocketBase;

// Source name carried by every failure raised here.
#define MSGMANAGER_SOURCE "remote/common/lib_comm/msgmanager"

class tMsgManager {
 public:
  using ServerCallback = void (*)(void* user, int idleSeconds);
  using CommitCallback = void (*)(void* user, const char* name);

  enum Status : int { kNew = 1, kIdle = 2, kReceiving = 3, kSending = 4, kFailed = 6 };

  static constexpr uint16_t kMagic = 0xAB21;
  static constexpr uint32_t kPackHeader = 6;
  // A frame whose plain form (pack plus its length word) exceeds this is compressed.
  static constexpr uint32_t kPlainFrameMax = 128;
  // Largest pack accepted from the wire, plain or expanded; a frame announcing
  // more is a sync error rather than an allocation.
  static constexpr uint32_t kMaxPackSize = 64u << 20;
  // Largest socket read of the frame reader and its wait per read.
  static constexpr uint32_t kReadChunk = 512;
  static constexpr int kReadWaitSeconds = 5;
  // How long an awaited answer may stay silent (no byte at all) before the
  // connection fails with code 8.
  static constexpr int kDataLimitSeconds = 180;

  static constexpr uint16_t kCodeAck = 0x413A;     // MS_ACKL | BIT_END
  static constexpr uint16_t kCodeReturn = 0xC16E;  // MS_RETURN | BIT_END | BIT_COMMIT
  static constexpr uint16_t kCodeQuit = 0x816D;    // MS_QUIT | BIT_COMMIT
  static constexpr uint16_t kBitEnd = 0x4000;
  static constexpr uint16_t kBitCommit = 0x8000;

  tMsgManager(tSocketBase* socket, unsigned char clientMode);
  virtual ~tMsgManager();
  tMsgManager(const tMsgManager&) = delete;
  tMsgManager& operator=(const tMsgManager&) = delete;

  // The dispatch step: executes the message in msg; answered = 1 when it was
  // answered (a reply went out), which only the last message of a pack may be.
  virtual void ExecMsg(TMsgPack* msg, unsigned char& answered) = 0;
  virtual void logExecMsg(uint16_t code, uint16_t handle);
  virtual void logSendMsg(uint16_t code, uint16_t handle, unsigned char commit);
  virtual uint32_t MsgPending();
  // Reads one frame into pack from offset 0; the bytes placed, -1 on failure.
  virtual int ReceiveDataPack(tSocketBase* socket, TDataPack* pack);
  virtual TMsgPack* MsgBuffer();
  // Queues [handle][code][staging's fields] (staging is emptied) and sends as
  // Send does; null once the connection has failed.
  virtual TMsgPack* SendMsg(uint16_t handle, uint16_t code, unsigned char commit, TMsgPack* staging);
  virtual void doAfterLastMsg();

  // SendMsg for fields already written into the outgoing message: only the
  // header is set, the fields are not copied.
  TMsgPack* SendOutgoing(uint16_t handle, uint16_t code, unsigned char commit);

  // Queues the outgoing message; flushes when commit is set or the code has
  // BIT_COMMIT, then reads the answer unless the code is 0x816D or has
  // BIT_END. The received-message stream, null once failed.
  TMsgPack* Send(unsigned char commit);
  void FlushBuffer();
  int CommitDataPack();
  // Writes pack as one frame; the frame bytes written, -1 for a null pack or
  // a connection that is not idle.
  int SendPack(TDataPack* pack);
  // Receives and dispatches until a message with BIT_END arrives.
  void InternalManager();
  // 1 with the next message of pack in msg (a frame is read when pack is
  // used up), 0 once the connection has failed.
  int ReceiveNextMsgPack(TMsgPack* msg, TDataPack* pack);
  // Reads and checks one pack; its length, -1 once failed.
  int ReceivePack(TDataPack* pack);
  // Ends the connection and throws; nothing when it has already failed.
  void GenError(int code, const char* file, unsigned int line);
  // Between exchanges the server has nothing to say, so a connection it
  // closed or reset shows at once: a cheap poll of the socket that ends the
  // connection (code 8) on a hang-up or an error. Bytes that arrived are left
  // for the next exchange. Nothing inside an exchange, while a received pack
  // still holds messages to dispatch, or once failed.
  void CheckIdle();
  // The descriptor CheckIdle would look at now, or -1: a thread that waits
  // between exchanges watches it for the server's hang-up.
  int IdleWatchHandle();

  // The silence an awaited answer is allowed, for managers made from now on
  // (the data limit by default; tests shorten it).
  static void SetDataWait(std::chrono::milliseconds wait);
  static std::chrono::milliseconds DataWait();

  int Status() const { return status; }
  tSocketBase* Socket() const { return socket; }
  TMsgPack* ReceivedMsg() { return &recvMsg; }
  TMsgPack* OutgoingMsg() { return &sendMsg; }
  TDataPack* DataPack() { return &dataPack; }

  ServerCallback serverCallback = nullptr;
  CommitCallback commitCallback = nullptr;
  void* userData = nullptr;
  TMsgPack msgBuffer;
  TMsgPack recvMsg;
  TMsgPack sendMsg;
  TDataPack dataPack;
  uint32_t pending = 0;
  uint32_t bytesSent = 0;
  uint32_t bytesRecv = 0;
  unsigned char clientMode;
  int status = kNew;
  unsigned char noticeFailed = 0;
  int inactivityLimit = 0;
  int idleSeconds = 0;
  int dataLimit = kDataLimitSeconds;
  // The silence allowed while an answer is awaited, from DataWait().
  int64_t dataWaitMs;
  unsigned char silent = 0;
  unsigned char formEndSent = 0;
  unsigned char idleBypass = 0;
  unsigned char byteSwap = 0;
  int32_t threadId;
  uint16_t lastCode = 0;
  char errorCode = 0;
  unsigned char flushTrace = 0;
  unsigned char noWait = 0;
  int countdown = 0;
  int receiveDelay = 0;
  int sendDelay = 0;

 protected:
  tSocketBase* socket;

 private:
  // Status 1 becomes 2 once the socket reports connected.
  void CheckConnected();
  // One read of at most want bytes: the count, 0 after an idle wait on a
  // live socket, -1 at the end of the stream, on an error or once the server
  // has been silent for the data wait.
  int ReadSome(tSocketBase* s, unsigned char* dst, uint32_t want);
  // n bytes in reads of at most kReadChunk; n, or -1.
  int ReadFull(tSocketBase* s, unsigned char* dst, uint32_t n);

  int64_t silentUntil_ = 0;            // monotonic ms; the frame read fails after it
  int packsWithMore_ = 0;              // packs being dispatched with messages still unread
  std::vector<unsigned char> frame_;    // outgoing frame
  std::vector<unsigned char> scratch_;  // incoming compressed frame
};

// The client side of one registered connection (a tCliConnManager entry).
class tMsgManCli : public tMsgManager {
 public:
  using MessageCallback = void (*)(uint16_t connId, uint16_t handle, uint16_t code, const void* payload, int length,
                                   unsigned char* answered);
  using TimeOutCallback = unsigned char (*)(uint16_t connId);

  // Takes the socket; it is deleted with the manager.
  tMsgManCli(uint16_t connId, tSocketBase* socket, MessageCallback callback, const char* host, int port);
  ~tMsgManCli() override;

  // answered = 0, then the message callback (when set) with the fields.
  void ExecMsg(TMsgPack* msg, unsigned char& answered) override;
  virtual unsigned char DoOnTimeOut();

  uint16_t connId;
  MessageCallback messageCallback;
  TimeOutCallback timeOutCallback = nullptr;
  tString host;
  int port;
};
