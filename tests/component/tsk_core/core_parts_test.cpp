// Messages, handles, context locking and bind addresses without a listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo_fixture.h"
#include "tsk/lnx_socket.h"

namespace {

using namespace echo;

// Drives the message pool, the handles, the context locking and the address helpers by direct
// calls, with no network traffic. A pool message goes through the same cycle throughout:
// getMessageLocked gives it out locked under a new id, unlock lets other threads reach it, and
// freeForUse returns it so that the old id finds nothing. The handle tests tie messages to a
// handle by its id and watch what a close does with them; the context tests lock contexts through
// an EchoManager. The socket family is a process-wide setting, so the tests that change it set it
// again before they end.
TEST(MessagePool, IdsStartAtOneAndWrapAfterTheLargestSignedValue) {
  Message_Pool_t pool;
  Message_t* m = pool.getMessageLocked(0);
  EXPECT_EQ(1u, m->id.load());
  m->unlock();
  m->freeForUse();
  // The next id is the last one plus one: 2147483646 gives 2147483647, and the request after that
  // starts again at 1. Zero is skipped.
  pool.setLastIdForTest(2147483646);
  m = pool.getMessageLocked(0);
  EXPECT_EQ(2147483647u, m->id.load());
  m->unlock();
  m->freeForUse();
  m = pool.getMessageLocked(0);
  EXPECT_EQ(1u, m->id.load());
  m->unlock();
  m->freeForUse();
  EXPECT_EQ(1, pool.size());  // the same message served every request
}

// A buffer of up to INLINE_SIZE bytes lies inside the message itself, a longer one elsewhere. The
// cases sit on both sides of that limit, because an error of one would show only there.
TEST(MessagePool, BufferRule) {
  Message_Pool_t pool;
  struct Case {
    unsigned long len;
    bool inlineBuffer;
  } cases[] = {{1, true}, {Message_t::INLINE_SIZE, true}, {Message_t::INLINE_SIZE + 1, false}, {1 << 20, false}};
  for (const Case& c : cases) {
    Message_t* m = pool.getMessageLocked(c.len);
    EXPECT_EQ(c.len, m->bufferSize);
    EXPECT_EQ(c.inlineBuffer, m->data == m->inlineBuffer) << c.len;
    // This writes one byte past bufferSize, so even a message of exactly INLINE_SIZE needs
    // INLINE_SIZE + 1 bytes of room inside it.
    m->data[c.len] = 0;  // room for the terminating zero
    m->unlock();
    m->freeForUse();
    EXPECT_EQ(nullptr, m->data);
    EXPECT_EQ(0u, m->bufferSize);
  }
  // A request for no bytes gets a null data pointer, not the inline buffer, so callers must not
  // write to it.
  Message_t* none = pool.getMessageLocked(0);
  EXPECT_EQ(nullptr, none->data);
  none->unlock();
  none->freeForUse();
}

// A socket read's buffer is taken when its bytes arrive: until then the
// message holds an empty text and no room; freeing it first forgets the
// length, so the next use of the message starts without one.
TEST(MessagePool, ADeferredReadTakesItsBufferWhenItsBytesArrive) {
  Message_Pool_t pool;
  const unsigned long lens[] = {1, Message_t::INLINE_SIZE, Message_t::INLINE_SIZE + 1, 20480};
  for (unsigned long len : lens) {
    SCOPED_TRACE(len);
    // The message is taken with length 0, so that deferBuffer alone decides how much room it gets
    // later.
    Message_t* m = pool.getMessageLocked(0);
    m->deferBuffer(len);
    EXPECT_EQ(0u, m->bufferSize);
    ASSERT_NE(nullptr, m->data);
    EXPECT_STREQ("", m->data);
    m->takeDeferredBuffer();
    EXPECT_EQ(len, m->bufferSize);
    EXPECT_EQ(len <= Message_t::INLINE_SIZE, m->data == m->inlineBuffer);
    memset(m->data, 'x', len + 1);  // the bytes and the terminating zero
    // The pointer is kept to show that a second take neither moves the buffer nor changes its
    // size.
    char* const taken = m->data;
    m->takeDeferredBuffer();  // taken once only
    EXPECT_EQ(taken, m->data);
    EXPECT_EQ(len, m->bufferSize);
    m->unlock();
    m->freeForUse();
    EXPECT_EQ(nullptr, m->data);
    EXPECT_EQ(0u, m->bufferSize);

    // Freed before its bytes came (a time-out, a close).
    m = pool.getMessageLocked(0);
    m->deferBuffer(len);
    m->unlock();
    m->freeForUse();
    EXPECT_EQ(nullptr, m->data);
    // The pool serves the same message again, as its size of 1 at the end shows. A length left
    // over from the deferred read would therefore appear here as a buffer nobody asked for.
    m = pool.getMessageLocked(0);
    m->takeDeferredBuffer();
    EXPECT_EQ(0u, m->bufferSize);
    EXPECT_EQ(nullptr, m->data);
    m->unlock();
    m->freeForUse();
  }
  EXPECT_EQ(1, pool.size());
}

TEST(MessagePool, BusyMessagesGrowThePoolAndFreeOnesAreReused) {
  Message_Pool_t pool;
  // Unlocking does not give a message back. It stays busy until freeForUse, which is why the
  // second request has to grow the pool.
  Message_t* a = pool.getMessageLocked(10);
  a->unlock();
  Message_t* b = pool.getMessageLocked(10);
  b->unlock();
  EXPECT_NE(a, b);
  EXPECT_EQ(2, pool.size());
  // The id is read before the message is given back, because its next use carries another one.
  // Here a has id 1, b has 2, and c is the same object as a under id 3, so a late event for id 1
  // finds nothing instead of reaching the new user.
  const uint64_t oldId = a->id.load();
  a->freeForUse();
  Message_t* c = pool.getMessageLocked(10);
  c->unlock();
  EXPECT_EQ(a, c);
  EXPECT_NE(oldId, c->id.load());
  EXPECT_EQ(nullptr, pool.findMessage(oldId));
  EXPECT_EQ(c, pool.findMessage(c->id.load()));
  b->freeForUse();
  c->freeForUse();
}

// A message still in use (a read waiting on an idle connection) while 65,536
// more ids are handed out shares its index slot with a new one: both are
// found by their ids, in either order of giving them back.
TEST(MessagePool, MessagesWhoseIdsShareAnIndexSlotAreBothFound) {
  for (const bool olderFirst : {true, false}) {
    Message_Pool_t pool;
    Message_t* older = pool.getMessageLocked(10);
    older->unlock();
    const uint64_t a = older->id.load();
    // With a = 1 the last id becomes 65536 and the next message gets 65537, which is a + 65536.
    // Setting the counter saves handing out all the ids between.
    pool.setLastIdForTest(a + 65535);
    Message_t* newer = pool.getMessageLocked(10);
    newer->unlock();
    const uint64_t b = newer->id.load();
    ASSERT_EQ(a + 65536, b);
    EXPECT_EQ(older, pool.findMessage(a));
    EXPECT_EQ(newer, pool.findMessage(b));
    // An id that was not handed out gives null, even though its neighbours are in use.
    EXPECT_EQ(nullptr, pool.findMessage(a + 1));
    Message_t* first = olderFirst ? older : newer;
    Message_t* second = olderFirst ? newer : older;
    // Both ids are saved first, since the lookups below need them after the messages are given
    // back.
    const uint64_t firstId = first->id.load();
    const uint64_t secondId = second->id.load();
    first->freeForUse();
    EXPECT_EQ(nullptr, pool.findMessage(firstId)) << olderFirst;
    EXPECT_EQ(second, pool.findMessage(secondId)) << olderFirst;
    second->freeForUse();
    EXPECT_EQ(nullptr, pool.findMessage(secondId)) << olderFirst;
  }
}

// A thread keeps the messages it gave back for one pool only: pools used in
// turns by one thread still reuse their own, and a pool that is gone leaves
// nothing behind that a new pool (perhaps at the same address) could take.
TEST(MessagePool, AThreadsGivenBackMessagesServeOnlyTheirOwnPool) {
  // The two pools alternate on one thread, so messages kept by that thread for the wrong pool
  // would either turn up in the other pool or force it to grow. After 50 rounds each must still
  // own a single message.
  Message_Pool_t a, b;
  for (int round = 0; round < 50; ++round)
    for (Message_Pool_t* pool : {&a, &b}) {
      Message_t* m = pool->getMessageLocked(8);
      m->unlock();
      EXPECT_EQ(m, pool->findMessage(m->id.load()));
      m->freeForUse();
    }
  EXPECT_EQ(1, a.size());
  EXPECT_EQ(1, b.size());
  for (int round = 0; round < 3; ++round) {
    auto gone = std::make_unique<Message_Pool_t>();
    Message_t* old = gone->getMessageLocked(8);
    old->unlock();
    old->freeForUse();
    // The pool goes away while this thread may still remember the message just given back. The
    // fresh pool must then make a message of its own, which its size of 1 shows.
    gone.reset();
    Message_Pool_t fresh;
    Message_t* m = fresh.getMessageLocked(8);
    m->unlock();
    EXPECT_EQ(1, fresh.size());
    m->freeForUse();
  }
}

TEST(MessagePool, ClaimingLeavesAMessageThatAnotherThreadHandlesAlone) {
  Message_Pool_t pool;
  Message_t* m = pool.getMessageLocked(16);
  m->unlock();
  EXPECT_FALSE(m->setRollbackPosted());  // only a Handled message goes back to Posted
  // Finding and claiming are one step: the message turns from Posted to Handled, and the caller
  // that got the pointer is the one that owns it.
  EXPECT_EQ(m, pool.findMessageHandled(m->id.load()));
  EXPECT_EQ(MSG_STATUS_HANDLED, m->status());
  // A racing event for the same message (its receive timer) gets nothing and
  // must not give the message back while the first thread uses it.
  EXPECT_EQ(nullptr, pool.findMessageHandled(m->id.load()));
  EXPECT_EQ(MSG_STATUS_HANDLED, m->status());
  // Giving back by trial fails while the message is Handled. The owner first rolls it back to
  // Posted and then frees it.
  EXPECT_FALSE(m->tryFreeForUse());
  EXPECT_TRUE(m->setRollbackPosted());
  m->freeForUse();
  EXPECT_EQ(nullptr, pool.findMessageHandled(m->id.load()));
}

TEST(MessagePool, JsonReportListsMessagesThenCounters) {
  Message_Pool_t pool;
  Message_t* m = pool.getMessageLocked(30000);
  // The type decides the counter: a posted accept counts under PostedInAccept and leaves Posted at
  // 0.
  m->type = MSG_TYPE_ACCEPT;
  m->unlock();
  std::string text;
  pool.info(text, true);
  // The whole text is compared, so key order and quoting are part of the format: ids and sizes in
  // the list are quoted, the counters are bare numbers. DataSize and BufferMemory give the 30000
  // bytes asked for, without the extra byte for the terminating zero.
  EXPECT_EQ("\"MessagePool\":{\"Messages\":[{\"Id\":\"1\",\"HandleId\":\"0\",\"IoResult\":0,\"Type\":1,\"Size\":\"0\","
            "\"DataSize\":\"30000\",\"Status\":1}],\"Free\":0,\"PostedInAccept\":1,\"Posted\":0,\"Handled\":0,"
            "\"Total\":1,\"BufferMemory\":30000}",
            text);
  m->freeForUse();
}

// Gives each test one handle without a socket type and a way to bind messages to it. The handles
// are declared after the messages and so are destroyed first, while the messages they may point to
// still exist.
class HandleClose : public ::testing::Test {
 protected:
  void SetUp() override {
    handles_.setRetryPauseMs(1);
    messages_.setRetryPauseMs(1);
    h_ = handles_.getHandleToUse(HND_ACCEPT, HND_TYPE_NONE);
  }
  // Binds both ways, the id in the message and the message in the handle's list, as a close looks
  // through that list. The message stays locked until both are set.
  Message_t* post() {
    Message_t* m = messages_.getMessageLocked(8);
    m->type = MSG_TYPE_READ;
    m->handleId = h_->id.load();
    h_->messages.push_back(m);  // bound without an operation behind it
    m->unlock();
    return m;
  }
  Message_Pool_t messages_;
  Handle_Pool_t handles_;
  Handle_t* h_ = nullptr;
};

// The second argument of Close is the force. Without it, a message in a handler's hands makes
// Close return false and leaves the state as it was. A forced close succeeds but does not take the
// message away, so the test still gives it back itself.
TEST_F(HandleClose, AHandledMessageKeepsTheHandleOpenUnlessForced) {
  Message_t* m = post();
  ASSERT_TRUE(m->setHandled());
  EXPECT_FALSE(h_->Close(false, false));
  EXPECT_EQ(HND_ACCEPT, h_->state.load());
  EXPECT_TRUE(h_->Close(false, true));
  EXPECT_EQ(HND_CLOSE, h_->state.load());
  EXPECT_TRUE(h_->Close(false, true));  // again: nothing to do
  m->freeForUse();
}

// A posted message has no handler that would return it, so the close does so and clears its handle
// id. The test must not free it a second time.
TEST_F(HandleClose, APostedMessageIsGivenBackWhenItsHandleCloses) {
  Message_t* m = post();
  EXPECT_TRUE(h_->Close(false, true));
  EXPECT_EQ(MSG_STATUS_FREE, m->status());
  EXPECT_EQ(0u, m->handleId.load());
}

// The handle object is reused, so a pointer alone can't tell the old connection from the new one.
// The id can: the old one finds nothing from the close on.
TEST_F(HandleClose, AClosedHandleIsTakenAgainUnderANewId) {
  const uint64_t oldId = h_->id.load();
  EXPECT_EQ(h_, handles_.findHandle(oldId));
  ASSERT_TRUE(h_->Close(false, true));
  EXPECT_EQ(nullptr, handles_.findHandle(oldId));
  Handle_t* again = handles_.getHandleToUse(HND_ACCEPT, HND_TYPE_TCP);
  EXPECT_EQ(h_, again);
  EXPECT_NE(oldId, again->id.load());
  EXPECT_EQ(again, handles_.findHandleToUse(again->id.load()));
  EXPECT_EQ(1, handles_.size());
  again->Close(false, true);
}

// addMessage compares the message's handle id with its own and returns -1 on a mismatch without
// queueing. The message then still belongs to the caller, who unlocks and frees it.
TEST_F(HandleClose, PostingAMessageOfAnotherHandleIsRefused) {
  Message_t* m = messages_.getMessageLocked(8);
  m->type = MSG_TYPE_WRITE;
  m->handleId = h_->id.load() + 1;
  EXPECT_EQ(-1, h_->addMessage(m));
  EXPECT_EQ(0u, h_->messageCount());
  EXPECT_EQ(0, h_->addMessage(nullptr));  // an empty write queue: nothing to start
  m->handleId = 0;
  m->unlock();
  m->freeForUse();
}

// What a close owes the peer of a write cut short: the rest of the first
// write begun and nothing else, and whether anything made was dropped (a TLS
// close_notify may follow only when nothing was).
TEST_F(HandleClose, AWriteCutShortOwesItsOwnRestAndNothingQueuedAfterIt) {
  char path[] = "/tmp/tessaro-tail-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The name goes at once and the open descriptor keeps the file alive, so nothing stays in /tmp
  // even if an assertion ends the test early.
  unlink(path);
  // Each byte's digit equals its offset, so an expected rest shows directly where sending has to
  // resume.
  ASSERT_EQ(10, pwrite(file, "0123456789", 10, 0));
  struct Write {
    const char* head;
    bool fileTail;  // a tail of "3456789" (from the file's byte 3), else none
    // Counts through the head and then the file's tail. With head "AB" and 4 sent, two tail bytes
    // are gone and "56789" is left; with 1 sent, the rest is "B" plus the whole tail.
    int32_t sent;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    bool failed;  // the first write failed (the idle rule's write timer)
    const char* rest;
    // False as soon as a whole write is lost, either one queued behind the first or a first one
    // that failed with no byte sent. Such a write is not owed, as the peer has seen none of it.
    bool nothingDropped;
  } cases[] = {
      {"in flight, alone", {{"ABCDEFGH", false, 3}}, false, "DEFGH", true},
      {"in flight, one queued after", {{"ABCDEFGH", false, 3}, {"IJ", false, 0}}, false, "DEFGH", false},
      {"failed, one queued after", {{"ABCDEFGH", false, 5}, {"IJ", false, 0}}, true, "FGH", false},
      {"failed, alone", {{"ABCDEFGH", false, 5}}, true, "FGH", true},
      {"failed before its first byte", {{"ABCDEFGH", false, 0}}, true, "", false},
      {"cut in its file's tail", {{"AB", true, 4}}, true, "56789", true},
      {"cut in its head, before a file's tail", {{"AB", true, 1}}, false, "B3456789", true},
      {"all sent, nothing queued", {{"ABCDEFGH", false, 8}}, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle_t* h = handles_.getHandleToUse(HND_ACCEPT, HND_TYPE_NONE);
    ASSERT_NE(nullptr, h);
    std::vector<Message_t*> ms;
    for (const Write& w : c.writes) {
      Message_t* m = messages_.getMessageLocked(16);
      m->type = MSG_TYPE_WRITE;
      m->handleId = h->id.load();
      // The message was taken with 16 bytes of room; bufferSize is lowered to the head's length so
      // that only the text counts as data.
      m->bufferSize = strlen(w.head);
      memcpy(m->data, w.head, m->bufferSize);
      if (w.fileTail) {
        m->tailFile = file;
        m->tailOffset = 3;
        m->tailSize = 7;
      }
      m->sent = w.sent;
      h->addMessage(m);  // queued; no socket type sends nothing
      m->unlock();
      ms.push_back(m);
    }
    // The type is set only after queueing, because adding a write to a TCP handle could start a
    // real send. From here on the handle is treated as a connection with a write under way.
    h->type = HND_TYPE_TCP;
    if (c.failed) {
      ms.front()->IoResult = ETIMEDOUT;
      EXPECT_EQ(0, h->writeCompleted(ms.front()));
      EXPECT_TRUE(h->writeFailed.load());
      // The failed write has left the queue and those behind it stay unsent: two writes leave a
      // length of 1.
      EXPECT_EQ(c.writes.size() - 1, h->writeQueueLength());
    }
    std::string rest;
    EXPECT_EQ(c.nothingDropped, h->takeOwed(rest));
    EXPECT_EQ(c.rest, rest);
    // There is no socket behind this handle, so it is closed as the type it was made with.
    h->type = HND_TYPE_NONE;
    EXPECT_TRUE(h->Close(false, true));
    for (Message_t* m : ms) {
      // The descriptor is shared by the cases and closed once after the loop, so the messages let
      // go of it.
      m->tailFile = -1;
      m->tailSize = 0;
      m->freeForUse();
    }
  }
  close(file);
}

// Runs a started manager with one idle context. The pools are members and the manager is a plain
// pointer, because it has to be gone before the pools it uses.
class ContextLocking : public ::testing::Test {
 protected:
  void SetUp() override {
    messages_.setRetryPauseMs(1);
    handles_.setRetryPauseMs(1);
    manager_ = new EchoManager(&messages_, &handles_, stats_, options_);
    ASSERT_EQ(0, manager_->start(0, 0, nullptr, nullptr, false));
    ctx_ = manager_->newContext(nullptr, 0);
    ASSERT_NE(nullptr, ctx_);
  }
  // Deleting the manager stops it first, in its destructor. This happens before the fixture's
  // members, the pools among them, are destroyed.
  void TearDown() override { delete manager_; }

  Message_Pool_t messages_;
  Handle_Pool_t handles_;
  Stats stats_;
  Options options_;
  EchoManager* manager_ = nullptr;
  Context_t* ctx_ = nullptr;
};

// The result codes seen here are 0 for a lock obtained, 1 for no such context, 2 for one busy on
// another thread, 4 for one already running on the asking thread and 6 for no manager.
TEST_F(ContextLocking, TakenContextRunsAndComesBackIdle) {
  const uint64_t id = ctx_->id.load();
  {
    // The lock lasts as long as this object. Its destructor at the closing brace returns the
    // context to idle, so the inner scope must end before that is checked.
    CONTEXT_TO_RUN run(manager_, id, Context_t::SIDE_APPLICATION, false, true, false);
    ASSERT_EQ(0, run.getResult());
    EXPECT_EQ(CTX_RUNNING, ctx_->status.load());
    // The holder asking again finds it running.
    FIND_LOCK_CONTEXT again(manager_, id, Context_t::SIDE_TOSKEL, true, false, false);
    EXPECT_EQ(4, again.getResult());
    // Another thread trying gets "busy" at once.
    int other = -1;
    // The join comes before the result is read, so the plain int needs no further protection.
    std::thread([&] {
      FIND_LOCK_CONTEXT t(manager_, id, Context_t::SIDE_APPLICATION, true, true, false);
      other = t.getResult();
    }).join();
    EXPECT_EQ(2, other);
  }
  EXPECT_EQ(CTX_IDLE, ctx_->status.load());
  FIND_LOCK_CONTEXT none(manager_, 12345, Context_t::SIDE_TOSKEL, true, false, false);
  EXPECT_EQ(1, none.getResult());
  FIND_LOCK_CONTEXT noManager(nullptr, id, Context_t::SIDE_TOSKEL, true, false, false);
  EXPECT_EQ(6, noManager.getResult());
}

// The loop mixes values that end a context with values that mean nothing, and both free it. Only
// the continue result, checked last, leaves the context idle for its next message.
TEST_F(ContextLocking, InvalidResultsCloseTheContextLikeFinishedOnes) {
  for (int r : {0, 4, -1, 1, 2}) {
    Context_t* c = manager_->newContext(nullptr, 0);
    const uint64_t id = c->id.load();
    manager_->verifyExecution(c, static_cast<Toskel::Context_Evaluate_e>(r));
    EXPECT_EQ(CTX_FREE, c->status.load()) << r;
    // The raw value stays readable after the context is freed, even one outside the enum's names.
    EXPECT_EQ(r, c->getLastEvaluate());
    FIND_LOCK_CONTEXT gone(manager_, id, Context_t::SIDE_TOSKEL, true, false, false);
    EXPECT_EQ(1, gone.getResult()) << r;  // free contexts have id 0
  }
  manager_->verifyExecution(ctx_, Toskel::CONTEXT_EVALUATE_CONTINUE);
  EXPECT_EQ(CTX_IDLE, ctx_->status.load());
}

// A context's number is its id negated in 64 bits: the largest id gives 1, the one below it 2, and
// id 0 stays 0. Numbers are padded to three digits and grow beyond that when needed, as 100001
// does.
TEST_F(ContextLocking, IdsCountDownAndPrintAsContextNumbers) {
  Context_t* next = manager_->newContext(nullptr, 0);
  EXPECT_EQ(ctx_->id.load() - 1, next->id.load());
  EXPECT_EQ(~manager_->getIdOffset(), ctx_->id.load());
  EXPECT_EQ("ctx:001", Super_Context::contextNumber(~0ULL));
  EXPECT_EQ("ctx:002", Super_Context::contextNumber(~0ULL - 1));
  EXPECT_EQ("ctx:100001", Super_Context::contextNumber(~0ULL - 100000));
  EXPECT_EQ("ctx:000", Super_Context::contextNumber(0));
  // The two refusals have different codes: 2 for a negative time, 1 for a handle id that isn't
  // known.
  EXPECT_EQ(2, ctx_->HandleSetReceiveTimeout(1, -1));
  EXPECT_EQ(1, ctx_->HandleSetReceiveTimeout(987654, 5));
}

TEST(SocketFamilyBind, BuildsTheBindAddressOfTheServerFamily) {
  // The IPv6 structure serves as the buffer for both families because it is the larger one; len
  // tells how much of it counts, 16 bytes for IPv4 and 28 for IPv6.
  sockaddr_in6 a{};
  unsigned len = 0;
  int error = 0;
  ASSERT_TRUE(SocketFamilyBind(&a, len, "127.0.0.1", 8080, error));
  EXPECT_EQ(16u, len);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&a);
  // The port follows the two family bytes in network order: 8080 is 0x1F90, so 0x1F comes first.
  EXPECT_EQ(0x1F, bytes[2]);
  EXPECT_EQ(0x90, bytes[3]);
  EXPECT_FALSE(SocketFamilyBind(&a, len, "not an address", 80, error));
  EXPECT_NE(0, error);
  ASSERT_TRUE(SocketFamilyBind(&a, len, "", 80, error));
  EXPECT_EQ(htonl(INADDR_ANY), reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr);
  // The address text is read by the family set for the server, so "::1" needs this switch. It is
  // set back below for the tests that follow.
  SocketSetFamilyServer(AF_INET6);
  ASSERT_TRUE(SocketFamilyBind(&a, len, "::1", 80, error));
  EXPECT_EQ(28u, len);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&a.sin6_addr));
  SocketSetFamilyServer(AF_INET);
  EXPECT_FALSE(SocketSetFamilyServer(AF_UNSPEC));
  EXPECT_EQ(AF_INET, IPV_familyServer);
}

