/*
 * Keeps application sessions in a map by id and decides when each one may be taken, reused or
 * deleted. A session switches between idle and in use through one atomic status, and whoever moves
 * it from idle to in use owns it; closing, sweeping and GetSession all compete for that switch.
 * The manager's recursive lock guards the map and the ready lists. Closed sessions of a kind with
 * a ready list wait there for reuse, while others are taken out of the map under the lock and
 * deleted after it is released. A timer runs the sweep, so stop() has to end the timer before it
 * empties the map.
 */
#include "tsk/session.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "tsk/clock.h"
#include "tsk/heap_release.h"
#include "tsk/threadpool_timer.h"

namespace Tessaro {

// ---- Session_t ----

Session_t::Session_t(Context_Manager_t* manager, uint64_t contextId, const char* name, uint64_t creationValue) {
  initialize(manager, contextId, name, creationValue);
  removeRequested = false;
}

// By now the derived part is gone, so only the base close() can run here; a derived session must
// finish its own work in its own destructor or earlier.
Session_t::~Session_t() { Session_t::close(true); }

// Every call draws a fresh id, so an id handed out before a reuse no longer leads to this session.
// The text form is upper-case hexadecimal without leading zeros (255 gives "FF"), which the
// hexText lookups of the manager read back.
void Session_t::initialize(Context_Manager_t* manager, uint64_t contextId, const char* name, uint64_t creationValue) {
  id_ = Session_Manager_t::newSessionId();
  name_ = name != nullptr ? name : "";
  contextManager_ = manager;
  contextId_ = contextId;
  creationValue_ = creationValue;
  status_ = IN_USE;
  idleSince_ = clock().seconds();
  expedited_ = false;
  snprintf(idText_, sizeof idText_, "%" PRIX64, id_);
}

bool Session_t::close(bool force) {
  if (force) return true;
  // Passing the session's own context number leaves that number unchanged; only the switch from
  // idle to in use matters here.
  return getToUse(contextId_);
}

bool Session_t::getToUse(uint64_t contextId) {
  // A failed exchange overwrites this variable with the status it found, so it must be a fresh
  // local on each call. Of several threads trying at once, one at most succeeds.
  int expected = IDLE;
  if (!status_.compare_exchange_strong(expected, IN_USE)) return false;
  contextId_ = contextId;
  return true;
}

// The status goes last. Once it reads IDLE another thread may take the session at once, and a
// later write would wipe that thread's context number or leave the sweep an outdated idle time.
void Session_t::setIdle() {
  idleSince_ = clock().seconds();
  contextId_ = 0;
  status_ = IDLE;
}

uint64_t Session_t::idleTimeInSecs() const {
  if (status_ != IDLE) return 0;
  const time_t now = clock().seconds();
  const time_t since = idleSince_;
  // A clock that stepped back gives 0; the unsigned difference would otherwise become huge and
  // make the session look long expired.
  return now > since ? static_cast<uint64_t>(now - since) : 0;
}

// Waits for the session's lock instead of failing as getToUse does, and sets the status without
// testing it. Pair it with unlockAndSetIdle on the same thread.
void Session_t::lockAndSetRunning(uint64_t contextId) {
  lock_.lock();
  contextId_ = contextId;
  status_ = IN_USE;
}

void Session_t::unlockAndSetIdle() {
  // Idle is set while the lock is still held; after unlocking, it could overwrite the IN_USE of
  // the next thread waiting in lockAndSetRunning.
  setIdle();
  lock_.unlock();
}

// ---- Session_Manager_t ----

Session_Manager_t::Session_Manager_t() = default;

// Overrides of stop() and sessionLeft() in a derived manager are not reached from here, so a
// manager that needs them must be stopped before its destruction begins.
Session_Manager_t::~Session_Manager_t() { Session_Manager_t::stop(); }

uint64_t Session_Manager_t::newSessionId() {
  // Counts down from just below the complement of the time of first use.
  alignas(64) static std::atomic<uint64_t> counter{~static_cast<uint64_t>(clock().seconds())};
  // With a first use at second 1000 the counter starts at 2^64 - 1001 and the first id is 2^64 -
  // 1002. Zero is skipped, so it can stand for "no session".
  uint64_t id = --counter;
  if (id == 0) id = --counter;
  return id;
}

// Takes no lock, so no other thread may use the manager yet. Naming a kind again replaces its list
// and deletes the sessions waiting in it.
void Session_Manager_t::setExpeditiousSessionParameters(const char* kind, unsigned long count) {
  if (count == 0 || kind == nullptr) return;
  Expeditious_s* list = new Expeditious_s;
  list->wanted = count;
  list->ready.reserve(5 * count);
  auto it = readyLists_.find(kind);
  if (it != readyLists_.end()) {
    for (Session_t* s : it->second->ready) delete s;
    delete it->second;
    it->second = list;
  } else {
    readyLists_[kind] = list;
  }
}

void Session_Manager_t::AddSession(Session_t* session) {
  std::lock_guard<std::recursive_mutex> lk(lock_);
  ++sessionsAdded_;
  session->setExpedited(readyLists_.count(session->getName()) != 0);
  sessions_[session->getId()] = session;
}

Session_t* Session_Manager_t::getExpeditiousSection(Context_Manager_t* manager, uint64_t contextId, const char* kind,
                                                    uint64_t creationValue) {
  std::lock_guard<std::recursive_mutex> lk(lock_);
  if (readyLists_.empty() || kind == nullptr) return nullptr;
  auto it = readyLists_.find(kind);
  if (it == readyLists_.end() || it->second->ready.empty()) return nullptr;
  std::vector<Session_t*>& ready = it->second->ready;
  Session_t* s = ready.front();
  ready.erase(ready.begin());
  // Must come before the map entry, because it assigns the id used as the key. It also marks the
  // session in use, so no sweep takes it as idle once it is visible.
  s->initialize(manager, contextId, kind, creationValue);
  sessions_[s->getId()] = s;
  return s;
}

// The session is returned without being claimed; GetSession is the variant that also marks it in
// use.
Session_t* Session_Manager_t::findSession(uint64_t id) {
  std::lock_guard<std::recursive_mutex> lk(lock_);
  auto it = sessions_.find(id);
  return it != sessions_.end() ? it->second : nullptr;
}

Session_t* Session_Manager_t::findSession(const char* hexText) {
  if (hexText == nullptr) return nullptr;
  // Text without leading hexadecimal digits reads as 0, an id newSessionId never gives out, so it
  // finds nothing.
  return findSession(static_cast<uint64_t>(strtoull(hexText, nullptr, 16)));
}

// Lookup and claim happen under one hold of the lock, so no sweep or close can remove the session
// between them. The reason is written only on failure.
Session_t* Session_Manager_t::GetSession(uint64_t id, uint64_t contextId, failedGetSessionReason_e& reason) {
  std::lock_guard<std::recursive_mutex> lk(lock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    reason = SESSION_NOT_FOUND;
    return nullptr;
  }
  if (!it->second->getToUse(contextId)) {
    reason = SESSION_IN_USE;
    return nullptr;
  }
  return it->second;
}

Session_t* Session_Manager_t::GetSession(const char* hexText, uint64_t contextId, failedGetSessionReason_e& reason) {
  if (hexText == nullptr) {
    reason = SESSION_NOT_FOUND;
    return nullptr;
  }
  return GetSession(static_cast<uint64_t>(strtoull(hexText, nullptr, 16)), contextId, reason);
}

// Closes a session only if close(false) can claim it, so with the base close() a caller that was
// using it must set it idle first. An unknown id or a busy session gives false and changes nothing
// but the call counter.
bool Session_Manager_t::CloseSession(uint64_t id) {
  Session_t* toDelete = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    ++closeCalls_;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    Session_t* s = it->second;
    if (!s->close(false)) return false;
    sessions_.erase(it);
    sessionLeft(s);
    auto rl = s->getExpedited() ? readyLists_.find(s->getName()) : readyLists_.end();
    if (rl != readyLists_.end()) {
      rl->second->ready.push_back(s);
      return true;
    }
    toDelete = s;
  }
  // Deleted after the lock is released, since a session's end may take long or need the lock from
  // another thread.
  delete toDelete;
  return true;
}

