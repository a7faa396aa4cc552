/*
 * Checks the thread list: linking, lookup, counting, visiting, shutdown order and the clearing of
 * user messages. Apart from the shutdown test, the listed thread objects never run, so what the
 * list reports follows from flags set by hand. Nodes have their own locks and stay in the list for
 * reuse after Unlink, so some tests hold a node's lock on a second thread to see what the list
 * does then. Objects on the stack are unlinked before they go out of scope, since the nodes point
 * at them.
 */
#include "lib_base/threadlist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_thread.h"

namespace {

// A thread object that is never started: the list only sees its flags.
struct Idle : TestThread {
  // bStarted is set by hand because lookups and counts skip threads that have not started; the id
  // serves as the search key.
  Idle(tThreadList* list, eThreadType type = ttThread, unsigned int id = 0) : TestThread(list, 0, nullptr, type) {
    bStarted = 1;
    nThreadId = id;
  }
};

// Counts free nodes too, which is how a test tells a reused node from an appended one.
int NodeCount(tThreadList& list) {
  int n = 0;
  for (tThreadNode* node = list.pHead; node != nullptr; node = node->pNext.load()) ++n;
  return n;
}

TEST(ThreadList, LinkReusesFreeNodesAndPassesOverBusyOnes) {
  QuickList list;
  Idle a(&list, ttThread, 101), b(&list, ttThread, 102);
  list.Link(&a);
  EXPECT_EQ(NodeCount(list), 1);  // the constructor's node
  EXPECT_EQ(a.pNode, list.pHead);
  EXPECT_EQ(a.bLinked.load(), 1);
  list.Unlink(&a);
  EXPECT_EQ(a.bLinked.load(), 0);
  EXPECT_EQ(list.pHead->pThread, nullptr);
  list.Link(&b);
  EXPECT_EQ(NodeCount(list), 1);  // reused, not appended

  // A free node whose lock another thread holds is passed over.
  list.Unlink(&b);
  TestEvent held, release;
  std::thread holder([&] {
    list.pHead->Enter();
    held.Set();
    release.Wait();
    list.pHead->Exit();
  });
  // Link may run only once the head is certainly locked; otherwise it could take the free node and
  // the count would stay 1.
  held.Wait();
  list.Link(&a);
  release.Set();
  holder.join();
  EXPECT_EQ(NodeCount(list), 2);
  EXPECT_EQ(a.pNode, list.pTail);
  EXPECT_EQ(list.pHead->pThread, nullptr);
  list.Unlink(&a);
}

TEST(ThreadList, FindsAndCountsOnlyStartedThreadsNotTerminated) {
  QuickList list;
  Idle a(&list, ttThread, 201), b(&list, ttHttpThread, 202), c(&list, ttHttpThread, 203);
  c.bStarted = 0;
  for (Idle* t : {&a, &b, &c}) list.Link(t);
  EXPECT_EQ(list.FindThread(201u), &a);
  EXPECT_EQ(list.FindThread(203u), nullptr);  // not started
  EXPECT_EQ(list.FindThread(ttHttpThread), &b);
  EXPECT_EQ(list.ThreadCount(), 2u);
  EXPECT_EQ(list.ThreadCount(ttHttpThread), 1u);
  // The node comes back locked, so its thread cannot be unlinked by others meanwhile; the caller
  // has to call Exit.
  tThreadNode* node = list.FindThreadWithLock(202u);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->pThread, &b);
  node->Exit();

  // Terminate sets the flag even on a thread that never ran, and b drops out of lookups and counts
  // while it is still linked.
  b.Terminate(0);
  EXPECT_EQ(list.FindThread(202u), nullptr);
  EXPECT_EQ(list.ThreadCount(), 1u);
  for (Idle* t : {&a, &b, &c}) list.Unlink(t);
}

