// Simplex channels: chunked framework messages and single transfers between
// two processes, one operation at a time, time-outs, closes and bad headers.
#include <cstring>

#include "ipc_fixture.h"
#include "tsk/IpcSimplex.h"
#include "tsk/message.h"

using namespace Tessaro;
using ipc_test::IpcTest;
using ipc_test::uniqueName;

namespace {

class IpcSimplexTest : public IpcTest {};

char patternByte(uint64_t i, uint64_t salt) { return static_cast<char>((i * 131 + salt * 7) % 251); }

void fill(Message_t& m, uint64_t length, uint64_t salt) {
  m.getForUse(length, 0);
  for (uint64_t i = 0; i < length; ++i) m.data[i] = patternByte(i, salt);
}

// Sizes around the data area (20480), its first chunk (20460) and far above.
const uint64_t kSizes[] = {1, 20459, 20460, 20461, 20480, 20481, 50000, 300000};

TEST_F(IpcSimplexTest, FrameworkMessagesTravelInChunksBetweenProcesses) {
  const std::string name = uniqueName("chan");
  ExecutionInfo info;
  IpcSimplex receiver;
  ASSERT_TRUE(receiver.open(&info, true, name.c_str(), 20480, false, IPC::CONNECTION_CONNECTION));
  const pid_t child = ipc_test::forkChild([&] {
    IpcSimplex sender;
    ExecutionInfo ci;
    if (!sender.open(&ci, false, name.c_str(), 20480, false, IPC::CONNECTION_CONNECTION)) return 1;
    uint64_t salt = 0;
    for (uint64_t n : kSizes) {
      Message_t m;
      fill(m, n, ++salt);
      if (!sender.send(&ci, &m, 20000) || m.transferred != n) return 2;
    }
    // Single transfers: a request (type 0) has no sequence of its own.
    const char text[] = "raw";
    if (!sender.send(&ci, text, sizeof text, 20000, IPC::MSG_CONNECTION_REQUEST)) return 3;
    if (!sender.send(&ci, text, sizeof text, 20000, IPC::MSG_CONNECTION_ACCEPTED)) return 4;
    sender.close(&ci);
    return 0;
  });
  uint64_t salt = 0;
  for (uint64_t n : kSizes) {
    Message_t m;
    m.getForUse(1, 0);
    ASSERT_TRUE(receiver.receive(&info, &m, 20000)) << n;
    ASSERT_EQ(m.transferred, n);
    EXPECT_EQ(m.data == m.inlineBuffer, n <= Message_t::INLINE_SIZE) << n;
    ++salt;
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(m.data[i], patternByte(i, salt)) << n << " at " << i;
  }
  char raw[64];
  unsigned long long length = sizeof raw;
  ASSERT_TRUE(receiver.receive(&info, raw, length, 20000));
  EXPECT_EQ(receiver.lastType(), IPC::MSG_CONNECTION_REQUEST);
  EXPECT_STREQ(raw, "raw");
  length = sizeof raw;
  ASSERT_TRUE(receiver.receive(&info, raw, length, 20000));
  EXPECT_EQ(receiver.lastType(), IPC::MSG_CONNECTION_ACCEPTED);
  EXPECT_EQ(receiver.lastHeader().sequence, std::size(kSizes));  // the request took no number
  EXPECT_EQ(ipc_test::reap(child), 0);
  receiver.close(&info);
  EXPECT_EQ(receiver.status(), IPC::STATUS_CLOSED);
}

TEST_F(IpcSimplexTest, OneOperationAtATime) {
  const std::string name = uniqueName("busy");
  ExecutionInfo info;
  IpcSimplex receiver, sender;
  ASSERT_TRUE(receiver.open(&info, true, name.c_str(), 1024, false, IPC::CONNECTION_CONNECTION));
  ASSERT_TRUE(sender.open(&info, false, name.c_str(), 1024, false, IPC::CONNECTION_CONNECTION));
  // Nobody receives: the first send waits for a grant until the close.
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    ExecutionInfo mine;
    Message_t m;
    fill(m, 10, 1);
    // Until it holds the channel (the probes below hold it now and then).
    while (!sender.send(&mine, &m, IPC_INFINITE) && mine.lastRetCode() == 78131) std::this_thread::yield();
    firstDone = true;
  });
  int64_t raw = 0, framework = 0;
  ASSERT_TRUE(ipc_test::waitFor([&] {
    ExecutionInfo mine;
    const char byte = 1;
    if (!sender.send(&mine, &byte, 1, 1, IPC::MSG_DATA) && mine.lastRetCode() == 78110) raw = 78110;
    Message_t m;
    fill(m, 10, 2);
    if (!sender.send(&mine, &m, 1) && mine.lastRetCode() == 78131) framework = 78131;
    return raw != 0 && framework != 0;
  })) << raw << " " << framework;
  EXPECT_FALSE(firstDone.load());
  sender.close(&info);  // wakes the waiting send, which finds the channel closing
  first.join();
  EXPECT_TRUE(firstDone.load());
  receiver.close(&info);
}

