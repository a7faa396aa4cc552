// A context manager listening under an IPC name: connections accepted as
// handles of type 3, served by an echo context, from a plain socket and
// from an outgoing handle of another manager.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../tsk_core/echo_fixture.h"
#include "ipc_fixture.h"
#include "tsk/IpcAsyncSocket.h"
#include "tsk/log.h"

using namespace Tessaro;
using ipc_test::uniqueName;

namespace {

// Opens an outgoing IPC connection, sends "ping" messages and keeps the
// answers; closes after the last one.
class PingContext : public Context_t {
 public:
  PingContext(Context_Manager_t* m, std::vector<std::string>& answers, std::atomic<int>& closed,
              std::atomic<int>& connectResult)
      : Context_t(m), answers_(answers), closed_(closed), connectResult_(connectResult) {}
  char type() override { return 1; }
  int execMessage(Message_t* m) override {
    const uint64_t h = primaryHandle.load();
    switch (m->type) {
      case MSG_TYPE_CONNECT:
        connectResult_ = m->IoResult;
        if (m->IoResult != 0) return 2;
        return send(h);
      case MSG_TYPE_READ:
        if (m->IoResult != 0 || m->transferred == 0) {
          closed_++;
          return 1;
        }
        answers_.emplace_back(m->data, m->transferred);
        if (answers_.size() == 3) {
          closed_++;
          return 1;
        }
        return send(h);
      case MSG_TYPE_WRITE:
        return m->IoResult == 0 ? 3 : 2;
      default:
        return 2;
    }
  }

 private:
  int send(uint64_t h) {
    // The third message is larger than one data area: it travels in chunks.
    std::string text = "ping " + std::to_string(answers_.size());
    if (answers_.size() == 2) text.append(50000, 'z');
    if (HandleWrite(h, text.data(), text.size()) != 0) return 2;
    return HandleRead(h, 4096) == 0 ? 3 : 2;
  }
  std::vector<std::string>& answers_;
  std::atomic<int>& closed_;
  std::atomic<int>& connectResult_;
};

class PingManager : public Context_Manager_t {
 public:
  PingManager(Message_Pool_t* mp, Handle_Pool_t* hp) : Context_Manager_t(mp, hp) {}
  ~PingManager() override { stop(); }
  Context_t* allocNewContext(char) override { return new PingContext(this, answers, closed, connectResult); }
  std::vector<std::string> answers;
  std::atomic<int> closed{0};
  std::atomic<int> connectResult{-1};
};

class IpcServed : public ipc_test::IpcTest {
 protected:
  void SetUp() override {
    log_tsk::init(log_tsk::E, false, nullptr, 0, 0);
    messages_.setRetryPauseMs(1);
    handles_.setRetryPauseMs(1);
    name_ = uniqueName("echo");
    server_ = std::make_unique<echo::EchoManager>(&messages_, &handles_, stats_, options_);
    ASSERT_EQ(server_->start(0, 0, nullptr, name_.c_str(), false), 0);
    ASSERT_TRUE(ipc_test::waitFor([&] { return IpcAsyncSocket::isListening(server_.get()); }));
  }
  void TearDown() override {
    server_.reset();
    ipc_test::IpcTest::TearDown();
  }
  size_t openHandles() {
    int counts[10];
    handles_.findLastUse(counts);
    return static_cast<size_t>(counts[8]);
  }

  Message_Pool_t messages_;
  Handle_Pool_t handles_;
  echo::Stats stats_;
  echo::Options options_;
  std::string name_;
  std::unique_ptr<echo::EchoManager> server_;
};

TEST_F(IpcServed, EchoesOverAPlainSocket) {
  // A second listener under a taken name starts nothing.
  {
    Message_Pool_t mp;
    Handle_Pool_t hp;
    echo::Stats st;
    echo::Options op;
    echo::EchoManager other(&mp, &hp, st, op);
    EXPECT_EQ(other.start(0, 0, nullptr, name_.c_str(), false), -2);
  }
  IpcSocket client;
  ExecutionInfo info;
  ASSERT_TRUE(client.connect(&info, name_.c_str(), 20480, false));
  for (size_t n : {5u, 4096u, 60000u}) {
    Message_t out, in;
    out.getForUse(n, 0);
    for (size_t i = 0; i < n; ++i) out.data[i] = static_cast<char>('A' + i % 23);
    ASSERT_TRUE(client.send(&info, &out, 30000));
    in.getForUse(1, 0);
    ASSERT_TRUE(client.receive(&info, &in, 30000));
    ASSERT_EQ(in.transferred, n);
    EXPECT_EQ(std::memcmp(in.data, out.data, n), 0);
  }
  EXPECT_EQ(stats_.accepted.load(), 1);
  client.close(&info, false);
  // The server's context hears the end of the stream and lets its handle go.
  EXPECT_TRUE(ipc_test::waitFor([&] { return stats_.peerClosed.load() == 1 && openHandles() == 0; }));
  EXPECT_EQ(stats_.overlaps.load(), 0);
}

// A close meeting the server's next read, however they interleave, reads
// as the end of the stream, never as a failed read.
TEST_F(IpcServed, EveryCloseReadsAsTheEndOfTheStream) {
  // Clients side by side keep the server's threads busy, which widens the
  // moments where the two can meet.
  constexpr int kClients = 6, kRounds = 60 * kClients;
  std::atomic<int> echoed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      ExecutionInfo info;
      for (int i = 0; i < kRounds / kClients; ++i) {
        IpcSocket client;
        if (!client.connect(&info, name_.c_str(), 20480, false)) continue;
        Message_t out, in;
        out.getForUse(1, 0);
        out.data[0] = 'x';
        in.getForUse(1, 0);
        if (client.send(&info, &out, 30000) && client.receive(&info, &in, 30000)) echoed++;
        client.close(&info, false);
      }
    });
  for (auto& t : clients) t.join();
  ASSERT_EQ(echoed.load(), kRounds);
  EXPECT_TRUE(ipc_test::waitFor([&] { return stats_.peerClosed.load() + stats_.readErrors.load() == kRounds; }));
  EXPECT_EQ(stats_.readErrors.load(), 0);
  EXPECT_EQ(stats_.peerClosed.load(), kRounds);
  EXPECT_TRUE(ipc_test::waitFor([&] { return openHandles() == 0; }));
}

