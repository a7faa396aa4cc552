#include "core/json_session.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/json_session_manager.h"
#include "core/json_status.h"
#include "lib_base/services.h"
#include "tsk/clock.h"
#include "tsk/context.h"
#include "tsk/heap_release.h"
#include "tsk/log.h"
#include "utils/json.h"

namespace Tessaro {

namespace {
// Unacknowledged responses are written again after this long.
constexpr const char* kStopped = "was gracefully stopped";
constexpr const char* kCollected = "has been closed by garbage collector";

const char* reasonText(BrowserConnections::Reason r) {
  switch (r) {
    case BrowserConnections::NOT_FOUND: return "CER_NOT_FOUND";
    case BrowserConnections::ALREADY_LOCKED:
    case BrowserConnections::RUNNING: return "CER_ALREADY_LOCKED || CER_RUNNING";
    case BrowserConnections::FREE: return "CER_FREE";
    case BrowserConnections::ALREADY_LOCKED_TRYAGAIN: return "CER_ALREADY_LOCKED_TRYAGAIN";
    case BrowserConnections::NO_CONTEXT_MANAGER: return "CER_NO_CONTEXT_MANAGER";
    case BrowserConnections::CONTEXT_MANAGER_STOPPED: return "CER_CONTEXT_MANAGER_STOPPED";
    default: return "";
  }
}

// What a queued response holds: its body and the allocations around it (a
// JSON document's nodes with their texts).
uint64_t heldBy(const ContextResponse* r) {
  if (r->type == ContextTypeBuffer) {
    const auto* b = static_cast<const ContextResponseBuffer*>(r);
    return sizeof(ContextResponseBuffer) + b->size + b->uuid.capacity();
  }
  return sizeof(ContextResponseJson) + utils::json::treeBytes(static_cast<const ContextResponseJson*>(r)->json);
}

// The connection whose browser command the calling thread runs; the thread
// holds that connection until the command returns. Kept per thread: another
// thread that posts meanwhile must take the connection itself.
struct CommandConnection {
  const BrowserConnections* table = nullptr;
  uint64_t contextId = 0;
};
thread_local CommandConnection t_command;

class CommandMark {
 public:
  CommandMark(const BrowserConnections* table, uint64_t contextId) : outer_(t_command) {
    t_command = CommandConnection{table, contextId};
  }
  ~CommandMark() { t_command = outer_; }
  CommandMark(const CommandMark&) = delete;
  CommandMark& operator=(const CommandMark&) = delete;

