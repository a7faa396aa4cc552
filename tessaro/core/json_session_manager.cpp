#include "core/json_session_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/context_message.h"
#include "core/json_session.h"
#include "lib_base/services.h"
#include "tsk/clock.h"
#include "tsk/threadpool_timer.h"

namespace Tessaro {

JSON_Session_Manager::JSON_Session_Manager(uint64_t pollingTimeout, uint64_t pingInterval)
    : pollingTimeout_(pollingTimeout), pingInterval_(pingInterval) {}

JSON_Session_Manager::~JSON_Session_Manager() {
  JSON_Session_Manager::stop();
  std::lock_guard<std::recursive_mutex> l(uuidLock_);
  uuids_.clear();
}

std::string JSON_Session_Manager::generateUuid(const std::string& sessionName) {
  std::lock_guard<std::recursive_mutex> l(uuidLock_);
  std::string uuid = newCompactUuid();
  while (uuids_.count(uuid) != 0) uuid = newCompactUuid();
  uuids_[uuid] = sessionName;
  return uuid;
}

std::string JSON_Session_Manager::getSessionId(const std::string& uuid) {
  std::lock_guard<std::recursive_mutex> l(uuidLock_);
  auto it = uuids_.find(uuid);
  return it != uuids_.end() ? it->second : std::string();
}

void JSON_Session_Manager::freeUuid(const std::string& uuid) {
  std::lock_guard<std::recursive_mutex> l(uuidLock_);
  uuids_.erase(uuid);
}

void JSON_Session_Manager::setSessionBounds(const SessionBounds& bounds) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  bounds_ = bounds;
}

int32_t JSON_Session_Manager::admitSession(const std::string& client, uint64_t connection) {
  // Clients told the host is full: a few thousand names at most are kept.
  constexpr size_t kToldFullMost = 4096;
  std::lock_guard<std::recursive_mutex> l(lock_);
  Count* ofConnection = nullptr;
  if (connection != 0 && bounds_.perConnection != 0) {
    auto it = perConnection_.find(connection);
    if (it != perConnection_.end() && it->second.sessions >= bounds_.perConnection) ofConnection = &it->second;
  }
  if (ofConnection != nullptr) {
    if (!ofConnection->told)
      msprintf("[WARN] Session not started for %s: its connection holds %zu sessions already\n", client.c_str(),
               ofConnection->sessions);
    ofConnection->told = true;
    return 429;
  }
  if (bounds_.perClient != 0) {
    auto it = perClient_.find(client);
    if (it != perClient_.end() && it->second.sessions >= bounds_.perClient) {
      if (!it->second.told)
        msprintf("[WARN] Session not started for %s: the client holds %zu sessions already\n", client.c_str(),
                 it->second.sessions);
      it->second.told = true;
      return 429;
    }
  }
  // A client that holds few sessions may take the host's last places too.
  auto held = perClient_.find(client);
  const size_t open = placesOpenTo(bounds_.total, held != perClient_.end() ? held->second.sessions : 0);
  if (open != 0 && counted_ >= open) {
    if (toldFull_.size() < kToldFullMost && toldFull_.insert(client).second)
      msprintf("[WARN] Session not started for %s: the host holds %zu sessions already\n", client.c_str(), counted_);
    return 503;
  }
  ++counted_;
  Count& ofClient = perClient_[client];
  ++ofClient.sessions;
  if (ofClient.share == nullptr) ofClient.share = std::make_shared<JSON_Session::ClientShare>(client);
  if (connection != 0) ++perConnection_[connection].sessions;
  return 0;
}

void JSON_Session_Manager::ownSession(uint64_t sessionId, const std::string& client, uint64_t connection) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  // A session gone already gives its place back at once.
  if (sessions_.count(sessionId) == 0) {
    uncount(client, connection);
    return;
  }
  owners_[sessionId] = Owner{client, connection};
  auto ofClient = perClient_.find(client);
  auto* s = dynamic_cast<JSON_Session*>(sessions_[sessionId]);
  if (s != nullptr && ofClient != perClient_.end()) s->setClientShare(ofClient->second.share);
}

