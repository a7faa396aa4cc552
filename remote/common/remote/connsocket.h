// The connection that speaks the client protocol over a socket: it logs in
// through its own one-connection registry, sends messages and replies, and
// its message manager is the dispatch step of the receive loop (make the
// message object, let the connection execute it, wait while the browser
// still has to answer it, send the reply).
#pragma once

#include <atomic>
#include <cstdint>

#include "lib_base/stringz.h"
#include "remote/climanager.h"
#include "remote/connection.h"
#include "remote/logmessages.h"

class TConnectionSocket;
class TConnectionSocketReader;

// Source name of the failures this connection throws.
#define CONNSOCKET_SOURCE "remote/common/remote/tconnectionsocket"

class TConnectionSocketManCli : public tMsgManCli {
 public:
  TConnectionSocketManCli(uint16_t id, tSocketBase* socket, TConnectionSocket* connection, const char* host,
                          int port);
  ~TConnectionSocketManCli() override;

  void ExecMsg(TMsgPack* msg, unsigned char& answered) override;
  void logExecMsg(uint16_t code, uint16_t handle) override;
  void logSendMsg(uint16_t code, uint16_t handle, unsigned char commit) override;
  void doAfterLastMsg() override;

  TConnection* connection;
  TLogMessages trace;  // off: the terminal keeps its own trace
};

// Holds one connection at a time: ids are always 1 and every id finds the
// connection made last.
class TConnectionSocketManager : public tCliConnManager {
 public:
  explicit TConnectionSocketManager(TConnectionSocket* owner);
  uint16_t NextConnID() override;
  ~TConnectionSocketManager() override;
  tMsgManCli* FindConnection(uint16_t id) override;
  tMsgManCli* GetNewMsgManCli(uint16_t id, tSocketBase* socket, tMsgManCli::MessageCallback callback,
                              const char* host, int port) override;

  TConnectionSocketManCli* current() const { return current_; }

 private:
  TConnectionSocket* owner_;
  TConnectionSocketManCli* current_ = nullptr;
};

class TConnectionSocket : public TConnection {
 public:
  enum : uint8_t { kTls = 0x02 };

  TConnectionSocket(uint16_t id, TConnectionThread* thread);
  ~TConnectionSocket() override;

  void configure(const tString& host, int port, bool tls);
  // Logs in; false when no connection was made (empty host, port 0, refused,
  // handshake failed). A login refused with a code throws
  // tConnnErrorException* (code, CONNSOCKET_SOURCE, 199).
  bool connect(int type, const char* user, const char* computer, const char* build, char* localAddr) override;
  void disconnect() override;
  int SendMessage(TMessageHook* hook, TSendMessage* msg) override;
  // The reply step: MS_RETURN with the reply fields when the server awaits one.
  int RespondMessage(TReceiveMessage* msg) override;
  bool processMessage() override;
  bool isOpen() override;
  TConnectionReader* reader() override;
  // Between exchanges: a connection the server closed or reset fails here
  // (tConnnErrorException* code 8) instead of at the next send.
  void checkIdle();
  // The socket checkIdle would look at now, or -1.
  int idleWatchHandle();

  // Writes the message's fields and sends it under code; the last error.
  signed char Send(TMessage* msg, uint16_t code, unsigned char commit);
  // Sends under its own code, committing when it awaits a reply, then reads
  // the reply's fields from the answer.
  signed char _SendMessage(TMessage* msg);

  tString host;
  int port = 0;

  TConnectionSocketManager* registry() const { return priv_->registry; }
  signed char lastError() const { return priv_->lastError; }
  uint16_t connectionId() const { return priv_->connId.load(std::memory_order_acquire); }

 private:
  struct Private {
    uint8_t flags = 0;
    // Browser threads ask isOpen while the connection's thread connects and
    // disconnects.
    std::atomic<uint16_t> connId{0};
    uint32_t spare = 1;
    signed char lastError = 0;
    TConnectionSocketManager* registry = nullptr;
    TConnectionSocketReader* reader = nullptr;
  };
  Private* priv_;
};
