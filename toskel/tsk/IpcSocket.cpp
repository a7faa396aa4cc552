/*
 * Joins two IpcSimplex channels into a two-way connection: each side creates m_local, where it
 * receives, and opens the peer's channel as m_remote, where it sends. connect passes a new name to
 * a listener made by bind, connectionHandShaking takes up that request on the other side, and both
 * exchange an accepted message over the new channels. A control thread on each side closes the
 * socket when the peer closes or its process ends. m_stateLock admits one close at a time, while
 * m_sendLock and m_receiveLock keep the channels from being deleted during a transfer.
 */
#include "tsk/IpcSocket.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "tsk/lin_thread.h"
#include "tsk/message.h"

namespace Tessaro {

uint64_t IpcSocket::s_sequence = 0;
IpcLockRW IpcSocket::s_sequenceLock;

namespace {

struct CONTROL_PARMS {
  IpcSemaphore* start;
  IpcSocket* socket;
  ExecutionInfo* info;
};

// Zeroes the whole block first, so the bytes behind the name are 0 and not stack remains when it
// is copied to shared memory. A name longer than 253 characters is cut to fit.
void fillConnMessage(IPC::CONN_MESSAGE& m, unsigned long long bufferSize, bool flag, const std::string& name) {
  memset(&m, 0, sizeof m);
  m.bufferSize = bufferSize;
  m.flag = flag ? '1' : '0';
  snprintf(m.name, sizeof m.name, "%s", name.c_str());
}

}  // namespace

IpcSocket::IpcSocket() = default;

// Waits for m_controlLock even when the socket is already closed, because a control thread that
// closed it still uses its members until it releases that lock.
IpcSocket::~IpcSocket() {
  ExecutionInfo info;
  if (m_status.load() != IPC::STATUS_CLOSED) {
    const bool locked = m_stateLock.lock(&info, IPC_INFINITE) == 0;
    if (!locked)
      IPC_RECORD(&info, 3, 78900, "IpcSocket destructor, close lock semaphore error on connection %s is %s, shutting down",
                 m_localName.c_str(), IPC::statusText(status()));
    // Tested again under the lock: a close in another thread may have finished while this waited.
    if (m_status.load() != IPC::STATUS_CLOSED) {
      m_status.store(IPC::STATUS_SHUTTING_DOWN);
      IPC_RECORD(&info, 3, 78901, "IpcSocket destructor, the connection %s is %s, shutting down", m_localName.c_str(),
                 "shuting down");
      closeConnection(&info, false, false);
    }
    if (locked) m_stateLock.unlock(&info);
  }
  // The control task may still be on its way out.
  if (m_controlLock.lock(&info, IPC_INFINITE) == 0) m_controlLock.unlock(&info);
  delete m_listener;
  delete m_local;
  delete m_remote;
}

bool IpcSocket::bind(ExecutionInfo* info, const char* name, bool flag) {
  int expected = IPC::STATUS_CLOSED;
  if (!m_status.compare_exchange_strong(expected, IPC::STATUS_BINDING)) {
    IPC_RECORD(info, 3, 78903, "bind error, the socket isn't closed");
    return false;
  }
  m_localName = name != nullptr ? name : "";
  m_flag = flag;
  m_listener = new IpcSimplex();
  if (!m_listener->open(info, true, name, sizeof(IPC::CONN_MESSAGE), flag, IPC::CONNECTION_LISTENER)) {
    IPC_RECORD(info, 3, 78904, "bind error oppening listener");
    shutDown(info, false);
    return false;
  }
  m_status.store(IPC::STATUS_OPEN);
  return true;
}

void IpcSocket::closeListener(ExecutionInfo* info) {
  if (m_listener != nullptr) {
    m_listener->close(info);
    delete m_listener;
    m_listener = nullptr;
  }
  m_status.store(IPC::STATUS_CLOSED);
}

// The connecting side is 1 and the accepting side 0. For a name N the first creates N_0 and the
// second N_1, and openRemoteConnection picks the opposite suffix, so each side sends into the
// channel that the other one reads. The control semaphore follows the channel's name, CTRL_N_0 or
// CTRL_N_1.
bool IpcSocket::createLocalConnection(ExecutionInfo* info, const std::string& name) {
  m_localName = name + (m_side == 1 ? "_0" : "_1");
  m_local = new IpcSimplex();
  if (!m_local->open(info, true, m_localName.c_str(), m_bufferSize, m_flag, IPC::CONNECTION_CONNECTION)) {
    IPC_RECORD(info, 3, 78913, "error creating local connection '%s'", m_localName.c_str());
    return false;
  }
  const std::string ctrl = "CTRL_" + m_localName;
  IpcSemaphore::unlinkName(ctrl.c_str());  // a count left by an earlier owner of the name
  if (!m_localControl.create(info, ctrl.c_str(), 0, true)) {
    IPC_RECORD(info, 2, 78914, "error creating local control connection semaphore for '%s'", m_localName.c_str());
    return false;
  }
  return true;
}

bool IpcSocket::connectToServer(ExecutionInfo* info, const char* serverName, const std::string& name) {
  IpcSimplex server;
  // A listener whose process has ended answers nobody: no need to wait.
  if (!server.open(info, false, serverName, sizeof(IPC::CONN_MESSAGE), false, IPC::CONNECTION_LISTENER) ||
      !server.creatorAlive()) {
    IPC_RECORD(info, 3, 78910, "error, there isn't server %s listening", serverName);
    server.shutDown(info, false);
    return false;
  }
  IPC::CONN_MESSAGE request;
  fillConnMessage(request, m_bufferSize, m_flag, name);
  if (!server.send(info, &request, sizeof request, 7000, IPC::MSG_CONNECTION_REQUEST)) {
    server.shutDown(info, false);
    return false;
  }
  server.close(info);
  // From here on the accepting side may write to m_local, so a handshake that fails later has a
  // peer to wait for; shutDown reads this flag to decide.
  m_peerMayWrite = true;
  return true;
}

bool IpcSocket::receiveConnectionOK(ExecutionInfo* info) {
  IPC::CONN_MESSAGE ok;
  unsigned long long length = sizeof ok;
  if (!m_local->receive(info, &ok, length, 7000)) {
    IPC_RECORD(info, 3, 78916, "error receiving remote connection OK message");
    return false;
  }
  if (m_local->lastType() != IPC::MSG_CONNECTION_ACCEPTED) {
    IPC_RECORD(info, 3, 78917, "remote connection error");
    return false;
  }
  return true;
}

bool IpcSocket::openRemoteConnection(ExecutionInfo* info, const std::string& name) {
  m_remoteName = name + (m_side == 1 ? "_1" : "_0");
  m_remote = new IpcSimplex();
  if (!m_remote->open(info, false, m_remoteName.c_str(), m_bufferSize, m_flag, IPC::CONNECTION_CONNECTION)) {
    IPC_RECORD(info, 3, 78910, "error open remote connection %s", m_remoteName.c_str());
    return false;
  }
  if (!m_remoteControl.open(info, ("CTRL_" + m_remoteName).c_str(), true)) {
    IPC_RECORD(info, 2, 78914, "error creating remote control connection semaphore for '%s'", m_localName.c_str());
    return false;
  }
  return true;
}

bool IpcSocket::sendConnectionOK(ExecutionInfo* info) {
  IPC::CONN_MESSAGE ok;
  fillConnMessage(ok, m_bufferSize, m_flag, m_localName);
  if (!m_remote->send(info, &ok, sizeof ok, 7000, IPC::MSG_CONNECTION_ACCEPTED)) {
    IPC_RECORD(info, 3, 78918, "error sending remote connection OK message");
    return false;
  }
  return true;
}

// The order of the steps matters. The local channel exists before the request goes out, because
// the accepting side opens it; the answer on it shows that the other side has created its own
// channel, which can then be opened. The control thread comes last, as it waits on
// m_remoteControl. The first failing step ends the chain, and shutDown clears whatever was built.
bool IpcSocket::connect(ExecutionInfo* info, const char* serverName, unsigned long long bufferSize, bool flag) {
  int expected = IPC::STATUS_CLOSED;
  if (!m_status.compare_exchange_strong(expected, IPC::STATUS_CONNECTING)) {
    IPC_RECORD(info, 3, 78907, "connect handshaking error, the socket isn't closed");
    return false;
  }
  uint64_t number;
  if (s_sequenceLock.lock(info, IPC_INFINITE) == 0) {
    number = s_sequence++;
    s_sequenceLock.unlock(info);
  } else {
    number = s_sequence++;
  }
  char name[254];
  // Process number, counter and object address keep the names of different connections apart.
  // Process 1234, counter 0, an object at 7F00AA00 and server srv give
  // 1234_0_000000007F00AA00_srv.
  snprintf(name, sizeof name, "%llu_%llu_%016llX_%s", static_cast<unsigned long long>(getpid()),
           static_cast<unsigned long long>(number),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)), serverName != nullptr ? serverName : "");
  m_bufferSize = bufferSize;
  m_flag = flag;
  m_side = 1;
  const std::string n = name;
  // The 2 stands for the suffix _0 or _1, so the name may have up to 245 characters. A name cut by
  // snprintf has 253 and fails this test, so a shortened one is not used.
  const bool ok = serverName != nullptr && *serverName != '\0' && bufferSize >= kMinBufferSize &&
                  bufferSize <= kMaxBufferSize && strlen(name) + 2 <= IpcSharedMemory::getMaxNameSize() &&
                  createLocalConnection(info, n) && connectToServer(info, serverName, n) &&
                  receiveConnectionOK(info) && openRemoteConnection(info, n) && sendConnectionOK(info) &&
                  startConnectionControlThread(info, name);
  if (!ok) {
    IPC_RECORD(info, 3, 78908, "connect handshaking error for connection %s", name);
    shutDown(info, false);
    return false;
  }
  m_status.store(IPC::STATUS_OPEN);
  return true;
}

