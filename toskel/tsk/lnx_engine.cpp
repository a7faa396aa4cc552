#include "tsk/lnx_engine.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "tsk/context.h"
#include "tsk/core_diag.h"
#include "tsk/deadline_timer.h"
#include "tsk/handle.h"
#include "tsk/lnx_socket.h"
#include "tsk/message.h"
#include "tsk/os_error.h"

namespace Tessaro {

namespace {

// Tags of the pool's own registrations in its read epoll (message ids stay
// below 2^31, receive timers carry TSK_TIMER_TAG_BIT over a message id).
constexpr uint64_t kStopTag = ~0ULL;
constexpr uint64_t kWritesTag = ~0ULL - 2;
static_assert(kWritesTag != tsk::timeout::kDeadlineTag && kStopTag != tsk::timeout::kDeadlineTag,
              "each registration of the read epoll has a tag of its own");
// Ready events one engine thread takes at a time.
constexpr int kEventBatch = 16;

// Writes sent whole by this engine thread whose completion it still owes.
struct DeferredWrite {
  Context_Manager_t* manager;
  uint64_t messageId;
  uint64_t contextId;
};
thread_local std::vector<DeferredWrite>* t_deferredWrites = nullptr;

// Tasks this engine thread owes once its current event is done.
struct AfterEventTask {
  void (*fn)(void*);
  void* argument;
};
thread_local std::vector<AfterEventTask>* t_afterEvent = nullptr;
std::atomic<uint64_t> g_tasksAfterEvents{0};

void completeOwnWrites(Context_t* ctx);
// What an event does once its receive timer is settled: run, be dropped, or
// (a timer gone off before its read's deadline) wait on.
enum class Settle { Run, Drop, Early };
Settle settleReceiveTimer(tsk_lnx_EvtInfo& info);

void stderrLine(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void stderrLine(int line, const char* fmt, ...) {
  char when[32];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  strftime(when, sizeof when, "%y%m%d-%H%M%S", &tmv);
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s %s%04d %010lu| %s\n", when, "ENG", line, static_cast<unsigned long>(pthread_self()), text);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t monotonicSeconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return time(nullptr);
  return ts.tv_sec;
}

}  // namespace

struct ThreadParam {
  int number = 0;
  pthread_t thread = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> waiting{false};
  std::atomic<bool> keepRunning{true};
  int createError = 0;
  ThreadPoolInt* pool = nullptr;
  int listIndex = -1;
};

struct alignas(64) ThreadPoolInt {
  alignas(64) std::atomic<int64_t> users{1};
  alignas(64) std::atomic<int64_t> threads{0};
  alignas(64) std::atomic<int64_t> busy{0};
  alignas(64) std::atomic<int64_t> created{0};
  alignas(64) std::atomic<int64_t> lastHighLoad{0};
  alignas(64) std::atomic<int64_t> lastRetire{0};
  alignas(64) int minThreads = 8;
  int maxThreads = 10;
  int lowLoadPercent = 13;
  std::atomic<bool> stopAdding{false};
  std::atomic<int> readEpoll{-1};
  std::atomic<int> writeEpoll{-1};
  void* callback = nullptr;
  void* context = nullptr;
  void* environment = nullptr;
  std::recursive_mutex listLock;
  std::vector<ThreadParam*> threadList;
  int tableIndex = -1;
  // Shutdown: an eventfd in the read epoll (level-triggered) wakes every
  // thread, and the owner joins them.
  int stopFd = -1;
  std::atomic<bool> stopping{false};
  // The receive time-outs of the pool's connections; closed with the
  // pool's epolls, never deleted (records stay).
  std::atomic<tsk::timeout::EngineDeadlines*> deadlines{nullptr};
};

namespace {

std::recursive_mutex& poolTableLock() {
  static std::recursive_mutex lock;
  return lock;
}
std::vector<ThreadPoolInt*>& poolTable() {
  static std::vector<ThreadPoolInt*>* table = new std::vector<ThreadPoolInt*>();
  return *table;
}

void* epollThreadFunc(void* argument);

int tskInsertThread(ThreadPoolInt* pool) {
  std::lock_guard<std::recursive_mutex> g(pool->listLock);
  if (pool->stopping.load()) return 0;
  ThreadParam* tp = new ThreadParam();
  tp->number = static_cast<int>(pool->created.fetch_add(1) + 1);
  tp->pool = pool;
  // Engine threads stay joinable, so that a stopping manager can wait for
  // them to be gone; a retired thread detaches itself.
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, epollThreadFunc, tp);
  if (rc != 0) {
    core_diag::setErrno(100028);
    tp->createError = rc;
    stderrLine(1767, "ThreadPool: %10p Erro ao criar a thread: %d err: %d", static_cast<void*>(pool), tp->number, rc);
    pool->created.fetch_sub(1);
    delete tp;
    return rc;
  }
  tp->thread = thread;
  pool->threads.fetch_add(1);
  tp->listIndex = static_cast<int>(pool->threadList.size());
  pool->threadList.push_back(tp);
  return 0;
}

void removeThreadRecord(ThreadParam* tp) {
  ThreadPoolInt* pool = tp->pool;
  {
    std::lock_guard<std::recursive_mutex> g(pool->listLock);
    if (pool->stopping.load()) return;  // the stopping owner joins it
    pthread_detach(pthread_self());
    const int i = tp->listIndex;
    if (i >= 0 && i < static_cast<int>(pool->threadList.size()) && pool->threadList[i] == tp) {
      pool->threadList[i] = pool->threadList.back();
      pool->threadList[i]->listIndex = i;
      pool->threadList.pop_back();
      tp->listIndex = -1;
    }
  }
  delete tp;
}

// The write epoll sits in the read epoll, one-shot: the one thread told of
// ready writes takes them, then arms it again (still ready, it reports at once).
void rearmWrites(ThreadPoolInt* pool) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT | EPOLLET;
  ev.data.u64 = kWritesTag;
  if (epoll_ctl(pool->readEpoll.load(), EPOLL_CTL_MOD, pool->writeEpoll.load(), &ev) != 0)
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 979, "error " << errno << " restarting watching of write epoll by read epoll");
}

