/*
 * Runs connections between processes for context managers, with one queued task per step.
 * startListener queues listen, which receives connection requests and queues accept for each valid
 * one; accept acquires a handle, a context and a message, then evaluates the context through
 * runContext. process queues threadProcess for a read, write or connect, which ends in runContext
 * too. All managers share the static maps and two semaphores, so start comes before any operation
 * that should be limited. Read locks held by tasks let stopListener and close wait before freeing
 * what those tasks use.
 */
#include "tsk/IpcAsyncSocket.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <map>
#include <thread>

#include "tsk/context.h"
#include "tsk/handle.h"
#include "tsk/lin_thread.h"
#include "tsk/message.h"
#include "tsk/os_error.h"

namespace Tessaro {

IpcAsyncSocket::CONTEXT_MANAGER_MAP* IpcAsyncSocket::s_cmm = nullptr;
IpcAsyncSocket::LISTENER_PARMS_MAP* IpcAsyncSocket::s_lpm = nullptr;
IpcSemaphore* IpcAsyncSocket::s_acceptSem = nullptr;
IpcSemaphore* IpcAsyncSocket::s_procSem = nullptr;
// Both limits stay 0 until start computes them or a setter supplies them; the flags below record
// which of the two applies.
unsigned int IpcAsyncSocket::s_maxParalelAccepts = 0;
unsigned int IpcAsyncSocket::s_maxParalelProcs = 0;
bool IpcAsyncSocket::s_calcMaxParalelAccepts = true;
bool IpcAsyncSocket::s_calcMaxParalelProcs = true;

namespace {

// The listener and the waking client in stopListener both open the channel with this size.
constexpr unsigned long long kListenerDataSize = sizeof(IPC::CONN_MESSAGE);

// Guards the creation and removal of the static maps and semaphores.
std::mutex& staticLock() {
  static std::mutex lock;
  return lock;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// When this returns false the task will not run, and the argument still belongs to the caller,
// which has to delete it.
bool queueTask(void (*task)(void*), void* argument) { return tsk::thread::run(task, argument); }

// Operation tasks in flight per manager: from queueing until the task has
// freed its message (which belongs to the manager's pool).
struct TaskCount {
  std::mutex lock;
  std::condition_variable idle;
  // A manager has an entry only while its count is above zero; waitTasks relies on that and tests
  // for absence.
  std::map<Context_Manager_t*, int> running;
};
TaskCount& taskCount() {
  static TaskCount* c = new TaskCount();  // outlives every worker at exit
  return *c;
}
void taskBegin(Context_Manager_t* m) {
  TaskCount& c = taskCount();
  std::lock_guard<std::mutex> g(c.lock);
  ++c.running[m];
}
void taskEnd(Context_Manager_t* m) {
  TaskCount& c = taskCount();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.running.find(m);
  if (it == c.running.end()) return;
  // The entry is removed at zero and the waiters are woken under the same lock, so they cannot
  // miss the change.
  if (--it->second <= 0) {
    c.running.erase(it);
    c.idle.notify_all();
  }
}

}  // namespace

IpcAsyncSocket::LISTENER_PARMS_MAP::~LISTENER_PARMS_MAP() {
  // Whatever is still in the map is owned by it. stopListener erases its entry before deleting the
  // object, which avoids a double delete.
  for (auto& e : *this) delete e.second;
}

IpcAsyncSocket::ASYNC_ACCEPT::~ASYNC_ACCEPT() {
  // Gives back the place taken in listen, and only if that lock succeeded. Deleting the object is
  // therefore how every path of accept frees its place.
  if (acceptSemResult == 0 && s_acceptSem != nullptr) s_acceptSem->unlock(&info);
}

// Undoes what process set up: the busy flag matching the message type, the handle state and the
// semaphore place. The message is read only while handle is set, so code that frees the message
// first must set handle to null before deleting this object.
IpcAsyncSocket::ASYNC_PROCESS_PARAMETER::~ASYNC_PROCESS_PARAMETER() {
  if (handle != nullptr) {
    if (message != nullptr && message->type == MSG_TYPE_READ) handle->receiving = false;
    else if (message != nullptr && message->type == MSG_TYPE_WRITE) handle->sending = false;
    else handle->ipcBusy = false;
    // A handle already marked as closing keeps that state.
    if (handle->state.load() != HND_CLOSE) handle->state = HND_IDLE;
  }
  if (procSemResult == 0 && s_procSem != nullptr) s_procSem->unlock(&info);
  handle = nullptr;
  message = nullptr;
}

// ------------------------------------------------------------ start and stop

bool IpcAsyncSocket::start(Context_Manager_t* manager) {
  ExecutionInfo info;
  std::lock_guard<std::mutex> g(staticLock());
  if (s_cmm == nullptr) s_cmm = new CONTEXT_MANAGER_MAP();
  {
    IpcLocker l(&s_cmm->lock, &info);
    (*s_cmm)[manager] = 0;
  }
  // With 8 processors this allows 8 accepts and 24 operations at a time. A limit set by hand is
  // left alone.
  if (s_calcMaxParalelAccepts || s_calcMaxParalelProcs) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) n = 1;
    if (s_calcMaxParalelAccepts) s_maxParalelAccepts = static_cast<unsigned int>(n);
    if (s_calcMaxParalelProcs) s_maxParalelProcs = static_cast<unsigned int>(3 * n);
  }
  // A limit of 0 creates no semaphore, and the users of the pointer then skip the wait, so 0 means
  // unlimited. A semaphore that already exists is kept as it is, whatever the limit says now.
  if (s_acceptSem == nullptr && s_maxParalelAccepts > 0) {
    s_acceptSem = new IpcSemaphore();
    if (!s_acceptSem->create(&info, s_maxParalelAccepts)) {
      IPC_RECORD_NOW(&info, 0, 21000, "error, creating accept semaphore");
      delete s_acceptSem;
      s_acceptSem = nullptr;
      return false;
    }
  }
  if (s_procSem == nullptr && s_maxParalelProcs > 0) {
    s_procSem = new IpcSemaphore();
    if (!s_procSem->create(&info, s_maxParalelProcs)) {
      IPC_RECORD(&info, 0, 21000, "error, creating process semaphore");
      delete s_procSem;
      s_procSem = nullptr;
      return false;
    }
  }
  return true;
}

