#include "tsk/message.h"

#include <algorithm>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "tsk/context.h"
#include "tsk/core_diag.h"
#include "tsk/handle.h"
#include "tsk/heap_release.h"
#include "tsk/lin_thread.h"

namespace Tessaro {

namespace {
const char* const kSource = "toskel/tsk/message";
// A buffer this large, once freed, asks for the heap's free pages back: the
// allocator keeps them otherwise, however long nobody needs them.
constexpr uint64_t kMessageTrimAfter = uint64_t{1} << 20;
// Free messages on the lists beyond which a trim is asked for: twice the
// reserve, so that traffic near the reserve does not trim on every free.
constexpr int64_t kTrimAbove = 2 * Message_Pool_t::kReserve;
}

// ---------------------------------------------------------------- Message_t

Message_t::Message_t() { inlineBuffer[0] = 0; }

Message_t::~Message_t() { freeForUse(); }

void Message_t::setBuffer(unsigned long len) {
  if (len == 0) return;
  const bool large = data != nullptr && data != inlineBuffer && bufferSize >= kMessageTrimAfter;
  if (len > INLINE_SIZE) {
    if (data != nullptr && data != inlineBuffer) delete[] data;
    data = new char[len + 1];
  } else {
    if (data != nullptr && data != inlineBuffer) delete[] data;
    data = inlineBuffer;
  }
  if (large && len < bufferSize) tsk::releaseFreeHeap();
  bufferSize = len;
}

void Message_t::deferBuffer(unsigned long len) {
  if (data != nullptr && data != inlineBuffer && bufferSize != 0) delete[] data;
  data = inlineBuffer;
  inlineBuffer[0] = 0;
  bufferSize = 0;
  m_deferredLen = len;
}

void Message_t::takeDeferredBuffer() {
  if (m_deferredLen == 0) return;
  const unsigned long len = m_deferredLen;
  m_deferredLen = 0;
  setBuffer(len);
}

bool Message_t::getForUse(unsigned long len, unsigned long newId) {
  if (!m_lock.try_lock()) return false;
  bool taken = false;
  if (m_status.load(std::memory_order_relaxed) == MSG_STATUS_FREE) {
    sent = 0;
    id.store(newId, std::memory_order_relaxed);
    setBuffer(len);
    m_status.store(MSG_STATUS_POSTED, std::memory_order_release);
    taken = true;
  }
  m_lock.unlock();
  return taken;
}

bool Message_t::setHandled() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_status.load(std::memory_order_relaxed) != MSG_STATUS_POSTED) return false;
  m_status.store(MSG_STATUS_HANDLED, std::memory_order_release);
  return true;
}

bool Message_t::setRollbackPosted() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_status.load(std::memory_order_relaxed) != MSG_STATUS_HANDLED) return false;
  m_status.store(MSG_STATUS_POSTED, std::memory_order_release);
  return true;
}

void Message_t::freeForUse() {
  bool freed = false;
  uint64_t oldId = 0;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_status.load(std::memory_order_relaxed) != MSG_STATUS_FREE) {
      if (Handle_t* handle = findHandle()) handle->delMessage(this);
      freeDataBuffer();
      manager.store(nullptr, std::memory_order_relaxed);
      handleId.store(0, std::memory_order_relaxed);
      type = MSG_TYPE_NULL;
      oldId = id.load(std::memory_order_relaxed);
      m_status.store(MSG_STATUS_FREE, std::memory_order_release);
      freed = true;
    }
  }
  // The pool's index is kept outside the message lock (its lock is a leaf).
  if (freed && m_pool != nullptr) m_pool->noteFree(this, oldId);
}

bool Message_t::tryFreeForUse() {
  if (!m_lock.try_lock()) return false;
  bool freed = false;
  if (m_status.load(std::memory_order_relaxed) != MSG_STATUS_HANDLED) {
    freeForUse();
    freed = true;
  }
  m_lock.unlock();
  return freed;
}

void Message_t::freeDataBuffer() {
  tailOwner.reset();
  tail = nullptr;
  tailSize = 0;
  tailFile = -1;
  tailOffset = 0;
  m_deferredLen = 0;
  if (bufferSize == 0) {
    if (data == inlineBuffer) data = nullptr;  // a read freed before its bytes came
    return;
  }
  const bool large = data != nullptr && data != inlineBuffer && bufferSize >= kMessageTrimAfter;
  if (data != nullptr && data != inlineBuffer) delete[] data;
  data = nullptr;
  bufferSize = 0;
  if (large) tsk::releaseFreeHeap();
}

Handle_t* Message_t::findHandle() {
  Context_Manager_t* m = manager.load(std::memory_order_relaxed);
  if (m == nullptr) return nullptr;
  return m->findHandleId(handleId.load(std::memory_order_relaxed));
}