 private:
  const CommandConnection outer_;
};
}  // namespace

JSON_Session::JSON_Session(Context_Manager_t* contextManager, JSON_Session_Manager* sessionManager,
                           uint64_t contextId, const char* kind, uint64_t value, HTTP_Status_t* statusTable,
                           BrowserConnections* connections)
    : Session_t(contextManager, contextId, kind, value),
      statusTable_(statusTable),
      sessionManager_(sessionManager),
      connections_(connections) {
  // Counted from construction, so the first resend check comes 20 s later.
  ackStart_ = now();
  pingStart_ = now();
  if (sessionManager_ != nullptr) uuid_ = sessionManager_->generateUuid(getIdText());
}

JSON_Session::~JSON_Session() {
  clearMessages(true);
  if (sessionManager_ != nullptr) sessionManager_->freeUuid(uuid_);
}

time_t JSON_Session::now() { return clock().seconds(); }

uint64_t JSON_Session::elapsed(time_t since) {
  const time_t n = now();
  return n > since ? static_cast<uint64_t>(n - since) : 0;
}

void JSON_Session::initialize() {
  clearMessages(true);
  waiting_ = false;
  pollingActive_ = false;
  finished_ = false;
  stopping_ = false;
  beyondBound_ = false;
  ranProgram_ = false;
  pollingContextId_ = 0;
  // A prepared session taken up again starts without its old end's wish.
  checkHolds_.fetch_and(~kCloseWanted);
  setWsPingStartTime();
}

void JSON_Session::renewUuid() {
  if (sessionManager_ == nullptr) return;
  sessionManager_->freeUuid(uuid_);
  uuid_ = sessionManager_->generateUuid(getIdText());
}

bool JSON_Session::writableWaits() {
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  return inFlight_ == nullptr && !m_messages.empty();
}

bool JSON_Session::isEmpty() {
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  return m_messages.empty();
}

size_t JSON_Session::queued() {
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  return m_messages.size();
}

uint64_t JSON_Session::queuedBytes() {
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  return queuedBytes_;
}

void JSON_Session::countWaiting(uint64_t added, uint64_t removed) {
  queuedBytes_ = queuedBytes_ + added - removed;
  tellWaiting(added, removed);
}

void JSON_Session::tellWaiting(uint64_t added, uint64_t removed) {
  waitingNow_.store(queuedBytes_ + handedBytes_);
  if (clientShare_ != nullptr) {
    clientShare_->waitingBytes.fetch_add(added);
    clientShare_->waitingBytes.fetch_sub(removed);
  }
}

void JSON_Session::dropHanded() {
  const uint64_t bytes = handedBytes_;
  handedTo_ = 0;
  handedBytes_ = 0;
  tellWaiting(0, bytes);
}

void JSON_Session::setClientShare(std::shared_ptr<ClientShare> share) {
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  const uint64_t waiting = queuedBytes_ + handedBytes_;
  if (clientShare_ != nullptr) clientShare_->waitingBytes.fetch_sub(waiting);
  clientShare_ = std::move(share);
  if (clientShare_ != nullptr) clientShare_->waitingBytes.fetch_add(waiting);
}

void JSON_Session::enqueue(ContextResponse* response) {
  if (response->heldBytes == 0) response->heldBytes = heldBy(response);
  countWaiting(response->heldBytes, 0);
  m_messages.push_back(response);
}

bool JSON_Session::handedUnwritten() {
  const uint64_t to = handedTo_;
  if (to == 0) return false;
  BrowserConnection* c = connections_ != nullptr ? connections_->find(to) : nullptr;
  if (c != nullptr && c->writesPending()) return true;
  // Written, or gone with its connection: no longer the session's.
  dropHanded();
  return false;
}

void JSON_Session::checkHanded() {
  uint64_t polling = 0;
  {
    std::lock_guard<std::recursive_mutex> q(queueLock_);
    if (handedUnwritten()) return;
    if (waiting_ && !m_messages.empty() && inFlight_ == nullptr) polling = pollingContextId_;
  }
  // The poll that waited for the handed answer takes the next one.
  BrowserConnection* c = polling != 0 && connections_ != nullptr ? connections_->find(polling) : nullptr;
  if (c != nullptr && !c->isWebSocket()) c->fireWriteNotification(getId());
}

bool JSON_Session::unclaimedFor(time_t now, uint64_t after) const {
  if (ranProgram_ || wsBound || status() != IDLE) return false;
  return secondsBetween(idleSince(), now) >= after && secondsBetween(pollingStart_, now) >= after;
}

bool JSON_Session::hasNoLiveConnection() {
  if (connections_ == nullptr) return true;
  const uint64_t id = pollingContextId_;
  BrowserConnection* c = id != 0 ? connections_->find(id) : nullptr;
  if (c == nullptr) return true;
  if (c->isWebSocket()) return false;
  // A poll waits on a connection that still serves this session: one
  // connection that polled many sessions in turn keeps only its latest.
  return !(waiting_ && c->servedSession() == getId());
}

void JSON_Session::deleteQueued() {
  for (ContextResponse* r : m_messages) delete r;
  m_messages.clear();
  countWaiting(0, queuedBytes_);
  inFlight_ = nullptr;
}

void JSON_Session::dropQueued() {
  std::lock_guard<std::recursive_mutex> w(writeLock_);
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  deleteQueued();
}

void JSON_Session::dropBeyondBound(uint64_t bytes, bool ofClient) {
  // A browser that reads nothing, or acknowledges nothing, while its
  // programs keep answering would have the session hold every answer for
  // as long as it stays: what waits is let go, its memory given back, and
  // the session told once.
  dropQueued();
  tsk::releaseFreeHeap();
  if (beyondBound_.exchange(true)) return;
  if (ofClient) {
    onClientWaitingBeyondBound(bytes);
  } else {
    onWaitingBeyondBound(bytes);
  }
}

void JSON_Session::endForClientBound(uint64_t clientBytes) { dropBeyondBound(clientBytes, true); }

ContextResponse* JSON_Session::inFlight() {
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  return inFlight_;
}

void JSON_Session::postMessageToBrowser(ContextResponse* response) {
  if (response == nullptr) return;
  if (finished_) {
    delete response;
    return;
  }
  const uint64_t bound = waitingBound();
  const uint64_t clientBound = sessionManager_ != nullptr ? sessionManager_->sessionBounds().waitingPerClient : 0;
  uint64_t beyond = 0, clientBeyond = 0;
  response->heldBytes = heldBy(response);  // counted before the queue is held
  {
    std::lock_guard<std::recursive_mutex> q(queueLock_);
    enqueue(response);
    if (bound != 0 && queuedBytes_ + handedBytes_ > bound) {
      beyond = queuedBytes_ + handedBytes_;
    } else if (clientBound != 0 && clientShare_ != nullptr && !beyondBound_ &&
               clientShare_->waitingBytes.load() > clientBound) {
      clientBeyond = clientShare_->waitingBytes.load();
    }
  }
  if (beyond != 0) {
    dropBeyondBound(beyond, false);
    return;
  }
  // Many sessions of one client, each below its own bound, would hold
  // their sum: the client's largest session goes, this one or another.
  if (clientBeyond != 0 && sessionManager_ != nullptr &&
      sessionManager_->endLargestOfClient(clientShare_.get(), clientBeyond) == this)
    return;
  if (!waiting_ || connections_ == nullptr) return;

  const uint64_t id = pollingContextId_;
  BrowserConnection* c = nullptr;
  bool taken = false;
  if (runsCommandOf(id)) {
    c = connections_->find(id);
    if (c == nullptr) {
      msprintf("JSON_Session::postMessageToBrowser: Invalid context. reason: CONTEXT NOT FOUND\n");
      return;
    }
  } else {
    BrowserConnections::Reason reason = BrowserConnections::TAKEN;
    c = connections_->take(id, reason);
    if (c == nullptr) {
      if (reason == BrowserConnections::NOT_FOUND || reason == BrowserConnections::FREE ||
          reason == BrowserConnections::CONTEXT_MANAGER_STOPPED) {
        // The connection is gone (back in the pool, or the server stops),
        // not the session: the response waits for the browser's next
        // connection. A page closed is an ordinary end, nothing to log.
        setIdle();
        return;
      }
      if (reason == BrowserConnections::ALREADY_LOCKED || reason == BrowserConnections::RUNNING) {
        // A busy connection is never waited for: it writes from its notification.
        if (BrowserConnection* busy = connections_->find(id)) {
          busy->fireWriteNotification(getId());
          return;
        }
      }
      msprintf("JSON_Session::postMessageToBrowser: CONTEXT_TO_RUN failed. reason: %s\n", reasonText(reason));
      return;
    }
    taken = true;
  }
  if (c->isWebSocket()) {
    if (!isEmpty()) writeMessageToBrowser(c);
    // The notification only writes what waits with nothing in flight; a
    // response in flight hands the rest on when it is acknowledged or
    // recovered. Fired for nothing it would only meet this thread's hold
    // and go round the worker pool again.
    if (writableWaits()) c->fireWriteNotification(getId());
  } else {
    writeMessageToBrowser(c);
    if (!isEmpty()) c->fireWriteNotification(getId());
  }
  if (taken) connections_->release(c);
}

void JSON_Session::postMessageToBrowser(int32_t code, const cJSON* document) {
  postMessageToBrowser(makeOrdinaryJsonResponse(statusTable_, code, document));
}

void JSON_Session::postMessageToBrowser(int32_t code, ContextResponseBuffer* response) {
  if (response == nullptr) return;
  wrapOrdinaryBufferResponse(statusTable_, code, response);
  postMessageToBrowser(static_cast<ContextResponse*>(response));
}

void JSON_Session::postJsonStrToBrowser(int32_t code, const char* text) {
  ContextResponseJson parsed(text);
  if (parsed.json == nullptr) return;
  postMessageToBrowser(code, parsed.json);
}

ContextResponseJson* JSON_Session::makeComplexJsonResponse(int32_t code, HTTP_Connection connection,
                                                           const char* first, const char* second) {
  ContextResponseJson* r = makeStatusJsonResponse(code, formatStatus(statusTable_, code, first, second));
  r->connection = connection;
  return r;
}

ContextResponseBuffer* JSON_Session::makeComplexBinaryResponse(int32_t code, HTTP_Connection connection,
                                                               const char* first) {
  ContextResponseBuffer* r = makeStatusBufferResponse(code, formatStatus(statusTable_, code, first));
  r->connection = connection;
  return r;
}

void JSON_Session::postComplexMessageToBrowser(int32_t code, const char* text) {
  postMessageToBrowser(makeComplexJsonResponse(code, HTTP_CONNECTION_KEEP_ALIVE, text, nullptr));
}

bool JSON_Session::browserAway() const {
  if (closedByConnection) return true;
  const uint64_t id = pollingContextId_;
  if (connections_ == nullptr || id == 0) return true;
  // A connection that has ended goes back to the pool, where its id stays
  // until the context serves another.
  const auto* context = dynamic_cast<const Context_t*>(connections_->find(id));
  return context == nullptr || context->status.load() == CTX_FREE;
}

void JSON_Session::postStopMessage(bool byGarbageCollector) {
  postMessageToBrowser(makeComplexJsonResponse(JSON_STATUS_FINALIZED, HTTP_CONNECTION_KEEP_ALIVE, uuid_.c_str(),
                                               byGarbageCollector ? kCollected : kStopped));
}

bool JSON_Session::writeMessageToBrowser(BrowserConnection* c) {
  std::lock_guard<std::recursive_mutex> w(writeLock_);
  if (!waiting_) return true;
  // A WebSocket that another connection has taken over from writes nothing
  // more: what it would write goes to the new one.
  if (c != nullptr && c->isWebSocket() && c->contextId() != pollingContextId_) return true;
  if (c == nullptr) {
    tsk::log::_log l('E', "JSS", __LINE__);
    tsk::log::_log::fmt << "error, it is impossible to write message because context is null";
    return false;
  }
  ContextResponse* r;
  {
    std::lock_guard<std::recursive_mutex> q(queueLock_);
    if (m_messages.empty()) {
      tsk::log::_log l('E', "JSS", __LINE__);
      tsk::log::_log::fmt
          << "logical error, it is impossible to write message to browser because there isn't message on messages vector";
      return false;
    }
    if (inFlight_ != nullptr) return false;
    // One answer at a time goes to the plain HTTP connections: a poll on a
    // fresh connection while the last answer still waits to be written
    // waits for it, or answers would pile up in connections that read
    // nothing.
    if (!c->isWebSocket() && handedUnwritten()) return true;
    r = inFlight_ = m_messages.front();
  }
  if (!c->isWebSocket()) waiting_ = false;
  bool written;
  if (r->type == ContextTypeJson) {
    written = c->writeJson(static_cast<ContextResponseJson*>(r)->json, r->status, r->connection);
  } else {
    auto* b = static_cast<ContextResponseBuffer*>(r);
    written = c->writeBuffer(b->buffer, b->size, r->status, r->connection);
  }
  const bool releasedNow =
      r->type == ContextTypeBuffer ? connections_ == nullptr || !connections_->acknowledgements() : written;
  if (written && releasedNow && !c->isWebSocket()) {
    // Out of the queue, but still this session's until the connection
    // has written it.
    std::lock_guard<std::recursive_mutex> q(queueLock_);
    if (handedTo_ != 0) dropHanded();
    handedTo_ = c->contextId();
    handedBytes_ = r->heldBytes;
    tellWaiting(handedBytes_, 0);
  }
  if (r->type == ContextTypeBuffer) {
    if (connections_ == nullptr || !connections_->acknowledgements()) onContextReadAck(c->contextId());
  } else if (written) {
    // No acknowledgement ever names a JSON response.
    releaseInFlight();
  }
  if (written) {
    setPollingStartTime();
    return true;
  }
  if (r->status > 99) {
    const std::string e = c->errorText();
    onWriteBrowserError(e.c_str(), e.size());
  }
  return false;
}

void JSON_Session::releaseInFlight() {
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  if (inFlight_ == nullptr) return;
  for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
    if (*it == inFlight_) {
      countWaiting(0, inFlight_->heldBytes);
      m_messages.erase(it);
      break;
    }
  }
  delete inFlight_;
  inFlight_ = nullptr;
  onPollingTimeOutAlreadyLocked();
  setAckStartTime();
}

