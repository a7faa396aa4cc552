// Locks, semaphores and shared memory, within one process and across a fork.
#include <semaphore.h>
#include <sys/mman.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "ipc_fixture.h"
#include "tsk/IpcSemaphore.h"
#include "tsk/IpcSharedMemory.h"

using namespace Tessaro;
using ipc_test::IpcTest;
using ipc_test::uniqueName;

namespace {

// Adds nothing of its own, but the inherited TearDown fails a test that leaves a name in /dev/shm,
// so whatever a test creates it must also close.
class IpcPrimitives : public IpcTest {};

// The main thread holds the write lock while a second thread tries both ways. The refusals differ:
// a busy write try gives 1 and no record, a busy read try gives 3 and leaves one.
TEST_F(IpcPrimitives, ReadWriteLockTriesAgainstAWriter) {
  IpcLockRW lock;
  ExecutionInfo info;
  ASSERT_EQ(lock.lock(&info, IPC_INFINITE), 0);
  int tryWrite = -1, tryRead = -1;
  int64_t readRecord = 0;
  std::thread other([&] {
    ExecutionInfo mine;
    tryWrite = lock.tryLock(&mine);
    const int64_t before = mine.lastRetCode();
    EXPECT_EQ(before, 0);  // a busy try leaves no record
    tryRead = lock.readTryLock(&mine);
    readRecord = mine.lastRetCode();
  });
  other.join();
  EXPECT_EQ(tryWrite, 1);
  EXPECT_EQ(tryRead, 3);
  EXPECT_NE(readRecord, 0);
  EXPECT_TRUE(lock.unlock(&info));
  {
    // Two readers share the lock and together keep a writer out. All three guards end with this
    // block.
    IpcReadLocker r1(&lock, &info);
    IpcReadTryLocker r2(&lock, &info);
    EXPECT_EQ(r1.result(), 0);
    EXPECT_EQ(r2.result(), 0);
    IpcTryLocker w(&lock, &info);
    EXPECT_EQ(w.result(), 1);
  }
  IpcTryLocker w(&lock, &info);
  EXPECT_EQ(w.result(), 0);  // the guards gave the read locks back
}

TEST_F(IpcPrimitives, SemaphoreNames) {
  // The edge comes from the 255 characters a file name may have: the two prefixes take 4 + 8 = 12,
  // so 243 makes exactly 255 and 244 makes 256. An empty name gets the same record as one that is
  // too long for the name check.
  struct Case {
    size_t length;
    bool global;
    bool ok;
    int64_t record;
  } cases[] = {{243, true, true, 0}, {244, true, false, ENAMETOOLONG}, {245, true, false, 99901}, {0, true, false, 99901}, {30, false, true, 0}};
  // 244 characters pass the name check, but the kernel's name ("sem." and
  // "IPC_SEM_" before them) would be longer than a file name may be.
  for (const Case& c : cases) {
    std::string name = uniqueName("n");
    // Pads or cuts as needed: length 0 leaves an empty name, the others get a tail of x.
    name.resize(c.length, 'x');
    IpcSemaphore s;
    ExecutionInfo info;
    EXPECT_EQ(s.create(&info, name.c_str(), 0, c.global), c.ok) << c.length;
    EXPECT_EQ(info.lastRetCode(), c.record) << c.length;
    if (c.ok) {
      EXPECT_EQ(s.name(), "IPC_SEM_" + name);
    }
    // Closing succeeds after a refused create too.
    EXPECT_TRUE(s.close(&info));
  }
  IpcSemaphore s;
  ExecutionInfo info;
  EXPECT_FALSE(s.create(&info, nullptr, 0, true));
  EXPECT_EQ(info.lastRetCode(), 99900);
  EXPECT_FALSE(s.unlock(&info));  // never opened
  EXPECT_EQ(info.lastRetCode(), 99950);
}

TEST_F(IpcPrimitives, SemaphoreCountsAndWaits) {
  ExecutionInfo info;
  IpcSemaphore big;
  // The count asked for is above what a semaphore can hold and is cut to 2147483647, the largest
  // int.
  ASSERT_TRUE(big.create(&info, uniqueName("big").c_str(), 4294967295u, true));
  EXPECT_EQ(big.value(), 2147483647);

  const std::string name = uniqueName("count");
  IpcSemaphore a;
  ASSERT_TRUE(a.create(&info, name.c_str(), 2, true));
  IpcSemaphore again;  // an existing name is opened and keeps its count
  ASSERT_TRUE(again.create(&info, name.c_str(), 0, true));
  EXPECT_EQ(again.value(), 2);
  IpcSemaphore opened;
  ASSERT_TRUE(opened.open(&info, name.c_str(), true));
  // The count of 2 is used up through this object, so the third try finds 0. The unlock further
  // down makes it 1 again, and a takes that one, which shows that both objects work on the same
  // semaphore.
  EXPECT_EQ(opened.tryLock(&info), 0);
  EXPECT_EQ(opened.tryLock(&info), 0);
  const int64_t before = info.lastRetCode();
  EXPECT_EQ(opened.tryLock(&info), 1);
  EXPECT_EQ(info.lastRetCode(), before);  // a busy try adds no record
  EXPECT_EQ(opened.lock(&info, 30), 1);   // timed out
  EXPECT_TRUE(opened.unlock(&info));
  EXPECT_EQ(a.lock(&info, IPC_INFINITE), 0);
  // Closing an opened one keeps the name; closing a created one removes it.
  EXPECT_TRUE(opened.close(&info));
  // Two names for four open objects: big has its own, while a, again and opened share the other.
  EXPECT_EQ(ipc_test::leftovers().size(), 2u);
  EXPECT_TRUE(a.close(&info));
  EXPECT_FALSE(again.close(&info));  // it counts as created: the name was gone already
  EXPECT_FALSE(again.isOpen());      // closed all the same
  EXPECT_TRUE(big.close(&info));

  IpcSemaphore unnamed;
  ASSERT_TRUE(unnamed.create(&info, 0));
  // The order of the two threads does not matter: a post that comes first stays in the count until
  // the lock takes it.
  std::thread poster([&] { unnamed.unlock(nullptr); });
  EXPECT_EQ(unnamed.lock(&info, IPC_INFINITE), 0);
  poster.join();
}

// Both semaphores start at 0 and exist before the fork, so the child can open them by name at
// once. Each side then waits for the other's post, 200 times; the two loops must have the same
// number of rounds, or one side would wait until its timeout.
TEST_F(IpcPrimitives, NamedSemaphoresAcrossAFork) {
  const std::string ping = uniqueName("ping"), pong = uniqueName("pong");
  ExecutionInfo info;
  IpcSemaphore p, q;
  ASSERT_TRUE(p.create(&info, ping.c_str(), 0, true));
  ASSERT_TRUE(q.create(&info, pong.c_str(), 0, true));
  const pid_t child = ipc_test::forkChild([&] {
    IpcSemaphore cp, cq;
    // The child opens its own objects instead of using the inherited p and q. As an opener it
    // leaves the names in place when these are destroyed. Its return values 1 to 3 reach the
    // parent through reap() and tell which step failed.
    if (!cp.open(nullptr, ping.c_str(), true) || !cq.open(nullptr, pong.c_str(), true)) return 1;
    for (int i = 0; i < 200; ++i) {
      if (cp.lock(nullptr, 10000) != 0) return 2;
      if (!cq.unlock(nullptr)) return 3;
    }
    return 0;
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(p.unlock(&info));
    ASSERT_EQ(q.lock(&info, 10000), 0) << i;
  }
  EXPECT_EQ(ipc_test::reap(child), 0);
  EXPECT_TRUE(p.close(&info));
  EXPECT_TRUE(q.close(&info));
}

TEST_F(IpcPrimitives, SharedMemoryNamesAndRanges) {
  ExecutionInfo info;
  std::string longest = uniqueName("m");
  // 247 characters is the longest name accepted; tooLong below has one more and is refused without
  // leaving a segment.
  longest.resize(247, 'y');
  {
    IpcSharedMemory m;
    EXPECT_TRUE(m.open(&info, true, false, longest.c_str(), 64));
    EXPECT_TRUE(IpcSharedMemory::exists(longest.c_str()));
    EXPECT_TRUE(m.close(&info));
    EXPECT_FALSE(IpcSharedMemory::exists(longest.c_str()));
  }
  // The cast gives both elements the type const char*, without which the braced list would have no
  // common type.
  for (const char* bad : {"", static_cast<const char*>(nullptr)}) {
    IpcSharedMemory m;
    EXPECT_FALSE(m.open(&info, true, false, bad, 64));
    EXPECT_EQ(info.lastRetCode(), 78001);
  }
  std::string tooLong = longest + "z";
  IpcSharedMemory m;
  EXPECT_FALSE(m.open(&info, true, false, tooLong.c_str(), 64));
  EXPECT_EQ(info.lastRetCode(), 78001);
  EXPECT_FALSE(IpcSharedMemory::exists(tooLong.c_str()));

  char buffer[300] = {};
  // m is still closed here, since its open was refused, and reading and writing each have their
  // own record for that.
  EXPECT_FALSE(m.write(&info, buffer, 0, 1));
  EXPECT_EQ(info.lastRetCode(), 78003);
  EXPECT_FALSE(m.read(&info, buffer, 0, 1));
  EXPECT_EQ(info.lastRetCode(), 78005);

  const std::string name = uniqueName("range");
  ASSERT_TRUE(m.open(&info, true, false, name.c_str(), 283));
  // A range fits when its end is at most 283: 20 + 263 just does, 20 + 264 is one over. An empty
  // range may start at the end but not behind it. In the last case 1 + ~0ull wraps round to 0, so
  // a check of the plain sum would let it through.
  struct Range {
    unsigned long long offset, length;
    bool ok;
  } ranges[] = {{20, 263, true}, {20, 264, false}, {283, 0, true}, {284, 0, false}, {1, ~0ull, false}};
  for (const Range& r : ranges) {
    // The huge length gets a buffer of one byte, which is enough only because the range must be
    // refused before any byte is copied. The extra byte elsewhere keeps the pointer usable for
    // length 0.
    std::vector<char> data(r.length > 400 ? 1 : r.length + 1, 'a');
    EXPECT_EQ(m.write(&info, data.data(), r.offset, r.length), r.ok) << r.offset << "+" << r.length;
    if (!r.ok) {
      EXPECT_EQ(info.lastRetCode(), 78004);
    }
    EXPECT_EQ(m.read(&info, data.data(), r.offset, r.length), r.ok);
    if (!r.ok) {
      EXPECT_EQ(info.lastRetCode(), 78006);
    }
  }
  // An opener addressing more than the segment holds is refused, not mapped.
  IpcSharedMemory larger;
  EXPECT_FALSE(larger.open(&info, false, false, name.c_str(), 4096));
  IpcSharedMemory opener;
  ASSERT_TRUE(opener.open(&info, false, false, name.c_str(), 283));
  EXPECT_TRUE(opener.creatorAlive());
  EXPECT_TRUE(opener.close(&info));
  EXPECT_TRUE(IpcSharedMemory::exists(name.c_str()));  // an opener keeps the name
  EXPECT_TRUE(m.close(&info));
  EXPECT_FALSE(IpcSharedMemory::exists(name.c_str()));
  EXPECT_TRUE(m.close(&info));  // twice: nothing to do
}

TEST_F(IpcPrimitives, LeftOverSegmentIsReplaced) {
  ExecutionInfo info;
  const std::string name = uniqueName("stale");
  // Built by hand to match the name under which IpcSharedMemory looks for "stale". Closing the
  // descriptor does not remove the segment, so 10 bytes stay behind under that name.
  const std::string kernel = "/SM_" + name;
  const int fd = shm_open(kernel.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 10), 0);
  close(fd);
  IpcSharedMemory m;
  ASSERT_TRUE(m.open(&info, true, false, name.c_str(), 5000));
  char byte = 7;
  // The last of the 5000 bytes. With pages of 4096 bytes it lies on the second page, which a
  // segment still 10 bytes long would not back.
  EXPECT_TRUE(m.write(&info, &byte, 4999, 1));
  EXPECT_TRUE(m.close(&info));
}

TEST_F(IpcPrimitives, SharedMemoryAcrossAFork) {
  const std::string seg = uniqueName("seg"), ready = uniqueName("ready");
  ExecutionInfo info;
  IpcSharedMemory m;
  IpcSemaphore sem;
  ASSERT_TRUE(sem.create(&info, ready.c_str(), 0, true));
  ASSERT_TRUE(m.open(&info, true, false, seg.c_str(), 1 << 16));
  const pid_t child = ipc_test::forkChild([&] {
    IpcSharedMemory cm;
    IpcSemaphore cs;
    if (!cm.open(nullptr, false, false, seg.c_str(), 1 << 16) || !cs.open(nullptr, ready.c_str(), true)) return 1;
    if (!cm.creatorAlive()) return 2;
    std::vector<char> data(1 << 16);
    // 31 and 253 share no factor, so the pattern repeats only every 253 bytes. A block shifted by
    // 4096 bytes would show, as 4096 is not a multiple of 253.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 253);
    if (!cm.write(nullptr, data.data(), 0, data.size())) return 3;
    cs.unlock(nullptr);
    cm.close(nullptr);
    return 0;
  });
  // The child posts only after its write, so the data is complete once this returns. A child that
  // gives up early never posts, and the wait ends after 20 seconds.
  ASSERT_EQ(sem.lock(&info, 20000), 0);
  std::vector<char> got(1 << 16);
  ASSERT_TRUE(m.read(&info, got.data(), 0, got.size()));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<char>(i * 31 % 253)) << i;
  EXPECT_EQ(ipc_test::reap(child), 0);
  EXPECT_TRUE(m.close(&info));
  EXPECT_TRUE(sem.close(&info));
}

}  // namespace
