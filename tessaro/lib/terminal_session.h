// What a terminal needs of the browser session that runs it: the way back to
// the browser (responses and error reports addressed by the terminal's id),
// the browser's addresses and certificate, and the gateway settings.
#pragma once

#include <map>
#include <string>

#include "lib/gateway_settings.h"

class MessageWriter;
class TMessage;
class TSendMessage;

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

 protected:
  ~TerminalSession() = default;
};
