/*
 * Queues browser messages for the application server, and passes the server's messages through the
 * agent and the hooks towards the browser. Outgoing messages are taken off the queue one by one,
 * sent, given to the hooks and deleted. An incoming message first joins the collector, then is
 * either consumed here or written to the browser writer, whose content leaves at the next flush.
 * Messages that need an answer also go on a stack of plain pointers, from which the session takes
 * them and later hands them back. Where several locks are needed, the hook's comes first, then the
 * connection's, then the collector's own.
 */
#include "lib/terminal_connection.h"

#include <algorithm>
#include <string>

#include "lib/codec/buffer_writer.h"
#include "lib/codec/json_writer.h"
#include "lib/terminal.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_base/threads.h"
#include "lib_base/tvalue.h"
#include "remote/messages.h"

// ---- GarbageCollector ----

GarbageCollector::~GarbageCollector() {
  for (TReceiveMessage* m : messages_) delete m;
}

void GarbageCollector::push(TReceiveMessage* msg) {
  tCriticalSectionLock g(lock_);
  messages_.push_back(msg);
}

// Only marks the message; the deletion is left to a later run, once canFree agrees. The flags are
// read under the collector's lock, so a run on another thread cannot delete the message halfway
// through.
void GarbageCollector::setFreeable(TReceiveMessage* msg) {
  tCriticalSectionLock g(lock_);
  const bool waiting = (msg->modalLevel != nullptr && msg->modalLevel->load(std::memory_order_acquire) != 0) ||
                       msg->hasReceiveFlags(TReceiveMessage::replyExpected) || msg->isModalMessage();
  if (waiting) {
    msg->clearFlags(TMessage::pending);
  } else {
    msg->setFlags(TMessage::done);
  }
  // Stored last and with release order: a thread that loads this 1 with acquire order also sees
  // the flag change made above.
  msg->handedOver.store(1, std::memory_order_release);
}

void GarbageCollector::run() {
  tCriticalSectionLock g(lock_);
  // Walking from the back keeps the erase harmless: it shifts only entries already visited. With
  // an empty vector the test fails at once, before the unsigned index could be used after
  // wrapping.
  for (size_t i = messages_.size(); i-- > 0;) {
    TReceiveMessage* m = messages_[i];
    if (m->canFree()) {
      messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(i));
      delete m;
    }
  }
}

// Ownership passes to the caller with a true result: neither a run nor the collector's destructor
// will delete the message until it is pushed again.
bool GarbageCollector::lend(TReceiveMessage* msg) {
  tCriticalSectionLock g(lock_);
  auto it = std::find(messages_.begin(), messages_.end(), msg);
  if (it == messages_.end()) return false;
  messages_.erase(it);
  return true;
}

size_t GarbageCollector::size() {
  tCriticalSectionLock g(lock_);
  return messages_.size();
}

bool GarbageCollector::holds(TReceiveMessage* msg) {
  tCriticalSectionLock g(lock_);
  return std::find(messages_.begin(), messages_.end(), msg) != messages_.end();
}

// ---- TToskelConnectionSocket ----

namespace {

std::string TerminalCharset(TerminalThread* thread) {
  Tessaro_Terminal* t = thread != nullptr ? thread->terminal() : nullptr;
  return t != nullptr ? t->getCharset() : std::string();
}

// Released messages are deleted at each flush; an answer that runs long
// without one has them deleted whenever the collector has doubled, and never
// below this many.
constexpr size_t kCollectorFloor = 1024;

// Turns the setting into bytes, with 0 meaning no bound for zero or negative settings. The cast to
// 64 bits comes before the shift: 64 MB gives 67108864 bytes, and 4096 MB gives 4294967296, which
// 32 bits could not hold.
uint64_t PendingAnswerBound(TerminalThread* thread) {
  const int32_t mb = thread != nullptr ? thread->settings().maxPendingAnswerMB : GatewaySettings().maxPendingAnswerMB;
  return mb > 0 ? static_cast<uint64_t>(mb) << 20 : 0;
}

}  // namespace