// Mirrors connect: this side sends its accepted message first and then waits for the client's,
// while the client waits first and then sends, so the two do not block each other. Name and buffer
// size come from the request and are checked before a channel is created with them.
bool IpcSocket::connectionHandShaking(ExecutionInfo* info, IPC::CONN_MESSAGE& request) {
  int expected = IPC::STATUS_CLOSED;
  request.name[sizeof request.name - 1] = '\0';  // the request came through shared memory
  if (!m_status.compare_exchange_strong(expected, IPC::STATUS_ACCEPTING)) {
    IPC_RECORD(info, 3, 78905, "accept handshaking error, the socket isn't closed");
    return false;
  }
  m_side = 0;
  m_peerMayWrite = true;
  m_bufferSize = request.bufferSize;
  m_flag = request.flag == '1';
  const std::string n = request.name;
  const bool ok = !n.empty() && m_bufferSize >= kMinBufferSize && m_bufferSize <= kMaxBufferSize &&
                  n.size() + 2 <= IpcSharedMemory::getMaxNameSize() && createLocalConnection(info, n) &&
                  openRemoteConnection(info, n) && sendConnectionOK(info) && receiveConnectionOK(info) &&
                  startConnectionControlThread(info, n.c_str());
  if (!ok) {
    IPC_RECORD(info, 3, 78906, "accept handshaking error for connection %s", request.name);
    shutDown(info, false);
    return false;
  }
  m_status.store(IPC::STATUS_OPEN);
  return true;
}

