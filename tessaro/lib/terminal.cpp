#include "lib/terminal.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "core/context_message.h"
#include "lib/codec/buffer_writer.h"
#include "lib/codec/json_writer.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_session.h"
#include "lib/terminal_thread.h"
#include "lib_base/list.h"
#include "lib_base/services.h"
#include "lib_base/threads.h"
#include "remote/message.h"

namespace {

// Connect texts the program runs under are cut to this length.
constexpr size_t kProgramTextMax = 255;

std::string Cut(const std::string& text) {
  return text.size() > kProgramTextMax ? text.substr(0, kProgramTextMax) : text;
}

GatewaySettings SettingsOf(const TerminalSession* session) {
  return session != nullptr ? session->settings() : GatewaySettings();
}

}  // namespace

Tessaro_Terminal::Tessaro_Terminal(TerminalSession* session, const ContextMessageExecConnect* connect,
                                   const std::string& id)
    : Tessaro_Terminal(session, connect, id, Deferred{}) {
  start();
}

Tessaro_Terminal::Tessaro_Terminal(TerminalSession* session, const ContextMessageExecConnect* connect,
                                   const std::string& id, Deferred)
    : id_(id), session_(session), settings_(SettingsOf(session)) {
  copyConnect(connect);
}

Tessaro_Terminal::Tessaro_Terminal(TerminalSession* session, const std::string& id, NoThread)
    : id_(id), session_(session), settings_(SettingsOf(session)) {}

Tessaro_Terminal::~Tessaro_Terminal() { shutdown(); }

void Tessaro_Terminal::copyConnect(const ContextMessageExecConnect* connect) {
  if (connect != nullptr) {
    charset_ = connect->charset;
    program_ = Cut(connect->program);
    environment_ = Cut(connect->environment);
    communication_ = Cut(connect->communication);
    serverAddress_ = connect->serverAddress;
    serverPort_ = connect->serverPort;
    userName_ = connect->username;
    hostName_ = connect->hostname;
    agentPort_ = static_cast<uint32_t>(connect->agentPort);
    site_ = connect->site;
    endpointAddress_ = connect->endpointAddress;
    endpointBroker_ = connect->endpointBroker;
    screenHeight_ = connect->screenHeight;
    screenWidth_ = connect->screenWidth;
    viewportHeight_ = connect->viewportHeight;
    viewportWidth_ = connect->viewportWidth;
    scrollbarSize_ = connect->scrollbarSize;
  }
  if (serverAddress_.empty()) serverAddress_ = settings_.appServerAddress;
  if (serverPort_ == 0) serverPort_ = settings_.appServerPort;
  if (session_ != nullptr) {
    clientIP_ = session_->getClientIP();
    publicIP_ = session_->getPublicIP();
  }
}

void Tessaro_Terminal::start() {
  // Everything the thread and the hook read is set by now.
  auto* h = new TerminalMessageHook(this, id_, program_, environment_, communication_, screenHeight_, screenWidth_,
                                    viewportHeight_, viewportWidth_, scrollbarSize_, serverAddress_, serverPort_,
                                    endpointAddress_, endpointBroker_);
  std::unique_lock<std::shared_mutex> g(hookLock_);
  hook_.store(h, std::memory_order_release);
}

// ---- Called by the session ----

void Tessaro_Terminal::send(ContextMessageExecSend* command) {
  if (command == nullptr || command->message == nullptr) return;
  TSendMessage* msg = command->message;
  // A terminal being stopped takes no more messages, and the stop does not
  // queue behind the browser's sends for the hook.
  if (closing_.load(std::memory_order_acquire)) {
    delete msg;
    return;
  }
  std::shared_lock<std::shared_mutex> g(hookLock_);
  TerminalMessageHook* h = hook_.load(std::memory_order_acquire);
  // The message is the terminal's from here: whatever does not reach the
  // connection is freed here.
  if (h == nullptr) {
    delete msg;
    return;
  }
  const bool awaitsReply = msg->hasFlags(TMessage::waitReply);
  if (awaitsReply && !command->promise.empty()) keepPromise(msg, command->promise);
  int r = 0;
  try {
    r = h->send(msg);
  } catch (...) {
    forgetPromise(msg);
    delete msg;
    throw;
  }
  if (r != 0) return;
  forgetPromise(msg);
  delete msg;
}

void Tessaro_Terminal::respond(ContextMessageExecRespond* command) {
  if (command == nullptr || command->pending == nullptr) return;
  std::shared_lock<std::shared_mutex> g(hookLock_);
  if (TerminalMessageHook* h = hook_.load(std::memory_order_acquire)) h->respond(command->pending);
}

TReceiveMessage* Tessaro_Terminal::popMessageStack() {
  std::shared_lock<std::shared_mutex> g(hookLock_);
  TerminalMessageHook* h = hook_.load(std::memory_order_acquire);
  return h != nullptr ? h->popMessageStack() : nullptr;
}

TReceiveMessage* Tessaro_Terminal::popMessageStack(uint16_t handle, uint16_t code) {
  std::shared_lock<std::shared_mutex> g(hookLock_);
  TerminalMessageHook* h = hook_.load(std::memory_order_acquire);
  return h != nullptr ? h->popMessageStack(handle, code) : nullptr;
}

