#include "tsk/lp_buffer.h"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "tsk/heap_release.h"

namespace Tessaro {

namespace {

// A block this large is mapped on its own rather than taken from the heap:
// freed, it goes back to the system. From the heap it would stay with the
// thread's arena, whose top the allocator keeps up to its trim threshold
// (which rises to twice the largest block freed) and which no release
// reaches.
constexpr uint64_t kMappedBlock = uint64_t{1} << 20;

bool mapped(uint64_t capacity) { return capacity + 1 >= kMappedBlock; }

// How many times the mapping a growing block's step asks for a kept block
// taken for it may be.
constexpr uint64_t kKeptGrowth = 4;

// A mapping starts one page before its block; that page holds the
// mapping's length, which may exceed the block's (a kept mapping taken
// again for a little less).
constexpr uint64_t kPage = 4096;

uint64_t mappingFor(uint64_t bytes) { return ((bytes + kPage - 1) & ~(kPage - 1)) + kPage; }
char* mappingOf(char* block) { return block - kPage; }
uint64_t& lengthOf(char* block) { return *reinterpret_cast<uint64_t*>(mappingOf(block)); }

// Bytes of fresh mappings (and of mappings grown) so far: pages each
// faulted in and cleared by the system at their first use; and the bytes
// of the mappings there are now, kept ones included.
std::atomic<uint64_t> g_bytesMapped{0};
std::atomic<uint64_t> g_bytesMappedNow{0};

void unmapBlock(char* block, uint64_t length) {
  munmap(mappingOf(block), length);
  g_bytesMappedNow.fetch_sub(length, std::memory_order_relaxed);
}

// Mapped blocks freed lately, kept half a second for the next large block: a
// connection's messages of a few MiB one after another take the same
// pages again rather than mapping, faulting in and unmapping them each
// time. A thread of its own, alive only while blocks are kept, gives back
// those kept longer; nothing is kept past a few blocks and a few tens of MiB.
class MappedShelf {
 public:
  static constexpr size_t kBlocks = 8;
  static constexpr uint64_t kBytes = uint64_t{64} << 20;
  static constexpr auto kKept = std::chrono::milliseconds(500);

  // The smallest kept block of at least length mapped bytes and at most
  // most (by default not much more than length), or null.
  char* take(uint64_t length, uint64_t most = 0) {
    if (most == 0) most = length + length / 4;
    std::lock_guard<std::mutex> g(m_lock);
    size_t best = m_kept.size();
    for (size_t i = 0; i < m_kept.size(); ++i) {
      const uint64_t l = m_kept[i].length;
      if (l >= length && l <= most && (best == m_kept.size() || l < m_kept[best].length)) best = i;
    }
    if (best == m_kept.size()) return nullptr;
    char* block = m_kept[best].block;
    m_bytes -= m_kept[best].length;
    m_kept.erase(m_kept.begin() + static_cast<std::ptrdiff_t>(best));
    return block;
  }

  // Tests hold kept blocks past their time (holdKeptBlocks).
  void hold(bool held) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_held = held;
    }
    m_wake.notify_all();
  }

