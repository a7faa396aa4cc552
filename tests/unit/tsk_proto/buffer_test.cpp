// The layers' growable buffers: capacities per kind, strict growth, the NUL
// after the content, and formatting that fails without throwing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/eventually.h"
#include "support/proc_entries.h"
#include "tsk/lin_thread.h"
#include "tsk/lp_buffer.h"
#include "tsk/lp_http_parser.h"

using namespace Tessaro;

TEST(LayerBuffers, CapacityPerKind) {
  struct Case {
    const char* kind;
    uint64_t n;
    uint64_t capacity;
  };
  TSK_SSL_BUFFER ssl;
  TSK_WS_BUFFER ws;
  TSK_HTTP_MESSAGE http;
  LPHP_BODY body;
  LP_HTTP_PARSER::TSK_HTTP_URL url;
  TSK_BIO_BUFFER bio;
  auto capacityFor = [&](const std::string& kind, uint64_t n) -> TSK_LP_BUFFER& {
    TSK_LP_BUFFER& b = kind == "ssl" ? static_cast<TSK_LP_BUFFER&>(ssl)
                       : kind == "ws" ? static_cast<TSK_LP_BUFFER&>(ws)
                       : kind == "http" ? static_cast<TSK_LP_BUFFER&>(http)
                       : kind == "body" ? static_cast<TSK_LP_BUFFER&>(body)
                       : kind == "bio" ? static_cast<TSK_LP_BUFFER&>(bio)
                                       : static_cast<TSK_LP_BUFFER&>(url);
    b.allocBuffer(n);
    return b;
  };
  const Case cases[] = {
      {"ssl", 16384, 16384},  {"ssl", 16385, 32768},  {"ssl", 32768, 49152},  {"ws", 20478, 20480},
      {"ws", 20479, 20480},   {"ws", 20480, 20481},   {"http", 1, 20480},     {"http", 20481, 40960},
      {"body", 100, 20481},   {"body", 20480, 20481}, {"body", 20481, 20483}, {"url", 512, 512},
      {"url", 513, 1024},     {"bio", 5, 20480},      {"bio", 30000, 30000},
  };
  for (const Case& c : cases) {
    TSK_LP_BUFFER& b = capacityFor(c.kind, c.n);
    EXPECT_EQ(b.capacity, c.capacity) << c.kind << " " << c.n;
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.data[0], '\0');
  }
}

TEST(LayerBuffers, AppendGrowsOnlyWhenFullAndKeepsTheContent) {
  TSK_WS_BUFFER b;
  const std::string a(20000, 'a');
  b.append(a.data(), a.size());
  char* before = b.data;
  b.append("xyz", 3);
  EXPECT_EQ(b.data, before);  // 20003 < 20480
  EXPECT_EQ(b.capacity, 20480u);
  const std::string fill(477, 'f');  // size + k = 20480 = capacity: strict, so it grows
  b.append(fill.data(), fill.size());
  EXPECT_EQ(b.capacity, 20481u);
  EXPECT_EQ(b.size, 20480u);
  EXPECT_EQ(b.data[b.size], '\0');
  EXPECT_EQ(std::string(b.data, 3), "aaa");
  EXPECT_EQ(std::string(b.data + 20000, 3), "xyz");

  b.allocAndCopy(50000);
  EXPECT_EQ(b.capacity, 50001u);
  EXPECT_EQ(b.size, 20480u);
  EXPECT_EQ(std::string(b.data + 20000, 3), "xyz");
  EXPECT_EQ(TSK_LP_BUFFER::to_string(b), "{ size=20480, capacity=50001 }");
}

TEST(LayerBuffers, AppendFormattedReportsWhatDoesNotFit) {
  TSK_WS_BUFFER b;
  b.append("<", 1);
  EXPECT_EQ(b.appendFormatted(16, "%d-%s", 42, "ok"), 5);
  EXPECT_STREQ(b.data, "<42-ok");
  // The caller's room estimate is too small for the text: an error, not a throw.
  TSK_BIO_BUFFER small;
  const std::string big(30000, 'x');
  small.append(big.data(), 20470);
  EXPECT_EQ(small.appendFormatted(20, "%s", big.c_str()), -1);
  EXPECT_EQ(small.size, 20470u);
  EXPECT_EQ(small.data[small.size], '\0');
}