bool JSON_Session::releaseInFlight(const std::string& responseId) {
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  if (inFlight_ == nullptr || inFlight_->type != ContextTypeBuffer ||
      static_cast<ContextResponseBuffer*>(inFlight_)->uuid != responseId) {
    return false;
  }
  releaseInFlight();
  return true;
}

std::string JSON_Session::inFlightBufferId() {
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  if (inFlight_ == nullptr || inFlight_->type != ContextTypeBuffer) return std::string();
  return static_cast<ContextResponseBuffer*>(inFlight_)->uuid;
}

void JSON_Session::recoverInFlight() {
  // A response still being written is its writer's: recovered under it, the
  // writer's release would find nothing in flight and leave the response
  // queued, to go out a second time.
  std::lock_guard<std::recursive_mutex> w(writeLock_);
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  inFlight_ = nullptr;
  onPollingTimeOutAlreadyLocked();
}

void JSON_Session::pollingRequest(BrowserConnection* c) {
  if (c == nullptr) return;
  if (c->isWebSocket()) {
    // A WebSocket that takes over from another WebSocket, or from a
    // connection now gone, gets the response in flight again at once: it
    // was written where the browser no longer reads.
    std::lock_guard<std::recursive_mutex> w(writeLock_);
    std::lock_guard<std::recursive_mutex> q(queueLock_);
    const uint64_t before = pollingContextId_.exchange(c->contextId());
    if (before != c->contextId()) {
      BrowserConnection* old = connections_ != nullptr ? connections_->find(before) : nullptr;
      if (old == nullptr || old->isWebSocket()) inFlight_ = nullptr;
    }
  }
  {
    // Replaced and replacing in one hold: two polls that come at once on two
    // threads must not both replace the same older one, leaving the first of
    // them waiting for nobody.
    std::lock_guard<std::recursive_mutex> q(queueLock_);
    if (!c->isWebSocket()) supersedePoll(c->contextId());
    pollingContextId_ = c->contextId();
    setPollingStartTime();
    pollingActive_ = true;
    waiting_ = true;
  }
  if (!isEmpty()) writeMessageToBrowser(c);
}