// The engine thread's hold on one context while it works on one event.
struct EventWork {
  Message_t* m;
  Handle_t* h;
  Context_t* ctx;

  void complete(int error, uint64_t length) {
    h->lastResult = error;
    m->transferred = length;
    m->IoResult = error;
    ProcMessage(m, m->manager.load(), ctx, h);
    m->freeForUse();
    completeOwnWrites(ctx);
    ctx->ownerThread = 0;
    ctx->lock.unlock();
  }
  void leavePosted() {
    ctx->status = CTX_IDLE;
    ctx->ownerThread = 0;
    ctx->lock.unlock();
  }
};

Handle_t* liveListener(const tsk_ListenerInfo& li) {
  if (li.listener == nullptr || li.listener->id.load() != li.listenerId) return nullptr;
  if (li.listener->socket.load() != li.socket) return nullptr;
  return li.listener;
}

int armListener(ThreadPool* engine, int listenSocket, uint64_t messageId, bool rearm) {
  const int readEpoll = threadPoolReadEpoll(engine);
  if (readEpoll < 0) return -1;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT | EPOLLET;
  ev.data.u64 = messageId;
  int rc = epoll_ctl(readEpoll, rearm ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, listenSocket, &ev);
  if (rc != 0 && rearm && errno == ENOENT) rc = epoll_ctl(readEpoll, EPOLL_CTL_ADD, listenSocket, &ev);
  return rc;
}

bool isOutOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Set while accepting fails for want of descriptors: said once when it
// starts and once when connections are accepted again.
std::atomic<bool> g_acceptStarved{false};

void noteAcceptResult(int err) {
  if (err == 0) {
    if (g_acceptStarved.load(std::memory_order_relaxed) && g_acceptStarved.exchange(false))
      tskStderrLine("ENG", __LINE__, "accepting new connections again");
  } else if (isOutOfDescriptors(err) && !g_acceptStarved.exchange(true)) {
    tskStderrLine("ENG", __LINE__,
                  "cannot accept new connections: %s (%d); they wait until descriptors are free", strerror(err), err);
  }
}

void workAccepting(EventWork& w, Context_Manager_t* mgr) {
  tsk_ListenerInfo li{};
  memcpy(&li, w.m->data, sizeof li);
  const char contextType = w.ctx->type();
  Handle_t* listener = liveListener(li);
  const int err = acceptNewConnection(w.m, w.h, listener, mgr, contextType);
  if (err == EAGAIN || err == EWOULDBLOCK) {
    // Nothing was waiting: the same prepared accept stays armed.
    w.m->setRollbackPosted();
    const uint64_t mid = w.m->id.load();
    ThreadPool* engine = w.h->engine.load();
    w.leavePosted();
    armListener(engine, li.socket, mid, true);
    return;
  }
  noteAcceptResult(err);
  if (err == 0) {
    socklen_t len = w.h->family.load() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    getpeername(w.h->socket.load(), reinterpret_cast<sockaddr*>(&w.h->peerAddress), &len);
    len = w.h->family.load() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    getsockname(w.h->socket.load(), reinterpret_cast<sockaddr*>(&w.h->localAddress), &len);
  } else if (isOutOfDescriptors(err)) {
    // The connection stays queued, so re-arming at once would wake again at
    // once: give descriptors a moment to come back instead of spinning.
    sleepMs(100);
  }
  if (listener != nullptr) tskStartListening(mgr, listener, true, contextType);
  w.complete(err, 0);
}

void workConnecting(EventWork& w, uint32_t mask) {
  Handle_t* h = w.h;
  int error = 0;
  socklen_t len = sizeof error;
  getsockopt(h->socket.load(), SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) {
    TSK_CORE_LOG(core_diag::LV_N, "ENG", 1207,
                 "hnd: " << h->id.load() << " skt: " << h->socket.load() << " family: " << h->family.load()
                         << " error " << error << " connect result");
    core_diag::setErrno(100017);
    w.complete(error, 0);
    return;
  }
  socklen_t alen = sizeof h->peerAddress;
  getpeername(h->socket.load(), reinterpret_cast<sockaddr*>(&h->peerAddress), &alen);
  alen = sizeof h->localAddress;
  getsockname(h->socket.load(), reinterpret_cast<sockaddr*>(&h->localAddress), &alen);
  int err = 0;
  if ((mask & EPOLLOUT) == 0) {
    core_diag::setErrno(100017);
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 628, "error " << 100017 << " in connect result");
    err = 100017;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT | EPOLLET;
  ev.data.u64 = 0;
  if (epoll_ctl(threadPoolReadEpoll(h->engine.load()), EPOLL_CTL_ADD, h->socket.load(), &ev) != 0) {
    err = errno;
    core_diag::setErrno(100009);
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 641, "error " << err << " in first epoll_ctl for receive, after connection");
  }
  w.complete(err, 0);
}

