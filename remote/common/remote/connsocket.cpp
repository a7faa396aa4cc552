/*
 * Runs the client protocol over one socket connection. connect logs in through the registry, whose
 * factory makes the TConnectionSocketManCli, and then binds one reader to that client's outgoing
 * and incoming packs. Sending lets the message write its fields through the reader and passes the
 * payload to the registry; a message that awaits a reply reads it back through the same reader.
 * Received messages go through ExecMsg, which executes them, waits for the answer and replies
 * through RespondMessage. The id in priv_->connId is the shared state: 0 means closed.
 */
#include "remote/connsocket.h"

#include <memory>

#include "lib_base/msassert.h"
#include "lib_comm/connerror.h"
#include "remote/connreader_socket.h"
#include "remote/msgcodes.h"

void TConnectionSocketReader::read_TMemoryStream(TMemoryStream&, int, unsigned char) {
  DoAssert(CONNSOCKET_SOURCE, 208, "cannot read TMemoryStream", 0);
}

// ---- TConnectionSocketManCli ----

TConnectionSocketManCli::TConnectionSocketManCli(uint16_t id, tSocketBase* socket_, TConnectionSocket* connection_,
                                                 const char* host_, int port_)
    : tMsgManCli(id, socket_, nullptr, host_, port_), connection(connection_) {
  trace.threadId = threadId;
}

TConnectionSocketManCli::~TConnectionSocketManCli() = default;

void TConnectionSocketManCli::logExecMsg(uint16_t code, uint16_t handle) {
  if (!trace.enabled.load()) return;
  trace.getTime(false);
  msprintf("[%s] T %d\tO %4d\t%s %s\n", trace.timeText, trace.threadId, handle, "[__R]",
           TLogMessages::getMsgString(code));
}

void TConnectionSocketManCli::logSendMsg(uint16_t code, uint16_t handle, unsigned char commit) {
  if (!trace.enabled.load()) return;
  // Either the caller's commit argument or BIT_COMMIT in the code itself marks the line as
  // flushed.
  const bool flushed = commit != 0 || (code & BIT_COMMIT) != 0;
  trace.getTime(false);
  msprintf("[%s] T %d\tO %4d\t%s %s\n", trace.timeText, trace.threadId, handle, flushed ? "[SW>]" : "[S__]",
           TLogMessages::getMsgString(code));
  if (flushed) msprintf("[%s] T %d\tO %4d\t[__R] CHRONOMETER\n", trace.timeText, trace.threadId, handle);
}

void TConnectionSocketManCli::doAfterLastMsg() {
  if (connection != nullptr) connection->doAfterLastMsg();
}

namespace {
// A reply is owed by the message: the server awaits one, or a modal
// MS_FORMACTIVATE/MS_GUICOMMANDRUNAPP counts as answered.
unsigned char replyOwed(TReceiveMessage* m) {
  return m->hasReceiveFlags(TReceiveMessage::replyExpected) || m->hasReceiveFlags(TReceiveMessage::modalReply) ? 1
                                                                                                              : 0;
}

// Hands the message back to its connection however the dispatch step ends.
struct ReleaseGuard {
  TConnection* c;
  TReceiveMessage* m;
  // Calls through c unchecked, so the guard may be made only once both pointers are known to be
  // non-null.
  ~ReleaseGuard() { c->releaseReceived(m); }
};
}  // namespace

void TConnectionSocketManCli::ExecMsg(TMsgPack* msg, unsigned char& answered) {
  answered = 0;
  TConnection* c = connection;
  if (c == nullptr || c->doQuit()) return;
  TReceiveMessage* m = c->CreateReceiveMessage(msg->Handle(), msg->Code());
  if (m == nullptr) return;
  // Declared before the first step that can leave early, so each return below, and an exception,
  // still releases m, and RespondMessage can use it until the very end.
  ReleaseGuard release{c, m};

  // A result of 0 ends the step here: no waiting and no RespondMessage, only the note whether a
  // reply is owed.
  if (c->ExecMessage(m) == 0) {
    answered = replyOwed(m);
    return;
  }
  if (m->modalLevel != nullptr) {
    // Taken before the wait, so a return from inside the loop still reports it. In the other
    // branch it is taken after the wait, and a return from that loop leaves answered at 0.
    answered = replyOwed(m);
    // Other messages are processed for as long as the level is exactly 1; another value, or the
    // connection quitting, ends the wait.
    while (!c->doQuit() && m->modalLevel->load(std::memory_order_acquire) == 1) {
      if (!c->ThreadProcessMessage(false)) return;
    }
  } else {
    // Both flags must be set to wait: a message the server expects no reply to passes straight on
    // even while pending.
    while (!c->doQuit() && m->hasFlags(TMessage::pending) && m->hasReceiveFlags(TReceiveMessage::replyExpected)) {
      if (!c->ThreadProcessMessage(false)) return;
    }
    answered = replyOwed(m);
  }
  c->RespondMessage(m);
}

// ---- TConnectionSocketManager ----

TConnectionSocketManager::TConnectionSocketManager(TConnectionSocket* owner) : owner_(owner) {}

TConnectionSocketManager::~TConnectionSocketManager() = default;

// The id must not be 0, because TConnectionSocket takes a connId of 0 as closed.
uint16_t TConnectionSocketManager::NextConnID() { return 1; }

// The id is ignored, so 0 finds the client as well as 1 does; before the first client is made the
// result is null.
tMsgManCli* TConnectionSocketManager::FindConnection(uint16_t) { return current_; }

tMsgManCli* TConnectionSocketManager::GetNewMsgManCli(uint16_t id, tSocketBase* socket,
                                                      tMsgManCli::MessageCallback, const char* host_, int port_) {
  current_ = new TConnectionSocketManCli(id, socket, owner_, host_, port_);
  return current_;
}