bool Tessaro_Terminal::releaseWaits() {
  bool answered = false;
  {
    std::shared_lock<std::shared_mutex> g(hookLock_);
    TerminalMessageHook* h = hook_.load(std::memory_order_acquire);
    if (h == nullptr) return false;
    while (TReceiveMessage* m = h->popMessageStack()) {
      h->respond(m);
      answered = true;
    }
  }
  const int64_t ends =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::steady_clock::now() + kDisconnectGrace).time_since_epoch())
          .count();
  int64_t none = 0;
  if (!graceEnds_.compare_exchange_strong(none, ends) && answered) graceEnds_.store(ends);
  return true;
}

void Tessaro_Terminal::disconnect() {
  if (!releaseWaits()) return;
  // Lets the thread send the answers before it is stopped.
  const std::chrono::steady_clock::time_point ends{std::chrono::nanoseconds(graceEnds_.load())};
  std::this_thread::sleep_until(ends);
  shutdown();
}

void Tessaro_Terminal::shutdown() {
  closing_.store(true, std::memory_order_release);
  std::shared_ptr<TerminalThreadEnd> end;
  {
    std::shared_lock<std::shared_mutex> g(hookLock_);
    TerminalMessageHook* h = hook_.load(std::memory_order_acquire);
    if (h == nullptr) return;
    end = h->threadEnd();
    h->disconnect();
  }
  // The thread frees itself; it must not outlive its terminal.
  if (end != nullptr && !end->wait(TerminalThread::kEndWait))
    msprintf("[WARN] Terminal %s: its thread did not end in time\n", id_.c_str());
  releaseHook();
}

void Tessaro_Terminal::releaseHook() {
  TerminalMessageHook* h = nullptr;
  {
    std::unique_lock<std::shared_mutex> g(hookLock_);
    h = hook_.exchange(nullptr, std::memory_order_acq_rel);
  }
  if (h == nullptr) return;
  h->detachTerminal();
  if (h->release()) delete h;
}

// ---- Promises ----

void Tessaro_Terminal::keepPromise(TSendMessage* message, const std::string& promise) {
  std::lock_guard<std::mutex> g(lock_);
  promises_[message].push_back(promise);
}

bool Tessaro_Terminal::forgetPromise(TSendMessage* message) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = promises_.find(message);
  if (it == promises_.end()) return false;
  it->second.pop_front();
  if (it->second.empty()) promises_.erase(it);
  return true;
}

std::string Tessaro_Terminal::getPromise(TSendMessage* message) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = promises_.find(message);
  if (it == promises_.end()) return std::string();
  std::string promise = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) promises_.erase(it);
  return promise;
}

std::string Tessaro_Terminal::getCharset() const {
  std::lock_guard<std::mutex> g(lock_);
  return charset_;
}

// ---- The way back to the session ----

void Tessaro_Terminal::sendResponse(MessageWriter* writer, TSendMessage* reply) {
  if (session_ != nullptr) session_->sendResponse(writer, reply, id_);
}

void Tessaro_Terminal::sendResponse(TMessage* message) {
  const std::string charset = getCharset();
  std::unique_ptr<MessageWriter> writer;
  if (settings_.binaryLink()) {
    writer = std::make_unique<BufferWriter>(charset);
  } else {
    writer = std::make_unique<JSON_Writer>(charset);
  }
  writer->language = isProgLanguage2();
  writer->write_message(message);
  sendResponse(writer.get(), nullptr);
}

bool Tessaro_Terminal::sendToAgent(TMessage* message) {
  if (agentPort_ == 0) return false;
  sendResponse(message);
  return true;
}

bool Tessaro_Terminal::agentExec(TReceiveMessage* message) {
  if (agentPort_ == 0) return false;
  TerminalMessageHook* h = hook();
  return h != nullptr && h->agentExec(message);
}

void Tessaro_Terminal::postErrortoBrowser(const std::string& text, const std::string& file, int line,
                                          const std::string& function) {
  if (session_ != nullptr)
    session_->postErrortoBrowser(text.c_str(), file.c_str(), static_cast<unsigned int>(line), function.c_str(), id_);
}

void Tessaro_Terminal::sendConnErrorToBrowser(signed char code) {
  if (session_ != nullptr) session_->sendConnErrorToBrowser(static_cast<char>(code), id_);
}

void Tessaro_Terminal::sendRemoteErrorToBrowser(const std::string& text) {
  if (session_ != nullptr) session_->sendRemoteErrorToBrowser(text, id_);
}

void Tessaro_Terminal::getAuthArgs(tStringList* list) {
  if (list == nullptr || session_ == nullptr) return;
  // A copy in name order.
  const std::map<std::string, std::string> values = session_->getClientCertValues();
  for (const auto& v : values) {
    const std::string text = v.first + "=" + v.second;
    msprintf("value: %s\n", text.c_str());
    list->AddString(text.c_str());
  }
}

std::string Tessaro_Terminal::uuid() { return session_ != nullptr ? session_->uuid() : std::string(); }

void Tessaro_Terminal::setCharset(const std::string& charset) {
  {
    std::lock_guard<std::mutex> g(lock_);
    charset_ = charset;
  }
  if (TerminalMessageHook* h = hook()) h->setCharset(charset);
}

void Tessaro_Terminal::setProgLanguage(int32_t language) {
  progLanguage2_.store(language == 2);
  if (TerminalMessageHook* h = hook()) h->setProgLanguage(language);
}

void Tessaro_Terminal::printMessageStack() {
  if (TerminalMessageHook* h = hook()) h->printMessageStack();
}