void IpcAsyncSocket::stop(Context_Manager_t* manager) {
  ExecutionInfo info;
  // Comes before staticLock is taken, because stopListener takes the same mutex and it is not
  // recursive.
  stopListener(&info, manager);
  if (info.lastConCode() != 0) IPC_RECORD_NOW(&info, 2, 21010, "error, stopping listener");
  std::lock_guard<std::mutex> g(staticLock());
  if (s_cmm == nullptr) return;
  bool empty;
  {
    // The map's lock is a member of the map, so this block must release it before the map is
    // deleted below.
    IpcLocker l(&s_cmm->lock, &info);
    s_cmm->erase(manager);
    empty = s_cmm->empty();
  }
  if (!empty) return;
  delete s_cmm;
  s_cmm = nullptr;
  // The two semaphores stay for the life of the process: an operation task
  // of a stopped manager may still be on its way to post one.
}

// Takes effect only if called before start creates the semaphore, and stops start from replacing
// the number with the processor count.
void IpcAsyncSocket::maxParalelAccepts(unsigned int n) {
  std::lock_guard<std::mutex> g(staticLock());
  s_maxParalelAccepts = n;
  s_calcMaxParalelAccepts = false;
}

void IpcAsyncSocket::maxParalelProcs(unsigned int n) {
  std::lock_guard<std::mutex> g(staticLock());
  s_maxParalelProcs = n;
  s_calcMaxParalelProcs = false;
}

bool IpcAsyncSocket::unlink(const char* name) {
  ExecutionInfo info;
  if (name == nullptr || *name == '\0') {
    IPC_RECORD_NOW(&info, 0, 21000, "error, the server name must be informed");
    return false;
  }
  // A missing shared memory name is not an error; the semaphore names are removed in either case.
  if (IpcSharedMemory::exists(name)) {
    if (!IpcSharedMemory::unlink(&info, name)) {
      IPC_RECORD_NOW(&info, 0, 21001, "error unlinking shared name '%s'", name);
      return false;
    }
  }
  // The channel's semaphores go with it.
  IpcSimplex::unlinkNames(name);
  return true;
}