// Waits until the new thread has tried for m_controlLock and posted start. From then on, taking
// that lock means waiting for the thread to end, which closeConnection and the destructor rely on.
// The wait also keeps parms alive for as long as the thread reads it.
bool IpcSocket::startConnectionControlThread(ExecutionInfo* info, const char* name) {
  IpcSemaphore start;
  if (!start.create(info, nullptr, 0, false)) {
    IPC_RECORD(info, 2, errno, "error creating start tcontrol thread semaphore for connect to %s", name);
    return false;
  }
  CONTROL_PARMS parms{&start, this, info};
  m_controlRunning.store(true);
  if (!tsk::thread::run(connectionControlThread, &parms)) {
    m_controlRunning.store(false);
    IPC_RECORD(info, 2, 78912, "error locking start control thread lock");
    return false;
  }
  if (start.lock(info, IPC_INFINITE) != 0) {
    IPC_RECORD(info, 2, 78912, "error locking start control thread lock");
    return false;
  }
  if (!start.close(info)) IPC_RECORD(info, 2, 78986, "error closing connection control parm semaphore for %s", m_localName.c_str());
  return true;
}

// Watches the peer with waits of 1000 ms. A post on m_remoteControl means that the peer is
// closing; after a time-out the thread checks whether the process behind m_remote still holds its
// channel. Closes made here pass true as fromControlTask, since this thread holds m_controlLock
// itself and must not wait for it.
void IpcSocket::connectionControlThread(void* parameter) {
  CONTROL_PARMS* parms = static_cast<CONTROL_PARMS*>(parameter);
  IpcSocket* self = parms->socket;
  ExecutionInfo info;
  const bool locked = self->m_controlLock.lock(&info, IPC_INFINITE) == 0;
  const bool posted = parms->start->unlock(&info);
  // The block lives on the starter's stack: not touched from here on.
  parms = nullptr;
  if (!locked || !posted) {
    if (!posted)
      IPC_RECORD_NOW(&info, 2, 78930, "control thread, error unlocking start thread control semaphore for connection '%s'",
                     self->m_localName.c_str());
    else
      IPC_RECORD_NOW(&info, 2, 78930, "control thread, error locking thread control lock for connection %s",
                     self->m_localName.c_str());
    self->shutDown(&info, true);
    if (locked) self->m_controlLock.unlock(&info);
    return;
  }
  for (;;) {
    if (self->status() > IPC::STATUS_OPEN) break;
    const int w = self->m_remoteControl.lock(&info, 1000);
    if (w == 1) {
      // A peer killed without closing never posts: its process is gone once
      // it no longer holds the channel it created.
      if (self->status() <= IPC::STATUS_OPEN && self->m_remote != nullptr && !self->m_remote->creatorAlive()) {
        IPC_RECORD(&info, 2, 78984, "error waiting control semaphore for remote connection %s shutdown with error",
                   self->m_remoteName.c_str());
        self->m_peerVanished.store(true);
        self->close(&info, true);
        break;
      }
      continue;
    }
    if (w == 0) {
      self->close(&info, true);
      break;
    }
    IPC_RECORD(&info, 2, 78984, "error waiting control semaphore for remote connection %s shutdown with error",
               self->m_remoteName.c_str());
    self->shutDown(&info, true);
    break;
  }
  self->m_controlRunning.store(false);
  // Must stay the last use of self, as a destructor waiting for this lock goes on to free the
  // socket.
  self->m_controlLock.unlock(&info);
}

