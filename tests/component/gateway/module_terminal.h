// A terminal double for the running module: it plays a small program without
// an application server. On connect it greets the browser; a send of a server
// method call (0xA258) is answered with twice its method number and followed
// by a question (0x2257) that waits for the browser; the browser's answer is
// echoed back as a note. What it is asked is written to a journal the test
// reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context_message.h"
#include "lib/application.h"
#include "lib/codec/buffer_writer.h"
#include "lib/codec/json_writer.h"
#include "lib/orvelle_session.h"
#include "lib/terminal.h"
#include "remote/messages.h"

namespace gateway {

// One journal serves the whole process, with every access to its entries under one lock. Entries
// stay until clear(), so a wait can be met by a line left from an earlier step.
class ModuleJournal {
 public:
  static ModuleJournal& get() {
    static ModuleJournal j;
    return j;
  }
  void add(const std::string& e) {
    {
      std::lock_guard<std::mutex> g(lock_);
      events_.push_back(e);
    }
    // Notified after the lock's scope has ended, so a woken waiter does not run straight into a
    // lock still held here.
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    events_.clear();
  }
  // Returns a copy, so the caller can walk it while other threads go on adding.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  // The bound only keeps a broken build from hanging the run.
  bool waitFor(const std::string& e) {
    std::unique_lock<std::mutex> g(lock_);
    // The predicate runs before the first sleep, so an entry added before the call is found at
    // once. The whole line must match, not a part of it.
    return cv_.wait_for(g, std::chrono::seconds(120), [&] {
      for (const auto& x : events_)
        if (x == e) return true;
      return false;
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Codes and handles the double speaks.
constexpr uint16_t kNoteComp = 5;
constexpr uint16_t kQuestionComp = 6;
constexpr int32_t kGreeting = 77;
constexpr int32_t kEcho = 78;

inline void addText(tVariantList& l, const std::string& s) {
  auto* v = new tVariant();
  v->ValueType('C');
  v->String() = tString(s.c_str());
  l.Add(v);
}

inline void addNumber(tVariantList& l, double n) {
  auto* v = new tVariant();
  v->ValueType('N');
  v->value.n = n;
  l.Add(v);
}

class ModuleTerminal : public Tessaro_Terminal {
 public:
  ModuleTerminal(Orvelle_Session* s, ContextMessageExecConnect* c, const std::string& id)
      : Tessaro_Terminal(s, id, NoThread{}) {
    // Kept for send(), which hands it to the writer of each question.
    charset_ = c->charset.empty() ? "ISO-8859-1" : c->charset;
    ModuleJournal::get().add("connect " + id + " " + c->program);
    ORH_MESSAGE_MS_METHODCALL hello(kNoteComp);
    hello.methodId = kGreeting;
    addText(hello.params, "hello " + c->program);
    session_->sendResponse(&hello, id_);
  }
  // Frees only the questions still unanswered; popped ones belong to answered_, so none is deleted
  // twice.
  ~ModuleTerminal() override {
    for (TReceiveMessage* m : stack_) delete m;
  }

  static Tessaro_Terminal* make(Orvelle_Session* s, ContextMessageExecConnect* c, const std::string& id) {
    return new ModuleTerminal(s, c, id);
  }

  // A call of method 21 is journalled as 21 and gets the result 42. Any other message is
  // journalled as -1 and gets neither a kept promise nor a question.
  void send(ContextMessageExecSend* c) override {
    std::unique_ptr<TSendMessage> owned = std::move(c->message);
    auto* call = dynamic_cast<MESSAGE_MS_SRVMETHODCALL2*>(owned.get());
    ModuleJournal::get().add("send " + id_ + " " + c->promise + " " + std::to_string(call ? call->methodId : -1));
    if (call == nullptr) return;
    keepPromise(call, c->promise);
    addNumber(call->result, call->methodId * 2);

    auto* question = new ORH_MESSAGE_MS_METHODCALL2(kQuestionComp);
    question->methodId = 9;
    addText(question->params, "how many?");
    {
      // Pushed before the response goes out, so that even the quickest answer finds its question
      // on the stack.
      std::lock_guard<std::mutex> g(stackLock_);
      stack_.push_back(question);
    }
    std::unique_ptr<MessageWriter> w;
    // Type 1 gets the binary writer; any other type, or no application at all, gets JSON.
    if (app != nullptr && app->websocketType() == 1) {
      w = std::make_unique<BufferWriter>(charset_);
    } else {
      w = std::make_unique<JSON_Writer>(charset_);
    }
    w->write_message(question);
    session_->sendResponse(w.get(), call, id_);
  }

  TReceiveMessage* popMessageStack() override {
    std::lock_guard<std::mutex> g(stackLock_);
    if (stack_.empty()) return nullptr;
    TReceiveMessage* m = stack_.back();
    stack_.pop_back();
    // The caller gets a bare pointer while the terminal keeps ownership until its own end, so
    // send() may still be writing a question that has just been popped.
    answered_.emplace_back(m);
    return m;
  }
  TReceiveMessage* popMessageStack(uint16_t handle, uint16_t code) override {
    std::lock_guard<std::mutex> g(stackLock_);
    // Searches from the newest, so of two equal questions the later one is taken.
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if ((*it)->comp == handle && (*it)->msgCode == code) {
        TReceiveMessage* m = *it;
        // erase() needs a forward iterator, and a reverse one's base() lies one element further
        // on. With A, B, C and it at B, it.base() is C and std::next(it).base() is B.
        stack_.erase(std::next(it).base());
        answered_.emplace_back(m);
        return m;
      }
    }
    return nullptr;
  }

  void respond(ContextMessageExecRespond* c) override {
    auto* answer = dynamic_cast<MESSAGE_MS_METHODCALL2*>(c->pending);
    std::string value = "?";
    if (answer != nullptr && answer->result.Count() > 0 && answer->result[0]->Type() == 'N') {
      // The cast drops the fraction: 7.9 is echoed as "7". An answer without a number in first
      // place stays "?".
      value = std::to_string(static_cast<int>(answer->result[0]->Numeric()));
    }
    ModuleJournal::get().add("respond " + id_ + " " + value);
    ORH_MESSAGE_MS_METHODCALL echo(kNoteComp);
    echo.methodId = kEcho;
    addText(echo.params, value);
    session_->sendResponse(&echo, id_);
  }

  void disconnect() override { ModuleJournal::get().add("disconnect " + id_); }

 private:
  // Guards stack_ and answered_ together, so a question moves from one to the other in one step.
  std::mutex stackLock_;
  std::vector<TReceiveMessage*> stack_;
  std::vector<std::unique_ptr<TReceiveMessage>> answered_;
};

}  // namespace gateway