TEST_F(IpcSimplexTest, TimeOutsAndClosesEndWaits) {
  const std::string name = uniqueName("wait");
  ExecutionInfo info;
  IpcSimplex receiver, sender;
  ASSERT_TRUE(receiver.open(&info, true, name.c_str(), 512, false, IPC::CONNECTION_CONNECTION));
  ASSERT_TRUE(sender.open(&info, false, name.c_str(), 512, false, IPC::CONNECTION_CONNECTION));
  EXPECT_FALSE(sender.open(&info, false, name.c_str(), 512, false, IPC::CONNECTION_CONNECTION));
  EXPECT_EQ(info.lastRetCode(), 78101);
  char buffer[512];
  unsigned long long length = sizeof buffer;
  EXPECT_FALSE(receiver.receive(&info, buffer, length, 50));
  EXPECT_EQ(info.lastRetCode(), 78122);
  // The grant that receive posted stays: the send goes through at once.
  EXPECT_TRUE(sender.send(&info, "x", 1, 0, IPC::MSG_DATA));
  length = sizeof buffer;
  EXPECT_TRUE(receiver.receive(&info, buffer, length, 1000));
  EXPECT_EQ(length, 1u);
  // A message longer than the data area is refused before any grant is used.
  std::vector<char> big(600, 'b');
  EXPECT_FALSE(sender.send(&info, big.data(), big.size(), 0, IPC::MSG_DATA));

  // A receive without limit ends when its channel closes: end of stream.
  std::atomic<int> outcome{-1};
  std::atomic<uint64_t> got{99};
  std::thread waiting([&] {
    ExecutionInfo mine;
    Message_t m;
    m.getForUse(1, 0);
    m.transferred = 0;
    outcome = receiver.receive(&mine, &m, IPC_INFINITE) ? 1 : 0;
    got = m.transferred;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  receiver.close(&info);
  waiting.join();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_EQ(got.load(), 0u);
  EXPECT_EQ(receiver.status(), IPC::STATUS_CLOSED);
  sender.close(&info);
}

TEST_F(IpcSimplexTest, ACorruptHeaderEndsTheChannel) {
  struct Bad {
    int32_t type;
    uint64_t length;
  } cases[] = {{IPC::MSG_DATA, uint64_t{1} << 60}, {77, 10}};
  for (const Bad& bad : cases) {
    const std::string name = uniqueName("bad");
    ExecutionInfo info;
    IpcSimplex receiver;
    ASSERT_TRUE(receiver.open(&info, true, name.c_str(), 1024, false, IPC::CONNECTION_CONNECTION));
    std::atomic<int> outcome{-1};
    std::thread waiting([&] {
      ExecutionInfo mine;
      Message_t m;
      m.getForUse(1, 0);
      outcome = receiver.receive(&mine, &m, 20000) ? 1 : 0;
    });
    // Another process's view of the segment, writing a header no sender makes.
    IpcSharedMemory raw;
    IpcSemaphore grant, written;
    ASSERT_TRUE(raw.open(&info, false, false, name.c_str(), 1044));
    ASSERT_TRUE(grant.open(&info, (name + "_SIMPLEX_SND").c_str(), true));
    ASSERT_TRUE(written.open(&info, (name + "_SIMPLEX_RCV").c_str(), true));
    ASSERT_EQ(grant.lock(&info, 20000), 0);
    char header[20] = {};
    memcpy(header, &bad.type, 4);
    memcpy(header + 4, &bad.length, 8);
    ASSERT_TRUE(raw.write(&info, header, 0, sizeof header));
    ASSERT_TRUE(written.unlock(&info));
    waiting.join();
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_EQ(receiver.status(), IPC::STATUS_CLOSED) << bad.type;
    raw.close(&info);
    grant.close(&info);
    written.close(&info);
  }
}

}  // namespace
