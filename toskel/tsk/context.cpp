/*
 * Carries a context through its life: taken from free, locked and run for one message at a time,
 * and closed back to free. Requests leave as messages posted to a handle, and their completions
 * return through evaluate, which passes them to the handle's protocol layers or, without layers,
 * straight to execMessage. One handle is the primary, and losing it ends the context's connection.
 * Closes of layered handles are queued and carried out once the layers have returned or the
 * context is unlocked. FIND_LOCK_CONTEXT is the way in for a thread that knows only an id: it
 * locks, marks the context running and undoes both at the end of its scope.
 */
#include "tsk/context.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <sstream>

#include "tsk/IpcSimplex.h"
#include "tsk/core_diag.h"
#include "tsk/lnx_engine.h"
#include "tsk/lnx_socket.h"
#include "tsk/logical_protocols.h"

namespace Tessaro {

namespace {
// Drops the first four characters of the formatted number; substr throws if the text is shorter
// than that.
std::string number(uint64_t id) { return Super_Context::contextNumber(id).substr(4); }

bool traceOn() { return Super_Context::s_logContextMessage; }
// Read and write requests are traced under either switch; closes, connects and locking only under
// the first.
bool traceIoOn() { return Super_Context::s_logContextMessage || Super_Context::s_logLpMessage; }

// A connect request's room (its target or IPC request is copied into it),
// and the smallest buffer an IPC connection asks for.
constexpr unsigned long kConnectRequestSize = 20480;
}  // namespace

// ----------------------------------------------------------------- Context_t

Context_t::Context_t(Context_Manager_t* manager) : contextManager(manager) {}

// The destructor runs the ordinary close, which does nothing for a context that is already free.
Context_t::~Context_t() { Close(); }

const char* Context_t::sideName(int side) {
  switch (side) {
    case SIDE_TOSKEL: return "Toskel";
    case SIDE_APPLICATION: return "Ziririzoz DIZORIZADA";
    default: return "unknown";
  }
}

// Takes a free context under a new id and refuses one in any other state. The test and the store
// of the status are separate steps and no lock is taken here, so the caller must have the slot to
// itself. A given handle is bound both ways: it learns the context's id and becomes the primary.
// Without one the primary stays 0 until SocketHandleConnect sets it.
bool Context_t::setInUse(uint64_t newId, Message_Pool_t* pool, Handle_t* handle) {
  if (status.load() != CTX_FREE) return false;
  id = newId;
  primaryHandle = 0;
  status = CTX_IDLE;
  messagePool = pool;
  if (handle != nullptr) {
    handle->contextId = newId;
    primaryHandle = handle->id.load();
  }
  return true;
}

void Context_t::CallInit(bool reused) {
  // Reset before Init, so that a value Init sets is kept and one from an earlier use is not.
  lastEvaluate = Toskel::CONTEXT_EVALUATE_CONTINUE;
  Init(reused);
}

void Context_t::unlock() {
  // Queued closes run while the lock is still held, so the next owner does not find handles that
  // the last one let go.
  closeLetGo();
  // Cleared before the unlock; afterwards it could wipe out the entry of the next owner.
  ownerThread = 0;
  lock.unlock();
}

// Binds the handle to this context and posts the message. On failure the message is given back
// here, so a caller must not free it again, only release the lock it holds on it. The handle's own
// error is returned, or -11 when there is no handle.
int Context_t::MessageSend(Message_t* message, Handle_t* handle) {
  if (handle == nullptr) {
    message->freeForUse();
    return -11;
  }
  handle->contextId = id.load();
  message->manager = contextManager;
  int r = handle->Post_Message(message);
  if (r != 0) message->freeForUse();
  return r;
}

Message_t* Context_t::getMessageLocked(unsigned long len) {
  return messagePool ? messagePool->getMessageLocked(len) : nullptr;
}

// Builds the completion of a read that brought 0 bytes, without any input or output taking place.
// It is returned unlocked and not posted, for the caller to pass on; null when no message can be
// had.
Message_t* Context_t::endOfStreamMessage(Context_Manager_t* manager, uint64_t handleId) {
  Message_t* m = getMessageLocked(1);
  if (m == nullptr) return nullptr;
  m->type = MSG_TYPE_READ;
  m->manager = manager;
  m->IoResult = 0;
  m->handleId = handleId;
  m->transferred = 0;
  m->unlock();
  return m;
}

// Posts a read directly to the handle, past any protocol layers. Gives -1 without a message pool,
// -2 without a handle, -3 without a message, otherwise what MessageSend returns. Success means
// only that the read was posted; its data comes later in a message for evaluate.
int Context_t::HandleExecuteRead(Handle_t* handle, uint64_t* msgId, uint64_t len) {
  if (messagePool == nullptr) return -1;
  if (handle == nullptr) return -2;
  Message_t* m = messagePool->getMessageLocked(0);
  if (m == nullptr) return -3;
  m->deferBuffer(len);
  m->type = MSG_TYPE_READ;
  m->handleId = handle->id.load();
  m->IoResult = 0;
  m->transferred = 0;
  m->logFlag = contextManager ? contextManager->logEnabled() : false;
  const uint64_t mid = m->id.load();
  // Stored before the send, so the caller's variable is set even if another thread handles the
  // completion before this call returns.
  if (msgId) *msgId = mid;
  int r = MessageSend(m, handle);
  if (traceIoOn())
    logRequest(__FILE__, __LINE__, "Read", handle->id.load(), mid, MSG_TYPE_READ, r, len, nullptr);
  // The lock taken with the message is held across the send and the trace line, and is released
  // here on success and failure alike.
  m->unlock();
  return r;
}

int Context_t::HandleExecuteWrite(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t len) {
  return HandleExecuteWrite(handle, msgId, data, len, nullptr, nullptr, 0);
}

int Context_t::HandleExecuteWrite(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t len,
                                  const std::shared_ptr<const void>& owner, const char* tail, uint64_t tailSize) {
  // The first part is copied into the message, but the tail is only pointed to. The owner stored
  // beside it keeps that memory alive for as long as the message holds it. An empty or null tail
  // leaves a plain write.
  return postWrite(handle, msgId, data, len, [&](Message_t* m) {
    if (tailSize > 0 && tail != nullptr) {
      m->tailOwner = owner;
      m->tail = tail;
      m->tailSize = tailSize;
    }
  });
}

// Sends the data and then count bytes of a file from offset. Only the descriptor's number is
// stored, so the owner must keep the file open until the write is done. A handle of another type
// gives -1, while a null one goes on to postWrite and gives -2.
int Context_t::HandleExecuteWriteFile(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t len,
                                      const std::shared_ptr<const void>& owner, int fd, int64_t offset,
                                      uint64_t count) {
  // Only a socket of the engine sends from a file.
  if (handle != nullptr && handle->type.load() != HND_TYPE_TCP) return -1;
  return postWrite(handle, msgId, data, len, [&](Message_t* m) {
    if (count > 0 && fd >= 0) {
      m->tailOwner = owner;
      m->tailFile = fd;
      m->tailOffset = offset;
      m->tailSize = count;
    }
  });
}

// The common path of the writes. It fails like HandleExecuteRead, and with -22 for a handle whose
// id is 0, before a message is taken. The bytes of data are copied, so the caller may reuse its
// buffer on return; addTail runs while the message is still locked and unsent.
int Context_t::postWrite(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t len,
                         const std::function<void(Message_t*)>& addTail) {
  if (messagePool == nullptr) return -1;
  if (handle == nullptr) return -2;
  if (handle->id.load() == 0) return -22;
  Message_t* m = messagePool->getMessageLocked(len);
  if (m == nullptr) return -3;
  m->type = MSG_TYPE_WRITE;
  m->handleId = handle->id.load();
  m->IoResult = 0;
  m->transferred = 0;
  if (len > 0 && data != nullptr) memcpy(m->data, data, len);
  addTail(m);
  // Read before the send, because a failed send has already given the message back.
  const uint64_t mid = m->id.load();
  if (msgId) *msgId = mid;
  int r = MessageSend(m, handle);
  if (traceIoOn())
    logRequest(__FILE__, __LINE__, "Write", handle->id.load(), mid, MSG_TYPE_WRITE, r, len, data);
  m->unlock();
  return r;
}

int Context_t::HandleExecuteRead(Handle_t* handle, uint64_t len) {
  uint64_t mid = 0;
  return HandleExecuteRead(handle, &mid, len);
}

int Context_t::HandleExecuteWrite(Handle_t* handle, const char* data, uint64_t len) {
  uint64_t mid = 0;
  return HandleExecuteWrite(handle, &mid, data, len);
}

// Enters at the protocol layers when the handle has them, whereas HandleExecuteRead goes below
// them. An unknown id is passed on as a null handle and comes back as an error from there.
int Context_t::HandleRead(uint64_t handleId, uint64_t len) {
  Handle_t* h = contextManager->findHandleToUse(handleId);
  if (h != nullptr && h->logicalProtocols() != nullptr)
    return static_cast<int>(h->logicalProtocols()->HandleRead(len, nullptr));
  return HandleExecuteRead(h, len);
}

// Chooses between layers and handle as HandleRead does. Application data must come this way on a
// layered handle, or it would reach the socket without the layers' handling.
int Context_t::HandleWrite(uint64_t handleId, const char* data, uint64_t len) {
  Handle_t* h = contextManager->findHandleToUse(handleId);
  if (h != nullptr && h->logicalProtocols() != nullptr)
    return static_cast<int>(h->logicalProtocols()->HandleWrite(data, len, nullptr));
  return HandleExecuteWrite(h, data, len);
}

// Returns 2 for a negative time, 1 for an unknown handle and 0 once set. The timer set here is
// what evaluate looks at when a read completes.
int Context_t::HandleSetReceiveTimeout(uint64_t handleId, int seconds) {
  if (seconds < 0) return 2;
  Handle_t* h = contextManager->findHandleToUse(handleId);
  if (h == nullptr) return 1;
  h->setReceiveTimeout(this, seconds);
  return 0;
}

Logical_Protocol* Context_t::findProtocol(uint64_t handleId, Protocol_Type_e type, Protocol_Type_e subType) {
  Handle_t* h = contextManager->findHandleToUse(handleId);
  if (h == nullptr || h->logicalProtocols() == nullptr) return nullptr;
  return h->logicalProtocols()->findProtocol(type, subType);
}

void Context_t::closeHandleNow(Handle_t* handle) {
  if (traceOn())
    logRequest(__FILE__, __LINE__, "Close", handle->id.load(), 0, MSG_TYPE_NULL, 0, 0, nullptr);
  handle->Close(false, true);
}

// A layered handle is only queued unless now is set, because the call may come from inside those
// very layers. The primary is cleared at once in either case, and 1 tells the caller that it was
// the primary. With primary 7, HandleClose(7, false) queues 7, clears the primary and reports the
// end; the later HandleClose(7, true) finds primary 0, closes the handle and returns 0, so the end
// is not reported twice.
int Context_t::HandleClose(uint64_t handleId, bool now) {
  Handle_t* h = contextManager ? contextManager->findHandle(handleId, false) : nullptr;
  if (h != nullptr) {
    if (now || h->logicalProtocols() == nullptr) closeHandleNow(h);
    else handlesToClose.push_back(handleId);
  }
  if (handleId == primaryHandle.load()) {
    primaryHandle = 0;
    connectionEnded();
    return 1;
  }
  return 0;
}

// Must run with the context locked, since it runs the layers and changes the context's handles. A
// null message ends the context. A message whose handle has gone still reaches execMessage, marked
// with MSG_IORESULT_NO_HANDLE, so that the context can react to the loss.
Toskel::Context_Evaluate_e Context_t::evaluate(Message_t* m) {
  if (m == nullptr) return Toskel::CONTEXT_EVALUATE_DONE;
  Handle_t* h = contextManager->findHandle(m->handleId.load());
  if (h == nullptr) {
    m->IoResult = MSG_IORESULT_NO_HANDLE;
    if (traceOn()) logMessage(__FILE__, __LINE__, m);
    return static_cast<Toskel::Context_Evaluate_e>(execMessage(m));
  }
  // A read that completes before the receive timer fires cancels it. If the timer did fire, a
  // timeout result is renamed so that the context's own limit can be told from another receive
  // timeout; other results stay as they are.
  if (h->type.load() == HND_TYPE_TCP && m->type == MSG_TYPE_READ && h->recvTimer->configured.load()) {
    if (!h->recvTimer->fired.load()) h->recvTimer->cancel();
    else if (m->IoResult == MSG_IORESULT_RECV_TIMEOUT) m->IoResult = MSG_IORESULT_CTX_RECV_TIMEOUT;
  }
  if (m->type == MSG_TYPE_WRITE) h->writeCompleted(m);
  // Without layers the result goes back unchanged and nothing queued is closed here; that waits
  // for unlock or for the end of the FIND_LOCK_CONTEXT.
  if (h->logicalProtocols() == nullptr) {
    if (traceOn()) logMessage(__FILE__, __LINE__, m);
    return static_cast<Toskel::Context_Evaluate_e>(execMessage(m));
  }
  // Remembered before the layers run, since HandleClose zeroes the primary even when it only
  // queues the close. A change from 7 to 0 shows that the connection went in this call, while a
  // context that had no primary to begin with may still continue.
  const uint64_t primary = primaryHandle.load();
  int result = h->logicalProtocols()->execMessage(m);
  closeLetGo();
  // A context that let its own connection go during this evaluation (a
  // layer may still answer "keep" for it, as after a WebSocket close) has
  // nothing left to wait for: kept, it would stay idle for ever in its slot.
  if (result == Toskel::CONTEXT_EVALUATE_CONTINUE && primary != 0 && primaryHandle.load() == 0)
    result = Toskel::CONTEXT_EVALUATE_DONE;
  return static_cast<Toskel::Context_Evaluate_e>(result);
}

void Context_t::closeLetGo() {
  // Taken out before closing: a close never queues again, but the list is
  // left empty whatever a close does.
  while (!handlesToClose.empty()) {
    // Closing can lead to further closes being asked for; they land in the emptied member list,
    // not in the one being walked, and the outer loop picks them up.
    std::vector<uint64_t> ids;
    ids.swap(handlesToClose);
    for (const uint64_t handleId : ids) {
      // Its last writes (a close frame) go out first: posted off an engine
      // thread they still wait for the engine, which a close would drop.
      if (Handle_t* h = contextManager != nullptr ? contextManager->findHandle(handleId, false) : nullptr)
        SocketSendQueued(h);
      // Must pass true: with false a layered handle would be queued again and the outer loop would
      // not end.
      HandleClose(handleId, true);
    }
  }
}

void Context_t::Close() {
  // The lock is recursive, so a thread that already holds the context may close it.
  std::lock_guard<std::recursive_mutex> g(lock);
  // Makes a second close harmless, including the one from the destructor.
  if (status.load() == CTX_FREE) return;
  if (contextManager == nullptr) {
    TSK_CORE_LOG(core_diag::LV_W, "TCT", __LINE__, "warning, ctx:" << number(id.load()) << " with ctx mng NULL");
    return;
  }
  if (Handle_t* h = contextManager->findHandle(primaryHandle.load(), false)) {
    if (traceOn())
      Super_Context::log(__FILE__, __LINE__, "context(%llu), Close handle(%llu)",
                         static_cast<unsigned long long>(id.load()),
                         static_cast<unsigned long long>(h->id.load()));
    h->Close(false, true);
    primaryHandle = 0;
  }
  // Called even if the primary handle was already gone, so the end is signalled on this path too.
  connectionEnded();
  // Out of the index and without its id before it is free: once free another
  // thread can take it under a new id, which a later reset would wipe out.
  if (Context_Pool_t* pool = contextManager->getContextPool()) pool->forgetId(this, id.load());
  id = 0;
  status = CTX_FREE;
}

// ------------------------------------------------------ outgoing connections

namespace {
const char* const kSource = "toskel/tsk/context";
}

// Prepares a handle for an outgoing connection and returns its id, or 0 on failure, after closing
// a handle it had already obtained. Nothing is connected yet: the id goes to SocketHandleConnect.
uint64_t Context_t::SocketHandleCreate(Logical_Protocols_Parms* parms, Handle_Type_e type) {
  Handle_t* h = contextManager->getHandleToUse(HND_CONNECTING, type);
  if (h == nullptr) {
    core_diag::errorLine(-1, kSource, __LINE__, "no handle for an outgoing connection");
    return 0;
  }
  h->outgoing = true;
  h->protocolParms = parms;
  if (type == HND_TYPE_IPC) {
    if (!contextManager->startIpc() || h->newIpcAsyncSocket() == nullptr) {
      core_diag::errorLine(-9999, kSource, __LINE__, "impossible to create a new IpcAsyncSocket class");
      h->Close(false, true);
      return 0;
    }
    h->allocateLogicalProtocols(this);
    return h->id.load();
  }
  if (type != HND_TYPE_TCP) {
    core_diag::errorLine(-1, kSource, __LINE__, "no handle for an outgoing connection");
    h->Close(false, true);
    return 0;
  }
  // With no family configured an IPv6 socket is made; otherwise the configured family is used.
  int family = IPV_familyClient == AF_UNSPEC ? AF_INET6 : IPV_familyClient;
  const int r = SocketCreate(h, false, nullptr, 0, contextManager, family);
  if (r != 0 || h->socket.load() == -1) {
    core_diag::errorLine(r, kSource, __LINE__, "socket of an outgoing connection");
    h->Close(false, true);
    return 0;
  }
  h->allocateLogicalProtocols(this);
  return h->id.load();
}

// Posts a connect request; 0 means posted, not connected. For TCP the number is a port, for IPC
// the wanted buffer size. Once the id is known to be nonzero, a failure also closes the handle
// through HandleClose, which may end the context's connection if it was the primary. Gives -10 for
// id 0, -20 without a message, -21 for an unknown handle.
int Context_t::SocketHandleConnect(uint64_t handleId, const char* hostOrName, unsigned long portOrSize, bool flag) {
  if (handleId == 0) return -10;
  Message_t* m = getMessageLocked(kConnectRequestSize);
  if (m == nullptr) {
    HandleClose(handleId, false);
    return -20;
  }
  Handle_t* h = contextManager->findHandleToUse(handleId);
  if (h == nullptr) {
    // This message was not sent, so it is unlocked and given back here; after a failed MessageSend
    // only the unlock is left to do.
    m->unlock();
    m->freeForUse();
    HandleClose(handleId, false);
    return -21;
  }
  // The first connection of a context without a primary takes that place. A context serving an
  // accepted connection keeps its own, so losing the outgoing one does not end it.
  if (primaryHandle.load() == 0) primaryHandle = handleId;
  const uint64_t bound = h->contextId.load();
  // A different binding is only logged; MessageSend then binds the handle to this context anyway.
  if (bound != 0 && bound != id.load())
    core_diag::errorLine(0, kSource, __LINE__, "CTX %10p HND: %10p tinha ctxid %llu != %llu", static_cast<void*>(this),
                         static_cast<void*>(h), static_cast<unsigned long long>(bound),
                         static_cast<unsigned long long>(id.load()));
  m->type = MSG_TYPE_CONNECT;
  m->handleId = handleId;
  m->IoResult = 0;
  m->transferred = 0;
  if (h->type.load() == HND_TYPE_IPC) {
    IPC::CONN_MESSAGE request{};
    // Raises small sizes to the minimum: 4096 becomes 20480, while 65536 stays.
    request.bufferSize = portOrSize < kConnectRequestSize ? kConnectRequestSize : portOrSize;
    request.flag = flag ? '1' : '0';
    // A name too long for the field is cut and still terminated; a null name becomes an empty one.
    snprintf(request.name, sizeof request.name, "%s", hostOrName != nullptr ? hostOrName : "");
    memcpy(m->data, &request, sizeof request);
    if (traceOn())
      Super_Context::log(__FILE__, __LINE__, "IPC connection request to (%s), handle(%llu)", request.name,
                         static_cast<unsigned long long>(handleId));
    h->setSideForLogicalProtocols(false);
    const int r = MessageSend(m, h);
    m->unlock();
    if (r != 0) HandleClose(handleId, false);
    return r;
  }
  struct Target {
    // Only the pointer is copied into the message, not the text, so the caller's string must stay
    // valid until the request has been handled.
    const char* host;
    int32_t port;
  } target{hostOrName, static_cast<int32_t>(portOrSize)};
  memcpy(m->data, &target, sizeof target);
  if (traceOn())
    Super_Context::log(__FILE__, __LINE__, "TCP connection request to (%s:%d), handle(%llu)", hostOrName,
                       static_cast<int>(portOrSize), static_cast<unsigned long long>(handleId));
  h->setSideForLogicalProtocols(false);
  const int r = MessageSend(m, h);
  m->unlock();
  if (r != 0) HandleClose(handleId, false);
  return r;
}

// Writes address and port as text, cut to the room given. Both outputs are emptied first, so port
// 0, which gives -1, leaves empty strings where there is room for them. A family other than
// AF_INET is read as IPv6, so the caller must pass nothing else.
int Context_t::getHostAddress(const sockaddr* address, char* host, size_t hostLength, char* port, size_t portLength) {
  if (hostLength) host[0] = 0;
  if (portLength) port[0] = 0;
  const bool v4 = address->sa_family == AF_INET;
  const uint16_t p = v4 ? ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port)
                        : ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  if (p == 0) return -1;
  // Called for every accepted request: no formatting, and inet_ntop keeps no
  // static buffer.
  char text[INET6_ADDRSTRLEN] = "";
  if (v4) {
    // Dotted decimal as inet_ntop writes it, which formats through sprintf.
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    char* at = text;
    // Takes the bytes from the highest down: 0xC0A8010A gives 192, 168, 1 and 10, written as
    // 192.168.1.10. The longest result has 15 characters and fits with its terminator.
    for (int shift = 24; shift >= 0; shift -= 8) {
      at = std::to_chars(at, text + sizeof text, (a >> shift) & 0xFF).ptr;
      if (shift > 0) *at++ = '.';
    }
    *at = '\0';
  } else inet_ntop(address->sa_family, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  auto copy = [](char* to, size_t room, const char* from, size_t length) {
    if (room == 0) return;
    // Leaves one byte for the terminator: with room 4, the port 8080 is written as 808.
    const size_t n = length < room - 1 ? length : room - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
  };
  copy(host, hostLength, text, std::strlen(text));
  // A port has at most five digits. to_chars adds no terminator, which is why the length is passed
  // on.
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, p).ptr;
  copy(port, portLength, digits, static_cast<size_t>(end - digits));
  return 0;
}

