// Work a handle or the context pool hands to the worker pool through
// notifications: reads and buffered input delivered to a context, delayed
// closes, and the retried close of a busy context.
#include <cstring>
#include <thread>
#include <unordered_set>

#include "tsk/context.h"
#include "tsk/core_diag.h"
#include "tsk/handle.h"
#include "tsk/lin_notification.h"
#include "tsk/lnx_engine.h"
#include "tsk/logical_protocols.h"

namespace Tessaro {

namespace {
const char* const kNotifySource = "toskel/tsk/handle";

enum { NOTIFY_LEFT_OVER = 1, NOTIFY_READ = 2, NOTIFY_CLOSE = 3 };
enum { NSTATE_ARMED = 0, NSTATE_RUNNING = 1, NSTATE_FINISHED = 3 };

bool notifyTraceOn() { return Super_Context::s_logContextMessage; }
}  // namespace

class Handle_t::NOTIFICATION : public Notification {
 public:
  NOTIFICATION(void (*callback)(void*), int kind) : Notification(callback, kind) {}
  uint64_t handleId() const { return words[0]; }
  uint64_t contextId() const { return words[1]; }
  Context_Manager_t* manager() const { return reinterpret_cast<Context_Manager_t*>(words[2]); }

  std::recursive_mutex runLock;
  std::recursive_mutex stateLock;
  int state = NSTATE_ARMED;
  // The handle whose list holds it: pooled handles outlive their ids, so a
  // callback that no longer finds its handle by id still leaves that list.
  Handle_t* owner = nullptr;
};

namespace {

// Waits until no callback holds the notification, then deletes it.
void finish(Handle_t::NOTIFICATION* n) {
  for (;;) {
    std::unique_lock<std::recursive_mutex> s(n->stateLock);
    if (n->state == NSTATE_FINISHED) break;
    if (n->runLock.try_lock()) {
      if (n->state == NSTATE_ARMED) n->cancel();
      n->state = NSTATE_FINISHED;
      n->runLock.unlock();
      break;
    }
    s.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (n->kind == NOTIFY_READ && n->data != nullptr) delete static_cast<Message_t*>(n->data);
  delete n;
}

Handle_t::NOTIFICATION* arm(Handle_t* h, Context_t* ctx, void (*callback)(void*), int kind) {
  if (h->state.load() == HND_CLOSE) return nullptr;
  Handle_t::NOTIFICATION* n = new Handle_t::NOTIFICATION(callback, kind);
  {
    std::lock_guard<std::recursive_mutex> g(h->notifications.lock);
    h->notifications.list.push_back(n);
  }
  n->owner = h;
  n->words[2] = reinterpret_cast<uint64_t>(ctx->getContext_Manager());
  n->words[1] = ctx->id.load();
  n->words[0] = h->id.load();
  n->outcome = Notification::OUTCOME_ASYNC;
  return n;
}

Handle_t* handleOf(Handle_t::NOTIFICATION* n, const char* callback) {
  Handle_t* h = n->manager() ? n->manager()->findHandle(n->handleId()) : nullptr;
  const char* text = h == nullptr ? "error, handle not found" : h->state.load() == HND_CLOSE ? "error, handle is closed" : nullptr;
  if (text == nullptr) return h;
  if (notifyTraceOn())
    Super_Context::log(__FILE__, 1041, "writeLogForCallback, handle: id(%llu), context id(%llu) %s: msg=[%s]\n",
                       static_cast<unsigned long long>(n->handleId()), static_cast<unsigned long long>(n->contextId()),
                       callback, text);
  return nullptr;
}

void removeFrom(Handle_t* h, Handle_t::NOTIFICATION* n) {
  std::lock_guard<std::recursive_mutex> g(h->notifications.lock);
  auto& list = h->notifications.list;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == n) {
      h->notifications.remove(it);
      return;
    }
}

// The start of every callback: takes the carried item, finds the handle and,
// when there is one, takes the notification out of the handle (deleting it).
struct Claimed {
  Handle_t* handle = nullptr;
  void* carried = nullptr;
  uint64_t handleId = 0;
  uint64_t contextId = 0;
  Context_Manager_t* manager = nullptr;
};

Claimed claim(Handle_t::NOTIFICATION* n, const char* callback) {
  Claimed c;
  n->runLock.lock();
  c.carried = n->data;
  n->data = nullptr;
  {
    std::lock_guard<std::recursive_mutex> s(n->stateLock);
    n->state = NSTATE_RUNNING;
  }
  c.handle = handleOf(n, callback);
  c.handleId = n->handleId();
  c.contextId = n->contextId();
  c.manager = n->manager();
  Handle_t* owner = n->owner;
  n->runLock.unlock();
  // Otherwise a closed handle, taken again later, would keep it and make
  // every later close of that handle wait for it.
  removeFrom(owner, n);
  return c;
}

void contextNotFound(int line, const char* what, uint64_t contextId) {
  if (!notifyTraceOn()) return;
  Super_Context::log(__FILE__, line, "%s, notification context not found: id(%llu)", what,
                     static_cast<unsigned long long>(contextId));
  core_diag::errorLine(-1, kNotifySource, line + 1, "%s, notification context not found: id(%llu)", what,
                       static_cast<unsigned long long>(contextId));
}

// The work of a read notification once claimed: the message goes to the
// context when its handle still serves it.
void deliverRead(Handle_t* h, Context_Manager_t* manager, uint64_t contextId, Message_t* message) {
  if (h != nullptr) {
    CONTEXT_TO_RUN run(manager, contextId, Context_t::SIDE_TOSKEL, true, false, false);
    if (run.getResult() == 0) {
      if (notifyTraceOn()) run.getContext()->logMessage(__FILE__, 1272, message);
      run.execute(message);
    } else {
      contextNotFound(1264, "ReadNotificationCallBack", contextId);
    }
  }
  delete message;
}

// The work of a left-over notification once claimed: the layer's buffered
// input goes up when the handle still serves the same context and stack.
void deliverLeftOver(Handle_t* h, Context_Manager_t* manager, uint64_t handleId, uint64_t contextId,
                     LP_Interface* lp) {
  if (h == nullptr) return;
  for (;;) {
    CONTEXT_TO_RUN run(manager, contextId, Context_t::SIDE_TOSKEL, true, false, false);
    if (run.getResult() == 5) {
      if (notifyTraceOn())
        Super_Context::log(__FILE__, 1165, "readLeftOverCallBack, notification context(%llu) avoid deadlock try again",
                           static_cast<unsigned long long>(contextId));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (run.getResult() != 0) {
      if (notifyTraceOn())
        Super_Context::log(__FILE__, 1178,
                           "readLeftOverCallBack, notification context(%llu) not found, maybe it's already been closed",
                           static_cast<unsigned long long>(contextId));
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> s(h->stateLock);
      if (h->state.load() == HND_CLOSE || h->id.load() != handleId || h->contextId.load() != contextId ||
          h->logicalProtocols() == nullptr || h->logicalProtocols()->lpInterface() != lp)
        return;
    }
    if (Super_Context::s_logContextMessage || Super_Context::s_logLpMessage)
      Super_Context::log(__FILE__, 1189, "readLeftOverCallBack, context(%llu), handle(%llu)",
                         static_cast<unsigned long long>(contextId), static_cast<unsigned long long>(handleId));
    Logical_Protocols::readLeftOverCallBack(&run, lp);
    return;
  }
}

// Input already read that an engine thread hands on while it holds the
// context: the same thread delivers it once its current event is done (no
// notification, no worker thread woken). Nothing of the handle is kept but
// ids: a handle closed meanwhile is found out as a claimed notification's is.
struct InPlace {
  Context_Manager_t* manager;
  uint64_t handleId;
  uint64_t contextId;
  LP_Interface* lp;      // left-over input, or
  Message_t* message;    // a parked read (owned)
};

Handle_t* liveHandle(const InPlace& t) {
  Handle_t* h = t.manager != nullptr ? t.manager->findHandle(t.handleId) : nullptr;
  return h != nullptr && h->state.load() != HND_CLOSE ? h : nullptr;
}

void runInPlace(void* argument) {
  InPlace* t = static_cast<InPlace*>(argument);
  if (t->message != nullptr) deliverRead(liveHandle(*t), t->manager, t->contextId, t->message);
  else deliverLeftOver(liveHandle(*t), t->manager, t->handleId, t->contextId, t->lp);
  delete t;
}

bool handOverInPlace(Handle_t* h, Context_t* ctx, LP_Interface* lp, Message_t* message) {
  if (h->state.load() == HND_CLOSE || ctx->ownerThread.load() != pthread_self()) return false;
  InPlace* t = new InPlace{ctx->getContext_Manager(), h->id.load(), ctx->id.load(), lp, message};
  if (engineRunAfterEvent(&runInPlace, t)) return true;
  delete t;
  return false;
}

}  // namespace

Handle_t::NOTIFICATIONS::~NOTIFICATIONS() {
  std::lock_guard<std::recursive_mutex> g(lock);
  for (NOTIFICATION* n : list) finish(n);
  list.clear();
}

void Handle_t::NOTIFICATIONS::remove(std::vector<NOTIFICATION*>::iterator it) {
  NOTIFICATION* n = *it;
  list.erase(it);
  finish(n);
}

size_t Handle_t::NOTIFICATIONS::pending() {
  std::lock_guard<std::recursive_mutex> g(lock);
  return list.size();
}

void Handle_t::fireReadNotification(Context_t* context, Message_t** message) {
  if (handOverInPlace(this, context, nullptr, *message)) {
    *message = nullptr;
    return;
  }
  NOTIFICATION* n = arm(this, context, &Handle_t::ReadNotificationCallBack, NOTIFY_READ);
  if (n == nullptr) return;
  n->dataSize = 8;
  n->data = *message;
  *message = nullptr;
  n->set(0);  // fired at once: no time-out, so no timer descriptor
  if (notifyTraceOn())
    Super_Context::log(__FILE__, 1216, "fireReadNotification, handle: id(%llu), context id(%llu)",
                       static_cast<unsigned long long>(id.load()), static_cast<unsigned long long>(context->id.load()));
  n->fire();
}

void Handle_t::fireReadLeftOverNotification(Context_t* context, LP_Interface* lp) {
  if (lp != nullptr && handOverInPlace(this, context, lp, nullptr)) return;
  NOTIFICATION* n = arm(this, context, &Handle_t::readLeftOverCallBack, NOTIFY_LEFT_OVER);
  if (n == nullptr) return;
  n->dataSize = 8;
  n->data = lp;
  n->set(0);  // fired at once: no time-out, so no timer descriptor
  if (notifyTraceOn())
    Super_Context::log(__FILE__, 1032, "fireReadLeftOverNotification, handle: id(%llu), context id(%llu)",
                       static_cast<unsigned long long>(id.load()), static_cast<unsigned long long>(context->id.load()));
  n->fire();
}

void Handle_t::fireCloseNotification(Context_t* context) {
  if (state.load() == HND_CLOSE || closeLinger.load() == 0) return;
  if (notifyTraceOn())
    Super_Context::log(__FILE__, 1287, "fireCloseNotification, handle: id(%llu), context id(%llu)",
                       static_cast<unsigned long long>(id.load()), static_cast<unsigned long long>(context->id.load()));
  if (pendingClose != nullptr) {
    Super_Context::log(__FILE__, 1291,
                       "fireCloseNotification, request ignored there is already one in progress, handle: id(%llu), "
                       "context id(%llu)",
                       static_cast<unsigned long long>(id.load()), static_cast<unsigned long long>(context->id.load()));
    return;
  }
  TSK_CORE_LOG(core_diag::LV_N, "HND", 1295, "nnn setting close notification");
  NOTIFICATION* n = arm(this, context, &Handle_t::CloseNotificationCallBack, NOTIFY_CLOSE);
  if (n == nullptr) return;
  pendingClose = n;
  n->set(closeLinger.load());
}

void Handle_t::ReadNotificationCallBack(void* argument) {
  const Claimed c = claim(static_cast<NOTIFICATION*>(argument), "ReadNotificationCallBack");
  deliverRead(c.handle, c.manager, c.contextId, static_cast<Message_t*>(c.carried));
}

void Handle_t::readLeftOverCallBack(void* argument) {
  const Claimed c = claim(static_cast<NOTIFICATION*>(argument), "readLeftOverCallBack");
  deliverLeftOver(c.handle, c.manager, c.handleId, c.contextId, static_cast<LP_Interface*>(c.carried));
}

void Handle_t::CloseNotificationCallBack(void* argument) {
  TSK_CORE_LOG(core_diag::LV_N, "HND", 1314, "nnn close notification callback");
  const Claimed c = claim(static_cast<NOTIFICATION*>(argument), "CloseNotificationCallBack");
  if (c.handle == nullptr) return;
  const uint64_t handleId = c.handleId, contextId = c.contextId;
  Context_Manager_t* manager = c.manager;
  CONTEXT_TO_RUN run(manager, contextId, Context_t::SIDE_TOSKEL, true, false, false);
  if (run.getResult() != 0) {
    contextNotFound(1349, "CloseNotificationCallBack", contextId);
    return;
  }
  // Without a message there is nothing to deliver.
  Message_t* m = run.getContext()->endOfStreamMessage(manager, handleId);
  if (m == nullptr) return;
  if (Super_Context::s_logLpMessage)
    run.getContext()->logMessage(__FILE__, 1366, m, "%s", "CloseNotificationCallBack");
  run.execute(m);
  m->freeForUse();
}

void Context_t::fireCloseNotification(uint64_t handleId) {
  if (Handle_t* h = contextManager->findHandleToUse(handleId)) h->fireCloseNotification(this);
}

// ------------------------------------------------- retried context closes

namespace {
struct CloseRetry {
  uint64_t attempts;
  Context_t* context;
  Context_Pool_t* pool;
  // The pending timer that carries this retry: a retry still in the table
  // owns it until it fires (a process that ends first leaves it armed).
  Notification* notification;
};

// Retries not yet run, so that a pool being deleted can take its contexts
// back from them.
std::recursive_mutex& retryLock() {
  static std::recursive_mutex lock;
  return lock;
}
std::unordered_set<CloseRetry*>& retries() {
  static std::unordered_set<CloseRetry*>* set = new std::unordered_set<CloseRetry*>();
  return *set;
}
}  // namespace

void Context_Pool_t::fireClosePoolNotification(Context_t* context, uint64_t attempts) {
  Notification* n = new Notification(&Context_Pool_t::closeCallBack, 1);
  n->words[0] = context->id.load();
  n->words[1] = reinterpret_cast<uint64_t>(m_manager);
  CloseRetry* r = new CloseRetry{attempts, context, this, n};
  {
    std::lock_guard<std::recursive_mutex> g(retryLock());
    retries().insert(r);
  }
  n->data = r;
  n->dataSize = sizeof(CloseRetry);
  if (notifyTraceOn())
    Super_Context::log(__FILE__, __LINE__, "%s, context id(%zu)", "fireCloseNotification",
                       static_cast<size_t>(context->id.load()));
  n->set(60);
}

void Context_Pool_t::closeCallBack(void* argument) {
  Notification* n = static_cast<Notification*>(argument);
  CloseRetry* r = static_cast<CloseRetry*>(n->data);
  {
    std::lock_guard<std::recursive_mutex> g(retryLock());
    retries().erase(r);
    if (r->context != nullptr) {
      r->attempts += 1;
      if (r->pool->close(r->context, r->attempts)) delete r->context;
    }
  }
  delete r;
  n->data = nullptr;
}

void Context_Pool_t::takeBackRetries() {
  std::lock_guard<std::recursive_mutex> g(retryLock());
  for (CloseRetry* r : retries()) {
    if (r->pool != this || r->context == nullptr) continue;
    Context_t* c = r->context;
    r->context = nullptr;
    // Deleting the pool: wait for the holder instead of retrying later.
    {
      std::lock_guard<std::recursive_mutex> l(c->lock);
      c->Close(true);
    }
    delete c;
  }
}

}  // namespace Tessaro
