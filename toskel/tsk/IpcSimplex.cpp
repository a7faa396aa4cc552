/*
 * Moves messages one way through a shared segment, with two semaphores, both created at count 0,
 * passing the turn between the two ends. A receive posts m_sndSem as a grant and waits on
 * m_rcvSem; a send waits for a grant, writes the segment and posts m_rcvSem. Each transfer holds
 * m_ioLock through NEW_IO and marks itself in m_operation, which tells closeConnection which
 * semaphore to post to wake it. The status is changed before that wake, and transfers test it
 * again after waiting. m_stateLock lets one close at a time do the teardown.
 */
#include "tsk/IpcSimplex.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "tsk/message.h"

namespace Tessaro {

unsigned IpcSimplex::s_closeCycleMs = 7001;
std::atomic<IPC::MeetingHook> IPC::meetingHook{nullptr};

const char* IPC::statusText(int status) {
  switch (status) {
    case STATUS_BINDING: return "binding";
    case STATUS_ACCEPTING: return "accepting";
    case STATUS_CONNECTING: return "connecting";
    case STATUS_OPENING: return "oppening";
    case STATUS_OPEN: return "openned";
    case STATUS_SHUTTING_DOWN: return "shuting down";
    case STATUS_CLOSING: return "closing";
    case STATUS_CLOSED: return "closed";
    default: return "unknown status";
  }
}

// ------------------------------------------------------------------- NEW_IO

IpcSimplex::NEW_IO::NEW_IO(IpcSimplex* channel, ExecutionInfo* info, int operation)
    : m_locker(new IpcTryLocker(&channel->m_ioLock, info)) {
  if (m_locker->result() != 0) {
    IPC_RECORD(info, 3, 78999, "error waiting IO locker");
    return;
  }
  m_channel = channel;
  channel->m_operation.store(operation);
}

// Clears the mark while the locker still exists. The other way round, the store could wipe out the
// mark of the next transfer to take the lock, and a close would then not know what to wake.
IpcSimplex::NEW_IO::~NEW_IO() {
  if (m_channel != nullptr) m_channel->m_operation.store(0);
  delete m_locker;
}

// --------------------------------------------------------------- IpcSimplex

IpcSimplex::IpcSimplex() : IpcSharedMemory(SHARED_NAME_PREFIX_SM) {}

// Waits for m_stateLock without limit, where close and shutDown only try it, so a close running in
// another thread finishes before the members go away.
IpcSimplex::~IpcSimplex() {
  ExecutionInfo info;
  const bool locked = m_stateLock.lock(&info, IPC_INFINITE) == 0;
  if (m_status.load() != IPC::STATUS_CLOSED) {
    IPC_RECORD(&info, 3, 78100, "IpcSimplex destructor, the connection %s is shutting down", m_name.c_str());
    IPC_RECORD(&info, 3, 78198, "shutdown, the connection %s is %s", m_name.c_str(), IPC::statusText(status()));
    m_status.store(IPC::STATUS_SHUTTING_DOWN);
    closeConnection(&info, false);
  }
  if (locked) m_stateLock.unlock(&info);
  m_sndSem.close(&info);
  m_rcvSem.close(&info);
}

void IpcSimplex::unlinkNames(const char* name) {
  if (name == nullptr || *name == '\0') return;
  IpcSharedMemory::unlink(nullptr, name);
  IpcSemaphore::unlinkName((std::string(name) + "_SIMPLEX_RCV").c_str());
  IpcSemaphore::unlinkName((std::string(name) + "_SIMPLEX_SND").c_str());
}

bool IpcSimplex::open(ExecutionInfo* info, bool create, const char* name, unsigned long long dataSize, bool flag,
                      IPC::CONNECTION_TYPE kind) {
  if (!setStatus(IPC::STATUS_CLOSED, IPC::STATUS_OPENING)) {
    IPC_RECORD(info, 3, 78101, "open error, the connection %s isn't closed", m_name.c_str());
    return false;
  }
  const char* verb = create ? "creating" : "opening";
  m_creator = create;
  // Each end counts for itself from 0. On an IpcSocket connection the accepted message carries 0
  // and moves both counters to 1, so the first framework message carries 1.
  m_sequence = 0;
  m_kind = kind;
  m_dataSize = dataSize;
  m_segmentSize = dataSize + IPC::HEADER_SIZE;
  // The header counts inside the data size in chunked transfers, so a data size of 20 would leave
  // the first chunk no room and a smaller one would wrap the unsigned subtraction. A raw message
  // gets the full data size behind the header: a listener's 263 bytes need a segment of 283.
  if (dataSize <= IPC::HEADER_SIZE || !IpcSharedMemory::open(info, create, flag, name, m_segmentSize)) {
    IPC_RECORD(info, 3, 78102, "error, %s connection %s", verb, name != nullptr ? name : "");
    return false;
  }
  const std::string rcv = std::string(name) + "_SIMPLEX_RCV";
  const std::string snd = std::string(name) + "_SIMPLEX_SND";
  if (create) {
    // A semaphore left by a creator that ended without closing keeps its
    // count, which would let a send or receive through out of turn.
    IpcSemaphore::unlinkName(rcv.c_str());
    IpcSemaphore::unlinkName(snd.c_str());
  }
  if (!(create ? m_rcvSem.create(info, rcv.c_str(), 0, true) : m_rcvSem.open(info, rcv.c_str(), true))) {
    IPC_RECORD(info, 3, 78104, "error, %s receive semaphore for connection %s", verb, name);
    shutDown(info, false);
    return false;
  }
  if (!(create ? m_sndSem.create(info, snd.c_str(), 0, true) : m_sndSem.open(info, snd.c_str(), true))) {
    IPC_RECORD(info, 3, 78105, "error, %s send semaphore for connection %s", verb, name);
    shutDown(info, false);
    return false;
  }
  m_status.store(IPC::STATUS_OPEN);
  return true;
}

// Packs the fields at offsets 0, 4 and 12, 20 bytes in all, and readHeader must mirror it. Copying
// the struct whole would include the padding that 64-bit alignment puts after type and break the
// match with HEADER_SIZE.
bool IpcSimplex::writeHeader(ExecutionInfo* info, const IPC::MESSAGE_HEADER& h) {
  char raw[IPC::HEADER_SIZE];
  memcpy(raw, &h.type, 4);
  memcpy(raw + 4, &h.length, 8);
  memcpy(raw + 12, &h.sequence, 8);
  return IpcSharedMemory::write(info, raw, 0, IPC::HEADER_SIZE);
}

bool IpcSimplex::readHeader(ExecutionInfo* info, IPC::MESSAGE_HEADER& h) {
  char raw[IPC::HEADER_SIZE];
  if (!IpcSharedMemory::read(info, raw, 0, IPC::HEADER_SIZE)) return false;
  memcpy(&h.type, raw, 4);
  memcpy(&h.length, raw + 4, 8);
  memcpy(&h.sequence, raw + 12, 8);
  return true;
}

// Call it only after NEW_IO is gone: shutDown leads to closeConnection, which waits for m_ioLock,
// so a caller still holding that lock would wait for itself. Both receives therefore just set bad
// inside the locked block and call this behind it.
void IpcSimplex::corrupt(ExecutionInfo* info) {
  // A listener keeps serving the other requests; a connection cannot be
  // trusted past a wrong header.
  if (m_kind == IPC::CONNECTION_CONNECTION) shutDown(info, false);
}

// A second transfer on the same channel is refused at once instead of queued, because NEW_IO only
// tries the lock. A time-out leaves the segment and the counter untouched.
bool IpcSimplex::send(ExecutionInfo* info, const void* data, unsigned long long length, unsigned int timeoutMs,
                      IPC::MESSAGE_TYPE type) {
  NEW_IO io(this, info, 1);
  if (!io.taken()) {
    IPC_RECORD(info, 3, 78110, "send error waiting IO locker on connection %s", m_name.c_str());
    return false;
  }
  if (status() == IPC::STATUS_CLOSED) {
    IPC_RECORD(info, 3, 78113, "send error, the connection %s is %s", m_name.c_str(), IPC::statusText(status()));
    return false;
  }
  if (length > m_dataSize) {
    // Checked before a grant is taken: a failed write would leave the
    // receiver waiting for a message that never comes.
    IPC_RECORD(info, 3, 78115, "error sending message data on connection %s", m_name.c_str());
    return false;
  }
  const int w = m_sndSem.lock(info, timeoutMs);
  if (w == 1) {
    IPC_RECORD(info, 3, 78111, "send exited by time out on connection %s", m_name.c_str());
    return false;
  }
  if (w != 0) {
    IPC_RECORD(info, 3, 78112, "send error locking send semaphore on connection %s", m_name.c_str());
    return false;
  }
  if (status() > IPC::STATUS_OPEN) {
    IPC_RECORD(info, 3, 78113, "send error, the connection %s is %s", m_name.c_str(), IPC::statusText(status()));
    return false;
  }
  m_header.type = type;
  m_header.length = length;
  m_header.sequence = m_sequence;
  // Requests stay out of the count on both ends. Each client opens the listener's channel afresh
  // with a counter of 0, while the listener keeps one object for them all, so a running count
  // would reject the second client.
  if (type != IPC::MSG_CONNECTION_REQUEST) ++m_sequence;
  if (!writeHeader(info, m_header)) {
    IPC_RECORD(info, 3, 78114, "error sending message header on connection %s", m_name.c_str());
    return false;
  }
  if (length != 0 && !IpcSharedMemory::write(info, data, IPC::HEADER_SIZE, length)) {
    IPC_RECORD(info, 3, 78115, "error sending message data on connection %s", m_name.c_str());
    return false;
  }
  if (!m_rcvSem.unlock(info)) {
    IPC_RECORD(info, 3, 78115, "error releasing receive semaphore on connection %s", m_name.c_str());
    return false;
  }
  return true;
}

bool IpcSimplex::receive(ExecutionInfo* info, void* target, unsigned long long& length, unsigned int timeoutMs) {
  bool bad = false;
  {
    NEW_IO io(this, info, 2);
    if (!io.taken()) {
      IPC_RECORD(info, 3, 78120, "receive error waiting IO locker on connection %s", m_name.c_str());
      return false;
    }
    if (status() == IPC::STATUS_CLOSED) {
      IPC_RECORD(info, 3, 78123, "error locking receive semaphore on connection %s", m_name.c_str());
      return false;
    }
    if (!m_sndSem.unlock(info)) {
      IPC_RECORD(info, 3, 78121, "error releasing send semaphore on connection %s", m_name.c_str());
      return false;
    }
    const int w = m_rcvSem.lock(info, timeoutMs);
    if (w == 1) {
      IPC_RECORD(info, 3, 78122, "receive exited by time out on connection %s", m_name.c_str());
      return false;
    }
    if (w != 0) {
      IPC_RECORD(info, 3, 78123, "error locking receive semaphore on connection %s", m_name.c_str());
      return false;
    }
    // Woken by a close: whatever the segment holds is no message.
    if (status() != IPC::STATUS_OPEN || !readHeader(info, m_header)) {
      IPC_RECORD(info, 3, 78124, "error reading message header on connection %s", m_name.c_str());
      return false;
    }
    // With a data size of 263 and a target of 100 bytes, a header length of 200 fails only this
    // call. A length of 300 exceeds what send lets through, so the header must be wrong and the
    // channel goes to corrupt.
    if (m_header.length > m_dataSize || m_header.length > length) {
      IPC_RECORD(info, 3, 78125, "receive error, the size is greater the reserved area on connection %s",
                 m_name.c_str());
      bad = m_header.length > m_dataSize;
      if (!bad) return false;
    } else {
      length = m_header.length;
      if (m_header.type != IPC::MSG_CONNECTION_REQUEST) {
        if (m_header.sequence != m_sequence) {
          IPC_RECORD(info, 3, 78126,
                     "error reading message data on connection %s, the sequence mismatch, informed %lu, expected %lu",
                     m_name.c_str(), static_cast<unsigned long>(m_header.sequence),
                     static_cast<unsigned long>(m_sequence));
          return false;
        }
        m_sequence = m_header.sequence + 1;
      }
      if (length != 0 && !IpcSharedMemory::read(info, target, IPC::HEADER_SIZE, length)) {
        IPC_RECORD(info, 3, 78127, "error reading message data on connection %s", m_name.c_str());
        return false;
      }
      return true;
    }
  }
  corrupt(info);
  return false;
}

// Cuts the message into chunks, with one grant and one post of m_rcvSem for each. Only the first
// chunk carries the header, and there it takes 20 bytes of the data size: with a data size of 100,
// a message of 250 bytes goes as 80 at offset 20, then 100 and 70 at offset 0. Chunk sizes are not
// transmitted; the receiver works out the same ones from the total and its own m_dataSize, so both
// ends must be opened with the same size.
bool IpcSimplex::send(ExecutionInfo* info, Message_t* message, unsigned int timeoutMs) {
  if (status() != IPC::STATUS_OPEN) {
    IPC_RECORD(info, 3, 78130, "send error, the connection %s is %s", m_name.c_str(), IPC::statusText(status()));
    return false;
  }
  NEW_IO io(this, info, 1);
  if (!io.taken()) {
    IPC_RECORD(info, 3, 78131, "send error waiting IO locker on connection %s", m_name.c_str());
    return false;
  }
  // The message's bytes, then the bytes it shares with their owner.
  const uint64_t head = message->bufferSize;
  const uint64_t total = head + (message->tail != nullptr ? message->tailSize : 0);
  if (total == 0) {
    message->transferred = 0;
    message->IoResult = 0;
    return true;
  }
  // Joins the two parts without building one buffer. With a head of 100 and a tail of 50, copying
  // 60 bytes from position 80 takes 20 from data + 80 and then 40 from the start of tail.
  auto copyOut = [&](uint64_t from, uint64_t n, unsigned long long offset) {
    // Copies total-stream bytes [from, from + n) to the segment at offset.
    while (n > 0) {
      const bool inHead = from < head;
      const char* src = inHead ? message->data + from : message->tail + (from - head);
      const uint64_t k = std::min<uint64_t>(n, inHead ? head - from : total - from);
      if (!IpcSharedMemory::write(info, src, offset, k)) return false;
      from += k;
      offset += k;
      n -= k;
    }
    return true;
  };
  uint64_t sent = 0;
  bool first = true;
  while (sent < total) {
    const int w = m_sndSem.lock(info, timeoutMs);
    if (w == 1) {
      IPC_RECORD(info, 3, 78132, "send timeout on connection %s", m_name.c_str());
      return false;
    }
    if (w != 0) {
      IPC_RECORD(info, 3, 78133, "send error when locking send semaphore on connection %s", m_name.c_str());
      return false;
    }
    if (status() != IPC::STATUS_OPEN) {
      IPC_RECORD(info, 3, 78134, "send error, the connection %s is %s", m_name.c_str(), IPC::statusText(status()));
      return false;
    }
    unsigned long long offset = 0, room = m_dataSize;
    if (first) {
      m_header.type = IPC::MSG_DATA;
      m_header.length = total;
      m_header.sequence = m_sequence++;
      if (!writeHeader(info, m_header)) {
        IPC_RECORD(info, 3, 78135, "error sending message header on connection %s", m_name.c_str());
        return false;
      }
      offset = IPC::HEADER_SIZE;
      room = m_dataSize - IPC::HEADER_SIZE;
    }
    const uint64_t n = std::min<uint64_t>(room, total - sent);
    if (!copyOut(sent, n, offset)) {
      IPC_RECORD(info, 3, 78136, "error sending message data on connection %s", m_name.c_str());
      return false;
    }
    sent += n;
    first = false;
    if (!m_rcvSem.unlock(info)) {
      IPC_RECORD(info, 3, 78137, "send error releasing remote receive permission semaphore on connection %s",
                 m_name.c_str());
      return false;
    }
  }
  message->transferred = sent;
  message->IoResult = 0;
  return true;
}

// Returns true for a full message and also for the end of the stream, where it leaves
// message->transferred as it found it. The caller has to set that to 0 first, as
// IpcSocket::receive does, and read true with 0 as the end. A close between two chunks ends the
// stream too, and the bytes copied so far are not reported.
bool IpcSimplex::receive(ExecutionInfo* info, Message_t* message, unsigned int timeoutMs) {
  if (status() != IPC::STATUS_OPEN) return true;
  IPC::meet(this, IPC::SIMPLEX_RECEIVE_CHECKED);
  bool bad = false;
  {
    NEW_IO io(this, info, 2);
    IPC::meet(this, IPC::SIMPLEX_RECEIVE_TRIED);
    if (!io.taken()) {
      // A close that began meanwhile holds the lock: the stream has ended.
      if (status() != IPC::STATUS_OPEN) return true;
      IPC_RECORD(info, 3, 78141, "receive error waiting IO locker on connection %s", m_name.c_str());
      return false;
    }
    // Closed while this waited for the lock: its semaphores are gone, and
    // the stream has ended, as for a receive that starts after the close.
    if (status() != IPC::STATUS_OPEN) return true;
    uint64_t expected = 0, got = 0;
    bool first = true;
    while (first || got < expected) {
      // One grant for each chunk. The sender reuses the segment, from offset 0 after the first
      // chunk, so it may write again only when the previous chunk has been copied out.
      if (!m_sndSem.unlock(info)) {
        IPC_RECORD(info, 3, 78142, "receive, error releasing remote send permission semaphore on connection %s",
                   m_name.c_str());
        return false;
      }
      const int w = m_rcvSem.lock(info, timeoutMs);
      if (w == 1) {
        IPC_RECORD(info, 3, 78143, "receive time out on connection %s", m_name.c_str());
        return false;
      }
      if (w != 0) {
        IPC_RECORD(info, 3, 78144, "receive, error locking receive semaphore on connection %s", m_name.c_str());
        return false;
      }
      if (status() != IPC::STATUS_OPEN) return true;  // end of stream
      unsigned long long offset = 0, room = m_dataSize;
      if (first) {
        if (!readHeader(info, m_header)) {
          IPC_RECORD(info, 3, 78146, "receive error, reading message header on connection %s", m_name.c_str());
          return false;
        }
        if (m_header.sequence != m_sequence) {
          IPC_RECORD(info, 3, 78147,
                     "error reading message data on connection %s, the sequence mismatch, informed %lu, expected %lu",
                     m_name.c_str(), static_cast<unsigned long>(m_header.sequence),
                     static_cast<unsigned long>(m_sequence));
          return false;
        }
        // Comes before setBuffer, so a wrong length cannot ask for more than the limit of 256 MiB.
        // Exactly 268435456 bytes still pass.
        if (m_header.type != IPC::MSG_DATA || m_header.length > kMaxMessageSize) {
          IPC_RECORD(info, 3, 78146, "receive error, reading message header on connection %s", m_name.c_str());
          bad = true;
          break;
        }
        m_sequence = m_header.sequence + 1;
        expected = m_header.length;
        if (expected == 0) {
          message->transferred = 0;
          return true;
        }
        message->setBuffer(expected);
        offset = IPC::HEADER_SIZE;
        room = m_dataSize - IPC::HEADER_SIZE;
        first = false;
      }
      const uint64_t n = std::min<uint64_t>(room, expected - got);
      if (!IpcSharedMemory::read(info, message->data + got, offset, n)) {
        IPC_RECORD(info, 3, 78148, "receive error, reading message data on connection %s", m_name.c_str());
        return false;
      }
      got += n;
    }
    if (!bad) {
      message->data[got] = '\0';
      message->transferred = got;
      return true;
    }
  }
  corrupt(info);
  return false;
}

// Lets the receiving side see whether a message is on its way before it tears the channel down. If
// the grant can be taken back, the peer has not started on it. A count of 0 may mean that the peer
// took the grant and is writing, so its post is awaited for up to 7000 ms. Semaphores that are not
// open leave nothing to wait for.
bool IpcSimplex::verifyPeerSending(ExecutionInfo* info) {
  if (!m_sndSem.isOpen() || !m_rcvSem.isOpen()) return true;
  const int t = m_sndSem.tryLock(info);
  if (t == 0) return true;
  if (t == 1) {
    const int w = m_rcvSem.lock(info, 7000);
    if (w == 0) return true;
    if (w == 1) IPC_RECORD(info, 3, 78161, "close, timeout waiting receive semaphore for connection %s", m_name.c_str());
    else IPC_RECORD(info, 3, 78162, "close, error waiting receive semaphore for connection %s", m_name.c_str());
    return false;
  }
  IPC_RECORD(info, 3, 78163, "close, error waiting send semaphore for connection %s", m_name.c_str());
  return false;
}

// Returns at once when another close holds m_stateLock, so the channel may not be closed yet on
// return. The test against STATUS_OPEN relies on the numeric order of the statuses: those above it
// mean that a close has begun or is done.
void IpcSimplex::close(ExecutionInfo* info) {
  const int t = m_stateLock.tryLock(info);
  if (t != 0) return;  // another close runs, or the lock failed (recorded)
  int s = status();
  if (s <= IPC::STATUS_OPEN) {
    m_status.store(s == IPC::STATUS_OPEN ? IPC::STATUS_CLOSING : IPC::STATUS_SHUTTING_DOWN);
    closeConnection(info, false);
  }
  m_stateLock.unlock(info);
}

void IpcSimplex::shutDown(ExecutionInfo* info, bool waitPeer) {
  const int t = m_stateLock.tryLock(info);
  if (t != 0) return;
  const int s = status();
  if (s <= IPC::STATUS_OPEN) {
    IPC_RECORD(info, 3, 78198, "shutdown, the connection %s is %s", m_name.c_str(), IPC::statusText(s));
    m_status.store(IPC::STATUS_SHUTTING_DOWN);
    closeConnection(info, waitPeer);
  }
  m_stateLock.unlock(info);
}

// Callers first move the status past STATUS_OPEN; otherwise a transfer woken here would carry on
// as usual. Holding m_ioLock then keeps transfers away from the semaphores and the segment while
// they are closed.
void IpcSimplex::closeConnection(ExecutionInfo* info, bool waitPeer) {
  if (status() != IPC::STATUS_CLOSING)
    IPC_RECORD(info, 3, 78180, "shutdown in progress, the connection %s is %s", m_name.c_str(),
               IPC::statusText(status()));
  bool ioTaken = false;
  for (;;) {
    unsigned spent = 0, pause = 1;
    // Pauses double from 1 to 128 ms and stay there. With a cycle of 7001 ms the first seven add
    // up to 127, then 53 of 128 reach 6911, and the last is cut to 90. A full round thus ends
    // exactly at the limit, so a smaller value after the loop means that the lock was taken or
    // failed.
    while (spent < s_closeCycleMs) {
      const int t = m_ioLock.tryLock(info);
      if (t == 0) {
        ioTaken = true;
        break;
      }
      if (t != 1) {
        IPC_RECORD(info, 3, 78183, "clear, error waiting IO locker on connection %s", m_name.c_str());
        break;
      }
      // Wake the operation under way; it finds the status changed and returns.
      const int op = m_operation.load();
      // A transfer that has the lock but has not set its mark yet reads as 0 here. Nothing is
      // posted then, and the next turn of the loop tries again.
      if (op == 2 && !m_rcvSem.unlock(nullptr))
        IPC_RECORD(info, 3, 78181, "clear, error unlocking receive semaphore on connection %s", m_name.c_str());
      if (op == 1 && !m_sndSem.unlock(nullptr))
        IPC_RECORD(info, 3, 78182, "clear, error unlocking send semaphore on connection %s", m_name.c_str());
      const unsigned ms = std::min(pause, s_closeCycleMs - spent);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      spent += ms;
      if (pause < 128) pause *= 2;
    }
    if (ioTaken) break;
    if (spent < s_closeCycleMs) break;  // the lock failed: no endless retry
    if (status() != IPC::STATUS_SHUTTING_DOWN)
      IPC_RECORD(info, 3, 78182, "clear, timeout waiting %s operation on connection %s, shutdown in progress",
                 m_operation.load() == 1 ? "send" : "receive", m_name.c_str());
  }
  if (ioTaken) IPC::meet(this, IPC::SIMPLEX_CLOSE_HOLDS);
  // Only the creator receives on a channel, so only its side gives grants. The answer decides just
  // whether a record is written; the teardown goes on either way.
  if (m_creator && waitPeer && !verifyPeerSending(info))
    IPC_RECORD(info, 3, 78181, "error waiting remote send in progress, the connection %s is %s", m_name.c_str(),
               "shuting down");
  if (!m_sndSem.close(info)) IPC_RECORD(info, 3, 78184, "error closing send semaphore on connection %s", m_name.c_str());
  if (!m_rcvSem.close(info))
    IPC_RECORD(info, 3, 78185, "error closing receive semaphore on connection %s", m_name.c_str());
  // The class name in front is needed: IpcSimplex has its own close with the same parameter, and a
  // plain call would pick that one and leave the segment open.
  IpcSharedMemory::close(info);
  m_status.store(IPC::STATUS_CLOSED);
  // Every operation checks the status once it holds the I/O lock, so the
  // lock can be given back: a later send fails, a later receive ends.
  if (ioTaken) m_ioLock.unlock(info);
}

}  // namespace Tessaro