void Message_t::release() {
  freeDataBuffer();
  manager.store(nullptr);
  handleId.store(0);
  type = MSG_TYPE_NULL;
  m_status.store(MSG_STATUS_FREE);
}

// ----------------------------------------------------------- Message_Pool_t

namespace {
// The messages an engine thread gave back last, taken again first by that
// thread while they are still in its cache. It serves one pool, named by its
// serial number, from the moment it is empty: serials are never reused, so
// the entries of a pool that is gone are never read.
struct ThreadMessages {
  static constexpr size_t kMax = 32;
  uint64_t pool = 0;
  std::vector<Message_t*> free;
};
thread_local ThreadMessages t_messages;
std::atomic<uint64_t> s_poolSerials{0};
std::atomic<size_t> s_lookupSlots{0};
}  // namespace

class Message_Pool_t::Lookup {
 public:
  explicit Lookup(Message_Pool_t& pool) : n_(pool.m_lookups[slot()].n) { n_.fetch_add(1); }
  ~Lookup() { n_.fetch_sub(1, std::memory_order_release); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

 private:
  // Each thread counts on a shard of its own, so that engine threads seldom
  // meet on one counter.
  static size_t slot() {
    thread_local const size_t mine = s_lookupSlots.fetch_add(1) % kShards;
    return mine;
  }
  std::atomic<int>& n_;
};

Message_Pool_t::Message_Pool_t() : m_serial(s_poolSerials.fetch_add(1) + 1) {}

Message_Pool_t::~Message_Pool_t() {
  // No trim starts from here on: stop() frees the messages still in use,
  // which would ask for one that outlives the pool.
  m_closing.store(true);
  stop();
  // A trim that began before reads the pool to its end.
  while (m_trimTasks.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Deleted outside the pool lock: a message takes its own lock as it goes.
  std::vector<Message_t*> all;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    all.swap(m_messages);
  }
  for (Message_t* m : all) {
    if (m == nullptr) continue;
    m->m_pool = nullptr;
    delete m;
  }
}

uint64_t Message_Pool_t::nextMessageId() {
  uint64_t id = m_nextId.fetch_add(1) + 1;
  if (static_cast<int32_t>(static_cast<uint32_t>(id)) <= 0) {
    uint64_t current = id;
    m_nextId.compare_exchange_strong(current, 1);
    id = m_nextId.load();
  }
  return id;
}

void Message_Pool_t::noteInUse(Message_t* message, uint64_t id) { m_index.add(message, id); }

void Message_Pool_t::noteFree(Message_t* message, uint64_t oldId) {
  m_index.remove(message, oldId);
  ThreadMessages& mine = t_messages;
  if (mine.pool != m_serial && mine.free.empty()) mine.pool = m_serial;
  if (mine.pool == m_serial && mine.free.size() < ThreadMessages::kMax) {
    mine.free.push_back(message);
    return;
  }
  pushFree(message, oldId);
}

void Message_Pool_t::pushFree(Message_t* message, uint64_t id) {
  int64_t free = 0;
  {
    Shard& s = shardOf(id);
    std::lock_guard<std::mutex> g(s.lock);
    s.free.push_back(message);
    free = m_freeCount.fetch_add(1) + 1;
  }
  if (free > kTrimAbove) askTrim();
}

void Message_Pool_t::askTrim() {
  if (m_trimAsked.exchange(true)) return;  // asked already
  // Counted before the pool is seen open: the destructor marks it closing
  // before it waits for the count, so either it waits for this task or
  // this task is never queued.
  m_trimTasks.fetch_add(1);
  if (m_closing.load() || !tsk::thread::run(&Message_Pool_t::trimTask, this)) {
    m_trimAsked.store(false);
    m_trimTasks.fetch_sub(1);
  }
}

void Message_Pool_t::trimTask(void* argument) {
  auto* pool = static_cast<Message_Pool_t*>(argument);
  uint64_t trimmed = 0;
  for (;;) {
    const uint64_t before = pool->m_trimmed.load();
    pool->trimFree();
    const uint64_t now = pool->m_trimmed.load() - before;
    trimmed += now;
    if (pool->m_closing.load()) break;
    if (pool->m_freeCount.load() > kTrimAbove) {
      // Frees that came during the pass found the trim asked and did not
      // ask again; a pass that trimmed nothing met messages still held by
      // the threads that freed them, which let go of them soon.
      if (now == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Frees from here on ask again; one that came just before did not, so
    // the count is read once more.
    pool->m_trimAsked.store(false);
    if (pool->m_freeCount.load() <= kTrimAbove) break;
    if (pool->m_trimAsked.exchange(true)) break;  // a free asked: its task trims
  }
  if (trimmed != 0) tsk::releaseFreeHeap();
  pool->m_trimTasks.fetch_sub(1);  // the pool may go from here on
}

void Message_Pool_t::trimFree() {
  std::vector<Message_t*> taken;
  for (size_t k = 0; k < kShards && m_freeCount.load() > kReserve; ++k) {
    Shard& s = m_shards[k];
    std::lock_guard<std::mutex> g(s.lock);
    while (!s.free.empty() && m_freeCount.load() > kReserve) {
      taken.push_back(s.free.back());
      s.free.pop_back();
      m_freeCount.fetch_sub(1);
    }
  }
  // Only a free message that nobody holds goes (the thread that freed it may
  // still be leaving its lock; this thread holds none); the others go back.
  std::vector<Message_t*> gone;
  for (Message_t* m : taken) {
    bool idle = false;
    if (m->status() == MSG_STATUS_FREE && m->tryLock()) {
      idle = m->status() == MSG_STATUS_FREE;
      m->unlock();
    }
    if (idle) {
      gone.push_back(m);
    } else if (m->status() == MSG_STATUS_FREE) {
      pushFree(m, m->id.load());
    }
  }
  if (gone.empty()) return;
  {
    // Out of the list the pool's clean-up and report walk under this lock.
    std::unordered_set<Message_t*> going(gone.begin(), gone.end());
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_messages.erase(std::remove_if(m_messages.begin(), m_messages.end(),
                                    [&](Message_t* m) { return going.count(m) != 0; }),
                     m_messages.end());
  }
  // A lookup that read one of them from the index before it was freed may
  // still be about to look at it: each shard is seen without lookups once.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (LookupCount& c : m_lookups)
    while (c.n.load() != 0) std::this_thread::yield();
  for (Message_t* m : gone) {
    m->m_pool = nullptr;
    delete m;
  }
  m_trimmed.fetch_add(gone.size());
}

Message_t* Message_Pool_t::lookup(uint64_t id) { return m_index.find(id); }

Message_t* Message_Pool_t::popFree(uint64_t first) {
  ThreadMessages& mine = t_messages;
  if (mine.pool == m_serial && !mine.free.empty()) {
    Message_t* m = mine.free.back();
    mine.free.pop_back();
    return m;
  }
  for (size_t k = 0; k < kShards; ++k) {
    Shard& s = shardOf(first + k);
    std::lock_guard<std::mutex> g(s.lock);
    if (s.free.empty()) continue;
    Message_t* m = s.free.back();
    s.free.pop_back();
    m_freeCount.fetch_sub(1);
    return m;
  }
  return nullptr;
}

Message_t* Message_Pool_t::getMessageLocked(unsigned long len) {
  const uint64_t id = nextMessageId();
  std::vector<Message_t*> skipped;
  Message_t* found = nullptr;
  while (Message_t* m = popFree(id)) {
    if (m->status() != MSG_STATUS_FREE) continue;  // stale entry
    if (!m->getForUse(len, id)) {
      skipped.push_back(m);
      continue;
    }
    if (m->tryLock()) {
      found = m;
      break;
    }
    m->freeForUse();  // back on the free list
  }
  for (Message_t* m : skipped) pushFree(m, m->id.load());
  if (found != nullptr) {
    noteInUse(found, id);
    return found;
  }
  Message_t* m = new Message_t();
  m->m_pool = this;
  // Pool lock before message lock, as when the pool closes its messages.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m->getForUse(len, id);
  if (!m->tryLock()) {
    m->m_pool = nullptr;
    delete m;
    return nullptr;
  }
  noteInUse(m, id);
  m_messages.push_back(m);
  return m;
}

Message_t* Message_Pool_t::findMessage(unsigned long id) {
  if (id == 0) return nullptr;
  Lookup counted(*this);
  Message_t* m = lookup(id);
  if (m != nullptr && m->id.load() == id) return m;
  return nullptr;
}

Message_t* Message_Pool_t::findMessageHandled(unsigned long id) {
  if (id == 0) return nullptr;
  Lookup counted(*this);
  Message_t* m = lookup(id);
  if (m == nullptr) return nullptr;
  std::lock_guard<Message_t> g(*m);
  if (m->id.load(std::memory_order_relaxed) != id) return nullptr;
  // A message that another thread already claims (a socket event and its
  // receive timer racing) is left to that thread, never given back here.
  if (m->setHandled()) return m;
  return nullptr;
}

int Message_Pool_t::size() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return static_cast<int>(m_messages.size());
}

void Message_Pool_t::tryClosingMessage(Message_t* message, int attempt, int attempts) {
  if (message->tryFreeForUse() || attempt == 0) return;
  core_diag::errorLine(0, kSource, 605, "attempt#:%04d msg:%10p msgstate:%d hndid:%zu", attempt,
                       static_cast<void*>(message), message->status(),
                       static_cast<size_t>(message->handleId.load()));
  if (attempt >= attempts) {
    Handle_t* h = message->findHandle();
    core_diag::errorLine(0, kSource, 614, "attempt#:%04d msg:%10p msgstate:%d hndid:%zu hndstate:%d",
                         attempt, static_cast<void*>(message), message->status(),
                         static_cast<size_t>(message->handleId.load()), h ? int(h->state.load()) : -1);
  }
}

void Message_Pool_t::tryClosingAllMessages(int attempts) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  bool counted = false;
  for (int r = 0; r < attempts; ++r) {
    int count = 0;
    for (Message_t* m : m_messages) {
      if (m == nullptr) continue;
      // The pool is shared: a manager that starts must not take the
      // messages (armed accepts, reads and writes) of one that runs.
      Context_Manager_t* owner = m->manager.load();
      if (owner != nullptr && owner->isRunning()) continue;
      // The type is read under the message's lock: an engine thread may be
      // completing and freeing it. A message locked elsewhere is busy and is
      // left to the retries below (blocking here would invert the lock order
      // of a thread that holds a message and asks the pool for another).
      if (m->tryLock()) {
        Context_Manager_t* now = m->manager.load();
        if (m->type == MSG_TYPE_ACCEPT && (now == nullptr || !now->isRunning())) m->freeForUse();
        m->unlock();
      }
      if (m->status() != MSG_STATUS_FREE) {
        ++count;
        tryClosingMessage(m, r, attempts);
      }
    }
    if (count == 0) {
      if (counted)
        core_diag::errorLine(0, kSource, 661, "### ok, all messages have been closed (%d/%d)", r + 1,
                             attempts);
      return;
    }
    counted = true;
    core_diag::errorLine(count, kSource, 669, "### warning, not all messages have been closed (%d/%d)",
                         r + 1, attempts);
    std::this_thread::sleep_for(std::chrono::milliseconds(m_retryPauseMs));
  }
}

int Message_Pool_t::start() {
  tryClosingAllMessages(10);
  return 1;
}

void Message_Pool_t::stop() {
  tryClosingAllMessages(10);
  int count = 0;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (Message_t* m : m_messages) {
      if (m == nullptr) continue;
      if (m->status() != MSG_STATUS_FREE) {
        ++count;
        m->freeForUse();
      }
      m->handleId.store(0);
    }
  }
  if (count != 0) {
    core_diag::errorLine(count, kSource, 377, "### warning, remove handle from %d messages pool size: %d",
                         count, size());
    std::this_thread::sleep_for(std::chrono::milliseconds(m_retryPauseMs));
    core_diag::errorLine(count, kSource, 379, "### warning, remove handle from %d messages pool size: %d",
                         count, size());
  }
}