void JSON_Session::supersedePoll(uint64_t newer) {
  // This connection polls again: whatever it waited for before is answered.
  supersededPolls_.erase(std::remove(supersededPolls_.begin(), supersededPolls_.end(), newer), supersededPolls_.end());
  const uint64_t before = pollingContextId_;
  if (!waiting_ || before == 0 || before == newer || connections_ == nullptr) return;
  BrowserConnection* old = connections_->find(before);
  if (old == nullptr || old->isWebSocket()) return;
  // Only open connections wait: the list stays as short as they are few.
  supersededPolls_.erase(std::remove_if(supersededPolls_.begin(), supersededPolls_.end(),
                                        [&](uint64_t id) { return connections_->find(id) == nullptr; }),
                         supersededPolls_.end());
  // The replaced poll would otherwise hold its connection until the idle
  // time-out, answered by nobody.
  supersededPolls_.push_back(before);
  old->fireWriteNotification(getId());
}

void JSON_Session::writePollingNotification(BrowserConnection* c, bool binary) {
  if (c == nullptr) return;
  if (c->isWebSocket()) {
    if (!isEmpty()) writeMessageToBrowser(c);
    return;
  }
  // Write lock before queue lock, as in every write.
  std::lock_guard<std::recursive_mutex> w(writeLock_);
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  // A poll that a newer one replaced gets its 94 now, outside the queue,
  // which is the newer poll's.
  auto replaced = std::find(supersededPolls_.begin(), supersededPolls_.end(), c->contextId());
  if (replaced != supersededPolls_.end()) {
    supersededPolls_.erase(replaced);
    if (binary) {
      std::unique_ptr<ContextResponseBuffer> r(
          makeComplexBinaryResponse(JSON_STATUS_POLLING, HTTP_CONNECTION_KEEP_ALIVE, uuid_.c_str()));
      c->writeBuffer(r->buffer, r->size, JSON_STATUS_POLLING, HTTP_CONNECTION_KEEP_ALIVE);
    } else {
      std::unique_ptr<ContextResponseJson> r(
          makeComplexJsonResponse(JSON_STATUS_POLLING, HTTP_CONNECTION_KEEP_ALIVE, uuid_.c_str(), nullptr));
      c->writeJson(r->json, JSON_STATUS_POLLING, HTTP_CONNECTION_KEEP_ALIVE);
    }
    return;
  }
  // Only the poll that waits is answered; another connection of the session
  // has no request outstanding.
  if (!waiting_ || c->contextId() != pollingContextId_) return;
  // A response posted while this connection was busy is written now: its
  // post left it to this notification. Nothing queued: the time-out's 94.
  if (m_messages.empty()) {
    ContextResponse* r = binary ? static_cast<ContextResponse*>(makeComplexBinaryResponse(
                                      JSON_STATUS_POLLING, HTTP_CONNECTION_KEEP_ALIVE, uuid_.c_str()))
                                : makeComplexJsonResponse(JSON_STATUS_POLLING, HTTP_CONNECTION_KEEP_ALIVE,
                                                          uuid_.c_str(), nullptr);
    enqueue(r);
  }
  writeMessageToBrowser(c);
}