// ------------------------------------------------------------------ listener

bool IpcAsyncSocket::startListener(Context_Manager_t* manager, const char* name, bool flag, char contextType,
                                   Logical_Protocols_Parms* parms) {
  ExecutionInfo info;
  if (name == nullptr || *name == '\0' || strlen(name) > IpcSharedMemory::getMaxNameSize()) {
    IPC_RECORD_NOW(&info, 0, 21002, "error, the server name must be informed");
    return false;
  }
  if (IpcSharedMemory::exists(name)) {
    IPC_RECORD_NOW(&info, 0, 21003, "error, there is already a server named '%s'", name);
    return false;
  }
  // Owned by this function until it is entered in the map; after that the listener's stop frees
  // it.
  LISTENER_PARMS* p = new LISTENER_PARMS();
  p->manager = manager;
  snprintf(p->serverName, sizeof p->serverName, "%s", name);
  p->flag = flag;
  p->contextType = contextType;
  p->parms = parms;
  {
    // staticLock is taken before the map's own lock, here and everywhere else both are needed;
    // reversing the order could deadlock.
    std::lock_guard<std::mutex> g(staticLock());
    if (s_lpm == nullptr) s_lpm = new LISTENER_PARMS_MAP();
    IpcLocker l(&s_lpm->lock, &info);
    // Entered before the task runs, so that a stop right after the start
    // finds it and waits for the task.
    auto it = s_lpm->find(manager);
    if (it != s_lpm->end()) {
      IPC_RECORD_NOW(&info, 0, 21003, "error, there is already a server named '%s'", it->second->serverName);
      delete p;
      return false;
    }
    (*s_lpm)[manager] = p;
  }
  // If no task can be queued, nobody would ever set started, and a later stop would wait forever.
  // The entry is therefore taken out again before its object is deleted.
  if (!queueTask(listen, p)) {
    std::lock_guard<std::mutex> g(staticLock());
    IpcLocker l(&s_lpm->lock, &info);
    s_lpm->erase(manager);
    delete p;
    return false;
  }
  return true;
}

bool IpcAsyncSocket::isListening(Context_Manager_t* manager) {
  std::lock_guard<std::mutex> g(staticLock());
  if (s_lpm == nullptr) return false;
  IpcLocker l(&s_lpm->lock, nullptr);
  auto it = s_lpm->find(manager);
  // Both flags are needed: a listener that failed to open has started set but running cleared.
  return it != s_lpm->end() && it->second->started.load() && it->second->running.load();
}

void IpcAsyncSocket::listen(void* parameter) {
  // Borrowed from the map and not deleted here, since stopListener still needs it after this task
  // has ended.
  LISTENER_PARMS* p = static_cast<LISTENER_PARMS*>(parameter);
  ExecutionInfo info;
  // Held for reading while the task runs: the stop waits for it.
  const int rl = p->listenerLock.readLock(&info, IPC_INFINITE);
  if (!p->listener.open(&info, true, p->serverName, kListenerDataSize, p->flag, IPC::CONNECTION_LISTENER)) {
    IPC_RECORD_NOW(&info, 3, 78904, "bind error oppening listener");
    p->listener.shutDown(&info, false);
    // Cleared before started is set, so isListening cannot take a failed open for a working
    // listener.
    p->running.store(false);
    p->started.store(true);
    if (rl == 0) p->listenerLock.readUnlock(&info);
    return;
  }
  // Releases stopListener, which waits for this flag before it tries to wake the channel.
  p->started.store(true);
  IPC_RECORD_NOW(&info, 0, 0, "Start execution, IPC server '%s' is listening", p->serverName);
  while (p->running.load()) {
    IPC::CONN_MESSAGE request;
    // Set anew on each round, because receive reports the received size through it and the check
    // below compares that with the full request.
    unsigned long long length = sizeof request;
    if (!p->listener.receive(&info, &request, length, IPC_INFINITE)) {
      // A failed receive ends the loop only when the channel is no longer open; otherwise the next
      // request is awaited.
      if (p->listener.status() != IPC::STATUS_OPEN) break;
      continue;
    }
    // Sent by stopListener, as the receive above has no time limit and would not notice that
    // running was cleared.
    if (p->listener.lastType() == IPC::MSG_STOP) break;
    if (p->listener.lastType() != IPC::MSG_CONNECTION_REQUEST || length != sizeof request) continue;
    ASYNC_ACCEPT* a = new ASYNC_ACCEPT();
    a->parms = p;
    a->request = request;
    // Waits in the listening task itself, so when all places are taken further requests stay
    // unread in the channel.
    if (s_acceptSem != nullptr) a->acceptSemResult = s_acceptSem->lock(&a->info, IPC_INFINITE);
    if (!queueTask(accept, a)) delete a;
  }
  p->listener.close(&info);
  IPC_RECORD_NOW(&info, 0, 0, "IPC server '%s' stopped", p->serverName);
  if (rl == 0) p->listenerLock.readUnlock(&info);
}