void workRead(EventWork& w, uint32_t mask) {
  Message_t* m = w.m;
  Handle_t* h = w.h;
  if (m->IoResult == MSG_IORESULT_RECV_TIMEOUT) {
    h->recvTimer->fired = true;
    h->recvTimer->expired = true;
    w.complete(MSG_IORESULT_RECV_TIMEOUT, 0);
    return;
  }
  if ((mask & EPOLLIN) == 0) {
    core_diag::setErrno(100022);
    w.complete(100022, 0);
    return;
  }
  m->takeDeferredBuffer();
  const ssize_t n = recv(h->socket.load(), m->data, m->bufferSize, 0);
  if (n > 0) {
    w.complete(0, static_cast<uint64_t>(n));
    return;
  }
  if (n == 0) {
    core_diag::setErrno(100023);
    w.complete(0, 0);
    return;
  }
  const int err = errno;
  core_diag::setErrno(100021);
  TSK_CORE_LOG(core_diag::LV_D, "ENG", 679, "erro " << err << " em receive m_id=" << m->id.load() << " h_id=" << h->id.load());
  if (err == EAGAIN || err == EWOULDBLOCK) {
    if (!m->setRollbackPosted()) {
      w.complete(100038, 0);
      return;
    }
    const int rc = restartWatchingReceiveEvent(m, h->engine.load());
    if (rc == 0) w.leavePosted();
    else if (m->setHandled()) w.complete(rc, 0);
    else w.leavePosted();
    return;
  }
  w.complete(err, 0);
}

void workWrite(EventWork& w, uint32_t mask) {
  Message_t* m = w.m;
  Handle_t* h = w.h;
  if (m->IoResult == MSG_IORESULT_RECV_TIMEOUT) {
    h->recvTimer->expired = true;
    w.complete(ETIMEDOUT, 0);
    return;
  }
  if ((mask & EPOLLOUT) == 0) {
    core_diag::setErrno(100019);
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 702, "error, EPOLLOUT is zero in sendMessage");
    w.complete(100019, 0);
    return;
  }
  const uint64_t total = MessageBytes(m);
  uint64_t sent = static_cast<uint64_t>(m->sent);
  while (sent < total) {
    const ssize_t n = SendMessageBytes(h->socket.load(), m, sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      core_diag::setErrno(100020);
      TSK_CORE_LOG(core_diag::LV_E, "ENG", 722, "error, 0 bytes on send!!!");
      w.complete(100020, 0);
      return;
    }
    const int err = errno;
    core_diag::setErrno(100018);
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      m->sent = static_cast<int32_t>(sent);
      h->recvTimer->startSend(m);
      if (!m->setRollbackPosted()) {
        w.complete(100038, 0);
        return;
      }
      const int rc = restartWatchingSendEvent(m, h->engine.load());
      if (rc == 0) w.leavePosted();
      else if (m->setHandled()) w.complete(rc, 0);
      else w.leavePosted();
      return;
    }
    w.complete(err, 0);
    return;
  }
  w.complete(0, sent);
}

void dispatch(ThreadPoolInt* pool, tsk_lnx_EvtInfo& info, uint32_t mask) {
  Message_t* m = info.message;
  Handle_t* h = info.handle;
  if (m->status() == MSG_STATUS_FREE) {
    TSK_CORE_LOG(core_diag::LV_W, "ENG", 1045, "warning, ignoring event " << info.tag << " because it's free!");
    sleepMs(100);
    return;
  }
  Context_Manager_t* mgr = m->manager.load();
  const char* missing = nullptr;
  int line = 0;
  Context_t* ctx = nullptr;
  uint64_t ctxId = 0;
  if (mgr == nullptr || !mgr->isRunning()) {
    missing = " without context manager";
    line = 1058;
  } else if (h == nullptr) {
    missing = " without handle";
    line = 1066;
  } else {
    ctxId = h->contextId.load();
    ctx = mgr->findContext(ctxId);
    if (ctx == nullptr) {
      missing = " without context";
      line = 1074;
    }
  }
  if (missing != nullptr) {
    m->freeForUse();
    TSK_CORE_LOG(core_diag::LV_W, "ENG", line, "warning, event " << info.tag << missing);
    sleepMs(100);
    return;
  }
  ctx->lock.lock();
  ctx->ownerThread = pthread_self();
  // The context may have been closed (and taken again for another
  // connection) while this thread waited for its lock: a late event of an
  // ended connection, dropped without a pause (a client that closes
  // halfway must not cost an engine thread a tenth of a second).
  if (ctx->status.load() != CTX_IDLE || ctx->id.load() != ctxId) {
    m->freeForUse();
    ctx->ownerThread = 0;
    ctx->lock.unlock();
    return;
  }
  // The handle was found before this thread waited for the lock: closed
  // meanwhile (a forced close leaves this thread's message to it) it may
  // have been taken again, even as the listener's next prepared accept, and
  // its owner id then names that other context. Its message is stale.
  if (h->id.load() != info.handleId || h->contextId.load() != ctxId ||
      (h->state.load() == HND_ACCEPTING && m->type != MSG_TYPE_ACCEPT)) {
    TSK_CORE_LOG(core_diag::LV_D, "ENG", __LINE__,
                 "event " << info.tag << " of handle " << info.handleId << " dropped: the handle was closed");
    m->freeForUse();
    ctx->ownerThread = 0;
    ctx->lock.unlock();
    return;
  }
  switch (settleReceiveTimer(info)) {
    case Settle::Run:
      break;
    case Settle::Drop:
      m->freeForUse();
      ctx->ownerThread = 0;
      ctx->lock.unlock();
      return;
    case Settle::Early:
      // The read (or stalled write) goes on waiting. Its socket's event, had
      // it come while this thread held the message, was dropped: watching
      // the socket again reports bytes already there (or room for them).
      if (m->setRollbackPosted()) {
        if (m->type == MSG_TYPE_WRITE) restartWatchingSendEvent(m, h->engine.load());
        else restartWatchingReceiveEvent(m, h->engine.load());
      }
      ctx->ownerThread = 0;
      ctx->lock.unlock();
      return;
  }
  m->IoResult = info.timedOut ? MSG_IORESULT_RECV_TIMEOUT : 0;
  ctx->status = CTX_RUNNING;
  EventWork w{m, h, ctx};
  switch (h->state.load()) {
    case HND_ACCEPTING:
      workAccepting(w, mgr);
      break;
    case HND_CONNECTING:
      workConnecting(w, mask);
      break;
    case HND_WORKING:
      if (m->type == MSG_TYPE_READ) workRead(w, mask);
      else if (m->type == MSG_TYPE_WRITE) workWrite(w, mask);
      else {
        TSK_CORE_LOG(core_diag::LV_E, "ENG", 1309,
                     "error in event dispatching:" << " handle_state=working" << " message_type=" << int(m->type)
                                                   << " handle_recving=" << h->receiving.load()
                                                   << " handle_sending=" << h->sending.load());
        w.complete(0, 0);
      }
      break;
    case HND_CLOSE:
      m->freeForUse();
      w.leavePosted();
      break;
    default:
      w.complete(0, 0);
      break;
  }
}

