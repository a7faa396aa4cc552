// Contexts (the unit of application work of one connection), the scoped
// context locks, the context pool and the context manager that runs a TCP
// listener and owns the contexts of the connections it accepts.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tsk/client_connections.h"
#include "tsk/context_result.h"
#include "tsk/handle.h"
#include "tsk/id_index.h"
#include "tsk/message.h"
#include "tsk/super_context.h"

namespace Tessaro {

class Context_Manager_t;
class Context_Pool_t;
class Logical_Protocol;
class Logical_Protocols_Parms;
enum Protocol_Type_e : int32_t;

enum Context_Status_e : int32_t { CTX_FREE = 0, CTX_IDLE = 1, CTX_RUNNING = 2 };

class Context_t : public Super_Context {
 public:
  enum THREAD_SIDE : int32_t { SIDE_TOSKEL = 0, SIDE_APPLICATION = 1 };

  explicit Context_t(Context_Manager_t* manager);
  ~Context_t() override;

  int HandleClose(uint64_t handleId, bool now) override;
  int HandleExecuteRead(Handle_t* handle, uint64_t* msgId, uint64_t len) override;
  int HandleExecuteWrite(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t len) override;
  int HandleExecuteWrite(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t len,
                         const std::shared_ptr<const void>& owner, const char* tail, uint64_t tailSize) override;
  int HandleExecuteWriteFile(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t len,
                             const std::shared_ptr<const void>& owner, int fd, int64_t offset,
                             uint64_t count) override;
  virtual char type() = 0;
  virtual void Init(bool reused) {}
  virtual void Close();
  virtual void Close(bool) { Close(); }

  int HandleExecuteRead(Handle_t* handle, uint64_t len);
  int HandleExecuteWrite(Handle_t* handle, const char* data, uint64_t len);
  int HandleRead(uint64_t handleId, uint64_t len);
  int HandleWrite(uint64_t handleId, const char* data, uint64_t len);
  int HandleSetReceiveTimeout(uint64_t handleId, int seconds);
  Logical_Protocol* findProtocol(uint64_t handleId, Protocol_Type_e type, Protocol_Type_e subType);
  Message_t* getMessageLocked(unsigned long len);
  // An empty read of the handle, as the engine brings when the peer ended
  // its side: a thread that ends a connection runs it through the context.
  // Unlocked, for execute; null when the pool has none.
  Message_t* endOfStreamMessage(Context_Manager_t* manager, uint64_t handleId);
  int MessageSend(Message_t* message, Handle_t* handle);
  void fireCloseNotification(uint64_t handleId);

  // Outgoing connections: a handle of the client family with this context's
  // stack (its id, 0 on failure), then its Connect to host and port.
  uint64_t SocketHandleCreate(Logical_Protocols_Parms* parms, Handle_Type_e type);
  int SocketHandleConnect(uint64_t handleId, const char* hostOrName, unsigned long portOrSize, bool flag);

  // Host and port texts of an address (-1 for port 0), and of a handle's
  // local or peer address (-1 without such a handle).
  static int getHostAddress(const sockaddr* address, char* host, size_t hostLength, char* port, size_t portLength);
  int getLocalHostAddress(uint64_t handleId, char* host, size_t hostLength, char* port, size_t portLength);
  int getRemoteHostAddress(uint64_t handleId, char* host, size_t hostLength, char* port, size_t portLength);

  Context_Manager_t* getContext_Manager() const { return contextManager; }
  int getLastEvaluate() const { return lastEvaluate.load(); }
  bool setInUse(uint64_t id, Message_Pool_t* pool, Handle_t* handle);
  void CallInit(bool reused);
  Toskel::Context_Evaluate_e evaluate(Message_t* message);
  // Closes the handles HandleClose let go during this run (queued, not closed
  // at once, as a layer of theirs may still be on the stack). Called where
  // every run ends, once the layers returned: whatever road ended the run,
  // no connection outlives its end.
  void closeLetGo();
  void unlock();
  static const char* sideName(int side);

  std::vector<uint64_t> handlesToClose;
  Message_Pool_t* messagePool = nullptr;
  Context_Manager_t* const contextManager;
  std::recursive_mutex lock;
  std::atomic<int32_t> status{CTX_FREE};
  std::atomic<int32_t> lastEvaluate{0};
  std::atomic<uint64_t> primaryHandle{0};
  std::atomic<pthread_t> ownerThread{0};
  std::atomic<int32_t> ownerSide{SIDE_TOSKEL};

 protected:
  uint64_t traceHandleId() override { return primaryHandle.load(); }
  Handle_t* traceHandle() override;
  // The context's connection ends (its primary handle is let go, by Close or
  // by HandleClose): whatever the context keeps of that connection goes now,
  // as the pooled context may next serve another one or none (a failed accept).
  virtual void connectionEnded() {}

 private:
  void closeHandleNow(Handle_t* handle);
  // Posts a write of data, its tail (if any) set by addTail.
  int postWrite(Handle_t* handle, uint64_t* msgId, const char* data, uint64_t len,
                const std::function<void(Message_t*)>& addTail);
};

// Takes a context by id for one thread, releases it when destroyed.
class FIND_LOCK_CONTEXT {
 public:
  FIND_LOCK_CONTEXT(Context_Manager_t* manager, uint64_t id, Context_t::THREAD_SIDE side, bool quiet,
                    bool tryLock, bool tryLockAvoidDeadlock);
  ~FIND_LOCK_CONTEXT();
  FIND_LOCK_CONTEXT(const FIND_LOCK_CONTEXT&) = delete;
  FIND_LOCK_CONTEXT& operator=(const FIND_LOCK_CONTEXT&) = delete;