TToskelConnectionSocket::TToskelConnectionSocket(uint16_t id, TerminalThread* thread, bool compactWriter)
    : TConnectionSocket(id, thread),
      thread_(thread),
      collectAt_(kCollectorFloor),
      pendingBound_(PendingAnswerBound(thread)) {
  trace.enabled.store(false);
  trace.threadId = thread != nullptr ? static_cast<int32_t>(thread->nThreadId.load()) : 0;
  const std::string charset = TerminalCharset(thread);
  if (compactWriter) {
    writer_ = new BufferWriter(charset);
  } else {
    writer_ = new JSON_Writer(charset);
  }
}

TToskelConnectionSocket::~TToskelConnectionSocket() {
  // These messages were never sent. They go through discard rather than a bare delete, so that the
  // terminal drops their promises as well.
  for (TSendMessage* m : queue_) discard(m);
  queue_.clear();
  delete writer_;
  writer_ = nullptr;
  // The collector deletes the received messages with itself; the stack only
  // pointed at them.
  stack_.clear();
}

TerminalMessageHook* TToskelConnectionSocket::hook() const {
  return thread_ != nullptr ? thread_->hook() : nullptr;
}

void TToskelConnectionSocket::disconnect() {
  // Another thread may be shutting the socket down to wake this one.
  if (thread_ != nullptr) {
    tCriticalSectionLock g(thread_->stateLock());
    TConnectionSocket::disconnect();
  } else {
    TConnectionSocket::disconnect();
  }
}

// The pending reply and the terminal's promise both refer to the message by its pointer, so both
// are dropped before the delete.
void TToskelConnectionSocket::discard(TSendMessage* msg) {
  if (msg == nullptr) return;
  forgetReply(msg);
  if (Tessaro_Terminal* t = thread_ != nullptr ? thread_->terminal() : nullptr) t->dropPromise(msg);
  delete msg;
}

// The lock is released before the wake, so the woken thread does not run into it. The caller must
// not touch the message after the push, as the terminal thread may already have sent and deleted
// it.
void TToskelConnectionSocket::send(TSendMessage* msg) {
  {
    tCriticalSectionLock g(lock_);
    queue_.push_back(msg);
  }
  // Exactly this program's thread, at once.
  if (thread_ != nullptr) thread_->wake();
}

size_t TToskelConnectionSocket::queued() {
  tCriticalSectionLock g(lock_);
  return queue_.size();
}

size_t TToskelConnectionSocket::stacked() {
  tCriticalSectionLock g(lock_);
  return stack_.size();
}

// The lock covers only the look at the queue and the removal, not the sending, so other threads
// can go on queueing meanwhile. An empty queue returns true before the socket is checked: a closed
// connection matters only when something is left to send.
bool TToskelConnectionSocket::processMessage() {
  for (;;) {
    {
      tCriticalSectionLock g(lock_);
      if (queue_.empty()) return true;
    }
    if (!isOpen()) throw "Connection not open in TToskelConnectionSocket::processMessage\n";
    TSendMessage* m = nullptr;
    {
      tCriticalSectionLock g(lock_);
      if (queue_.empty()) return true;
      m = queue_.front();
      queue_.pop_front();
    }
    if (m == nullptr) continue;
    try {
      SendMessage(nullptr, m);
      // Must come before discard, because the hooks and the flush still use the message and its
      // waitReply flag.
      postReturn(m);
      discard(m);
    } catch (tAssertException* e) {
      msprintf("[FATAL %u] tAssertException %s on %s at %i\n", thread_ != nullptr ? thread_->nThreadId.load() : 0u,
               e->Message(), e->File(), static_cast<int>(e->Line()));
      if (Tessaro_Terminal* t = thread_ != nullptr ? thread_->terminal() : nullptr)
        t->sendRemoteErrorToBrowser(e->Message() != nullptr ? e->Message() : "");
      // The assertion is thrown as a pointer, so this handler owns it; its text is used for the
      // log and the browser before it goes.
      delete e;
      discard(m);
      if (isOpen()) disconnect();
      return false;
    } catch (...) {
      discard(m);
      if (isOpen()) disconnect();
      throw;
    }
  }
}

void TToskelConnectionSocket::postReturn(TSendMessage* msg) {
  TerminalMessageHook* h = hook();
  TerminalHookLock hl(h);
  const int force = h != nullptr ? h->after_send(msg) : 0;
  // after_send returns 1 for a message that waits for its reply, having made it the pending reply.
  // The forced flush then answers the browser even when the server wrote nothing.
  flushMessages(force != 0);
  if (!msg->hasFlags(TMessage::waitReply)) msg->setFlags(TMessage::done);
}

