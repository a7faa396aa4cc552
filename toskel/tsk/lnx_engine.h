// The epoll I/O engine: per context manager a read epoll, which also holds
// the write epoll and the stop event, and 8 to 10 engine threads that wait on
// it, perform each ready accept, connect check, recv or send themselves and
// run the owning context's evaluation on the same thread. Also the accept
// cycle of listening sockets.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

namespace Tessaro {

class Message_t;
class Handle_t;
class Context_t;
class Context_Manager_t;
struct ThreadPoolInt;

// Engine handle of one socket, owned by its Handle_t.
struct ThreadPool {
  ThreadPoolInt* pool = nullptr;
  std::atomic<int> fd{-1};
};

// One event on the stack of an engine thread.
struct tsk_lnx_EvtInfo {
  int readEpoll = -1;
  Context_Manager_t* manager = nullptr;
  uint64_t tag = 0;
  Message_t* message = nullptr;
  Handle_t* handle = nullptr;
  // The id the handle carried when the event was resolved: a pooled handle
  // closed meanwhile may already serve another connection under a new id.
  uint64_t handleId = 0;
  bool timedOut = false;
};

// What an accept message carries about its listener.
struct tsk_ListenerInfo {
  Handle_t* listener;
  uint64_t listenerId;
  int socket;
};

// Tag bit of a receive timer's registration.
constexpr uint64_t TSK_TIMER_TAG_BIT = 1ULL << 63;

ThreadPool* CreateThreadpoolIo(int fd, void* callback, void* context, void* environment);
void StartThreadpoolIo(ThreadPool* handle);
int StopThreadpoolIo(ThreadPool* handle);
void CancelThreadpoolIo(ThreadPool* handle);
void CloseThreadpoolIo(ThreadPool* handle);
// Takes the socket out of the pool's epolls without closing it or letting
// go of it: nothing more of it is reported until a read or write watches it
// again. For a socket that a reader of its own serves meanwhile.
void tskForgetSocketEvents(ThreadPool* handle);
int restartWatchingReceiveEvent(Message_t* message, ThreadPool* handle);
int restartWatchingSendEvent(Message_t* message, ThreadPool* handle);
int tskStartWatchingConnectEvent(Message_t* message, ThreadPool* handle, sockaddr_in6* address,
                                 unsigned long length, void* parameter);
void processTimeoutEvent(tsk_lnx_EvtInfo& info);
// True on an engine thread, which sends a write's bytes at once.
bool engineSendsAtOnce();
// On an engine thread: takes the completion of a write whose bytes already
// went out whole, to be run by this thread once its current event is done
// (no wait for the socket to be reported writable). False elsewhere.
bool engineDeferWriteCompletion(Message_t* message, uint64_t contextId);
// On an engine thread: runs fn(argument) on this thread once its current
// event is done and its context let go, in the order asked. False elsewhere.
bool engineRunAfterEvent(void (*fn)(void*), void* argument);
// Tasks engine threads ran that way (diagnostics).
uint64_t engineTasksRunAfterEvents();
// Lets a thread that is no engine thread send at once, as engine threads
// do, while it holds a context: no engine thread is woken only to find the
// socket writable. complete(context), with the context still held, runs the
// completions of the writes sent whole; the scope's end hands any left over
// to the engine, which completes them once their socket reports writable.
// On an engine thread it does nothing.
class OwnWrites {
 public:
  OwnWrites();
  ~OwnWrites();
  OwnWrites(const OwnWrites&) = delete;
  OwnWrites& operator=(const OwnWrites&) = delete;
  void complete(Context_t* context);

 private:
  bool installed_ = false;
};
int createThread(unsigned long* id, void* (*function)(void*), void* argument);

// The read epoll of the engine pool behind an engine handle (-1 for none).
int threadPoolReadEpoll(ThreadPool* handle);
namespace tsk {
namespace timeout {
class EngineDeadlines;
}
}  // namespace tsk
// The shared deadline timer of that pool (null for none).
tsk::timeout::EngineDeadlines* threadPoolDeadlines(ThreadPool* handle);
// Engine threads of the pool of (no callback, context); 0 without a pool.
int threadPoolThreads(void* context);
// Ends the engine threads of the manager's pool and waits until they have
// left, then closes its epolls. Called when the manager is deleted, so that
// stopping a server leaves no engine thread behind.
void tskShutdownThreadPool(void* context);
// Closes the epolls of that stopped pool; sockets still registered are
// simply forgotten. Called once the manager's handles are closed.
void tskCloseThreadPool(void* context);

// Accept cycle of a listening handle.
int tskStartListening(Context_Manager_t* manager, Handle_t* listener, bool rearm, char contextType);
int acceptNewConnection(Message_t* message, Handle_t* accepting, Handle_t* listener,
                        Context_Manager_t* manager, char contextType);

}  // namespace Tessaro
