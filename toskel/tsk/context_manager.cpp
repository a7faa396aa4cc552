/*
 * Hands out, finds, runs and closes the contexts of a manager's connections, and starts and stops
 * the listener that serves them. newContext draws an id, counting down, and the pool gives it to a
 * context of the wanted type that can be taken again, or to a newly allocated one. A run begins in
 * findContextToRun, which locks the context and marks it running, and ends in verifyExecution,
 * which makes it idle again or closes it. The running flag gates most lookups, so stop clears it
 * before it ends the engine threads, closes the listener and waits for threads still holding a
 * context.
 */
#include <chrono>
#include <sstream>
#include <thread>

#include "tsk/context.h"
#include "tsk/core_diag.h"
#include "tsk/lnx_engine.h"
#include "tsk/lnx_socket.h"

namespace Tessaro {

// The offset the next manager will take; read and advanced under lastIdLock.
uint64_t Context_Manager_t::uDeltaID_Ctx_Manager = 0;

namespace {
// One lock for all managers, as they share the offset counter. Being local to the function, it is
// built on first use, so a manager constructed during static initialization finds it ready.
std::recursive_mutex& lastIdLock() {
  static std::recursive_mutex lock;
  return lock;
}
// Drops the first four characters of the context number for the log; the text must have at least
// four, or substr throws.
std::string contextNumberTail(uint64_t id) { return Super_Context::contextNumber(id).substr(4); }
bool managerTraceOn() { return Super_Context::s_logContextMessage; }
}  // namespace

namespace tsk {
bool contextManagerIsRunning(Context_Manager_t* manager) { return manager->isRunning(); }
}  // namespace tsk

// ------------------------------------------------------------ Context_Pool_t

Context_Pool_t::Context_Pool_t(Context_Manager_t* manager) : m_manager(manager) {}

Context_Pool_t::~Context_Pool_t() {
  stop();
  // After stop, because stop itself may hand a context to a close retry. Such a context has left
  // m_contexts, so the loop below would not delete it.
  takeBackRetries();
  // Deleted outside the pool lock: the engine takes a context's lock before
  // the pool's, a context being deleted takes its own.
  std::vector<Context_t*> all;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    all.swap(m_contexts);
  }
  for (Context_t* c : all) delete c;
}

void Context_Pool_t::noteId(Context_t* context, uint64_t id) { m_index.add(context, id); }

void Context_Pool_t::forgetId(Context_t* context, uint64_t id) { m_index.remove(context, id); }

// Searches for a context to reuse first and allocates only when none can be taken. Either way the
// id is indexed before CallInit, so the context can already be found by id while it initializes.
// Returns null when the manager allocates none.
Context_t* Context_Pool_t::getContext(uint64_t id, Message_Pool_t* pool, Handle_t* handle, char type) {
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (Context_t* c : m_contexts) {
      // A null slot is one whose context closeAll handed to a retry.
      if (c == nullptr || c->type() != type) continue;
      // setInUse decides whether the context can be taken; a refusal just moves the search on.
      if (!c->setInUse(id, pool, handle)) continue;
      if (handle != nullptr) handle->contextId = id;
      noteId(c, id);
      c->CallInit(true);
      return c;
    }
  }
  // Allocated and initialized without the pool lock. The context joins the list only after
  // CallInit, so no other getContext can pick it for reuse before it is ready.
  Context_t* c = m_manager->allocNewContext(type);
  if (c == nullptr) return nullptr;
  c->setInUse(id, pool, handle);
  if (handle != nullptr) handle->contextId = id;
  noteId(c, id);
  c->CallInit(false);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_contexts.push_back(c);
  return c;
}

// Looks in the index without taking the pool lock or the context's. The context found may be
// closed or given another id right after, so a caller that wants to run it must check id and
// status again under its lock, as findContextToRun does.
Context_t* Context_Pool_t::findContext(uint64_t id) {
  if (id == 0) return nullptr;
  return m_index.find(id);
}

bool Context_Pool_t::start() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Contexts left from an earlier run are closed before the pool serves again. stop takes m_lock a
  // second time, which works because the lock is recursive.
  if (!m_contexts.empty()) stop();
  return true;
}