// Holds the connection's lock throughout, while a hook may flush from inside its exec and so take
// the same lock again: the lock has to be re-entrant for one thread.
unsigned char TToskelConnectionSocket::ExecMessage(TReceiveMessage* msg) {
  TerminalMessageHook* h = hook();
  // The hook's lock comes first: a browser thread that works on the hooks
  // holds it before it reaches this connection's lock.
  TerminalHookLock hl(h);
  tCriticalSectionLock g(lock_);
  // Before this message joins: the link still reads it after this returns.
  collectIfGrown();
  // Owned before the agent or a hook sees it, so an exception thrown further down does not leak
  // the message.
  collector_.push(msg);
  bool forwarded = AgentExec(msg);
  // The hooks are asked only when the agent declines. Either one's yes sends the message to the
  // browser writer.
  if (!forwarded) forwarded = ClientExec(msg) != 0;
  if (forwarded) {
    trace.traceToBrowser(msg->comp, msg->msgCode);
    writer_->write_message(msg);
    boundPendingAnswer();
  }
  if (msg->isModalMessage()) {
    // A modal message that a hook answered here needs no level: nobody
    // would release it.
    if (forwarded) msg->modalLevel = doModal();
    if (msg->msgCode == MS_GUICOMMANDRUNAPP || msg->msgCode == MS_FORMACTIVATE)
      msg->receiveFlags.fetch_or(TReceiveMessage::modalReply, std::memory_order_acq_rel);
  }
  if (msg->hasReceiveFlags(TReceiveMessage::replyExpected | TReceiveMessage::replyFromBrowser)) {
    if (forwarded) {
      pushStack(msg);
      flushMessagesWithoutSemaphore(true);
    } else {
      collector_.setFreeable(msg);
    }
  } else if (!forwarded) {
    collector_.setFreeable(msg);
  } else if (msg->modalLevel != nullptr && msg->modalLevel->load(std::memory_order_acquire) != 0) {
    pushStack(msg);
    flushMessagesWithoutSemaphore(true);
  } else {
    // The flush runs the collector, so it comes before the release: this message is not yet marked
    // as handed over during that run.
    if ((msg->msgCode & BIT_COMMIT) != 0) flushMessagesWithoutSemaphore(true);
    collector_.setFreeable(msg);
  }
  return 1;
}

void TToskelConnectionSocket::pushStack(TReceiveMessage* msg) { stack_.push_back(msg); }

void TToskelConnectionSocket::collectIfGrown() {
  if (collector_.size() < collectAt_) return;
  collector_.run();
  // Doubling what survived keeps the scans rare when many messages still wait. If 700 remain, the
  // next run comes at 1400; if 300 remain, the floor of 1024 applies.
  collectAt_ = std::max(kCollectorFloor, 2 * collector_.size());
}

void TToskelConnectionSocket::boundPendingAnswer() {
  const uint64_t held = writer_->heldBytes();
  peakHeld_ = std::max(peakHeld_, held);
  // Holding exactly the bound is still allowed; only more than it ends the program.
  if (pendingBound_ == 0 || held <= pendingBound_) return;
  // A server that never ends its answer would have the host keep all of it
  // for the browser: the program ends instead, and its browser is told why.
  const std::string bound = std::to_string(pendingBound_ >> 20);
  Tessaro_Terminal* t = thread_ != nullptr ? thread_->terminal() : nullptr;
  msprintf("[WARN] Ending the program of thread '%s': its server's unfinished answer holds more than %s MB for the "
           "browser (MaxPendingAnswerMB)\n",
           t != nullptr ? t->getId().c_str() : "", bound.c_str());
  writer_->clear();
  const std::string text = "The application server's answer grew past " + bound +
                           " MB before it ended: the program was stopped.";
  throw TRemoteException(text.c_str(), "", 0);
}

