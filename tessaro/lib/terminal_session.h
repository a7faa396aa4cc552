// What a terminal needs of the browser session that runs it: the way back to
// the browser (responses and error reports addressed by the terminal's id),
// the browser's addresses and certificate, and the gateway settings.
#pragma once

#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "lib/gateway_settings.h"

class MessageWriter;
class TMessage;
class TSendMessage;

class TerminalSession;

// The way from a terminal to its session, which the session cuts before it
// goes: a program still ending after its session was deleted reaches nothing.
class TerminalSessionLink {
 public:
  explicit TerminalSessionLink(TerminalSession* session) : session_(session) {}
  // Runs f with the session unless the link is cut. No lock is held while f
  // runs (it takes the session's own): a count keeps the session.
  template <typename F>
  void use(F&& f) {
    TerminalSession* session;
    {
      std::lock_guard<std::mutex> g(lock_);
      session = session_;
      if (session == nullptr) return;
      ++users_;
    }
    struct Leave {
      TerminalSessionLink* link;
      ~Leave() { link->leave(); }
    } leave{this};
    f(*session);
  }
  // Waits for the uses in progress; none starts after it. Not from within a
  // use on the same thread.
  void cut() {
    std::unique_lock<std::mutex> g(lock_);
    session_ = nullptr;
    left_.wait(g, [this] { return users_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard<std::mutex> g(lock_);
    if (--users_ == 0) left_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable left_;
  TerminalSession* session_;
  int users_ = 0;
};

class TerminalSession {
 public:
  // The writer and the reply stay the caller's.
  virtual void sendResponse(MessageWriter* writer, TSendMessage* reply, const std::string& threadId) = 0;
  // One message as a response of its own; the caller keeps the message.
  virtual void sendResponse(TMessage* message, const std::string& threadId) = 0;
  virtual void postErrortoBrowser(const char* text, const char* sourceFile, unsigned int line, const char* function,
                                  const std::string& threadId) = 0;
  virtual void sendConnErrorToBrowser(char code, const std::string& threadId) = 0;
  virtual void sendRemoteErrorToBrowser(const std::string& text, const std::string& threadId) = 0;

  virtual std::string getClientIP() = 0;
  virtual std::string getPublicIP() = 0;
  virtual std::string uuid() const = 0;
  virtual const std::map<std::string, std::string>& getClientCertValues() const = 0;
  virtual const GatewaySettings& settings() const = 0;
  // The link the session's terminals reach it by; null: a link of the
  // terminal's own that is never cut.
  virtual std::shared_ptr<TerminalSessionLink> link() { return nullptr; }
  // No connection of the browser is there now (its page was closed, or it
  // is between two connections).
  virtual bool browserAway() const { return false; }

 protected:
  ~TerminalSession() = default;
};