// Makes the meeting of a close and the server's next receive happen every
// time: the channel's second receive is held past its check of the status
// until the close holds the lock it takes next, and the close is held there
// until the receive tried that lock.
class Meeting {
 public:
  Meeting(IPC::MEETING_POINT checked, IPC::MEETING_POINT tried, IPC::MEETING_POINT holds)
      : checked_(checked), tried_(tried), holds_(holds) {
    current_ = this;
    IPC::meetingHook = &Meeting::hook;
  }
  ~Meeting() {
    IPC::meetingHook = nullptr;
    current_ = nullptr;
  }
  bool receiveHeld() {
    std::lock_guard<std::mutex> g(lock_);
    return parked_ != nullptr;
  }
  bool met() {
    std::lock_guard<std::mutex> g(lock_);
    return tried_done_;
  }

 private:
  static void hook(const void* channel, IPC::MEETING_POINT point) {
    if (Meeting* m = current_.load()) m->at(channel, point);
  }
  void at(const void* channel, IPC::MEETING_POINT point) {
    constexpr auto kSafetyNet = std::chrono::seconds(20);
    std::unique_lock<std::mutex> g(lock_);
    if (point == checked_ && parked_ == nullptr && ++checks_[channel] == 2) {
      parked_ = channel;
      changed_.wait_for(g, kSafetyNet, [&] { return closeHolds_; });
    } else if (point == holds_ && channel == parked_ && !closeHolds_) {
      closeHolds_ = true;
      changed_.notify_all();
      changed_.wait_for(g, kSafetyNet, [&] { return tried_done_; });
    } else if (point == tried_ && channel == parked_ && closeHolds_) {
      tried_done_ = true;
      changed_.notify_all();
    }
  }

  static inline std::atomic<Meeting*> current_{nullptr};
  const IPC::MEETING_POINT checked_, tried_, holds_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<const void*, int> checks_;
  const void* parked_ = nullptr;
  bool closeHolds_ = false;
  bool tried_done_ = false;
};

// The same meeting at each lock a receive takes after its check: the
// channel's own, then its shared memory's.
TEST_F(IpcServed, ACloseHoldingTheReceiveLockReadsAsTheEndOfTheStream) {
  struct Case {
    const char* lock;
    IPC::MEETING_POINT checked, tried, holds;
  };
  const Case cases[] = {
      {"the channel's receive lock", IPC::SOCKET_RECEIVE_CHECKED, IPC::SOCKET_RECEIVE_TRIED, IPC::SOCKET_CLOSE_HOLDS},
      {"the shared memory's IO lock", IPC::SIMPLEX_RECEIVE_CHECKED, IPC::SIMPLEX_RECEIVE_TRIED,
       IPC::SIMPLEX_CLOSE_HOLDS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lock);
    const int closedBefore = stats_.peerClosed.load(), errorsBefore = stats_.readErrors.load();
    {
      Meeting meeting(k.checked, k.tried, k.holds);
      ExecutionInfo info;
      IpcSocket client;
      ASSERT_TRUE(client.connect(&info, name_.c_str(), 20480, false));
      Message_t out, in;
      out.getForUse(1, 0);
      out.data[0] = 'x';
      in.getForUse(1, 0);
      ASSERT_TRUE(client.send(&info, &out, 30000));
      ASSERT_TRUE(client.receive(&info, &in, 30000));
      // The server's next receive waits at its lock; then the close comes.
      ASSERT_TRUE(ipc_test::waitFor([&] { return meeting.receiveHeld(); }));
      client.close(&info, false);
      EXPECT_TRUE(ipc_test::waitFor([&] {
        return stats_.peerClosed.load() + stats_.readErrors.load() > closedBefore + errorsBefore;
      }));
      EXPECT_TRUE(meeting.met());
      EXPECT_TRUE(ipc_test::waitFor([&] { return openHandles() == 0; }));
    }
    EXPECT_EQ(stats_.readErrors.load(), errorsBefore);
    EXPECT_EQ(stats_.peerClosed.load(), closedBefore + 1);
  }
}

