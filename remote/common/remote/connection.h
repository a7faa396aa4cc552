// The abstract connection of one terminal to the application server: the
// virtual interface the link and the terminal use, the quit flag, and the
// table of modal levels that a message waiting for the browser holds.
#pragma once

#include <atomic>
#include <cstdint>

#include "remote/message.h"

class TConnectionReader;
class TMessageHook;

// What the link needs of the thread that drives a connection (the terminal
// thread): its status (2 while its loop runs) and one turn of its loop.
class TConnectionThread {
 public:
  virtual ~TConnectionThread() = default;
  virtual int getStatus() = 0;
  virtual bool processMessage(bool skipQueue) = 0;
};

// Thrown by value when the server ends the program (MS_QUIT).
class TQuitException {};

class TConnection {
 public:
  static constexpr int kModalLevels = 128;
  static constexpr int kThreadRunning = 2;

  // Flag bits of the state block.
  enum : uint8_t { kQuit = 0x01, kExecSemaphore = 0x02 };

  TConnection(uint16_t id, TConnectionThread* thread);
  virtual ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  virtual bool connect(int type, const char* user, const char* computer, const char* build, char* localAddr) = 0;
  virtual void disconnect() = 0;
  // 0 when the message was answered here; 1 when the link is to wait for it
  // where needed and respond to it.
  virtual unsigned char ExecMessage(TReceiveMessage* msg);
  virtual int SendMessage(TMessageHook* hook, TSendMessage* msg);
  // Marks the message done when the server awaits a reply or it is MS_FORMACTIVATE.
  virtual int RespondMessage(TReceiveMessage* msg);
  virtual void postReturn(TSendMessage* msg);
  virtual bool processMessage();
  virtual void doAfterLastMsg();
  virtual bool isOpen();
  virtual void flushMessages(bool force);
  virtual TConnectionReader* reader() = 0;
  // The link is done with a received message it made (replied to, or its
  // wait ended). The base deletes it; a connection that keeps its received
  // messages elsewhere (until the browser has answered them) overrides this.
  virtual void releaseReceived(TReceiveMessage* msg);

  uint16_t id() const { return state_->id; }
  bool doQuit() const { return (state_->flags.load(std::memory_order_acquire) & kQuit) != 0; }
  void setDoQuit(bool on);
  TConnectionThread* thread() const { return state_->thread; }

  // Takes the first free modal level and returns it, or null when all 128
  // are open (the message then waits on its in-flight bit instead).
  TModalLevel* doModal();
  TModalLevel* modalLevel(int i) { return &state_->modal[i]; }
  // One turn of the driving thread; false without a running thread or once
  // the quit flag is set.
  bool ThreadProcessMessage(bool skipQueue);
  // The message object of the code, decoded from the reader, or null.
  TReceiveMessage* CreateReceiveMessage(uint16_t handle, uint16_t code);

  void holdExecSemaphore() { state_->flags.fetch_or(kExecSemaphore); }
  void releaseExecSemaphore() { state_->flags.fetch_and(static_cast<uint8_t>(~kExecSemaphore)); }
  bool execMessageSemaphore() const { return (state_->flags.load() & kExecSemaphore) != 0; }
  // A flush owed by the base flushMessages; nothing in the link sets it.
  void setPendingFlush(bool on) { state_->pendingFlush = on; }
  bool pendingFlush() const { return state_->pendingFlush; }

 private:
  struct State {
    std::atomic<uint8_t> flags{0};
    uint16_t id = 0;
    TConnectionThread* thread = nullptr;
    bool pendingFlush = false;
    TModalLevel modal[kModalLevels];
  };
  State* state_;
};