bool IpcSocket::send(ExecutionInfo* info, Message_t* message, unsigned int timeoutMs) {
  auto refuse = [&](int64_t number, const char* text) {
    IPC_RECORD(info, 3, number, "%s", text);
    message->transferred = 0;
    message->IoResult = static_cast<int>(info != nullptr ? info->lastRetCode() : number);
    return false;
  };
  char text[600];
  if (status() != IPC::STATUS_OPEN) {
    snprintf(text, sizeof text, "send error connection %s is %s", m_localName.c_str(), IPC::statusText(status()));
    return refuse(78940, text);
  }
  // Only tried, so a second send at the same time is refused and not queued. While it is held,
  // closeConnection cannot delete m_remote, which is why the status and the pointer are tested
  // again below.
  const int t = m_sendLock.tryLock(info);
  if (t != 0) {
    snprintf(text, sizeof text,
             "send error when locking send semaphore for connection %s, It can be caused by more than one read on "
             "queue request or shutdown",
             m_localName.c_str());
    return refuse(78942, text);
  }
  bool ok;
  if (status() != IPC::STATUS_OPEN || m_remote == nullptr) {
    snprintf(text, sizeof text, "send error connection %s is %s", m_localName.c_str(), IPC::statusText(status()));
    ok = refuse(m_remote == nullptr ? 78944 : 78943, text);
  } else if (m_remote->status() != IPC::STATUS_OPEN) {
    snprintf(text, sizeof text, "send error connection %s is %s", m_localName.c_str(),
             IPC::statusText(m_remote->status()));
    ok = refuse(78941, text);
  } else {
    ok = m_remote->send(info, message, timeoutMs);
    if (!ok) {
      message->transferred = 0;
      message->IoResult = static_cast<int>(info != nullptr ? info->lastRetCode() : 78940);
    }
  }
  m_sendLock.unlock(info);
  return ok;
}

