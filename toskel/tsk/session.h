// Sessions: application state that outlives a single connection and is taken
// by one context at a time; the session manager keeps them by id, recycles
// closed sessions of kinds with a ready list, and sweeps idle ones.
//
// Both classes are bases: a derived session implements run() (and may
// override close()), a derived manager adds its session factory and sets the
// two time-outs from its settings. Idle times are read on the framework
// clock (tsk/clock.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Tessaro {

class Context_Manager_t;
class TimerThreadPool_t;

class Session_t {
 public:
  enum Status : int { IDLE = 0, IN_USE = 1 };

  Session_t(Context_Manager_t* manager, uint64_t contextId, const char* name, uint64_t creationValue);
  virtual ~Session_t();
  Session_t(const Session_t&) = delete;
  Session_t& operator=(const Session_t&) = delete;

  // True: the session may now be removed and deleted (with force always;
  // without, only when it was idle, and it is then marked in use so that no
  // context can take it). False: it is busy and stays.
  virtual bool close(bool force);
  virtual void run() = 0;

  // New id, in use by contextId, idle since now; also when a ready session
  // is reused.
  void initialize(Context_Manager_t* manager, uint64_t contextId, const char* name, uint64_t creationValue);

  const std::string& getName() const { return name_; }
  int status() const { return status_; }
  uint64_t getContextId() const { return contextId_; }
  void setExpedited(bool e) { expedited_ = e; }
  bool getExpedited() const { return expedited_; }
  uint64_t getId() const { return id_; }
  const char* getIdText() const { return idText_; }
  uint64_t getCreationValue() const { return creationValue_; }
  Context_Manager_t* getContextManager() const { return contextManager_; }

  // When idle: taken by contextId (in use), true; otherwise false.
  bool getToUse(uint64_t contextId);
  void setIdle();
  // 0 while in use; otherwise whole seconds since it became idle.
  uint64_t idleTimeInSecs() const;
  // When it last became idle (framework clock seconds).
  time_t idleSince() const { return idleSince_.load(); }
  void lockAndSetRunning(uint64_t contextId);
  void unlockAndSetIdle();

  std::recursive_mutex& getLock() { return lock_; }

  // True while someone acts on it outside the manager's lock: no sweep
  // deletes it then, whatever it asked for.
  virtual bool held() const { return false; }

  // Set by the owner to have the next sweep collect it whatever its state
  // (once no longer held).
  std::atomic<bool> removeRequested{false};

 private:
  std::atomic<time_t> idleSince_{0};
  char idText_[24] = {};
  std::string name_;
  std::recursive_mutex lock_;
  std::atomic<int> status_{IN_USE};
  std::atomic<uint64_t> contextId_{0};
  bool expedited_ = false;
  Context_Manager_t* contextManager_ = nullptr;
  uint64_t id_ = 0;
  uint64_t creationValue_ = 0;
};

// The ready list of one session kind.
struct Expeditious_s {
  uint64_t wanted = 0;
  std::vector<Session_t*> ready;  // oldest first
};

enum failedGetSessionReason_e : int { SESSION_NOT_FOUND = 0, SESSION_IN_USE = 1 };

class alignas(64) Session_Manager_t {
 public:
  // Once the sweeps have freed this many sessions since the last time, the
  // heap's free pages are given back to the system (as after a burst of
  // connections, tsk/heap_release.h): a flood of sessions leaves the
  // allocator holding what they took.
  static constexpr uint64_t kSweptHeapRelease = 1024;

  Session_Manager_t();
  virtual ~Session_Manager_t();
  Session_Manager_t(const Session_Manager_t&) = delete;
  Session_Manager_t& operator=(const Session_Manager_t&) = delete;

  virtual void AddSession(Session_t* session);
  virtual bool CloseSession(uint64_t id);
  // Starts the sweep every garbage period (the first one period from now).
  virtual bool start();
  // Closes and deletes every session, drops the ready lists, stops the sweep.
  virtual void stop();
  virtual void info(std::string& text);

  uint64_t getSessionTimeoutInSec() const { return sessionTimeout_; }
  uint64_t getGarbageTimeoutInSec() const { return garbagePeriod_; }
  void setSessionTimeoutInSec(uint64_t s) { sessionTimeout_ = s; }
  void setGarbageTimeoutInSec(uint64_t s) { garbagePeriod_ = s; }

  static uint64_t newSessionId();
  // Set-up, before sessions exist: count > 0 gives the kind a ready list.
  void setExpeditiousSessionParameters(const char* kind, unsigned long count);
  // The oldest ready session of the kind, re-initialised for contextId and
  // entered under its new id; null when there is none.
  Session_t* getExpeditiousSection(Context_Manager_t* manager, uint64_t contextId, const char* kind,
                                   uint64_t creationValue);
  Session_t* findSession(uint64_t id);
  Session_t* findSession(const char* hexText);
  Session_t* GetSession(uint64_t id, uint64_t contextId, failedGetSessionReason_e& reason);
  Session_t* GetSession(const char* hexText, uint64_t contextId, failedGetSessionReason_e& reason);

  static bool TriggerGarbage(void* manager);
  void doGarbage();
  // Collects those of the sessions that are idle and not held, as the sweep
  // does (no ready list takes them), whatever their idle time.
  void collectIdle(const std::vector<uint64_t>& ids);

  // Counters of the report.
  int64_t sessionsAdded() const { return sessionsAdded_; }
  int64_t closeCalls() const { return closeCalls_; }
  int64_t sessionsCollected() const { return sessionsCollected_; }
  size_t readyCount(const char* kind);

 protected:
  // Under lock_: the session has just left the map (closed, swept or
  // stopped); it is deleted, or kept ready, after.
  virtual void sessionLeft(Session_t* session) { (void)session; }
  // After each sweep, on its thread, without the lock: what the sessions
  // that went leave behind may be swept with them.
  virtual void swept() {}

  std::recursive_mutex lock_;
  std::map<uint64_t, Session_t*> sessions_;

 private:
  // Deletes sessions taken out of the map, and gives the heap back once
  // enough went.
  void deleteSwept(const std::vector<Session_t*>& swept);

  std::atomic<bool> garbageRunning_{false};
  std::atomic<uint64_t> sweptSinceRelease_{0};  // by the sweep and collectIdle
  std::map<std::string, Expeditious_s*> readyLists_;
  TimerThreadPool_t* garbageTimer_ = nullptr;
  alignas(64) std::atomic<int64_t> sessionsAdded_{0};
  alignas(64) std::atomic<int64_t> closeCalls_{0};
  alignas(64) std::atomic<int64_t> sessionsCollected_{0};
  alignas(64) std::atomic<uint64_t> sessionTimeout_{60};
  std::atomic<uint64_t> garbagePeriod_{180};
};

}  // namespace Tessaro
