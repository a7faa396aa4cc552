// One program run inside one browser session: made by the session for the
// browser's "connect", addressed by the browser's "thread" id for "send",
// "respond" and "disconnect", and the way back from the terminal's thread and
// hooks to the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ContextMessageExecConnect;
class ContextMessageExecRespond;
class ContextMessageExecSend;
class MessageWriter;
class Orvelle_Session;
class TMessage;
class TReceiveMessage;
class TSendMessage;

class Tessaro_Terminal {
 public:
  // Copies the connect fields and starts the terminal thread towards the
  // application server.
  Tessaro_Terminal(Orvelle_Session* session, const ContextMessageExecConnect* connect, const std::string& id);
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
  virtual void disconnect();

  const std::string& getId() const { return id_; }
  std::string getCharset() const;
  bool isProgLanguage2() const { return progLanguage2_.load(); }

  // Set and cleared by the session's scope guard while one of its threads
  // works with the terminal; the session drops the terminal only while clear.
  std::atomic<bool> inUse{false};

 protected:
  // A terminal that starts nothing: for doubles in tests.
  struct NoThread {};
  Tessaro_Terminal(Orvelle_Session* session, const std::string& id, NoThread);

  // Keeps (message, promise) until the server's reply is written.
  void keepPromise(TSendMessage* message, const std::string& promise);
  bool forgetPromise(TSendMessage* message);

  std::string id_;
  std::string charset_;
  Orvelle_Session* session_ = nullptr;
  std::atomic<bool> progLanguage2_{false};

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<TSendMessage*, std::string>> promises_;
};