int Context_t::getLocalHostAddress(uint64_t handleId, char* host, size_t hostLength, char* port, size_t portLength) {
  Handle_t* h = contextManager->findHandle(handleId);
  // Also -1, as for port 0, but here host and port are left unwritten, so a caller must not read
  // them after a failure.
  if (h == nullptr) return -1;
  return getHostAddress(reinterpret_cast<const sockaddr*>(&h->localAddress), host, hostLength, port, portLength);
}

int Context_t::getRemoteHostAddress(uint64_t handleId, char* host, size_t hostLength, char* port, size_t portLength) {
  Handle_t* h = contextManager->findHandle(handleId);
  if (h == nullptr) return -1;
  return getHostAddress(reinterpret_cast<const sockaddr*>(&h->peerAddress), host, hostLength, port, portLength);
}

// --------------------------------------------------------- context locking

FIND_LOCK_CONTEXT::FIND_LOCK_CONTEXT(Context_Manager_t* mgr, uint64_t id, Context_t::THREAD_SIDE side,
                                     bool quiet, bool tryLock, bool tryLockAvoidDeadlock)
    : quiet(quiet) {
  // The outcome is left in result: 0 locked, 1 not found or now under another id, 2 or 5 busy, 3
  // free, 4 already running, 6 no manager, 7 manager not running. The context member is set only
  // with 0, and the destructor relies on that to know whether it has a lock to release.
  if (mgr == nullptr) {
    result = 6;
    if (traceOn())
      Super_Context::log(__FILE__, __LINE__, "FIND_LOCK_CONTEXT, context(%llu), context manager is NULL",
                         static_cast<unsigned long long>(id));
    if (!quiet) TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__, "error, context:" << number(id) << " manager is NULL ");
    return;
  }
  if (!mgr->isRunning()) {
    result = 7;
    if (traceOn())
      Super_Context::log(__FILE__, __LINE__, "FIND_LOCK_CONTEXT, context(%llu), context manager not running",
                         static_cast<unsigned long long>(id));
    if (!quiet) TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__, "error, context:" << number(id) << " manager not running");
    return;
  }
  // Found without its lock, so the context may be closed and reused before the lock is obtained;
  // hence status and id are checked again below.
  Context_t* c = mgr->findContext(id);
  if (c == nullptr) {
    result = 1;
    if (traceOn())
      Super_Context::log(__FILE__, __LINE__, "FIND_LOCK_CONTEXT, context(%llu) not found",
                         static_cast<unsigned long long>(id));
    if (!quiet) TSK_CORE_LOG(core_diag::LV_D, "TCT", __LINE__, "error, context:" << number(id) << " not found");
    return;
  }
  if (tryLock || tryLockAvoidDeadlock) {
    if (!c->lock.try_lock()) {
      // Both ways give up at once when the lock is taken and differ only in the code; with both
      // set, tryLock decides and gives 2.
      result = tryLock ? 2 : 5;
      if (traceOn())
        Super_Context::log(__FILE__, __LINE__,
                           tryLock ? "FIND_LOCK_CONTEXT, context(%llu) tryLock could not obtain lock to %s"
                                   : "FIND_LOCK_CONTEXT, context(%llu) tryLock could not obtain lock to %s "
                                     "(avoid deadlock)",
                           static_cast<unsigned long long>(id), Context_t::sideName(c->ownerSide.load()));
      return;
    }
  } else {
    c->lock.lock();
  }
  // Stopped meanwhile: the stop waits out only the holders it finds.
  if (!mgr->isRunning()) {
    result = 7;
    c->lock.unlock();
    return;
  }
  c->ownerThread = pthread_self();
  c->ownerSide = side;
  if (traceOn())
    Super_Context::log(__FILE__, __LINE__, "FIND_LOCK_CONTEXT, context(%llu) locked to %s",
                       static_cast<unsigned long long>(c->id.load()), Context_t::sideName(side));
  const int st = c->status.load();
  // Idle alone is not enough: the slot may have been given to another id during the wait for the
  // lock.
  if (st == CTX_IDLE && c->id.load() == id) {
    c->status = CTX_RUNNING;
    statusToRestore = CTX_IDLE;
    manager = mgr;
    context = c;
    result = 0;
    return;
  }
  // The lock is recursive, so a thread that is already running this context gets past it; this
  // status is what stops it from running the context inside itself.
  if (st == CTX_RUNNING) {
    if (traceOn())
      Super_Context::log(__FILE__, __LINE__, "FIND_LOCK_CONTEXT, context(%llu) is running (%d)",
                         static_cast<unsigned long long>(id), 2);
    if (!quiet) TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__, "FIND_LOCK_CONTEXT, context(" << number(id) << "), ) is running");
    result = 4;
  } else {
    // Free, or closed and taken again under another id while we waited.
    if (traceOn())
      Super_Context::log(__FILE__, __LINE__,
                         "FIND_LOCK_CONTEXT, context(%llu) was previously released, is in free state (%d)",
                         static_cast<unsigned long long>(id), 0);
    // After waiting for id 12, a slot now idle under id 40 gives 1, as if 12 had not been found; a
    // slot still free gives 3.
    result = st == CTX_FREE ? 3 : 1;
  }
  c->ownerThread = 0;
  c->lock.unlock();
}

