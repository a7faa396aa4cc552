/*
 * Holds what a connection does unless a derived class replaces it: flag bits and modal levels kept
 * in atomics, and the handling of received messages. ExecMessage settles quit and flush messages
 * itself and prepares the others, taking a modal level for modal ones. A flush drives the thread's
 * own loop through ThreadProcessMessage while the exec semaphore bit is up.
 */
#include "remote/connection.h"

#include "lib_base/services.h"
#include "remote/msgcodes.h"

TConnection::TConnection(uint16_t id_, TConnectionThread* thread_) : state_(new State) {
  state_->id = id_;
  state_->thread = thread_;
  for (TModalLevel& m : state_->modal) m.store(0);
}

TConnection::~TConnection() { delete state_; }

void TConnection::setDoQuit(bool on) {
  if (on) {
    state_->flags.fetch_or(kQuit, std::memory_order_acq_rel);
  } else {
    state_->flags.fetch_and(static_cast<uint8_t>(~kQuit), std::memory_order_acq_rel);
  }
}

TModalLevel* TConnection::doModal() {
  for (TModalLevel& m : state_->modal) {
    // A failed exchange writes the value it found into its first argument, so this must start at 0
    // again for each level.
    uint8_t free = 0;
    if (m.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) return &m;
  }
  msprintf("[WARN] All %d modal levels are open; the message waits without one\n", kModalLevels);
  return nullptr;
}

bool TConnection::ThreadProcessMessage(bool skipQueue) {
  TConnectionThread* t = state_->thread;
  if (t == nullptr || t->getStatus() != kThreadRunning || doQuit()) return false;
  return t->processMessage(skipQueue);
}

TReceiveMessage* TConnection::CreateReceiveMessage(uint16_t handle, uint16_t code) {
  return TReceiveMessage::CreateMessage(handle, code, reader());
}

unsigned char TConnection::ExecMessage(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_QUIT:
      setDoQuit(true);
      // Cleared before the throw, since nothing after it runs.
      msg->clearFlags(TMessage::pending);
      throw TQuitException();
    case MS_FLUSHMESSAGES:
      if (pendingFlush()) flushMessages(true);
      RespondMessage(msg);
      msg->clearFlags(TMessage::pending);
      // The release store comes last, so a thread that reads handedOver with acquire also sees the
      // flag changes above.
      msg->handedOver.store(1, std::memory_order_release);
      return 0;
    default:
      break;
  }
  if (msg->isModalMessage()) {
    msg->modalLevel = doModal();
    if (msg->msgCode == MS_GUICOMMANDRUNAPP || msg->msgCode == MS_FORMACTIVATE) msg->receiveFlags.fetch_or(TReceiveMessage::modalReply);
  }
  if (msg->modalLevel != nullptr || msg->hasReceiveFlags(TReceiveMessage::replyExpected) ||
      (msg->msgCode & BIT_COMMIT) != 0)
    flushMessages(true);
  return 1;
}

int TConnection::SendMessage(TMessageHook*, TSendMessage*) { return 0; }

int TConnection::RespondMessage(TReceiveMessage* msg) {
  if (msg->hasReceiveFlags(TReceiveMessage::replyExpected) || msg->msgCode == MS_FORMACTIVATE) msg->setFlags(TMessage::done);
  return 0;
}

void TConnection::postReturn(TSendMessage* msg) {
  flushMessages(false);
  if (!(msg->hasFlags(TMessage::waitReply) && !msg->canFree())) msg->setFlags(TMessage::done);
}

bool TConnection::processMessage() { return true; }

void TConnection::releaseReceived(TReceiveMessage* msg) { delete msg; }

void TConnection::doAfterLastMsg() {}

bool TConnection::isOpen() { return !doQuit(); }

// Once the semaphore bit is down the flush is settled, and the bit is raised again for the next
// one. When ThreadProcessMessage returns false, the flush stays pending and a later call resumes
// it. The argument has no effect here.
void TConnection::flushMessages(bool) {
  if (!pendingFlush()) return;
  while (execMessageSemaphore()) {
    if (!ThreadProcessMessage(true)) return;
  }
  setPendingFlush(false);
  holdExecSemaphore();
}