bool Session_Manager_t::start() {
  {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (garbageTimer_ != nullptr) return false;
    garbageTimer_ = new TimerThreadPool_t(TriggerGarbage, this, garbagePeriod_);
    if (garbageTimer_->start()) return true;
  }
  // Reached only when the timer did not start. The lock is released first because stop() waits for
  // the timer; note that stop() also closes all sessions and drops the ready lists.
  stop();
  return false;
}

bool Session_Manager_t::TriggerGarbage(void* manager) {
  static_cast<Session_Manager_t*>(manager)->doGarbage();
  return true;
}

void Session_Manager_t::doGarbage() {
  // A sweep that finds another still running returns at once instead of queueing behind it.
  if (garbageRunning_.exchange(true)) return;
  // Taken out of the map under its lock and deleted without it: a session's
  // end must not hold up the other browsers' commands, which take it.
  std::vector<Session_t*> toDelete;
  {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // Read once so that one sweep judges all sessions alike. Zero turns off collection by idle
    // time, but removeRequested still works.
    const uint64_t timeout = sessionTimeout_;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session_t* s = it->second;
      // A held session is in use outside this lock, whatever it asked for: a
      // later sweep takes it.
      const bool collect =
          !s->held() && (s->removeRequested || (timeout != 0 && s->idleTimeInSecs() > timeout && s->close(false)));
      // close(false) is tested last because it marks the session in use; run earlier, it would
      // block sessions that are staying. With a timeout of 60, a session idle for 60 seconds stays
      // and one idle for 61 goes.
      if (!collect) {
        ++it;
        continue;
      }
      ++sessionsCollected_;
      toDelete.push_back(s);
      it = sessions_.erase(it);
      sessionLeft(s);
    }
    for (auto& [kind, list] : readyLists_) {
      // Trims the surplus from the oldest end: with 2 wanted and 5 ready, the 3 oldest go.
      while (list->ready.size() > list->wanted) {
        Session_t* s = list->ready.front();
        list->ready.erase(list->ready.begin());
        s->close(true);
        toDelete.push_back(s);
      }
    }
  }
  deleteSwept(toDelete);
  swept();
  // Cleared last, so no other sweep can start while this one is still deleting or in swept().
  garbageRunning_ = false;
}