FIND_LOCK_CONTEXT::~FIND_LOCK_CONTEXT() {
  if (context == nullptr) return;
  // A run taken here (an application's thread, a notification, a relay)
  // ends here: what it let go closes before another thread may take it.
  context->closeLetGo();
  // Goes back to idle if nothing was executed or the context still counts as running. A status
  // changed by the execution is kept: if it closed the context, writing idle would bring a free
  // slot back into use without an id.
  if (!executed || context->status.load() == CTX_RUNNING) context->status = statusToRestore;
  if (traceOn())
    Super_Context::log(__FILE__, __LINE__, "FIND_LOCK_CONTEXT, context(%llu) unlocked from %s",
                       static_cast<unsigned long long>(context->id.load()),
                       Context_t::sideName(context->ownerSide.load()));
  context->ownerThread = 0;
  context->lock.unlock();
}

// Runs one message in the locked context and lets the manager act on the outcome. Without a lock
// it returns 0 and leaves the message untouched, so check result first.
int FIND_LOCK_CONTEXT::execute(Message_t* message) {
  if (manager == nullptr || context == nullptr) return 0;
  executed = true;
  const Toskel::Context_Evaluate_e r = context->evaluate(message);
  manager->verifyExecution(context, r);
  return r;
}

// For a caller that ran the context itself: it applies the outcome as execute does, and the
// destructor then respects the status left behind.
void FIND_LOCK_CONTEXT::verifyExecution(Toskel::Context_Evaluate_e r) {
  if (manager == nullptr || context == nullptr) return;
  executed = true;
  manager->verifyExecution(context, r);
}

}  // namespace Tessaro
