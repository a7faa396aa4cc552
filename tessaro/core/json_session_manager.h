// The browser session manager: the framework's session manager plus the
// browser-visible session ids (uuids) and a check every second over all
// sessions (polls that waited too long, WebSocket pings that are due,
// responses whose acknowledgement did not come).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/client_address.h"
#include "core/json_session.h"
#include "tsk/session.h"

namespace Tessaro {

class Context_Manager_t;

class JSON_Session_Manager : public Session_Manager_t {
 public:
  // An unacknowledged response is written again after this many seconds.
  static constexpr uint64_t kAckTimeoutSeconds = 20;

  // When the host holds total - total / kReservedShare sessions, the rest
  // go only to clients that hold fewer than kFewSessions (placesOpenTo).
  static constexpr size_t kReservedShare = Tessaro::kReservedShare;
  static constexpr size_t kFewSessions = Tessaro::kFewHeld;
  // A session that never ran a program and has no live connection is closed
  // after the polling time-out, but never later than this (seconds).
  static constexpr uint64_t kUnclaimedMostSeconds = 60;

  // How many sessions the starts may make (0: no bound): those of one
  // WebSocket connection (a page uses one), of one client address and of
  // the host. A session counts from its start until it leaves the manager.
  struct SessionBounds {
    size_t perConnection = 8;
    size_t perClient = 0;
    size_t total = 0;
    // Bytes of answers all sessions of one client may have waiting (0: no
    // bound); beyond it the client's largest session is ended.
    uint64_t waitingPerClient = 0;
  };
  // Set before the server starts.
  void setSessionBounds(const SessionBounds& bounds);
  const SessionBounds& sessionBounds() const { return bounds_; }

  // A place for a new session of the client (clientAddress of its request)
  // on the connection (its context id; 0 for plain HTTP, whose connections
  // are not counted): 0 when taken, which own() then gives to the session
  // made or letGo() gives back; else the status a start beyond the bound
  // gets, 429 (the connection's or the client's) or 503 (the host's), and
  // the first refusal of a client or connection is logged.
  int32_t admitSession(const std::string& client, uint64_t connection);
  void ownSession(uint64_t sessionId, const std::string& client, uint64_t connection);
  void letGoSession(const std::string& client, uint64_t connection);
  // The client's largest session (most bytes waiting) is ended as beyond its
  // bound, its programs told; the session ended, or null when none of the
  // client's sessions has anything waiting.
  JSON_Session* endLargestOfClient(const JSON_Session::ClientShare* share, uint64_t clientBytes);
  // Seconds after which a session that was never claimed is closed.
  uint64_t unclaimedAfter() const;
  // Sessions counted for the client, for the connection, and in all.
  size_t sessionsOfClient(const std::string& client);
  size_t sessionsOfConnection(uint64_t connection);
  size_t sessionsCounted();

  JSON_Session_Manager(uint64_t pollingTimeout, uint64_t pingInterval);
  ~JSON_Session_Manager() override;

  bool start() override;
  void stop() override;
  // The factory of browser sessions, for a connection context.
  virtual JSON_Session* newSession(uint64_t contextId, Context_Manager_t* manager, void* tlsSession) = 0;

  // A uuid no living session has, entered for the framework session name.
  std::string generateUuid(const std::string& sessionName);
  // The framework session name, or empty for an unknown uuid.
  std::string getSessionId(const std::string& uuid);
  void freeUuid(const std::string& uuid);

  // The session of that id or framework name, held against closing (and so
  // against deletion by the sweep or CloseSession) until releaseHold; null
  // when the manager does not have it.
  JSON_Session* holdSession(uint64_t id);
  JSON_Session* holdSession(const std::string& name);
  static void releaseHold(JSON_Session* session);
  // The same, and when it was the last hold on a session that wants to be
  // closed, closes it (CloseSession). Only where nothing uses the session
  // any more: it may be deleted on return.
  void releaseHoldAndClose(JSON_Session* session);
  // The WebSocket of the session of that framework name disconnected: a
  // pass-through session is closed (forced) and marked closed by its
  // connection, which has the check mark it for removal.
  void closeByConnection(const std::string& name);

  // One check pass; passes never overlap.
  void verifySessions();
  static bool pollingTrigger(void* manager);

  uint64_t pollingTimeout() const { return pollingTimeout_; }
  uint64_t pingInterval() const { return pingInterval_; }

 protected:
  void sessionLeft(Session_t* session) override;

 private:
  struct Count {
    size_t sessions = 0;
    bool told = false;  // its first refusal is logged
    // What the client's sessions have waiting, given to each session made.
    std::shared_ptr<JSON_Session::ClientShare> share;
  };
  struct Owner {
    std::string client;
    uint64_t connection = 0;
  };
  // Under lock_.
  void uncount(const std::string& client, uint64_t connection);

  SessionBounds bounds_;
  // Under lock_, with the map of sessions.
  std::unordered_map<uint64_t, Owner> owners_;  // session id -> what it counts for
  std::unordered_map<std::string, Count> perClient_;
  std::unordered_map<uint64_t, Count> perConnection_;
  std::unordered_set<std::string> toldFull_;  // clients told the host is full
  size_t counted_ = 0;

  TimerThreadPool_t* checkTimer_ = nullptr;
  std::mutex timerLock_;
  std::atomic<bool> passRunning_{false};
  bool stopping_ = false;  // under lock_: no holds are given out
  uint64_t pollingTimeout_;
  uint64_t pingInterval_;
  std::recursive_mutex uuidLock_;
  std::map<std::string, std::string> uuids_;
};

}  // namespace Tessaro