// Completes the writes this thread sent whole for the context it still holds,
// before letting the context go: the peer may answer at once, and its next
// request then finds the context free instead of waiting on another thread.
// A write that cannot be completed here is left to runDeferredWrites.
void completeOwnWrites(Context_t* ctx) {
  if (t_deferredWrites == nullptr) return;
  std::vector<DeferredWrite>& list = *t_deferredWrites;
  for (size_t i = 0; i < list.size();) {
    const DeferredWrite d = list[i];
    const uint64_t ctxId = ctx->id.load();
    if (d.contextId != ctxId || ctx->status.load() != CTX_IDLE) {
      ++i;
      continue;
    }
    tsk_lnx_EvtInfo info;
    info.manager = d.manager;
    info.tag = d.messageId;
    processTimeoutEvent(info);
    Message_t* m = info.message;
    Handle_t* h = info.handle;
    if (m == nullptr) {  // closed meanwhile: nothing to complete
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (h == nullptr || h->id.load() != info.handleId || h->contextId.load() != ctxId ||
        h->state.load() != HND_WORKING || m->type != MSG_TYPE_WRITE) {
      m->setRollbackPosted();
      ++i;
      continue;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    ctx->status = CTX_RUNNING;
    h->lastResult = 0;
    m->IoResult = 0;
    m->transferred = MessageBytes(m);
    ProcMessage(m, m->manager.load(), ctx, h);
    m->freeForUse();
    i = 0;  // the completion may have sent the handle's next write
  }
}

// Completes, in order, the writes this thread sent whole; a completion may
// send the next write of its handle, which is completed here as well. Each
// entry leaves the list before it runs: a completion also completes, and
// takes out, what its own context sent (completeOwnWrites), and a walk by
// position would then step over the next entry and leave that connection's
// writes queued behind a send that is never completed.
void runDeferredWrites(ThreadPoolInt* pool, const tsk_lnx_EvtInfo& base) {
  std::vector<DeferredWrite>& list = *t_deferredWrites;
  while (!list.empty()) {
    if (pool->stopping.load()) break;  // its handles are closed with their messages
    const DeferredWrite d = list.front();
    list.erase(list.begin());
    tsk_lnx_EvtInfo info = base;
    info.manager = d.manager;
    info.tag = d.messageId;
    info.message = nullptr;
    info.handle = nullptr;
    info.handleId = 0;
    info.timedOut = false;
    processTimeoutEvent(info);
    if (info.message != nullptr) dispatch(pool, info, EPOLLOUT);
  }
  list.clear();
}

// Runs them in order, each followed by the completions of the writes it sent
// (as after an event); a task may ask for more, which run here as well.
void runAfterEventTasks(ThreadPoolInt* pool, const tsk_lnx_EvtInfo& base) {
  std::vector<AfterEventTask>* list = t_afterEvent;
  if (list == nullptr || list->empty()) return;
  for (size_t i = 0; i < list->size(); ++i) {
    const AfterEventTask t = (*list)[i];
    g_tasksAfterEvents.fetch_add(1, std::memory_order_relaxed);
    t.fn(t.argument);
    runDeferredWrites(pool, base);
  }
  list->clear();
}

// The pool's deadline timer went off: each read whose time-out is due runs
// as the event of its receive timer did (dispatch settles it again: a read
// that moved its deadline meanwhile waits on).
void runDeadlines(ThreadPoolInt* pool, tsk_lnx_EvtInfo& info) {
  tsk::timeout::EngineDeadlines* d = pool->deadlines.load();
  if (d == nullptr) return;
  std::vector<uint64_t> due;
  d->takeDue(due);
  for (uint64_t tag : due) {
    if (pool->stopping.load()) break;
    info.tag = tag | TSK_TIMER_TAG_BIT;
    info.message = nullptr;
    info.handle = nullptr;
    info.handleId = 0;
    info.timedOut = false;
    processTimeoutEvent(info);
    if (info.message == nullptr) continue;
    dispatch(pool, info, EPOLLIN);
    runDeferredWrites(pool, info);
    runAfterEventTasks(pool, info);
  }
}

// Runs the ready events of one take: each event's message is claimed just
// before it runs, so that one closed meanwhile is found out as before.
void runEvents(ThreadPoolInt* pool, tsk_lnx_EvtInfo& info, const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    info.tag = events[i].data.u64;
    info.message = nullptr;
    info.handle = nullptr;
    info.handleId = 0;
    info.timedOut = false;
    if (info.tag == 0) continue;
    if (info.tag == tsk::timeout::kDeadlineTag) {
      runDeadlines(pool, info);
      continue;
    }
    processTimeoutEvent(info);
    // An event whose message is gone or claimed elsewhere (its receive timer
    // raced it) is dropped; registrations are one-shot, so it cannot recur.
    if (info.message == nullptr) continue;
    dispatch(pool, info, events[i].events);
    runDeferredWrites(pool, info);
    runAfterEventTasks(pool, info);
  }
}

void logWaitError(int line, const char* which) {
  const int err = errno;
  core_diag::setErrno(100025);
  if (err == EINTR) {
    TSK_CORE_LOG(core_diag::LV_W, "ENG", line, "error " << 4 << " epoll_wait " << which << " (EINTR)");
    sleepMs(100);
  } else {
    TSK_CORE_LOG(core_diag::LV_E, "ENG", line, "error " << err << " epoll_wait " << which);
  }
}

// Engine threads wait on the read epoll itself: one call takes a batch of
// ready sockets, with no second epoll to ask and re-arm per batch. Ready
// writes and the stop come through it as entries of their own.
void* epollThreadFunc(void* argument) {
  ThreadParam* tp = static_cast<ThreadParam*>(argument);
  ThreadPoolInt* pool = tp->pool;
  pthread_setname_np(pthread_self(), "tsk-engine");
  std::vector<DeferredWrite> deferredWrites;
  t_deferredWrites = &deferredWrites;
  std::vector<AfterEventTask> afterEvent;
  t_afterEvent = &afterEvent;
  tp->running = true;
  pool->busy.fetch_add(1);
  tsk_lnx_EvtInfo info;
  info.readEpoll = pool->readEpoll.load();
  info.manager = static_cast<Context_Manager_t*>(pool->context);
  epoll_event events[kEventBatch];
  epoll_event writeEvents[kEventBatch];
  while (tp->keepRunning.load() && !pool->stopping.load()) {
    pool->busy.fetch_sub(1);
    tp->waiting = true;
    const int n = epoll_wait(info.readEpoll, events, kEventBatch, -1);
    tp->waiting = false;
    pool->busy.fetch_add(1);
    if (n <= 0) {
      if (n < 0) logWaitError(775, "read");
      continue;
    }
    bool stop = false, writes = false;
    int count = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kStopTag) stop = true;
      else if (tag == kWritesTag) writes = true;
      else events[count++] = events[i];
    }
    if (stop) break;
    // Ready writes are taken and the write epoll armed again before any
    // event runs, so that writes becoming ready meanwhile go to another thread.
    int written = 0;
    if (writes) {
      written = epoll_wait(pool->writeEpoll.load(), writeEvents, kEventBatch, 0);
      if (written < 0) logWaitError(812, "write");
      rearmWrites(pool);
    }
    runEvents(pool, info, events, count);
    runEvents(pool, info, writeEvents, written > 0 ? written : 0);
  }
  runAfterEventTasks(pool, info);
  t_afterEvent = nullptr;
  t_deferredWrites = nullptr;
  pool->busy.fetch_sub(1);
  removeThreadRecord(tp);
  return nullptr;
}