// Returns true when the caller keeps the context, closed or already free, and false when it was
// handed to a retry. After false the caller must drop its pointer, as closeAll does by emptying
// the slot.
bool Context_Pool_t::close(Context_t* c, uint64_t attempts) {
  if (c == nullptr) return true;
  // Only tried, never waited for: closeAll comes here with the pool lock held, while the engine
  // takes a context's lock before the pool's. Waiting could leave two threads blocked on each
  // other.
  if (!c->lock.try_lock()) {
    if (managerTraceOn())
      Super_Context::log(__FILE__, __LINE__, "close, context locked by another thread, Id(%llu), attempts (%llu)",
                         static_cast<unsigned long long>(c->id.load()), static_cast<unsigned long long>(attempts));
    // Prints the low 32 bits of the id as a signed number, negated, which turns the ids counted
    // down from the top into small ones: 18446744073709551615 has low bits that read as -1 and
    // prints as 1.
    printf("\nContext_Pool_t::close context is locked by another thread, Id:(%lld), status:(%d) attempts:(%llu)",
           -static_cast<long long>(static_cast<int32_t>(static_cast<uint32_t>(c->id.load()))), c->status.load(),
           static_cast<unsigned long long>(attempts));
    fireClosePoolNotification(c, attempts);
    return false;
  }
  c->ownerThread = pthread_self();
  bool closed = true;
  switch (c->status.load()) {
    case CTX_FREE:
      break;
    case CTX_IDLE:
      c->Close(true);
      if (managerTraceOn())
        Super_Context::log(__FILE__, __LINE__, "close, context closed, id(%llu), attempts (%llu)",
                           static_cast<unsigned long long>(c->id.load()), static_cast<unsigned long long>(attempts));
      break;
    // The lock was free or already this thread's, yet the status is neither free nor idle, so a
    // run has not been concluded. Closing is left to a retry.
    default:
      if (managerTraceOn())
        Super_Context::log(__FILE__, __LINE__,
                           "closeCallBack, context is in running state impossible to close, id(%llu), attempts (%llu)",
                           static_cast<unsigned long long>(c->id.load()), static_cast<unsigned long long>(attempts));
      fireClosePoolNotification(c, attempts);
      closed = false;
      break;
  }
  c->ownerThread = 0;
  c->lock.unlock();
  return closed;
}

void Context_Pool_t::waitForHolders() {
  // Not under the pool lock: a holder may take it (the engine takes a
  // context's lock before the pool's).
  std::vector<Context_t*> all;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    all = m_contexts;
  }
  // Bounded, so that a holder stuck for good cannot hang the stop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The ten seconds are one deadline for the whole list, not for each context. Once it has passed,
  // the first context found held ends the wait, and those after it are not looked at.
  for (Context_t* c : all) {
    if (c == nullptr) continue;
    // Taking the lock once proves that no other thread holds the context, and it is released at
    // once. The lock is recursive, so a hold by the calling thread itself does not count.
    while (!c->lock.try_lock()) {
      if (std::chrono::steady_clock::now() > until) {
        TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__, "error, stopping while a context is still held");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c->lock.unlock();
  }
}

bool Context_Pool_t::closeAll() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (Context_t*& c : m_contexts) {
    if (c == nullptr) continue;
    // The slot is emptied rather than erased, which keeps this loop's iteration valid; the other
    // loops over the list skip null.
    if (!close(c, 1)) c = nullptr;  // the retry owns it from now on
  }
  return true;
}

int Context_Pool_t::size() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return static_cast<int>(m_contexts.size());
}

void Context_Pool_t::info(std::string& text, bool json) {
  std::ostringstream os;
  uint64_t counts[3] = {};
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (json) os << "\"ContextPool\":{\"Contexts\":[";
  bool first = true;
  for (Context_t* c : m_contexts) {
    if (c == nullptr) continue;
    const int st = c->status.load();
    // Guards the array index: a status outside 0 to 2 is counted nowhere.
    if (st >= 0 && st <= 2) ++counts[st];
    if (json) {
      if (!first) os << ',';
      first = false;
      os << "{\"Id\":\"" << c->id.load() << "\",\"CtxMgr\":\"" << static_cast<void*>(m_manager)
         << "\",\"ThreadId\":" << static_cast<unsigned long>(c->ownerThread.load())
         << ",\"ThreadSide\":" << c->ownerSide.load() << ",\"LastEvaluate\":" << c->lastEvaluate.load()
         << ",\"Status\":" << st << '}';
    }
  }
  if (json) {
    // Size is the number of slots, emptied ones included, so it can exceed the sum of the three
    // counts: three slots with one handed to a retry and two free give Free 2 and Size 3.
    os << "],\"Free\":" << counts[0] << ",\"Closing\":0,\"Idle\":" << counts[1] << ",\"Staled\":0,\"Running\":"
       << counts[2] << ",\"Size\":" << m_contexts.size() << '}';
  } else {
    os << "\n * **Context Pool Info * **"
       << "\nFree    = " << counts[0] << "\nClosing = 0"
       << "\nIdle    = " << counts[1] << "\nStaled  = 0"
       << "\nRunning = " << counts[2] << "\nTotal   = " << m_contexts.size();
  }
  text += os.str();
}

