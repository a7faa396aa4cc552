// Connection ends of the network framework (listener, accepted or outgoing
// connections), their posted messages and write queue, the process-wide
// handle pool and the receive timer.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tsk/deadline_timer.h"
#include "tsk/heap_release.h"
#include "tsk/id_index.h"
#include "tsk/message.h"

namespace Tessaro {

class Context_t;
class Context_Manager_t;
class Super_Context;
class Logical_Protocols;
class Logical_Protocols_Parms;
struct LP_Interface;
struct ThreadPool;
class Handle_t;
class Handle_Pool_t;
class IpcAsyncSocket;

enum Handle_State_e : int32_t {
  HND_LISTEN = 0,
  HND_ACCEPTING = 1,
  HND_ACCEPT = 2,
  HND_CONNECTING = 3,
  HND_CONNECT = 4,
  HND_WORKING = 5,
  HND_IDLE = 6,
  HND_CLOSE = 7,
};

enum Handle_Type_e : int32_t {
  HND_TYPE_NONE = 0,
  HND_TYPE_TCP = 1,
  HND_TYPE_IPC = 3,
};

namespace tsk {
namespace timeout {

class RecvTimer;

// Times out a Read that waits too long for data, on the engine pool's
// shared deadline timer (tsk/deadline_timer.h): a read only moves the
// deadline, and a time-out reported before the current read's deadline
// is put back for the time left (due), so each read still waits its seconds.
class RecvTimer {
 public:
  explicit RecvTimer(Handle_t* handle) : handle(handle) {}
  ~RecvTimer();
  RecvTimer(const RecvTimer&) = delete;
  RecvTimer& operator=(const RecvTimer&) = delete;
  void configure(Context_t* context, int seconds);
  void unconfigure();
  // Takes the timer out of the queue: a closed connection is not reported.
  void release();
  int start(Message_t* message);
  // The time-out of the read under the tag came: true when its deadline has
  // passed, else it is queued again for the rest and false.
  bool due(unsigned long tag);
  void cancel() { cancelled.store(true); }
  // A write that must wait for room in the socket: it fails its connection
  // (as a read would) once its peer has taken nothing of the connection's
  // writes for the same seconds, so that a peer that reads nothing cannot
  // keep a connection whose input waits for its writes to drain. Each new
  // wait moves the deadline; none while no time-out is configured.
  void startSend(Message_t* message);
  // The stall timer of the waiting write came: true when its deadline has
  // passed and the peer took nothing meanwhile (the socket holds all it held
  // when the wait's time started but less than kLingerTakingBytes), else it is queued again
  // (for the rest, or anew from the take) and false. The engine hears of
  // room only once a third of the socket's buffer is free: a peer taking
  // steadily behind a backlog of MiBs is not idle before that.
  bool sendDue();

  std::atomic<bool> fired{false};
  // A read or a write waited its seconds: the idle rule ends the connection.
  std::atomic<bool> expired{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> configured{false};
  Handle_t* handle;
  Context_t* context = nullptr;
  Message_t* message = nullptr;

 private:
  std::atomic<int> m_seconds{0};
  // What the socket still held of its writes when the waiting write's time
  // last started (SIOCOUTQ): less by its deadline, the peer took some.
  std::atomic<int64_t> m_sendQueued{-1};
  std::atomic<EngineDeadlines*> m_deadlines{nullptr};  // of the handle's engine pool; pools stay
  DeadlineQueue::Entry m_entry;
  DeadlineQueue::Entry m_sendEntry;
};

}  // namespace timeout
}  // namespace tsk

class Handle_t {
 public:
  class NOTIFICATION;
  // Pending notifications of the handle and their lock.
  class NOTIFICATIONS {
   public:
    virtual ~NOTIFICATIONS();
    void remove(std::vector<NOTIFICATION*>::iterator it);
    size_t pending();
    std::vector<NOTIFICATION*> list;
    std::recursive_mutex lock;
  };

  Handle_t();
  ~Handle_t();
  Handle_t(const Handle_t&) = delete;
  Handle_t& operator=(const Handle_t&) = delete;