ThreadPoolInt* findPool(void* callback, void* context) {
  std::vector<ThreadPoolInt*>& table = poolTable();
  for (ThreadPoolInt* p : table)
    if (p != nullptr && p->callback == callback && p->context == context && !p->stopping.load()) return p;
  return nullptr;
}

}  // namespace

bool engineSendsAtOnce() { return t_deferredWrites != nullptr; }

bool engineRunAfterEvent(void (*fn)(void*), void* argument) {
  if (t_afterEvent == nullptr) return false;
  t_afterEvent->push_back(AfterEventTask{fn, argument});
  return true;
}

uint64_t engineTasksRunAfterEvents() { return g_tasksAfterEvents.load(std::memory_order_relaxed); }

bool engineDeferWriteCompletion(Message_t* message, uint64_t contextId) {
  if (t_deferredWrites == nullptr || message == nullptr) return false;
  Context_Manager_t* manager = message->manager.load();
  if (manager == nullptr) return false;
  t_deferredWrites->push_back(DeferredWrite{manager, message->id.load(), contextId});
  return true;
}

namespace {
thread_local std::vector<DeferredWrite> t_ownWrites;
}

OwnWrites::OwnWrites() {
  if (t_deferredWrites != nullptr) return;  // an engine thread already does
  t_ownWrites.clear();
  t_deferredWrites = &t_ownWrites;
  installed_ = true;
}

void OwnWrites::complete(Context_t* context) {
  if (installed_ && context != nullptr) completeOwnWrites(context);
}

OwnWrites::~OwnWrites() {
  if (!installed_) return;
  t_deferredWrites = nullptr;
  for (const DeferredWrite& d : t_ownWrites) {
    tsk_lnx_EvtInfo info;
    info.manager = d.manager;
    info.tag = d.messageId;
    processTimeoutEvent(info);
    Message_t* m = info.message;
    if (m == nullptr) continue;  // closed meanwhile
    m->setRollbackPosted();
    // Its bytes went out: the socket reports writable at once, and the
    // engine's send finds nothing left to send.
    if (info.handle != nullptr && info.handle->id.load() == info.handleId)
      restartWatchingSendEvent(m, info.handle->engine.load());
  }
  t_ownWrites.clear();
}