void IpcAsyncSocket::accept(void* parameter) {
  ASYNC_ACCEPT* a = static_cast<ASYNC_ACCEPT*>(parameter);
  LISTENER_PARMS* p = a->parms;
  ExecutionInfo& info = a->info;
  // The read lock keeps p alive, since stopListener deletes it only after getting the write lock.
  // The attempt does not wait, so the request is dropped if the lock cannot be had at once.
  if (p->listenerLock.readTryLock(&info) != 0) {
    IPC_RECORD_NOW(&info, 2, 23002, "error on read lock on accept thread for server '%s'", p->serverName);
    delete a;
    return;
  }
  Context_Manager_t* manager = p->manager;
  Handle_t* handle = nullptr;
  // Makes up to 11 attempts with 100 ms between them, about one second in all. Once the manager
  // stops running, the remaining attempts follow without a pause.
  for (int i = 0; i < 11 && handle == nullptr; ++i) {
    handle = manager->getHandleToUse(HND_ACCEPTING, HND_TYPE_IPC);
    if (handle == nullptr && i < 10 && manager->isRunning()) sleepMs(100);
  }
  // Declared here because a goto may not jump forward over an initialisation in the same scope.
  Context_t* context = nullptr;
  Message_t* message = nullptr;
  IpcAsyncSocket* socket = nullptr;
  if (handle == nullptr) {
    IPC_RECORD(&info, 2, 21003, "error acquiring handle to manage accepted connection on server '%s'", p->serverName);
    goto fail;
  }
  handle->auxDescriptor = -1;
  socket = handle->newIpcAsyncSocket();
  if (socket == nullptr) {
    IPC_RECORD(&info, 2, 21005, "connection handshaking error on server '%s', error can't create new ipc async socket",
               p->serverName);
    handle->Close(false, true);
    goto fail;
  }
  handle->logicalProtocolsParms(p->parms);
  socket->setLocalName(p->serverName);
  if (!socket->connectionHandShaking(&info, a->request)) {
    IPC_RECORD(&info, 2, 21005, "connection handshaking error on server '%s'", p->serverName);
    handle->Close(false, true);
    goto fail;
  }
  // The manager may have stopped during the handshake; the connection is then given up before a
  // context is requested.
  if (!manager->isRunning()) {
    handle->Close(false, true);
    goto fail;
  }
  // Same scheme as for the handle but with one-second pauses, so a shortage of contexts can hold
  // this task, its place and the read lock for about ten seconds.
  for (int i = 0; i < 11 && context == nullptr; ++i) {
    context = manager->newContext(handle, p->contextType);
    if (context == nullptr && i < 10 && manager->isRunning()) sleepMs(1000);
  }
  if (context == nullptr) {
    IPC_RECORD(&info, 2, 21006, "error acquiring context to execute accepted connection on server '%s'", p->serverName);
    handle->Close(false, true);
    goto fail;
  }
  message = manager->getMessageLocked(254);
  if (message == nullptr) {
    IPC_RECORD(&info, 2, 21006, "error acquiring message to inform accepted connection of server '%s'", p->serverName);
    // From here on a failure has to give back the context as well as the handle.
    context->status = CTX_IDLE;
    context->Close();
    handle->Close(false, true);
    goto fail;
  }
  // The fields are filled in while the message is still locked; runContext later reads the manager
  // from it.
  message->manager = manager;
  message->type = MSG_TYPE_ACCEPT;
  message->handleId = handle->id.load();
  message->transferred = 0;
  message->IoResult = 0;
  message->data[0] = '\0';
  handle->state = HND_ACCEPT;
  context->MessageSend(message, handle);
  message->unlock();
  handle->allocateLogicalProtocols(context);
  // The listener lock and the accept place are given up before the evaluation, so a long-running
  // context delays neither a stop nor other accepts. The unlock precedes the delete because info
  // is a member of a.
  p->listenerLock.readUnlock(&info);
  delete a;
  runContext(handle, message);
  return;
// Shared exit for failures after the read lock was taken. Each jump has already closed the handle
// and context it had acquired.
fail:
  p->listenerLock.readUnlock(&info);
  delete a;
}