// The HTTP layer's buffers take no block until a use asks for room: until
// then they read as an empty text, a reset keeps them without one, and
// every first use gets the same block an eager buffer would have had.
TEST(LayerBuffers, DeferredBuffersTakeTheirBlockAtTheFirstUse) {
  struct Case {
    const char* use;
    void (*apply)(TSK_LP_BUFFER&);
    uint64_t size;
    const char* text;
  };
  const Case cases[] = {
      {"allocBuffer(1)", [](TSK_LP_BUFFER& b) { b.allocBuffer(1); }, 0, ""},
      {"append", [](TSK_LP_BUFFER& b) { b.append("abc", 3); }, 3, "abc"},
      {"append of nothing", [](TSK_LP_BUFFER& b) { b.append("", 0); }, 0, ""},
      {"appendFormatted", [](TSK_LP_BUFFER& b) { EXPECT_EQ(b.appendFormatted(8, "%d", 123), 3); }, 3, "123"},
      {"allocAndCopy", [](TSK_LP_BUFFER& b) { b.allocAndCopy(10); }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    TSK_HTTP_MESSAGE http;
    LPHP_BODY body;
    for (TSK_LP_BUFFER* b : {static_cast<TSK_LP_BUFFER*>(&http), static_cast<TSK_LP_BUFFER*>(&body)}) {
      EXPECT_EQ(b->capacity, 0u);
      EXPECT_EQ(b->size, 0u);
      EXPECT_STREQ(b->data, "");
      b->reset();
      EXPECT_EQ(b->capacity, 0u);
      c.apply(*b);
      EXPECT_EQ(b->capacity, b == &http ? 20480u : 20481u);
      EXPECT_EQ(b->size, c.size);
      EXPECT_STREQ(b->data, c.text);
    }
  }
  // Two buffers never share a block once used.
  TSK_HTTP_MESSAGE a, b;
  a.append("x", 1);
  b.append("y", 1);
  EXPECT_NE(a.data, b.data);
  EXPECT_STREQ(a.data, "x");
}

// Emptied with allocBuffer(0), a deferred buffer gives its block back (a
// connection keeps none between messages) and takes one again at its next
// use; an eager buffer keeps its block.
TEST(LayerBuffers, EmptyingADeferredBufferGivesItsBlockBack) {
  TSK_HTTP_MESSAGE http;
  LPHP_BODY body;
  TSK_WS_BUFFER eager;
  struct Case {
    TSK_LP_BUFFER* buffer;
    uint64_t emptied;  // capacity once emptied
    uint64_t used;     // capacity in use
  };
  const Case cases[] = {{&http, 0, 20480}, {&body, 0, 20481}, {&eager, 20480, 20480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used + c.emptied);
    TSK_LP_BUFFER& b = *c.buffer;
    for (int round = 0; round < 2; ++round) {
      b.append("abc", 3);
      EXPECT_EQ(b.capacity, c.used);
      EXPECT_STREQ(b.data, "abc");
      b.allocBuffer(0);
      EXPECT_EQ(b.capacity, c.emptied);
      EXPECT_EQ(b.size, 0u);
      EXPECT_STREQ(b.data, "");
    }
    b.append("de", 2);
    EXPECT_EQ(b.capacity, c.used);
    EXPECT_EQ(b.size, 2u);
    EXPECT_STREQ(b.data, "de");
  }
}

// A large message's block, freed, goes back to the system within a few
// seconds, as do the few of them a run of such messages leaves, while the
// threads the process runs come back to what they were.
TEST(LayerBuffers, LargeBlocksFreedGoBackToTheSystemSoon) {
  constexpr size_t kMiB = size_t{1} << 20;
  // The worker pool, which a large block freed hands the heap's release to,
  // lives on after it: started before the count.
  ASSERT_TRUE(Tessaro::tsk::thread::createThreadPool());
  warmThreads();
  const size_t before = residentBytes();
  const int threads = countEntries("/proc/self/task");
  for (size_t mib : {16, 4, 4, 1}) {
    SCOPED_TRACE(mib);
    TSK_HTTP_MESSAGE m;
    m.allocBuffer(mib * kMiB);
    std::memset(m.data, 'x', mib * kMiB);
    EXPECT_GE(residentBytes(), before + mib * kMiB * 3 / 4);
  }
  EXPECT_TRUE(support::eventually([&] { return residentBytes() < before + 4 * kMiB; }, 20))
      << (residentBytes() - before) / kMiB << " MiB more than before";
  EXPECT_TRUE(support::eventually([&] { return countEntries("/proc/self/task") <= threads; }, 20))
      << countEntries("/proc/self/task") << " threads, " << threads << " before";
}

// Content that arrives piece by piece (a WebSocket message reassembled from
// its frames) grows its block a step at a time. A run of such messages
// takes the kept blocks of the ones before rather than fresh pages for each
// step, whatever the size of the pieces, keeps every byte, and still gives
// its blocks back soon after. What the buffers map is counted, not the
// resident size: the heap keeps the test's own 16 MiB source where a
// repeated run's allocator chooses, mapped or not.
TEST(LayerBuffers, ContentGrownPieceByPieceTakesKeptBlocks) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kLimit = uint64_t{64} << 20;  // the bound of a message
  ASSERT_TRUE(Tessaro::tsk::thread::createThreadPool());
  const uint64_t mappedBefore = TSK_LP_BUFFER::bytesMappedNow();
  struct Case {
    uint64_t size;
    uint64_t piece;
  };
  const Case cases[] = {
      {4 * kMiB, 4096},  {4 * kMiB, 64 << 10}, {4 * kMiB, kMiB},      {16000000, 4096},
      {16000000, 65536}, {16000000, kMiB},     {3 * kMiB + 17, 20000}, {kMiB + 5000, 4096},
  };
  std::string source(16 * kMiB, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 + i / 4096);
  {
    // A message past the mapped size by little takes no kept block many
    // times what it has (a slow one would hold it): a 16 MiB one is left.
    TSK_HTTP_MESSAGE large;
    large.allocBuffer(16 * kMiB);
    large.allocBuffer(0);
    TSK_HTTP_MESSAGE m;
    for (uint64_t at = 0; at < kMiB + kMiB / 4; at += 65536) {
      m.reserveGrowing(m.size + 65536, kLimit + 64);
      m.append(source.data() + at, 65536);
    }
    EXPECT_LT(m.capacity, 4 * kMiB);
    EXPECT_EQ(std::memcmp(m.data, source.data(), m.size), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece));
    // As the WebSocket layer reassembles: the bound until the last piece,
    // which tells the whole size.
    const auto grow = [&](TSK_HTTP_MESSAGE& m) {
      for (uint64_t at = 0; at < c.size; at += c.piece) {
        const uint64_t k = c.piece < c.size - at ? c.piece : c.size - at;
        const bool last = at + k == c.size;
        m.reserveGrowing(m.size + k, (last ? c.size : kLimit) + 64);
        m.append(source.data() + at, k);
      }
    };
    // The keep holds its blocks while the rounds run, however slowly this
    // machine runs them; let go however the case ends.
    struct Held {
      Held() { TSK_LP_BUFFER::holdKeptBlocks(true); }
      ~Held() { TSK_LP_BUFFER::holdKeptBlocks(false); }
    } held;
    for (int round = 0; round < 4; ++round) {
      TSK_HTTP_MESSAGE m;
      const uint64_t mapped = TSK_LP_BUFFER::bytesMapped();
      const uint64_t taken = TSK_LP_BUFFER::keptBlocksTaken();
      grow(m);
      ASSERT_EQ(m.size, c.size);
      EXPECT_EQ(std::memcmp(m.data, source.data(), c.size), 0);
      EXPECT_EQ(m.data[m.size], '\0');
      // The first round maps its pages; each later one takes them again.
      if (round > 0) {
        EXPECT_GT(TSK_LP_BUFFER::keptBlocksTaken(), taken) << "round " << round << " took no kept block";
        EXPECT_LT(TSK_LP_BUFFER::bytesMapped() - mapped, c.size / 8) << "bytes freshly mapped in round " << round;
      }
    }
  }
  // The kept blocks go back to the system half a second after their use.
  EXPECT_TRUE(support::eventually([&] { return TSK_LP_BUFFER::bytesMappedNow() <= mappedBefore; }, 20))
      << (TSK_LP_BUFFER::bytesMappedNow() - mappedBefore) / kMiB << " MiB more mapped than before";
}

