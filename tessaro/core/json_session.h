// One browser session (one browser tab): the responses queued for the browser,
// written one at a time to the connection that polls (or the session's
// WebSocket) and kept in flight until released, so the browser sees them in
// order and a lost one is written again.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/browser_connection.h"
#include "core/context_message.h"
#include "tsk/session.h"

namespace Tessaro {

class HTTP_Status_t;
class JSON_Session_Manager;

// A plain pass-through WebSocket whose socket its relay serves itself from
// the first data message on: no engine, context or pooled message on the
// way of its frames. The HTTP layer offers the socket as that message
// begins (leftover then starts with its first frame's head), and again once
// it came whole, should the relay not have taken it then.
struct PassthroughHandOver {
  int socket = -1;       // a descriptor of the relay's own for the socket
  std::string leftover;  // bytes read past the first message, or from its head on
  uint64_t messageLimit = 0;
  const unsigned char* first = nullptr;  // the first message, when it came whole
  size_t firstSize = 0;
  std::function<void()> keepAlive;  // marks the session in use, any thread
  int idleSeconds = 0;  // a browser silent this long is let go (0: never)
};

class JSON_Session : public Session_t {
 public:
  JSON_Session(Context_Manager_t* contextManager, JSON_Session_Manager* sessionManager, uint64_t contextId,
               const char* kind, uint64_t value, HTTP_Status_t* statusTable, BrowserConnections* connections);
  ~JSON_Session() override;

  bool close(bool force) override;
  void run() override {}

  virtual void onContextReadAck(uint64_t, ContextMessageExec*) {}
  virtual void onContextReadAck(uint64_t, const std::string&) {}
  virtual void onContextReadAck(uint64_t) {}
  // Makes the response in flight writable again.
  virtual void recoverLastMessage() = 0;
  virtual void onStop(bool byGarbageCollector) = 0;
  virtual void writePollingNotification(BrowserConnection* c) { writeJsonPollingNotification(c); }
  virtual void onReadBrowser(ContextMessage* command) = 0;
  virtual void onReadBrowserError(const char* text, size_t size) = 0;
  // The connection that opened the session, as read from its request on its
  // own thread: another connection's command must not read that connection
  // (its layers go when it closes), so the session keeps what it needs.
  // client is clientAddress() (what the bounds count); the IPs are the
  // socket's peer and the forwarded chain.
  virtual void onOpenedBy(const std::string& clientIP, const std::string& publicIP, const std::string& client) {
    (void)clientIP;
    (void)publicIP;
    (void)client;
  }
  virtual void onConnectPassthrough(uint64_t handleId) = 0;
  virtual void onConnectWebsocket(uint64_t contextId) = 0;
  virtual void onReadWebSocket(const unsigned char* bytes, size_t size) = 0;
  virtual void onWriteBrowser(const unsigned char* bytes, size_t size) = 0;
  virtual void onWriteBrowserError(const char* text, size_t size) = 0;
  // A frame written on the pass-through WebSocket reached its connection.
  virtual void onWritePassthrough() {}
  // The relay takes no more of the browser's bytes for now (its server is
  // slow): the connection reads no more until the relay lets it go on.
  virtual bool passthroughFull() { return false; }
  // Whether a relay waits for the first data message of the pass-through
  // WebSocket, and would take its socket with it.
  virtual bool takesPassthroughSocket() { return false; }
  // Why the relay onConnectPassthrough was to start was refused (a bound of
  // programs); empty when it was not. The WebSocket closes with it.
  virtual std::string passthroughRefused() { return std::string(); }
  // That message with the socket: true when the relay took both (then it
  // owns hand.socket); false when it stopped meanwhile.
  virtual bool onHandOverPassthrough(PassthroughHandOver& hand) {
    (void)hand;
    return false;
  }

  // Empties the queue, clears the poll state, forgets the polling connection.
  void initialize();
  // A fresh browser-visible id for the framework id the session has now (a
  // prepared session taken up again); the old one is given back.
  void renewUuid();

  // Posting (any thread). The session owns the response from here on.
  void postMessageToBrowser(ContextResponse* response);
  void postMessageToBrowser(int32_t code, const cJSON* document);
  void postMessageToBrowser(int32_t code, ContextResponseBuffer* response);
  void postComplexMessageToBrowser(int32_t code, const char* text);
  void postStopMessage(bool byGarbageCollector);
  void postJsonStrToBrowser(int32_t code, const char* text);
  ContextResponseJson* makeComplexJsonResponse(int32_t code, HTTP_Connection connection, const char* first,
                                               const char* second);
  ContextResponseBuffer* makeComplexBinaryResponse(int32_t code, HTTP_Connection connection, const char* first);