JSON_Session* JSON_Session_Manager::endLargestOfClient(const JSON_Session::ClientShare* share, uint64_t clientBytes) {
  if (share == nullptr) return nullptr;
  JSON_Session* largest = nullptr;
  {
    std::lock_guard<std::recursive_mutex> l(lock_);
    uint64_t most = 0;
    for (const auto& [id, owner] : owners_) {
      if (owner.client != share->client) continue;
      auto it = sessions_.find(id);
      auto* s = it != sessions_.end() ? dynamic_cast<JSON_Session*>(it->second) : nullptr;
      if (s != nullptr && s->waitingBytes() > most) {
        most = s->waitingBytes();
        largest = s;
      }
    }
    if (largest == nullptr || stopping_) return nullptr;
    largest->holdForCheck();
  }
  largest->endForClientBound(clientBytes);
  releaseHoldAndClose(largest);
  return largest;
}

uint64_t JSON_Session_Manager::unclaimedAfter() const {
  return std::max<uint64_t>(1, std::min(pollingTimeout_, kUnclaimedMostSeconds));
}

void JSON_Session_Manager::letGoSession(const std::string& client, uint64_t connection) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  uncount(client, connection);
}

void JSON_Session_Manager::sessionLeft(Session_t* session) {
  auto it = owners_.find(session->getId());
  if (it == owners_.end()) return;
  uncount(it->second.client, it->second.connection);
  owners_.erase(it);
}

void JSON_Session_Manager::uncount(const std::string& client, uint64_t connection) {
  if (counted_ > 0) --counted_;
  auto ofClient = perClient_.find(client);
  if (ofClient != perClient_.end() && --ofClient->second.sessions == 0) perClient_.erase(ofClient);
  auto ofConnection = connection != 0 ? perConnection_.find(connection) : perConnection_.end();
  if (ofConnection != perConnection_.end() && --ofConnection->second.sessions == 0) perConnection_.erase(ofConnection);
  if (!toldFull_.empty() && counted_ < bounds_.total) toldFull_.clear();
}

size_t JSON_Session_Manager::sessionsOfClient(const std::string& client) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  auto it = perClient_.find(client);
  return it != perClient_.end() ? it->second.sessions : 0;
}

size_t JSON_Session_Manager::sessionsOfConnection(uint64_t connection) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  auto it = perConnection_.find(connection);
  return it != perConnection_.end() ? it->second.sessions : 0;
}

size_t JSON_Session_Manager::sessionsCounted() {
  std::lock_guard<std::recursive_mutex> l(lock_);
  return counted_;
}

JSON_Session* JSON_Session_Manager::holdSession(uint64_t id) {
  // Under the map lock, where every close is decided: a hold taken here is
  // seen by any close that comes after it.
  std::lock_guard<std::recursive_mutex> l(lock_);
  if (stopping_) return nullptr;
  auto it = sessions_.find(id);
  auto* s = it != sessions_.end() ? dynamic_cast<JSON_Session*>(it->second) : nullptr;
  if (s != nullptr) s->holdForCheck();
  return s;
}

JSON_Session* JSON_Session_Manager::holdSession(const std::string& name) {
  if (name.empty()) return nullptr;
  char* end = nullptr;
  const uint64_t id = std::strtoull(name.c_str(), &end, 16);
  if (end == nullptr || *end != '\0' || id == 0) return nullptr;
  return holdSession(id);
}

void JSON_Session_Manager::releaseHold(JSON_Session* session) {
  if (session != nullptr) session->releaseCheckHold();
}

void JSON_Session_Manager::releaseHoldAndClose(JSON_Session* session) {
  if (session == nullptr) return;
  // Read while still held: once let go the session may be deleted.
  const uint64_t id = session->getId();
  if (session->releaseLastWanting()) CloseSession(id);
}

void JSON_Session_Manager::closeByConnection(const std::string& name) {
  if (name.empty()) return;
  char* end = nullptr;
  const uint64_t id = std::strtoull(name.c_str(), &end, 16);
  if (end == nullptr || *end != '\0') return;
  // Under the map lock, so the session cannot be deleted meanwhile.
  std::lock_guard<std::recursive_mutex> l(lock_);
  auto it = sessions_.find(id);
  auto* s = it != sessions_.end() ? dynamic_cast<JSON_Session*>(it->second) : nullptr;
  if (s == nullptr || !s->wsBound) return;
  s->close(true);
  s->closedByConnection = true;
}

