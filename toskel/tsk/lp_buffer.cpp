#include "tsk/lp_buffer.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tsk/heap_release.h"

namespace Tessaro {

namespace {

// A block this large is mapped on its own rather than taken from the heap:
// freed, it goes back to the system at once. From the heap it would stay
// with the thread's arena, whose top the allocator keeps up to its trim
// threshold (which rises to twice the largest block freed) and which no
// release reaches.
constexpr uint64_t kMappedBlock = uint64_t{1} << 20;

bool mapped(uint64_t capacity) { return capacity + 1 >= kMappedBlock; }

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The pages of a mapped block from byte from to byte to made at once, as
// the mapping of a new block does (a kernel without it leaves them to
// faults, as before).
void populate(char* block, uint64_t from, uint64_t to) {
  const uintptr_t page = 4096;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + from + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(block) + to;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

char* newBlock(uint64_t capacity) {
  void* block = nullptr;
  if (mapped(capacity)) {
    // Its pages are made at once, in one call: the message that fills it
    // would take a fault on each of them, and a mapped block is never used
    // again once freed.
    block = mmap(nullptr, capacity + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) block = nullptr;
  } else {
    block = std::malloc(capacity + 1);
  }
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<char*>(block);
}

// The text of every deferred buffer that has no block yet; never written.
char g_noBlock[1] = {'\0'};

std::atomic<uint64_t> g_bytesCarried{0};

// A block this large, freed and not for a larger one, asks for the heap's
// free pages back: the allocator keeps them otherwise (a request body of a
// few MiB would stay held after its connection ended).
constexpr uint64_t kBlockTrimAfter = uint64_t{1} << 20;

// A block freed for good (release) also asks for the heap back when large;
// one given up for a larger block does not: the buffer grows on.
void freeBlock(char* block, uint64_t capacity, bool release = true) {
  if (block == g_noBlock) return;
  if (mapped(capacity)) {
    munmap(block, capacity + 1);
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
    moved = mremap(block, capacity + 1, newCapacity + 1, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) moved = nullptr;
    else if (newCapacity > capacity) populate(static_cast<char*>(moved), capacity + 1, newCapacity + 1);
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
  // Resized in place where the allocator can (a large block is remapped,
  // not copied): a growing message is not held twice while it moves.
  char* block = resizeBlock(data, capacity, c);
  g_bytesCarried.fetch_add(size, std::memory_order_relaxed);
  data = block;
  capacity = c;
  data[size] = '\0';
}

uint64_t TSK_LP_BUFFER::bytesCarried() { return g_bytesCarried.load(std::memory_order_relaxed); }

std::string TSK_LP_BUFFER::to_string(const TSK_LP_BUFFER& b) {
  return "{ size=" + std::to_string(b.size) + ", capacity=" + std::to_string(b.capacity) + " }";
}

uint64_t TSK_HTTP_MESSAGE::calcBufferSize(uint64_t n) const {
  if (n <= granularity) return granularity;
  return ((n + granularity - 1) / granularity) * granularity;
}

}  // namespace Tessaro
