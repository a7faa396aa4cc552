// A one-way message channel between processes of one machine: a shared
// segment holding one header and one data area, and two named semaphores
// that hand it back and forth. The creating side receives, the opening side
// sends; framework messages larger than the data area travel in chunks.
#pragma once

#include <atomic>
#include <cstdint>

#include "tsk/IpcSemaphore.h"
#include "tsk/IpcSharedMemory.h"

namespace Tessaro {

class Message_t;

namespace IPC {

enum MESSAGE_TYPE : int32_t {
  MSG_CONNECTION_REQUEST = 0,
  MSG_CONNECTION_ACCEPTED = 2,
  MSG_DATA = 3,
  MSG_STOP = 4,
};

enum CONNECTION_TYPE : int32_t { CONNECTION_LISTENER = 0, CONNECTION_CONNECTION = 1 };

enum CONNECTION_STATUS : int32_t {
  STATUS_BINDING = 0,
  STATUS_ACCEPTING = 1,
  STATUS_CONNECTING = 2,
  STATUS_OPENING = 3,
  STATUS_OPEN = 4,
  STATUS_SHUTTING_DOWN = 5,
  STATUS_CLOSING = 6,
  STATUS_CLOSED = 7,
};

const char* statusText(int status);

// Connection request and connection-accepted message (263 bytes).
#pragma pack(push, 1)
struct CONN_MESSAGE {
  uint64_t bufferSize;
  char flag;  // '0' or '1'
  char name[254];
};
#pragma pack(pop)
static_assert(sizeof(CONN_MESSAGE) == 263, "the connection message is 263 bytes");

struct MESSAGE_HEADER {
  int32_t type = 0;
  uint64_t length = 0;
  uint64_t sequence = 0;
};
constexpr unsigned long long HEADER_SIZE = 20;

// The points where a close and a receive of one channel meet, as a test
// sees them: a hook set by a test (none otherwise) can hold either side
// there, to make a meeting the scheduler makes only now and then.
enum MEETING_POINT : int32_t {
  SOCKET_RECEIVE_CHECKED = 0,  // a receive found the channel open, before its lock
  SOCKET_RECEIVE_TRIED = 1,    // and after it tried the lock
  SOCKET_CLOSE_HOLDS = 2,      // a close holds the locks a receive takes
  SIMPLEX_RECEIVE_CHECKED = 3,
  SIMPLEX_RECEIVE_TRIED = 4,
  SIMPLEX_CLOSE_HOLDS = 5,
};
using MeetingHook = void (*)(const void* channel, MEETING_POINT point);
extern std::atomic<MeetingHook> meetingHook;
inline void meet(const void* channel, MEETING_POINT point) {
  if (MeetingHook hook = meetingHook.load(std::memory_order_acquire)) hook(channel, point);
}

}  // namespace IPC

class alignas(64) IpcSimplex : public IpcSharedMemory {
 public:
  // The largest framework message a receive accepts; a header announcing
  // more is taken as corrupt.
  static constexpr unsigned long long kMaxMessageSize = 256ull << 20;

  IpcSimplex();
  ~IpcSimplex() override;

  bool open(ExecutionInfo* info, bool create, const char* name, unsigned long long dataSize, bool flag,
            IPC::CONNECTION_TYPE kind);
  // A single transfer of a raw message (at most the data size).
  bool send(ExecutionInfo* info, const void* data, unsigned long long length, unsigned int timeoutMs,
            IPC::MESSAGE_TYPE type);
  // length: the capacity of target on entry, the message length on return.
  bool receive(ExecutionInfo* info, void* target, unsigned long long& length, unsigned int timeoutMs);
  // Chunked transfers of a framework message's bytes.
  bool send(ExecutionInfo* info, Message_t* message, unsigned int timeoutMs);
  bool receive(ExecutionInfo* info, Message_t* message, unsigned int timeoutMs);
  bool verifyPeerSending(ExecutionInfo* info);
  void close(ExecutionInfo* info);
  void shutDown(ExecutionInfo* info, bool waitPeer);

  int status() const { return m_status.load(std::memory_order_acquire); }
  bool isCreator() const { return m_creator; }
  unsigned long long dataSize() const { return m_dataSize; }
  const IPC::MESSAGE_HEADER& lastHeader() const { return m_header; }
  IPC::MESSAGE_TYPE lastType() const { return static_cast<IPC::MESSAGE_TYPE>(m_header.type); }

  // Removes every kernel name of the channel (segment and both semaphores),
  // for a channel whose creator ended without closing it.
  static void unlinkNames(const char* name);

  // The pause schedule of closeConnection (tests shorten the cycle).
  static void setCloseCycleMs(unsigned ms) { s_closeCycleMs = ms; }

 private:
  class NEW_IO {
   public:
    NEW_IO(IpcSimplex* channel, ExecutionInfo* info, int operation);
    ~NEW_IO();
    bool taken() const { return m_channel != nullptr; }

   private:
    IpcTryLocker* m_locker;
    IpcSimplex* m_channel = nullptr;
  };

  bool setStatus(int from, int to) { return m_status.compare_exchange_strong(from, to); }
  void closeConnection(ExecutionInfo* info, bool waitPeer);
  // A header that cannot be right ends the channel.
  void corrupt(ExecutionInfo* info);
  bool writeHeader(ExecutionInfo* info, const IPC::MESSAGE_HEADER& h);
  bool readHeader(ExecutionInfo* info, IPC::MESSAGE_HEADER& h);

  bool m_creator = false;
  IPC::CONNECTION_TYPE m_kind = IPC::CONNECTION_LISTENER;
  uint64_t m_sequence = 0;
  unsigned long long m_dataSize = 0;
  unsigned long long m_segmentSize = 0;
  IpcLockRW m_stateLock;
  std::atomic<int> m_operation{0};
  IpcLockRW m_ioLock;
  IpcSemaphore m_rcvSem;
  IpcSemaphore m_sndSem;
  IpcSemaphore m_unused;
  IPC::MESSAGE_HEADER m_header;
  alignas(64) std::atomic<int> m_status{IPC::STATUS_CLOSED};
  char m_pad[60] = {};
  static unsigned s_closeCycleMs;
};

}  // namespace Tessaro
