// What a terminal needs of the browser session that runs it: the way back to
// the browser (responses and error reports addressed by the terminal's id),
// the browser's addresses and certificate, and the gateway settings.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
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
  // Runs f with the session unless the link is cut.
  template <typename F>
  void use(F&& f) {
    std::shared_lock<std::shared_mutex> g(lock_);
    if (session_ != nullptr) f(*session_);
  }
  // Waits for the uses in progress; none starts after it.
  void cut() {
    std::unique_lock<std::shared_mutex> g(lock_);
    session_ = nullptr;
  }

 private:
  std::shared_mutex lock_;
  TerminalSession* session_;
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

 protected:
  ~TerminalSession() = default;
};
