// One program run inside one browser session: made by the session for the
// browser's "connect", addressed by the browser's "thread" id for "send",
// "respond" and "disconnect", and the way back from the terminal's thread and
// hooks to the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/gateway_settings.h"

class ContextMessageExecConnect;
class ContextMessageExecRespond;
class ContextMessageExecSend;
class MessageWriter;
class TMessage;
class TReceiveMessage;
class TSendMessage;
class TerminalMessageHook;
class TerminalSession;
class TerminalSessionLink;
class TerminalThreadEnd;
class tStringList;

class Tessaro_Terminal {
 public:
  // How long a disconnecting terminal's thread has to send the answers to
  // the waits the disconnect released: a second.
  static std::chrono::milliseconds disconnectGrace();
  // A longer grace lets a test tell the programs still in it from those ended.
  static void setDisconnectGraceForTesting(std::chrono::milliseconds grace);

  // Copies the connect fields and starts the terminal thread towards the
  // application server.
  Tessaro_Terminal(TerminalSession* session, const ContextMessageExecConnect* connect, const std::string& id);
  virtual ~Tessaro_Terminal();
  Tessaro_Terminal(const Tessaro_Terminal&) = delete;
  Tessaro_Terminal& operator=(const Tessaro_Terminal&) = delete;

  // Called by the session on its own threads. Virtual so that the session
  // can be driven by a terminal double in tests.
  virtual void send(ContextMessageExecSend* command);
  virtual void respond(ContextMessageExecRespond* command);
  virtual TReceiveMessage* popMessageStack();
  virtual TReceiveMessage* popMessageStack(uint16_t handle, uint16_t code);
  virtual std::string getPromise(TSendMessage* message);
  // Answers the thread's waits, gives it its second to send the answers and
  // stops it.
  virtual void disconnect();
  // The first half of a disconnect: every wait of the thread is answered,
  // newest first, with the fields as they stand, and the second the thread
  // has to send the answers starts (again, when this answered any). A
  // disconnect after it waits only for what is left of that second, so
  // many terminals ended together take one second, not one each. False
  // when the terminal has nothing left to stop.
  bool releaseWaits();
  // Ends a terminal the session has let go of, without waiting: its waits
  // are answered here, and its second of grace, the stop of its thread and
  // its deletion follow on the ends timer (a thread of its own, never the
  // caller's). A terminal with no program running is disconnected and
  // deleted at once.
  static void finish(Tessaro_Terminal* terminal);
  // Returns once every terminal handed to finish is deleted: the module's
  // stop leaves no program behind.
  static void waitForEnds();

  // The way back to the session, called by the terminal thread and the
  // hooks. Virtual so that tests can take the browser's side.
  virtual void sendResponse(MessageWriter* writer, TSendMessage* reply);
  virtual void sendResponse(TMessage* message);
  virtual void postErrortoBrowser(const std::string& text, const std::string& file, int line,
                                  const std::string& function);
  virtual void sendConnErrorToBrowser(signed char code);
  virtual void sendRemoteErrorToBrowser(const std::string& text);
  // No connection of the session's browser is there now, or no session.
  bool browserAway();
  virtual void getAuthArgs(tStringList* list);
  virtual std::string uuid();
  bool sendToAgent(TMessage* message);
  bool agentExec(TReceiveMessage* message);
  std::string getClientIP() const { return clientIP_; }
  std::string getPublicIP() const { return publicIP_; }
  void setCharset(const std::string& charset);
  // The session's settings, taken when the terminal was made.
  const GatewaySettings& settings() const { return settings_; }
  void setProgLanguage(int32_t language);
  void printMessageStack();

  const std::string& getId() const { return id_; }
  std::string getCharset() const;
  bool isProgLanguage2() const { return progLanguage2_.load(); }
  const std::string& getUserName() const { return userName_; }
  const std::string& getHostName() const { return hostName_; }
  const std::string& getSite() const { return site_; }
  const std::string& getServerAddress() const { return serverAddress_; }
  int32_t getServerPort() const { return serverPort_; }
  uint32_t getAgentPort() const { return agentPort_; }
  // The root hook, null after disconnect. Safe on the terminal thread, which
  // holds the hook until it ends.
  TerminalMessageHook* hook() const { return hook_.load(std::memory_order_acquire); }

  // The connection deletes a browser message it sent (or never sent): a
  // promise still kept for it is forgotten with it.
  void dropPromise(TSendMessage* message) { forgetPromise(message); }

  // Kept until the terminal is deleted, after its program ended: the
  // program's place among those its client and the host may run.
  void holdUntilDeleted(std::shared_ptr<void> held) { held_ = std::move(held); }

  // Set and cleared by the session's scope guard while one of its threads
  // works with the terminal; the session drops the terminal only while clear.
  std::atomic<bool> inUse{false};

 protected:
  // A terminal that starts nothing: for doubles in tests.
  struct NoThread {};
  Tessaro_Terminal(TerminalSession* session, const std::string& id, NoThread);
  // Copies the connect fields but makes no hook yet: a test double calls
  // start() at the end of its own constructor, once its overrides are in
  // place for the thread to call.
  struct Deferred {};
  Tessaro_Terminal(TerminalSession* session, const ContextMessageExecConnect* connect, const std::string& id,
                   Deferred);
  // Makes the root hook, which starts the terminal thread.
  void start();
  // Ends the terminal: stops the thread, waits (bounded) for its end and lets
  // go of the hook. Double destructors call it first.
  void shutdown();

  // Keeps (message, promise) until the server's reply is written.
  void keepPromise(TSendMessage* message, const std::string& promise);
  bool forgetPromise(TSendMessage* message);

  std::string id_;
  std::string charset_;
  TerminalSession* session_ = nullptr;
  const GatewaySettings settings_;
  std::atomic<bool> progLanguage2_{false};

 private:
  friend class TerminalEnds;
  void copyConnect(const ContextMessageExecConnect* connect);
  void releaseHook();
  // The grace is over: the thread is told to stop; its end signal (null when
  // nothing runs).
  std::shared_ptr<TerminalThreadEnd> stopProgram();
  // Runs f with the session unless the session has gone.
  template <typename F>
  void withSession(F&& f);

  // Set once by start and cleared once when the terminal lets go of it. The
  // session's threads use it under hookLock_ (shared), the release takes it
  // alone; the terminal thread reads it without the lock.
  std::atomic<TerminalMessageHook*> hook_{nullptr};
  // How the terminal's thread reaches the session: cut by the session when
  // it goes, which may be before the program has ended.
  std::shared_ptr<TerminalSessionLink> link_;
  mutable std::shared_mutex hookLock_;
  // Set when the terminal starts to stop its thread.
  std::atomic<bool> closing_{false};
  // When the grace of releaseWaits ends (steady clock, ns); 0 before.
  std::atomic<int64_t> graceEnds_{0};
  uint32_t agentPort_ = 0;
  std::string clientIP_;
  std::string publicIP_;
  std::string userName_;
  std::string hostName_;
  std::string site_;
  std::string program_;
  std::string environment_;
  std::string communication_;
  std::string serverAddress_;
  int32_t serverPort_ = 0;
  std::string endpointAddress_;
  bool endpointBroker_ = false;
  int32_t screenHeight_ = 0;
  int32_t screenWidth_ = 0;
  int32_t viewportHeight_ = 0;
  int32_t viewportWidth_ = 0;
  int32_t scrollbarSize_ = 0;

  std::shared_ptr<void> held_;
  mutable std::mutex lock_;
  // The browser's promises by message, oldest first for each message.
  std::unordered_map<TSendMessage*, std::deque<std::string>> promises_;
};