// --------------------------------------------------------- Context_Manager_t

Context_Manager_t::Context_Manager_t(Message_Pool_t* messagePool, Handle_Pool_t* handlePool)
    : handlePool(handlePool), messagePool(messagePool) {
  {
    std::lock_guard<std::recursive_mutex> g(lastIdLock());
    idOffset = uDeltaID_Ctx_Manager;
    uDeltaID_Ctx_Manager += 100000;
    // Ids start at the complement of the offset and count down. The first manager has offset 0 and
    // starts at 18446744073709551615, the second has offset 100000 and starts at
    // 18446744073709451615.
    lastId = ~idOffset;
  }
  if (managerTraceOn())
    Super_Context::log(__FILE__, __LINE__, "CTX MNG: %16llu DELTA: %8u CTX: %16llu PORT: %5d (INIT)\n",
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)),
                       static_cast<unsigned>(idOffset), static_cast<unsigned long long>(lastId), 0);
}

Context_Manager_t::~Context_Manager_t() {
  // Does nothing if the manager is not running, which is why the thread pool is shut down again
  // below.
  stop();
  // The engine threads go first: none of them may run a context while the
  // contexts are closed and deleted.
  tskShutdownThreadPool(this);
  // Closing the contexts closes their IPC handles; a task that was still
  // finishing an operation may yet look its context up (it finds it closed)
  // and frees its message into this manager's pool: the contexts are
  // deleted only once those tasks have ended.
  if (contextPool != nullptr) contextPool->stop();
  waitIpcTasks();
  // The pool's destructor also takes back and deletes the contexts handed to close retries.
  delete contextPool;
  contextPool = nullptr;
  tskCloseThreadPool(this);
}

// Returns 0 when started or already running, -1 without a message pool and -2 without a handle
// pool. The context pool is created on the first start and kept for later ones.
int Context_Manager_t::start() {
  if (isRunning()) return 0;
  if (messagePool == nullptr) return -1;
  messagePool->start();
  if (handlePool == nullptr) return -2;
  if (contextPool == nullptr) contextPool = new Context_Pool_t(this);
  contextPool->start();
  // Set last, with release order: a thread that sees the manager running through isRunning's
  // acquire load also sees the context pool set up above.
  running.store(1, std::memory_order_release);
  return 0;
}

int Context_Manager_t::start(int port, char contextType, Logical_Protocols_Parms* parms, const char* ipcName,
                             bool ipcFlag) {
  return start(nullptr, port, contextType, parms, ipcName, ipcFlag);
}

int Context_Manager_t::start(const char* ip, int port, char contextType, Logical_Protocols_Parms* parms,
                             const char* ipcName, bool ipcFlag) {
  protocolParms = parms;
  int r = start();
  if (r != 0) return r;
  // A name takes precedence over the port: the listener is then an inter-process one and the port
  // is ignored.
  if (ipcName != nullptr) return startIpc(ipcName, ipcFlag, contextType, parms);
  ipcListener = false;
  // Port 0 starts the manager without a listener, as for outgoing connections alone. A negative
  // port asks for a listener on a port chosen at opening: -1 is passed on as 0.
  if (port == 0) return 0;
  return startTCPServer(ip, port < 0 ? 0 : port, contextType, parms, false);
}

