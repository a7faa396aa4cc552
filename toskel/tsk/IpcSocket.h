// One end of a two-way connection between processes of one machine, built
// from two simplex channels: a connection request to a listener's name, a
// connection-accepted message each way, then framework messages as chunked
// transfers, with a control task that notices when the other end goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tsk/IpcSemaphore.h"
#include "tsk/IpcSimplex.h"

namespace Tessaro {

class Message_t;

class alignas(64) IpcSocket {
 public:
  // Accepted connection data sizes; below the lower bound no chunk fits, the
  // upper one keeps a request from reserving any amount of memory.
  static constexpr unsigned long long kMinBufferSize = 263;
  static constexpr unsigned long long kMaxBufferSize = 64ull << 20;

  IpcSocket();
  virtual ~IpcSocket();
  IpcSocket(const IpcSocket&) = delete;
  IpcSocket& operator=(const IpcSocket&) = delete;

  bool bind(ExecutionInfo* info, const char* name, bool flag);
  bool connect(ExecutionInfo* info, const char* serverName, unsigned long long bufferSize, bool flag);
  bool connectionHandShaking(ExecutionInfo* info, IPC::CONN_MESSAGE& request);
  bool send(ExecutionInfo* info, Message_t* message, unsigned int timeoutMs);
  bool receive(ExecutionInfo* info, Message_t* message, unsigned int timeoutMs);
  void close(ExecutionInfo* info, bool fromControlTask);
  void shutDown(ExecutionInfo* info, bool fromControlTask);
  void closeListener(ExecutionInfo* info);

  int status() const { return m_status.load(std::memory_order_acquire); }
  const char* localName() const { return m_localName.c_str(); }
  const char* remoteName() const { return m_remoteName.c_str(); }
  void setLocalName(const char* name) { m_localName = name != nullptr ? name : ""; }
  IpcSimplex* listenerChannel() const { return m_listener; }
  // The other end ended without closing (its process is gone).
  bool peerVanished() const { return m_peerVanished.load(); }

 protected:
  static void connectionControlThread(void* parameter);
  bool startConnectionControlThread(ExecutionInfo* info, const char* name);
  bool createLocalConnection(ExecutionInfo* info, const std::string& name);
  bool connectToServer(ExecutionInfo* info, const char* serverName, const std::string& name);
  bool receiveConnectionOK(ExecutionInfo* info);
  bool openRemoteConnection(ExecutionInfo* info, const std::string& name);
  bool sendConnectionOK(ExecutionInfo* info);
  void closeConnection(ExecutionInfo* info, bool fromControlTask, bool waitPeer);

  static uint64_t s_sequence;
  static IpcLockRW s_sequenceLock;

  std::string m_localName;
  std::string m_remoteName;
  IpcSimplex* m_listener = nullptr;
  alignas(64) std::atomic<int> m_status{IPC::STATUS_CLOSED};
  IpcLockRW m_stateLock;
  IpcLockRW m_sendLock;
  IpcLockRW m_receiveLock;
  IpcLockRW m_controlLock;
  IpcSemaphore m_localControl;
  IpcSemaphore m_remoteControl;
  unsigned long long m_bufferSize = 0;
  bool m_flag = false;
  unsigned char m_side = 0;
  IpcSimplex* m_local = nullptr;
  IpcSimplex* m_remote = nullptr;
  std::atomic<bool> m_peerVanished{false};
  std::atomic<bool> m_controlRunning{false};
  // The other side knows this side's channel and may be writing into it.
  bool m_peerMayWrite = false;
};

}  // namespace Tessaro