  // Writing, on the thread that holds the connection.
  bool writeMessageToBrowser(BrowserConnection* c);
  void pollingRequest(BrowserConnection* c);
  void writeJsonPollingNotification(BrowserConnection* c) { writePollingNotification(c, false); }
  void writeBinaryPollingNotification(BrowserConnection* c) { writePollingNotification(c, true); }
  bool isEmpty();
  // A response waits with none in flight: the write notification has work.
  bool writableWaits();
  size_t queued();
  // What the queued responses hold, in bytes (the one in flight among them).
  uint64_t queuedBytes();
  ContextResponse* inFlight();
  // What the browser has waiting: the queued responses and the bytes of an
  // answer handed to a plain HTTP connection that has not written it yet.
  uint64_t waitingBytes() const { return waitingNow_.load(); }

  // The session ran a program (a connect was taken): from then on only the
  // session time-out ends it for being idle.
  void markRanProgram() { ranProgram_ = true; }
  // A start that nobody followed up, which must not keep its place for the
  // session time-out: a session that never ran a program, runs no command and
  // had no poll, command or write for `after` seconds at `now` (read under
  // the session manager's lock), and has no live connection: its WebSocket,
  // or a poll waiting on a connection that serves it (looked up without it).
  bool unclaimedFor(time_t now, uint64_t after) const;
  bool hasNoLiveConnection();
  // Whether the last answer handed to a plain HTTP connection may still wait
  // to be written by it (the manager's check looks again every second).
  bool handedWaits() const { return handedTo_ != 0; }
  // The connection wrote what it was handed (or is gone): its bytes no longer
  // count, and a poll that waited for it gets the next answer.
  void checkHanded();
  // The client the session counts for, shared by all its sessions: what they
  // have waiting in all (set by the session manager when the session is made).
  struct ClientShare {
    explicit ClientShare(std::string name) : client(std::move(name)) {}
    const std::string client;
    std::atomic<uint64_t> waitingBytes{0};
  };
  void setClientShare(std::shared_ptr<ClientShare> share);
  // Ends the session's programs for the client's waiting answers: what waits
  // is dropped as beyond the session's own bound (once per life).
  void endForClientBound(uint64_t clientBytes);

  // Timers, checked every second by the session manager.
  void setPollingStartTime() { pollingStart_ = now(); }
  uint64_t getPollingElapsedTime() const { return pollingActive_ ? elapsed(pollingStart_) : 0; }
  void setWsPingStartTime() { pingStart_ = now(); }
  uint64_t getWsPingElapsedTime() const { return elapsed(pingStart_); }
  void setAckStartTime() { ackStart_ = now(); }
  uint64_t getAckElapsedTime() const { return elapsed(ackStart_); }
  // Whether any of the three is due at `now` (the session manager's check
  // reads the time once for all sessions).
  bool timerDue(time_t now, uint64_t pollingTimeout, uint64_t pingInterval, uint64_t ackTimeout) const {
    return (pollingActive_ ? secondsBetween(pollingStart_, now) : 0) >= pollingTimeout ||
           (pingInterval != 0 && secondsBetween(pingStart_, now) >= pingInterval) ||
           secondsBetween(ackStart_, now) >= ackTimeout;
  }
  uint64_t getPollingContextId() const { return pollingContextId_; }
  void onPollingTimeOut();
  void onPollingTimeOutAlreadyLocked();
  void onWsPingTimeOut();

  // Relays of the connection context's events.
  void onContextReadBrowser(uint64_t contextId, ContextMessage* command);
  void onContextReadBrowserError(uint64_t contextId, const char* text, size_t size);
  void onContextWriteBrowser(uint64_t contextId, const unsigned char* bytes, size_t size);
  void onContextWriteBrowserError(uint64_t contextId, const unsigned char* bytes, size_t size, const char* text,
                                  size_t textSize);
  void onContextReadWebsocket(uint64_t handleId, const unsigned char* bytes, size_t size);
  void onContextConnectPassthrough(uint64_t handleId) { onConnectPassthrough(handleId); }
  void onContextConnectWebsocket(uint64_t contextId) { onConnectWebsocket(contextId); }
  void onContextReadPassthrough(uint64_t, const unsigned char* bytes, size_t size) { onReadWebSocket(bytes, size); }

  // Ending.
  void stop(uint64_t contextId, bool byGarbageCollector, bool notify);
  void clearMessages(bool force);

  const std::string& getUuid() const { return uuid_; }
  bool isFinished() const { return finished_; }
  bool isWaiting() const { return waiting_; }
  // No connection of the browser is there now: its page was closed, or its
  // last connection has ended and no other has come yet.
  bool browserAway() const;
  void setPollingContextId(uint64_t id) { pollingContextId_ = id; }

  // Whether the calling thread runs a browser command read from that
  // connection of this session's table, and so holds the connection.
  bool runsCommandOf(uint64_t contextId) const;
  // The connection whose browser command the calling thread runs for this
  // session; 0 when it runs none.
  uint64_t commandContextId() const;

  std::atomic<bool> closedByConnection{false};
  std::atomic<bool> wsBound{false};
  // The pass-through WebSocket's manager and context.
  Context_Manager_t* passthroughManager = nullptr;
  uint64_t passthroughContextId = 0;