bool IpcAsyncSocket::stopListener(ExecutionInfo* info, Context_Manager_t* manager) {
  LISTENER_PARMS* p = nullptr;
  {
    // The locks cover only the lookup. Holding them through the waits below would block every
    // other manager's listener calls.
    std::lock_guard<std::mutex> g(staticLock());
    if (s_lpm != nullptr) {
      IpcLocker l(&s_lpm->lock, info);
      auto it = s_lpm->find(manager);
      if (it != s_lpm->end()) p = it->second;
    }
  }
  if (p != nullptr) {
    // The listen task may not have opened its channel yet.
    while (!p->started.load()) sleepMs(1);
    // Cleared before the wake-up, so the loop also ends if its receive returns for another reason.
    p->running.store(false);
    IPC_RECORD_NOW(info, 0, 0, "stopping listener '%s'", p->serverName);
    {
      IpcSimplex wake;
      // Connects to the listener's own channel as a client to deliver the stop message. If the
      // open or the send fails, the listener is shut down directly instead, which is the other way
      // to end its receive.
      if (wake.open(info, false, p->serverName, kListenerDataSize, false, IPC::CONNECTION_LISTENER)) {
        if (!wake.send(info, nullptr, 0, 7000, IPC::MSG_STOP)) {
          IPC_RECORD(info, 2, 21007, "error sending close request to listener");
          wake.shutDown(info, false);
          p->listener.shutDown(info, false);
        } else {
          wake.close(info);
        }
      } else {
        p->listener.shutDown(info, false);
      }
    }
    // Waits for the listen task and every accept task still under way.
    if (p->listenerLock.lock(info, IPC_INFINITE) == 0) p->listenerLock.unlock(info);
    {
      std::lock_guard<std::mutex> g(staticLock());
      IpcLocker l(&s_lpm->lock, info);
      s_lpm->erase(manager);
    }
    IPC_RECORD_NOW(info, 0, 0, "listener '%s' removed from list", p->serverName);
    // Locked a second time after the entry is gone, so an accept task that got its read lock after
    // the first wait is also finished before p is deleted.
    if (p->listenerLock.lock(info, IPC_INFINITE) == 0) {
      IPC_RECORD_NOW(info, 0, 0, "all accepts for listener '%s' was executed", p->serverName);
      p->listenerLock.unlock(info);
    }
    delete p;
  }
  std::lock_guard<std::mutex> g(staticLock());
  // The map is shared, so it goes only when no other manager has a listener.
  if (s_lpm != nullptr && s_lpm->empty()) {
    delete s_lpm;
    s_lpm = nullptr;
  }
  return true;
}

// ---------------------------------------------------------------- operations