void JSON_Session::onPollingTimeOut() {
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  onPollingTimeOutAlreadyLocked();
}

void JSON_Session::onPollingTimeOutAlreadyLocked() {
  if (finished_ || connections_ == nullptr) return;
  BrowserConnection* c = connections_->find(pollingContextId_);
  if (c != nullptr && c->isWebSocket()) {
    setPollingStartTime();
    if (!m_messages.empty()) c->fireWriteNotification(getId());
    return;
  }
  std::unique_lock<std::recursive_mutex> framework(getLock(), std::try_to_lock);
  if (!framework.owns_lock()) return;
  // Answered 94 only once "polling_timeout" has passed: a release or the
  // acknowledgement check's recovery comes through here far earlier.
  const uint64_t timeout = sessionManager_ != nullptr ? sessionManager_->pollingTimeout() : 0;
  if (getPollingElapsedTime() < timeout) return;
  if (m_messages.empty() && waiting_ && c != nullptr) c->fireWriteNotification(getId());
}

void JSON_Session::onWsPingTimeOut() {
  if (finished_ || connections_ == nullptr) return;
  BrowserConnections::Reason reason = BrowserConnections::TAKEN;
  BrowserConnection* c = connections_->take(pollingContextId_, reason);
  if (c != nullptr && c->isWebSocket()) c->writePing();
  setWsPingStartTime();
  if (c != nullptr) connections_->release(c);
}