TEST(ThreadList, CountsPerTypeAndReportsHandleTypes) {
  QuickList list;
  std::string empty;
  {
    tString out;
    EXPECT_EQ(list.ThreadCountType(out), 0u);
    EXPECT_STREQ(out.c_str(), "                 Total Threads ... 0\n");
  }
  Idle a(&list, ttThread, 301), b(&list, ttRmtSockThread, 302), c(&list, ttRmtSockThread, 303);
  for (Idle* t : {&a, &b, &c}) list.Link(t);
  // The report is appended to the text passed in, and types without threads get no line.
  tString out("before\n");
  EXPECT_EQ(list.ThreadCountType(out), 3u);
  EXPECT_STREQ(out.c_str(),
               "before\n"
               "                 Total Threads ... 3\n"
               "                        Thread ... 1\n"
               "                 RmtSockThread ... 2\n");
  // Just the ids of the ttRmtSockThread entries are returned; the plain thread 301 is left out.
  tAutoArray<unsigned int> ids;
  list.getThreadHandleList(ids);
  ASSERT_EQ(ids.Count(), 2);
  EXPECT_EQ(*ids[0], 302u);
  EXPECT_EQ(*ids[1], 303u);
  for (Idle* t : {&a, &b, &c}) list.Unlink(t);
}

TEST(ThreadList, TypeNames) {
  // 42 is the last type with a name; 43 and -1 fall just outside the table on either side.
  struct Case {
    int type;
    const char* name;
  } cases[] = {{0, "Thread"}, {14, "DizoRizada"}, {39, "4GLJobThread"}, {42, "RestServerThread"},
               {43, "*** UNKNOW ***"}, {-1, "*** UNKNOW ***"}};
  for (const Case& c : cases) EXPECT_STREQ(tThreadList::ThreadTypeStr(eThreadType(c.type)), c.name) << c.type;
}

// Visitor for the ForAll calls. It sets count instead of adding to it, so the total shows how the
// list combines the visits; returning 0 lets the walk go on.
unsigned char AddId(tThread* thread, void* pointer, int32_t& count, unsigned char flag) {
  count = static_cast<int32_t>(thread->nThreadId.load()) + flag;
  static_cast<std::vector<tThread*>*>(pointer)->push_back(thread);
  return 0;
}

TEST(ThreadList, ForAllVisitsFreeNodesOnlyAndStopsAfterClear) {
  QuickList list;
  Idle a(&list, ttThread, 10), b(&list, ttThread, 20);
  list.Link(&a);
  list.Link(&b);
  std::vector<tThread*> seen;
  // The visits yield 10 + 1 and 20 + 1, and the list adds them up to 32.
  EXPECT_EQ(list.ForAll(AddId, &seen, 1), 32u);
  EXPECT_EQ(seen.size(), 2u);

  TestEvent held, release;
  std::thread holder([&] {
    a.pNode->Enter();
    held.Set();
    release.Wait();
    a.pNode->Exit();
  });
  held.Wait();
  seen.clear();
  // The locked node is skipped instead of waited for, so only b's 20 arrives. Waiting would hang,
  // as the holder is released after this call.
  EXPECT_EQ(list.ForAllTryLock(AddId, &seen, 0), 20u);
  release.Set();
  holder.join();
  EXPECT_EQ(seen, std::vector<tThread*>{&b});

  list.Unlink(&a);
  list.Unlink(&b);
  // The clearing state outlasts the call: a thread linked afterwards is no longer visited.
  list.clear();
  EXPECT_EQ(list.Clearing(), 1);
  list.Link(&a);
  seen.clear();
  EXPECT_EQ(list.ForAll(AddId, &seen, 0), 0u);
  EXPECT_TRUE(seen.empty());
  list.Unlink(&a);
}

// Records, when asked to terminate, whether the marked thread had gone.
class OrderedThread : public TestThread {
 public:
  using TestThread::TestThread;
  // Looks before passing the request on: a null pThread in the other node means that thread has
  // already unlinked itself. The node's lock keeps the pointer steady during the look.
  void Terminate(unsigned char force) override {
    if (otherNode != nullptr) {
      otherNode->Enter();
      otherGoneFirst = otherNode->pThread == nullptr;
      otherNode->Exit();
    }
    TestThread::Terminate(force);
  }
  tThreadNode* otherNode = nullptr;  // the marked thread's node
  std::atomic<bool> otherGoneFirst{false};
};