int IpcAsyncSocket::process(Handle_t* handle, Message_t* message) {
  // Each refusal has its own negative code, from -1 for a missing handle to -7 for a task that
  // could not be queued. In none of these cases is the message freed here.
  if (handle == nullptr) return -1;
  if (message == nullptr) return -2;
  IpcAsyncSocket* socket = handle->ipcAsyncSocket();
  if (socket == nullptr) return -3;
  // This lock covers just the status check. It fails at once instead of waiting when close holds
  // the lock for writing.
  if (socket->taskLock.readTryLock(nullptr) != 0) return -4;
  const int st = socket->status();
  if (message->type == MSG_TYPE_CONNECT && st == IPC::STATUS_OPEN) {
    socket->taskLock.readUnlock(nullptr);
    return -5;
  }
  if (message->type == MSG_TYPE_WRITE && st != IPC::STATUS_OPEN) {
    socket->taskLock.readUnlock(nullptr);
    return -6;
  }
  socket->taskLock.readUnlock(nullptr);
  ASYNC_PROCESS_PARAMETER* a = new ASYNC_PROCESS_PARAMETER();
  a->message = message;
  a->handle = handle;
  // Copied now because the message may already be freed when the count for its manager is lowered.
  a->owner = message->manager.load();
  if (message->type == MSG_TYPE_READ) {
    // Reads and writes have separate flags, so one of each can be under way on the same handle.
    handle->receiving = true;
    handle->state = HND_WORKING;
  } else if (message->type == MSG_TYPE_WRITE) {
    handle->sending = true;
    handle->state = HND_WORKING;
  } else {
    handle->ipcBusy = true;
    handle->state = HND_CONNECTING;
  }
  // A read waits for its peer for as long as the peer is silent: counted
  // against the limit, idle connections would hold every place and block
  // the writes that could make their peers speak.
  if (s_procSem != nullptr && message->type != MSG_TYPE_READ)
    a->procSemResult = s_procSem->lock(&a->info, IPC_INFINITE);
  // Counted before queueing: a task that finished first would find no entry to lower, and the late
  // increment would never be undone.
  taskBegin(a->owner);
  if (!queueTask(threadProcess, a)) {
    taskEnd(a->owner);
    // The destructor clears the flag set above, returns the handle to idle and gives back the
    // semaphore place.
    delete a;
    return -7;
  }
  return 0;
}

void IpcAsyncSocket::waitTasks(Context_Manager_t* manager) {
  TaskCount& c = taskCount();
  std::unique_lock<std::mutex> g(c.lock);
  // The wait is bounded: after 30 seconds the leftover tasks are logged and the call returns with
  // them still running.
  const bool done = c.idle.wait_for(g, std::chrono::seconds(30), [&] { return c.running.count(manager) == 0; });
  if (!done) {
    ExecutionInfo info;
    IPC_RECORD_NOW(&info, 2, 21042, "IPC operation tasks still running at manager teardown");
  }
}