TEST_F(IpcServed, AnOutgoingHandleOfAnotherManagerIsServed) {
  PingManager client(&messages_, &handles_);
  ASSERT_EQ(client.start(), 0);
  Context_t* ctx = client.newContext(nullptr, 1);
  ASSERT_NE(ctx, nullptr);
  {
    FIND_LOCK_CONTEXT own(&client, ctx->id.load(), Context_t::SIDE_APPLICATION, true, false, false);
    ASSERT_EQ(own.getResult(), 0);
    const uint64_t h = ctx->SocketHandleCreate(nullptr, HND_TYPE_IPC);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(ctx->SocketHandleConnect(h, name_.c_str(), 20480, false), 0);
  }
  ASSERT_TRUE(ipc_test::waitFor([&] { return client.closed.load() == 1; }));
  EXPECT_EQ(client.connectResult.load(), 0);
  ASSERT_EQ(client.answers.size(), 3u);
  EXPECT_EQ(client.answers[0], "ping 0");
  EXPECT_EQ(client.answers[1], "ping 1");
  EXPECT_EQ(client.answers[2], "ping 2" + std::string(50000, 'z'));
  EXPECT_TRUE(ipc_test::waitFor([&] { return stats_.peerClosed.load() == 1 && openHandles() == 0; }));
  EXPECT_EQ(stats_.overlaps.load(), 0);
}

TEST_F(IpcServed, ConnectingToNobodyReachesTheContextAsAFailedConnect) {
  PingManager client(&messages_, &handles_);
  ASSERT_EQ(client.start(), 0);
  Context_t* ctx = client.newContext(nullptr, 1);
  ASSERT_NE(ctx, nullptr);
  {
    FIND_LOCK_CONTEXT own(&client, ctx->id.load(), Context_t::SIDE_APPLICATION, true, false, false);
    const uint64_t h = ctx->SocketHandleCreate(nullptr, HND_TYPE_IPC);
    ASSERT_NE(h, 0u);
    Handle_t* handle = client.findHandle(h);
    ASSERT_NE(handle, nullptr);
    // A write before the connection exists runs no task.
    Message_t* m = client.getMessageLocked(10);
    m->type = MSG_TYPE_WRITE;
    m->handleId = h;
    m->manager = &client;
    EXPECT_EQ(IpcAsyncSocket::process(handle, m), -6);
    m->unlock();
    m->freeForUse();
    const std::string nobody = uniqueName("nobody");
    ASSERT_EQ(ctx->SocketHandleConnect(h, nobody.c_str(), 20480, false), 0);
  }
  ASSERT_TRUE(ipc_test::waitFor([&] { return client.connectResult.load() != -1; }));
  EXPECT_NE(client.connectResult.load(), 0);
  EXPECT_TRUE(ipc_test::waitFor([&] { return openHandles() == 0; }));
}

// With room for one operation at a time, idle connections waiting for
// their next message still leave room for the others' writes.
TEST(IpcLimits, IdleReadsDoNotTakeTheOperationPlaces) {
  log_tsk::init(log_tsk::E, false, nullptr, 0, 0);
  IpcAsyncSocket::maxParalelProcs(1);
  Message_Pool_t messages;
  Handle_Pool_t handles;
  echo::Stats stats;
  echo::Options options;
  const std::string name = uniqueName("limit");
  {
    echo::EchoManager server(&messages, &handles, stats, options);
    ASSERT_EQ(server.start(0, 0, nullptr, name.c_str(), false), 0);
    ASSERT_TRUE(ipc_test::waitFor([&] { return IpcAsyncSocket::isListening(&server); }));
    IpcSocket first, second;
    ExecutionInfo info;
    ASSERT_TRUE(first.connect(&info, name.c_str(), 20480, false));
    ASSERT_TRUE(second.connect(&info, name.c_str(), 20480, false));
    ASSERT_TRUE(ipc_test::waitFor([&] { return stats.accepted.load() == 2; }));
    for (IpcSocket* s : {&second, &first}) {
      Message_t out, in;
      out.getForUse(4, 0);
      std::memcpy(out.data, "ping", 4);
      in.getForUse(1, 0);
      ASSERT_TRUE(s->send(&info, &out, 30000));
      ASSERT_TRUE(s->receive(&info, &in, 30000));
      EXPECT_EQ(std::string(in.data, in.transferred), "ping");
    }
    first.close(&info, false);
    second.close(&info, false);
    EXPECT_TRUE(ipc_test::waitFor([&] { return stats.peerClosed.load() == 2; }));
  }
  EXPECT_TRUE(ipc_test::leftovers().empty());
}

}  // namespace