TEST(ThreadList, ClearEndsMarkedTypesBeforeTheRest) {
  QuickList list;
  TestEvent destroyedMarked, destroyedPlain;
  // Both bodies run until they are told to end, so neither thread can finish by chance before
  // clear reaches it.
  auto body = [](TestThread& self) { self.RunUntilTerminated(); };
  // The marked thread deletes itself; the plain one belongs to the test, which reads its flags
  // after the clear.
  auto* marked = new TestThread(&list, 1, body, ttHttpThread);
  auto* plain = new OrderedThread(&list, 0, body, ttThread);
  marked->destroyed = &destroyedMarked;
  unsigned int id = 0;
  ASSERT_EQ(plain->Resume(rtStarted, id), 1);
  ASSERT_EQ(marked->Resume(rtStarted, id), 1);
  marked->pNode->Enter();  // nodes outlive the threads that use them
  // Copied while marked is surely alive, since its pNode member goes away with the object.
  plain->otherNode = marked->pNode;
  marked->pNode->Exit();
  list.clear();  // returns once no thread is linked
  EXPECT_EQ(list.ThreadCount(), 0u);
  EXPECT_TRUE(plain->otherGoneFirst.load());
  EXPECT_EQ(plain->bForceTerminate.load(), 1);
  // An unlinked thread may still be in its destructor, which signals this local event; returning
  // earlier would destroy the event under it.
  destroyedMarked.Wait();
  while (plain->bThreadRunning.load()) Sleep(1);
  delete plain;
  list.clear();  // a second clear returns at once
}

TEST(ThreadList, ClearsUserMessagesOfOneComputer) {
  QuickList list;
  Idle a(&list, ttThread, 501), b(&list, ttThread, 502);
  a.computer = "Desk-1";
  b.computer = "desk-2";
  list.Link(&a);
  list.Link(&b);
  // Five ids are added and the second "501" is dropped. "999" and "x" belong to no linked thread,
  // but are stored all the same.
  for (const char* id : {"501", "502", "501", "999", "x"}) list.AddThreadUserMsgList(tString(id));
  EXPECT_EQ(list.lstUserMsg.GetCount(), 4);  // no duplicates

  list.CheckThreadUserMsgList();  // nothing marked yet
  EXPECT_EQ(a.cleared, 0);
  // Names are compared without regard to case: "DESK-1" finds "Desk-1".
  list.setClearThreadMsgBox("DESK-1");
  EXPECT_EQ(a.bClearMsgBox.load(), 1);
  EXPECT_EQ(b.bClearMsgBox.load(), 0);
  list.CheckThreadUserMsgList();
  EXPECT_EQ(a.cleared, 1);
  EXPECT_EQ(b.cleared, 0);
  EXPECT_EQ(a.bClearMsgBox.load(), 0);
  // An id that has been served leaves the list, while that of the unmarked thread b stays.
  EXPECT_EQ(list.lstUserMsg.Find("501"), -1);
  EXPECT_EQ(list.lstUserMsg.GetCount(), 3);
  list.DelThreadUserMsgList(tString("999"));
  EXPECT_EQ(list.lstUserMsg.GetCount(), 2);
  list.Unlink(&a);
  list.Unlink(&b);
}

TEST(ThreadList, GlobalListIsMadeOnceAndFoundByTheGuard) {
  std::vector<std::thread> makers;
  std::vector<tThreadList*> made(4, nullptr);
  // Each thread writes its own slot, so the vector needs no lock; only the creation of the list is
  // contended.
  for (int i = 0; i < 4; ++i) makers.emplace_back([&made, i] { made[i] = GetGlobalThreadList(); });
  for (auto& m : makers) m.join();
  for (tThreadList* l : made) EXPECT_EQ(l, made[0]);
  EXPECT_EQ(glbThreadList.load(), made[0]);

  Idle a(made[0], ttThread, 601);
  made[0]->Link(&a);
  {
    // The inner block ends the guard before a is unlinked below.
    tThread* found = nullptr;
    tAutoFindThreadLock guard(601, found);
    EXPECT_EQ(found, &a);
    EXPECT_NE(guard.pNode, nullptr);
  }
  tThread* none = nullptr;
  tAutoFindThreadLock missing(602, none);
  EXPECT_EQ(none, nullptr);
  made[0]->Unlink(&a);
}

}  // namespace