// ------------------------------------------------------------------ threads

int createThread(unsigned long* id, void* (*function)(void*), void* argument) {
  *id = static_cast<unsigned long>(-1);
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, function, argument);
  if (rc != 0) {
    core_diag::setErrno(100028);
    stderrLine(1604, "%ld | %lu | %lu | par: %10p | create ret: %d", static_cast<long>(time(nullptr)),
               static_cast<unsigned long>(pthread_self()), *id, argument, rc);
    return rc;
  }
  *id = static_cast<unsigned long>(thread);
  rc = pthread_detach(thread);
  if (rc != 0 && rc != EINVAL) {
    core_diag::setErrno(100029);
    int c = pthread_cancel(thread);
    if (c != 0) stderrLine(1574, "pthread_cancel: %lu err: %d", *id, c);
    void* status = nullptr;
    int j = pthread_join(thread, &status);
    if (j != 0 && j != EINVAL) stderrLine(1585, "pthread_join: %lu err: %d", *id, j);
    stderrLine(1593, "pthread_join ok: %lu status: %10p", *id, status);
    return rc;
  }
  return 0;
}

// ------------------------------------------------------------ engine handles

ThreadPool* CreateThreadpoolIo(int fd, void* callback, void* context, void* environment) {
  std::lock_guard<std::recursive_mutex> g(poolTableLock());
  ThreadPoolInt* pool = findPool(callback, context);
  if (pool != nullptr) {
    pool->users.fetch_add(1);
  } else {
    signal(SIGPIPE, SIG_IGN);
    const int readEp = epoll_create1(EPOLL_CLOEXEC);
    const int writeEp = readEp >= 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
    const int stopFd = writeEp >= 0 ? eventfd(0, EFD_CLOEXEC) : -1;
    auto fail = [&](int line, const char* what) -> ThreadPool* {
      const int err = errno;
      core_diag::setErrno(100001);
      TSK_CORE_LOG(core_diag::LV_E, "ENG", line, "erro " << err << what);
      for (int d : {readEp, writeEp, stopFd})
        if (d >= 0) close(d);
      return nullptr;
    };
    if (readEp < 0 || writeEp < 0 || stopFd < 0) return fail(183, " em epoll_create");
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT | EPOLLET;
    ev.data.u64 = kWritesTag;
    if (epoll_ctl(readEp, EPOLL_CTL_ADD, writeEp, &ev) != 0) return fail(213, " em epoll_ctl write");
    epoll_event sev{};
    sev.events = EPOLLIN;
    sev.data.u64 = kStopTag;
    if (epoll_ctl(readEp, EPOLL_CTL_ADD, stopFd, &sev) != 0) return fail(213, " em epoll_ctl stop");
    pool = new ThreadPoolInt();
    pool->readEpoll = readEp;
    pool->writeEpoll = writeEp;
    pool->stopFd = stopFd;
    // Made with the pool, so that its descriptor counts among the pool's own.
    pool->deadlines = new tsk::timeout::EngineDeadlines(readEp);
    pool->callback = callback;
    pool->context = context;
    pool->environment = environment;
    for (int i = 0; i < pool->minThreads && !pool->stopAdding.load(); ++i) {
      int rc = tskInsertThread(pool);
      if (rc != 0) stderrLine(1947, "ThreadPool: %10p Erro ao criar a thread: %d err: %d", static_cast<void*>(pool), i, rc);
    }
    pool->tableIndex = static_cast<int>(poolTable().size());
    poolTable().push_back(pool);
  }
  ThreadPool* handle = new ThreadPool();
  handle->pool = pool;
  handle->fd = fd;
  return handle;
}

void StartThreadpoolIo(ThreadPool* handle) {
  if (handle == nullptr || handle->pool == nullptr) return;
  std::lock_guard<std::recursive_mutex> g(poolTableLock());
  ThreadPoolInt* pool = handle->pool;
  if (pool->stopping.load()) return;
  const int64_t threads = pool->threads.load();
  if (threads <= 0) {
    pool->threads = 0;
    return;
  }
  const int64_t load = pool->busy.load() * 100 / threads;
  const int64_t now = monotonicSeconds();
  if (load > 70) {
    pool->lastHighLoad = now;
    if (threads < pool->maxThreads && !pool->stopAdding.load()) {
      int rc = tskInsertThread(pool);
      if (rc != 0)
        stderrLine(2144, "ThreadPool: %10p Erro ao criar a thread: %u err: %d", static_cast<void*>(handle),
                   static_cast<unsigned>(pool->created.load() + 1), rc);
    }
    return;
  }
  if (pool->lastHighLoad.load() + 60 < now && threads > pool->minThreads && load < pool->lowLoadPercent) {
    pool->lastRetire = now;
    std::lock_guard<std::recursive_mutex> l(pool->listLock);
    ThreadParam* chosen = nullptr;
    for (ThreadParam* tp : pool->threadList)
      if (tp->keepRunning.load() && !tp->waiting.load()) {
        chosen = tp;
        break;
      }
    if (chosen == nullptr)
      for (ThreadParam* tp : pool->threadList)
        if (tp->keepRunning.load()) {
          chosen = tp;
          break;
        }
    if (chosen == nullptr) {
      core_diag::setErrno(100030);
      return;
    }
    chosen->keepRunning = false;
    pool->threads.fetch_sub(1);
  }
}

int StopThreadpoolIo(ThreadPool*) { return 0; }