// The server side takes IPv4 and IPv6, while the client side also takes AF_UNSPEC. A refused value
// does not keep the earlier choice but falls back to IPv4, so the order of the rows matters.
TEST(SocketFamily, EachSideKeepsTheFamiliesItTakesElseIpv4) {
  struct {
    bool server;
    int family;
    bool taken;
    int kept;
  } const cases[] = {
      // Each refusal follows an IPv6 choice, so that falling back shows.
      {true, AF_INET6, true, AF_INET6},  {true, AF_INET, true, AF_INET},
      {true, AF_INET6, true, AF_INET6},  {true, AF_UNSPEC, false, AF_INET},
      {true, AF_INET6, true, AF_INET6},  {true, 99, false, AF_INET},
      {false, AF_INET6, true, AF_INET6}, {false, AF_UNSPEC, true, AF_UNSPEC},
      {false, AF_INET, true, AF_INET},   {false, AF_INET6, true, AF_INET6},
      {false, -1, false, AF_INET},
  };
  // Both settings outlive the test, so they are saved here and restored at the end, whatever the
  // last row left.
  const int server = IPV_familyServer, client = IPV_familyClient;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server ? "server " : "client ") + std::to_string(c.family));
    EXPECT_EQ(c.taken, c.server ? SocketSetFamilyServer(c.family) : SocketSetFamilyClient(c.family));
    EXPECT_EQ(c.kept, c.server ? IPV_familyServer : IPV_familyClient);
  }
  SocketSetFamilyServer(server);
  SocketSetFamilyClient(client);
}

}  // namespace