  // 0 taken; 1 not found; 2 busy; 3 free; 4 running; 5 busy (avoid deadlock);
  // 6 no manager; 7 manager not running.
  int getResult() const { return result; }
  Context_t* getContext() const { return context; }
  int execute(Message_t* message);
  void verifyExecution(Toskel::Context_Evaluate_e result);

  bool quiet;
  bool executed = false;
  Context_Manager_t* manager = nullptr;
  Context_t* context = nullptr;
  int32_t statusToRestore = 0;
  int32_t result = 0;
};

class CONTEXT_TO_RUN : public FIND_LOCK_CONTEXT {
 public:
  using FIND_LOCK_CONTEXT::FIND_LOCK_CONTEXT;
  virtual ~CONTEXT_TO_RUN() {}
};

class Context_Pool_t {
 public:
  explicit Context_Pool_t(Context_Manager_t* manager);
  virtual ~Context_Pool_t();
  Context_Pool_t(const Context_Pool_t&) = delete;
  Context_Pool_t& operator=(const Context_Pool_t&) = delete;

  Context_t* getContext(uint64_t id, Message_Pool_t* pool, Handle_t* handle, char type);
  Context_t* findContext(uint64_t id);
  bool start();
  void stop() { closeAll(); }
  bool closeAll();
  // Once the manager has stopped: returns when no thread holds a context.
  void waitForHolders();
  bool close(Context_t* context, uint64_t attempts);
  void fireClosePoolNotification(Context_t* context, uint64_t attempts);
  static void closeCallBack(void* notification);
  int size();
  void info(std::string& text, bool json);

 private:
  friend class Context_t;
  // Closes and deletes the contexts handed to close retries.
  void takeBackRetries();
  void noteId(Context_t* context, uint64_t id);
  void forgetId(Context_t* context, uint64_t id);

  std::vector<Context_t*> m_contexts;
  std::recursive_mutex m_lock;
  Context_Manager_t* m_manager;
  IdIndex<Context_t, size_t{1} << 14> m_index;  // read by every event
};

class Context_Manager_t {
 public:
  Context_Manager_t(Message_Pool_t* messagePool, Handle_Pool_t* handlePool);
  virtual ~Context_Manager_t();
  Context_Manager_t(const Context_Manager_t&) = delete;
  Context_Manager_t& operator=(const Context_Manager_t&) = delete;

  virtual int start();
  virtual int start(int port, char contextType, Logical_Protocols_Parms* parms, const char* ipcName,
                    bool ipcFlag);
  virtual int start(const char* ip, int port, char contextType, Logical_Protocols_Parms* parms,
                    const char* ipcName, bool ipcFlag);
  virtual void stop();
  virtual void info(std::string& text);
  virtual void info(std::string& text, bool json);
  virtual Context_t* allocNewContext(char type) = 0;

  int startTCPServer(const char* ip, int port, char contextType, Logical_Protocols_Parms* parms,
                     bool restart);
  // The manager's use of the inter-process sockets: started once, and with a
  // name a listener under that name instead of a port (0, else -2).
  bool startIpc();
  void stopIpc();
  void waitIpcTasks();
  int startIpc(const char* name, bool flag, char contextType, Logical_Protocols_Parms* parms);
  int getPort() const { return port.load(); }
  Logical_Protocols_Parms* LogicalProtocolParm() const { return protocolParms; }
  Context_t* newContext(Handle_t* handle, char type);
  Context_t* findContext(uint64_t id);
  Handle_t* findHandle(uint64_t id);
  Handle_t* findHandle(uint64_t id, bool);
  Handle_t* findHandleId(uint64_t id);
  Handle_t* findHandleToUse(uint64_t id);
  Handle_t* getHandleToUse(Handle_State_e state, Handle_Type_e type);
  Message_t* getMessageLocked(unsigned long len);
  Message_t* findMessageHandled(uint64_t id);
  Message_t* findMessage(uint64_t id);
  void verifyExecution(Context_t* context, Toskel::Context_Evaluate_e result);
  Context_t* findContextToRun(uint64_t id, bool quiet);
  bool isRunning() const { return running.load(std::memory_order_acquire) == 1; }
  Handle_Pool_t* getHandlePool() const { return handlePool; }
  Message_Pool_t* getMessagePool() const { return messagePool; }
  Context_Pool_t* getContextPool() const { return contextPool; }
  uint64_t getIdOffset() const { return idOffset; }
  bool logEnabled() const { return false; }
  // The connections of each client address, bounded at accept.
  ClientConnections& clientConnections() { return clientConnections_; }

  static uint64_t uDeltaID_Ctx_Manager;

  Handle_t* listener = nullptr;

 protected:
  Context_Pool_t* contextPool = nullptr;
  Handle_Pool_t* handlePool;
  Message_Pool_t* messagePool;
  std::atomic<uint16_t> port{0};
  Logical_Protocols_Parms* protocolParms = nullptr;
  bool ipcListener = false;
  bool ipcStarted = false;
  bool useWorkerThread = true;
  uint64_t idOffset = 0;
  uint64_t lastId = 0;
  std::atomic<int32_t> running{0};
  uint16_t closeLingerSeconds = 0;
  std::string listenAddress;
  uint16_t listenPort = 0;
  char listenContextType = 0;
  Logical_Protocols_Parms* listenParms = nullptr;
  ClientConnections clientConnections_;
};

namespace tsk {
bool contextManagerIsRunning(Context_Manager_t* manager);
}  // namespace tsk

}  // namespace Tessaro