void JSON_Session::onContextReadBrowser(uint64_t contextId, ContextMessage* command) {
  getToUse(contextId);
  {
    CommandMark mark(connections_, contextId);
    onReadBrowser(command);
  }
  setIdle();
}

bool JSON_Session::runsCommandOf(uint64_t contextId) const {
  return contextId != 0 && t_command.contextId == contextId && t_command.table == connections_;
}

uint64_t JSON_Session::commandContextId() const {
  return t_command.table == connections_ ? t_command.contextId : 0;
}

void JSON_Session::onContextReadBrowserError(uint64_t contextId, const char* text, size_t size) {
  getToUse(contextId);
  onReadBrowserError(text, size);
  setIdle();
}

void JSON_Session::onContextWriteBrowser(uint64_t contextId, const unsigned char* bytes, size_t size) {
  getToUse(contextId);
  onWriteBrowser(bytes, size);
  setIdle();
}

void JSON_Session::onContextWriteBrowserError(uint64_t contextId, const unsigned char*, size_t, const char* text,
                                              size_t textSize) {
  getToUse(contextId);
  onWriteBrowserError(text, textSize);
  setIdle();
}

void JSON_Session::onContextReadWebsocket(uint64_t, const unsigned char* bytes, size_t size) {
  onReadWebSocket(bytes, size);
  setIdle();
}

void JSON_Session::stop(uint64_t contextId, bool byGarbageCollector, bool notify) {
  // Two stops racing post one 99 between them.
  if (finished_ || stopping_.exchange(true)) return;
  getToUse(contextId);
  if (notify) {
    onStop(byGarbageCollector);
    postStopMessage(false);
  }
  finished_ = true;
  setIdle();
}

bool JSON_Session::close(bool force) {
  if (heldByCheck()) return false;
  std::unique_lock<std::recursive_mutex> framework(getLock(), std::try_to_lock);
  if (!framework.owns_lock()) return false;
  if (!finished_) postStopMessage(true);
  clearMessages(true);
  framework.unlock();
  return Session_t::close(force);
}

void JSON_Session::clearMessages(bool force) {
  if (!force) {
    const size_t rounds = queued();
    for (size_t i = 0; i < rounds && !isEmpty(); ++i) clock().sleepFor(1000000000LL, nullptr);
  }
  std::lock_guard<std::recursive_mutex> q(queueLock_);
  deleteQueued();
  // What a connection still holds of the session's is no longer counted for
  // it: the session is ending, or starts a new life.
  dropHanded();
}

}  // namespace Tessaro
