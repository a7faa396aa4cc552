// Inter-process sockets in the framework in place of TCP: a context manager
// listens under an IPC server name, accepted connections become handles of
// type 3 with contexts, and the Connect, Read and Write messages posted on
// such handles run as tasks on the worker pool. Two process-wide semaphores
// bound the accept tasks and the operation tasks that run at once.
#pragma once

#include <atomic>
#include <map>

#include "tsk/IpcSocket.h"

namespace Tessaro {

class Context_Manager_t;
class Handle_t;
class Logical_Protocols_Parms;
class Message_t;

class alignas(64) IpcAsyncSocket : public IpcSocket {
 public:
  struct alignas(64) LISTENER_PARMS {
    std::atomic<bool> running{true};
    IpcSimplex listener;
    IpcLockRW listenerLock;
    Context_Manager_t* manager = nullptr;
    char serverName[254] = {};
    bool flag = false;
    char contextType = 0;
    Logical_Protocols_Parms* parms = nullptr;
    std::atomic<bool> started{false};  // the listen task has its channel open
  };

  class CONTEXT_MANAGER_MAP : public std::map<Context_Manager_t*, int> {
   public:
    virtual ~CONTEXT_MANAGER_MAP() = default;
    IpcLockRW lock;
  };
  class LISTENER_PARMS_MAP : public std::map<Context_Manager_t*, LISTENER_PARMS*> {
   public:
    virtual ~LISTENER_PARMS_MAP();
    IpcLockRW lock;
  };

  struct ASYNC_ACCEPT {
    virtual ~ASYNC_ACCEPT();
    ExecutionInfo info;
    int acceptSemResult = 3;
    LISTENER_PARMS* parms = nullptr;
    IPC::CONN_MESSAGE request{};
  };

  struct ASYNC_PROCESS_PARAMETER {
    virtual ~ASYNC_PROCESS_PARAMETER();
    ExecutionInfo info;
    int procSemResult = 3;
    Message_t* message = nullptr;
    Handle_t* handle = nullptr;
    // The manager whose task this is: counted until the task has let go
    // of its message, so that the manager's teardown can wait for it.
    Context_Manager_t* owner = nullptr;
  };

  IpcAsyncSocket() = default;
  ~IpcAsyncSocket() override = default;

  static bool start(Context_Manager_t* manager);
  static void stop(Context_Manager_t* manager);
  static bool startListener(Context_Manager_t* manager, const char* name, bool flag, char contextType,
                            Logical_Protocols_Parms* parms);
  static bool stopListener(ExecutionInfo* info, Context_Manager_t* manager);
  static int process(Handle_t* handle, Message_t* message);
  static void close(Handle_t* handle);
  // Waits until no operation task of the manager is left: its handles are
  // closed by then, so every task ends soon; bounded all the same.
  static void waitTasks(Context_Manager_t* manager);
  static void runContext(Handle_t* handle, Message_t* message);
  static bool unlink(const char* name);
  static void maxParalelAccepts(unsigned int n);
  static void maxParalelProcs(unsigned int n);

  static void listen(void* parameter);
  static void accept(void* parameter);
  static void threadProcess(void* parameter);

  // Whether the manager's listener has its channel open (tests wait on it).
  static bool isListening(Context_Manager_t* manager);
  // Counts of the two semaphores as last created (0 before the first start).
  static unsigned int acceptLimit() { return s_maxParalelAccepts; }
  static unsigned int procLimit() { return s_maxParalelProcs; }

  std::atomic<bool> closing{false};
  IpcLockRW taskLock;

 private:
  static CONTEXT_MANAGER_MAP* s_cmm;
  static LISTENER_PARMS_MAP* s_lpm;
  static IpcSemaphore* s_acceptSem;
  static IpcSemaphore* s_procSem;
  static unsigned int s_maxParalelAccepts;
  static unsigned int s_maxParalelProcs;
  static bool s_calcMaxParalelAccepts;
  static bool s_calcMaxParalelProcs;
};

}  // namespace Tessaro
