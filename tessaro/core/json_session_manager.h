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

#include "tsk/session.h"

namespace Tessaro {

class Context_Manager_t;
class JSON_Session;

class JSON_Session_Manager : public Session_Manager_t {
 public:
  // An unacknowledged response is written again after this many seconds.
  static constexpr uint64_t kAckTimeoutSeconds = 20;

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

 private:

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