// True with transferred at 0 means the end of the stream: the socket was not open, or a close
// overtook this call. Both result fields are reset first because the channel's receive leaves them
// as they are when the stream ends.
bool IpcSocket::receive(ExecutionInfo* info, Message_t* message, unsigned int timeoutMs) {
  message->transferred = 0;
  message->IoResult = 0;
  if (status() != IPC::STATUS_OPEN) return true;
  IPC::meet(this, IPC::SOCKET_RECEIVE_CHECKED);
  const int t = m_receiveLock.tryLock(info);
  IPC::meet(this, IPC::SOCKET_RECEIVE_TRIED);
  if (t != 0) {
    if (status() != IPC::STATUS_OPEN) return true;  // a close holds it: the stream has ended
    IPC_RECORD(info, 3, 78951,
               "receive error when locking receive semaphore for connection %s, It can be caused by more than one "
               "read on queue request or shutdown",
               m_localName.c_str());
    message->IoResult = static_cast<int>(info != nullptr ? info->lastRetCode() : 78951);
    return false;
  }
  bool ok = true;
  if (status() == IPC::STATUS_OPEN && m_local != nullptr && m_local->status() == IPC::STATUS_OPEN) {
    ok = m_local->receive(info, message, timeoutMs);
    if (!ok) message->IoResult = static_cast<int>(info != nullptr ? info->lastRetCode() : 78951);
  }
  m_receiveLock.unlock(info);
  return ok;
}

void IpcSocket::close(ExecutionInfo* info, bool fromControlTask) {
  // Trying instead of waiting prevents a deadlock: a closing thread holds m_stateLock while it
  // waits for m_controlLock, and the control thread holds m_controlLock when it calls this. When
  // the try fails, the control thread returns, ends and lets the other close go on.
  if (m_stateLock.tryLock(info) != 0) return;
  const int s = status();
  if (s <= IPC::STATUS_OPEN) {
    m_status.store(s == IPC::STATUS_OPEN ? IPC::STATUS_CLOSING : IPC::STATUS_SHUTTING_DOWN);
    closeConnection(info, fromControlTask, false);
  }
  m_stateLock.unlock(info);
}

void IpcSocket::shutDown(ExecutionInfo* info, bool fromControlTask) {
  if (m_stateLock.tryLock(info) != 0) return;
  // Keeps the status from before the store below, which the last argument of closeConnection
  // needs: a handshake that fails after the request was sent waits for the peer, a connection that
  // was open does not.
  const int s = status();
  if (s <= IPC::STATUS_OPEN) {
    IPC_RECORD(info, 3, 78998, "shutdown, the connection %s is %s", m_localName.c_str(), IPC::statusText(s));
    m_status.store(IPC::STATUS_SHUTTING_DOWN);
    // A handshake that never reached the other side has nobody to wait for.
    closeConnection(info, fromControlTask, s < IPC::STATUS_OPEN && m_peerMayWrite);
  }
  m_stateLock.unlock(info);
}