  // Keeps a freed block, or unmaps it when the shelf is closed or the block
  // would fill it alone.
  void put(char* block) {
    const uint64_t length = lengthOf(block);
    std::vector<Kept> out;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_closed || length > kBytes) {
        out.push_back({block, length, {}});
      } else {
        m_kept.push_back({block, length, std::chrono::steady_clock::now()});
        m_bytes += length;
        while (m_kept.size() > kBlocks || m_bytes > kBytes) {
          out.push_back(m_kept.front());
          m_bytes -= m_kept.front().length;
          m_kept.erase(m_kept.begin());
        }
        if (!m_running) {
          // The last one has left (or is leaving) its loop.
          if (m_releaser.joinable()) m_releaser.join();
          m_running = true;
          try {
            m_releaser = std::thread([this] { release(); });
          } catch (const std::system_error&) {
            m_running = false;  // no thread: nothing is kept
            for (const Kept& k : m_kept) out.push_back(k);
            m_kept.clear();
            m_bytes = 0;
          }
        }
      }
    }
    for (const Kept& k : out) unmapBlock(k.block, k.length);
  }

  // At the end of the process (or of the library), everything goes back.
  void close() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_closed = true;
    }
    m_wake.notify_all();
    if (m_releaser.joinable()) m_releaser.join();
  }

 private:
  struct Kept {
    char* block;
    uint64_t length;
    std::chrono::steady_clock::time_point since;
  };

  void release() {
    std::unique_lock<std::mutex> lk(m_lock);
    while (!m_kept.empty()) {
      if (!m_closed) m_wake.wait_for(lk, kKept / 4);
      const auto now = std::chrono::steady_clock::now();
      std::vector<Kept> out;
      for (size_t i = 0; i < m_kept.size();) {
        if (m_closed || (!m_held && now - m_kept[i].since >= kKept)) {
          out.push_back(m_kept[i]);
          m_bytes -= m_kept[i].length;
          m_kept.erase(m_kept.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      if (out.empty()) continue;
      lk.unlock();
      for (const Kept& k : out) unmapBlock(k.block, k.length);
      lk.lock();
    }
    m_running = false;
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::vector<Kept> m_kept;  // oldest first
  uint64_t m_bytes = 0;
  std::thread m_releaser;
  bool m_running = false;
  bool m_closed = false;
  bool m_held = false;
};

// Never destroyed (a buffer freed late at exit still reaches it); closed
// when the library or the process ends, so that no thread of it outlives
// the code it runs.
MappedShelf& mappedShelf() {
  static MappedShelf* const s = new MappedShelf();
  return *s;
}
struct MappedShelfCloser {
  ~MappedShelfCloser() { mappedShelf().close(); }
} g_mappedShelfCloser;

char* newBlock(uint64_t capacity) {
  void* block = nullptr;
  if (mapped(capacity)) {
    const uint64_t length = mappingFor(capacity + 1);
    if (char* kept = mappedShelf().take(length)) return kept;
    void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      block = static_cast<char*>(m) + kPage;
      lengthOf(static_cast<char*>(block)) = length;
      g_bytesMapped.fetch_add(length, std::memory_order_relaxed);
      g_bytesMappedNow.fetch_add(length, std::memory_order_relaxed);
    }
  } else {
    block = std::malloc(capacity + 1);
  }
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<char*>(block);
}

// The text of every deferred buffer that has no block yet; never written.
char g_noBlock[1] = {'\0'};

std::atomic<uint64_t> g_bytesCarried{0};
std::atomic<uint64_t> g_keptBlocksTaken{0};

// A block this large, freed and not for a larger one, asks for the heap's
// free pages back: the allocator keeps them otherwise (a request body of a
// few MiB would stay held after its connection ended).
constexpr uint64_t kBlockTrimAfter = uint64_t{1} << 20;

// A block freed for good (release) also asks for the heap back when large;
// one given up for a larger block does not: the buffer grows on.
void freeBlock(char* block, uint64_t capacity, bool release = true) {
  if (block == g_noBlock) return;
  if (mapped(capacity)) {
    mappedShelf().put(block);
  } else {
    std::free(block);
  }
  // What the request held besides the block (copies, trees) goes back too.
  if (release && capacity >= kBlockTrimAfter) tsk::releaseFreeHeap();
}

// A block of capacity + 1 bytes resized, its content kept: in place where
// the system or the allocator can.
char* resizeBlock(char* block, uint64_t capacity, uint64_t newCapacity) {
  void* moved = nullptr;
  if (mapped(capacity) && mapped(newCapacity)) {
    const uint64_t length = lengthOf(block);
    const uint64_t wanted = mappingFor(newCapacity + 1);
    // A mapping with room enough stays, unless it would be mostly unused.
    if (wanted <= length && wanted >= length / 2) return block;
    void* m = mremap(mappingOf(block), length, wanted, MREMAP_MAYMOVE);
    if (m != MAP_FAILED) {
      moved = static_cast<char*>(m) + kPage;
      lengthOf(static_cast<char*>(moved)) = wanted;
      if (wanted > length) g_bytesMapped.fetch_add(wanted - length, std::memory_order_relaxed);
      g_bytesMappedNow.fetch_add(wanted - length, std::memory_order_relaxed);  // modulo 2^64 when it shrinks
    }
  } else if (!mapped(capacity) && !mapped(newCapacity)) {
    moved = std::realloc(block, newCapacity + 1);
  } else {
    char* fresh = newBlock(newCapacity);
    std::memcpy(fresh, block, (capacity < newCapacity ? capacity : newCapacity) + 1);
    freeBlock(block, capacity, false);
    return fresh;
  }
  if (moved == nullptr) throw std::bad_alloc();
  return static_cast<char*>(moved);
}

}  // namespace

TSK_LP_BUFFER::TSK_LP_BUFFER(uint64_t g) : capacity(g), data(newBlock(g)), granularity(g) { data[0] = '\0'; }

TSK_LP_BUFFER::TSK_LP_BUFFER(uint64_t g, bool deferred)
    : capacity(deferred ? 0 : g), data(deferred ? g_noBlock : newBlock(g)), granularity(g), m_deferred(deferred) {
  if (!deferred) data[0] = '\0';
}

TSK_LP_BUFFER::~TSK_LP_BUFFER() { freeBlock(data, capacity); }

uint64_t TSK_LP_BUFFER::wanted(uint64_t n) const {
  const uint64_t c = calcBufferSize(n);
  return c > granularity ? c : granularity;
}

void TSK_LP_BUFFER::replaceBlock(uint64_t newCapacity, bool keep) {
  char* block = newBlock(newCapacity);
  if (keep) {
    if (size > newCapacity) size = newCapacity;
    std::memcpy(block, data, size);
    g_bytesCarried.fetch_add(size, std::memory_order_relaxed);
  } else {
    size = 0;
  }
  block[size] = '\0';
  freeBlock(data, capacity, newCapacity < capacity);
  data = block;
  capacity = newCapacity;
}

void TSK_LP_BUFFER::allocBuffer(uint64_t n) {
  if (m_deferred && n == 0) {
    freeBlock(data, capacity);
    data = g_noBlock;
    capacity = 0;
    size = 0;
    return;
  }
  const uint64_t c = wanted(n);
  if (c != capacity) replaceBlock(c, false);
  reset();
}

void TSK_LP_BUFFER::append(const char* bytes, uint64_t k) {
  if (size + k >= capacity) {
    const uint64_t c = wanted(size + k);
    // A kind whose size is exact (n) still needs room for the bytes.
    replaceBlock(c < size + k ? size + k : c, true);
  }
  if (k > 0) std::memcpy(data + size, bytes, k);
  size += k;
  data[size] = '\0';
}

int64_t TSK_LP_BUFFER::appendFormatted(uint64_t extra, const char* format, ...) {
  if (size + extra >= capacity) {
    const uint64_t c = wanted(size + extra);
    replaceBlock(c < size + extra ? size + extra : c, true);
  }
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(data + size, capacity - size + 1, format, args);
  va_end(args);
  if (n < 0 || static_cast<uint64_t>(n) > capacity - size) {
    data[size] = '\0';
    return -1;
  }
  size += static_cast<uint64_t>(n);
  return n;
}

void TSK_LP_BUFFER::allocAndCopy(uint64_t n) { replaceBlock(wanted(n), true); }

void TSK_LP_BUFFER::reserveGrowing(uint64_t need, uint64_t cap) {
  // append grows once size + k reaches the capacity: room is capacity > need.
  if (need < capacity) return;
  uint64_t want = capacity + capacity / 2;
  if (want <= need) want = need + 1;
  if (cap > need && want > cap) want = cap;
  uint64_t c = wanted(want);
  if (c <= need) c = need + 1;
  if (data == g_noBlock) {
    replaceBlock(c, true);
    return;
  }
  if (takeKeptBlock(c, cap > need ? cap : 0)) return;
  // Resized in place where the allocator can (a large block is remapped,
  // not copied): a growing message is not held twice while it moves.
  char* block = resizeBlock(data, capacity, c);
  g_bytesCarried.fetch_add(size, std::memory_order_relaxed);
  data = block;
  capacity = c;
  data[size] = '\0';
}

bool TSK_LP_BUFFER::takeKeptBlock(uint64_t c, uint64_t cap) {
  if (!mapped(c)) return false;
  const uint64_t length = mappingFor(c + 1);
  // A mapping that holds it already grows in place.
  if (mapped(capacity) && lengthOf(data) >= length) return false;
  // Content that arrives piece by piece grows its block step by step, so a
  // kept block is seldom of the size one step asks: a larger one is taken,
  // up to a few times the step (a slow message holds no more than that for
  // what it has sent) and not beyond the whole content when known. Copying
  // what came so far costs less than the fresh pages the system would fault
  // in and clear, and its room serves the steps after it.
  uint64_t most = length * kKeptGrowth;
  if (cap != 0) {
    const uint64_t whole = mappingFor(cap + 1);
    if (most > whole + whole / 4) most = whole + whole / 4;
    if (most < length) return false;
  }
  char* kept = mappedShelf().take(length, most);
  if (kept == nullptr) return false;
  g_keptBlocksTaken.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(kept, data, size);
  g_bytesCarried.fetch_add(size, std::memory_order_relaxed);
  freeBlock(data, capacity, false);
  data = kept;
  // All of its room: a step within it needs no block.
  capacity = lengthOf(kept) - kPage - 1;
  data[size] = '\0';
  return true;
}

uint64_t TSK_LP_BUFFER::bytesCarried() { return g_bytesCarried.load(std::memory_order_relaxed); }

uint64_t TSK_LP_BUFFER::bytesMapped() { return g_bytesMapped.load(std::memory_order_relaxed); }

uint64_t TSK_LP_BUFFER::bytesMappedNow() { return g_bytesMappedNow.load(std::memory_order_relaxed); }

uint64_t TSK_LP_BUFFER::keptBlocksTaken() { return g_keptBlocksTaken.load(std::memory_order_relaxed); }

void TSK_LP_BUFFER::holdKeptBlocks(bool hold) { mappedShelf().hold(hold); }

std::string TSK_LP_BUFFER::to_string(const TSK_LP_BUFFER& b) {
  return "{ size=" + std::to_string(b.size) + ", capacity=" + std::to_string(b.capacity) + " }";
}

uint64_t TSK_HTTP_MESSAGE::calcBufferSize(uint64_t n) const {
  if (n <= granularity) return granularity;
  return ((n + granularity - 1) / granularity) * granularity;
}

}  // namespace Tessaro