// ---- TConnectionSocket ----

TConnectionSocket::TConnectionSocket(uint16_t id, TConnectionThread* thread_)
    : TConnection(id, thread_), priv_(new Private) {
  priv_->registry = new TConnectionSocketManager(this);
}

TConnectionSocket::~TConnectionSocket() {
  // Must come first, since it closes through the registry deleted below; priv_ goes last because
  // it holds both pointers.
  disconnect();
  delete priv_->reader;
  delete priv_->registry;
  delete priv_;
}

void TConnectionSocket::configure(const tString& host_, int port_, bool tls) {
  host = host_;
  port = port_;
  if (tls) {
    priv_->flags |= kTls;
  } else {
    // The complement is computed as an int and cut back to 8 bits; only the TLS bit is cleared, so
    // flags 0x03 become 0x01.
    priv_->flags &= static_cast<uint8_t>(~kTls);
  }
}

bool TConnectionSocket::connect(int type, const char* user, const char* computer, const char* build,
                                char* localAddr) {
  if (host.Length() == 0 || port == 0) return false;
  unsigned char error = 0;
  const int t = type | ((priv_->flags & kTls) ? login::kTlsBit : 0);
  // The release store pairs with the acquire load in isOpen, which other threads call.
  priv_->connId.store(static_cast<uint16_t>(priv_->registry->Open(t, host.c_str(), port, nullptr, &error, user,
                                                                   computer, build, localAddr)),
                      std::memory_order_release);
  // Codes above 127 turn negative here: 200 is kept as -56.
  priv_->lastError = static_cast<signed char>(error);
  // Host and port are taken back from the registry before the error check, so a refused login
  // updates them too, and the next connect without configure starts from these values.
  host = priv_->registry->Host();
  port = priv_->registry->Port();
  if (priv_->lastError != 0) throw new tConnnErrorException(static_cast<char>(priv_->lastError), CONNSOCKET_SOURCE, 199);
  TConnectionSocketManCli* cur = priv_->registry->current();
  if (isOpen() && cur != nullptr) {
    // A reader is tied to the packs of one client, so each successful login replaces it.
    delete priv_->reader;
    priv_->reader = new TConnectionSocketReader(&cur->sendMsg, &cur->recvMsg);
  }
  return isOpen();
}

void TConnectionSocket::disconnect() {
  const uint16_t id = priv_->connId.load(std::memory_order_acquire);
  // Makes a repeated call harmless, such as the destructor's after an explicit disconnect.
  if (id == 0) return;
  priv_->registry->Close(id);
  // Cleared only after Close returns, so isOpen still answers true while the connection is
  // closing.
  priv_->connId.store(0, std::memory_order_release);
}

bool TConnectionSocket::isOpen() { return priv_->connId.load(std::memory_order_acquire) != 0; }

void TConnectionSocket::checkIdle() {
  if (!isOpen()) return;
  if (TConnectionSocketManCli* cur = priv_->registry->current()) cur->CheckIdle();
}

int TConnectionSocket::idleWatchHandle() {
  if (!isOpen()) return -1;
  TConnectionSocketManCli* cur = priv_->registry->current();
  return cur != nullptr ? cur->IdleWatchHandle() : -1;
}

bool TConnectionSocket::processMessage() { return (priv_->flags & 0x01) != 0; }

TConnectionReader* TConnectionSocket::reader() { return priv_->reader; }

signed char TConnectionSocket::Send(TMessage* msg, uint16_t code, unsigned char commit) {
  TConnectionSocketManCli* cur = priv_->registry->current();
  TMsgPack* out = cur != nullptr ? &cur->sendMsg : nullptr;
  if (out != nullptr && priv_->reader != nullptr) {
    // The reader writes into this same pack, so fields left from the previous message would
    // otherwise precede the new ones.
    out->Clear();
    msg->write_conn(priv_->reader);
  }
  const int r = priv_->registry->Send(0, msg->comp, code, out != nullptr ? out->Payload() : nullptr,
                                      out != nullptr ? static_cast<int>(out->PayloadSize()) : 0, commit);
  // Stored before the throw, so the exception and lastError() carry the same code.
  priv_->lastError = static_cast<signed char>(priv_->registry->ConnLastError(0));
  if (r < 0) throw new tConnnErrorException(priv_->lastError, CONNSOCKET_SOURCE, 324);
  return priv_->lastError;
}

signed char TConnectionSocket::_SendMessage(TMessage* msg) {
  const bool awaits = msg->hasFlags(TMessage::waitReply);
  signed char r = Send(msg, msg->msgCode, awaits ? 1 : 0);
  // The reply's fields overwrite members of the same message object, read from the client's
  // incoming pack once Send has returned.
  if (awaits && priv_->reader != nullptr) msg->read_conn(priv_->reader);
  return r;
}

int TConnectionSocket::SendMessage(TMessageHook* hook, TSendMessage* msg) {
  TConnection::SendMessage(hook, msg);
  _SendMessage(msg);
  return priv_->lastError;
}

int TConnectionSocket::RespondMessage(TReceiveMessage* msg) {
  if (!doQuit() && msg->hasReceiveFlags(TReceiveMessage::replyExpected)) {
    msg->msgCode = MS_RETURN;
    // Without this flag _SendMessage neither commits nor tries to read an answer to the reply.
    msg->clearFlags(TMessage::waitReply);
    _SendMessage(msg);
  }
  // Asked again because the connection may have begun to quit during the send; the base step also
  // runs for messages that needed no reply.
  if (!doQuit()) TConnection::RespondMessage(msg);
  return priv_->lastError;
}
