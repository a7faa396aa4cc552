// Pooled I/O messages: one message is both the request posted on a handle and
// its completion handed back to the owning context.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tsk/id_index.h"

namespace Tessaro {

class Handle_t;
class Context_Manager_t;
class Message_Pool_t;

enum Message_Type_e : int32_t {
  MSG_TYPE_NULL = 0,
  MSG_TYPE_ACCEPT = 1,
  MSG_TYPE_CONNECT = 2,
  MSG_TYPE_READ = 3,
  MSG_TYPE_WRITE = 4,
  MSG_TYPE_HTTP_PAGE_REQUEST = 5,
};

enum Message_Status_e : int32_t {
  MSG_STATUS_FREE = 0,
  MSG_STATUS_POSTED = 1,
  MSG_STATUS_HANDLED = 2,
};

// IoResult values with a meaning of their own.
constexpr int MSG_IORESULT_RECV_TIMEOUT = 995;      // read ended by the receive timer
constexpr int MSG_IORESULT_CTX_RECV_TIMEOUT = 50000;  // the same as the context sees it
constexpr int MSG_IORESULT_NO_HANDLE = -4;

class Message_t {
 public:
  // Room inside the message itself; a larger request takes a heap buffer.
  // Small, so that a pooled message costs little while it waits (every idle
  // connection's armed read holds one).
  static constexpr unsigned long INLINE_SIZE = 512;

  Message_t();
  ~Message_t();
  Message_t(const Message_t&) = delete;
  Message_t& operator=(const Message_t&) = delete;

  bool getForUse(unsigned long len, unsigned long id);
  bool setHandled();
  bool setRollbackPosted();
  void freeForUse();
  bool tryFreeForUse();
  void freeDataBuffer();
  Handle_t* findHandle();
  const char* buffer() const { return data; }
  int result() const { return IoResult; }
  int error() const { return IoResult; }
  int size() const { return static_cast<int>(static_cast<uint32_t>(transferred)); }
  int status() const { return m_status.load(std::memory_order_acquire); }
  void release();

  // Sets the buffer for a request of len bytes (inline up to INLINE_SIZE,
  // else a heap buffer of len + 1 bytes); 0 leaves the buffer as it is.
  void setBuffer(unsigned long len);
  // A socket read takes its buffer when its bytes arrive, not when it is
  // armed, so that an idle connection's read holds none: deferBuffer leaves
  // an empty text (bufferSize 0) and keeps len; takeDeferredBuffer then sets
  // the buffer for len (nothing when none is deferred). Freeing the message
  // forgets a deferred length.
  void deferBuffer(unsigned long len);
  void takeDeferredBuffer();

  void lock() { m_lock.lock(); }
  bool tryLock() { return m_lock.try_lock(); }
  void unlock() { m_lock.unlock(); }

  bool logFlag = false;
  std::atomic<uint64_t> id{0};
  std::atomic<uint64_t> handleId{0};
  std::atomic<Context_Manager_t*> manager{nullptr};
  int IoResult = 0;
  uint64_t transferred = 0;  // "size": bytes the operation moved
  char* data = nullptr;
  uint64_t bufferSize = 0;
  Message_Type_e type = MSG_TYPE_NULL;
  int32_t sent = 0;  // bytes of a write already sent, data first, then tail
  // Bytes a write sends after data, shared with their owner (a cached file)
  // instead of copied; none when tailSize is 0.
  std::shared_ptr<const void> tailOwner;
  const char* tail = nullptr;
  uint64_t tailSize = 0;
  // A tail read by the kernel from an open file (tailOwner keeps it open):
  // tailSize bytes of tailFile from tailOffset; -1: the tail is in memory.
  int tailFile = -1;
  int64_t tailOffset = 0;
  char inlineBuffer[INLINE_SIZE + 1];

