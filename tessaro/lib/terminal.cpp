#include "lib/terminal.h"

#include <algorithm>

#include "core/context_message.h"

// Until the terminal thread exists a terminal keeps its connect data and its
// promises and passes nothing on.
Tessaro_Terminal::Tessaro_Terminal(Orvelle_Session* session, const ContextMessageExecConnect* connect,
                                   const std::string& id)
    : id_(id), charset_(connect != nullptr ? connect->charset : std::string()), session_(session) {}

Tessaro_Terminal::Tessaro_Terminal(Orvelle_Session* session, const std::string& id, NoThread)
    : id_(id), session_(session) {}

Tessaro_Terminal::~Tessaro_Terminal() = default;

void Tessaro_Terminal::send(ContextMessageExecSend*) {}
void Tessaro_Terminal::respond(ContextMessageExecRespond*) {}
TReceiveMessage* Tessaro_Terminal::popMessageStack() { return nullptr; }
TReceiveMessage* Tessaro_Terminal::popMessageStack(uint16_t, uint16_t) { return nullptr; }
void Tessaro_Terminal::disconnect() {}

std::string Tessaro_Terminal::getCharset() const {
  std::lock_guard<std::mutex> g(lock_);
  return charset_;
}

void Tessaro_Terminal::keepPromise(TSendMessage* message, const std::string& promise) {
  std::lock_guard<std::mutex> g(lock_);
  promises_.emplace_back(message, promise);
}

bool Tessaro_Terminal::forgetPromise(TSendMessage* message) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find_if(promises_.begin(), promises_.end(), [&](const auto& p) { return p.first == message; });
  if (it == promises_.end()) return false;
  promises_.erase(it);
  return true;
}

std::string Tessaro_Terminal::getPromise(TSendMessage* message) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find_if(promises_.begin(), promises_.end(), [&](const auto& p) { return p.first == message; });
  if (it == promises_.end()) return std::string();
  std::string promise = std::move(it->second);
  promises_.erase(it);
  return promise;
}