  void init(Handle_State_e state);
  bool getForUse(unsigned long id, Handle_State_e state, Handle_Type_e type);
  void setInUse(bool value);
  int Post_Message(Message_t* message) { return addMessage(message); }
  // A null message: the queue's first write is done, the next one goes.
  int addMessage(Message_t* message);
  // The engine completed the queue's first write, `message`: done whole,
  // the next one goes; failed, the socket takes no other write (see
  // writeFailed) and, ended by the write timer, what it had not sent of it
  // is kept (m_cutRest).
  int writeCompleted(Message_t* message);
  int Send_Message(Message_t* message);
  bool delMessage(Message_t* message);
  bool delMessageW(Message_t* message);
  bool closeAllMessages(bool forceRelease);
  bool Close(bool alreadyLocked, bool forceRelease);
  void waitNotifications();
  void logicalProtocolsParms(Logical_Protocols_Parms* parms) { protocolParms = parms; }
  Logical_Protocols_Parms* logicalProtocolsParms() const { return protocolParms; }
  Logical_Protocols* logicalProtocols() const { return protocols; }
  void allocateLogicalProtocols(Super_Context* context);
  void deallocateLogicalProtocols();
  void setSideForLogicalProtocols(bool server);
  // For an inter-process handle its channel names, otherwise "".
  const char* localName();
  const char* peerName();
  // The inter-process socket the handle owns (type 3).
  IpcAsyncSocket* newIpcAsyncSocket();
  IpcAsyncSocket* ipcAsyncSocket();
  // Marks the socket closing and detaches it; the caller deletes it.
  IpcAsyncSocket* getAndResetIpcAsyncSocket();

  // Receive timer and notifications.
  void setReceiveTimeout(Context_t* context, int seconds);
  void clearReceiveTimeout();
  void fireReadNotification(Context_t* context, Message_t** message);
  void fireReadLeftOverNotification(Context_t* context, LP_Interface* lp);
  void fireCloseNotification(Context_t* context);
  static void readLeftOverCallBack(void* notification);
  static void ReadNotificationCallBack(void* notification);
  static void CloseNotificationCallBack(void* notification);

  // Messages still bound to the handle (for reports and tests).
  size_t messageCount();
  size_t writeQueueLength();
  // What a lingering close owes its peer, taken once (the write queue and
  // the kept rest are left empty): `rest`, the unsent bytes of a write cut
  // short (a failed one, or the one in flight), which go whole ahead of
  // anything else or the stream ends where it stopped; and whether every
  // byte made for the socket besides went to it, none dropped unsent
  // (returned). A TLS close_notify may follow only then: made after a
  // dropped record it would not be the next in sequence, and the browser
  // would fail the stream.
  bool takeOwed(std::string& rest);
  // The rest of a frame that the socket's owner wrote to it itself (a
  // relay) and the socket took part of: owed as a failed write's rest is.
  void oweRest(const std::string& rest);
  // Bytes of the queued writes (their own bytes and tails kept in memory;
  // a tail read from a file costs nothing here) not completed yet.
  uint64_t unwrittenBytes() const { return m_unwritten.load(std::memory_order_acquire); }

  Logical_Protocols_Parms* protocolParms = nullptr;
  Logical_Protocols* protocols = nullptr;
  std::atomic<time_t> lastActivity{0};
  NOTIFICATIONS notifications;
  std::atomic<uint64_t> id{0};
  std::atomic<uint64_t> contextId{0};
  std::recursive_mutex stateLock;
  std::recursive_mutex messageLock;
  std::atomic<int> socket{-1};
  std::atomic<int> family{0};
  NOTIFICATION* pendingClose = nullptr;
  std::recursive_mutex ipcLock;
  std::atomic<ThreadPool*> engine{nullptr};
  int auxDescriptor = -1;
  std::atomic<int> lastResult{0};
  std::atomic<Handle_State_e> state{HND_CLOSE};
  std::atomic<Handle_Type_e> type{HND_TYPE_NONE};
  std::atomic<bool> inUse{false};
  std::atomic<bool> receiving{false};
  std::atomic<bool> sending{false};
  std::atomic<bool> ipcBusy{false};
  bool outgoing = false;
  std::atomic<uint16_t> closeLinger{0};
  // Set by the connection's protocol when it ends the connection after its
  // last answer was written: the socket is then closed gracefully (its
  // protocol's closing bytes, the write side shut, what the peer still sends
  // read and dropped while it takes or sends; see SocketClose), so that a
  // peer which sent more than was read gets every answer instead of a reset.
  std::atomic<bool> lingerOnClose{false};
  // How long it lingers at least, in ms (0: kLingerMs): longer for a
  // WebSocket whose close frame the host wrote, as its peer may read late.
  // Given, the socket lingers as a WebSocket's (see SocketClose).
  std::atomic<int> lingerMs{0};
  // Set for a WebSocket the host refused (its browser broke the rules, or no
  // place was left for it): a full lingering table ends its linger first,
  // so that refusals never cost another client its careful close, and its
  // linger ends once its peer has taken nothing for kLingerMs (peerTakes).
  std::atomic<bool> lingerYields{false};
  // The clock of its peer's taking so far, handed on by whoever watched it
  // before the socket came to linger (a relay that wrote its close): when
  // its peer last took (lingerClockMs; 0: none), and the bytes of that
  // writer's it had not taken then (see watchPeer). So its kLingerMs does
  // not start again as it comes, and what its peer takes meanwhile counts.
  std::atomic<int64_t> lingerTookAtMs{0};
  std::atomic<int64_t> lingerUntaken{0};
  // Set for a connection the idle rule ended where the engine's timer did
  // not see it (a relay that reads the socket itself): as for a WebSocket
  // whose timer expired, its linger gives way to a client being served.
  std::atomic<bool> idleEnded{false};
  // A write failed (the idle rule's write timer ended it, say): no other
  // queued write goes on the socket, as its bytes would follow a frame or
  // record cut short.
  std::atomic<bool> writeFailed{false};
  sockaddr_in6 localAddress{};
  sockaddr_in6 peerAddress{};
  // An accepted connection's place among its client's connections; let go
  // when its socket closes.
  std::shared_ptr<void> clientPlace;
  std::vector<Message_t*> messages;
  std::vector<Message_t*> writeQueue;
  tsk::timeout::RecvTimer* recvTimer;