void IpcAsyncSocket::threadProcess(void* parameter) {
  ASYNC_PROCESS_PARAMETER* a = static_cast<ASYNC_PROCESS_PARAMETER*>(parameter);
  // Lowers the count on every return. As a local it is destroyed after the message has been freed
  // and the context evaluated, which is what waitTasks needs to wait for.
  struct Counted {
    Context_Manager_t* owner;
    ~Counted() { taskEnd(owner); }
  } counted{a->owner};
  ExecutionInfo& info = a->info;
  Message_t* message = a->message;
  if (message == nullptr) {
    IPC_RECORD(&info, 3, 21010, "error, there isn't message to process");
    delete a;
    return;
  }
  Context_Manager_t* manager = message->manager.load();
  // Looked up again by id, because the handle may have been closed or reused while the task was
  // queued. A result different from the one given to process ends the task without touching the
  // handle.
  Handle_t* handle = manager != nullptr ? manager->findHandle(message->handleId.load()) : nullptr;
  IpcAsyncSocket* socket = handle != nullptr ? handle->ipcAsyncSocket() : nullptr;
  if (handle == nullptr || handle != a->handle || socket == nullptr) {
    if (handle == nullptr) IPC_RECORD(&info, 3, 21011, "error, there isn't handle to process");
    else if (handle != a->handle) IPC_RECORD(&info, 3, 21011, "error, the message handle is different from request handle");
    else IPC_RECORD(&info, 3, 21012, "error, there isn't socket");
    a->handle = nullptr;  // no longer this task's to reset
    message->freeForUse();
    delete a;
    return;
  }
  // A failed lock on a socket that is closing drops the message. Otherwise the error code goes
  // into the message and the context is run, so it learns that the operation failed.
  if (socket->taskLock.readTryLock(&info) != 0) {
    IPC_RECORD(&info, 3, 21013, "error, locking async socket");
    message->transferred = 0;
    message->IoResult = static_cast<int>(info.lastRetCode());
    if (socket->closing.load()) {
      a->handle = nullptr;
      message->freeForUse();
      delete a;
      return;
    }
    delete a;
    runContext(handle, message);
    return;
  }
  // Tested before the operation and again after it, since a close may begin while a transfer waits
  // without a time limit.
  if (!socket->closing.load()) {
    switch (message->type) {
      case MSG_TYPE_READ:
        if (!socket->receive(&info, message, IPC_INFINITE)) IPC_RECORD(&info, 3, 21014, "error receiving message");
        break;
      case MSG_TYPE_WRITE:
        if (!socket->send(&info, message, IPC_INFINITE)) IPC_RECORD(&info, 3, 21015, "error sending message");
        break;
      case MSG_TYPE_CONNECT: {
        IPC::CONN_MESSAGE request;
        // A connect carries its parameters in the message data as a CONN_MESSAGE. The name is
        // terminated by hand because it is used as a C string below.
        memcpy(&request, message->data, sizeof request);
        request.name[sizeof request.name - 1] = '\0';
        const bool ok = socket->connect(&info, request.name, request.bufferSize, request.flag == '1');
        if (!ok) IPC_RECORD(&info, 3, 21016, "error connecting to %s", request.name);
        message->transferred = 0;
        message->IoResult = ok ? 0 : static_cast<int>(info.lastRetCode());
        break;
      }
      default:
        IPC_RECORD(&info, 3, 21017, "error, invalid message type: %d", static_cast<int>(message->type));
        message->IoResult = 21017;
        break;
    }
  }
  if (socket->closing.load()) {
    // The handle is being closed: its state is no longer this task's.
    a->handle = nullptr;
    message->freeForUse();
    socket->taskLock.readUnlock(&info);
    delete a;
    return;
  }
  // Released before the evaluation: if the context closes this handle, close waits for the write
  // lock and would otherwise wait for this very task.
  socket->taskLock.readUnlock(&info);
  // Deleted before the context runs, so the flags are clear and the place is free when the
  // evaluation starts the next operation on the same handle.
  delete a;
  runContext(handle, message);
}

// Takes over the message and frees it on every path, so callers must not use it afterwards.
void IpcAsyncSocket::runContext(Handle_t* handle, Message_t* message) {
  Context_Manager_t* manager = message->manager.load();
  const uint64_t contextId = handle->contextId.load();
  // A context id of 0 means that no context is attached to the handle, leaving nobody to receive
  // the message.
  if (manager == nullptr || contextId == 0) {
    message->freeForUse();
    return;
  }
  // Locked as the engine locks it: a read and a write completion of one
  // connection run on different workers and must not evaluate side by side.
  CONTEXT_TO_RUN run(manager, contextId, Context_t::SIDE_TOSKEL, true, false, false);
  if (run.getResult() != 0) {
    message->freeForUse();
    return;
  }
  // An accepted connection got its protocols in accept; a connecting one gets them here, once,
  // when its first completion arrives.
  if (message->type == MSG_TYPE_CONNECT && handle->logicalProtocols() == nullptr)
    handle->allocateLogicalProtocols(run.getContext());
  run.execute(message);
  message->freeForUse();
}

void IpcAsyncSocket::close(Handle_t* handle) {
  // Detaches the socket from the handle first, so process refuses new operations with -3 and a
  // second close finds nothing to do.
  IpcAsyncSocket* socket = handle->getAndResetIpcAsyncSocket();
  if (socket == nullptr) return;
  ExecutionInfo info;
  // The qualified name reaches the base class method, which the static close hides. It comes
  // before the wait because a receive without a time limit holds the read lock, and the writer
  // would wait for it indefinitely.
  socket->IpcSocket::close(&info, false);
  // Waits until every operation task has left the socket.
  if (socket->taskLock.lock(&info, IPC_INFINITE) != 0) {
    IPC_RECORD_NOW(&info, 2, 21041, "close error locking async socket");
    socket->shutDown(&info, false);
  } else {
    socket->taskLock.unlock(&info);
  }
  delete socket;
}

}  // namespace Tessaro