void JSON_Session_Manager::verifySessions() {
  if (passRunning_.exchange(true)) return;
  // Each collected session is held until its actions are done: a held session
  // refuses close(), so neither the sweep nor CloseSession deletes it while
  // this pass uses it outside the map lock.
  std::vector<JSON_Session*> collected;
  std::vector<JSON_Session*> unclaimed;
  const uint64_t unclaimedSeconds = unclaimedAfter();
  {
    // One reading of the time for the whole pass: the scan of thousands of
    // idle sessions stays a walk over memory.
    const time_t now = clock().seconds();
    std::lock_guard<std::recursive_mutex> l(lock_);
    for (auto& entry : sessions_) {
      auto* s = dynamic_cast<JSON_Session*>(entry.second);
      if (s == nullptr) continue;
      if (s->wsBound && s->closedByConnection) {
        s->removeRequested = true;
        continue;
      }
      if (s->closedByConnection || s->removeRequested) continue;
      if (s->timerDue(now, pollingTimeout_, pingInterval_, kAckTimeoutSeconds) || s->handedWaits()) {
        s->holdForCheck();
        collected.push_back(s);
      } else if (!s->held() && s->unclaimedFor(now, unclaimedSeconds)) {
        // Started and left: its place goes back long before the sweep's. Not
        // in a pass that answers its poll: that answer is its sign of life.
        s->holdForCheck();
        unclaimed.push_back(s);
      }
    }
  }
  for (JSON_Session* s : collected) {
    if (s->handedWaits()) s->checkHanded();
    if (s->getPollingElapsedTime() >= pollingTimeout_) s->onPollingTimeOut();
    if (pingInterval_ != 0 && s->getWsPingElapsedTime() >= pingInterval_) s->onWsPingTimeOut();
    if (s->getAckElapsedTime() >= kAckTimeoutSeconds) {
      s->recoverLastMessage();
      s->setAckStartTime();
    }
    releaseHoldAndClose(s);
  }
  // Its connections looked up outside the map lock; closed as the sweep
  // closes, only when idle and not held.
  std::vector<uint64_t> unused;
  for (JSON_Session* s : unclaimed) {
    if (s->hasNoLiveConnection()) unused.push_back(s->getId());
    releaseHoldAndClose(s);
  }
  if (!unused.empty()) collectIdle(unused);
  passRunning_ = false;
}

bool JSON_Session_Manager::pollingTrigger(void* manager) {
  static_cast<JSON_Session_Manager*>(manager)->verifySessions();
  return true;
}

bool JSON_Session_Manager::start() {
  if (!Session_Manager_t::start()) return false;
  {
    std::lock_guard<std::mutex> l(timerLock_);
    if (checkTimer_ != nullptr) return false;
    checkTimer_ = new TimerThreadPool_t(pollingTrigger, this, 1);
    if (checkTimer_->start()) return true;
  }
  stop();
  return false;
}

void JSON_Session_Manager::stop() {
  // The check first: once it has stopped, no pass holds a session, so the
  // framework's stop can close and delete every one.
  TimerThreadPool_t* timer;
  {
    std::lock_guard<std::mutex> l(timerLock_);
    timer = checkTimer_;
    checkTimer_ = nullptr;
  }
  if (timer != nullptr) {
    timer->stop();
    delete timer;
  }
  // No new holds from here on; the framework's stop closes every session
  // under the map lock, so the holds still out are waited for without it
  // (a holder may need that lock before it lets go).
  {
    std::lock_guard<std::recursive_mutex> l(lock_);
    stopping_ = true;
  }
  for (;;) {
    bool held = false;
    {
      std::lock_guard<std::recursive_mutex> l(lock_);
      for (auto& entry : sessions_) {
        auto* s = dynamic_cast<JSON_Session*>(entry.second);
        if (s != nullptr && s->heldByCheck()) held = true;
      }
    }
    if (!held) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Session_Manager_t::stop();
  std::lock_guard<std::recursive_mutex> l(lock_);
  stopping_ = false;
}

}  // namespace Tessaro