// Returns 0 on success, else the error that SocketOpenAndListen left in portOrError. A failed
// first start marks the manager stopped again, while a failed restart is logged and leaves the
// running state alone.
int Context_Manager_t::startTCPServer(const char* ip, int requestedPort, char contextType,
                                      Logical_Protocols_Parms* parms, bool restart) {
  int portOrError = requestedPort;
  if (SocketOpenAndListen(this, ip, requestedPort, portOrError, contextType, parms)) {
    // portOrError carries the port actually opened when 0 was requested; a request for 8080 is
    // recorded as 8080.
    port = static_cast<uint16_t>(requestedPort == 0 ? portOrError : requestedPort);
    if (managerTraceOn())
      Super_Context::log(__FILE__, __LINE__, "CTX MNG: %16llu DELTA: %8u CTX: %16llu PORT: %5d (PORT)\n",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)),
                         static_cast<unsigned>(idOffset), static_cast<unsigned long long>(lastId), port.load());
    listenAddress = ip ? ip : "";
    listenContextType = contextType;
    listenParms = parms;
    listenPort = port.load();
    return 0;
  }
  if (restart) {
    TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__,
                 "error:" << portOrError << " on restart TCP server status: " << running.load()
                          << " port: " << requestedPort);
  } else {
    running = 0;
  }
  return portOrError;
}

void Context_Manager_t::stop() {
  if (!isRunning()) return;
  // Cleared before anything is torn down, so that newContext, findContext and findContextToRun
  // refuse from here on. It also makes a second stop return at once.
  running.store(0, std::memory_order_release);
  stopIpc();
  // The engine threads end before the owner closes the handles: one still
  // working on an event would use a handle (its engine watch, its receive
  // timer) while it is closed under it. The listener's too: a thread still
  // accepting watches the listening socket again, and a descriptor closed
  // under it may by then be another file's.
  tskShutdownThreadPool(this);
  if (listener != nullptr) {
    // The engine's watch on the listening socket ends before the socket is closed.
    if (ThreadPool* e = listener->engine.load()) StopThreadpoolIo(e);
    SocketClose(listener);
    listener->Close(false, true);
    listener = nullptr;
  }
  // A worker may still hold a context (a write notification writing its
  // connection): the handles are closed next, which frees what it writes
  // with. No one takes a context anew once the manager has stopped.
  if (contextPool != nullptr) contextPool->waitForHolders();
}

void Context_Manager_t::info(std::string& text) { info(text, false); }

void Context_Manager_t::info(std::string& text, bool json) {
  if (json) {
    text += "\"ContextManager\":{\"Status:\":\"";
    text += isRunning() ? "Running" : "Stopped";
    text += "\", ";
  } else if (!isRunning()) {
    text += "\nContext Manager stopped.\n";
  }
  bool any = false;
  // Puts a comma before each section but the first, so a missing pool leaves no stray one in the
  // JSON.
  auto sep = [&] {
    if (json && any) text += ',';
    any = true;
  };
  if (contextPool) {
    sep();
    contextPool->info(text, json);
  }
  if (handlePool) {
    sep();
    handlePool->info(text, json);
  }
  if (messagePool) {
    sep();
    messagePool->info(text, json);
  }
  if (json) text += '}';
}

Context_t* Context_Manager_t::newContext(Handle_t* handle, char type) {
  if (contextPool == nullptr || !isRunning()) return nullptr;
  uint64_t id;
  {
    std::lock_guard<std::recursive_mutex> g(lastIdLock());
    id = lastId;
    // Id 0 means no context to findContext and is not handed out: when the count reaches 0 it
    // begins again just below the manager's starting value, at 18446744073709551614 for offset 0.
    if (lastId == 0) id = ~idOffset - 1;
    lastId = id - 1;
  }
  return contextPool->getContext(id, messagePool, handle, type);
}

Context_t* Context_Manager_t::findContext(uint64_t id) {
  // Running first: a stopped manager's pool may be going away meanwhile.
  if (!isRunning() || contextPool == nullptr) return nullptr;
  return contextPool->findContext(id);
}

Handle_t* Context_Manager_t::findHandle(uint64_t id) {
  if (handlePool == nullptr || !isRunning()) return nullptr;
  return handlePool->findHandle(id);
}

// Unlike the overload without the flag, this does not ask whether the manager is running, so
// handles can still be found while it stops. findHandleId does the same.
Handle_t* Context_Manager_t::findHandle(uint64_t id, bool) {
  return handlePool ? handlePool->findHandle(id) : nullptr;
}

Handle_t* Context_Manager_t::findHandleId(uint64_t id) { return handlePool ? handlePool->findHandle(id) : nullptr; }

Handle_t* Context_Manager_t::findHandleToUse(uint64_t id) {
  if (handlePool == nullptr || !isRunning()) return nullptr;
  return handlePool->findHandleToUse(id);
}