void CancelThreadpoolIo(ThreadPool* handle) {
  if (handle == nullptr || handle->pool == nullptr) return;
  std::lock_guard<std::recursive_mutex> g(poolTableLock());
  const int fd = handle->fd.load();
  if (fd == -1) {
    TSK_CORE_LOG(core_diag::LV_W, "ENG", 993, "invalid fd " << fd << " in tskRemoveFD");
    return;
  }
  ThreadPoolInt* pool = handle->pool;
  const int readEp = pool->readEpoll.load(), writeEp = pool->writeEpoll.load();
  if (readEp >= 0 && epoll_ctl(readEp, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT) {
    core_diag::setErrno(100012);
    TSK_CORE_LOG(core_diag::LV_D, "ENG", 1008, "erro " << errno << " ao remover fd=" << fd << " do epoll_fd_r=" << readEp);
  }
  if (writeEp >= 0 && epoll_ctl(writeEp, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT) {
    core_diag::setErrno(100012);
    TSK_CORE_LOG(core_diag::LV_D, "ENG", 1017, "erro " << errno << " ao remover fd=" << fd << " do epoll_fd_w=" << writeEp);
  }
  handle->fd = -1;
}

void tskForgetSocketEvents(ThreadPool* handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::recursive_mutex> g(poolTableLock());
  ThreadPoolInt* pool = handle->pool;
  const int fd = handle->fd.load();
  if (pool == nullptr || fd < 0) return;
  for (const int ep : {pool->readEpoll.load(), pool->writeEpoll.load()})
    if (ep >= 0) (void)epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
}

void CloseThreadpoolIo(ThreadPool* handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::recursive_mutex> g(poolTableLock());
  if (handle->pool != nullptr) handle->pool->users.fetch_sub(1);
  handle->pool = nullptr;
  delete handle;
}

int threadPoolReadEpoll(ThreadPool* handle) {
  if (handle == nullptr || handle->pool == nullptr) return -1;
  return handle->pool->readEpoll.load();
}

tsk::timeout::EngineDeadlines* threadPoolDeadlines(ThreadPool* handle) {
  if (handle == nullptr || handle->pool == nullptr) return nullptr;
  return handle->pool->deadlines.load();
}

int threadPoolThreads(void* context) {
  std::lock_guard<std::recursive_mutex> g(poolTableLock());
  ThreadPoolInt* pool = findPool(nullptr, context);
  return pool ? static_cast<int>(pool->threads.load()) : 0;
}

void tskShutdownThreadPool(void* context) {
  ThreadPoolInt* pool;
  std::vector<ThreadParam*> threads;
  {
    std::lock_guard<std::recursive_mutex> g(poolTableLock());
    pool = findPool(nullptr, context);
    if (pool == nullptr) return;
    std::lock_guard<std::recursive_mutex> l(pool->listLock);
    pool->stopAdding = true;
    pool->stopping = true;
    threads.swap(pool->threadList);
  }
  const uint64_t one = 1;
  if (write(pool->stopFd, &one, sizeof one) != sizeof one)
    TSK_CORE_LOG(core_diag::LV_E, "ENG", __LINE__, "erro " << errno << " stopping engine threads");
  for (ThreadParam* tp : threads) {
    // An engine thread that deletes its own manager cannot wait for itself.
    if (pthread_equal(tp->thread, pthread_self())) {
      pthread_detach(tp->thread);
      continue;
    }
    pthread_join(tp->thread, nullptr);
    delete tp;
  }
  pool->threads = 0;
}

void tskCloseThreadPool(void* context) {
  std::lock_guard<std::recursive_mutex> g(poolTableLock());
  for (ThreadPoolInt* pool : poolTable()) {
    if (pool == nullptr || pool->context != context || !pool->stopping.load() || pool->readEpoll.load() < 0)
      continue;
    // The pool record stays (engine handles of closed sockets may still
    // point at it); its descriptors go.
    if (tsk::timeout::EngineDeadlines* d = pool->deadlines.load()) d->close();
    for (std::atomic<int>* d : {&pool->readEpoll, &pool->writeEpoll}) {
      close(d->load());
      d->store(-1);
    }
    close(pool->stopFd);
    pool->stopFd = -1;
    pool->context = nullptr;
  }
}

// ------------------------------------------------------------------ watches

namespace {
// (Re-)arms the socket in one of the pool's epolls under the message's id;
// a socket that is not registered there yet is added.
struct WatchKind {
  uint32_t event;
  bool write;
  int nullMessageErrno, nullPoolErrno, failErrno;
  int nullMessageLine, nullPoolLine, failLine;
  const char* name;
  const char* failText;
};

int rewatch(Message_t* message, ThreadPool* handle, const WatchKind& k) {
  if (message == nullptr) {
    core_diag::setErrno(k.nullMessageErrno);
    TSK_CORE_LOG(core_diag::LV_E, "ENG", k.nullMessageLine, "error, event message is null in " << k.name);
    return 100011;
  }
  if (handle == nullptr || handle->pool == nullptr) {
    core_diag::setErrno(k.nullPoolErrno);
    TSK_CORE_LOG(core_diag::LV_E, "ENG", k.nullPoolLine, "error, threadpool is null in " << k.name);
    return k.nullPoolErrno;
  }
  epoll_event ev{};
  ev.events = k.event | EPOLLONESHOT | EPOLLET;
  ev.data.u64 = message->id.load();
  const int ep = k.write ? handle->pool->writeEpoll.load() : handle->pool->readEpoll.load();
  int rc = epoll_ctl(ep, EPOLL_CTL_MOD, handle->fd.load(), &ev);
  if (rc != 0 && errno == ENOENT) rc = epoll_ctl(ep, EPOLL_CTL_ADD, handle->fd.load(), &ev);
  if (rc != 0) {
    const int err = errno;
    core_diag::setErrno(k.failErrno);
    TSK_CORE_LOG(core_diag::LV_E, "ENG", k.failLine, "error " << err << k.failText);
    return err;
  }
  return 0;
}

const WatchKind kReceive{EPOLLIN, false, 100011, 100011, 100011, 390, 398, 430, "restartWatchingReceiveEvent",
                         " in EPOLL_CTL_MOD for receive"};
const WatchKind kSend{EPOLLOUT, true, 100011, 100010, 100010, 335, 343, 375, "restartWatchingSendEvent",
                      " in EPOLL_CTL_MOD for send"};
}  // namespace

int restartWatchingReceiveEvent(Message_t* message, ThreadPool* handle) { return rewatch(message, handle, kReceive); }

int restartWatchingSendEvent(Message_t* message, ThreadPool* handle) { return rewatch(message, handle, kSend); }

int tskStartWatchingConnectEvent(Message_t* message, ThreadPool* handle, sockaddr_in6* address,
                                 unsigned long length, void*) {
  if (handle == nullptr || handle->pool == nullptr) {
    core_diag::setErrno(100008);
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 271, "error, invalid threadpool in connect");
    return 100008;
  }
  if (connect(handle->fd.load(), reinterpret_cast<sockaddr*>(address), static_cast<socklen_t>(length)) != 0 &&
      errno != EINPROGRESS && errno != EALREADY) {
    const int err = errno;
    core_diag::setErrno(100008);
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 302, "erro " << err << " em connect");
    return err;
  }
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT | EPOLLET;
  ev.data.u64 = message->id.load();
  if (epoll_ctl(handle->pool->writeEpoll.load(), EPOLL_CTL_ADD, handle->fd.load(), &ev) != 0) {
    const int err = errno;
    core_diag::setErrno(100009);
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 319, "error " << err << " in epoll_ctl for connect");
    return err;
  }
  return 0;
}