bool TToskelConnectionSocket::AgentExec(TReceiveMessage* msg) {
  // Once a stop is requested, this and ClientExec both decline, so the message is not forwarded
  // and ExecMessage releases it at once.
  if (thread_ == nullptr || thread_->stopRequested()) return false;
  TerminalMessageHook* h = hook();
  if (h == nullptr || h->isReleased()) return false;
  // A file that the terminal opened itself stays here.
  int32_t handle = 0;
  if (orh::fileHandleOf(msg, &handle) && h->hasFileHandle(handle)) return false;
  Tessaro_Terminal* t = h->getTerminal();
  return t != nullptr && t->agentExec(msg);
}

unsigned char TToskelConnectionSocket::ClientExec(TReceiveMessage* msg) {
  if (thread_ == nullptr || thread_->stopRequested()) return 0;
  TerminalMessageHook* h = hook();
  if (h == nullptr || h->isReleased()) return 0;
  const int r = h->exec(msg);
  if (r != 0) return static_cast<unsigned char>(r);
  // A zero verdict means the browser will not see the message, so the reply the server waits for
  // is sent from here.
  if (msg->hasReceiveFlags(TReceiveMessage::replyExpected)) h->respondToAppServer(msg);
  return 0;
}

void TToskelConnectionSocket::append_message(TMessage* msg, bool traced) {
  tCriticalSectionLock g(lock_);
  if (traced) trace.traceToBrowser(msg->comp, msg->msgCode);
  writer_->write_message(msg);
}

void TToskelConnectionSocket::flushMessages(bool force) {
  tCriticalSectionLock g(lock_);
  flushMessagesWithoutSemaphore(force);
}

void TToskelConnectionSocket::flushMessagesWithoutSemaphore(bool force) {
  // Leaving early also keeps the pending reply for a later flush and skips the collector. A forced
  // flush goes on with an empty writer.
  if (writer_->isEmpty() && !force) return;
  // When the thread is stopping, the batch is dropped instead of sent, but the cleanup below still
  // takes place.
  if (thread_ != nullptr && !thread_->stopRequested()) {
    if (TerminalMessageHook* h = hook()) h->sendResponse(writer_, pendingReply_);
  }
  writer_->clear();
  // Cleared after the sending, so that one reply is not attached to two flushes.
  pendingReply_ = nullptr;
  collector_.run();
}

void TToskelConnectionSocket::return_message(TSendMessage* msg) {
  tCriticalSectionLock g(lock_);
  pendingReply_ = msg;
}

void TToskelConnectionSocket::forgetReply(TSendMessage* msg) {
  tCriticalSectionLock g(lock_);
  // Compares first, so that freeing one message leaves another's pending reply in place.
  if (pendingReply_ == msg) pendingReply_ = nullptr;
}

TReceiveMessage* TToskelConnectionSocket::popMessageStack() {
  tCriticalSectionLock g(lock_);
  if (stack_.empty()) return nullptr;
  TReceiveMessage* m = stack_.back();
  stack_.pop_back();
  collector_.lend(m);
  return m;
}

// Searches from the newest entry, so of several with the same handle and code the last one pushed
// is answered first.
TReceiveMessage* TToskelConnectionSocket::popMessageStack(uint16_t handle, uint16_t code) {
  tCriticalSectionLock g(lock_);
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    TReceiveMessage* m = *it;
    if (m->comp == handle && m->msgCode == code) {
      // A reverse iterator's base lies one element further on, hence the step. In a stack of A, B,
      // C with the match at B, it.base() is C and next(it).base() is B.
      stack_.erase(std::next(it).base());
      collector_.lend(m);
      return m;
    }
  }
  return nullptr;
}

void TToskelConnectionSocket::clearMessageStack() {
  tCriticalSectionLock g(lock_);
  stack_.clear();
}

void TToskelConnectionSocket::setMessageCanFree(TReceiveMessage* msg) {
  // A message the session took off the stack comes back into the
  // collector's care before it is released.
  if (!collector_.holds(msg)) collector_.push(msg);
  collector_.setFreeable(msg);
  // Clearing the in-flight bit may end the link's wait for the answer.
  if (thread_ != nullptr) thread_->wake();
}

void TToskelConnectionSocket::printMessageStack() {
  tCriticalSectionLock g(lock_);
  msprintf("Message Stack:\n");
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
    msprintf(" > %s\n", TLogMessages::getMsgString((*it)->msgCode));
}