void Message_Pool_t::info(std::string& text, bool json) {
  std::ostringstream os;
  uint64_t freeN = 0, accepting = 0, posted = 0, handled = 0, memory = 0;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (json) os << "\"MessagePool\":{\"Messages\":[";
  bool first = true;
  for (Message_t* m : m_messages) {
    if (m == nullptr) continue;
    const int st = m->status();
    if (st == MSG_STATUS_FREE) ++freeN;
    else if (st == MSG_STATUS_POSTED) (m->type == MSG_TYPE_ACCEPT ? accepting : posted)++;
    else if (st == MSG_STATUS_HANDLED) ++handled;
    memory += m->bufferSize >= Message_t::INLINE_SIZE ? m->bufferSize : Message_t::INLINE_SIZE;
    if (json) {
      if (!first) os << ',';
      first = false;
      os << "{\"Id\":\"" << m->id.load() << "\",\"HandleId\":\"" << m->handleId.load()
         << "\",\"IoResult\":" << m->IoResult << ",\"Type\":" << int(m->type) << ",\"Size\":\""
         << m->transferred << "\",\"DataSize\":\"" << (m->bufferSize != 0 ? m->bufferSize : m->m_deferredLen)
         << "\",\"Status\":" << st << '}';  // an armed read shows the length it waits for
    }
  }
  if (json) {
    os << "],\"Free\":" << freeN << ",\"PostedInAccept\":" << accepting << ",\"Posted\":" << posted
       << ",\"Handled\":" << handled << ",\"Total\":" << m_messages.size()
       << ",\"BufferMemory\":" << memory << '}';
  } else {
    os << "\n*** Message Pool Info ***"
       << "\nFree             :" << freeN << "\nPosted In Accept :" << accepting
       << "\nPosted           :" << posted << "\nHandled          :" << handled
       << "\nTotal            :" << m_messages.size() << "\nBuffer Memory    :" << memory << "bytes\n";
  }
  text += os.str();
}

}  // namespace Tessaro