// The status set by the caller selects close or shutDown for the channels. waitPeer takes effect
// only on m_local, because verifyPeerSending runs just for the creator of a channel.
void IpcSocket::closeConnection(ExecutionInfo* info, bool fromControlTask, bool waitPeer) {
  // The peer's control thread waits on this semaphore, so the post tells the peer that this side
  // is closing.
  if (m_localControl.isOpen()) {
    if (!m_localControl.unlock(info))
      IPC_RECORD(info, 3, 78981, "error unlocking local thread control mutex for connection %s", m_localName.c_str());
    if (!m_localControl.close(info))
      IPC_RECORD(info, 3, 78982, "error closing connection control mutex for %s", m_localName.c_str());
  }
  // The thread leaves its loop once it sees the changed status, which may take until its wait of
  // 1000 ms runs out. m_remoteControl is closed only after this, because the thread waits on it.
  if (!fromControlTask && m_controlRunning.load()) {
    if (m_controlLock.lock(info, IPC_INFINITE) == 0) m_controlLock.unlock(info);
    else IPC_RECORD(info, 3, 78984, "error locking connection control thread semaphore");
  }
  if (m_remoteControl.isOpen() && !m_remoteControl.close(info))
    IPC_RECORD(info, 3, 78983, "error closing remote connection control mutex for %s", m_remoteName.c_str());
  const bool orderly = status() == IPC::STATUS_CLOSING;
  const char* st = IPC::statusText(status());
  if (m_listener != nullptr) {
    if (orderly) {
      m_listener->close(info);
    } else {
      IPC_RECORD(info, 3, 78999, "shutdown, the connection %s is %s", m_listener->sharedName().c_str(), st);
      m_listener->shutDown(info, false);
    }
  }
  if (m_local != nullptr) {
    if (orderly) {
      m_local->close(info);
    } else {
      IPC_RECORD(info, 3, 78999, "shutdown, the local connection %s is %s", m_local->sharedName().c_str(), st);
      m_local->shutDown(info, waitPeer);
    }
  }
  if (m_remote != nullptr) {
    if (orderly) {
      m_remote->close(info);
    } else {
      IPC_RECORD(info, 3, 78999, "shutdown, the remote connection %s is %s", m_remote->sharedName().c_str(), st);
      m_remote->shutDown(info, waitPeer);
    }
  }
  // The names of a peer that ended without closing are not left behind.
  if (m_peerVanished.load() && !m_remoteName.empty()) {
    IpcSimplex::unlinkNames(m_remoteName.c_str());
    IpcSemaphore::unlinkName(("CTRL_" + m_remoteName).c_str());
  }
  // Taken only after the channels are closed: closing them wakes a send or receive under way,
  // which then gives its lock back. Taken earlier, this would wait for a transfer that nobody
  // wakes. With both locks held, no transfer is using the pointers deleted below.
  const bool sendLocked = m_sendLock.lock(info, IPC_INFINITE) == 0;
  if (!sendLocked) IPC_RECORD(info, 3, 78986, "error locking send semaphore when clearing connection %s", m_localName.c_str());
  const bool receiveLocked = m_receiveLock.lock(info, IPC_INFINITE) == 0;
  if (!receiveLocked)
    IPC_RECORD(info, 3, 78988, "error locking receive semaphore when clearing connection %s", m_localName.c_str());
  IPC::meet(this, IPC::SOCKET_CLOSE_HOLDS);
  delete m_listener;
  delete m_local;
  delete m_remote;
  m_listener = m_local = m_remote = nullptr;
  m_status.store(IPC::STATUS_CLOSED);
  // Sends and receives check the status once they hold their lock.
  if (receiveLocked) m_receiveLock.unlock(info);
  if (sendLocked) m_sendLock.unlock(info);
}

}  // namespace Tessaro
