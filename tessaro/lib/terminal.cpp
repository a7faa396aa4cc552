#include "lib/terminal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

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

std::atomic<int64_t> g_disconnectGraceMs{1000};

std::shared_ptr<TerminalSessionLink> LinkOf(TerminalSession* session) {
  if (session == nullptr) return nullptr;
  std::shared_ptr<TerminalSessionLink> link = session->link();
  return link != nullptr ? link : std::make_shared<TerminalSessionLink>(session);
}

}  // namespace

// ---- The ends timer ----

// Ends the programs that their sessions let go of. Each terminal waits here
// for the end of its second of grace, then its thread is told to stop, and
// the terminal is deleted once that thread has ended: the caller of finish
// (an engine thread, the sweep, a stop) never waits for any of it. One thread
// serves them all while there are any, and leaves when there are none.
class TerminalEnds {
 public:
  using Clock = std::chrono::steady_clock;

  static TerminalEnds& get() {
    // Never destroyed: a module's stop waits for the ends, and a process
    // that exits without one takes the thread with it.
    static TerminalEnds* ends = new TerminalEnds();
    return *ends;
  }

  // False when no thread could be had to end it: the caller ends it.
  bool add(Tessaro_Terminal* terminal, Clock::time_point graceEnds) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!running_) {
        // The last one has left its loop; only its return is waited for.
        if (thread_.joinable()) thread_.join();
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
          return false;
        }
        running_ = true;
      }
      grace_.emplace(graceEnds, terminal);
    }
    wake_.notify_one();
    return true;
  }

  void waitForAll() {
    std::unique_lock<std::mutex> g(lock_);
    done_.wait(g, [this] { return !running_; });
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Stopping {
    Clock::time_point giveUp;
    Tessaro_Terminal* terminal;
    uint64_t serial;
  };

  void ended(Tessaro_Terminal* terminal, uint64_t serial) {
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = stopping_.find(terminal);
      // One given up on is gone already.
      if (it == stopping_.end() || it->second != serial) return;
      stopping_.erase(it);
      ended_.push_back(terminal);
    }
    wake_.notify_one();
  }

  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::vector<Tessaro_Terminal*> due;
      while (!grace_.empty() && grace_.begin()->first <= now) {
        due.push_back(grace_.begin()->second);
        grace_.erase(grace_.begin());
      }
      std::vector<Tessaro_Terminal*> done;
      done.swap(ended_);
      std::vector<Tessaro_Terminal*> late;
      while (!order_.empty() && order_.front().giveUp <= now) {
        const Stopping s = order_.front();
        order_.pop_front();
        auto it = stopping_.find(s.terminal);
        if (it == stopping_.end() || it->second != s.serial) continue;
        stopping_.erase(it);
        late.push_back(s.terminal);
      }
      while (!order_.empty()) {
        auto it = stopping_.find(order_.front().terminal);
        if (it != stopping_.end() && it->second == order_.front().serial) break;
        order_.pop_front();  // ended meanwhile
      }
      if (due.empty() && done.empty() && late.empty()) {
        if (grace_.empty() && stopping_.empty()) {
          running_ = false;
          done_.notify_all();
          return;
        }
        Clock::time_point next = Clock::time_point::max();
        if (!grace_.empty()) next = grace_.begin()->first;
        if (!order_.empty()) next = std::min(next, order_.front().giveUp);
        wake_.wait_until(g, next);
        continue;
      }
      g.unlock();
      for (Tessaro_Terminal* t : due) {
        const std::shared_ptr<TerminalThreadEnd> end = t->stopProgram();
        const uint64_t serial = ++serial_;
        {
          std::lock_guard<std::mutex> l(lock_);
          stopping_[t] = serial;
          order_.push_back(Stopping{Clock::now() + TerminalThread::kEndWait, t, serial});
        }
        if (end != nullptr) {
          end->whenEnded([this, t, serial] { ended(t, serial); });
        } else {
          ended(t, serial);
        }
      }
      for (Tessaro_Terminal* t : late) {
        msprintf("[WARN] Terminal %s: its thread did not end in time\n", t->getId().c_str());
        t->releaseHook();
        delete t;
      }
      for (Tessaro_Terminal* t : done) {
        t->releaseHook();
        delete t;
      }
      g.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // In the second of grace, by its end.
  std::multimap<Clock::time_point, Tessaro_Terminal*> grace_;
  // Told to stop, until their threads end (by serial, so that an end that
  // comes after the terminal was given up on finds nothing).
  std::unordered_map<Tessaro_Terminal*, uint64_t> stopping_;
  std::deque<Stopping> order_;
  std::vector<Tessaro_Terminal*> ended_;
  uint64_t serial_ = 0;  // only the loop counts
  bool running_ = false;
  std::thread thread_;
};

void Tessaro_Terminal::finish(Tessaro_Terminal* terminal) {
  if (terminal == nullptr) return;
  if (terminal->hook() != nullptr && terminal->releaseWaits()) {
    const std::chrono::steady_clock::time_point ends{std::chrono::nanoseconds(terminal->graceEnds_.load())};
    if (TerminalEnds::get().add(terminal, ends)) return;
  }
  try {
    terminal->disconnect();
  } catch (...) {
    msprintf("[FATAL] %s\n", "Uncaught exception while disconnecting a terminal");
  }
  delete terminal;
}