  // Held by the session manager's check, or by a connection, while it acts
  // on the session outside the map lock; a held session refuses to be
  // closed, so it is not deleted. Take holds through the session manager.
  void holdForCheck() { checkHolds_.fetch_add(1); }
  // The holds left.
  int releaseCheckHold() { return (checkHolds_.fetch_sub(1) & kHoldCount) - 1; }
  bool heldByCheck() const { return (checkHolds_.load() & kHoldCount) > 0; }
  bool held() const override { return heldByCheck(); }
  // Once the browser was told the session ended, the last hold closes it:
  // releaseLastWanting is true for the release that leaves no hold on a
  // session that wants that. Count and wish change together, so the last
  // holder sees a wish made by any other holder before it let go.
  void wantClose() { checkHolds_.fetch_or(kCloseWanted); }
  bool closeWanted() const { return (checkHolds_.load() & kCloseWanted) != 0; }
  bool releaseLastWanting() { return checkHolds_.fetch_sub(1) == (kCloseWanted | 1); }
  JSON_Session_Manager* getSessionManager() const { return sessionManager_; }

 protected:
  // Releasing the response in flight: removed, deleted, the next one may go.
  void releaseInFlight();
  // Releases the response in flight when its id is the given one.
  bool releaseInFlight(const std::string& responseId);
  // The response in flight is written again with the next write.
  void recoverInFlight();
  // The id of the buffer response in flight; empty when none is, or a JSON one.
  std::string inFlightBufferId();
  // The bytes of responses the browser may have waiting (0: no bound), and
  // what follows when a post goes beyond them: the queue has been emptied by
  // then, and this runs once per life of the session, on the posting thread.
  virtual uint64_t waitingBound() const { return 0; }
  virtual void onWaitingBeyondBound(uint64_t bytes) { (void)bytes; }
  // The same for the bound of the client's sessions together (the session
  // manager's): the client's largest session is the one ended.
  virtual void onClientWaitingBeyondBound(uint64_t clientBytes) { (void)clientBytes; }
  // Held by an acknowledgement before its own locks, so that it never
  // deletes a response while a write of it (on another connection) runs.
  std::recursive_mutex& writeLock() { return writeLock_; }

  HTTP_Status_t* statusTable_;
  JSON_Session_Manager* sessionManager_;
  BrowserConnections* connections_;

 private:
  static time_t now();
  static uint64_t elapsed(time_t since);
  static uint64_t secondsBetween(time_t start, time_t now) { return now > start ? static_cast<uint64_t>(now - start) : 0; }
  void writePollingNotification(BrowserConnection* c, bool binary);

  std::string uuid_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> pollingContextId_{0};
  std::atomic<time_t> pollingStart_{0};
  std::atomic<bool> waiting_{false};
  std::recursive_mutex writeLock_;
  std::atomic<bool> pollingActive_{false};
  std::atomic<time_t> pingStart_{0};
  std::atomic<time_t> ackStart_{0};
  std::recursive_mutex queueLock_;
  // Polls of plain HTTP connections that a newer poll of this session
  // replaced: each is answered 94 at once by its connection's write
  // notification (under the queue lock).
  std::vector<uint64_t> supersededPolls_;
  // A plain HTTP poll of connection newer replaces the one that waits
  // (under the queue lock).
  void supersedePoll(uint64_t newer);
  std::vector<ContextResponse*> m_messages;
  ContextResponse* inFlight_ = nullptr;
  // What m_messages holds (under the queue lock), and whether the bound was
  // passed in this life of the session.
  uint64_t queuedBytes_ = 0;
  std::atomic<bool> beyondBound_{false};
  // Appends a response and counts what it holds (under the queue lock).
  void enqueue(ContextResponse* response);
  // Changes of what the queue holds, told to the client's share too (under
  // the queue lock); tellWaiting tells a change of either count.
  void countWaiting(uint64_t added, uint64_t removed);
  void tellWaiting(uint64_t added, uint64_t removed);
  // The handed answer no longer counts (under the queue lock).
  void dropHanded();
  // queuedBytes_ + handedBytes_, for readers that take no lock.
  std::atomic<uint64_t> waitingNow_{0};
  // Drops the queue once the bound is passed, and tells the derived session
  // once per life.
  void dropBeyondBound(uint64_t bytes, bool ofClient);
  std::shared_ptr<ClientShare> clientShare_;
  std::atomic<bool> ranProgram_{false};
  // An answer handed to a plain HTTP connection and not yet written by it:
  // the connection and the bytes (under the queue lock; handedTo_ also read
  // without it).
  std::atomic<uint64_t> handedTo_{0};
  uint64_t handedBytes_ = 0;
  // Whether a plain HTTP answer must wait: the one handed before is not yet
  // written by its connection (under the queue lock).
  bool handedUnwritten();
  // Deletes every queued response, under the write lock: none is being
  // written meanwhile.
  void dropQueued();
  // Deletes every queued response and its count (under the queue lock).
  void deleteQueued();
  static constexpr int kCloseWanted = 1 << 30;
  static constexpr int kHoldCount = kCloseWanted - 1;
  std::atomic<int> checkHolds_{0};
};

}  // namespace Tessaro