Handle_t* Context_Manager_t::getHandleToUse(Handle_State_e state, Handle_Type_e type) {
  if (handlePool == nullptr || !isRunning()) return nullptr;
  Handle_t* h = handlePool->getHandleToUse(state, type);
  h->closeLinger = closeLingerSeconds;
  return h;
}

Message_t* Context_Manager_t::getMessageLocked(unsigned long len) {
  if (messagePool == nullptr || !isRunning()) return nullptr;
  return messagePool->getMessageLocked(len);
}

Message_t* Context_Manager_t::findMessageHandled(uint64_t id) {
  if (messagePool == nullptr || !isRunning()) return nullptr;
  return messagePool->findMessageHandled(id);
}

Message_t* Context_Manager_t::findMessage(uint64_t id) {
  if (messagePool == nullptr || !isRunning()) return nullptr;
  return messagePool->findMessage(id);
}

// Concludes a run: CONTINUE keeps the context for its next event, while DONE, ERROR and an invalid
// result close it, the invalid one after an error in the log.
void Context_Manager_t::verifyExecution(Context_t* c, Toskel::Context_Evaluate_e r) {
  if (c == nullptr) {
    TSK_CORE_LOG(core_diag::LV_W, "TCT", __LINE__, "warning, ctx NULL returned");
    return;
  }
  // The run is over, whichever road it came by (an event, buffered input,
  // an application's run): the handles it let go close now, before the
  // context is kept or closed (Close knows only a primary handle not let go).
  c->closeLetGo();
  c->lastEvaluate = r;
  if (r == Toskel::CONTEXT_EVALUATE_CONTINUE) {
    // A context freed during its own run stays free; marked idle, it would pass for one with a
    // live connection.
    if (c->status.load() != CTX_FREE) c->status = CTX_IDLE;
    return;
  }
  if (r != Toskel::CONTEXT_EVALUATE_DONE && r != Toskel::CONTEXT_EVALUATE_ERROR) {
    TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__,
                 "error, ctx:" << contextNumberTail(c->id.load()) << " returned invalid result " << int(r));
    if (managerTraceOn())
      Super_Context::log(__FILE__, __LINE__, "context execution result is invalid, context(%llu), return code(%d)",
                         static_cast<unsigned long long>(c->id.load()), int(r));
  }
  c->status = CTX_IDLE;
  c->Close();
}

// On success the context comes back locked, marked running and owned by this thread, and the
// caller must conclude the run and release it. On null nothing stays locked. The quiet flag
// silences the expected refusals, but not a null context pool.
Context_t* Context_Manager_t::findContextToRun(uint64_t id, bool quiet) {
  if (contextPool == nullptr) {
    TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__, "error, ctx:" << contextNumberTail(id) << " findContextToRun: context pool is NULL");
    return nullptr;
  }
  if (!isRunning()) {
    if (!quiet) TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__, "error, ctx:" << contextNumberTail(id) << " findContextToRun: manager not running");
    return nullptr;
  }
  Context_t* c = contextPool->findContext(id);
  if (c == nullptr) {
    if (!quiet) TSK_CORE_LOG(core_diag::LV_D, "TCT", __LINE__, "error, ctx:" << contextNumberTail(id) << " findContextToRun: not in context pool");
    return nullptr;
  }
  // Waits for a thread that is using the context, so runs of one context follow each other.
  c->lock.lock();
  c->ownerThread = pthread_self();
  const int st = c->status.load();
  // The id is compared again because the context may have changed hands during the wait: looked up
  // as 500, it may have been closed and reused as 499, and the event for 500 must not reach the
  // new connection. A nested call by the running thread passes the recursive lock but is refused
  // here, as the status is running.
  if (st == CTX_IDLE && c->id.load() == id) {
    c->status = CTX_RUNNING;
    return c;
  }
  if (!quiet) {
    // A free context is logged at a lower level than the other refusals. An idle context that now
    // has another id is reported as unknown.
    if (st == CTX_FREE) TSK_CORE_LOG(core_diag::LV_D, "TCT", __LINE__, "contexto ctx:" << contextNumberTail(id) << " findContextToRun: contexto esta' FREE");
    else TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__, "error, ctx:" << contextNumberTail(id) << " findContextToRun: invalid status " << (st == CTX_RUNNING ? "running" : "unknown"));
  }
  c->ownerThread = 0;
  c->lock.unlock();
  return nullptr;
}

}  // namespace Tessaro
