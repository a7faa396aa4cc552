/*
 * Carries a connection handle from the pool through its messages, writes and time-outs to its
 * close and back to the pool. Messages are bound to the handle's current id, and of the queued
 * writes the front one is in flight: its completion drops it and starts the next, while a failed
 * TCP write stops the queue and may leave an unsent rest for a lingering close. Close works under
 * the state lock, takes the message lock inside it, and resets the handle only once its messages
 * are released. The pool finds handles by id and reuses closed ones from a free list. The last
 * part counts sockets and restarts a listener through the same close path.
 */
#include "tsk/handle.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "tsk/IpcAsyncSocket.h"
#include "tsk/context.h"
#include "tsk/core_diag.h"
#include "tsk/lnx_engine.h"
#include "tsk/lnx_socket.h"
#include "tsk/logical_protocol.h"
#include "tsk/logical_protocols.h"
#include "tsk/util.h"

namespace Tessaro {

namespace {
const char* const kHandleSource = "toskel/tsk/handle";

// Counts the handle objects that exist, closed ones waiting in a pool included, so it is not the
// number of connections.
std::atomic<int64_t> g_nHandle{0};
// Raised by addSocket and lowered by socketClosed, whereas g_nSocketAll below only grows.
std::atomic<int64_t> g_nSocket{0};
std::atomic<int64_t> g_nSocketAll{0};
std::atomic<int64_t> g_nSocketAllLastPrint{0};
std::recursive_mutex g_lkRestart;
std::atomic<time_t> g_lastTable{0};
// Read and written under g_lkRestart; 0 lets the next restart pass the ten second pause.
time_t g_tRestartServer = 0;

// The alignment also pads the struct to 64 bytes, so the counter that every new connection raises
// shares no such block with other data.
struct alignas(64) LastHandle {
  std::atomic<uint64_t> counter{0};
};
LastHandle& lastHandle() {
  static LastHandle block;
  return block;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

int64_t get_nHandle_t() { return g_nHandle.load(); }
int64_t get_nSocket() { return g_nSocket.load(); }
int64_t get_nSocketAll() { return g_nSocketAll.load(); }
int64_t get_nSocketAllLastPrint() { return g_nSocketAllLastPrint.load(); }
void socketClosed() { g_nSocket.fetch_sub(1); }

// ------------------------------------------------------------------ Handle_t

Handle_t::Handle_t() : recvTimer(nullptr) {
  init(HND_CLOSE);
  g_nHandle.fetch_add(1);
  recvTimer = new tsk::timeout::RecvTimer(this);
}

Handle_t::~Handle_t() {
  // Close still uses recvTimer, so the timer is deleted after it.
  Close(false, true);
  g_nHandle.fetch_sub(1);
  delete recvTimer;
}

// Only overwrites fields: the socket, the protocol layers and the IPC socket must have been dealt
// with before, as Close does. The message lists and the receive timer are left as they are.
void Handle_t::init(Handle_State_e newState) {
  if (ipcBusy.load() && type.load() != HND_TYPE_IPC)
    fprintf(stderr, "\n### [%s:%d] NAO DEVERIA ESTAR CONECTANDO AQUI\n", kHandleSource, 814);
  outgoing = false;
  auxDescriptor = -1;
  lastResult = 0;
  socket = -1;
  family = 0;
  engine = nullptr;
  type = HND_TYPE_NONE;
  pendingClose = nullptr;
  lastActivity = 0;
  id = 0;
  contextId = 0;
  protocolParms = nullptr;
  protocols = nullptr;
  setInUse(false);
  state = newState;
  receiving = false;
  sending = false;
  ipcBusy = false;
  closeLinger = 0;
  lingerOnClose = false;
  lingerMs = 0;
  lingerYields = false;
  lingerTookAtMs = 0;
  lingerUntaken = 0;
  idleEnded = false;
  writeFailed = false;
  memset(&localAddress, 0, sizeof localAddress);
  memset(&peerAddress, 0, sizeof peerAddress);
  clientPlace.reset();
}

// Takes a closed handle for a new connection. A handle whose state lock is held elsewhere is
// refused rather than waited for, so the pool can try another; the state is looked at again under
// the lock because the pool read it without.
bool Handle_t::getForUse(unsigned long newId, Handle_State_e newState, Handle_Type_e newType) {
  if (!stateLock.try_lock()) return false;
  bool taken = false;
  if (state.load() == HND_CLOSE) {
    state = newState;
    id = newId;
    type = newType;
    socket = -1;
    family = 0;
    setInUse(true);
    taken = true;
  }
  stateLock.unlock();
  return taken;
}

void Handle_t::setInUse(bool value) {
  inUse = value;
  // Giving up use does not stamp the time, so the 0 that init has just stored stays.
  if (value) lastActivity = time(nullptr);
}

// Has two uses. With a message it registers and starts it, except that a write starts at once only
// when it is alone in the queue. With null it reports the front write as finished and starts the
// next. With writes A, B and C, A is sent and B and C return 0; the call with null after A drops
// it and sends B.
int Handle_t::addMessage(Message_t* message) {
  if (type.load() == HND_TYPE_IPC) {
    // Inter-process operations run as tasks: none is bound to the handle,
    // but writes still leave one at a time and in order.
    std::lock_guard<std::recursive_mutex> g(messageLock);
    if (message != nullptr) {
      if (message->type == MSG_TYPE_WRITE) {
        queueWrite(message);
        if (writeQueue.size() != 1) return 0;
      }
      return Send_Message(message);
    }
    // The finished write stands at the front and must leave first, or it would be sent a second
    // time.
    if (!writeQueue.empty()) dropWrite(0);
    if (!writeQueue.empty() && writeQueue.front() != nullptr) return Send_Message(writeQueue.front());
    return 0;
  }
  std::lock_guard<std::recursive_mutex> g(messageLock);
  if (message != nullptr) {
    // The id changes with each use of a pooled handle, so a message bound to an earlier connection
    // is refused with -1 before it enters a list.
    if (message->handleId.load() != id.load()) {
      core_diag::errorLine(0, kHandleSource, 1533, "@@@ ERRO ADD MSG %10p hndid: %zu msghndid: %zu",
                           static_cast<void*>(message), static_cast<size_t>(id.load()),
                           static_cast<size_t>(message->handleId.load()));
      return -1;
    }
    // Writes are entered here too, not just in the write queue, so that closeAllMessages reaches
    // them.
    messages.push_back(message);
    if (message->type == MSG_TYPE_WRITE) {
      queueWrite(message);
      // It waits for the write in flight, or for ever after a failed one.
      if (writeQueue.size() != 1 || writeFailed.load()) return 0;
    }
    return Send_Message(message);
  }
  // This takes the write out of the write queue alone; it stays in messages until delMessage.
  if (!writeQueue.empty() && writeQueue.front() != nullptr) delMessageW(writeQueue.front());
  if (writeFailed.load()) return 0;
  if (!writeQueue.empty() && writeQueue.front() != nullptr) return Send_Message(writeQueue.front());
  return 0;
}

// Ends a write: success, and any result on a handle that is not TCP, moves the queue on. After a
// TCP failure with A in front and B behind it, A leaves the queue, B stays unsent, and writeFailed
// keeps addMessage from starting it until init clears the flag.
int Handle_t::writeCompleted(Message_t* message) {
  if (message == nullptr || message->IoResult == 0 || type.load() != HND_TYPE_TCP) return addMessage(nullptr);
  // Failed in the middle, the socket's stream stands inside a frame (a TLS
  // record): the next write's bytes would follow it as if they were its
  // rest. What it had not sent is kept for a lingering close.
  std::lock_guard<std::recursive_mutex> g(messageLock);
  writeFailed = true;
  if (!writeQueue.empty() && writeQueue.front() != nullptr) {
    // Only the write timer's end leaves a socket that can still take its
    // rest; any other failure left none to send it on.
    if (message->IoResult == ETIMEDOUT) keepRest(writeQueue.front());
    else m_madeDropped = true;
    // The rest had to be copied before this, since takeOwed looks only at writes still queued.
    delMessageW(writeQueue.front());
  }
  return 0;
}

// Starts the operation for the message's type on the kind of connection the handle has. A pair
// that does not fit gives -1.
int Handle_t::Send_Message(Message_t* message) {
  const Handle_Type_e t = type.load();
  switch (message->type) {
    case MSG_TYPE_ACCEPT:
      // An accept starts nothing here; 0 keeps addMessage from reporting a failure.
      return 0;
    case MSG_TYPE_CONNECT:
      if (t == HND_TYPE_IPC) return IpcAsyncSocket::process(this, message);
      return t == HND_TYPE_TCP ? SocketConnect(message, this) : -1;
    case MSG_TYPE_READ: {
      if (t == HND_TYPE_IPC) return IpcAsyncSocket::process(this, message);
      if (t != HND_TYPE_TCP) return -1;
      int r = SocketReceive(message, this);
      // The time starts only after the read was accepted. The result of start is not passed on, so
      // a read without a deadline queue goes on untimed.
      if (r == 0 && recvTimer->configured.load()) recvTimer->start(message);
      return r;
    }
    case MSG_TYPE_WRITE:
      if (t == HND_TYPE_IPC) return IpcAsyncSocket::process(this, message);
      return t == HND_TYPE_TCP ? SocketSend(message, this) : -1;
    default:
      return -1;
  }
}

// Forgets a message by its pointer; a differing id is logged but does not stop the removal. False
// means it was not registered here. IPC handles register none, so they answer true.
bool Handle_t::delMessage(Message_t* message) {
  if (type.load() == HND_TYPE_IPC) {
    // A write given back never stays queued.
    std::lock_guard<std::recursive_mutex> g(messageLock);
    auto w = std::find(writeQueue.begin(), writeQueue.end(), message);
    if (w != writeQueue.end()) dropWrite(static_cast<size_t>(w - writeQueue.begin()));
    return true;
  }
  std::lock_guard<std::recursive_mutex> g(messageLock);
  if (message->handleId.load() != id.load())
    core_diag::errorLine(0, kHandleSource, 1578, "@@@ ERRO DEL MSG %10p hndid: %zu msghndid: %zu",
                         static_cast<void*>(message), static_cast<size_t>(id.load()),
                         static_cast<size_t>(message->handleId.load()));
  // A message given back never stays queued as a write either.
  auto w = std::find(writeQueue.begin(), writeQueue.end(), message);
  // Dropping the front write here does not start the next one; that is left to addMessage with
  // null.
  if (w != writeQueue.end()) dropWrite(static_cast<size_t>(w - writeQueue.begin()));
  auto it = std::find(messages.begin(), messages.end(), message);
  if (it == messages.end()) return false;
  messages.erase(it);
  return true;
}

bool Handle_t::delMessageW(Message_t* message) {
  // The IPC queue is not touched here, as addMessage drops its finished front write itself.
  if (type.load() == HND_TYPE_IPC) return true;
  std::lock_guard<std::recursive_mutex> g(messageLock);
  if (message->handleId.load() != id.load())
    core_diag::errorLine(0, kHandleSource, 1611, "@@@ ERRO DEL MSG %10p hndid: %zu msghndid: %zu",
                         static_cast<void*>(message), static_cast<size_t>(id.load()),
                         static_cast<size_t>(message->handleId.load()));
  auto it = std::find(writeQueue.begin(), writeQueue.end(), message);
  if (it == writeQueue.end()) return false;
  dropWrite(static_cast<size_t>(it - writeQueue.begin()));
  return true;
}

// Called under messageLock. A tail in memory counts towards the unwritten bytes, a tail in a file
// does not: a 200 byte buffer with a 1000 byte tail adds 1200, or 200 when that tail comes from a
// file. The figure is kept per write so that dropWrite subtracts exactly what was added, even if
// the message has changed since.
void Handle_t::queueWrite(Message_t* message) {
  const uint64_t bytes = message->bufferSize + (message->tailFile < 0 ? message->tailSize : 0);
  writeQueue.push_back(message);
  m_writeBytes.push_back(bytes);
  m_unwritten.fetch_add(bytes, std::memory_order_acq_rel);
}

// Called under messageLock. writeQueue and m_writeBytes run in parallel, so both lose the same
// index.
void Handle_t::dropWrite(size_t index) {
  writeQueue.erase(writeQueue.begin() + static_cast<std::ptrdiff_t>(index));
  if (index < m_writeBytes.size()) {
    m_unwritten.fetch_sub(m_writeBytes[index], std::memory_order_acq_rel);
    m_writeBytes.erase(m_writeBytes.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

// Gives back the messages of a closing handle. False means that some are locked or still being
// handled, which keeps the handle from being reset, and Close can then be called again. With
// forceRelease, messages being handled no longer hold the close up, but locked ones still do.
bool Handle_t::closeAllMessages(bool forceRelease) {
  // Close sets the type to none before it calls this, so the handles it closes get past this line,
  // IPC ones included, and have their write queue cleared below.
  if (type.load() == HND_TYPE_IPC) return true;
  std::lock_guard<std::recursive_mutex> g(messageLock);
  bool allReleased = true;
  for (Message_t*& entry : messages) {
    Message_t* m = entry;
    // Slots emptied by an earlier attempt are passed over.
    if (m == nullptr) continue;
    // A message held by another thread is not waited for, because Close is holding the state lock
    // and this method the message lock.
    if (!m->tryLock()) {
      allReleased = false;
      continue;
    }
    if (m->handleId.load() != id.load())
      core_diag::errorLine(0, kHandleSource, 882, "### ERRO %10lu MSG_ST: %d HND %zu <> %zu (closeAllMessages)",
                           static_cast<unsigned long>(pthread_self()), m->status(),
                           static_cast<size_t>(m->handleId.load()), static_cast<size_t>(id.load()));
    const int st = m->status();
    if (st == MSG_STATUS_POSTED) {
      // The socket is out of the engine's epolls, so this operation never
      // completes: give the message back instead of leaving it posted.
      entry = nullptr;
      // Unbound before it is given back, so that its next user does not find it tied to this
      // connection.
      m->handleId = 0;
      m->freeForUse();
    } else if (st == MSG_STATUS_HANDLED && !forceRelease) {
      allReleased = false;
    }
    m->unlock();
  }
  if (allReleased) messages.clear();
  // The write queue goes even when messages remain for another attempt: Close has already closed
  // the socket, so nothing in it can be sent.
  writeQueue.clear();
  m_writeBytes.clear();
  m_unwritten.store(0, std::memory_order_release);
  m_cutRest.clear();
  m_madeDropped = false;
  // A pooled handle keeps its lists for the next connection: one that had
  // a long queue gives that room back.
  constexpr size_t kKeptRoom = 256;
  // clear keeps a vector's memory; swapping with an empty one gives it back. The messages list is
  // left out while it still holds entries.
  if (messages.empty() && messages.capacity() > kKeptRoom) std::vector<Message_t*>().swap(messages);
  if (writeQueue.capacity() > kKeptRoom) std::vector<Message_t*>().swap(writeQueue);
  if (m_writeBytes.capacity() > kKeptRoom) std::vector<uint64_t>().swap(m_writeBytes);
  return allReleased;
}

// Waits up to 50 times 100 ms, about five seconds, for pending notifications. After that the close
// goes on regardless, with an error line. Close calls this under the state lock, so getForUse and
// closeAll pass the handle by meanwhile.
void Handle_t::waitNotifications() {
  if (notifications.pending() == 0) return;
  for (int i = 0; i < 50; ++i) {
    sleepMs(100);
    if (notifications.pending() == 0) return;
  }
  TSK_CORE_LOG(core_diag::LV_E, "HND", 1478,
               "error, closing handle but there are notifications still active " << 5);
}

// Ends the connection and, once its messages are released, resets the handle and returns it to the
// pool. The order matters: what the stream is owed and the farewell are collected while the write
// queue and the layers exist, then the layers go, then the socket, then the messages. On false the
// state is not yet HND_CLOSE; a further call finds the type already none, skips the socket and
// tries the messages again. An already closed handle gives true.
bool Handle_t::Close(bool alreadyLocked, bool forceRelease) {
  if (alreadyLocked) {
    if (state.load() == HND_CLOSE) return true;
  }
  // The lock is recursive, so a caller that holds it, as closeAll does, can enter; alreadyLocked
  // merely adds an earlier look at the state.
  std::lock_guard<std::recursive_mutex> g(stateLock);
  if (state.load() == HND_CLOSE) return true;
  waitNotifications();
  // A WebSocket the idle rule ends (its timer expired, or its relay said so)
  // ends as a connection ended after its answer: its side shut, what its
  // browser still sends read and dropped while it takes or sends (within a
  // WebSocket's bound), then closed in order, the system sending what still
  // waits for the browser. Its
  // close_notify goes only after writes that all went whole: after a record
  // cut short it would fail the stream rather than end it.
  bool idle = idleEnded.exchange(false);
  if (!idle && recvTimer->expired.load() && protocols != nullptr)
    for (Logical_Protocol* layer : protocols->layers())
      if (layer->subProtocolType() == PROTOCOL_WEBSOCKET) idle = true;
  const bool tcp = type.load() == HND_TYPE_TCP;
  // The exchange uses the wish up, so a second attempt at the same close does not linger again.
  const bool graceful = lingerOnClose.exchange(false) && tcp;
  const bool linger = graceful || (idle && tcp);
  const int lingerFor = lingerMs.exchange(0);
  // A write cut short is owed whole or not at all: its rest goes first, and
  // the close_notify only after a stream with nothing made dropped from it.
  std::string rest;
  // Without lingering nothing is collected, and closeAllMessages discards whatever rest had been
  // kept.
  const bool nothingDropped = linger && takeOwed(rest);
  std::string farewell;
  // Asked of the front layer now, because the next step deletes the layers.
  if (linger && nothingDropped && protocols != nullptr && !protocols->layers().empty())
    farewell = protocols->layers().front()->farewell();
  deallocateLogicalProtocols();
  if (type.load() == HND_TYPE_TCP) {
    lastActivity = 0;
    SocketClose(this, linger, rest, farewell, lingerFor, idle);
    // Takes both timer entries out of the deadline queue, so that this connection's time-out
    // cannot come due in the handle's next use.
    recvTimer->release();
    type = HND_TYPE_NONE;
  } else if (type.load() == HND_TYPE_IPC) {
    IpcAsyncSocket::close(this);
    type = HND_TYPE_NONE;
  }
  const bool result = closeAllMessages(forceRelease);
  if (result) {
    // init clears the id, and the pool's index needs it to remove the entry.
    const uint64_t oldId = id.load();
    init(HND_CLOSE);
    // Comes after init because the pool throws away free entries that are not HND_CLOSE. The state
    // lock is still held here, so a thread that picks the handle up at once fails in getForUse and
    // puts it back.
    if (m_pool != nullptr) m_pool->noteClosed(this, oldId);
  }
  return result;
}

const char* Handle_t::localName() {
  std::lock_guard<std::recursive_mutex> g(ipcLock);
  return m_ipcSocket != nullptr ? m_ipcSocket->localName() : "";
}

const char* Handle_t::peerName() {
  std::lock_guard<std::recursive_mutex> g(ipcLock);
  return m_ipcSocket != nullptr ? m_ipcSocket->remoteName() : "";
}

// Creates the IPC socket at the first call; later calls return the same one until
// getAndResetIpcAsyncSocket detaches it.
IpcAsyncSocket* Handle_t::newIpcAsyncSocket() {
  std::lock_guard<std::recursive_mutex> g(ipcLock);
  if (m_ipcSocket == nullptr) m_ipcSocket = new IpcAsyncSocket();
  return m_ipcSocket;
}

IpcAsyncSocket* Handle_t::ipcAsyncSocket() {
  std::lock_guard<std::recursive_mutex> g(ipcLock);
  return m_ipcSocket;
}

// Detaches the IPC socket and hands it to the caller without deleting it. closing is set first, so
// whoever still holds the pointer can see that it is ending. A second call returns null.
IpcAsyncSocket* Handle_t::getAndResetIpcAsyncSocket() {
  std::lock_guard<std::recursive_mutex> g(ipcLock);
  IpcAsyncSocket* s = m_ipcSocket;
  if (s != nullptr) s->closing.store(true);
  m_ipcSocket = nullptr;
  return s;
}

void Handle_t::allocateLogicalProtocols(Super_Context* context) {
  // An earlier stack is deleted first, so a handle without protocolParms ends up with none.
  deallocateLogicalProtocols();
  if (protocolParms != nullptr) protocols = new Logical_Protocols(protocolParms, this, context);
}

void Handle_t::deallocateLogicalProtocols() {
  delete protocols;
  protocols = nullptr;
}

void Handle_t::setSideForLogicalProtocols(bool server) {
  if (protocols != nullptr) protocols->setSide(server);
}

void Handle_t::setReceiveTimeout(Context_t* context, int seconds) { recvTimer->configure(context, seconds); }

void Handle_t::clearReceiveTimeout() { recvTimer->unconfigure(); }

size_t Handle_t::messageCount() {
  std::lock_guard<std::recursive_mutex> g(messageLock);
  // Slots emptied by closeAllMessages do not count.
  return std::count_if(messages.begin(), messages.end(), [](Message_t* m) { return m != nullptr; });
}

size_t Handle_t::writeQueueLength() {
  std::lock_guard<std::recursive_mutex> g(messageLock);
  return writeQueue.size();
}

// Copies what a partly sent write still owes the stream. A message is its buffer followed by its
// tail, and sent counts across both. With a 100 byte buffer, a 1000 byte tail and 300 sent, the
// buffer gives nothing and the tail its last 800 bytes from offset 200; with 40 sent, the buffer
// gives its last 60 and the tail goes whole. A write already sent in full owes nothing and marks
// nothing. Called under messageLock.
void Handle_t::keepRest(const Message_t* m) {
  const uint64_t total = MessageBytes(m);
  const uint64_t sent = m->sent > 0 ? static_cast<uint64_t>(m->sent) : 0;
  if (sent >= total) return;
  // Only the first write begun is owed: any other is dropped whole (its
  // frames, or records, never began on the stream).
  if (sent == 0 || !m_cutRest.empty() || m_madeDropped || total - sent > kCutRestBytes) {
    // Once set, this mark makes every later rest be dropped too, so no bytes follow a gap in the
    // stream.
    m_madeDropped = true;
    return;
  }
  std::string rest;
  rest.reserve(static_cast<size_t>(total - sent));
  if (sent < m->bufferSize) rest.append(m->data + sent, static_cast<size_t>(m->bufferSize - sent));
  const uint64_t from = sent > m->bufferSize ? sent - m->bufferSize : 0;
  if (m->tailFile >= 0) {
    const size_t head = rest.size();
    rest.resize(head + static_cast<size_t>(m->tailSize - from));
    size_t got = 0;
    while (head + got < rest.size()) {
      // pread may return less than asked, hence the loop, and it leaves the descriptor's own
      // position alone. With tailOffset 4096 and 200 tail bytes already sent, reading begins at
      // 4296.
      const ssize_t n = pread(m->tailFile, &rest[head + got], rest.size() - head - got,
                              static_cast<off_t>(m->tailOffset + static_cast<int64_t>(from + got)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Cut shorter meanwhile: the rest cannot go whole.
        m_madeDropped = true;
        return;
      }
      got += static_cast<size_t>(n);
    }
  } else if (m->tailSize > from) {
    rest.append(m->tail + from, static_cast<size_t>(m->tailSize - from));
  }
  // Stored only when complete; a file that ended early leaves the drop mark and no half rest.
  m_cutRest = std::move(rest);
}

// Takes over a rest that the caller has already cut out, under the same rules as keepRest: one per
// connection and at most kCutRestBytes. An empty one changes nothing.
void Handle_t::oweRest(const std::string& rest) {
  std::lock_guard<std::recursive_mutex> g(messageLock);
  if (rest.empty()) return;
  if (!m_cutRest.empty() || m_madeDropped || rest.size() > kCutRestBytes) m_madeDropped = true;
  else m_cutRest = rest;
}

// Hands the owed rest to Close and clears the state kept for it. With A partly sent and B not
// begun in the queue, rest becomes the remainder of A, and B sets the drop mark: the result is
// false, so Close sends A's rest but no farewell.
bool Handle_t::takeOwed(std::string& rest) {
  std::lock_guard<std::recursive_mutex> g(messageLock);
  for (const Message_t* m : writeQueue)
    if (m != nullptr) keepRest(m);
  // The swap leaves the caller's old text in m_cutRest, which the clear then removes.
  rest.swap(m_cutRest);
  m_cutRest.clear();
  const bool nothingDropped = !m_madeDropped;
  m_madeDropped = false;
  return nothingDropped;
}

// ------------------------------------------------------------ receive timer

namespace tsk {
namespace timeout {

RecvTimer::~RecvTimer() { release(); }

// Goes further than unconfigure: context, message and the outcome flags are forgotten as well,
// ready for the handle's next connection.
void RecvTimer::release() {
  configured = false;
  fired = false;
  expired = false;
  cancelled = false;
  context = nullptr;
  message = nullptr;
  if (EngineDeadlines* d = m_deadlines.load()) {
    d->cancel(&m_entry);
    d->cancel(&m_sendEntry);
  }
}

// Stops the timing but keeps the context, the message and the outcome flags.
void RecvTimer::unconfigure() {
  configured.store(false);
  if (EngineDeadlines* d = m_deadlines.load()) {
    d->cancel(&m_entry);
    d->cancel(&m_sendEntry);
  }
}

// Stores the settings without starting any time; that begins with the next read or startSend. The
// deadline queue is looked up from the handle's engine at this moment, so a later change of engine
// takes effect only with another call.
void RecvTimer::configure(Context_t* ctx, int seconds) {
  m_seconds = seconds;
  m_deadlines = threadPoolDeadlines(handle->engine.load());
  context = ctx;
  fired = false;
  cancelled = false;
  // Set last, so that a thread which sees it true finds the seconds, the queue and the context in
  // place.
  configured = true;
}

// Called for each read that Send_Message starts, which moves the deadline on. Returns -1 when
// there is no deadline queue.
int RecvTimer::start(Message_t* m) {
  message = m;
  fired = false;
  cancelled = false;
  EngineDeadlines* d = m_deadlines.load();
  if (d == nullptr) return -1;
  // Stored before the entry is queued, so that a time-out reports this read and not the one
  // before.
  m_entry.tag = m->id.load();
  d->start(&m_entry, m_seconds.load());
  return 0;
}

namespace {
// What the socket holds of its writes, not taken by its peer yet (-1: unknown).
int64_t socketQueued(const Handle_t* h) {
  int queued = 0;
  const int fd = h->socket.load();
  return fd >= 0 && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0 ? queued : -1;
}
}  // namespace

// Times a write and notes how much the socket holds at that moment, which sendDue later compares
// with.
void RecvTimer::startSend(Message_t* m) {
  EngineDeadlines* d = m_deadlines.load();
  if (d == nullptr || !configured.load()) return;
  m_sendEntry.tag = m->id.load();
  m_sendQueued = socketQueued(handle);
  d->start(&m_sendEntry, m_seconds.load());
}

// Decides whether a reported write time-out stands. The entry left the queue when it was reported,
// so each path that lets the write go on has to queue it again, or it would not be timed any more.
bool RecvTimer::sendDue() {
  EngineDeadlines* d = m_deadlines.load();
  if (d == nullptr || !configured.load()) return false;
  if (m_sendEntry.deadline.load() > monotonicNs()) {
    d->requeue(&m_sendEntry);
    return false;
  }
  // Looked at only now, as the time would be up: a peer that took from the
  // socket since the time started (by the one rule of taking: all that
  // waited, or kLingerTakingBytes, as a peer that reads nothing still has
  // its system take a few KiB now and then) is not idle: the time starts
  // again. Nothing else is sent on the socket while its write waits.
  const int64_t queued = socketQueued(handle);
  const int64_t before = m_sendQueued.load();
  // Nothing was sent meanwhile: what it took is what the socket holds less.
  if (queued >= 0 && before >= 0 && tookByTheRule(0, before - queued, queued)) {
    m_sendQueued = queued;
    d->start(&m_sendEntry, m_seconds.load());
    return false;
  }
  return true;
}

// The read's counterpart of sendDue: false when a newer read has moved the deadline past now, in
// which case the entry goes back into the queue. The argument is not used.
bool RecvTimer::due(unsigned long) {
  EngineDeadlines* d = m_deadlines.load();
  if (d == nullptr || m_entry.deadline.load() <= monotonicNs()) return true;
  d->requeue(&m_entry);
  return false;
}

}  // namespace timeout
}  // namespace tsk

// ------------------------------------------------------------- Handle_Pool_t

Handle_Pool_t::Handle_Pool_t() = default;

Handle_Pool_t::~Handle_Pool_t() {
  stop();
  std::vector<Handle_t*> all;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    all.swap(m_handles);
  }
  for (Handle_t* h : all) {
    if (h == nullptr) continue;
    // Deleting a handle closes it if it is still open; without this, that close would call back
    // into the pool being destroyed.
    h->m_pool = nullptr;
    delete h;
  }
}

void Handle_Pool_t::noteInUse(Handle_t* handle, uint64_t id) {
  m_index.add(handle, id);
  m_burst.opened();
}

void Handle_Pool_t::noteClosed(Handle_t* handle, uint64_t oldId) {
  // The old id leaves the index before the handle reaches the free list, so it cannot be found by
  // that id once another connection can take it.
  m_index.remove(handle, oldId);
  {
    std::lock_guard<std::mutex> g(m_indexLock);
    m_free.push_back(handle);
  }
  if (m_burst.closed()) tsk::releaseFreeHeap();
}

// Reuses the most recently closed handle that can be taken, or creates one when none can. m_lock
// is taken before m_indexLock.
Handle_t* Handle_Pool_t::getHandleToUse(Handle_State_e state, Handle_Type_e type) {
  uint64_t id = lastHandle().counter.fetch_add(1) + 1;
  // 0 stands for no handle, so a counter that wraps round to it is raised once more.
  if (id == 0) id = lastHandle().counter.fetch_add(1) + 1;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::vector<Handle_t*> skipped;
    Handle_t* taken = nullptr;
    for (;;) {
      Handle_t* h = nullptr;
      {
        std::lock_guard<std::mutex> ig(m_indexLock);
        if (m_free.empty()) break;
        h = m_free.back();
        m_free.pop_back();
      }
      // Dropped without loss: a handle in use is put on the list again by noteClosed when it
      // closes.
      if (h->state.load() != HND_CLOSE) continue;  // stale entry
      if (h->getForUse(id, state, type)) {
        taken = h;
        break;
      }
      // Set aside until the loop ends; put back at once, it would be the next one popped and the
      // loop would not get past it.
      skipped.push_back(h);
    }
    {
      std::lock_guard<std::mutex> ig(m_indexLock);
      m_free.insert(m_free.end(), skipped.begin(), skipped.end());
    }
    if (taken != nullptr) {
      noteInUse(taken, id);
      return taken;
    }
  }
  Handle_t* h = new Handle_t();
  h->m_pool = this;
  // Cannot be refused: the handle was created closed and no other thread knows it yet.
  h->getForUse(id, state, type);
  noteInUse(h, id);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_handles.push_back(h);
  return h;
}

Handle_t* Handle_Pool_t::findHandle(unsigned long id) {
  if (id == 0) return nullptr;
  Handle_t* h = m_index.find(id);
  // Compared again because the handle may have been closed, or taken under a new id, since the
  // index was read.
  if (h != nullptr && h->id.load() == id) return h;
  return nullptr;
}

Handle_t* Handle_Pool_t::findHandleToUse(unsigned long id) {
  Handle_t* h = findHandle(id);
  if (h == nullptr) return nullptr;
  // State and id are read atomically, without the state lock: callers come
  // here from inside the protocol stack, whose lock a closing handle takes
  // under its state lock.
  if (h->state.load() == HND_CLOSE || h->id.load() != id) return nullptr;
  return h;
}

// Returns handle ids sorted by the seconds since their last activity, so reading from the end
// gives the longest idle first. counts holds the handles per state in 0 to 7, those with an id in
// 8 and those with a context in 9.
std::multimap<time_t, uint64_t> Handle_Pool_t::findLastUse(int counts[10]) {
  for (int i = 0; i < 10; ++i) counts[i] = 0;
  std::multimap<time_t, uint64_t> result;
  const time_t now = time(nullptr);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (Handle_t* h : m_handles) {
    if (h == nullptr) continue;
    const int st = h->state.load();
    if (st >= 0 && st <= 7) counts[st] += 1;
    const uint64_t id = h->id.load();
    if (id != 0) {
      counts[8] += 1;
      const time_t last = h->lastActivity.load();
      // With activity at 1000 and now 1060 the key is 60; a time ahead of the clock counts as 0.
      result.emplace(last > now ? 0 : now - last, id);
    }
    if (h->contextId.load() != 0) counts[9] += 1;
  }
  return result;
}

int Handle_Pool_t::size() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return static_cast<int>(m_handles.size());
}

// One round over all handles. A handle whose state lock is taken is skipped and counted as open,
// and messages being handled are not forced, so stop has to repeat the round until it returns
// true. The first round, attempt 0, reports no failures.
bool Handle_Pool_t::closeAll(unsigned long attempt) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  size_t open = 0;
  for (Handle_t* h : m_handles) {
    if (h == nullptr) continue;
    if (!h->stateLock.try_lock()) {
      if (attempt != 0)
        core_diag::errorLine(0, kHandleSource, 608, "HND: %10p HNDID: %zu status: %d", static_cast<void*>(h),
                             static_cast<size_t>(h->id.load()), int(h->state.load()));
      ++open;
      continue;
    }
    if (!h->Close(true, false)) {
      ++open;
      if (attempt != 0)
        core_diag::errorLine(0, kHandleSource, 595, "@@@ TRY: %zu Nao conseguiu fechar HND: %zu (abertos: %zu)",
                             static_cast<size_t>(attempt), static_cast<size_t>(h->id.load()), open);
    }
    h->stateLock.unlock();
  }
  return open == 0;
}

// Makes at most 601 rounds, attempts 0 to 600, with a pause between them. After the last it gives
// up and lists the handles left open.
void Handle_Pool_t::stop() {
  for (unsigned long attempt = 0;; ++attempt) {
    if (closeAll(attempt)) break;
    if (attempt >= 600) {
      core_diag::errorLine(0, kHandleSource, 528, "### Nao conseguiu fechar todos Handle (tentativas: %zu)",
                           static_cast<size_t>(601));
      break;
    }
    sleepMs(m_retryPauseMs);
  }
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (Handle_t* h : m_handles)
    if (h != nullptr && h->state.load() != HND_CLOSE)
      core_diag::errorLine(0, kHandleSource, 553, "### Handle %10p ficou com state: %d", static_cast<void*>(h),
                           int(h->state.load()));
}

// Appends the pool's figures to text. The JSON form is a named member without enclosing braces, to
// be placed inside a larger object, and writes zero counts too; the plain form leaves them out.
void Handle_Pool_t::info(std::string& text, bool json) {
  // The order must match both name tables below, which are indexed by these values.
  enum { LISTEN, ACCEPTING, ACCEPT, CONNECTING, CONNECT, READING, READ, WRITING, WRITE, WORKING, IDLE,
         OTHERS, NULLS, CLOSE, TOTAL, N };
  static const char* const jsonNames[N] = {"Listen", "Accepting", "Accept", "Connecting", "Connect",
                                           "Reading", "Read", "Writing", "Write", "Working", "Idle",
                                           "Others", "Nulls", "Close", "Total"};
  static const char* const textNames[N] = {"Listen     = ", "Accepting  = ", "Accept     = ",
                                           "Connecting = ", "Connect    = ", "Reading    = ",
                                           "Read       = ", "Writing    = ", "Write      = ",
                                           "Working    = ", "Idle       = ", "Others     = ",
                                           "Nulls      = ", "Close      = ", "Total      = "};
  uint64_t c[N] = {};
  std::ostringstream os;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (json) os << "\"HandlePool\":{\"Handles\":[";
  bool first = true;
  for (Handle_t* h : m_handles) {
    if (h == nullptr) {
      ++c[NULLS];
      continue;
    }
    const int st = h->state.load();
    const bool rc = h->receiving.load(), sd = h->sending.load();
    switch (st) {
      case HND_LISTEN: ++c[LISTEN]; break;
      case HND_ACCEPTING: ++c[ACCEPTING]; break;
      case HND_ACCEPT: ++c[ACCEPT]; break;
      case HND_CONNECTING: ++c[CONNECTING]; break;
      case HND_CONNECT: ++c[CONNECT]; break;
      // Receiving is looked at first: a working handle that both receives and sends counts once,
      // as Reading.
      case HND_WORKING: ++c[rc ? READING : sd ? WRITING : WORKING]; break;
      case HND_IDLE: ++c[rc ? READ : sd ? WRITE : IDLE]; break;
      case HND_CLOSE: ++c[CLOSE]; break;
      default: ++c[OTHERS]; break;
    }
    if (json) {
      if (!first) os << ',';
      first = false;
      os << "{\"Id\":\"" << h->id.load() << "\",\"ContextId\":\"" << h->contextId.load()
         << "\",\"InUse\":" << int(h->inUse.load()) << ",\"Notifications\":" << h->notifications.pending()
         << ",\"Receiving\":" << int(rc) << ",\"Sending\":" << int(sd) << ",\"Type\":" << int(h->type.load())
         << ",\"Status\":" << st << '}';
    }
  }
  // The size of the list, so empty slots are part of the total.
  c[TOTAL] = m_handles.size();
  if (json) {
    os << ']';
    for (int i = 0; i < N; ++i) os << ",\"" << jsonNames[i] << "\":" << c[i];
    os << '}';
  } else {
    os << "\n*** Handle Pool Info ***\n";
    for (int i = 0; i < N; ++i)
      if (c[i] != 0) os << textNames[i] << c[i] << '\n';
  }
  text += os.str();
}

// ------------------------------------------------------ usage and restart

void addSocket(const char* tag, int line, Handle_Pool_t* pool) {
  g_nSocket.fetch_add(1);
  const int64_t all = g_nSocketAll.fetch_add(1) + 1;
  // With the last print at 0 this holds from the 10000th socket on, and the print then moves the
  // mark to the current count.
  if (g_nSocketAllLastPrint.load() + 9999 < all) printUsageSocket(tag, line, pool, 100);
}

// Logs one summary line per call and, given a pool, the table of states and idle times about once
// a minute. After a table at 1000, a call at 1060 still skips it and one at 1061 prints it.
void printUsageSocket(const char* tag, int line, Handle_Pool_t* pool, int count) {
  g_nSocketAllLastPrint.store(g_nSocketAll.load());
  TSK_CORE_LOG(core_diag::LV_W, "HND", 47,
               tag << line << " create socket num handle : " << g_nHandle.load() << " HPool: "
                   << (pool ? pool->size() : 0) << " socket : " << g_nSocket.load()
                   << " count : " << g_nSocketAll.load());
  const time_t now = time(nullptr);
  time_t last = g_lastTable.load();
  if (last + 60 >= now || pool == nullptr) return;
  // Of several threads that read the same old time, one succeeds in replacing it and prints; the
  // others leave.
  if (!g_lastTable.compare_exchange_strong(last, now)) return;
  int counts[10];
  std::multimap<time_t, uint64_t> uses = pool->findLastUse(counts);
  if (!core_diag::enabled(core_diag::LV_W)) return;
  for (int i = 0; i < 10; ++i)
    TSK_CORE_LOG(core_diag::LV_W, "HND", 58, tag << line << " state[" << i << "]=" << counts[i]);
  TSK_CORE_LOG(core_diag::LV_W, "HND", 61,
               tag << line << " lastuse size: " << uses.size() << " print first: " << count);
  int k = 1;
  for (auto it = uses.rbegin(); it != uses.rend(); ++it, ++k) {
    // A count of 0 or less prints every entry.
    if (count > 0 && k > count) break;
    TSK_CORE_LOG(core_diag::LV_W, "HND", 64,
                 tag << line << " " << k << " > " << it->first << " -> " << it->second);
  }
}

namespace {
// Has to be built before the close, which resets the id, the socket and the last activity shown
// here. The context id is printed as a signed 32 bit number, so a larger one looks different from
// its real value.
std::string handleLine(const char* tag, const char* action, const char* what, Handle_t* h, time_t now) {
  std::ostringstream os;
  os << tag << action << what << " hnd: " << h->id.load() << " state: " << int(h->state.load())
     << " skt: " << h->socket.load() << " use: " << int(h->inUse.load())
     << " hnd ctx: " << static_cast<int32_t>(h->contextId.load()) << " timeout: " << (now - h->lastActivity.load());
  std::string remote, local;
  os << " remote: " << tsk_util::formatRemoteEndpoint(remote, h->socket.load())
     << " local: " << tsk_util::formatLocalEndpoint(local, h->socket.load());
  return os.str();
}
}  // namespace

// Closes a handle through its context when it has one, and directly otherwise. contextType is
// written only when the context is found, so the caller's value stands in the other cases. Both
// paths return 1.
int tskHandleClose(const char* tag, const char* what, Handle_t* handle, Context_Manager_t* manager,
                   char& contextType) {
  const time_t now = time(nullptr);
  const uint64_t ctxId = handle->contextId.load();
  Context_t* ctx = ctxId != 0 ? manager->findContext(ctxId) : nullptr;
  if (ctx != nullptr) {
    contextType = ctx->type();
    TSK_CORE_LOG(core_diag::LV_W, "HND", 152, handleLine(tag, " close ctx ", what, handle, now));
    ctx->Close();
    // The handle is closed here only if closing the context left it open.
    if (handle->state.load() != HND_CLOSE) {
      TSK_CORE_LOG(core_diag::LV_W, "HND", 160,
                   handleLine(tag, " close hnd ", what, handle, now) << " (remained open)");
      handle->Close(false, true);
    }
    return 1;
  }
  if (ctxId != 0) TSK_CORE_LOG(core_diag::LV_W, "HND", 170, handleLine(tag, " not found ctx ", what, handle, now));
  TSK_CORE_LOG(core_diag::LV_W, "HND", 174, handleLine(tag, " close hnd ", what, handle, now));
  handle->Close(false, true);
  return 1;
}

// Closes the accepting handles and the listener, then starts the server again with the same port
// and protocol parameters. 0 means started, but also refused for coming too soon, or print only;
// otherwise the last start's error is returned. The lock is held throughout, so a second caller
// waits and then usually meets the pause.
int tskRestartTCPServer(Handle_t* listener, Context_Manager_t* manager, char contextType, bool printOnly) {
  std::lock_guard<std::recursive_mutex> g(g_lkRestart);
  time_t now = time(nullptr);
  // After a restart at 1000, calls up to 1010 are refused and one at 1011 goes ahead.
  if (g_tRestartServer + 10 >= now) {
    TSK_CORE_LOG(core_diag::LV_W, "HND", 335, "[RESTART] Not try restart " << (now - g_tRestartServer) << " < " << 10);
    return 0;
  }
  g_tRestartServer = now;
  const int port = manager->getPort();
  char type = contextType;
  // Read before the listener is closed, because its close sets protocolParms to null.
  Logical_Protocols_Parms* parms = listener->protocolParms;
  Handle_t* found = manager->findHandle(listener->id.load(), false);
  if (found == nullptr) {
    TSK_CORE_LOG(core_diag::LV_E, "HND", 275,
                 "[RESTART] listerner hnd not found: " << " timeout: " << listener->lastActivity.load()
                     << " hnd: " << listener->id.load() << " state: " << int(listener->state.load())
                     << " skt: " << listener->socket.load() << " ctxid: " << listener->contextId.load()
                     << " (closed)");
  } else if (Handle_Pool_t* pool = manager->getHandlePool()) {
    int counts[10];
    std::multimap<time_t, uint64_t> uses = pool->findLastUse(counts);
    TSK_CORE_LOG(core_diag::LV_N, "HND", 232,
                 "[RESTART] cm: " << static_cast<void*>(manager) << " use size: " << uses.size()
                     << " num handle : " << g_nHandle.load() << " HPool: " << pool->size()
                     << " socket : " << g_nSocket.load() << " count : " << g_nSocketAll.load());
    for (int i = 0; i < 10; ++i)
      if (counts[i] > 0) TSK_CORE_LOG(core_diag::LV_N, "HND", 237, "[RESTART] state[" << i << "]=" << counts[i]);
    for (auto it = uses.rbegin(); it != uses.rend(); ++it) {
      // The list is a snapshot of ids, so each is looked up again: a handle closed or moved on
      // since then is passed over.
      Handle_t* h = manager->findHandle(it->second, false);
      if (h == nullptr || h->state.load() != HND_ACCEPTING) continue;
      if (printOnly) {
        TSK_CORE_LOG(core_diag::LV_W, "HND", 252,
                     "[RESTART] close accepting hnd: " << " timeout: " << it->first << " hnd: " << h->id.load()
                         << " state: " << int(h->state.load()) << " skt: " << h->socket.load()
                         << " ctxid: " << h->contextId.load() << " (print only)");
      } else {
        // Takes the accepting handles' context types, so they do not overwrite type; the
        // listener's own type may replace it further down.
        char scratch = 0;
        tskHandleClose("[RESTART]", "accepting", h, manager, scratch);
      }
    }
    if (printOnly) {
      TSK_CORE_LOG(core_diag::LV_W, "HND", 264,
                   "[RESTART] close listener hnd: " << " timeout: " << (now - listener->lastActivity.load())
                       << " hnd: " << listener->id.load() << " state: " << int(listener->state.load())
                       << " skt: " << listener->socket.load() << " ctxid: " << listener->contextId.load()
                       << " (print only)");
    } else {
      tskHandleClose("[RESTART]", "listener", listener, manager, type);
    }
  }
  TSK_CORE_LOG(core_diag::LV_W, "HND", 287,
               "[RESTART] start TCP server: " << " ip: " << "-" << " port: " << port << " type: " << int(type)
                   << " lpp: " << static_cast<void*>(parms));
  if (printOnly) {
    TSK_CORE_LOG(core_diag::LV_W, "HND", 291, "[RESTART] start TCP server: " << " (print only)");
    g_tRestartServer = time(nullptr);
    return 0;
  }
  int ret = 0;
  // Each failure is followed by a 500 ms wait, so ten of them take at least five seconds.
  for (int i = 1; i <= 10; ++i) {
    ret = manager->startTCPServer(nullptr, port, type, parms, true);
    TSK_CORE_LOG(core_diag::LV_W, "HND", 305, "[RESTART] start TCP server: " << " try: " << i << " ret: " << ret);
    if (ret == 0) {
      // Stamped again so that the pause counts from the successful start, not from the beginning
      // of the restart.
      g_tRestartServer = time(nullptr);
      return 0;
    }
    sleepMs(500);
  }
  // After ten failures the pause is lifted, so the next call may try at once.
  g_tRestartServer = 0;
  TSK_CORE_LOG(core_diag::LV_E, "HND", 324, "[RESTART] start TCP server: " << " ret: " << ret);
  TSK_CORE_LOG(core_diag::LV_E, "HND", 325, "[RESTART] unable to start TCP server. Restart service");
  return ret;
}

}  // namespace Tessaro