void Tessaro_Terminal::waitForEnds() { TerminalEnds::get().waitForAll(); }

template <typename F>
void Tessaro_Terminal::withSession(F&& f) {
  if (link_ != nullptr) link_->use(std::forward<F>(f));
}

Tessaro_Terminal::Tessaro_Terminal(TerminalSession* session, const ContextMessageExecConnect* connect,
                                   const std::string& id)
    : Tessaro_Terminal(session, connect, id, Deferred{}) {
  start();
}

Tessaro_Terminal::Tessaro_Terminal(TerminalSession* session, const ContextMessageExecConnect* connect,
                                   const std::string& id, Deferred)
    : id_(id), session_(session), settings_(SettingsOf(session)), link_(LinkOf(session)) {
  copyConnect(connect);
}

Tessaro_Terminal::Tessaro_Terminal(TerminalSession* session, const std::string& id, NoThread)
    : id_(id), session_(session), settings_(SettingsOf(session)), link_(LinkOf(session)) {}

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
  // No lock: nothing uses the terminal before its constructor returns (the
  // session makes it under its own lock, which the terminal's lock must not
  // follow), and its thread reads the hook without one.
  hook_.store(h, std::memory_order_release);
}

// ---- Called by the session ----

void Tessaro_Terminal::send(ContextMessageExecSend* command) {
  if (command == nullptr || command->message == nullptr) return;
  // The message is the terminal's from here: whatever does not reach the
  // connection is freed on the way out.
  std::unique_ptr<TSendMessage> msg = std::move(command->message);
  // A terminal being stopped takes no more messages, and the stop does not
  // queue behind the browser's sends for the hook.
  if (closing_.load(std::memory_order_acquire)) return;
  std::shared_lock<std::shared_mutex> g(hookLock_);
  TerminalMessageHook* h = hook_.load(std::memory_order_acquire);
  if (h == nullptr) return;
  const bool awaitsReply = msg->hasFlags(TMessage::waitReply);
  if (awaitsReply && !command->promise.empty()) keepPromise(msg.get(), command->promise);
  int r = 0;
  try {
    r = h->send(msg.get());
  } catch (...) {
    forgetPromise(msg.get());
    throw;
  }
  if (r != 0) {
    msg.release();  // the connection's now
    return;
  }
  forgetPromise(msg.get());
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

std::chrono::milliseconds Tessaro_Terminal::disconnectGrace() {
  return std::chrono::milliseconds(g_disconnectGraceMs.load());
}

void Tessaro_Terminal::setDisconnectGraceForTesting(std::chrono::milliseconds grace) {
  g_disconnectGraceMs.store(grace.count());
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
          (std::chrono::steady_clock::now() + disconnectGrace()).time_since_epoch())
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

std::shared_ptr<TerminalThreadEnd> Tessaro_Terminal::stopProgram() {
  closing_.store(true, std::memory_order_release);
  std::shared_lock<std::shared_mutex> g(hookLock_);
  TerminalMessageHook* h = hook_.load(std::memory_order_acquire);
  if (h == nullptr) return nullptr;
  std::shared_ptr<TerminalThreadEnd> end = h->threadEnd();
  h->disconnect();
  return end;
}

void Tessaro_Terminal::shutdown() {
  if (hook() == nullptr) {
    closing_.store(true, std::memory_order_release);
    return;
  }
  const std::shared_ptr<TerminalThreadEnd> end = stopProgram();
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
  withSession([&](TerminalSession& s) { s.sendResponse(writer, reply, id_); });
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
  withSession([&](TerminalSession& s) {
    s.postErrortoBrowser(text.c_str(), file.c_str(), static_cast<unsigned int>(line), function.c_str(), id_);
  });
}

void Tessaro_Terminal::sendConnErrorToBrowser(signed char code) {
  withSession([&](TerminalSession& s) { s.sendConnErrorToBrowser(static_cast<char>(code), id_); });
}

bool Tessaro_Terminal::browserAway() {
  bool away = true;
  withSession([&](TerminalSession& s) { away = s.browserAway(); });
  return away;
}

void Tessaro_Terminal::sendRemoteErrorToBrowser(const std::string& text) {
  withSession([&](TerminalSession& s) { s.sendRemoteErrorToBrowser(text, id_); });
}

void Tessaro_Terminal::getAuthArgs(tStringList* list) {
  if (list == nullptr) return;
  // A copy in name order.
  std::map<std::string, std::string> values;
  withSession([&](TerminalSession& s) { values = s.getClientCertValues(); });
  for (const auto& v : values) {
    const std::string text = v.first + "=" + v.second;
    msprintf("value: %s\n", text.c_str());
    list->AddString(text.c_str());
  }
}

std::string Tessaro_Terminal::uuid() {
  std::string id;
  withSession([&](TerminalSession& s) { id = s.uuid(); });
  return id;
}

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