void processTimeoutEvent(tsk_lnx_EvtInfo& info) {
  const uint64_t id = info.tag & ~TSK_TIMER_TAG_BIT;
  Message_t* m = info.manager ? info.manager->findMessageHandled(id) : nullptr;
  if (m == nullptr) {
    // The message's connection has ended: its late events are dropped quietly.
    TSK_CORE_LOG(core_diag::LV_D, "ENG", 857, "event with invalid message id " << id);
    return;
  }
  // From here on the message is this thread's: an event that cannot be
  // dispatched gives it back instead of leaving it claimed for ever.
  info.message = m;
  info.handleId = m->handleId.load();
  Handle_t* h = info.manager->findHandle(info.handleId);
  if (h == nullptr) {
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 866, "error, invalid handle " << m->handleId.load() << " in event " << id);
    return;
  }
  if (h->type.load() != HND_TYPE_TCP) {
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 873,
                 "error, invalid handle type " << int(h->type.load()) << " in handle " << h->id.load() << " in event " << id);
    return;
  }
  info.handle = h;
}

namespace {
// The receive timer's part of an event, once its context is held and its
// handle checked: a handle closed meanwhile has given its timer descriptor
// back, and the number may already name another connection's socket.
Settle settleReceiveTimer(tsk_lnx_EvtInfo& info) {
  Message_t* m = info.message;
  Handle_t* h = info.handle;
  const uint64_t id = info.tag & ~TSK_TIMER_TAG_BIT;
  if (m->type == MSG_TYPE_WRITE && (info.tag & TSK_TIMER_TAG_BIT)) {
    // The stall timer of a write the socket took nothing of.
    if (!h->recvTimer->sendDue()) return Settle::Early;
    info.timedOut = true;
    TSK_CORE_LOG(core_diag::LV_W, "ENG", __LINE__,
                 "write stalled for the receive time-out, connection failed: hnd_fd=" << h->socket.load());
    return Settle::Run;
  }
  if (m->type == MSG_TYPE_READ && h->recvTimer->configured.load()) {
    const int readEp = threadPoolReadEpoll(h->engine.load());
    if (info.readEpoll != readEp) {
      TSK_CORE_LOG(core_diag::LV_E, "ENG", 896,
                   "error, inconsistent epoll fd: event=" << id << " h_id=" << h->id.load() << " epoll_fd=" << readEp
                                                          << " epoll_fd_r=" << info.readEpoll);
      return Settle::Drop;
    }
    if (info.tag & TSK_TIMER_TAG_BIT) {
      // Set for an earlier read's deadline: this read waits the rest.
      if (!h->recvTimer->due(id)) return Settle::Early;
      info.timedOut = true;
      TSK_CORE_LOG(core_diag::LV_W, "ENG", 907,
                   "cancelling receive due to timeout: epoll_fd_r=" << readEp << " hnd_fd=" << h->socket.load());
      if (epoll_ctl(readEp, EPOLL_CTL_DEL, h->socket.load(), nullptr) != 0)
        TSK_CORE_LOG(core_diag::LV_E, "ENG", 912,
                     "error " << errno << " cancelling receivem_id=" << id << " h_id=" << h->id.load()
                              << " fd=" << readEp << " epoll_fd_r=" << h->socket.load());
    }
    // The timer stays registered for the next read, which moves its tag;
    // going off meanwhile under this tag, it finds no message and is dropped.
  }
  return Settle::Run;
}
}  // namespace

}  // namespace Tessaro