void Session_Manager_t::collectIdle(const std::vector<uint64_t>& ids) {
  std::vector<Session_t*> toDelete;
  {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // An id that is unknown, or listed twice and already taken out, is passed over.
    for (uint64_t id : ids) {
      auto it = sessions_.find(id);
      if (it == sessions_.end()) continue;
      Session_t* s = it->second;
      if (s->held() || !s->close(false)) continue;
      ++sessionsCollected_;
      toDelete.push_back(s);
      sessions_.erase(it);
      sessionLeft(s);
    }
  }
  deleteSwept(toDelete);
}

void Session_Manager_t::deleteSwept(const std::vector<Session_t*>& swept) {
  for (Session_t* s : swept) delete s;
  // fetch_add returns the count before this batch: 1000 earlier plus 24 now makes 1024 and
  // releases the heap.
  if (sweptSinceRelease_.fetch_add(swept.size()) + swept.size() >= kSweptHeapRelease) {
    sweptSinceRelease_ = 0;
    tsk::releaseFreeHeap();
  }
}

void Session_Manager_t::stop() {
  // The sweep runs on the timer's thread and takes the manager's lock: stop
  // the timer (waiting for a running sweep) before taking the lock here.
  TimerThreadPool_t* timer;
  {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // Taking the pointer out under the lock ensures that of two concurrent stop() calls only one
    // stops and deletes the timer.
    timer = garbageTimer_;
    garbageTimer_ = nullptr;
  }
  if (timer != nullptr) {
    timer->stop();
    delete timer;
  }
  // Deleted once out of the map, as by the sweep: a session's end may wait
  // for a thread that needs the map's lock.
  std::vector<Session_t*> toDelete;
  {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // An override of close() may refuse even when forced; it is asked again after each second,
    // with the manager's lock held all the while. The base version agrees at once.
    for (auto& [id, s] : sessions_) {
      while (!s->close(true)) clock().sleepFor(1000000000LL, nullptr);
      toDelete.push_back(s);
      sessionLeft(s);
    }
    sessions_.clear();
    for (auto& [kind, list] : readyLists_) {
      // Ready sessions left the map when they were closed, so sessionLeft is not called for them
      // again.
      toDelete.insert(toDelete.end(), list->ready.begin(), list->ready.end());
      delete list;
    }
    readyLists_.clear();
  }
  for (Session_t* s : toDelete) delete s;
}

size_t Session_Manager_t::readyCount(const char* kind) {
  std::lock_guard<std::recursive_mutex> lk(lock_);
  auto it = readyLists_.find(kind != nullptr ? kind : "");
  return it != readyLists_.end() ? it->second->ready.size() : 0;
}

void Session_Manager_t::info(std::string& text) {
  int all = 0, idle = 0, inUse = 0;
  {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (auto& [id, s] : sessions_) {
      ++all;
      if (s->status() == Session_t::IDLE) {
        ++idle;
      } else {
        ++inUse;
      }
    }
  }
  char buf[512];
  snprintf(buf, sizeof buf,
           "\n***      Session Manager Info      ***\nRequired          = %10ld\nIn use (a+b)      = %10d\n  (a) Idle "
           "       = %10d\n  (b) Running     = %10d\nFreed             = %10ld\nGarbage collected = %10ld",
           static_cast<long>(sessionsAdded_), all, idle, inUse, static_cast<long>(closeCalls_),
           static_cast<long>(sessionsCollected_));
  text += buf;
}

}  // namespace Tessaro