// The expected text comes from inet_ntop, so the helper must spell addresses as the system does,
// including the shortened and the IPv4-mapped IPv6 forms.
TEST(HostAddress, TextsOfIpv4AndIpv6EndsAndTheirPorts) {
  struct Case {
    const char* address;
    uint16_t port;
  } const cases[] = {{"0.0.0.1", 1},           {"127.0.0.1", 8080},        {"10.20.30.40", 65535},
                     {"255.255.255.255", 443}, {"192.168.100.9", 80},      {"::1", 9},
                     {"fe80::1:2", 12345},     {"::ffff:10.0.0.7", 5000}};
  for (const Case& c : cases) {
    sockaddr_storage s{};
    char expected[INET6_ADDRSTRLEN] = "";
    if (std::strchr(c.address, ':') == nullptr) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(c.port);
      ASSERT_EQ(1, inet_pton(AF_INET, c.address, &v4->sin_addr));
      inet_ntop(AF_INET, &v4->sin_addr, expected, sizeof expected);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(c.port);
      ASSERT_EQ(1, inet_pton(AF_INET6, c.address, &v6->sin6_addr));
      inet_ntop(AF_INET6, &v6->sin6_addr, expected, sizeof expected);
    }
    char host[64], port[8];
    ASSERT_EQ(0, Context_t::getHostAddress(reinterpret_cast<sockaddr*>(&s), host, sizeof host, port, sizeof port));
    EXPECT_STREQ(expected, host) << c.address;
    EXPECT_EQ(std::to_string(c.port), port) << c.address;
    // Short buffers get what fits, always ended.
    char small[5], tiny[3];
    ASSERT_EQ(0, Context_t::getHostAddress(reinterpret_cast<sockaddr*>(&s), small, sizeof small, tiny, sizeof tiny));
    EXPECT_EQ(std::string(expected).substr(0, 4), small) << c.address;
    EXPECT_EQ(std::to_string(c.port).substr(0, 2), tiny) << c.address;
  }
  // Port 0 is no address.
  sockaddr_in none{};
  none.sin_family = AF_INET;
  // Both buffers start unset, so the check on host shows that the failing call itself writes an
  // empty text.
  char host[64], port[8];
  EXPECT_EQ(-1, Context_t::getHostAddress(reinterpret_cast<sockaddr*>(&none), host, sizeof host, port, sizeof port));
  EXPECT_STREQ("", host);
}