 private:
  friend class Handle_Pool_t;
  Handle_Pool_t* m_pool = nullptr;
  IpcAsyncSocket* m_ipcSocket = nullptr;  // guarded by ipcLock
  // What each entry of writeQueue counts in m_unwritten (guarded by messageLock).
  std::vector<uint64_t> m_writeBytes;
  std::atomic<uint64_t> m_unwritten{0};
  // The unsent rest of a failed write that had begun (guarded by
  // messageLock), and whether bytes made for the socket were dropped
  // unsent (a failed write's, or its rest beyond kCutRestBytes).
  std::string m_cutRest;
  bool m_madeDropped = false;
  // Keeps what a failed or cut write had not sent (see takeOwed).
  void keepRest(const Message_t* message);
  void queueWrite(Message_t* message);
  void dropWrite(size_t index);
};

// Live handles, open sockets and sockets ever opened.
int64_t get_nHandle_t();
int64_t get_nSocket();
int64_t get_nSocketAll();
int64_t get_nSocketAllLastPrint();
void socketClosed();  // one open socket fewer

class Handle_Pool_t {
 public:
  Handle_Pool_t();
  ~Handle_Pool_t();
  Handle_Pool_t(const Handle_Pool_t&) = delete;
  Handle_Pool_t& operator=(const Handle_Pool_t&) = delete;

  Handle_t* getHandleToUse(Handle_State_e state, Handle_Type_e type);
  Handle_t* findHandle(unsigned long id);
  Handle_t* findHandleToUse(unsigned long id);
  std::multimap<time_t, uint64_t> findLastUse(int counts[10]);
  int size();
  bool closeAll(unsigned long attempt);
  void stop();
  int start() {
    stop();
    return 1;
  }
  void info(std::string& text, bool json);

  // Pause between close attempts at stop (100 ms); tests shorten it.
  void setRetryPauseMs(int ms) { m_retryPauseMs = ms; }
  // Handles in use (counted at take and close).
  int64_t openCount() const { return m_burst.open(); }

 private:
  friend class Handle_t;
  void noteInUse(Handle_t* handle, uint64_t id);
  void noteClosed(Handle_t* handle, uint64_t oldId);

  std::vector<Handle_t*> m_handles;
  std::recursive_mutex m_lock;
  std::mutex m_indexLock;  // leaf lock of the free list
  std::vector<Handle_t*> m_free;
  // The id index, read by every event.
  IdIndex<Handle_t, size_t{1} << 14> m_index;
  int m_retryPauseMs = 100;
  tsk::HeapBurstWatch m_burst;  // gives the heap back after a burst of connections
};

void addSocket(const char* tag, int line, Handle_Pool_t* pool);
void printUsageSocket(const char* tag, int line, Handle_Pool_t* pool, int count);
int tskHandleClose(const char* tag, const char* what, Handle_t* handle, Context_Manager_t* manager,
                   char& contextType);
int tskRestartTCPServer(Handle_t* listener, Context_Manager_t* manager, char contextType, bool printOnly);

}  // namespace Tessaro