// A message whose last piece tells its whole size takes no kept block much
// larger than that size, however far four times the step would reach: a
// whole 1.2 MiB message does not hold a kept 4 MiB block. With its size
// still unknown, the same step takes the kept block.
TEST(LayerBuffers, AGrowingMessageTakesNoKeptBlockPastItsWholeSize) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kLimit = uint64_t{64} << 20;  // the bound of a message
  constexpr uint64_t kWhole = kMiB + kMiB / 5;
  // Below the mapped size: the last piece's step is the one that maps.
  constexpr uint64_t kFirst = 1000 << 10;
  const uint64_t mappedBefore = TSK_LP_BUFFER::bytesMappedNow();
  std::string source(kWhole, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 + i / 4096);
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "the whole size known" : "the size unknown");
    {
      TSK_HTTP_MESSAGE freed;  // kept for the next large block once freed
      freed.allocBuffer(4 * kMiB);
    }
    TSK_HTTP_MESSAGE m;
    const uint64_t mapped = TSK_LP_BUFFER::bytesMapped();
    m.reserveGrowing(kFirst, kLimit + 64);
    m.append(source.data(), kFirst);
    m.reserveGrowing(kWhole, (known ? kWhole : kLimit) + 64);
    m.append(source.data() + kFirst, kWhole - kFirst);
    ASSERT_EQ(m.size, kWhole);
    EXPECT_EQ(std::memcmp(m.data, source.data(), kWhole), 0);
    if (known) {
      // A block of the whole size, or a kept one not much larger.
      EXPECT_LT(m.capacity, kWhole + kWhole / 4 + 8192) << "a kept block past the whole size";
    } else {
      EXPECT_LT(TSK_LP_BUFFER::bytesMapped() - mapped, kMiB) << "fresh pages, the kept block left";
    }
  }
  // Gone back, the kept blocks too: a test after this one counts from nothing kept.
  EXPECT_TRUE(support::eventually([&] { return TSK_LP_BUFFER::bytesMappedNow() <= mappedBefore; }, 20))
      << (TSK_LP_BUFFER::bytesMappedNow() - mappedBefore) / kMiB << " MiB more mapped than before";
}