 private:
  friend class Message_Pool_t;
  std::atomic<int32_t> m_status{MSG_STATUS_FREE};
  std::recursive_mutex m_lock;
  Message_Pool_t* m_pool = nullptr;  // null for stand-alone messages
  uint64_t m_deferredLen = 0;
};

class Message_Pool_t {
 public:
  Message_Pool_t();
  ~Message_Pool_t();
  Message_Pool_t(const Message_Pool_t&) = delete;
  Message_Pool_t& operator=(const Message_Pool_t&) = delete;

  Message_t* getMessageLocked(unsigned long len);
  Message_t* findMessage(unsigned long id);
  Message_t* findMessageHandled(unsigned long id);
  int size();
  void tryClosingMessage(Message_t* message, int attempt, int attempts);
  void tryClosingAllMessages(int attempts);
  int start();
  void stop();
  void info(std::string& text, bool json);

  // Free messages kept for reuse once a burst has gone: beyond them the free
  // ones are deleted (by a task on the worker pool), so that a burst of
  // messages does not stay for the life of the process. An engine thread's
  // own cache of a few freed messages comes on top.
  static constexpr int64_t kReserve = 256;
  // Free messages on the pool's lists, beyond the engine threads' caches.
  int64_t freeCount() const { return m_freeCount.load(); }
  // Messages deleted for being beyond the reserve, and whether a trim is
  // asked for or running (diagnostics and tests).
  uint64_t trimmedCount() const { return m_trimmed.load(); }
  bool trimPending() const { return m_trimTasks.load() != 0 || m_trimAsked.load(); }

  // Pause between clean-up passes (1 second); tests shorten it.
  void setRetryPauseMs(int ms) { m_retryPauseMs = ms; }
  // Places the id counter, so that tests can reach its wrap.
  void setLastIdForTest(uint64_t id) { m_nextId.store(id); }

 private:
  friend class Message_t;
  uint64_t nextMessageId();
  // Book-keeping of the id index and of the free lists, which are split by
  // id into shards so that engine threads seldom meet on one lock; a shard's
  // lock is a leaf lock, never held while another lock is taken.
  void noteInUse(Message_t* message, uint64_t id);
  void noteFree(Message_t* message, uint64_t oldId);
  Message_t* lookup(uint64_t id);
  // A message from the free lists, the shard of `first` tried first.
  Message_t* popFree(uint64_t first);
  void pushFree(Message_t* message, uint64_t id);
  // Queues a trim unless one is asked for already or the pool is closing.
  void askTrim();
  // Deletes the free messages beyond the reserve; on the worker pool, where
  // no message lock is held.
  static void trimTask(void* pool);
  void trimFree();
  // A lookup by id reads a message that may just have been freed: such a
  // message is deleted only once every lookup that began before it left the
  // lists has ended. Lookups are counted on shards, one a thread.
  class Lookup;

  std::vector<Message_t*> m_messages;
  std::recursive_mutex m_lock;
  std::atomic<uint64_t> m_nextId{0};

  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex lock;
    std::vector<Message_t*> free;
  };
  Shard& shardOf(uint64_t id) { return m_shards[id % kShards]; }
  Shard m_shards[kShards];
  IdIndex<Message_t, size_t{1} << 16> m_index;
  std::atomic<int64_t> m_freeCount{0};
  // A trim is asked for and not done: frees that find it so do not ask.
  std::atomic<bool> m_trimAsked{false};
  // Trim tasks queued or running, which the destructor waits for; none is
  // queued once it has begun (m_closing).
  std::atomic<int> m_trimTasks{0};
  std::atomic<bool> m_closing{false};
  std::atomic<uint64_t> m_trimmed{0};
  struct alignas(64) LookupCount {
    std::atomic<int> n{0};
  };
  LookupCount m_lookups[kShards];
  const uint64_t m_serial;  // names this pool in the engine threads' caches
  int m_retryPauseMs = 1000;
};

}  // namespace Tessaro
